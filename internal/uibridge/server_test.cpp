#include "internal/uibridge/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "internal/uibridge/records.h"
#include "internal/uibridge/test_peer.h"

namespace korvane::uibridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestPeer;

constexpr std::string_view kToken = "bridge-test-token-0123456789abcdef";

class ServerIntegration : public ::testing::Test {
  protected:
    void start(ServerOptions o = {}) {
        server_ = NewServer("127.0.0.1:0", std::string(kToken), std::move(o));
        // The raw pointer: a test may reset server_ while a handler still runs.
        server_->SetCommandHandler([this, s = server_.get()](const Command& c) {
            {
                std::lock_guard lock(mu_);
                handled_.push_back(c);
            }
            if (c.Action == "close") s->Close();
            s->Publish("command.ok", {{"id", c.ID}, {"action", c.Action}});
            if (c.Action == "answer_then_close") s->Close();
        });
        auto st = server_->Start();
        ASSERT_TRUE(st) << st.error().message();
    }
    std::unique_ptr<TestPeer> peer() {
        auto p = TestPeer::dial(server_->Addr());
        EXPECT_TRUE(p);
        return p;
    }
    std::unique_ptr<TestPeer> authedPeer() {
        auto p = peer();
        auto auth = p->authenticate(kToken);
        EXPECT_EQ(auth["payload"]["authenticated"], true) << auth;
        return p;
    }
    // An authorised client that reads nothing, behind a first line larger than the server's send
    // buffer and the client's receive buffer hold together (a receive buffer grows only while its
    // owner reads): that line is the write in progress, and it alone, so what the client's queue
    // holds beside it can be counted. Returns the client; `big` is the line's padding.
    std::unique_ptr<TestPeer> peerBehindABigLine(std::size_t& big) {
        auto p = authedPeer();
        int received = 0;
        socklen_t size = sizeof received;
        EXPECT_EQ(::getsockopt(p->conn().fd(), SOL_SOCKET, SO_RCVBUF, &received, &size), 0);
        big = tcpSendBufferMax() + static_cast<std::size_t>(received) + (4 << 20);
        server_->Publish("log.append", {{"seq", -1}, {"pad", std::string(big, 'p')}});
        return p;
    }
    // The most a TCP send buffer grows to on this machine: the last of tcp_wmem's three values.
    static std::size_t tcpSendBufferMax() {
        std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
        std::size_t least = 0, initial = 0, most = 0;
        in >> least >> initial >> most;
        return most > 0 ? most : std::size_t{64} << 20;
    }
    std::vector<std::string> handledIDs() {
        std::lock_guard lock(mu_);
        std::vector<std::string> ids;
        for (const auto& c : handled_) ids.push_back(c.ID);
        return ids;
    }
    Command lastHandled() {
        std::lock_guard lock(mu_);
        return handled_.empty() ? Command{} : handled_.back();
    }

    std::unique_ptr<Server> server_;
    std::mutex mu_;
    std::vector<Command> handled_;
};

TEST_F(ServerIntegration, GrantedAnswerGetsProofAndEvents) {
    start();
    auto p = peer();
    auto ch = p->event();
    ASSERT_EQ(ch["type"], "bridge.challenge");
    std::string nonce = ch["payload"]["nonce"];
    EXPECT_EQ(nonce.size(), 48u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);

    std::string cn = *randomNonce();
    ASSERT_TRUE(p->send(TestPeer::answer(kToken, nonce, cn)));
    auto auth = p->event();
    ASSERT_EQ(auth["type"], "bridge.auth");
    EXPECT_EQ(auth["payload"],
              json({{"authenticated", true},
                    {"server_nonce", nonce},
                    {"client_nonce", cn},
                    {"proof", authProof(kToken, proofMessage(kServerProofLabel, nonce, cn))}}));

    server_->Publish("log.append", {{"line", "hello"}});
    auto ev = p->event();
    EXPECT_EQ(ev["type"], "log.append");
    EXPECT_EQ(ev["payload"]["line"], "hello");
    EXPECT_EQ(ev["ts"].get<std::string>().back(), 'Z');

    // A second answer is refused without a proof, and the grant stands.
    ASSERT_TRUE(p->send(TestPeer::answer(kToken, nonce, *randomNonce())));
    auto again = p->event();
    EXPECT_EQ(again["payload"]["authenticated"], false);
    EXPECT_FALSE(again["payload"].contains("proof"));
    server_->Publish("log.append", {{"line", "still here"}});
    EXPECT_EQ(p->event()["payload"]["line"], "still here");
}

// While events are published without pause, the grant is still the first line a client reads after
// its answer: a client that met an event first could not tell it from one of an impostor.
TEST_F(ServerIntegration, NoEventOvertakesTheGrant) {
    start();
    std::jthread publisher([this](std::stop_token st) {
        while (!st.stop_requested()) server_->Publish("io.bytes", {{"rx", 1}});
    });
    for (int i = 0; i < 30; ++i) {
        auto p = peer();
        auto ch = p->event();
        ASSERT_EQ(ch["type"], "bridge.challenge");
        ASSERT_TRUE(p->send(TestPeer::answer(kToken, ch["payload"]["nonce"], *randomNonce())));
        auto first = p->event();
        ASSERT_EQ(first["type"], "bridge.auth") << "attempt " << i << ": " << first;
        EXPECT_EQ(first["payload"]["authenticated"], true);
        EXPECT_EQ(p->event()["type"], "io.bytes");
    }
}

TEST_F(ServerIntegration, RefusedAnswers) {
    start();
    struct Case {
        std::string name;
        // Builds the first answer from the challenge.
        std::function<json(const std::string& serverNonce)> answer;
        bool attemptKept;
    };
    const std::string cn = *randomNonce();
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::vector<Case> cases = {
        {"wrong server nonce",
         [&](const std::string&) { return TestPeer::answer(kToken, *randomNonce(), cn); }, true},
        {"31-byte client nonce",
         [&](const std::string& sn) { return TestPeer::answer(kToken, sn, cn.substr(0, 31)); }, true},
        {"proof missing",
         [&](const std::string& sn) {
             auto a = TestPeer::answer(kToken, sn, cn);
             a["payload"].erase("proof");
             return a;
         },
         true},
        {"nonce not a string",
         [&](const std::string& sn) {
             auto a = TestPeer::answer(kToken, sn, cn);
             a["payload"]["client_nonce"] = 12;
             return a;
         },
         true},
        {"wrong token",
         [&](const std::string& sn) {
             return TestPeer::answer("another-token-0123456789abcdef-xyz", sn, cn);
         },
         false},
        {"upper-case proof",
         [&](const std::string& sn) {
             auto a = TestPeer::answer(kToken, sn, cn);
             a["payload"]["proof"] = upper(a["payload"]["proof"]);
             return a;
         },
         false},
        {"proof one digit short",
         [&](const std::string& sn) {
             auto a = TestPeer::answer(kToken, sn, cn);
             a["payload"]["proof"] = a["payload"]["proof"].get<std::string>().substr(0, 63);
             return a;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = peer();
        auto ch = p->event();
        ASSERT_EQ(ch["type"], "bridge.challenge");
        std::string sn = ch["payload"]["nonce"];

        json first = c.answer(sn);
        ASSERT_TRUE(p->send(first));
        auto refused = p->event();
        ASSERT_EQ(refused["type"], "bridge.auth");
        EXPECT_EQ(refused["payload"]["authenticated"], false);
        EXPECT_FALSE(refused["payload"].contains("proof"));
        const json& fp = first["payload"];
        EXPECT_EQ(refused["payload"]["client_nonce"],
                  fp["client_nonce"].is_string() ? fp["client_nonce"] : json(""));

        // Commands before a grant are ignored without a reply.
        ASSERT_TRUE(p->send({{"id", "pre-" + c.name}, {"action", "ping"}}));

        ASSERT_TRUE(p->send(TestPeer::answer(kToken, sn, cn)));
        auto second = p->event();
        ASSERT_EQ(second["type"], "bridge.auth");
        EXPECT_EQ(second["payload"]["authenticated"], c.attemptKept);

        ASSERT_TRUE(p->send({{"id", "post-" + c.name}, {"action", "ping"}}));
        if (c.attemptKept) {
            auto ok = p->event();
            EXPECT_EQ(ok["type"], "command.ok");
            EXPECT_EQ(ok["payload"]["id"], "post-" + c.name);
        } else {
            EXPECT_TRUE(p->event(100ms).is_null());  // nothing at all, and the line stays open
            EXPECT_FALSE(p->eof());
        }
    }
    std::vector<std::string> want;
    for (const auto& c : cases) {
        if (c.attemptKept) want.push_back("post-" + c.name);
    }
    EXPECT_EQ(handledIDs(), want);
}

TEST_F(ServerIntegration, LineFraming) {
    start();
    auto p = authedPeer();

    // Not JSON: skipped; the next command is handled.
    ASSERT_TRUE(p->sendRaw("this is not json\n{\"id\":\"1\",\"action\":\"ping\"}\n"));
    EXPECT_EQ(p->event()["payload"]["id"], "1");

    // A line at the length limit that only opens arrays: refused like any text that is not JSON,
    // without exhausting the reader's stack; the connection carries on.
    ASSERT_TRUE(p->sendRaw(std::string(65535, '[') + "\n{\"id\":\"deep\",\"action\":\"ping\"}\n"));
    EXPECT_EQ(p->event()["payload"]["id"], "deep");

    // CRLF reads like LF.
    ASSERT_TRUE(p->sendRaw("{\"id\":\"2\",\"action\":\"ping\"}\r\n"));
    EXPECT_EQ(p->event()["payload"]["id"], "2");
    EXPECT_EQ(lastHandled().Action, "ping");

    // A line of exactly 65,536 bytes with its line feed is handled.
    auto lineOf = [](std::size_t total, const std::string& id) {
        std::string head = "{\"id\":\"" + id + "\",\"action\":\"ping\",\"payload\":{\"pad\":\"";
        std::string tail = "\"}}\n";
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    std::string max = lineOf(65536, "big");
    ASSERT_EQ(max.size(), 65536u);
    ASSERT_TRUE(p->sendRaw(max));
    EXPECT_EQ(p->event()["payload"]["id"], "big");
    EXPECT_EQ(lastHandled().Payload.at("pad").get<std::string>().size(), 65536u - 50u);

    // One byte more ends the connection.
    ASSERT_TRUE(p->sendRaw(lineOf(65537, "huge")));
    EXPECT_TRUE(p->closedWithin(2s));
    EXPECT_EQ(handledIDs(), (std::vector<std::string>{"1", "deep", "2", "big"}));
}

TEST_F(ServerIntegration, UnencodableEventDroppedForEveryone) {
    start();
    auto a = authedPeer();
    auto b = authedPeer();
    server_->Publish("bad.number", {{"v", NAN}});
    server_->Publish("bad.array", json::array({1}));
    server_->Publish("good", {{"n", 1}});
    for (auto* p : {a.get(), b.get()}) {
        auto ev = p->event();
        EXPECT_EQ(ev["type"], "good");
    }
}

TEST_F(ServerIntegration, StalledClientIsDroppedOthersGetEverything) {
    ServerOptions o;
    o.writeTimeout = 200ms;
    start(o);
    auto reader = authedPeer();
    auto stalled = authedPeer();  // reads nothing from here on

    const std::string pad(16 * 1024, 'p');
    constexpr int kBatches = 20, kBatch = 200;
    int seq = 0;
    for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kBatch; ++i) server_->Publish("log.append", {{"seq", seq + i}, {"pad", pad}});
        for (int i = 0; i < kBatch; ++i, ++seq) {
            auto ev = reader->event();
            ASSERT_EQ(ev["payload"]["seq"], seq);
        }
    }
    // The stalled client got what fitted in its buffers, then the server gave up on it.
    int got = 0;
    while (auto l = stalled->line(2s)) ++got;
    EXPECT_TRUE(stalled->eof());
    EXPECT_LT(got, kBatches * kBatch);

    server_->Publish("after", {});
    EXPECT_EQ(reader->event()["type"], "after");
}

// Clients that keep reading lose nothing, however many lines pass through their queues in all:
// the publisher goes on as long as no client is further behind than its socket holds, across many
// writer wakes, write calls and blocks of stored lines, while another client's queue stays full
// beside them. With a queue smaller than a burst, the publisher must write itself, also while a
// writer is in the middle of a write call.
TEST_F(ServerIntegration, DrainingClientsLoseNothing) {
    struct Case {
        std::size_t capacity;
        int maxLag;  // lines a reader may be behind before the publisher waits for it
    };
    for (const Case k : {Case{512, 400}, Case{16, 40}}) {
        SCOPED_TRACE("queue of " + std::to_string(k.capacity));
        ServerOptions o;
        o.queueCapacity = k.capacity;
        start(o);
        constexpr int kClients = 3, kEvents = 20000, kBurst = 20;
        struct Reader {
            std::unique_ptr<TestPeer> peer;
            std::atomic<int> got{0};
            std::string fault;
            std::atomic<bool> failed{false};
            std::thread thread;
        };
        std::vector<std::unique_ptr<Reader>> readers;
        for (int i = 0; i < kClients; ++i) {
            auto& r = *readers.emplace_back(std::make_unique<Reader>());
            r.peer = authedPeer();
            r.thread = std::thread([&r] {
                while (r.got.load() < kEvents) {
                    auto ev = r.peer->event(10s);
                    if (ev.is_null()) {
                        r.fault = "no line after " + std::to_string(r.got.load());
                        r.failed.store(true);
                        return;
                    }
                    if (ev["type"] != "stream.raw" || ev["payload"]["seq"] != r.got.load()) {
                        r.fault = "line " + std::to_string(r.got.load()) + ": " + ev.dump().substr(0, 80);
                        r.failed.store(true);
                        return;
                    }
                    r.got.fetch_add(1);
                }
            });
        }
        auto stalled = authedPeer();  // reads nothing: its queue fills and its lines are dropped
        const std::string hex(1024, 'A');
        for (int seq = 0; seq < kEvents;) {
            for (bool behind = true; behind;) {
                behind = false;
                for (auto& r : readers) behind |= !r->failed.load() && r->got.load() < seq - k.maxLag;
                if (behind) std::this_thread::sleep_for(50us);
            }
            for (int i = 0; i < kBurst; ++i, ++seq)
                server_->Publish("stream.raw", {{"hex", hex}, {"seq", seq}});
        }
        for (auto& r : readers) {
            r->thread.join();
            EXPECT_EQ(r->fault, "");
            EXPECT_EQ(r->got.load(), kEvents);
        }
        server_.reset();
    }
}

// A client that falls a whole queue behind keeps the oldest lines, in order, and loses the newer
// ones that found its queue full; it is not told and stays connected, and gets what comes once it
// reads again. A first line larger than the socket's buffers hold is the write in progress, so the
// queue's own lines are counted exactly.
TEST_F(ServerIntegration, ClientAQueueBehindLosesTheNewestLines) {
    ServerOptions o;
    o.queueCapacity = 8;
    o.writeTimeout = 60s;  // the client is slow, not gone
    start(o);
    std::size_t big = 0;
    auto slow = peerBehindABigLine(big);
    constexpr int kEvents = 2000;
    for (int seq = 0; seq < kEvents; ++seq) server_->Publish("log.append", {{"seq", seq}});

    auto first = slow->line(30s);
    ASSERT_TRUE(first);
    EXPECT_GT(first->size(), big);
    int got = 0;
    for (;;) {
        auto ev = slow->event(10s);
        ASSERT_FALSE(ev.is_null()) << "no line after " << got;
        if (ev["type"] == "probe") break;
        ASSERT_EQ(ev["payload"]["seq"], got) << "lines kept are the oldest, in order";
        ++got;
        // Once the client has read what was queued, there is room again and a probe gets through.
        server_->Publish("probe", {});
    }
    EXPECT_EQ(got, 8);
    EXPECT_FALSE(slow->eof());
}

// A client that reads nothing holds exactly the product's queue, 512 lines, beyond the write in
// progress: the first 512 that came after it, in order, and none of the later ones.
TEST_F(ServerIntegration, AClientThatReadsNothingHoldsExactlyItsQueue) {
    ServerOptions o;
    ASSERT_EQ(o.queueCapacity, 512u);
    o.writeTimeout = 60s;  // the client is slow, not gone
    start(o);
    std::size_t big = 0;
    auto slow = peerBehindABigLine(big);
    constexpr int kEvents = 2000;
    for (int seq = 0; seq < kEvents; ++seq) server_->Publish("log.append", {{"seq", seq}});
    server_->Publish("command.ok", {{"id", "end"}});  // a reply: kept beyond the queue, so it ends the count

    auto first = slow->line(30s);
    ASSERT_TRUE(first);
    EXPECT_GT(first->size(), big);
    std::vector<int> seqs;
    for (;;) {
        auto ev = slow->event(10s);
        ASSERT_FALSE(ev.is_null()) << "no line after " << seqs.size();
        if (ev["type"] == "command.ok") break;
        seqs.push_back(ev["payload"]["seq"].get<int>());
    }
    std::vector<int> want(512);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(seqs.size(), want.size());
    EXPECT_EQ(seqs, want);
    EXPECT_FALSE(slow->eof());
}

// Replies in a flood of events: a client a whole queue behind loses events, never a reply. Every
// "command.*" line published reaches it, in order, however many events were dropped around them.
TEST_F(ServerIntegration, AClientBehindGetsEveryReply) {
    ServerOptions o;
    o.queueCapacity = 8;
    o.replyReserve = 64;
    o.writeTimeout = 60s;  // the client is slow, not gone
    start(o);
    auto slow = authedPeer();
    const std::string pad(16 * 1024, 'p');
    constexpr int kEvents = 2000, kEvery = 50;
    for (int seq = 0; seq < kEvents; ++seq) {
        server_->Publish("log.append", {{"seq", seq}, {"pad", pad}});
        if (seq % kEvery == kEvery - 1)
            server_->Publish("command.ok", {{"id", std::to_string(seq / kEvery)}});
    }
    server_->Publish("command.error", {{"id", "last"}});
    std::vector<std::string> replies;
    int events = 0;
    for (;;) {
        auto ev = slow->event(10s);
        ASSERT_FALSE(ev.is_null()) << "no line after " << replies.size() << " replies and " << events
                                   << " events";
        if (ev["type"] == "log.append") {
            ++events;
            continue;
        }
        replies.push_back(ev["payload"]["id"].get<std::string>());
        if (ev["type"] == "command.error") break;
    }
    std::vector<std::string> want;
    for (int i = 0; i < kEvents / kEvery; ++i) want.push_back(std::to_string(i));
    want.push_back("last");
    EXPECT_EQ(replies, want);
    EXPECT_LT(events, kEvents);
    EXPECT_FALSE(slow->eof());
}

// A client that reads nothing while replies keep coming is dropped once its reserve is full: the
// replies it got are the first ones, in order, and the end of the connection tells it the rest
// will not come, rather than a gap it would wait on.
TEST_F(ServerIntegration, AReplyThatFindsTheReserveFullDropsTheClient) {
    ServerOptions o;
    o.queueCapacity = 8;
    o.replyReserve = 4;
    o.writeTimeout = 60s;
    start(o);
    auto stalled = authedPeer();
    const std::string pad(16 * 1024, 'p');
    constexpr int kReplies = 400;
    for (int i = 0; i < kReplies; ++i) server_->Publish("command.ok", {{"id", i}, {"pad", pad}});
    int got = 0;
    while (auto l = stalled->line(10s)) ASSERT_EQ(json::parse(*l)["payload"]["id"], got++);
    EXPECT_TRUE(stalled->eof());
    EXPECT_LT(got, kReplies);
    // The server goes on for the others.
    auto next = authedPeer();
    server_->Publish("command.ok", {{"id", "after"}});
    EXPECT_EQ(next->event()["payload"]["id"], "after");
}

TEST_F(ServerIntegration, WaitingConnectionsGiveWayToNewerOnes) {
    ServerOptions o;
    o.authTimeout = 60s;
    o.silentTimeout = 60s;
    o.maxUnauthenticated = 2;
    start(o);
    auto first = peer();
    auto second = peer();
    ASSERT_EQ(first->event()["type"], "bridge.challenge");
    auto ch = second->event();
    ASSERT_EQ(ch["type"], "bridge.challenge");
    // A refused answer leaves the connection waiting.
    ASSERT_TRUE(first->send(TestPeer::answer(kToken, "", "")));
    EXPECT_EQ(first->event()["payload"]["authenticated"], false);

    // A third waiting connection is let in; the oldest waiting one makes room for it.
    auto third = peer();
    EXPECT_EQ(third->event()["type"], "bridge.challenge");
    EXPECT_TRUE(first->closedWithin(5s));

    // A grant takes the connection out of the waiting ones for good: newcomers never push it out.
    std::string cn = *randomNonce();
    ASSERT_TRUE(second->send(TestPeer::answer(kToken, ch["payload"]["nonce"], cn)));
    EXPECT_EQ(second->event()["payload"]["authenticated"], true);
    std::vector<std::unique_ptr<TestPeer>> later;
    std::string lastNonce;
    for (int i = 0; i < 4; ++i) {
        later.push_back(peer());
        auto c = later.back()->event();
        ASSERT_EQ(c["type"], "bridge.challenge") << i;
        lastNonce = c["payload"]["nonce"];
    }
    EXPECT_TRUE(third->closedWithin(5s));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(later[i]->closedWithin(5s)) << i;
    for (int i = 2; i < 4; ++i) {
        EXPECT_FALSE(later[i]->line(50ms).has_value()) << i;
        EXPECT_FALSE(later[i]->eof()) << i;
    }
    server_->Publish("late.event", {});
    EXPECT_EQ(second->event()["type"], "late.event");

    // The newest waiting one still gets in.
    ASSERT_TRUE(later.back()->send(TestPeer::answer(kToken, lastNonce, *randomNonce())));
    EXPECT_EQ(later.back()->event()["payload"]["authenticated"], true);
}

TEST_F(ServerIntegration, SilentConnectionsHaveAShorterGrace) {
    ServerOptions o;
    o.authTimeout = 60s;
    o.silentTimeout = 300ms;
    start(o);
    auto silent = peer();
    auto talking = peer();
    auto authed = peer();
    ASSERT_TRUE(talking->sendRaw("{\"id\":"));  // a line begun, not finished
    ASSERT_EQ(authed->authenticate(kToken)["payload"]["authenticated"], true);

    EXPECT_TRUE(silent->closedWithin(10s));
    std::this_thread::sleep_for(400ms);  // the silent grace of the later two has passed as well
    // Whoever has spoken keeps the whole authentication time; an authorised connection has no limit.
    EXPECT_EQ(talking->event()["type"], "bridge.challenge");
    EXPECT_FALSE(talking->line(50ms).has_value());
    EXPECT_FALSE(talking->eof());
    server_->Publish("still.here", {});
    EXPECT_EQ(authed->event()["type"], "still.here");
}

TEST_F(ServerIntegration, LifecycleAndStartErrors) {
    auto s = NewServer("127.0.0.1:0", std::string(kToken));
    EXPECT_EQ(s->Addr(), "127.0.0.1:0");
    s->Publish("nobody", {});  // no listener, no clients: nothing happens
    ASSERT_TRUE(s->Start());
    EXPECT_NE(s->Addr(), "127.0.0.1:0");
    EXPECT_EQ(s->Addr().rfind("127.0.0.1:", 0), 0u);
    EXPECT_FALSE(s->Start());

    struct Case {
        std::string addr, token, err;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:0", "short",
         "uibridge listen 127.0.0.1:0: KORVANE_BRIDGE_TOKEN must contain at least 32 characters"},
        {"127.0.0.1:0", "",
         "uibridge listen 127.0.0.1:0: KORVANE_BRIDGE_TOKEN must contain at least 32 characters"},
        {"0.0.0.0:0", std::string(kToken), "uibridge listen 0.0.0.0:0: address is not a loopback address"},
        {"192.168.1.10:0", std::string(kToken),
         "uibridge listen 192.168.1.10:0: address is not a loopback address"},
        {s->Addr(), std::string(kToken),
         "uibridge listen " + s->Addr() + ": listen tcp " + s->Addr() + ": bind: Address already in use"},
    };
    for (const auto& c : cases) {
        auto other = NewServer(c.addr, c.token);
        auto st = other->Start();
        ASSERT_FALSE(st) << c.addr;
        EXPECT_EQ(st.error().message(), c.err);
        EXPECT_EQ(other->Addr(), c.addr);
    }

    // Hosts without IPv6 on the loopback interface cannot take part in this last check.
    auto six = NewServer("[::1]:0", std::string(kToken));
    auto st = six->Start();
    int err = st ? 0 : base::errnoOf(st.error());
    if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) return;
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(six->Addr().rfind("[::1]:", 0), 0u);
}

TEST_F(ServerIntegration, CloseStopsEverything) {
    start();
    auto p = authedPeer();
    std::string addr = server_->Addr();
    server_->Close();
    server_->Close();
    EXPECT_TRUE(p->closedWithin(2s));
    EXPECT_FALSE(platform::dialTCP(addr, 500ms));
    server_->Publish("after.close", {});
}

TEST_F(ServerIntegration, CloseFromTheHandler) {
    start();
    auto p = authedPeer();
    ASSERT_TRUE(p->send({{"id", "x"}, {"action", "close"}}));
    EXPECT_TRUE(p->closedWithin(2s));
    server_.reset();  // joins every task
}

// A shutdown answers and then closes the server: the answer already queued must still arrive.
TEST_F(ServerIntegration, CloseDeliversWhatIsQueued) {
    start();
    auto p = authedPeer();
    ASSERT_TRUE(p->send({{"id", "x"}, {"action", "answer_then_close"}}));
    auto ev = p->event();
    EXPECT_EQ(ev["type"], "command.ok") << ev;
    EXPECT_EQ(ev["payload"]["id"], "x") << ev;
    EXPECT_TRUE(p->closedWithin(2s));
    server_.reset();
}

TEST_F(ServerIntegration, RandomSourceFailureClosesThatConnectionOnly) {
    ServerOptions o;
    std::atomic<int> calls{0};
    o.nonceSource = [&]() -> base::Result<std::string> {
        if (calls.fetch_add(1) == 0) return base::failf("entropy unavailable");
        return randomNonce();
    };
    start(o);
    auto first = peer();
    EXPECT_FALSE(first->line(1s).has_value());
    EXPECT_TRUE(first->eof());
    auto second = peer();
    EXPECT_EQ(second->event()["type"], "bridge.challenge");
}

}  // namespace
}  // namespace korvane::uibridge
