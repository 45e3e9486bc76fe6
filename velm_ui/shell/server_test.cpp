#include "velm_ui/shell/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <thread>

#include "internal/base/textlog.h"
#include "tests/support/eventually.h"

namespace korvane::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const Asset kAssets[] = {
    {"/assets/main-abc.js", "console.log(1)"},
    {"/index.html", "<title>main</title>"},
    {"/prtk.html", "<title>settings</title>"},
};

struct Running {
    explicit Running(ServerOptions o = {})
        : server([&] {
              if (o.assets.empty()) o.assets = kAssets;
              o.methods["Echo"] = [](const json& args) -> base::Result<json> { return args; };
              o.methods["Fail"] = [](const json&) -> base::Result<json> {
                  return base::failf("bridge is not connected");
              };
              return o;
          }()) {
        EXPECT_TRUE(server.start());
        client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        client->set_read_timeout(5, 0);
    }
    httplib::Headers auth() const { return {{"Cookie", server.cookieName() + "=" + server.secret()}}; }
    Server server;
    std::unique_ptr<httplib::Client> client;
};

TEST(ShellServerIntegration, RefusesRequestsWithoutTheSecretOrWithAForeignHost) {
    Running r;
    EXPECT_EQ(r.client->Get("/")->status, 403);
    EXPECT_EQ(r.client->Get("/events")->status, 403);
    EXPECT_EQ(r.client->Post("/api/call", R"({"id":1,"method":"Echo"})", "application/json")->status, 403);
    httplib::Headers wrong = {{"Cookie", r.server.cookieName() + "=" + std::string(64, '0')}};
    EXPECT_EQ(r.client->Get("/", wrong)->status, 403);

    EXPECT_EQ(r.client->Get("/", r.auth())->status, 200);
    auto foreign = r.auth();
    foreign.emplace("Host", "attacker.example:" + std::to_string(r.server.port()));
    EXPECT_EQ(r.client->Get("/", foreign)->status, 403);
    auto otherPort = r.auth();
    otherPort.emplace("Host", "127.0.0.1:1");
    EXPECT_EQ(r.client->Get("/", otherPort)->status, 403);
    // The secret in the address authorises nothing: only the cookie does. A cross-site caller is
    // refused.
    EXPECT_EQ(r.client->Get("/?secret=" + r.server.secret())->status, 403);
    EXPECT_EQ(r.client->Get("/events?secret=" + r.server.secret())->status, 403);
    EXPECT_EQ(
        r.client
            ->Post("/api/call?secret=" + r.server.secret(), R"({"id":1,"method":"Echo"})", "application/json")
            ->status,
        403);
    auto crossSite = r.auth();
    crossSite.emplace("Origin", "http://attacker.example");
    EXPECT_EQ(
        r.client->Post("/api/call", crossSite, R"({"id":1,"method":"Echo"})", "application/json")->status,
        403);
}

// Whatever the method and path, a request that names an origin other than the page's own is
// refused, the cookie notwithstanding; the page's own origin, or none, is served.
TEST(ShellServerIntegration, EveryRequestWithAForeignOriginIsRefused) {
    Running r;
    const std::string start = r.server.startURL().substr(r.server.origin().size());
    struct Case {
        const char* origin;  // nullptr: no Origin header
        int events, asset, call;
    } cases[] = {
        {"http://attacker.example", 403, 403, 403},
        {"null", 403, 403, 403},
        {"http://127.0.0.1:1", 403, 403, 403},
        {"http://localhost", 403, 403, 403},
        {nullptr, 200, 200, 200},
        {"self", 200, 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "(none)");
        auto headers = r.auth();
        if (c.origin)
            headers.emplace("Origin", std::string(c.origin) == "self" ? r.server.origin() : c.origin);
        // The event stream's status line is all that is read: the stream itself is cut at once.
        int events = 0;
        httplib::Client sse("127.0.0.1", r.server.port());
        sse.set_read_timeout(5, 0);
        auto res = sse.Get(
            "/events", headers,
            [&](const httplib::Response& h) {
                events = h.status;
                return false;
            },
            [](const char*, std::size_t) { return false; });
        EXPECT_EQ(events != 0 ? events : (res ? res->status : -1), c.events);
        EXPECT_EQ(r.client->Get("/index.html", headers)->status, c.asset);
        EXPECT_EQ(
            r.client->Post("/api/call", headers, R"({"id":1,"method":"Echo"})", "application/json")->status,
            c.call);
    }
    // The one-time start address takes no foreign origin either, and stays unused by it.
    httplib::Headers foreign = {{"Origin", "http://attacker.example"}};
    EXPECT_EQ(r.client->Get(start, foreign)->status, 403);
    EXPECT_EQ(r.client->Get(start)->status, 303);
}

TEST(ShellServerIntegration, StartAddressHandsTheSecretOverOnce) {
    Running r;
    const std::string start = r.server.startURL().substr(r.server.origin().size());
    auto first = r.client->Get(start);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/");
    EXPECT_EQ(first->get_header_value("Set-Cookie"), "korvane_secret_" + std::to_string(r.server.port()) +
                                                         "=" + r.server.secret() +
                                                         "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(r.client->Get(start)->status, 403);
    EXPECT_EQ(r.client->Get(std::string(kStartPath) + "?code=x")->status, 403);
}

// The main window and the engine settings window are two processes on 127.0.0.1, and a browser sends
// both cookies to both: each server takes its own and is not misled by the other's.
TEST(ShellServerIntegration, TwoProcessesCookiesLiveSideBySide) {
    Running main;
    Running settings;
    ASSERT_NE(main.server.cookieName(), settings.server.cookieName());
    const std::string both = main.server.cookieName() + "=" + main.server.secret() + "; " +
                             settings.server.cookieName() + "=" + settings.server.secret();
    for (Running* r : {&main, &settings}) {
        EXPECT_EQ(r->client->Get("/", {{"Cookie", both}})->status, 200);
    }
    // The other process's cookie alone opens nothing here.
    const httplib::Headers other = {{"Cookie", settings.server.cookieName() + "=" + main.server.secret()}};
    EXPECT_EQ(main.client->Get("/", other)->status, 403);
    EXPECT_EQ(main.client->Get("/", settings.auth())->status, 403);
}

TEST(ShellServerIntegration, ServesAssetsAndRefusesOthers) {
    ServerOptions o;
    o.rewrite = [](std::string_view p) {
        return p == "/" || p == "/index.html" ? "/prtk.html" : std::string(p);
    };
    Running settings(o);
    EXPECT_EQ(settings.client->Get("/", settings.auth())->body, "<title>settings</title>");
    EXPECT_EQ(settings.client->Get("/index.html", settings.auth())->body, "<title>settings</title>");

    Running r;
    struct Case {
        const char* path;
        int status;
        const char* type;
    } cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/index.html", 200, "text/html; charset=utf-8"},
        {"/assets/main-abc.js", 200, "text/javascript; charset=utf-8"},
        {"/assets/../index.html", 404, ""},
        {"/assets/%2e%2e/index.html", 404, ""},
        {"/./index.html", 404, ""},
        {"//index.html", 404, ""},
        {"/missing.js", 404, ""},
        {"/assets", 404, ""},
    };
    for (const auto& c : cases) {
        auto res = r.client->Get(c.path, r.auth());
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
        }
    }
}

TEST(ShellServerIntegration, BoundCallsAnswerWithResultOrError) {
    Running r;
    auto call = [&](const std::string& body) {
        auto res = r.client->Post("/api/call", r.auth(), body, "application/json");
        EXPECT_TRUE(res);
        return std::make_pair(res->status, json::parse(res->body, nullptr, false));
    };
    auto [st, ok] = call(R"({"id":7,"method":"Echo","args":["a<b",{"n":1}]})");
    EXPECT_EQ(st, 200);
    EXPECT_EQ(ok, json({{"id", 7}, {"ok", true}, {"result", json::array({"a<b", {{"n", 1}}})}}));
    EXPECT_EQ(call(R"({"id":8,"method":"Fail","args":[]})").second,
              json({{"id", 8}, {"ok", false}, {"error", "bridge is not connected"}}));
    EXPECT_EQ(call(R"({"id":9,"method":"Nope"})").second,
              json({{"id", 9}, {"ok", false}, {"error", "unknown method Nope"}}));
    EXPECT_EQ(call("not json").first, 400);
    // Answers escape markup characters as the events do.
    auto raw = r.client->Post("/api/call", r.auth(), R"({"id":1,"method":"Echo","args":["<&>"]})",
                              "application/json");
    EXPECT_NE(raw->body.find(R"(\u003c\u0026\u003e)"), std::string::npos) << raw->body;
}

// A page sends a call again under its key when a try brought no answer (the request or the answer
// lost with a connection): the method runs once per key, and every try gets that run's answer.
TEST(ShellServerIntegration, AKeyedCallRunsOnceHoweverOftenItIsSent) {
    std::atomic<int> runs{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ServerOptions o;
    o.methods["Count"] = [&](const json&) -> base::Result<json> { return ++runs; };
    o.methods["Held"] = [&](const json&) -> base::Result<json> {
        released.wait();
        return ++runs;
    };
    Running r(o);
    auto post = [&](httplib::Client& c, const std::string& body) {
        auto res = c.Post("/api/call", r.auth(), body, "application/json");
        EXPECT_TRUE(res);
        return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false)) : std::make_pair(0, json());
    };
    const std::string first = R"({"id":1,"key":"page-a-1","method":"Count"})";
    EXPECT_EQ(post(*r.client, first).second, json({{"id", 1}, {"ok", true}, {"result", 1}}));
    EXPECT_EQ(post(*r.client, first).second, json({{"id", 1}, {"ok", true}, {"result", 1}}));
    EXPECT_EQ(post(*r.client, R"({"id":1,"key":"page-b-1","method":"Count"})").second["result"], 2);
    // Calls without a key run each time, as before.
    EXPECT_EQ(post(*r.client, R"({"id":2,"method":"Count"})").second["result"], 3);
    EXPECT_EQ(post(*r.client, R"({"id":2,"method":"Count"})").second["result"], 4);

    // A repeat that comes while the first try still runs waits for its answer.
    httplib::Client other("127.0.0.1", r.server.port());
    other.set_read_timeout(30, 0);
    const std::string held = R"({"id":3,"key":"page-a-3","method":"Held"})";
    auto tryOne = std::async(std::launch::async, [&] { return post(*r.client, held); });
    auto repeat = std::async(std::launch::async, [&] { return post(other, held); });
    std::this_thread::sleep_for(200ms);
    release.set_value();
    EXPECT_EQ(tryOne.get().second, json({{"id", 3}, {"ok", true}, {"result", 5}}));
    EXPECT_EQ(repeat.get().second, json({{"id", 3}, {"ok", true}, {"result", 5}}));
    EXPECT_EQ(runs, 5);

    for (const char* bad : {R"({"id":4,"key":7,"method":"Count"})", R"({"id":4,"key":"","method":"Count"})"})
        EXPECT_EQ(post(*r.client, bad).first, 400) << bad;
    EXPECT_EQ(post(*r.client, json({{"id", 4}, {"key", std::string(129, 'k')}, {"method", "Count"}}).dump()).first,
              400);
    EXPECT_EQ(runs, 5);
}

TEST(ShellServerIntegration, EventsReachEverySubscribedPage) {
    Running r;
    std::mutex mu;
    std::string seen[2];
    std::vector<std::jthread> readers;
    std::vector<std::unique_ptr<httplib::Client>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", r.server.port()));
        readers.emplace_back([&, i, c = clients.back().get()] {
            c->Get("/events", r.auth(), [&](const char* data, std::size_t n) {
                std::lock_guard lock(mu);
                seen[i].append(data, n);
                return seen[i].find("event: done") == std::string::npos;
            });
        });
    }
    ASSERT_TRUE(testsupport::eventually([&] { return r.server.hub().subscribers() >= 2; }));
    ASSERT_EQ(r.server.hub().subscribers(), 2u);
    r.server.emit("daemon.status", R"({"running":true})");
    r.server.emit("done", "{}");
    readers.clear();
    for (auto& s : seen) {
        EXPECT_NE(s.find("event: daemon.status\ndata: {\"running\":true}\n\n"), std::string::npos) << s;
    }
    r.server.stop();  // ends with open streams
}

// Events of a stream: "stream.raw" with a sequence number, and every tenth a reply.
std::string rawEvent(int seq) { return R"({"seq":)" + std::to_string(seq) + "}"; }
std::string replyEvent(const std::string& id) { return R"({"id":")" + id + R"("})"; }

// The "event:" names and the data of the "command.ok" events in an event stream text, in order.
struct Seen {
    std::vector<int> raws;
    std::vector<std::string> replies;
    std::vector<std::pair<std::string, json>> all;  // every event, in order
    // The data of the last event of that name, or null.
    json last(const std::string& name) const {
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->first == name) return it->second;
        return nullptr;
    }
};
Seen parseEvents(const std::string& text) {
    Seen s;
    std::string event;
    for (size_t at = 0; at < text.size();) {
        const size_t lf = text.find('\n', at);
        const std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        at = lf == std::string::npos ? text.size() : lf + 1;
        if (line.starts_with("event: ")) event = line.substr(7);
        if (!line.starts_with("data: ")) continue;
        const json data = json::parse(line.substr(6), nullptr, false);
        if (!data.is_object()) continue;  // a line still arriving
        s.all.emplace_back(event, data);
        if (event == "stream.raw") s.raws.push_back(data.value("seq", -1));
        if (event == "command.ok") s.replies.push_back(data.value("id", ""));
    }
    return s;
}

// A page slower than the events keeps the oldest of them up to its bound, in order, and loses the
// newest; every reply reaches it; the emitter and the other page go on. Only a page that lets even
// the reserve of its replies fill is cut off.
TEST(ShellEvents, ASlowPageLosesTheNewestEventsButNoReply) {
    EventHub hub(1 << 20, 16);
    auto slow = hub.subscribe();
    auto fast = hub.subscribe();
    std::string out, fastText;
    std::vector<std::string> replies;
    for (int i = 0; i < 100; ++i) {
        hub.emit("stream.raw", rawEvent(i));
        if (i % 10 == 9) {
            replies.push_back(std::to_string(i));
            hub.emit("command.ok", replyEvent(replies.back()));
        }
        if (i % 4 == 0 && hub.next(*fast, 0ms, out)) fastText += out;
    }
    ASSERT_TRUE(hub.next(*fast, 0ms, out));
    fastText += out;
    const Seen all = parseEvents(fastText);
    EXPECT_EQ(all.raws.size(), 100u);
    EXPECT_EQ(all.replies, replies);

    ASSERT_TRUE(hub.next(*slow, 0ms, out));
    const Seen behind = parseEvents(out);
    std::vector<int> oldest(15);  // with the first reply, sixteen in the queue
    std::iota(oldest.begin(), oldest.end(), 0);
    EXPECT_EQ(behind.raws, oldest);
    EXPECT_EQ(behind.replies, replies);
    EXPECT_EQ(hub.subscribers(), 2u);
    // Once it took its queue, the page gets the events that come.
    hub.emit("stream.raw", rawEvent(100));
    ASSERT_TRUE(hub.next(*slow, 0ms, out));
    EXPECT_EQ(parseEvents(out).raws, std::vector<int>{100});
    ASSERT_TRUE(hub.next(*fast, 0ms, out));

    // Sixteen replies beyond its sixteen events, and then one more: that page is not reading at all.
    for (int i = 0; i < 33; ++i) {
        hub.emit("command.ok", replyEvent("r" + std::to_string(i)));
        ASSERT_TRUE(hub.next(*fast, 0ms, out));
    }
    EXPECT_FALSE(hub.next(*slow, 0ms, out));
    EXPECT_EQ(hub.subscribers(), 1u);
    EXPECT_EQ(formatEvent("x", "{\"a\":\"\n\"}"), "event: x\ndata: {\"a\":\"\ndata: \"}\n\n");
}

// Events dropped for a page may carry state. A page that lost events gets the latest event of each
// state kind right after the queue it caught up with, in the order they were emitted, so that it
// shows what holds now; a page that lost nothing gets no replay, nor does the lagging page again
// until it loses events again.
TEST(ShellEvents, APageThatLostEventsGetsTheCurrentStateOnceItCatchesUp) {
    EventHub hub(1 << 20, 4, {"connection.state", "prtk.status"});
    auto slow = hub.subscribe();
    auto fast = hub.subscribe();
    std::string out, fastText;
    auto emit = [&](const char* name, const std::string& json) {
        hub.emit(name, json);
        ASSERT_TRUE(hub.next(*fast, 0ms, out));
        fastText += out;
    };
    emit("connection.state", R"({"state":"connected"})");
    emit("prtk.status", R"({"state":"running"})");
    for (int i = 0; i < 10; ++i) emit("stream.raw", rawEvent(i));
    emit("connection.state", R"({"state":"disconnected"})");
    emit("prtk.status", R"({"state":"stopped"})");
    emit("connection.state", R"({"state":"connecting"})");
    emit("command.ok", replyEvent("r1"));

    using Events = std::vector<std::pair<std::string, json>>;
    const json connected = {{"state", "connected"}}, running = {{"state", "running"}},
               stopped = {{"state", "stopped"}}, connecting = {{"state", "connecting"}};
    ASSERT_TRUE(hub.next(*slow, 0ms, out));
    EXPECT_EQ(parseEvents(out).all, (Events{{"connection.state", connected},
                                            {"prtk.status", running},
                                            {"stream.raw", {{"seq", 0}}},
                                            {"stream.raw", {{"seq", 1}}},
                                            {"command.ok", {{"id", "r1"}}},
                                            {"prtk.status", stopped},
                                            {"connection.state", connecting}}));
    // Every event reached the fast page once, in order, and nothing more.
    const Seen all = parseEvents(fastText);
    ASSERT_EQ(all.all.size(), 16u);
    EXPECT_EQ(all.all.back(), (std::pair<std::string, json>{"command.ok", {{"id", "r1"}}}));
    EXPECT_EQ(all.last("connection.state"), connecting);

    emit("stream.raw", rawEvent(10));
    ASSERT_TRUE(hub.next(*slow, 0ms, out));
    EXPECT_EQ(parseEvents(out).all, (Events{{"stream.raw", {{"seq", 10}}}}));
    // Another episode: the latest state again, the link's now newer than the engine's.
    for (int i = 11; i < 20; ++i) emit("stream.raw", rawEvent(i));
    emit("connection.state", R"({"state":"connected"})");
    ASSERT_TRUE(hub.next(*slow, 0ms, out));
    const Seen again = parseEvents(out);
    ASSERT_EQ(again.all.size(), 6u);
    EXPECT_EQ(again.all[4], (std::pair<std::string, json>{"prtk.status", stopped}));
    EXPECT_EQ(again.all[5], (std::pair<std::string, json>{"connection.state", connected}));
}

// A page's event stream on a raw socket with a small receive buffer, so that the kernel holds little
// of what the page does not read; -1 when it could not be opened. Receives wait up to ten seconds.
// The stream comes as written, never compressed, whatever the page accepts.
int openEventStream(Running& r) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int small = 4096;
    const timeval wait{10, 0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(r.server.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.server.port()) +
                                "\r\nCookie: " + r.server.cookieName() + "=" + r.server.secret() +
                                "\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n";  // as a browser asks
    const std::size_t before = r.server.hub().subscribers();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    for (int i = 0; i < 2000 && r.server.hub().subscribers() == before; ++i) std::this_thread::sleep_for(5ms);
    if (r.server.hub().subscribers() == before) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the stream into `text` until `marker` is in it; false when the stream ended first.
bool readUntil(int fd, std::string& text, std::string_view marker) {
    char buf[65536];
    while (text.find(marker) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// The same through the real server and a page's socket that reads nothing for a while (a small
// receive buffer, so that the kernel holds little): while the flood lasts, what waits for the page
// stays within its bound, and when it reads again it gets every reply, in order, and the stream
// goes on.
TEST(ShellServerIntegration, ASlowPageGetsEveryReplyAndABoundedShareOfTheEvents) {
    ServerOptions o;
    o.maxQueuedEvents = 64;
    Running r(o);
    const int fd = openEventStream(r);
    ASSERT_GE(fd, 0);

    constexpr int kEvents = 5000;
    const std::string pad(1000, 'p');
    std::vector<std::string> replies;
    for (int i = 0; i < kEvents; ++i) {
        r.server.emit("stream.raw", R"({"pad":")" + pad + R"(","seq":)" + std::to_string(i) + "}");
        if (i % 100 == 99) {
            replies.push_back(std::to_string(i));
            r.server.emit("command.ok", replyEvent(replies.back()));
        }
    }
    replies.push_back("done");
    r.server.emit("command.ok", replyEvent("done"));

    std::string text;
    for (char buf[65536]; parseEvents(text).replies.size() < replies.size();) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "stream ended after " << parseEvents(text).replies.size() << " replies";
        text.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(r.server.hub().subscribers(), 1u);  // slow, not cut off
    ::close(fd);
    const Seen seen = parseEvents(text);
    EXPECT_EQ(seen.replies, replies);
    // What the server had taken to write when the page stopped, then its bound: not the flood.
    EXPECT_LT(seen.raws.size(), static_cast<size_t>(kEvents));
    EXPECT_TRUE(std::is_sorted(seen.raws.begin(), seen.raws.end()));
}

// The sockets ("socket:[inode]") of this process's descriptors whose peer is the client's own port:
// the server's end of the connection `client` opened. Listing them opens a directory, which takes
// the lowest free number.
std::set<std::string> serverEnds(int client) {
    std::set<std::string> found;
    sockaddr_in own{};
    socklen_t n = sizeof own;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &n) != 0) return found;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in peer{};
        n = sizeof peer;
        std::error_code ec;
        if (fd != client && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == own.sin_port)
            found.insert(std::filesystem::read_symlink(e.path(), ec).string());
    }
    return found;
}

// How many of this process's descriptors are one of `sockets`, once their connection is gone.
std::size_t stillOpen(const std::set<std::string>& sockets) {
    std::size_t open = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        open += sockets.count(std::filesystem::read_symlink(e.path(), ec).string());
    }
    return open;
}

// A page that goes away leaves nothing of its stream behind: the connection is closed and no
// descriptor of it stays open in the server. The number the page's socket had is free for the next
// file the process opens on another thread than the stream's, as the desktop lists and removes its
// private files while the server runs.
TEST(ShellServerIntegration, APageThatLeavesLeavesNoDescriptorOfItsStreamBehind) {
    Running r;
    const int fd = openEventStream(r);
    ASSERT_GE(fd, 0);
    std::string text;
    ASSERT_TRUE(readUntil(fd, text, "retry:"));
    r.server.emit("command.ok", replyEvent("one"));
    ASSERT_TRUE(readUntil(fd, text, R"("id":"one")"));
    const std::set<std::string> ends = serverEnds(fd);
    EXPECT_FALSE(ends.empty());
    // The page's end of the connection is shut, its number kept until the end: the next number free
    // is then one of the server's.
    ::shutdown(fd, SHUT_RDWR);
    // The stream finds the page gone at its next write. (Nothing here waits on the stream's thread,
    // as nothing does in the desktop's other threads that open files.)
    for (int i = 0; i < 2000 && stillOpen(ends) != 0; ++i) {
        r.server.emit("command.ok", replyEvent("more"));
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(stillOpen(ends), 0u);
    for (int i = 0; i < 2000 && r.server.hub().subscribers() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(r.server.hub().subscribers(), 0u);
    ::close(fd);
}

// The process log's lines while it lives.
struct LogCapture {
    LogCapture() {
        base::setSink([this](std::string_view line) {
            std::lock_guard lock(mu);
            text.append(line);
        });
    }
    ~LogCapture() { base::setSink({}); }
    std::string read() {
        std::lock_guard lock(mu);
        return text;
    }
    std::mutex mu;
    std::string text;
};

// A page behind a flood that takes nothing for ten times as long as an ordinary answer may wait
// keeps its stream: when it reads again it gets every reply, in order, and then the state as it is
// now, though the events that changed it were dropped for it. Once it stops reading for good, the
// replies fill their reserve and the stream is closed, with a line in the log.
TEST(ShellServerIntegration, APageThatStallsBehindAFloodKeepsItsStreamUntilItsRepliesFillTheReserve) {
    LogCapture log;
    ServerOptions o;
    o.maxQueuedEvents = 64;
    o.writeTimeout = 100ms;
    o.stateEvents = {"connection.state", "prtk.status"};
    Running r(o);
    const int fd = openEventStream(r);
    ASSERT_GE(fd, 0);

    // A flood that lasts: each time the stream takes the page's queue there is more, so the kernel's
    // buffers for the page (a few MB on loopback) fill and the stream waits for the page.
    const std::string pad(4000, 'p');
    int seq = 0;
    std::vector<std::string> replies;
    auto lastReply = std::chrono::steady_clock::now();
    auto flood = [&](std::chrono::milliseconds replyEvery) {
        for (int i = 0; i < 8; ++i, ++seq)
            r.server.emit("stream.raw", R"({"pad":")" + pad + R"(","seq":)" + std::to_string(seq) + "}");
        if (std::chrono::steady_clock::now() - lastReply >= replyEvery) {
            lastReply = std::chrono::steady_clock::now();
            replies.push_back(std::to_string(seq));
            r.server.emit("command.ok", replyEvent(replies.back()));
        }
        std::this_thread::sleep_for(1ms);
    };
    r.server.emit("connection.state", R"({"state":"connected"})");
    r.server.emit("prtk.status", R"({"state":"running"})");
    for (int i = 0; i < 100000 && log.read().find("dropping the newest") == std::string::npos; ++i)
        flood(50ms);
    ASSERT_NE(log.read().find("dropping the newest"), std::string::npos);
    // The page takes nothing for ten times as long as an ordinary answer may wait.
    for (auto end = std::chrono::steady_clock::now() + 10 * o.writeTimeout;
         std::chrono::steady_clock::now() < end;)
        flood(50ms);
    r.server.emit("connection.state", R"({"state":"disconnected"})");
    r.server.emit("prtk.status", R"({"state":"stopped"})");
    replies.push_back("done");
    r.server.emit("command.ok", replyEvent("done"));

    std::string text;
    ASSERT_TRUE(readUntil(fd, text, R"("id":"done")"))
        << "stream ended: " << parseEvents(text).replies.size() << " of " << replies.size() << " replies";
    // Caught up: what comes next follows the state it was sent.
    r.server.emit("command.ok", replyEvent("end"));
    ASSERT_TRUE(readUntil(fd, text, R"("id":"end")"));
    EXPECT_EQ(r.server.hub().subscribers(), 1u);
    Seen seen = parseEvents(text);
    replies.push_back("end");
    EXPECT_EQ(seen.replies, replies);
    EXPECT_LT(seen.raws.size(), static_cast<std::size_t>(seq));
    // What waited for the page: the kernel's share (some 128 KB, about 32 of these events), the chunk
    // being written and the queue (64 events each), not the megabytes the kernel would take on
    // loopback by itself.
    EXPECT_LT(seen.raws.size(), 300u);
    EXPECT_TRUE(std::is_sorted(seen.raws.begin(), seen.raws.end()));
    EXPECT_EQ(seen.last("connection.state"), json({{"state", "disconnected"}}));
    EXPECT_EQ(seen.last("prtk.status"), json({{"state", "stopped"}}));
    EXPECT_NE(log.read().find("its state is sent again"), std::string::npos) << log.read();

    // Now it reads nothing at all: its events are dropped, its replies wait in their reserve until
    // that is full too; then its stream ends.
    for (int i = 0; i < 100000 && r.server.hub().subscribers() > 0; ++i) flood(0ms);
    EXPECT_EQ(r.server.hub().subscribers(), 0u);
    // Nothing waits for that page any longer, though it still reads nothing: the server stops at once.
    auto stopped = std::async(std::launch::async, [&] { r.server.stop(); });
    EXPECT_TRUE(stopped.wait_for(60s) == std::future_status::ready)
        << "the server waits for a page that reads nothing";
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the stream is still open: " << std::strerror(errno);
    ::close(fd);
    stopped.get();
    EXPECT_NE(log.read().find("a page stopped reading its replies; its event stream is closed"),
              std::string::npos)
        << log.read();
}

}  // namespace
}  // namespace korvane::shell
