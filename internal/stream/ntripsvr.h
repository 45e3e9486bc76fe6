// The caster upload: pushes the receiver's own RTCM 3 frames to an NTRIP caster as a source.
//
// One task keeps the caster connection: it logs in (NTRIP 2.0 POST, NTRIP 1.0 SOURCE, or
// the first and then the second), redials every 5 s after a failed dial or login and at
// once after a failed write, and drains a bounded queue of frames onto the connection.
// Write, called by the receiver read loop, never waits on the caster: it only queues the
// frame, and when the queue is full the oldest frame gives way (and is counted).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace korvane::platform {
class Conn;
}

namespace korvane::stream {

enum class NtripSvrProto { Auto = 0, V1 = 1, V2 = 2 };

// The caster and the source's credentials, as separate fields; port 0 or below means 2101.
struct NtripSvrConfig {
    std::string host;
    int port = 0;
    std::string mountpoint;
    std::string user;
    std::string password;
    NtripSvrProto proto = NtripSvrProto::Auto;
};

struct NtripSvrOptions {
    std::chrono::milliseconds redialInterval{5000};  // after a failed dial or login
    std::chrono::milliseconds dialTimeout{10000};
    std::chrono::milliseconds loginTimeout{10000};  // whole login exchange
    std::chrono::milliseconds writeTimeout{5000};   // one frame
    size_t queueFrames = 256;
};

// Connection state as State() reports it.
inline constexpr int kSvrDisconnected = 0;
inline constexpr int kSvrConnecting = 1;
inline constexpr int kSvrConnected = 2;

class NtripSvr {
  public:
    ~NtripSvr();  // Close()
    NtripSvr(const NtripSvr&) = delete;
    NtripSvr& operator=(const NtripSvr&) = delete;

    // Queues one whole RTCM 3 frame for the caster and returns its size, or 0 when the
    // caster is not connected (the frame is dropped, as nothing is buffered for a login that
    // may never come). Never blocks on the network.
    size_t Write(std::span<const uint8_t> frame);
    // Stops the upload task and closes the connection; waits only for the task to notice
    // (every wait of the task is woken). Safe to call more than once.
    void Close();

    int State() const;
    std::string Msg() const;
    uint64_t OutBytes() const { return outBytes_.load(); }
    // Frames that Write accepted but that never reached the caster: given way in a full
    // queue, or still queued when the connection failed.
    uint64_t DroppedFrames() const { return droppedFrames_.load(); }
    // "host:port/mountpoint", without credentials.
    std::string Addr() const;

  private:
    friend base::Result<std::unique_ptr<NtripSvr>> OpenNtripSvr(NtripSvrConfig config,
                                                                NtripSvrOptions options);
    NtripSvr(NtripSvrConfig config, NtripSvrOptions options);

    void run(std::stop_token stop);
    using ConnPtr = std::shared_ptr<platform::Conn>;
    base::Result<std::pair<ConnPtr, std::string>> dial(std::stop_token stop);
    // Connects and logs in; `dialed` tells whether the TCP connection was made.
    base::Result<ConnPtr> login(const std::string& target, std::string_view dialWhat, bool v2, bool& dialed,
                                std::stop_token stop);
    base::Status handshakeV1(platform::Conn& conn);
    base::Status handshakeV2(platform::Conn& conn);
    void upload(platform::Conn& conn, bool chunked, std::stop_token stop);
    void setState(int state, std::string msg);
    void dropQueued();

    NtripSvrConfig cfg_;
    std::string port_;  // decimal text
    NtripSvrOptions opt_;

    mutable std::mutex mu_;  // guards what follows
    std::condition_variable_any cv_;
    std::shared_ptr<platform::Conn> conn_;
    int state_ = kSvrDisconnected;
    std::string msg_;
    std::deque<std::string> queue_;

    std::atomic<uint64_t> outBytes_{0};
    std::atomic<uint64_t> droppedFrames_{0};
    std::once_flag closeOnce_;
    std::jthread task_;
};

// Checks the settings and starts the upload task, which dials at once. Errors:
// "ntripsvr: no host configured", "ntripsvr: no mountpoint configured for %s:%s",
// "ntripsvr: invalid port %d", "ntripsvr: %s contains characters a login cannot carry".
base::Result<std::unique_ptr<NtripSvr>> OpenNtripSvr(NtripSvrConfig config, NtripSvrOptions options = {});

// The two login requests, exactly as sent. They carry credentials: never log them.
std::string buildSourceRequestV1(const NtripSvrConfig& config);
std::string buildSourceRequestV2(const NtripSvrConfig& config, std::string_view port);
// Accepts the first line of an NTRIP 1.0 login reply: it starts with "OK", is "ICY 200 OK"
// or is an HTTP/1.x 200 status line (ASCII case ignored).
bool acceptV1Reply(std::string_view firstLine);
// The reply's first line: up to the first CR or LF, or its first 80 bytes without either.
std::string firstLine(std::string_view reply);

}  // namespace korvane::stream
