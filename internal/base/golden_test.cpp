// Byte-for-byte agreement with golden tables recorded from the reference
// implementation of these text rules (testdata/*.tsv; inputs are hex-encoded so
// that any byte sequence fits a line).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/parse.h"
#include "internal/base/timefmt.h"

namespace korvane::base {
namespace {

using Row = std::vector<std::string>;

// Splits a table into rows of tab-separated cells, skipping blank lines and lines that start with
// '#'. A missing or empty table is reported as a test failure, since a loop over no rows would
// otherwise pass without checking a thing.
std::vector<Row> readTable(const std::string& name) {
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/internal/base/testdata/" + name);
    EXPECT_TRUE(in) << "missing golden table " << name;
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        Row row;
        std::size_t start = 0;
        for (;;) {
            // Empty cells are kept: a, tab, tab, b gives three cells, the middle one empty. With
            // no further tab, find returns npos and substr takes the rest of the line as the last
            // cell.
            const auto tab = line.find('\t', start);
            row.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(std::move(row));
    }
    EXPECT_FALSE(rows.empty()) << name;
    return rows;
}

// Two hex digits give one byte, so 0aff becomes 0x0A 0xFF. A lone "-" stands for the empty input.
// An odd last digit is dropped.
std::string unhex(const std::string& h) {
    if (h == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Takes the 64 bits of a double in hex, so that a table can state -0, NaN and the last bit of a
// fraction exactly: 3ff0000000000000 is 1.0.
double bitsToDouble(const std::string& h) { return std::bit_cast<double>(std::stoull(h, nullptr, 16)); }

// Puts success and failure into one text, so that a single comparison covers both. The "error:"
// prefix matches the form used in the tables.
template <typename T>
std::string resultText(const Result<T>& r) {
    if (!r) return "error:" + r.error().message();
    return fmt::format("{}", *r);
}

TEST(GoldenTest, Quote) {
    for (const Row& row : readTable("quote.tsv")) {
        EXPECT_EQ(quote(unhex(row[0])), row[1]) << "input hex " << row[0];
    }
}

TEST(GoldenTest, FormatFloat) {
    for (const Row& row : readTable("format_float.tsv")) {
        const double v = bitsToDouble(row[0]);
        const char f = row[1][0];
        const int prec = std::stoi(row[2]);
        const int bits = std::stoi(row[3]);
        // 'v' is the table's marker for formatFloatV, which takes no precision or size. Those two
        // cells must still hold integers, as stoi has read them above.
        const std::string got = f == 'v' ? formatFloatV(v) : formatFloat(v, f, prec, bits);
        EXPECT_EQ(got, row[4]) << "bits " << row[0] << " format " << f << " prec " << prec << " size "
                               << bits;
    }
}

TEST(GoldenTest, ParseFloat) {
    for (const Row& row : readTable("parse_float.tsv")) {
        const std::string input = unhex(row[0]);
        const Result<double> r = parseFloat(input);
        // The order of the branches matters: recorded errors are compared first, and an unexpected
        // failure is caught before the branches below read *r.
        if (row[1].starts_with("error:")) {
            EXPECT_EQ(resultText(r), row[1]) << quote(input);
        } else if (!r) {
            ADD_FAILURE() << quote(input) << ": " << r.error().message();
        } else if (std::isnan(bitsToDouble(row[1]))) {
            EXPECT_TRUE(std::isnan(*r)) << quote(input);  // NaN payloads differ and do not matter
        } else {
            // Comparing bits rather than doubles tells -0 from 0, which == treats as equal. The
            // recorded cell must be 16 lowercase digits with leading zeros.
            EXPECT_EQ(fmt::format("{:016x}", std::bit_cast<std::uint64_t>(*r)), row[1]) << quote(input);
        }
    }
}

TEST(GoldenTest, ParseIntegers) {
    for (const Row& row : readTable("parse_int.tsv")) {
        const std::string input = unhex(row[1]);
        const int base = std::stoi(row[2]);
        const int bits = std::stoi(row[3]);
        std::string got;
        if (row[0] == "ParseUint") {
            got = resultText(parseUint(input, base, bits));
        } else if (row[0] == "ParseInt") {
            got = resultText(parseInt(input, base, bits));
        } else {
            // Our int is 32 bits wide: values beyond it are range errors instead.
            const Result<int> r = atoi(input);
            // Reads the same digits at 64 bits to tell a number that is just too wide for int from
            // one that fails for another reason. 2147483648 parses here, so atoi must refuse it,
            // and the recorded text in row[4] is not compared for such a row.
            const auto wide = parseInt(input, 10, 64);
            if (wide && (*wide > INT32_MAX || *wide < INT32_MIN)) {
                EXPECT_FALSE(r) << quote(input);
                EXPECT_EQ(r.error().message(),
                          "strconv.Atoi: parsing " + quote(input) + ": value out of range");
                continue;
            }
            got = resultText(r);
        }
        EXPECT_EQ(got, row[4]) << row[0] << " " << quote(input) << " base " << base << " bits " << bits;
    }
}

TEST(GoldenTest, ParseDuration) {
    for (const Row& row : readTable("parse_duration.tsv")) {
        const std::string input = unhex(row[0]);
        const auto r = parseDuration(input);
        // Successful rows hold the nanosecond count in decimal, so 1.5s is 1500000000.
        const std::string got = r ? std::to_string(r->count()) : "error:" + r.error().message();
        EXPECT_EQ(got, row[1]) << quote(input);
    }
}

TEST(GoldenTest, FormatDuration) {
    for (const Row& row : readTable("format_duration.tsv")) {
        EXPECT_EQ(formatDuration(std::chrono::nanoseconds(std::stoll(row[0]))), row[1]) << row[0];
    }
}

TEST(GoldenTest, DateNormalisationAndNanoStamp) {
    for (const Row& row : readTable("time_date.tsv")) {
        std::int64_t f[7];
        for (int i = 0; i < 7; ++i) f[i] = std::stoll(row[static_cast<std::size_t>(i)]);
        const SysTime t = dateUTC(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        // Seconds and nanoseconds are recorded apart and simply add up, also before 1970: -1 and
        // 500000000 give -500000000. An int64 of nanoseconds reaches about 292 years either side
        // of 1970, so rows must stay within that.
        const std::int64_t wantNs = std::stoll(row[7]) * 1000000000 + std::stoll(row[8]);
        EXPECT_EQ(ns, wantNs) << row[9];
        EXPECT_EQ(rfc3339NanoUTC(t), row[9]);
    }
}

// Sets TZ for the scope of one test and restores it.
class ScopedTZ {
  public:
    explicit ScopedTZ(const std::string& tz) {
        // The value is copied before setenv runs, because the pointer from getenv may not survive
        // the change.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
    }
    ~ScopedTZ() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    // Empty means that TZ was not set at all, which the destructor restores with unsetenv. A TZ
    // set to an empty text is a different state.
    std::optional<std::string> old_;
};

TEST(GoldenTest, LocalLayouts) {
    for (const Row& row : readTable("time_local.tsv")) {
        // The zone must be in force while the layouts below run. The destructor puts the old one
        // back at the end of each row.
        ScopedTZ tz(row[0]);
        const SysTime t{
            std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(std::stoll(row[1])))};
        EXPECT_EQ(rfc3339Local(t), row[2]) << row[0] << " " << row[1];
        EXPECT_EQ(clockMillis(t), row[3]) << row[0] << " " << row[1];
        EXPECT_EQ(logDateTime(t), row[4]);
        EXPECT_EQ(yyMMddHHmm(t), row[5]);
        EXPECT_EQ(yyMMddSpaceHHmm(t), row[6]);
        EXPECT_EQ(yyMMddHHmmss(t), row[7]);
        EXPECT_EQ(clockSeconds(t), row[8]);
    }
}

}  // namespace
}  // namespace korvane::base
