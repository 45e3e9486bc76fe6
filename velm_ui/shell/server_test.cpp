#include "velm_ui/shell/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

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
    for (int i = 0; i < 200 && r.server.hub().subscribers() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(r.server.hub().subscribers(), 2u);
    r.server.emit("daemon.status", R"({"running":true})");
    r.server.emit("done", "{}");
    readers.clear();
    for (auto& s : seen) {
        EXPECT_NE(s.find("event: daemon.status\ndata: {\"running\":true}\n\n"), std::string::npos) << s;
    }
    r.server.stop();  // ends with open streams
}

TEST(ShellEvents, AStalledPageIsCutOffWithoutSlowingTheEmitter) {
    EventHub hub(1000);
    auto slow = hub.subscribe();
    auto fast = hub.subscribe();
    std::string out;
    for (int i = 0; i < 100; ++i) {
        hub.emit("stream.raw", R"({"hex":"0011223344"})");
        if (i % 10 == 0) EventHub::next(*fast, 0ms, out);
    }
    EXPECT_FALSE(EventHub::next(*slow, 0ms, out));
    EXPECT_TRUE(EventHub::next(*fast, 0ms, out));
    EXPECT_EQ(hub.subscribers(), 1u);
    EXPECT_EQ(formatEvent("x", "{\"a\":\"\n\"}"), "event: x\ndata: {\"a\":\"\ndata: \"}\n\n");
}

}  // namespace
}  // namespace korvane::shell
