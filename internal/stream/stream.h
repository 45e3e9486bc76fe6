// The caster client stream: a non-blocking NTRIP 1.0 client that the NTRIP session reads
// corrections from.
//
// Opening does no network work. Every ReadNtrip advances the connection one step (resolve,
// connect, send the request, check the caster's reply, deliver data) and returns at once;
// a failed step is retried by later reads after the reconnect interval. The caller learns
// how the login is going from status(): it tells whether the caster accepted the login and,
// for every attempt that ended, why (the caster's status line for a refused login).
//
// Host, port, mountpoint, user and password travel as separate fields from the settings to
// the request: nothing is joined into a "user:pass@host" path and split again, so a password
// holding "@" or ":" works, and credentials never reach a name lookup, a message or a trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/socket.h"

namespace korvane::stream {

// Where to connect and as whom; port 0 means 2101.
struct NtripTarget {
    std::string host;
    int port = 0;
    std::string mountpoint;
    std::string user;
    std::string password;
};

struct NtripOptions {
    // Wait after any failure (refused login, lost connection, failed lookup or dial) before
    // the host is resolved and dialled again.
    std::chrono::milliseconds reconnectInterval{10000};
    // A connection without data for this long is dropped and redialled (0 = never).
    std::chrono::milliseconds inactivityTimeout{60000};
    std::chrono::milliseconds connectTimeout{1000};
    // How long one read waits for bytes on the socket.
    std::chrono::milliseconds ioWait{1};
    int socketBufferBytes = 32768;
    std::chrono::seconds keepAlive{30};
};

enum class LoginState {
    NotSent,    // no connection yet, or the request has still to be sent
    Requested,  // request sent, caster's reply awaited
    Accepted,   // "ICY 200 OK" or an HTTP 200: data flows
};

struct NtripStatus {
    LoginState login = LoginState::NotSent;
    uint64_t logins = 0;         // accepted logins so far
    uint64_t attemptsEnded = 0;  // connection attempts that ended (refused, failed or lost)
    std::string reason;          // why the last attempt ended; empty until one did
};

struct NtripCounters {
    uint64_t inBytes = 0;
    uint64_t inRate = 0;  // bit/s
    uint64_t outBytes = 0;
    uint64_t outRate = 0;
};

class NTrip {
  public:
    ~NTrip();
    NTrip(const NTrip&) = delete;
    NTrip& operator=(const NTrip&) = delete;

    // Advances the stream and copies up to `n` data bytes to `buf`; 0 when nothing is
    // available yet or the step failed. Data that came with the caster's reply is delivered
    // first, from its start, over as many reads as it takes.
    size_t ReadNtrip(uint8_t* buf, size_t n);
    // Closes the connection; a later ReadNtrip starts over.
    void CloseNtrip();

    NtripCounters counters() const;
    NtripStatus status() const;
    // The message of the last step: the host once connected, "%s/%s" once logged in, or the
    // failure text.
    std::string message() const;

  private:
    friend base::Result<std::unique_ptr<NTrip>> OpenNtrip(NtripTarget target, NtripOptions options);
    NTrip(NtripTarget target, NtripOptions options);

    // TCP client
    bool waitTcp();
    bool resolve();
    bool connect();
    void disconnect(std::chrono::milliseconds delay);
    long readTcp(uint8_t* buf, size_t n);  // >0 bytes, 0 nothing yet, -1 failed (disconnected)
    bool writeTcp(std::string_view data);
    int sockFd() const;

    // NTRIP client
    bool waitNtrip();
    bool sendRequest();
    bool checkResponse();
    void endAttempt(const std::string& reason);
    void setMessage(std::string msg);
    size_t takePending(uint8_t* buf, size_t n);

    NtripTarget target_;
    NtripOptions opt_;

    int tcpState_ = 0;  // 0 closed, 1 resolved, 2 connected
    std::vector<platform::SockAddr> addrs_;
    std::unique_ptr<platform::Conn> conn_;
    int64_t tcon_ = 0;  // ms to wait after tdis_ before the next attempt
    int64_t tact_ = 0;  // last connect, read or write
    int64_t tdis_ = 0;  // last disconnect

    int state_ = 0;        // 0 request not sent, 1 reply awaited, 2 logged in
    std::string reply_;    // reply bytes while state_ is 1
    std::string pending_;  // data that came with the reply, not yet delivered
    size_t pendingPos_ = 0;

    mutable std::mutex lock_;  // guards what follows: read by other tasks
    NtripCounters counters_;
    int64_t tickInput_ = 0;
    uint64_t inBytesTick_ = 0;
    NtripStatus status_;
    std::string message_;
};

// Creates the stream; no network I/O. Fails only for a port outside 0..65535 ("port error:
// %d") or a host or mountpoint that would break the request line.
base::Result<std::unique_ptr<NTrip>> OpenNtrip(NtripTarget target, NtripOptions options = {});

// The NTRIP 1.0 request for `target`, exactly as sent. It carries the credentials: never log it.
std::string buildNtripRequest(const NtripTarget& target);

}  // namespace korvane::stream
