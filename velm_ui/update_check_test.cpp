#include "velm_ui/update_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

extern char** environ;

namespace korvane::velm_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReleaseVersion, OrderOfCandidatesAndReleases) {
    const char* ordered[] = {"0.9.rc2", "0.9.rc10", "0.9.0", "0.9.1", "0.10.rc1", "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_EQ(*compareReleaseVersions(ordered[i], ordered[i + 1]), -1) << ordered[i];
        EXPECT_EQ(*compareReleaseVersions(ordered[i + 1], ordered[i]), 1) << ordered[i];
    }
    EXPECT_EQ(*compareReleaseVersions(" V0.9.RC2 ", "0.9.rc2"), 0);
    auto v = parseReleaseVersion("v12.3.rc4");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 12);
    EXPECT_EQ(v->minor, 3);
    EXPECT_EQ(v->kind, 0);
    EXPECT_EQ(v->number, 4);
}

TEST(ReleaseVersion, UnsupportedTexts) {
    for (const char* text :
         {"0.9", "0.9.2-beta", "0.9.rc", "v.9.1", "0.9.1.2", "", "0.9.99999999999999999999"}) {
        auto v = parseReleaseVersion(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().message(), "unsupported version \"" + std::string(text) + "\"");
    }
    EXPECT_EQ(compareReleaseVersions("0.9.1", "1.x").error().message(), "unsupported version \"1.x\"");
}

TEST(UpdateDownloadURL, OnlyAbsoluteHttpsWithoutCredentials) {
    for (const char* ok : {"https://dl.example.com/korvane.tar.gz", "HTTPS://dl.example.com:8443/a?b=c@d"}) {
        EXPECT_TRUE(validateUpdateDownloadURL(ok)) << ok;
    }
    for (const char* bad :
         {"http://dl.example.com/k.tar.gz", "https://user@dl.example.com/k", "https://:pw@dl.example.com/",
          "https:///path", "dl.example.com/k", "", "ftp://dl.example.com/k", "https:dl.example.com"}) {
        auto st = validateUpdateDownloadURL(bad);
        ASSERT_FALSE(st) << bad;
        EXPECT_EQ(st.error().message(),
                  "update download URL must be an absolute HTTPS URL without credentials");
    }
}

TEST(UpdateManifestURL, FixedPathOnTheConfiguredHost) {
    std::string url = defaultUpdateManifestURL();
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_TRUE(url.ends_with("/software/korvane/latest/ver.json"));
}

// One loopback HTTPS server for the suite, with a certificate made at start-up; the test trusts it
// through the client's options only.
class UpdateCheckIntegration : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "update-check-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        const std::string cert = (dir_ / "cert.pem").string();
        const std::string key = (dir_ / "key.pem").string();
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        routes_ = (dir_ / "routes.json").string();
        std::ofstream(routes_) << "{}";

        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string script = std::string(KORVANE_SOURCE_DIR) + "/velm_ui/testdata/update_server.py";
        const char* argv[] = {"/usr/bin/python3", script.c_str(),  cert.c_str(),
                              key.c_str(),        routes_.c_str(), nullptr};
        int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ASSERT_EQ(rc, 0);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        ASSERT_FALSE(line.empty()) << "server did not start";
        base_ = "https://127.0.0.1:" + line;
        http_.caFile = cert;
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        fs::remove_all(dir_);
    }

    static void serve(const nlohmann::json& routes) {
        const std::string tmp = routes_ + ".tmp";
        std::ofstream(tmp) << routes.dump();
        fs::rename(tmp, routes_);
    }
    static nlohmann::json ok(const nlohmann::json& manifest) {
        return {{"status", 200}, {"body", manifest.dump()}};
    }
    static nlohmann::json redirect(const std::string& location) {
        return {{"status", 302}, {"headers", {{"Location", location}}}};
    }

    base::Result<UpdateResult> check(const std::string& path, UpdateHTTPOptions http = http_,
                                     base::ContextPtr ctx = base::background()) {
        UpdateHTTPClient client(std::move(http));
        return checkForUpdate(ctx, client, base_ + path, "linux-amd64", "0.9.rc2");
    }
    std::string error(const std::string& path) {
        auto r = check(path);
        return r ? std::string("no error") : r.error().message();
    }

    static inline fs::path dir_;
    static inline std::string routes_;
    static inline pid_t pid_ = 0;
    static inline std::string base_;
    static inline UpdateHTTPOptions http_;
};

TEST_F(UpdateCheckIntegration, CurrentAndAvailable) {
    const std::string md5 = "0123456789ABCDEF0123456789abcdef";
    serve({{"/same", ok({{"version", " V0.9.RC2 "}, {"download_url", "https://dl.example.com/k"}})},
           {"/older", ok({{"version", "0.8.5"}})},
           {"/top",
            ok({{"version", "0.9.0"},
                {"download_url", " https://dl.example.com/top.tar.gz "},
                {"md5sum", md5},
                {"downloads", {{"windows-amd64", {{"download_url", "https://dl.example.com/win.zip"}}}}}})},
           {"/platform",
            ok({{"version", "0.9.1"},
                {"download_url", "https://dl.example.com/top"},
                {"md5sum", md5},
                {"downloads", {{"linux-amd64", {{"url", "https://dl.example.com/linux.tar.gz"}}}}}})}});

    auto same = check("/same");
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(*same, (UpdateResult{{"status", "current"},
                                   {"current_version", "0.9.rc2"},
                                   {"latest_version", "V0.9.RC2"},
                                   {"download_url", ""},
                                   {"md5sum", ""},
                                   {"message", "You are using the latest version."}}));
    EXPECT_EQ(check("/older")->at("status"), "current");

    auto top = check("/top");
    ASSERT_TRUE(top) << top.error().message();
    EXPECT_EQ(*top, (UpdateResult{{"status", "available"},
                                  {"current_version", "0.9.rc2"},
                                  {"latest_version", "0.9.0"},
                                  {"download_url", "https://dl.example.com/top.tar.gz"},
                                  {"md5sum", "0123456789abcdef0123456789abcdef"},
                                  {"message", "Version 0.9.0 is available."}}));

    // The platform's entry is taken whole: its url, and its (empty) checksum.
    auto platform = check("/platform");
    ASSERT_TRUE(platform) << platform.error().message();
    EXPECT_EQ(platform->at("download_url"), "https://dl.example.com/linux.tar.gz");
    EXPECT_EQ(platform->at("md5sum"), "");
}

TEST_F(UpdateCheckIntegration, ManifestChecks) {
    serve({{"/two-part", ok({{"version", "0.9"}})},
           {"/beta", ok({{"version", "0.9.2-beta"}})},
           {"/md5",
            ok({{"version", "1.0.0"}, {"download_url", "https://dl.example.com/k"}, {"md5sum", "abc123"}})},
           {"/http", ok({{"version", "1.0.0"}, {"download_url", "http://dl.example.com/k"}})},
           {"/creds", ok({{"version", "1.0.0"}, {"url", "https://me:secret@dl.example.com/k"}})},
           {"/none", ok({{"version", "1.0.0"}, {"md5sum", "0123456789abcdef0123456789abcdef"}})},
           {"/garbage", {{"status", 200}, {"body", "{\"version\":"}}},
           {"/typed", ok({{"version", 1}})}});

    EXPECT_EQ(error("/two-part"), "invalid update manifest version: unsupported version \"0.9\"");
    EXPECT_EQ(error("/beta"), "invalid update manifest version: unsupported version \"0.9.2-beta\"");
    EXPECT_EQ(error("/md5"), "update manifest md5sum must contain 32 hexadecimal characters");
    for (const char* p : {"/http", "/creds", "/none"}) {
        EXPECT_EQ(error(p), "update download URL must be an absolute HTTPS URL without credentials") << p;
    }
    EXPECT_TRUE(error("/garbage").starts_with("parse update manifest: ")) << error("/garbage");
    EXPECT_TRUE(error("/typed").starts_with("parse update manifest: ")) << error("/typed");
}

TEST_F(UpdateCheckIntegration, StatusAndSizeLimits) {
    std::string exact = nlohmann::json{{"version", "0.9.rc2"}}.dump();
    exact += std::string(65536 - exact.size(), ' ');
    serve({{"/exact", {{"status", 200}, {"body", exact}}},
           {"/big", {{"status", 200}, {"body", std::string(65537, 'x')}}},
           {"/gone", {{"status", 404}, {"body", "not here"}}},
           {"/teapot", {{"status", 500}}}});

    auto fits = check("/exact");
    EXPECT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(error("/big"), "update manifest exceeds 64 KiB");
    EXPECT_EQ(error("/gone"), "update service returned HTTP 404");
    EXPECT_EQ(error("/teapot"), "update service returned HTTP 500");
    EXPECT_EQ(error("/missing-route"), "update service returned HTTP 404");
}

TEST_F(UpdateCheckIntegration, RedirectPolicy) {
    const nlohmann::json manifest = ok({{"version", "0.9.rc2"}});
    serve({{"/final", manifest},
           {"/r1", redirect(base_ + "/final")},
           {"/r2", redirect("/r1")},  // relative locations resolve against the request
           {"/r3", redirect(base_ + "/r2")},
           {"/r4", redirect(base_ + "/r3")},
           {"/to-http", redirect("http://127.0.0.1:1/final")},
           {"/no-location", {{"status", 302}}}});

    auto three = check("/r3");
    EXPECT_TRUE(three) << three.error().message();
    EXPECT_EQ(error("/r4"),
              "check for updates: Get \"" + base_ + "/final\": too many update manifest redirects");
    EXPECT_EQ(error("/to-http"),
              "check for updates: Get \"http://127.0.0.1:1/final\": update manifest redirect must use HTTPS");
    EXPECT_EQ(error("/no-location"), "update service returned HTTP 302");
}

TEST_F(UpdateCheckIntegration, TransportFailures) {
    serve({{"/slow", {{"status", 200}, {"body", "{}"}, {"delay", 3}}},
           {"/final", ok({{"version", "0.9.rc2"}})}});

    // Without the test's authority the server's certificate is refused.
    auto untrusted = check("/final", UpdateHTTPOptions{});
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message().starts_with("check for updates: Get \"" + base_ + "/final\": "))
        << untrusted.error().message();

    UpdateHTTPOptions quick = http_;
    quick.timeout = 300ms;
    auto slow = check("/slow", quick);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().message().starts_with("check for updates: ")) << slow.error().message();

    auto cancelled = base::withCancel(base::background());
    cancelled.cancel();
    auto r = check("/final", http_, cancelled.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "check for updates: Get \"" + base_ + "/final\": context canceled");

    // The manifest address itself must be HTTPS.
    UpdateHTTPClient client(http_);
    auto plain =
        checkForUpdate(base::background(), client, "http://127.0.0.1:1/ver.json", "linux-amd64", "0.9.rc2");
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().message().starts_with("check for updates: ")) << plain.error().message();
}

TEST_F(UpdateCheckIntegration, BoundCallUsesTheSettings) {
    serve({{"/software/korvane/latest/ver.json", ok({{"version", "0.9.rc2"}})}});
    UpdateSettings settings;
    settings.manifestURL = base_ + "/software/korvane/latest/ver.json";
    settings.http = http_;
    auto r = CheckForUpdate(nullptr, settings);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at("status"), "current");
    EXPECT_EQ(r->at("current_version"), "0.9.rc2");
}

}  // namespace
}  // namespace korvane::velm_ui
