// A bare line peer for tests: a real loopback connection that writes raw bytes and reads lines,
// with none of the bridge's own rules, so that tests can send what a real peer never would.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/platform/socket.h"
#include "internal/uibridge/auth.h"

namespace korvane::uibridge::testing {

class TestPeer {
  public:
    static std::unique_ptr<TestPeer> dial(const std::string& addr) {
        auto c = platform::dialTCP(addr, std::chrono::seconds(2));
        if (!c) return nullptr;
        return wrap(std::move(*c));
    }
    // Either end of a connection, e.g. one a test's own listener accepted.
    static std::unique_ptr<TestPeer> wrap(std::unique_ptr<platform::Conn> c) {
        return std::unique_ptr<TestPeer>(new TestPeer(std::move(c)));
    }

    bool sendRaw(std::string_view bytes) {
        conn_->setWriteDeadline(platform::Clock::now() + std::chrono::seconds(2));
        return conn_->writeAll(bytes).has_value();
    }
    bool send(const nlohmann::json& j) { return sendRaw(j.dump() + "\n"); }

    // The next line without its line feed; nothing on a time-out or at the end of the
    // connection (then eof() is true). A time-out keeps what was read of a partial line.
    std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        conn_->setReadDeadline(platform::Clock::now() + timeout);
        for (;;) {
            auto lf = buf_.find('\n');
            if (lf != std::string::npos) {
                std::string l = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return l;
            }
            if (eof_) return std::nullopt;
            char chunk[64 * 1024];
            auto n = conn_->read(chunk, sizeof chunk);
            if (!n && base::is(n.error(), platform::kErrTimeout)) return std::nullopt;
            if (!n || *n == 0) {
                eof_ = true;
                continue;
            }
            buf_.append(chunk, *n);
        }
    }
    // The next event as JSON; null on time-out or end of stream.
    nlohmann::json event(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        auto l = line(timeout);
        if (!l) return nullptr;
        return nlohmann::json::parse(*l);
    }
    // True when the server ends the connection within `timeout`, reading past what it still sends.
    bool closedWithin(std::chrono::milliseconds timeout) {
        auto until = platform::Clock::now() + timeout;
        while (!eof_ && platform::Clock::now() < until) {
            (void)line(std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::Clock::now()));
        }
        return eof_;
    }
    bool eof() const { return eof_; }

    // Reads the challenge and answers it correctly; returns the bridge.auth event.
    nlohmann::json authenticate(std::string_view token) {
        auto ch = event();
        if (!ch.is_object() || ch.value("type", "") != "bridge.challenge") return nullptr;
        serverNonce_ = ch["payload"]["nonce"].get<std::string>();
        clientNonce_ = *randomNonce();
        send(answer(token, serverNonce_, clientNonce_));
        return event();
    }
    static nlohmann::json answer(std::string_view token, const std::string& serverNonce,
                                 const std::string& clientNonce) {
        return {{"id", "velm-auth"},
                {"action", "bridge_auth"},
                {"payload",
                 {{"server_nonce", serverNonce},
                  {"client_nonce", clientNonce},
                  {"proof", authProof(token, proofMessage(kClientProofLabel, serverNonce, clientNonce))}}}};
    }
    const std::string& serverNonce() const { return serverNonce_; }
    const std::string& clientNonce() const { return clientNonce_; }
    platform::Conn& conn() { return *conn_; }

  private:
    explicit TestPeer(std::unique_ptr<platform::Conn> c) : conn_(std::move(c)) {}

    std::unique_ptr<platform::Conn> conn_;
    std::string buf_;
    bool eof_ = false;
    std::string serverNonce_;
    std::string clientNonce_;
};

}  // namespace korvane::uibridge::testing
