/*
 * Writes small BLQ files into the fixture's directory and checks what the station and grid readers
 * take from them, what they trace and what they return. The block builders give every value a
 * number that follows from its base, row and column, so expect_rows can detect a swapped row, a
 * shifted column or a block taken from the wrong station. The grid cases also follow the shared
 * tables through attaching, a second read, attaching again and an engine reset.
 */
#include "clas/models/ocean_loading.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/text_format.h"
#include "clas/models/frames_test_fixture.h"

namespace korvane::clas {
namespace {

// Six rows of 11 values; row r, value j is base + 100 r + j.
std::string blq_rows(double base) {
    // With base 1, row 2, value 3 is 1 + 200 + 3 = 204; bases below 10 keep the numbers within a
    // block distinct.
    std::string out;
    char v[32];
    for (int r = 0; r < 6; r++) {
        out += " ";
        for (int j = 0; j < 11; j++) {
            text_print(v, sizeof v, " %.5f", base + 100 * r + j);
            out += v;
        }
        out += "\n";
    }
    return out;
}

void expect_rows(const double* odisp, double base) {
    for (int r = 0; r < 6; r++) {
        // This is the layout read_blq_values promises, with the six rows of one column next to
        // each other.
        for (int j = 0; j < 11; j++) EXPECT_DOUBLE_EQ(odisp[r + 6 * j], base + 100 * r + j) << r << "," << j;
    }
}

// Written from the BLQ format description: "$$" comment lines, a station name line, three
// further "$$" lines, then three amplitude and three phase rows over 11 constituents.
std::string station_block(const char* name, double base) {
    // Two spaces lead the name because the station reader skips the first two characters of a name
    // line.
    return std::string("  ") + name + "\n$$ Complete FES2014b\n$$ Computed by OLMPP\n$$ " + name +
           ",                 RADI TANG  lon/lat:  139.0000   35.0000   50.000\n" + blq_rows(base);
}

std::string grid_block(const char* header, double lat, double lon, double base) {
    char pos[128];
    // The reader takes the numbers after the first colon of this line, so nothing before
    // "lat/lon:" may contain one.
    text_print(pos, sizeof pos, "$$ grid point    lat/lon:  %.4f  %.4f\n", lat, lon);
    return std::string(header) + "\n$$ Complete FES2014b\n$$ Computed by OLMPP\n" + pos + blq_rows(base);
}

class OceanLoading : public TracedTest {
  protected:
    std::string write(const char* name, const std::string& text) {
        const std::string path = (dir / name).string();
        // Binary mode keeps the line ends as written on any platform, and the temporary stream is
        // closed before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// Both the name in the file and the query are cut to 16 characters and put in upper case, so
// "abcdefghijklmnopz" and "ABCDEFGHIJKLMNOPQ" meet as the same name. "TSK" must not find TSK2,
// since whole words are compared.
TEST_F(OceanLoading, StationByNameInAnyCaseUpTo16Characters) {
    std::string rows = blq_rows(3);
    // A row of 10 numbers among the values is skipped; the next line is taken for that row.
    rows.insert(rows.find('\n') + 1, " 1 2 3 4 5 6 7 8 9 10\n$$ a comment between rows\n");
    const std::string file =
        write("ocean.blq", "$$ Ocean loading displacement\n$$\n$$ END HEADER\n\n" + station_block("tsk2", 1) +
                               station_block("abcdefghijklmnopz", 2) + "  GSI1\n$$\n$$\n$$ lon/lat: 1 2 3\n" +
                               rows);
    const struct {
        const char* sta;
        double base;  // 0: not found
    } cases[] = {
        {"TSK2", 1},
        {"tsk2 extra words", 1},
        {"ABCDEFGHIJKLMNOPQ", 2},
        {"ABCDEFGHIJKLMNOP", 2},
        {"GSI1", 3},
        {"ONSA", 0},
        {"TSK", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sta);
        double odisp[BLQ_VALUES] = {};
        EXPECT_EQ(read_blq_station(file.c_str(), c.sta, odisp), c.base != 0 ? 1 : 0);
        if (c.base != 0) expect_rows(odisp, c.base);
    }
    // The trace shows the name after it has been cut and put in upper case.
    EXPECT_NE(traced().find("2 no otl parameters: sta=ONSA file=" + file + "\n"), std::string::npos);
    double odisp[BLQ_VALUES];
    EXPECT_EQ(read_blq_station((dir / "none.blq").c_str(), "TSK2", odisp), 0);
    EXPECT_NE(traced().find("2 blq file open error: file="), std::string::npos);
    // A block cut short by the end of the file is no record.
    const std::string cut = write("cut.blq", "  CUT1\n$$\n" + blq_rows(1).substr(0, 200));
    EXPECT_EQ(read_blq_station(cut.c_str(), "CUT1", odisp), 0);
}

// Three blocks lie inside the tables, among them the last network (32) and the last grid point
// (128); three lie just outside. The file must still read to its end and return 1.
TEST_F(OceanLoading, GridFileFillsTheAttachedTables) {
    auto nav = std::make_unique<nav_data_t>();
    auto other = std::make_unique<nav_data_t>();
    ASSERT_EQ(blq_grid_attach(nav.get()), 1);
    ASSERT_EQ(blq_grid_attach(other.get()), 1);
    EXPECT_EQ(nav->blq_grid[0], other->blq_grid[0]);  // both records see the same tables
    const std::string file =
        write("grid.blq", "$$ CLAS grid ocean loading\n" + grid_block("  12-35", 35.5, 139.25, 1) +
                              grid_block("32-1", 20.0, 150.0, 2) + grid_block("33-1", 1, 1, 3) +
                              grid_block("0-5", 1, 1, 4) + grid_block("12-129", 1, 1, 5) +
                              grid_block("1-128", 45, 145, 6));
    ASSERT_EQ(readblqrecord(file.c_str(), nav.get()), 1);
    int index = -1;
    const blq_grid_t* net12 = blq_grid_lookup(nav.get(), 12, 35, &index);
    ASSERT_NE(net12, nullptr);
    EXPECT_EQ(net12, nav->blq_grid[11]);
    // Numbers in the file start at 1 and indices at 0, so block 12-35 is entry 34 of slot 11.
    EXPECT_EQ(index, 34);
    EXPECT_EQ(net12->n, 1);
    EXPECT_EQ(net12->pos[34][0], 35.5);
    EXPECT_EQ(net12->pos[34][1], 139.25);
    expect_rows(net12->odisp[34], 1);
    const blq_grid_t* net32 = blq_grid_lookup(nav.get(), 32, 1, &index);
    ASSERT_NE(net32, nullptr);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(net32->n, 1);
    expect_rows(net32->odisp[0], 2);
    const blq_grid_t* net1 = blq_grid_lookup(nav.get(), 1, 128, &index);
    EXPECT_EQ(index, 127);
    expect_rows(net1->odisp[127], 6);
    // Summing over all networks shows that none of the refused blocks was stored under some other
    // number.
    int stored = 0;
    for (int i = 0; i < CLAS_NETWORKS; i++) stored += nav->blq_grid[i]->n;
    EXPECT_EQ(stored, 3);
    // Numbers beyond the tables are traced and skipped; nothing is stored out of bounds.
    const std::string t = traced();
    for (const char* bad : {"[33-1]", "[0-5]", "[12-129]"}) {
        EXPECT_NE(t.find(std::string("1 readblqrecord: network or gird number error") + bad + "!\n"),
                  std::string::npos)
            << bad;
    }
    EXPECT_EQ(t.find("[32-1]"), std::string::npos);
    // Each pair breaks one limit, on the low or the high side.
    for (auto [n, g] : {std::pair{0, 1}, {33, 1}, {1, 0}, {1, 129}, {-1, 5}}) {
        EXPECT_EQ(blq_grid_lookup(nav.get(), n, g, &index), nullptr) << n << "-" << g;
    }

    // Reading into the second record adds to the same tables; attaching again clears the counts.
    ASSERT_EQ(readblqrecord(file.c_str(), other.get()), 1);
    // The same point is read a second time, and n counts blocks rather than points.
    EXPECT_EQ(net12->n, 2);
    blq_grid_attach(nav.get());
    // net12 can still be used here because attaching again reuses the allocated tables.
    EXPECT_EQ(net12->n, 0);
}

// A missing header line or value row gives 0, even in a block whose network lies outside the
// tables, because such a block is still read through. A file without any block counts as read in
// full, and a position line without a colon costs the block its position but not its values.
TEST_F(OceanLoading, GridFileFormatErrors) {
    auto nav = std::make_unique<nav_data_t>();
    ASSERT_EQ(blq_grid_attach(nav.get()), 1);
    const struct {
        const char* name;
        std::string text;
        int want;
    } cases[] = {
        {"header lines missing", "  1-1\n$$ one\n", 0},
        {"value rows missing", "  1-1\n$$\n$$\n$$ x: 1 2\n" + blq_rows(1).substr(0, 150), 0},
        {"skipped block cut short", "  40-1\n$$\n$$\n$$ x: 1 2\n", 0},
        {"only comments and short lines", "$$ x\n\n$$\n", 1},
        {"no colon in the position line", "  2-2\n$$\n$$\n$$ no position\n" + blq_rows(7), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes the same file name again, which replaces the previous text.
        EXPECT_EQ(readblqrecord(write("bad.blq", c.text).c_str(), nav.get()), c.want);
    }
    EXPECT_NE(traced().find("1 readblqrecord: format invalid!\n"), std::string::npos);
    int index;
    const blq_grid_t* t = blq_grid_lookup(nav.get(), 2, 2, &index);
    // Without a colon the position keeps its starting value of 0.
    EXPECT_EQ(t->pos[1][0], 0.0);
    expect_rows(t->odisp[1], 7);
    EXPECT_EQ(readblqrecord((dir / "none.blq").c_str(), nav.get()), 0);
}

TEST_F(OceanLoading, ResetFreesTheTables) {
    auto nav = std::make_unique<nav_data_t>();
    ASSERT_EQ(blq_grid_attach(nav.get()), 1);
    EXPECT_NE(engine_state().blq_grids.table, nullptr);
    // nav's slots are not cleared by the reset and must not be followed afterwards, so the lookup
    // below is made on a fresh record.
    engine_state_reset();
    EXPECT_EQ(engine_state().blq_grids.table, nullptr);
    int index;
    EXPECT_EQ(blq_grid_lookup(std::make_unique<nav_data_t>().get(), 1, 1, &index), nullptr);  // not attached
}

}  // namespace
}  // namespace korvane::clas
