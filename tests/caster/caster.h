// A small NTRIP caster for tests, on 127.0.0.1 with an ephemeral port.
//
// It speaks just enough of the protocol to exercise a client or a source: it records the
// request head of every connection byte for byte, answers with a scripted reply (status
// lines, source tables, data, a reset), and records what a source uploads after its login,
// removing HTTP chunk framing when the request announced "Transfer-Encoding: chunked".
// It shares no code with the product's NTRIP implementation on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testcaster {

// What the caster does once its reply has been sent.
enum class After {
    Hold,   // keep the connection, record uploaded bytes until the peer closes
    Close,  // orderly close
    Reset,  // close with a TCP reset (SO_LINGER 0)
};

struct Reply {
    std::string bytes;                 // sent as soon as the request head is complete
    std::vector<std::string> later{};  // then each of these, `gap` apart
    std::chrono::milliseconds gap{0};  //
    After after = After::Hold;
    // When set, later[i] also waits until the count reaches i + 1: a test paces the data on its
    // own clock rather than on the caster's.
    std::shared_ptr<std::atomic<size_t>> released{};
    // Where the schedule of `later` starts: later[k] is due at origin + (k + 1) gap. Unset, it
    // starts when `bytes` has been sent; a live stream sets it to its own start, so that a client
    // that logs in late still gets each piece when the stream is due to send it.
    std::optional<std::chrono::steady_clock::time_point> origin{};
};

// Sends `count` pieces on an absolute schedule: piece k is due at origin + (k + 1) gap. Each due
// time comes from the schedule, never from when the last sleep ended, so a sleep that overruns
// delays one piece and not every later one; a piece already due goes out at once. `sleepUntil`
// waits for a time point and returns false when the sender must stop; `send` sends piece k and
// returns false when the link is gone. True when every piece was sent.
bool sendOnSchedule(size_t count, std::chrono::steady_clock::time_point origin, std::chrono::milliseconds gap,
                    const std::function<bool(std::chrono::steady_clock::time_point)>& sleepUntil,
                    const std::function<bool(size_t)>& send);

// One accepted connection, as the caster saw it.
struct Session {
    std::string head;    // request bytes up to and including the blank line
    std::string method;  // first word of the request line ("GET", "POST", "SOURCE")
    std::string target;  // second word ("/MP", or the password for SOURCE)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string rawBody;  // every byte after the head, as received
    std::string body;     // the uploaded payload: rawBody without chunk framing when chunked
    size_t received = 0;  // bytes received after the head, counted even when not kept
    bool chunked = false;
    bool chunkError = false;  // chunk framing was malformed
    bool peerClosed = false;

    // Value of the first header called `name` (ASCII case ignored), empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The head split at CR LF, without the final blank line.
    std::vector<std::string> lines() const;
};

class Caster {
  public:
    // Chooses the reply for connection number `index` (0-based) once its head is read.
    using Responder = std::function<Reply(const Session&, size_t index)>;

    Caster();  // binds and starts accepting; throws std::runtime_error on failure
    ~Caster();
    Caster(const Caster&) = delete;
    Caster& operator=(const Caster&) = delete;

    uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }

    void setResponder(Responder r);
    // Connection n gets replies[n]; later connections get the last one.
    void script(std::vector<Reply> replies);

    // While paused, uploaded bytes are left unread in the socket (a stalled caster).
    void pauseReading(bool paused);
    // The receive buffer of connections accepted from now on (as SO_RCVBUF): a small one
    // closes the window soon, as a caster on a congested link does.
    void setReceiveBuffer(int bytes);
    // Only counts uploaded bytes instead of keeping them (for long benchmark runs).
    void discardBodies(bool discard);

    size_t connections() const;
    std::vector<Session> sessions() const;
    Session session(size_t index) const;

    // Waits until `pred(sessions)` holds; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<Session>&)>& pred,
                   std::chrono::milliseconds timeout);
    bool waitConnections(size_t n, std::chrono::milliseconds timeout);
    bool waitBody(size_t index, size_t bytes, std::chrono::milliseconds timeout);

  private:
    void acceptLoop();
    void serve(int fd, size_t index);
    bool sendAll(int fd, std::string_view data);
    void update(size_t index, const std::function<void(Session&)>& f);

    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> discard_{false};

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Session> sessions_;
    std::vector<int> openFds_;
    Responder responder_;
    std::vector<std::jthread> workers_;
    std::jthread acceptor_;
};

// A caster reply carrying a source table: "SOURCETABLE 200 OK", a few header lines, a blank
// line, the given record lines and "ENDSOURCETABLE".
std::string sourceTableReply(const std::vector<std::string>& records);

}  // namespace korvane::testcaster
