/*
 * Runs one background task that dials the bridge, reads its event lines and redials after each
 * loss until the context is cancelled. A challenge on the connection is answered here, and the
 * server must then return a proof over the same two nonces before ordinary commands may go out.
 * The task and its callers share the connection, the verified flag and the running flag, all under
 * one mutex that is released before a write, a callback or a join. A second mutex keeps starting
 * and stopping from overlapping, and a third keeps written lines whole.
 */
#include "velm_ui/bridgeclient/client.h"

#include "internal/base/linescanner.h"
#include "internal/platform/socket.h"
#include "internal/uibridge/auth.h"

namespace korvane::bridgeclient {
namespace {

platform::TimePoint after(std::chrono::nanoseconds d) {
    return platform::Clock::now() + std::chrono::duration_cast<platform::Clock::duration>(d);
}

// A payload member as text; missing or not a string counts as empty.
std::string textOf(const uibridge::PayloadMap& p, const char* key) {
    auto it = p.find(key);
    if (it == p.end() || !it->second.is_string()) return {};
    return it->second.get<std::string>();
}

}  // namespace

Client::Client(std::string addr, std::string token, EventFunc onEvent, StateFunc onState,
               ClientOptions options)
    : addr_(std::move(addr)),
      token_(std::move(token)),
      onEvent_(std::move(onEvent)),
      onState_(std::move(onState)),
      opts_(std::move(options)) {}

Client::~Client() { Stop(); }

void Client::Start(const base::ContextPtr& ctx) {
    // Held until task_ is assigned, so a concurrent Stop cannot find running_ set while the task
    // it has to join is not yet in place.
    std::lock_guard life(lifeMu_);
    base::WithCancel child;
    {
        std::lock_guard lock(mu_);
        if (running_) return;
        child = base::withCancel(ctx);
        cancel_ = child.cancel;
        running_ = true;
    }
    // A task that ended on its own (its parent context was cancelled) is joined before the next.
    task_ = base::Task("bridge client", [this, c = child.ctx] { run(c); });
}

void Client::Stop() {
    std::lock_guard life(lifeMu_);
    base::CancelFunc cancel;
    std::shared_ptr<platform::Conn> conn;
    {
        std::lock_guard lock(mu_);
        // Taking conn_ and cancel_ over under the lock makes Send fail from here on and leaves a
        // second Stop nothing to cancel or close.
        if (running_) {
            running_ = false;
            cancel = std::move(cancel_);
            cancel_ = nullptr;
            conn = std::move(conn_);
            conn_.reset();
            verified_ = false;
        }
    }
    // Cancel comes before close: the reader woken by the close then finds the context cancelled,
    // and run leaves without reporting a loss. The join waits outside mu_ because run takes mu_
    // once more on its way out.
    if (cancel) cancel();
    if (conn) conn->close();
    task_.join();
    task_ = base::Task();
}

ConnectionState Client::State() const {
    std::lock_guard lock(mu_);
    // Connected means the socket is up; it is already true while the server's proof is still
    // outstanding.
    return {conn_ != nullptr, addr_, {}};
}

base::Status Client::Send(const Command& cmd) {
    if (cmd.Action.empty()) return base::failf("command action is required");
    auto line = uibridge::encodeCommandLine(cmd);
    if (!line) return base::fail(base::wrap("encode command", line.error()));
    std::shared_ptr<platform::Conn> conn;
    {
        std::lock_guard lock(mu_);
        if (!conn_) return base::failf("bridge is not connected");
        // Until the server has proved it holds the token, nothing but the answer goes out:
        // a listener that merely took over the port learns none of our commands.
        if (!verified_ && cmd.Action != "bridge_auth") return base::failf("bridge is not authenticated");
        // The shared copy keeps the connection object alive if run or Stop drops conn_ during the
        // write, which happens without mu_ so that a slow peer does not block them.
        conn = conn_;
    }
    auto st = writeLine(*conn, *line);
    if (!st) return base::fail(base::wrap("write bridge command", st.error()));
    return {};
}

base::Status Client::writeLine(platform::Conn& conn, std::string_view line) {
    std::lock_guard lock(writeMu_);
    // Set under writeMu_, so a line that waited for another writer still gets the full time-out
    // for itself.
    conn.setWriteDeadline(after(opts_.writeTimeout));
    return conn.writeAll(line);
}

void Client::report(const base::ContextPtr& ctx, bool connected, std::string reason) {
    // Checked just before the callback, so the failures that a cancellation itself causes are not
    // reported as losses.
    if (ctx->cancelled() || !onState_) return;
    onState_(ConnectionState{connected, addr_, std::move(reason)});
}

void Client::run(const base::ContextPtr& ctx) {
    while (!ctx->cancelled()) {
        auto dialed =
            platform::dialTCP(addr_, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.dialTimeout),
                              [&ctx] { return ctx->cancelled(); });
        if (!dialed) {
            report(ctx, false, dialed.error().message());
            if (!base::waitFor(ctx, opts_.redialDelay)) break;
            continue;
        }
        std::shared_ptr<platform::Conn> conn = std::move(*dialed);
        {
            std::lock_guard lock(mu_);
            // Stop may have run while the dial was finishing. It found no conn_ to close then, so
            // the new connection is closed here instead of being published.
            if (!running_) {
                conn->close();
                break;
            }
            conn_ = conn;
            verified_ = false;
        }
        report(ctx, true, {});
        // A cancelled parent context ends the connection at once rather than at the next line.
        auto wake = ctx->onDone([conn] { conn->close(); });
        std::string reason = readLoop(ctx, conn);
        ctx->removeCallback(wake);
        {
            std::lock_guard lock(mu_);
            // Stop may have emptied conn_ already; only this round's own connection is cleared.
            if (conn_ == conn) {
                conn_.reset();
                verified_ = false;
            }
        }
        conn->close();
        if (ctx->cancelled()) break;
        report(ctx, false, std::move(reason));
        if (!base::waitFor(ctx, opts_.redialDelay)) break;
    }
    // Also when the parent context ended the task rather than Stop: it may be started again.
    std::lock_guard lock(mu_);
    running_ = false;
    cancel_ = nullptr;
}

std::string Client::readLoop(const base::ContextPtr& ctx, const std::shared_ptr<platform::Conn>& conn) {
    platform::Conn& c = *conn;
    base::LineScanner lines([&c](std::span<char> buf) { return c.read(buf.data(), buf.size()); },
                            opts_.maxLineBytes);
    std::string serverNonce, clientNonce;
    // Every line must be complete within the read time-out of the moment its reading began.
    for (c.setReadDeadline(after(opts_.readTimeout)); lines.scan();
         c.setReadDeadline(after(opts_.readTimeout))) {
        if (ctx->cancelled()) return "stopped";
        auto ev = uibridge::decodeEvent(lines.text());
        if (!ev || ev->Type.empty()) continue;
        if (ev->Type == "bridge.challenge") {
            // A missing nonce reads as empty and fails the length check in sendAuthentication,
            // which ends the connection.
            std::string nonce = textOf(ev->Payload, "nonce");
            auto answered = sendAuthentication(c, nonce);
            if (!answered) return answered.error().message();
            // Kept only once the answer is written; a later challenge replaces both, so a proof is
            // checked against the latest exchange.
            serverNonce = std::move(nonce);
            clientNonce = std::move(*answered);
            continue;
        }
        if (ev->Type == "bridge.auth") {
            bool ok = false;
            // An empty client nonce means no challenge was answered on this connection, so even a
            // correctly computed proof is refused.
            if (!clientNonce.empty()) {
                // The server's label differs from the one used in our answer, so sending our own
                // proof back does not match.
                std::string expected = uibridge::authProof(
                    token_, uibridge::proofMessage(uibridge::kServerProofLabel, serverNonce, clientNonce));
                ok = textOf(ev->Payload, "server_nonce") == serverNonce &&
                     textOf(ev->Payload, "client_nonce") == clientNonce &&
                     uibridge::proofEqual(expected, textOf(ev->Payload, "proof"));
            }
            // Overwrites whatever the server claimed, so onEvent_ sees the result of the local
            // check.
            ev->Payload["authenticated"] = ok;
            if (ok) {
                std::lock_guard lock(mu_);
                // Set before onEvent_ is called, so the callback can already send commands;
                // skipped if Stop has taken the connection.
                if (conn_ == conn) verified_ = true;
            }
        }
        if (onEvent_) onEvent_(*ev);
    }
    // Asked before the scanner's error, because a cancellation closes the socket and may surface
    // as a read error.
    if (ctx->cancelled()) return "stopped";
    if (lines.err()) return lines.err()->message();
    return "socket closed";
}

// Returns the fresh client nonce, which readLoop needs to check the server's proof. A token or
// challenge that is too short fails before anything is written, and any failure here becomes the
// reason run reports before it redials.
base::Result<std::string> Client::sendAuthentication(platform::Conn& conn, const std::string& serverNonce) {
    if (token_.size() < uibridge::kMinTokenLength) return base::failf("bridge session token is unavailable");
    if (serverNonce.size() < uibridge::kMinNonceLength)
        return base::failf("bridge server challenge is invalid");
    auto clientNonce = uibridge::randomNonce();
    if (!clientNonce) return base::fail(base::wrap("create bridge client nonce", clientNonce.error()));
    Command answer{"velm-auth", "bridge_auth", {}};
    answer.Payload["server_nonce"] = serverNonce;
    answer.Payload["client_nonce"] = *clientNonce;
    answer.Payload["proof"] = uibridge::authProof(
        token_, uibridge::proofMessage(uibridge::kClientProofLabel, serverNonce, *clientNonce));
    auto line = uibridge::encodeCommandLine(answer);
    if (!line) return base::fail(base::wrap("encode bridge challenge", line.error()));
    auto st = writeLine(conn, *line);
    if (!st) return base::fail(base::wrap("send bridge challenge", st.error()));
    return std::move(*clientNonce);
}

}  // namespace korvane::bridgeclient
