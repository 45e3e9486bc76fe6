// The core worker's pieces of bridge start-up: which loopback address to listen on, taking the
// shared token out of the environment, and the one bootstrap line that tells the parent process
// where to connect:
//
//   KORVANE_BRIDGE={"addr":"127.0.0.1:40123"}
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace korvane::uibridge {

inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:8787";
inline constexpr const char* kTokenVariable = "KORVANE_BRIDGE_TOKEN";
inline constexpr const char* kAddrVariable = "KORV_UI_BRIDGE_ADDR";
inline constexpr const char* kBootstrapVariable = "KORVANE_BRIDGE_BOOTSTRAP";
inline constexpr std::string_view kBootstrapPrefix = "KORVANE_BRIDGE=";

// True for a literal loopback address (127.0.0.0/8, ::1, IPv4-mapped 127.x.x.x) and for the
// name "localhost" in any letter case when every address it resolves to is loopback.
bool isLoopbackHost(std::string_view host);

struct ListenChoice {
    std::string addr;
    // The run-log line to write when the configured address was refused, else empty.
    std::string warning;
};

// The listen address from the configured text (KORV_UI_BRIDGE_ADDR, trimmed): the default when
// blank; the default with the warning "UI bridge rejected non-loopback address; using
// 127.0.0.1:8787" when it is not host:port or the host is not loopback. The port is not checked
// here; a bad one makes the listen fail.
ListenChoice chooseListenAddress(std::string_view configured);

// Reads KORVANE_BRIDGE_TOKEN (white space trimmed), then wipes it from the process: the value's
// bytes in the environment block are overwritten, so /proc/<pid>/environ no longer shows it, and
// the variable is removed. This runs whether or not the token is usable. Fails with
// "KORVANE_BRIDGE_TOKEN must contain at least 32 characters" when it is shorter.
base::Result<std::string> takeBridgeToken();

// Overwrites the value of every `name=` entry of the environment and removes the variable.
void scrubEnvironmentVariable(const char* name);

// "KORVANE_BRIDGE=" + {"addr": addr} as compact JSON + line feed.
base::Result<std::string> bootstrapLine(std::string_view addr);

// When KORVANE_BRIDGE_BOOTSTRAP, trimmed, is exactly "stdio": flushes stdio's buffer and writes
// the bootstrap line to `fd` with one write(2), so the reader never sees it torn or mixed with
// log output. Returns whether the line was written.
bool emitUIBridgeBootstrap(std::string_view addr, int fd = 1);

}  // namespace korvane::uibridge
