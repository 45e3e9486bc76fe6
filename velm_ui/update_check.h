// The About page's update check: one HTTPS GET of a small JSON manifest, a comparison of the version
// it names with our own, and the download address and checksum to show the operator. Nothing is
// downloaded, installed or run here; the page only offers the address.
//
// Manifest (other members are ignored):
//
//   {"version": "0.9.1", "url": "...", "download_url": "https://...", "md5sum": "<32 hex>",
//    "downloads": {"linux-amd64": {"url": "...", "download_url": "https://...", "md5sum": "..."}}}
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace korvane::velm_ui {

inline constexpr std::string_view kCurrentVersion = "0.9.rc2";
inline constexpr std::string_view kUpdateManifestPath = "/software/korvane/latest/ver.json";

// This build's key in the manifest's "downloads": "<os>-<arch>" ("linux-amd64").
std::string_view updatePlatformKey();
// "https://<host>/software/korvane/latest/ver.json" with the host this build was configured with.
std::string defaultUpdateManifestURL();

// Releases: "[v]<major>.<minor>.<patch>" and candidates "[v]<major>.<minor>.rc<n>", letters in any
// case; a candidate comes before the release with the same major and minor.
struct ReleaseVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    int kind = 0;  // 0 release candidate, 1 release
    std::int64_t number = 0;
};
base::Result<ReleaseVersion> parseReleaseVersion(std::string_view text);
// -1, 0 or 1 as a is older than, equal to or newer than b.
base::Result<int> compareReleaseVersions(std::string_view a, std::string_view b);

// An absolute https address with a host and no user information.
base::Status validateUpdateDownloadURL(std::string_view url);

struct UpdateHTTPOptions {
    std::chrono::milliseconds timeout{10000};  // the whole request, redirects included
    int maxRedirects = 3;
    // PEM file of the authorities to trust; empty means the system's store. Tests name their own
    // loopback authority here.
    std::string caFile;
};

struct HTTPResponse {
    long status = 0;
    std::string body;        // at most bodyLimit bytes
    bool truncated = false;  // the body had more than bodyLimit bytes
    std::string bodyError;   // reading the body failed after the headers arrived
};

// GET over HTTPS only. A redirect is followed only to https, at most maxRedirects times:
// "too many update manifest redirects", "update manifest redirect must use HTTPS".
class UpdateHTTPClient {
  public:
    explicit UpdateHTTPClient(UpdateHTTPOptions options = {});
    base::Result<HTTPResponse> get(const base::ContextPtr& ctx, const std::string& url,
                                   std::string_view accept, std::size_t bodyLimit) const;

  private:
    UpdateHTTPOptions opts_;
};

// "status" ("current" or "available"), "current_version", "latest_version", "download_url",
// "md5sum", "message".
using UpdateResult = std::map<std::string, std::string>;

base::Result<UpdateResult> checkForUpdate(const base::ContextPtr& ctx, const UpdateHTTPClient& client,
                                          const std::string& manifestURL, std::string_view platformKey,
                                          std::string_view currentVersion);

struct UpdateSettings {
    std::string manifestURL = defaultUpdateManifestURL();
    UpdateHTTPOptions http;
};

// The bound call: the window's context (background when null) limited to the client's time-out.
base::Result<UpdateResult> CheckForUpdate(const base::ContextPtr& ctx, const UpdateSettings& settings = {});

}  // namespace korvane::velm_ui
