/*
 * Fetches a caster's source table over one TCP connection and turns the reply into records.
 * FetchSourceTable checks its arguments, dials, sends the request and hands the connection to
 * parseSourceTableResponse as a plain byte reader, so the parser can run without a socket. The
 * parser cuts the bytes into lines and moves from status line to headers to body, where
 * parseSTRLine converts each "STR;" line. Size, line and record limits are enforced while reading,
 * since the reply's length is up to the caster.
 */
#include "internal/stream/sourcetable.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

#include "internal/base/parse.h"
#include "internal/base/strings.h"
#include "internal/platform/socket.h"
#include "internal/stream/common.h"

namespace korvane::stream {
namespace {

// Text that does not parse gives 0, so a missing bitrate and a bitrate of "0" look the same in the
// record.
int64_t intOrZero(std::string_view s) {
    auto v = base::parseInt(s, 10, 64);
    return v ? *v : 0;
}

// A coordinate that is not a finite number counts as absent: the records end up in JSON,
// which has no NaN or infinity.
double floatOrZero(std::string_view s) {
    auto v = base::parseFloat(s);
    return v && std::isfinite(*v) ? *v : 0;
}

std::string target(std::string_view host, int port) {
    return platform::joinHostPort(host, std::to_string(port));
}

}  // namespace

const base::JsonRecord<MountPoint>& jsonRecord(const MountPoint*) {
    // Both objects are static because the caller gets a reference that must outlive this call. The
    // order of the entries is the order of the JSON keys.
    static constexpr base::JsonField<MountPoint> fields[] = {
        base::jsonField<&MountPoint::Mountpoint>("mountpoint"),
        base::jsonField<&MountPoint::Identifier>("identifier"),
        base::jsonField<&MountPoint::Format>("format"),
        base::jsonField<&MountPoint::NavSystem>("nav_system"),
        base::jsonField<&MountPoint::Country>("country"),
        base::jsonField<&MountPoint::Lat>("lat"),
        base::jsonField<&MountPoint::Lon>("lon"),
        base::jsonField<&MountPoint::Carrier>("carrier"),
        base::jsonField<&MountPoint::NMEA>("nmea"),
        base::jsonField<&MountPoint::Bitrate>("bitrate"),
        base::jsonField<&MountPoint::Auth>("auth"),
        base::jsonField<&MountPoint::Fee>("fee"),
        base::jsonField<&MountPoint::Network>("network"),
    };
    static constexpr base::JsonRecord<MountPoint> record{"MountPoint", fields};
    return record;
}

// Splits at every ';', with no quoting or escapes, and then picks fields by index. Indexes count
// from 0, so field(1) is position 2 in the header's numbering. The leading "STR" is not checked
// here; the response parser tests it before calling.
std::optional<MountPoint> parseSTRLine(std::string_view line) {
    std::vector<std::string_view> f;
    for (size_t start = 0;;) {
        size_t semi = line.find(';', start);
        f.push_back(
            line.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        // The piece after the last ';' is pushed before leaving, even when empty: "STR;MP;" gives
        // three fields and passes the count below.
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (f.size() < 3) return std::nullopt;
    // An index past the end reads as empty, so a record cut short after its third field still
    // parses, with zeros, false flags and empty strings for the rest.
    auto field = [&](size_t i) { return i < f.size() ? base::trimSpace(f[i]) : std::string_view(); };
    MountPoint m;
    m.Mountpoint = field(1);
    if (m.Mountpoint.empty()) return std::nullopt;
    m.Identifier = field(2);
    m.Format = field(3);
    m.Carrier = intOrZero(field(5));
    m.NavSystem = field(6);
    m.Network = field(7);
    m.Country = field(8);
    m.Lat = floatOrZero(field(9));
    m.Lon = floatOrZero(field(10));
    m.NMEA = field(11) == "1";
    m.Auth = field(15);
    m.Fee = field(16) == "Y" || field(16) == "y";
    m.Bitrate = intOrZero(field(17));
    return m;
}

// The host goes into the header as given, so the caller must have refused control bytes in it
// first, as FetchSourceTable does.
std::string buildSourceTableRequest(std::string_view host, int port, std::string_view user,
                                    std::string_view password) {
    std::string req = "GET / HTTP/1.0\r\n";
    req += "Host: " + target(host, port) + "\r\n";
    req += fmt::format("User-Agent: NTRIP {}\r\n", kAgent);
    req += "Accept: */*\r\n";
    if (!user.empty()) req += "Authorization: " + basicAuthorization(user, password) + "\r\n";
    req += "Connection: close\r\n\r\n";
    return req;
}

// Failures take two routes. An error from handle returns at once and drops the records gathered so
// far; a read failure or an overlong line goes into readErr, which counts after the loop only if
// there are no records.
base::Result<std::vector<MountPoint>> parseSourceTableResponse(const ByteReader& read) {
    enum class Phase { Status, Header, Body, Done };
    Phase phase = Phase::Status;
    std::vector<MountPoint> records;
    bool statusSeen = false;

    // Returns an error that ends the fetch at once.
    auto handle = [&](std::string_view line) -> base::Status {
        switch (phase) {
            case Phase::Status: {
                std::string u = base::toUpperASCII(line);
                // Success is tested before the "HTTP/" prefix, otherwise "HTTP/1.1 200 OK" would
                // be refused. A line that fits no branch is skipped and the next one is tried as
                // the status.
                if (u.find("200") != std::string::npos) {
                    statusSeen = true;
                    phase = Phase::Header;
                } else if (u.starts_with("HTTP/")) {
                    return base::failf("server returned: {}", line);
                } else if (u.starts_with("ERROR") || u.starts_with("401")) {
                    return base::failf("server error: {}", line);
                }
                return {};
            }
            case Phase::Header:
                // The line end is already stripped, so a blank line is empty here whether it was
                // sent as CR LF or LF.
                if (line.empty()) phase = Phase::Body;
                return {};
            case Phase::Body:
                if (line.starts_with("ENDSOURCETABLE")) {
                    phase = Phase::Done;
                } else if (line.starts_with("STR;")) {
                    if (auto m = parseSTRLine(line)) {
                        // Checked before adding: record 4,096 is kept, and one more fails the
                        // whole fetch.
                        if (records.size() >= kSourceTableMaxRecords) {
                            return base::failf("sourcetable exceeds {} mountpoints", kSourceTableMaxRecords);
                        }
                        records.push_back(std::move(*m));
                    }
                }
                return {};
            case Phase::Done:
                return {};
        }
        return {};
    };

    // One byte past the limit is read, to tell a table of exactly the limit from a longer one.
    const size_t readLimit = kSourceTableMaxBytes + 1;
    size_t total = 0;
    std::string buf;
    size_t pos = 0;  // start of the current line in buf
    std::optional<base::Error> readErr;
    bool eof = false;
    std::vector<char> chunk(64 * 1024);
    while (phase != Phase::Done) {
        size_t lf;
        while (phase != Phase::Done && (lf = buf.find('\n', pos)) != std::string::npos) {
            std::string_view line(buf.data() + pos, lf - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // The length counts the line end: with pos 0, an LF at index 65535 makes 65,536 bytes,
            // which still passes.
            if (lf + 1 - pos > kSourceTableMaxLine) {
                readErr = base::errorf("line exceeds {} bytes", kSourceTableMaxLine);
                break;
            }
            if (auto st = handle(line); !st) return base::fail(st.error());
            pos = lf + 1;
        }
        if (readErr || phase == Phase::Done) break;
        // Handled lines are removed once per read, not once per line, which spares moving the rest
        // of the buffer each time. The line views point into buf and must not be used past here.
        buf.erase(0, pos);
        pos = 0;
        // What remains holds no LF, so at this size the line would exceed the limit even if its LF
        // came next. This also bounds the buffer when a peer sends no line ends.
        if (buf.size() >= kSourceTableMaxLine) {
            readErr = base::errorf("line exceeds {} bytes", kSourceTableMaxLine);
            break;
        }
        // At the end of input a last line without LF is still handled. After a read error the loop
        // is left earlier, so a half-received line does not become a record.
        if (eof) {
            if (!buf.empty()) {
                std::string_view line(buf);
                if (line.ends_with('\r')) line.remove_suffix(1);
                if (auto st = handle(line); !st) return base::fail(st.error());
            }
            break;
        }
        // Capping the request at what is left of readLimit keeps total from passing it, so the
        // subtraction cannot wrap around.
        size_t want = std::min(chunk.size(), readLimit - total);
        if (want == 0) {
            eof = true;
            continue;
        }
        auto n = read(chunk.data(), want);
        if (!n) {
            readErr = n.error();
            break;
        }
        if (*n == 0) {
            eof = true;
            continue;
        }
        total += *n;
        buf.append(chunk.data(), *n);
    }

    // A caster that stalls or drops the connection half-way still gave the records before it:
    // they are offered as suggestions all the same. Only a failure before any record is an error.
    if (readErr && records.empty()) return base::fail(base::wrap("read sourcetable", *readErr));
    // Applies even when records were read and the end marker was seen, unlike a read failure.
    if (total > kSourceTableMaxBytes)
        return base::failf("sourcetable exceeds {} bytes", kSourceTableMaxBytes);
    // A valid status followed by no records is a success with an empty list.
    if (!statusSeen) return base::failf("no valid SOURCETABLE response");
    return records;
}

base::Result<std::vector<MountPoint>> FetchSourceTable(std::string_view host, int port, std::string_view user,
                                                       std::string_view password,
                                                       std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) timeout = kSourceTableTimeout;
    if (port == 0) port = kDefaultPort;
    const std::string to = target(host, port);
    // Tested before dialing and before the host is written into the request. A negative port is
    // refused, while 0 has already become the default.
    if (host.empty() || hasControlBytes(host) || port < 0 || port > 65535) {
        return base::failf("invalid NTRIP server or port");
    }
    auto conn = platform::dialTCP(to, timeout);
    if (!conn) return base::fail(base::wrap(fmt::format("connect {}", to), conn.error()));
    auto& c = **conn;
    // One fixed point in time covers the write and the reads, so a caster that trickles bytes
    // cannot extend it.
    c.setDeadline(platform::Clock::now() + timeout);
    std::string req = buildSourceTableRequest(host, port, user, password);
    auto w = c.writeAll(req);
    // The request may hold credentials; it is overwritten before the write result is checked so
    // that the failure path does it too.
    std::fill(req.begin(), req.end(), '\0');
    if (!w) return base::fail(base::wrap("send request", w.error()));
    auto result = parseSourceTableResponse([&c](char* buf, size_t n) { return c.read(buf, n); });
    c.close();
    return result;
}

}  // namespace korvane::stream
