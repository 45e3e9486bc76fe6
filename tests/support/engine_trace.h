// The engine's trace captured into a file for a test to read back. The trace is process-wide, so
// one capture is open at a time; a capture ends the trace when it goes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "clas/base/trace.h"
#include "tests/support/test_files.h"

namespace korvane::testsupport {

class TraceCapture {
  public:
    // Opens the trace at `level` into `path` (written afresh), or into a new file of the temporary
    // folder when none is given.
    explicit TraceCapture(int level, std::filesystem::path path = {})
        : path_(path.empty() ? freshPath() : std::move(path)) {
        clas::trace_open(path_.c_str());
        clas::trace_level_set(level);
    }
    ~TraceCapture() {
        clas::trace_close();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Closes the trace and returns all it holds.
    std::string text() {
        clas::trace_close();
        return readFile(path_);
    }
    // All it holds so far, the trace left open: what its messages wrote (each flushes its line),
    // without the hexadecimal and record dumps, which wait for the next message.
    std::string sofar() const { return readFile(path_); }
    // What was written since the last call, the trace left open (as sofar()).
    std::string fresh() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_));
        std::string since((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        read_ += since.size();
        return since;
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    static std::filesystem::path freshPath() {
        static std::atomic<int> made{0};
        return std::filesystem::temp_directory_path() /
               ("korvane-trace-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1)));
    }

    std::filesystem::path path_;
    std::size_t read_ = 0;
};

}  // namespace korvane::testsupport
