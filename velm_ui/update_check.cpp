/*
 * Fetches a small JSON manifest over HTTPS and reports whether it names a newer version than the
 * running one. CheckForUpdate sets the time limit and hands over to checkForUpdate, which gets the
 * body through UpdateHTTPClient, decodes it, compares versions and checks the download address and
 * checksum before passing them on. During a request curl calls onHeader, onBody and onProgress,
 * which share one Transfer; get reads it afterwards to tell a failed request from a deliberately
 * shortened one. Failures at each stage come back as error results.
 */
#include "velm_ui/update_check.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <regex>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/parse.h"
#include "internal/base/strings.h"

#ifndef KORVANE_UPDATE_HOST
// Applies only when the build does not set a host itself. It is a bare host name:
// defaultUpdateManifestURL adds the scheme and path.
#define KORVANE_UPDATE_HOST "docs.korvane.com"
#endif

namespace korvane::velm_ui {

using base::fail;
using base::failf;
using base::Result;
using base::wrap;

namespace {

constexpr std::size_t kManifestLimit = 64 * 1024;

struct UpdateArtifact {
    std::string URL;
    std::string DownloadURL;
    std::string MD5Sum;
};

// The top-level address and checksum are the fallback for platforms without an entry in Downloads,
// whose keys have the form updatePlatformKey returns.
struct UpdateManifest {
    std::string Version;
    std::string URL;
    std::string DownloadURL;
    std::string MD5Sum;
    std::map<std::string, UpdateArtifact> Downloads;
};

// The pointer is never read; its type alone selects this overload. The tables are static, so the
// returned reference stays valid.
const base::JsonRecord<UpdateArtifact>& jsonRecord(const UpdateArtifact*) {
    static constexpr base::JsonField<UpdateArtifact> fields[] = {
        base::jsonField<&UpdateArtifact::URL>("url"),
        base::jsonField<&UpdateArtifact::DownloadURL>("download_url"),
        base::jsonField<&UpdateArtifact::MD5Sum>("md5sum"),
    };
    static constexpr base::JsonRecord<UpdateArtifact> record{"updateArtifact", fields};
    return record;
}

const base::JsonRecord<UpdateManifest>& jsonRecord(const UpdateManifest*) {
    static constexpr base::JsonField<UpdateManifest> fields[] = {
        base::jsonField<&UpdateManifest::Version>("version"),
        base::jsonField<&UpdateManifest::URL>("url"),
        base::jsonField<&UpdateManifest::DownloadURL>("download_url"),
        base::jsonField<&UpdateManifest::MD5Sum>("md5sum"),
        base::jsonField<&UpdateManifest::Downloads>("downloads"),
    };
    static constexpr base::JsonRecord<UpdateManifest> record{"updateManifest", fields};
    return record;
}

const std::regex& releaseVersionPattern() {
    // Groups 1 and 2 are major and minor; then either 3 and 4 hold "rc" and its number, or 5 holds
    // the patch. "0.9.rc2" fills 1, 2, 3 and 4, while "0.9.1" fills 1, 2 and 5.
    static const std::regex re(R"(^v?(\d+)\.(\d+)\.(?:(rc)(\d+)|(\d+))$)",
                               std::regex::ECMAScript | std::regex::icase);
    return re;
}

const std::regex& md5SumPattern() {
    static const std::regex re("^[0-9a-f]{32}$", std::regex::ECMAScript | std::regex::icase);
    return re;
}

void initCurl() {
    static std::once_flag once;
    // curl's global set-up has to come before the first handle, so the client's constructor calls
    // this.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The scheme of an absolute address, or empty.
std::string schemeOf(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == url.npos) return {};
    return base::toLowerASCII(url.substr(0, colon));
}

// As the Go client words a failed request: Get "<url>": <cause>.
base::Error requestError(std::string_view url, std::string_view cause) {
    return base::errorf("Get {}: {}", base::quote(url), cause);
}

// State of a single request, handed to the curl callbacks as their user pointer. Each redirect hop
// gets a new one, so nothing from an earlier response carries over.
struct Transfer {
    const base::ContextPtr* ctx = nullptr;
    std::size_t limit = 0;
    long status = 0;
    // Set once the final response's headers are complete; from then on a curl error concerns the
    // body alone.
    bool headersDone = false;
    bool discarded = false;  // body of a status other than 200, not wanted
    HTTPResponse response;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    // A status line starts a new response, and one transfer may bring several, such as an interim
    // 100 before the 200. In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9
    // give 200.
    if (base::hasPrefixFoldASCII(line, "HTTP/")) {
        std::size_t sp = line.find(' ');
        t->status = 0;
        if (sp != line.npos) {
            auto code = base::atoi(line.substr(sp + 1, 3));
            if (code) t->status = *code;
        }
    } else if (base::trimSpace(line).empty() && t->status >= 200) {
        // The blank line ends the headers, but after a 1xx status the real response is still to
        // come, so that does not count.
        t->headersDone = true;
    }
    return size * n;
}

// Returning less than was offered makes curl end the transfer with a write error. That is how both
// early exits work, and get must not report them as failures.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->status != 200) {
        t->discarded = true;
        return 0;  // ends the transfer: only the status matters
    }
    std::string& body = t->response.body;
    // With a limit of 10, 8 bytes held and 5 arriving, 2 are kept and the body is marked
    // truncated. Filling the limit exactly is not truncation.
    if (body.size() + len > t->limit) {
        body.append(data, t->limit - body.size());
        t->response.truncated = true;
        return 0;
    }
    body.append(data, len);
    return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return aborts the transfer. curl calls this while no data moves too, so cancelling
    // also ends a stalled request.
    return (*t->ctx)->cancelled() ? 1 : 0;
}

}  // namespace

// Fixed at compile time: a 32-bit x86 build reports linux-386 even on a 64-bit system.
std::string_view updatePlatformKey() {
#if defined(__x86_64__)
    return "linux-amd64";
#elif defined(__aarch64__)
    return "linux-arm64";
#elif defined(__i386__)
    return "linux-386";
#else
    return "linux-unknown";
#endif
}

std::string defaultUpdateManifestURL() {
    return std::string("https://") + KORVANE_UPDATE_HOST + std::string(kUpdateManifestPath);
}

Result<ReleaseVersion> parseReleaseVersion(std::string_view text) {
    const std::string trimmed(base::trimSpace(text));
    std::smatch m;
    auto unsupported = [&] { return failf("unsupported version {}", base::quote(text)); };
    if (!std::regex_match(trimmed, m, releaseVersionPattern())) return unsupported();
    // The pattern lets only digits through, so what can still fail is the size: a twenty-digit
    // number such as 99999999999999999999 does not fit 64 bits and makes the version unsupported.
    auto whole = [](const std::ssub_match& s) { return base::parseInt(s.str(), 10, 64); };
    ReleaseVersion v;
    auto major = whole(m[1]);
    auto minor = whole(m[2]);
    auto number = whole(m[3].matched ? m[4] : m[5]);
    if (!major || !minor || !number) return unsupported();
    v.major = *major;
    v.minor = *minor;
    // Candidates get the lower value, which makes them sort before releases with the same major
    // and minor.
    v.kind = m[3].matched ? 0 : 1;
    v.number = *number;
    return v;
}

Result<int> compareReleaseVersions(std::string_view a, std::string_view b) {
    Result<ReleaseVersion> va = parseReleaseVersion(a);
    if (!va) return fail(va.error());
    Result<ReleaseVersion> vb = parseReleaseVersion(b);
    if (!vb) return fail(vb.error());
    // Compared field by field, the first difference deciding. 0.9.rc2 is {0, 9, 0, 2} and 0.9.1 is
    // {0, 9, 1, 1}, so kind settles it as older before the numbers are looked at. Comparison is
    // numeric, so 0.10.0 is newer than 0.9.5.
    const std::int64_t left[] = {va->major, va->minor, va->kind, va->number};
    const std::int64_t right[] = {vb->major, vb->minor, vb->kind, vb->number};
    for (int i = 0; i < 4; ++i) {
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

Result<void> validateUpdateDownloadURL(std::string_view url) {
    auto refuse = [] {
        return failf("update download URL must be an absolute HTTPS URL without credentials");
    };
    // "https:" is 6 characters long, so the slashes must be at 6 and 7. The scheme test has to
    // come first: it guarantees the length that substr needs to avoid throwing.
    if (schemeOf(url) != "https" || url.substr(6, 2) != "//") return refuse();
    // Everything up to the path is the authority; any "@" in it carries user information.
    std::string_view authority = url.substr(8);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != authority.npos) return refuse();
    // "host:8443" is cut to "host" and ":8443" to nothing, which is refused. A bracketed IPv6
    // address contains colons itself, so it is kept whole.
    std::string_view hostPart =
        authority.starts_with('[') ? authority : authority.substr(0, authority.find(':'));
    if (hostPart.empty()) return refuse();

    // The checks above only look at the text; curl's own parser must also accept the address and
    // find a host in it.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return refuse();
    char* host = nullptr;
    // The answer is worked out in full before the string is freed, as host must not be read
    // afterwards.
    bool hasHost = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host;
    curl_free(host);
    if (!hasHost) return refuse();
    return {};
}

UpdateHTTPClient::UpdateHTTPClient(UpdateHTTPOptions options) : opts_(std::move(options)) { initCurl(); }

Result<HTTPResponse> UpdateHTTPClient::get(const base::ContextPtr& ctx, const std::string& url,
                                           std::string_view accept, std::size_t bodyLimit) const {
    // One deadline covers all hops: with 10000 ms allowed, a first hop that takes 4000 leaves 6000
    // for the rest.
    const auto deadline = std::chrono::steady_clock::now() + opts_.timeout;
    std::string current = url;
    // Each pass makes one request with a fresh handle; a redirect changes current and goes round
    // again, while everything else returns.
    for (int redirects = 0;;) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return fail(requestError(current, "cannot start an HTTP client"));
        Transfer t;
        t.ctx = &ctx;
        t.limit = bodyLimit;
        char errbuf[CURL_ERROR_SIZE] = {};
        const std::string acceptHeader = "Accept: " + std::string(accept);
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, acceptHeader.c_str()), curl_slist_free_all);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Must be caught here, because curl takes a time-out of 0 to mean no limit at all.
        if (left.count() <= 0) return fail(requestError(current, "context deadline exceeded"));

        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        // checkForUpdate only asks that the manifest address has some scheme; this is what makes
        // an http one fail.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // each redirect is checked here
        // Keeps curl from using signals for its time-outs, which does not suit a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        // Progress reporting is off by default, and without this onProgress would not be called
        // and cancelling would have no effect.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        if (!opts_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());

        CURLcode rc = curl_easy_perform(h);
        // An error after complete headers may just be onBody stopping early, so it is sorted out
        // below. Before that point the request itself failed, and the context's reason is
        // preferred to curl's, which would only say that a callback aborted.
        if (rc != CURLE_OK && !t.headersDone) {
            if (auto err = ctx->err()) return fail(requestError(current, err->message()));
            return fail(requestError(current, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        char* location = nullptr;
        // curl gives the target as an absolute address even when the Location header was relative.
        // The text belongs to the handle, hence the copy before the next pass destroys it. A
        // redirect status without a target falls through and is returned like other statuses.
        if (redirect && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            std::string target = location;
            // With the default of 3, three redirects are followed and the fourth is refused.
            if (redirects >= opts_.maxRedirects) {
                return fail(requestError(target, "too many update manifest redirects"));
            }
            if (schemeOf(target) != "https") {
                return fail(requestError(target, "update manifest redirect must use HTTPS"));
            }
            ++redirects;
            current = std::move(target);
            continue;
        }
        HTTPResponse resp = std::move(t.response);
        resp.status = status;
        // Only a 200 body that broke off unintentionally counts as a read error; a truncated body
        // or an unwanted one also leaves rc set, but by onBody's choice.
        if (rc != CURLE_OK && status == 200 && !resp.truncated) {
            auto err = ctx->err();
            resp.bodyError = err ? err->message() : (errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc));
        }
        return resp;
    }
}

Result<UpdateResult> checkForUpdate(const base::ContextPtr& ctx, const UpdateHTTPClient& client,
                                    const std::string& manifestURL, std::string_view platformKey,
                                    std::string_view currentVersion) {
    if (schemeOf(manifestURL).empty()) {
        return fail(wrap("create update request",
                         base::errorf("parse {}: missing protocol scheme", base::quote(manifestURL))));
    }
    // The extra byte exposes oversized bodies: 65536 bytes pass, 65537 fit the buffer but fail the
    // size test below, and more than that sets truncated.
    Result<HTTPResponse> resp = client.get(ctx, manifestURL, "application/json", kManifestLimit + 1);
    if (!resp) return fail(wrap("check for updates", resp.error()));
    if (resp->status != 200) return failf("update service returned HTTP {}", resp->status);
    // This and the size test come before decoding, so a partial body is never parsed as a
    // manifest.
    if (!resp->bodyError.empty()) return fail(wrap("read update manifest", base::Error(resp->bodyError)));
    if (resp->truncated || resp->body.size() > kManifestLimit) return failf("update manifest exceeds 64 KiB");

    UpdateManifest manifest;
    if (auto st = base::unmarshal(resp->body, manifest); !st) {
        return fail(wrap("parse update manifest", st.error()));
    }
    const std::string latest(base::trimSpace(manifest.Version));
    Result<int> cmp = compareReleaseVersions(latest, currentVersion);
    if (!cmp) return fail(wrap("invalid update manifest version", cmp.error()));

    UpdateResult result{{"current_version", std::string(currentVersion)}, {"latest_version", latest}};
    // A running version newer than the manifest's counts as current too: with 0.9.1 running and
    // 0.9.rc2 published, nothing is offered. The empty address and checksum keep the same six keys
    // in both outcomes.
    if (*cmp <= 0) {
        result["status"] = "current";
        result["download_url"] = "";
        result["md5sum"] = "";
        result["message"] = "You are using the latest version.";
        return result;
    }

    // The platform's own entry wins whole; the top-level fields are only its fallback.
    UpdateArtifact artifact{manifest.URL, manifest.DownloadURL, manifest.MD5Sum};
    if (auto it = manifest.Downloads.find(std::string(platformKey)); it != manifest.Downloads.end()) {
        // The entry replaces all three fields, so one without a checksum yields an empty checksum
        // even if the top level has one, which may belong to a different file.
        artifact = it->second;
    }
    std::string download(base::trimSpace(artifact.DownloadURL));
    // When both addresses are blank the empty string fails the validation below, so an update is
    // not announced without a usable address.
    if (download.empty()) download = base::trimSpace(artifact.URL);
    if (auto st = validateUpdateDownloadURL(download); !st) return fail(st.error());
    const std::string md5 = base::toLowerASCII(base::trimSpace(artifact.MD5Sum));
    // A missing checksum is allowed and passed on as empty; one that is present must be well
    // formed or the whole check fails.
    if (!md5.empty() && !std::regex_match(md5, md5SumPattern())) {
        return failf("update manifest md5sum must contain 32 hexadecimal characters");
    }
    result["status"] = "available";
    result["download_url"] = download;
    result["md5sum"] = md5;
    result["message"] = fmt::format("Version {} is available.", latest);
    return result;
}

Result<UpdateResult> CheckForUpdate(const base::ContextPtr& ctx, const UpdateSettings& settings) {
    // The same time-out bounds the context and, through the client, each request; onProgress
    // notices the context's end while curl is working.
    auto limited = base::withTimeout(ctx ? ctx : base::background(), settings.http.timeout);
    UpdateHTTPClient client(settings.http);
    Result<UpdateResult> result =
        checkForUpdate(limited.ctx, client, settings.manifestURL, updatePlatformKey(), kCurrentVersion);
    limited.cancel();
    return result;
}

}  // namespace korvane::velm_ui
