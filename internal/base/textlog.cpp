/*
 * Builds log lines and hands them to a replaceable sink. The settings live in a shared snapshot
 * that is not modified once published: setters copy it, change the copy and swap it in under a
 * mutex. plog takes a reference to the current snapshot under the same mutex, then formats and
 * delivers the line without it.
 */
#include "internal/base/textlog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

#include "internal/base/timefmt.h"

namespace korvane::base {
namespace {

struct LogConfig {
    LogSink sink;  // empty: standard error
    std::string prefix;
    LogStamp stamp = LogStamp::dateTime;
};

std::mutex& configMu() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<const LogConfig>& configSlot() {
    static std::shared_ptr<const LogConfig> config = std::make_shared<LogConfig>();
    return config;
}

template <typename Change>
void update(Change change) {
    // The lock covers copy, change and swap together; otherwise two setters running at once could
    // lose one of the changes.
    std::lock_guard lock(configMu());
    auto next = std::make_shared<LogConfig>(*configSlot());
    change(*next);
    configSlot() = std::move(next);
}

LogSink fdSink(int fd) {
    return [fd](std::string_view line) { writeAllFd(fd, line); };
}

}  // namespace

bool writeAllFd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write, say 4 of 10 bytes, the loop goes on with the remaining 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void setSink(LogSink sink) {
    update([&](LogConfig& c) { c.sink = std::move(sink); });
}

void resetToStdout() { setSink(fdSink(STDOUT_FILENO)); }
void resetToStderr() { setSink(nullptr); }

void setPrefix(std::string prefix) {
    update([&](LogConfig& c) { c.prefix = std::move(prefix); });
}

void setStamp(LogStamp stamp) {
    update([&](LogConfig& c) { c.stamp = stamp; });
}

void plog(std::string_view message) {
    std::shared_ptr<const LogConfig> config;
    {
        std::lock_guard lock(configMu());
        // The reference keeps this snapshot alive, so a line already under way can still reach the
        // old sink after setSink has returned.
        config = configSlot();
    }
    std::string line = config->prefix;
    const auto now = std::chrono::system_clock::now();
    switch (config->stamp) {
        case LogStamp::dateTime:
            line += logDateTime(now);
            line += ' ';
            break;
        case LogStamp::timeOfDay:
            line += clockSeconds(now);
            line += ' ';
            break;
        case LogStamp::none:
            break;
    }
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    if (config->sink) {
        config->sink(line);
    } else {
        writeAllFd(STDERR_FILENO, line);
    }
}

}  // namespace korvane::base
