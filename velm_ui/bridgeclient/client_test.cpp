#include "velm_ui/bridgeclient/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "internal/platform/socket.h"
#include "internal/uibridge/auth.h"
#include "internal/uibridge/server.h"
#include "internal/uibridge/test_peer.h"

namespace korvane::bridgeclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using uibridge::testing::TestPeer;

constexpr std::string_view kToken = "client-test-token-0123456789abcdef";

// Quick redials. The read time-out keeps its ordinary length: a loaded machine may well pause a
// test for a fraction of a second between two lines, and only the test about the time-out may
// see it end a connection.
ClientOptions fastOptions() {
    ClientOptions o;
    o.dialTimeout = 500ms;
    o.redialDelay = 50ms;
    o.writeTimeout = 500ms;
    return o;
}

// Waits below return as soon as what they wait for has happened; the bound only ends a test
// that would otherwise hang.
constexpr auto kWait = 20s;

// What the callbacks saw, in order.
class Recorder {
  public:
    Client::EventFunc onEvent() {
        return [this](const Event& e) {
            std::lock_guard lock(mu_);
            events_.push_back(e);
            cv_.notify_all();
        };
    }
    Client::StateFunc onState() {
        return [this](const ConnectionState& s) {
            std::lock_guard lock(mu_);
            states_.push_back(s);
            cv_.notify_all();
        };
    }
    // Waits until `ready` holds over the record; false after `timeout`.
    bool waitFor(
        const std::function<bool(const std::deque<Event>&, const std::deque<ConnectionState>&)>& ready,
        std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return ready(events_, states_); });
    }
    // Waits for the n-th (1-based) event of `type`.
    const Event* event(const std::string& type, std::size_t n = 1,
                       std::chrono::milliseconds timeout = kWait) {
        const Event* found = nullptr;
        waitFor(
            [&](const auto& evs, const auto&) {
                std::size_t seen = 0;
                for (const auto& e : evs) {
                    if (e.Type == type && ++seen == n) {
                        found = &e;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    std::size_t stateCount() {
        std::lock_guard lock(mu_);
        return states_.size();
    }
    ConnectionState state(std::size_t i) {
        std::lock_guard lock(mu_);
        return states_.at(i);
    }
    bool waitStates(std::size_t n, std::chrono::milliseconds timeout = kWait) {
        return waitFor([&](const auto&, const auto& st) { return st.size() >= n; }, timeout);
    }
    std::vector<std::string> types() {
        std::lock_guard lock(mu_);
        std::vector<std::string> t;
        for (const auto& e : events_) t.push_back(e.Type);
        return t;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;  // a deque: event() hands out pointers that must stay valid
    std::deque<ConnectionState> states_;
};

std::unique_ptr<uibridge::Server> startServer(const std::string& addr, std::string_view token) {
    auto s = uibridge::NewServer(addr, std::string(token));
    auto* raw = s.get();
    s->SetCommandHandler([raw](const uibridge::Command& c) {
        raw->Publish("command.ok", {{"id", c.ID}, {"action", c.Action}});
    });
    auto st = s->Start();
    EXPECT_TRUE(st) << st.error().message();
    return s;
}

TEST(ClientIntegration, AuthenticatesSendsAndRedials) {
    auto server = startServer("127.0.0.1:0", kToken);
    const std::string addr = server->Addr();
    Recorder rec;
    Client client(addr, std::string(kToken), rec.onEvent(), rec.onState(), fastOptions());
    EXPECT_EQ(client.Send({"1", "ping", {}}).error().message(), "bridge is not connected");
    client.Start(base::background());
    client.Start(base::background());  // already running: nothing

    const Event* auth = rec.event("bridge.auth");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->Payload.at("authenticated"), true);
    ASSERT_GE(rec.stateCount(), 1u);
    EXPECT_TRUE(rec.state(0).Connected);
    EXPECT_EQ(rec.state(0).Address, addr);
    EXPECT_TRUE(client.State().Connected);

    ASSERT_TRUE(client.Send({"1", "ping", {}}));
    const Event* ok = rec.event("command.ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->Payload.at("id"), "1");
    EXPECT_EQ(client.Send({"", "", {}}).error().message(), "command action is required");

    // The server goes away: the loss is reported and the client dials again after the delay.
    server.reset();
    ASSERT_TRUE(rec.waitStates(2));
    EXPECT_FALSE(rec.state(1).Connected);
    EXPECT_EQ(rec.state(1).Reason, "socket closed");
    server = startServer(addr, kToken);
    const Event* again = rec.event("bridge.auth", 2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Payload.at("authenticated"), true);

    // The challenge is the client's own business.
    for (const auto& t : rec.types()) EXPECT_NE(t, "bridge.challenge");

    client.Stop();
    std::size_t states = rec.stateCount();
    server.reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.stateCount(), states);  // no callback after Stop
    EXPECT_FALSE(client.State().Connected);
    client.Stop();
}

TEST(ClientIntegration, WrongTokenIsReportedAndRetried) {
    auto server = startServer("127.0.0.1:0", "the-server-holds-another-token-0123456789");
    Recorder rec;
    ClientOptions o = fastOptions();
    o.readTimeout = 300ms;
    Client client(server->Addr(), std::string(kToken), rec.onEvent(), rec.onState(), o);
    client.Start(base::background());
    const Event* auth = rec.event("bridge.auth");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->Payload.at("authenticated"), false);
    EXPECT_EQ(client.Send({"1", "ping", {}}).error().message(), "bridge is not authenticated");
    // Nothing more comes; the read time-out ends the connection and the client tries again.
    ASSERT_TRUE(rec.waitStates(3));
    EXPECT_FALSE(rec.state(1).Connected);
    EXPECT_NE(rec.state(1).Reason.find("i/o timeout"), std::string::npos) << rec.state(1).Reason;
    EXPECT_TRUE(rec.state(2).Connected);
    client.Stop();
}

// A hand-driven server: the test plays the core's side line by line.
class ScriptedServer {
  public:
    ScriptedServer() {
        auto ln = platform::listenTCP("127.0.0.1:0");
        EXPECT_TRUE(ln);
        ln_ = std::move(*ln);
    }
    std::string addr() const { return ln_->addr(); }
    std::unique_ptr<TestPeer> accept(std::chrono::milliseconds timeout = kWait) {
        auto c = ln_->accept(platform::Clock::now() + timeout);
        if (!c) return nullptr;
        return TestPeer::wrap(std::move(*c));
    }

  private:
    std::unique_ptr<platform::Listener> ln_;
};

json authEvent(const std::string& sn, const std::string& cn, const std::string& proof) {
    return {
        {"type", "bridge.auth"},
        {"ts", "2024-05-01T09:30:12Z"},
        {"payload", {{"authenticated", true}, {"server_nonce", sn}, {"client_nonce", cn}, {"proof", proof}}}};
}

TEST(ClientIntegration, ChecksTheServerProof) {
    ScriptedServer srv;
    Recorder rec;
    Client client(srv.addr(), std::string(kToken), rec.onEvent(), rec.onState(), fastOptions());
    client.Start(base::background());

    // A bridge.auth without a challenge before it.
    auto p = srv.accept();
    ASSERT_TRUE(p);
    const std::string sn = *uibridge::randomNonce();
    p->send(authEvent(
        sn, "", uibridge::authProof(kToken, uibridge::proofMessage(uibridge::kServerProofLabel, sn, ""))));
    const Event* e1 = rec.event("bridge.auth", 1);
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(e1->Payload.at("authenticated"), false);

    // The answer to a challenge.
    p->send({{"type", "bridge.challenge"}, {"ts", "2024-05-01T09:30:12Z"}, {"payload", {{"nonce", sn}}}});
    json answer = p->event();
    ASSERT_EQ(answer["action"], "bridge_auth");
    EXPECT_EQ(answer["id"], "velm-auth");
    const std::string cn = answer["payload"]["client_nonce"];
    EXPECT_EQ(cn.size(), 48u);
    EXPECT_EQ(answer["payload"]["server_nonce"], sn);
    EXPECT_EQ(answer["payload"]["proof"],
              uibridge::authProof(kToken, uibridge::proofMessage(uibridge::kClientProofLabel, sn, cn)));

    // Claims the server cannot back are handed on as refusals, and commands stay held back.
    const std::string good =
        uibridge::authProof(kToken, uibridge::proofMessage(uibridge::kServerProofLabel, sn, cn));
    const std::vector<json> forged = {
        authEvent(sn, cn,
                  uibridge::authProof(kToken, uibridge::proofMessage(uibridge::kClientProofLabel, sn, cn))),
        authEvent(sn, cn, good.substr(0, 63)),
        authEvent(*uibridge::randomNonce(), cn, good),
        authEvent(sn, *uibridge::randomNonce(), good),
    };
    for (std::size_t i = 0; i < forged.size(); ++i) {
        p->send(forged[i]);
        const Event* e = rec.event("bridge.auth", 2 + i);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->Payload.at("authenticated"), false) << i;
    }
    EXPECT_EQ(client.Send({"9", "get_snapshot", {}}).error().message(), "bridge is not authenticated");

    // The real proof opens the way.
    p->send(authEvent(sn, cn, good));
    const Event* e6 = rec.event("bridge.auth", 6);
    ASSERT_NE(e6, nullptr);
    EXPECT_EQ(e6->Payload.at("authenticated"), true);
    ASSERT_TRUE(client.Send({"9", "get_snapshot", {}}));
    EXPECT_EQ(p->event(), json({{"id", "9"}, {"action", "get_snapshot"}}));
    client.Stop();
}

TEST(ClientIntegration, EventLines) {
    ScriptedServer srv;
    Recorder rec;
    ClientOptions o = fastOptions();
    o.maxLineBytes = 1024;
    Client client(srv.addr(), std::string(kToken), rec.onEvent(), rec.onState(), o);
    client.Start(base::background());
    auto p = srv.accept();
    ASSERT_TRUE(p);
    p->sendRaw(
        "not json\n{\"type\":\"\",\"ts\":\"x\"}\n{\"type\":\"bare\",\"ts\":\"2024-05-01T09:30:12Z\"}\r\n");
    const Event* bare = rec.event("bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(bare->Payload.empty());
    EXPECT_EQ(bare->Timestamp, "2024-05-01T09:30:12Z");
    EXPECT_EQ(rec.types(), std::vector<std::string>{"bare"});

    // A line over the limit ends the connection.
    p->sendRaw(std::string(2000, 'x') + "\n");
    ASSERT_TRUE(rec.waitStates(2));
    EXPECT_EQ(rec.state(1).Reason, "bufio.Scanner: token too long");
    client.Stop();
}

TEST(ClientIntegration, AnswerFailures) {
    struct Case {
        std::string token, nonce, reason;
    };
    const std::vector<Case> cases = {
        {std::string(kToken), std::string(31, 'a'), "bridge server challenge is invalid"},
        {"short-token", *uibridge::randomNonce(), "bridge session token is unavailable"},
    };
    for (const auto& c : cases) {
        ScriptedServer srv;
        Recorder rec;
        Client client(srv.addr(), c.token, rec.onEvent(), rec.onState(), fastOptions());
        client.Start(base::background());
        auto p = srv.accept();
        ASSERT_TRUE(p);
        p->send({{"type", "bridge.challenge"},
                 {"ts", "2024-05-01T09:30:12Z"},
                 {"payload", {{"nonce", c.nonce}}}});
        ASSERT_TRUE(rec.waitStates(2));
        EXPECT_EQ(rec.state(1).Reason, c.reason);
        EXPECT_TRUE(p->closedWithin(kWait));
        client.Stop();
    }
}

TEST(ClientIntegration, DialFailureRetries) {
    std::string addr;
    {
        auto ln = platform::listenTCP("127.0.0.1:0");
        ASSERT_TRUE(ln);
        addr = (*ln)->addr();
    }
    Recorder rec;
    Client client(addr, std::string(kToken), rec.onEvent(), rec.onState(), fastOptions());
    client.Start(base::background());
    ASSERT_TRUE(rec.waitStates(2));
    for (std::size_t i = 0; i < 2; ++i) {
        auto s = rec.state(i);
        EXPECT_FALSE(s.Connected);
        EXPECT_EQ(s.Address, addr);
        EXPECT_EQ(s.Reason, "dial tcp " + addr + ": connect: Connection refused");
    }
    client.Stop();
}

TEST(ClientIntegration, LifecycleAndParentContext) {
    ScriptedServer srv;
    Recorder rec;
    {
        Client never(srv.addr(), std::string(kToken), nullptr, nullptr);
        never.Stop();  // never started: nothing
    }
    Client client(srv.addr(), std::string(kToken), rec.onEvent(), rec.onState(), fastOptions());
    auto [ctx, cancel] = base::withCancel(base::background());
    client.Start(ctx);
    client.Start(ctx);
    auto first = srv.accept();
    ASSERT_TRUE(first);
    EXPECT_EQ(srv.accept(200ms), nullptr);  // one task, one connection
    ASSERT_TRUE(rec.waitStates(1));

    // Cancelling the parent ends the task without a callback; the client may start again.
    cancel();
    EXPECT_TRUE(first->closedWithin(kWait));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.stateCount(), 1u);
    client.Start(base::background());
    auto second = srv.accept();
    ASSERT_TRUE(second);

    // Stop then Start dials again.
    client.Stop();
    EXPECT_TRUE(second->closedWithin(kWait));
    client.Start(base::background());
    EXPECT_TRUE(srv.accept());
    client.Stop();
}

TEST(ClientIntegration, SilentConnectionsDoNotKeepTheTokenHolderOut) {
    // Another local process holds four times the server's share of waiting connections open and says
    // nothing on them; for this test they would be held for a minute.
    uibridge::ServerOptions so;
    so.authTimeout = 60s;
    so.silentTimeout = 60s;
    auto server = uibridge::NewServer("127.0.0.1:0", std::string(kToken), so);
    ASSERT_TRUE(server->Start());
    std::vector<std::unique_ptr<TestPeer>> silent;
    for (int i = 0; i < 64; ++i) {
        silent.push_back(TestPeer::dial(server->Addr()));
        ASSERT_NE(silent.back(), nullptr) << i;
    }
    // The server has dealt with all of them once it has greeted (or closed) the last one.
    ASSERT_TRUE(silent.back()->line(10s).has_value() || silent.back()->eof());

    Recorder rec;
    ClientOptions co = fastOptions();
    co.redialDelay = 1s;
    Client client(server->Addr(), std::string(kToken), rec.onEvent(), rec.onState(), co);
    client.Start(base::background());
    const Event* auth = rec.event("bridge.auth", 1, 20s);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->Payload.at("authenticated"), true);
    server->Publish("after.flood", {});
    EXPECT_NE(rec.event("after.flood", 1, 10s), nullptr);
    client.Stop();
}

}  // namespace
}  // namespace korvane::bridgeclient
