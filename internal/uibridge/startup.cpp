/*
 * Validates the listen address, takes a secret out of the environment and announces the bound
 * address to a parent process. The functions share no state of their own; what ties them together
 * is the process environment, which takeBridgeToken changes and emitUIBridgeBootstrap reads.
 * Refusals come back as a warning, an error result or false.
 */
#include "internal/uibridge/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/socket.h"
#include "internal/uibridge/auth.h"

extern char** environ;

namespace korvane::uibridge {
namespace {

struct BootstrapRecord {
    std::string addr;
};

// The unnamed pointer is never read; it only carries the record type. The returned reference stays
// valid because both tables are static.
const base::JsonRecord<BootstrapRecord>& jsonRecord(const BootstrapRecord*) {
    static constexpr base::JsonField<BootstrapRecord> fields[] = {
        base::jsonField<&BootstrapRecord::addr>("addr"),
    };
    static constexpr base::JsonRecord<BootstrapRecord> record{"bootstrap", fields};
    return record;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    if (platform::isLoopbackIP(host)) return true;
    if (!base::equalFoldASCII(host, "localhost")) return false;
    // The name is only as good as what it resolves to here.
    auto addrs = platform::resolveTCP("localhost", "0");
    // An empty answer must be refused here, since the loop below would accept it.
    if (!addrs || addrs->empty()) return false;
    for (const auto& a : *addrs) {
        if (!a.isLoopback()) return false;
    }
    return true;
}

ListenChoice chooseListenAddress(std::string_view configured) {
    configured = trimSpace(configured);
    if (configured.empty()) return {std::string(kDefaultListenAddr), {}};
    auto hp = platform::splitHostPort(configured);
    if (!hp || !isLoopbackHost(hp->host)) {
        return {std::string(kDefaultListenAddr),
                fmt::format("UI bridge rejected non-loopback address; using {}", kDefaultListenAddr)};
    }
    return {std::string(configured), {}};
}

void scrubEnvironmentVariable(const char* name) {
    std::size_t nameLen = std::strlen(name);
    // The walk goes on after a match, so duplicate entries are wiped too. It must precede
    // unsetenv, after which the entries can no longer be found through environ.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        // The '=' test stops a name from matching a longer one that it begins.
        if (std::strncmp(*e, name, nameLen) == 0 && (*e)[nameLen] == '=') {
            char* value = *e + nameLen + 1;
            std::size_t n = std::strlen(value);
            // A volatile store so that the wipe is not optimised away as a dead write.
            volatile char* p = value;
            for (std::size_t i = 0; i < n; ++i) p[i] = '\0';
        }
    }
    ::unsetenv(name);
}

base::Result<std::string> takeBridgeToken() {
    const char* raw = std::getenv(kTokenVariable);
    // Copies the value, because raw points into the bytes that the scrub is about to zero.
    std::string token(trimSpace(raw != nullptr ? std::string_view(raw) : std::string_view()));
    scrubEnvironmentVariable(kTokenVariable);
    auto ok = checkToken(token);
    if (!ok) return base::fail(ok.error());
    return token;
}

base::Result<std::string> bootstrapLine(std::string_view addr) {
    auto json = base::marshal(BootstrapRecord{std::string(addr)});
    if (!json) return json;
    return fmt::format("{}{}\n", kBootstrapPrefix, *json);
}

bool emitUIBridgeBootstrap(std::string_view addr, int fd) {
    const char* mode = std::getenv(kBootstrapVariable);
    if (mode == nullptr || trimSpace(mode) != "stdio") return false;
    auto line = bootstrapLine(addr);
    if (!line) return false;
    // Anything the process printed before must come first.
    std::fflush(stdout);
    const char* p = line->data();
    std::size_t left = line->size();
    // A short write resumes where it stopped: if 10 of 42 bytes go out, p moves on 10 and left
    // becomes 32.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace korvane::uibridge
