/*
 * Tests the SBAS message log reader and writer and the failure results of the correction models.
 * One fixture writes small logs into its directory, reads them back through a wildcard and
 * releases the list the reader filled. The other calls the models on empty navigation data and
 * looks for their reasons in the trace.
 */
#include "clas/codecs/sbas.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "clas/base/gnss_time.h"
#include "clas/models/ephemeris.h"
#include "clas/models/frames_test_fixture.h"

namespace korvane::clas {
namespace {

class SbasLog : public TracedTest {
  protected:
    // Runs even when an ASSERT ends a test early. A test that frees the list itself must therefore
    // zero it, or the block would be freed twice.
    void TearDown() override {
        std::free(list.msgs);
        TracedTest::TearDown();
    }
    std::string write(const char* name, const std::string& text) {
        const std::string path = (dir / name).string();
        // Binary mode keeps "\r\n" and "\n" as given, and the temporary stream closes at the end
        // of the statement, before a reader opens the file.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    sbas_msg_list_t list{};
};

std::string hex_of(const sbas_msg_t& m) {
    std::string s;
    char b[3];
    for (uint8_t v : m.msg) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

// Consecutive byte values, so a message can be told by its first byte: hex29(0x10) runs from 10 to
// 2C.
std::string hex29(int first) {
    std::string s;
    char b[3];
    for (int i = 0; i < 29; i++) {
        std::snprintf(b, sizeof b, "%02X", (first + i) & 0xFF);
        s += b;
    }
    return s;
}

TEST_F(SbasLog, WritesAndReadsEveryLineForm) {
    sbas_msg_t m{};
    m.week = 2300;
    m.tow = 345600;
    m.prn = 137;
    for (int i = 0; i < 29; i++) m.msg[i] = static_cast<uint8_t>(0x53 + i);
    // The message type sits in the upper six bits of byte 1: 26 << 2 = 0x68 reads back as type 26.
    m.msg[1] = 26 << 2;
    m.msg[28] = 0xC0;
    const std::string own = (dir / "own.sbs").string();
    FILE* fp = std::fopen(own.c_str(), "w");
    sbsoutmsg(fp, &m);
    std::fclose(fp);
    std::ifstream in(own);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "2300 345600 137 26 : " + hex_of(m));
    // EMS lines: the hex text starts in column 24 below type 10, in column 25 from type 10 on.
    write("b.ems",
          "129 24 02 08 00 00 10 9 " + hex29(0x10) + "\r\n" + "129 24 02 08 00 00 20 26 " + hex29(0x20) +
              "\n" + "#RAWWAASFRAMEA,COM1,0,77.5,SATTIME,2300,345630.000,00000000,58e4,1984;62,135,62," +
              hex29(0x30) + "*12345678\n" + "$FRMA,252,345640.0,133,0,0," + hex29(0x40) +
              "\n" +  // a 10-bit week
              "not a message\n");
    write("c.txt", "2300 345600 140 26 : " + hex29(0x50) + "\n");  // not a log extension
    // One message comes from own.sbs and four from b.ems.
    ASSERT_EQ(sbsreadmsg((dir / "*").c_str(), 0, &list), 5);
    // Sorted by week, time of week and PRN.
    const int weeks[] = {1276, 2300, 2300, 2300, 2300}, tows[] = {345640, 345600, 345610, 345620, 345630},
              prns[] = {133, 137, 129, 129, 135}, first[] = {0x40, -1, 0x10, 0x20, 0x30};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const sbas_msg_t& r = list.msgs[i];
        // The 10-bit week 252 must come back as 252 + 1024 = 1276.
        EXPECT_EQ(r.week, weeks[i]);
        EXPECT_EQ(r.tow, tows[i]);
        EXPECT_EQ(r.prn, prns[i]);
        if (first[i] < 0) {
            EXPECT_EQ(std::memcmp(r.msg, m.msg, 29), 0);
            continue;
        }
        EXPECT_EQ(r.msg[0], first[i]);
        EXPECT_EQ(r.msg[27], (first[i] + 27) & 0xFF);
        // 226 message bits fill 28 bytes and two bits, so only the top two bits of the last byte
        // survive: 0x4C becomes 0x40.
        EXPECT_EQ(r.msg[28], (first[i] + 28) & 0xC0);
    }
    // A PRN selection and a time window.
    std::free(list.msgs);
    list = sbas_msg_list_t{};
    EXPECT_EQ(sbsreadmsg((dir / "*").c_str(), 129, &list), 2);
    std::free(list.msgs);
    list = sbas_msg_list_t{};
    // Only the messages at 345610 and 345620 lie inside this window.
    EXPECT_EQ(sbsreadmsgt((dir / "*").c_str(), 0, gps_week_to_time(2300, 345605),
                          gps_week_to_time(2300, 345625), &list),
              2);
}

class SbasCorrections : public TracedTest {};

// With no SBAS messages decoded, every satellite and every ionosphere correction fails with the
// message the trace shows.
TEST_F(SbasCorrections, NoDataMessages) {
    auto nav = std::make_unique<nav_data_t>();
    double rs[6] = {}, dts[2] = {}, var = 0;
    EXPECT_EQ(sbssatcorr(gps_week_to_time(2300, 0), 5, nav.get(), rs, dts, &var), 0);
    const double pos[3] = {0.6, 2.4, 10}, azel[2] = {0.0, 0.5};
    double delay = -1;
    EXPECT_EQ(sbsioncorr(gps_week_to_time(2300, 0), nav.get(), pos, azel, &delay, &var), 0);
    const std::string text = traced();
    EXPECT_NE(text.find("no sbas long-term correction: 2024/02/04 00:00:00 sat= 5"), std::string::npos)
        << text;
    EXPECT_NE(text.find("no sbas iono correction: lat="), std::string::npos);
}

}  // namespace
}  // namespace korvane::clas
