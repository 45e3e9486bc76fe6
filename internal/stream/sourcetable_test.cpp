/*
 * Exercises the source table code at two levels. The SourceTableTest cases feed replies from
 * memory through reader(), which hands them out in small steps and can end in an error, and
 * compare records, messages and limits exactly. The SourceTableIntegration cases run
 * FetchSourceTable against a scripted local caster to cover connecting, the request as received
 * and the deadline. kStr1 and kStr2 are the sample records that both levels share.
 */
#include "internal/stream/sourcetable.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/caster/caster.h"

namespace korvane::stream {
namespace {

using namespace std::chrono_literals;
namespace tc = korvane::testcaster;

// The two samples differ in the fields that are easy to mix up: this one has fee "N" and carrier
// 2, the other fee "Y", carrier 1 and an empty format-details field.
const std::string kStr1 =
    "STR;RTCM3EU;Europe;RTCM "
    "3.2;1004(1),1005(10);2;GPS+GLO;EUREF;DEU;50.09;8.66;1;0;sNTRIP;none;B;N;5400;info";
const std::string kStr2 = "STR;MP2;Here;RTCM 3;;1;GPS;NET;JPN;35.5;139.7;1;0;gen;none;N;Y;9600";

// Hands out `text` a few bytes at a time, then `tail` (an error) or the end of input.
ByteReader reader(std::string text, std::optional<base::Error> tail = std::nullopt, size_t step = 7) {
    // The position is shared through a pointer because ByteReader is a std::function, which may
    // copy the lambda; copies must continue from the same place. It also lets the non-mutable
    // lambda advance it.
    auto pos = std::make_shared<size_t>(0);
    return [text = std::move(text), tail, step, pos](char* buf, size_t n) -> base::Result<size_t> {
        if (*pos >= text.size()) {
            if (tail) return base::fail(*tail);
            return size_t(0);
        }
        // The default step of 7 splits lines, and at times a CR LF pair, across reads, so the
        // parser has to join them again.
        size_t k = std::min({n, step, text.size() - *pos});
        std::copy_n(text.data() + *pos, k, buf);
        *pos += k;
        return k;
    };
}

std::string table(const std::vector<std::string>& lines, std::string_view status = "SOURCETABLE 200 OK") {
    std::string out = std::string(status) + "\r\nServer: x\r\nContent-Type: text/plain\r\n\r\n";
    for (const auto& l : lines) out += l + "\r\n";
    return out + "ENDSOURCETABLE\r\n";
}

// The CAS and NET lines lie between and after the STR lines and must be skipped without disturbing
// the order.
TEST(SourceTableTest, ParsesRecordsInOrder) {
    auto r = parseSourceTableResponse(reader(table({kStr1, "CAS;c;2101;x", kStr2, "NET;n;x"})));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    // The values follow the member order of MountPoint, not the order in the record: the 2 after
    // the coordinates is the carrier. Reordering the struct's members changes what this list
    // means.
    MountPoint want{"RTCM3EU", "Europe", "RTCM 3.2", "GPS+GLO", "DEU", 50.09,  8.66,
                    2,         true,     5400,       "B",       false, "EUREF"};
    EXPECT_EQ((*r)[0], want);
    EXPECT_EQ((*r)[1].Mountpoint, "MP2");
    EXPECT_TRUE((*r)[1].Fee);
    EXPECT_EQ((*r)[1].Carrier, 1);
    EXPECT_EQ((*r)[1].Bitrate, 9600);
}

// Compares the whole text, so key order and number formatting count as well as the values.
TEST(SourceTableTest, EventJson) {
    auto m = parseSTRLine(kStr1);
    ASSERT_TRUE(m.has_value());
    auto j = base::marshal(std::vector<MountPoint>{*m});
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(*j,
              R"([{"mountpoint":"RTCM3EU","identifier":"Europe","format":"RTCM 3.2","nav_system":"GPS+GLO",)"
              R"("country":"DEU","lat":50.09,"lon":8.66,"carrier":2,"nmea":true,"bitrate":5400,"auth":"B",)"
              R"("fee":false,"network":"EUREF"}])");
}

// An "HTTP/" status with 200 must lead on to the headers instead of being refused, and lines
// ending in LF alone must still give an empty line that ends the header block.
TEST(SourceTableTest, HttpStatusLineAndLfOnlyLines) {
    std::string reply = "HTTP/1.1 200 OK\nContent-Type: gnss/sourcetable\n\n" + kStr2 + "\nENDSOURCETABLE\n";
    auto r = parseSourceTableResponse(reader(reply));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 1u);
}

TEST(SourceTableTest, ShortAndOddRecords) {
    auto m = parseSTRLine("STR; MP ;Id;Fmt;det;3;GPS;Net;AUT");
    ASSERT_TRUE(m.has_value());
    // The line has nine fields, so the coordinates, NMEA, auth, fee and bitrate are past its end
    // and keep empty or zero values. The blanks around "MP" are trimmed.
    EXPECT_EQ(*m, (MountPoint{"MP", "Id", "Fmt", "GPS", "AUT", 0, 0, 3, false, 0, "", false, "Net"}));
    // Two fields are too few; the next line has enough fields but no mountpoint name.
    EXPECT_FALSE(parseSTRLine("STR;MP").has_value());
    EXPECT_FALSE(parseSTRLine("STR;;Id;Fmt").has_value());
    // Values that are not numbers count as absent; so do coordinates that JSON cannot carry.
    m = parseSTRLine("STR;MP;Id;F;d;x;G;N;C;NaN;inf;1;s;g;c;a;n;fast");
    ASSERT_TRUE(m.has_value());
    // "x" and "fast" fail to parse as integers, while "NaN" and "inf" are dropped for not being
    // finite; both ways end in 0.
    EXPECT_EQ(m->Carrier, 0);
    EXPECT_EQ(m->Lat, 0);
    EXPECT_EQ(m->Lon, 0);
    EXPECT_EQ(m->Bitrate, 0);
}

TEST(SourceTableTest, Refusals) {
    struct Case {
        std::string reply, error;
    };
    // The prefix shows which branch refused: an HTTP status line, a bare error line, or input that
    // ended with no usable status. "hello" is no error by itself; it is skipped, and the message
    // comes after the last line.
    for (const Case& c : {
             Case{"HTTP/1.1 401 Unauthorized\r\n\r\n", "server returned: HTTP/1.1 401 Unauthorized"},
             Case{"ERROR - Bad Password\r\n", "server error: ERROR - Bad Password"},
             Case{"401 Unauthorized\r\n", "server error: 401 Unauthorized"},
             Case{"hello\r\nthere\r\n", "no valid SOURCETABLE response"},
             Case{"", "no valid SOURCETABLE response"},
         }) {
        auto r = parseSourceTableResponse(reader(c.reply));
        ASSERT_FALSE(r.has_value()) << c.reply;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(SourceTableTest, Limits) {
    // The same line is repeated, so this also shows that duplicate mountpoints are kept and
    // counted. The large step keeps the number of reads low.
    std::vector<std::string> full(kSourceTableMaxRecords, kStr2);
    auto ok = parseSourceTableResponse(reader(table(full), std::nullopt, 65536));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), kSourceTableMaxRecords);

    full.push_back(kStr2);
    auto over = parseSourceTableResponse(reader(table(full), std::nullopt, 65536));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "sourcetable exceeds 4096 mountpoints");

    // A line may take 65,536 bytes with its LF, not one more.
    std::string fits = "STR;LONG;" + std::string(65536 - 10, 'x');
    // "STR;LONG;" is 9 bytes and 65,526 follow, which makes 65,535, or 65,536 with the LF. The "y"
    // added further down brings it to 65,537.
    auto longOk =
        parseSourceTableResponse(reader("SOURCETABLE 200 OK\n\n" + fits + "\nENDSOURCETABLE\n", {}, 4096));
    ASSERT_TRUE(longOk.has_value()) << longOk.error().message();
    EXPECT_EQ(longOk->size(), 1u);
    auto tooLong =
        parseSourceTableResponse(reader("SOURCETABLE 200 OK\n\n" + fits + "y\nENDSOURCETABLE\n", {}, 4096));
    ASSERT_FALSE(tooLong.has_value());
    // The "read sourcetable" prefix appears because an overlong line is treated like a read
    // failure, and no record came before it.
    EXPECT_EQ(tooLong.error().message(), "read sourcetable: line exceeds 65536 bytes");

    // Exactly 4,194,304 bytes is a table; one byte more is not.
    std::string head = "SOURCETABLE 200 OK\r\n\r\n" + kStr2 + "\r\n";
    std::string end = "ENDSOURCETABLE\r\n";
    std::string filler;  // comment lines of at most 1000 bytes
    for (size_t left = kSourceTableMaxBytes - head.size() - end.size(); left > 0;) {
        size_t n = std::min<size_t>(left, 1000);
        // A line of n bytes is n - 2 letters plus CR LF. When a single byte is left there is no
        // room for both, so a lone LF fills it.
        filler += n == 1 ? std::string("\n") : std::string(n - 2, 'c') + "\r\n";
        left -= n;
    }
    std::string exact = head + filler + end;
    ASSERT_EQ(exact.size(), kSourceTableMaxBytes);
    auto atLimit = parseSourceTableResponse(reader(exact, std::nullopt, 65536));
    ASSERT_TRUE(atLimit.has_value()) << atLimit.error().message();
    // The extra "c" makes 4,194,305 bytes. The parser still reads up to the end marker and has one
    // record by then, yet the size alone makes it fail.
    auto beyond = parseSourceTableResponse(reader(head + "c" + filler + end, std::nullopt, 65536));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message(), "sourcetable exceeds 4194304 bytes");
}

// A table that stops half-way keeps the records that came before the failure; a failure before
// any record is an error.
TEST(SourceTableTest, CutTableKeepsTheRecordsBeforeTheFailure) {
    base::Error timeout("i/o timeout");
    const std::string head = "SOURCETABLE 200 OK\r\n\r\n";
    struct Case {
        std::string text;
        size_t records;  // 0: the read error
    } cases[] = {
        {"", 0},
        {head, 0},
        {head + "CAS;x\r\n", 0},
        {head + kStr1 + "\r\n", 1},
        {head + kStr1 + "\r\nCAS;x\r\n" + kStr2 + "\r\n" + kStr1 + "\r\nSTR;half-a-li", 3},
    };
    // In the last case the text breaks off inside a line, which is dropped: three records remain
    // and the last is kStr1 again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parseSourceTableResponse(reader(c.text, timeout));
        if (c.records == 0) {
            ASSERT_FALSE(r.has_value());
            // Even the empty text reports the read error, not a missing status, because the parser
            // looks at the read error first.
            EXPECT_EQ(r.error().message(), "read sourcetable: i/o timeout");
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            ASSERT_EQ(r->size(), c.records);
            EXPECT_EQ(r->front().Mountpoint, "RTCM3EU");
            EXPECT_EQ(r->back().Mountpoint, "RTCM3EU");
        }
    }
    // A line past the limit after records ends the reading there too.
    auto longLine = parseSourceTableResponse(
        reader(head + kStr2 + "\r\nSTR;LONG;" + std::string(70000, 'x') + "\r\n", {}, 4096));
    // The long line starts at byte 91, so after 17 reads of 4,096 bytes the buffer holds 69,541
    // bytes without an LF. The check on the unfinished line stops it, whereas in Limits the LF had
    // already arrived.
    ASSERT_TRUE(longLine.has_value()) << longLine.error().message();
    ASSERT_EQ(longLine->size(), 1u);
    EXPECT_EQ(longLine->front().Mountpoint, "MP2");
}

TEST(SourceTableTest, Request) {
    // A password without a user must leave no Authorization header. The second request shows the
    // brackets that an IPv6 host needs before its port.
    EXPECT_EQ(buildSourceTableRequest("caster.example", 2101, "", "pw"),
              "GET / HTTP/1.0\r\nHost: caster.example:2101\r\nUser-Agent: NTRIP PRTK/0.0.1\r\nAccept: */*\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(buildSourceTableRequest("::1", 2101, "user", "pass"),
              "GET / HTTP/1.0\r\nHost: [::1]:2101\r\nUser-Agent: NTRIP PRTK/0.0.1\r\nAccept: */*\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n");
}

TEST(SourceTableIntegration, FetchesFromCaster) {
    tc::Caster caster;
    caster.script({{tc::sourceTableReply({kStr1, "CAS;x", kStr2}), {}, {}, tc::After::Close}});
    auto r = FetchSourceTable(caster.host(), caster.port(), "user", "pass", 5s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Mountpoint, "RTCM3EU");
    // Compares what the caster received with the builder's output, so nothing may be added or
    // changed on the way.
    EXPECT_EQ(caster.session(0).head, buildSourceTableRequest("127.0.0.1", caster.port(), "user", "pass"));
}

// A caster that stalls is cut by the deadline: an error when nothing came, the records that came
// before the stall otherwise.
TEST(SourceTableIntegration, StalledCasterHitsTheDeadline) {
    for (const std::vector<std::string>& records :
         {std::vector<std::string>{}, std::vector<std::string>{kStr1, "CAS;x", kStr2, kStr1}}) {
        tc::Caster caster;
        std::string reply = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        for (const auto& r : records) reply += r + "\r\n";
        // The reply has no end marker, so the parser keeps asking for more until the deadline ends
        // the read.
        caster.script({{reply}});
        auto start = std::chrono::steady_clock::now();
        auto r = FetchSourceTable(caster.host(), caster.port(), "", "", 300ms);
        // The bound is generous for slow machines but below the 15 s default, so a fetch that
        // ignored its 300 ms would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        if (records.empty()) {
            ASSERT_FALSE(r.has_value());
            // Only the prefix is compared; the rest is the platform's own wording of the timeout.
            EXPECT_TRUE(r.error().message().starts_with("read sourcetable: ")) << r.error().message();
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            ASSERT_EQ(r->size(), 3u);
            EXPECT_EQ((*r)[1].Mountpoint, "MP2");
        }
    }
}

TEST(SourceTableIntegration, CasterDown) {
    uint16_t port;
    {
        // The inner scope ends the caster before the fetch, which leaves a port number that was in
        // use a moment ago and should now refuse the connection.
        tc::Caster gone;
        port = gone.port();
    }
    auto r = FetchSourceTable("127.0.0.1", port, "", "", 2s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("connect 127.0.0.1:{}: ", port)))
        << r.error().message();
}

}  // namespace
}  // namespace korvane::stream
