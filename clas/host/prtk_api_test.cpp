// The engine's programming interface: option defaults, creation from real option files and its
// failures, the feeds, the worker's states and epoch queue, and the status computation against
// PROJ's cct and a python3 rotation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "clas/base/engine_fatal.h"
#include "clas/base/trace.h"
#include "clas/cssr/cssr_grid.h"
#include "clas/host/defaults_file.h"
#include "clas/host/prtk_test_fixture.h"
#include "clas/models/frames.h"
#include "clas/models/ocean_loading.h"

namespace korvane::clas {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output. A command that cannot be started gives an
// empty or short text and no error, so callers find out by counting the values they parse from it.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST(PrtkTexts, OptionDefaultsStatesAndQualities) {
    // A null record must be ignored; the call has no return value to report it with.
    rtk_opts_default(nullptr);
    rtk_opts_t o;
    // The non-zero fill shows that the function itself writes each field checked below, including
    // those expected to be null or zero.
    std::memset(&o, 0x5a, sizeof o);
    rtk_opts_default(&o);
    EXPECT_STREQ(o.conf_path, "kinematic_L1CL5.conf");
    EXPECT_EQ(o.rov_path, nullptr);
    EXPECT_EQ(o.corr_path, nullptr);
    EXPECT_EQ(o.out_path[0], nullptr);
    EXPECT_EQ(o.out_path[1], nullptr);
    EXPECT_EQ(o.outrtcm3_path, nullptr);
    EXPECT_EQ(o.corrdump_path, nullptr);
    EXPECT_EQ(o.rov_strtype, 4);
    EXPECT_EQ(o.corr_strtype, 4);
    EXPECT_EQ(o.out_strtype[0], 3);
    EXPECT_EQ(o.out_strtype[1], 0);
    EXPECT_EQ(o.rov_format, 1);
    EXPECT_EQ(o.cycle_ms, 20);
    EXPECT_EQ(o.known_pos[2], 0.0);
    EXPECT_EQ(o.reset_rtk_sec, 0);

    const char* states[] = {"stopped", "starting", "running", "waiting_rov", "waiting_correction", "error"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(rtk_state_str(i), states[i]);
    // Both sides of the valid range fall back to the first text, so a caller never gets a null
    // pointer for an unknown state.
    EXPECT_STREQ(rtk_state_str(-1), "stopped");
    EXPECT_STREQ(rtk_state_str(6), "stopped");
    const char* qualities[] = {"NONE", "FIX", "FLOAT", "SBAS", "DGPS", "SINGLE", "PPP", "DR"};
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(rtk_quality_str(i), qualities[i]);
    EXPECT_STREQ(rtk_quality_str(8), "NONE");
    EXPECT_STREQ(rtk_quality_str(-1), "NONE");
    // The satellite table test below sizes its row array with this same count.
    EXPECT_EQ(rtk_max_sat(), 81);
}

// The result is 1 for a known scheme, with the type set and the rest of the text copied; 0 for a
// text without a scheme, copied whole with the type kept; and -1 for an unknown scheme, with the
// type kept and the path empty.
TEST(PrtkStreamPath, EdgeTable) {
    struct Case {
        const char* text;
        int want;
        int type;  // starts at 3
        const char* path;
    };
    const Case cases[] = {
        {"tcpsvr://:2101", 1, 3, ":2101"},
        {"tcpcli://host:2101", 1, 4, "host:2101"},
        {"serial://ttyUSB0:115200", 1, 1, "ttyUSB0:115200"},
        {"ntripsvr://u:p@caster:2101/MNT", 1, 6, "u:p@caster:2101/MNT"},
        {"ntripcli://caster/MNT", 1, 7, "caster/MNT"},
        {"ntrip://caster/MNT", 1, 7, "caster/MNT"},
        {"file://out.rtcm3", 1, 2, "out.rtcm3"},
        {"udp://:2101", -1, 3, ""},
        {"2101", 0, 3, "2101"},
        {"", 0, 3, ""},
        {"tcpsvr://", 1, 3, ""},
        {"a/b://c", -1, 3, ""},
    };
    for (const Case& c : cases) {
        // Starting from 3 on each pass shows whether the type was left alone in the rows that
        // return 0 or -1.
        int type = 3;
        char path[64] = {};
        EXPECT_EQ(parse_stream_path(c.text, &type, path, sizeof path), c.want) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_STREQ(path, c.path) << c.text;
    }
    int type = 3;
    char path[8] = "keep";
    // A null text, null type, null path or zero capacity returns 0 and must write to neither
    // output, which the two checks after these calls confirm.
    EXPECT_EQ(parse_stream_path(nullptr, &type, path, 8), 0);
    EXPECT_EQ(parse_stream_path("file://x", nullptr, path, 8), 0);
    EXPECT_EQ(parse_stream_path("file://x", &type, nullptr, 8), 0);
    EXPECT_EQ(parse_stream_path("file://x", &type, path, 0), 0);
    EXPECT_STREQ(path, "keep");
    EXPECT_EQ(type, 3);
    // Cut to the buffer; only the first 1023 characters of the text are looked at.
    EXPECT_EQ(parse_stream_path("file://abcdefghij", &type, path, 5), 1);
    // A capacity of 5 leaves room for four characters and the closing NUL.
    EXPECT_STREQ(path, "abcd");
    // The separator starts at index 1030, beyond the part that is searched, so the text counts as
    // having no scheme. The copy stops at 1023 characters although the buffer could hold 2047.
    const std::string late = std::string(1030, 'x') + "://y";
    char big[2048] = {};
    type = 3;
    EXPECT_EQ(parse_stream_path(late.c_str(), &type, big, sizeof big), 0);
    EXPECT_EQ(std::strlen(big), 1023u);
}

class PrtkCreate : public PrtkDirTest {};

TEST_F(PrtkCreate, FromTheRealDefaultsAndAShippedProfile) {
    fs::create_directories("data");
    fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "data" / "clas_L1CL5.conf", "clas_L1CL5.conf");
    // A grid file with only its heading line is accepted: creation needs a readable definition but
    // no grid points.
    write("data/clas_grid.def",
          "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n");
    rtk_opts_t o = memory_opts();
    o.conf_path = "clas_L1CL5.conf";
    // The week counts only together with this flag; below, 2300 must appear for each subtype of
    // all three correction banks.
    o.l6week_set = 1;
    o.l6week = 2300;
    ASSERT_NE(create(o), nullptr) << last_error;
    EXPECT_EQ(last_error, "");
    EXPECT_EQ(ctx->popt.posmode, 9);  // ppp-rtk: the PPP-RTK filter set-up
    EXPECT_EQ(ctx->rtk_ppprtk, 1);
    EXPECT_EQ(ctx->popt.tidecorr, 3);
    EXPECT_STREQ(ctx->sopt.prog, "rtk ver.0.1");
    EXPECT_STREQ(ctx->fopt.tracefile, "rtk.trace");
    EXPECT_TRUE(fs::exists("rtk.trace"));
    EXPECT_EQ(ctx->rtk.opt.posmode, 9);
    // The correction mode is kept twice, in the bank and in its navigation data, and both copies
    // have to agree in the merged bank and in both channel banks.
    for (const rtcm_ctl_t* b : {&ctx->cssr_merged, &ctx->cssr_ch[0], &ctx->cssr_ch[1]}) {
        EXPECT_EQ(b->corr_mode, CORR_MODE_CSSR);
        EXPECT_EQ(b->nav.corr_mode, CORR_MODE_CSSR);
        for (int k = 0; k < CSSR_SUBTYPES; ++k) EXPECT_EQ(b->week[k], 2300);
        // The banks start from the rover decoder's time, so that both sides begin with the same
        // reference.
        EXPECT_EQ(b->obstime[0].time, ctx->rov_rtcm.time.time);
    }
    EXPECT_NE(ctx->rov_rtcm.obs.data, nullptr);
    // The value -1 marks an entry without an assignment. Zero-filled memory would not do, since
    // index 0 is a real channel bank, so creation has to set these entries itself.
    EXPECT_EQ(ctx->pump.prn_channel[200], -1);
    EXPECT_EQ(ctx->pump.bank_prn[1], -1);
    EXPECT_EQ(ctx->pump.pending_bank, -1);
    EXPECT_EQ(ctx->pump.banks_assigned, 0);
    EXPECT_EQ(get_cssr_channel(), 0);
    const rtk_status_t s = status();
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.rov_bytes + s.corr_bytes + s.epochs + s.sols, 0u);
    // The snapshot has no epoch time yet, so rtk_get_status skips the week conversion and leaves
    // both fields at zero.
    EXPECT_EQ(s.week, 0);
    EXPECT_EQ(s.tow, 0.0);
}

TEST_F(PrtkCreate, GridDefinitionInBothForms) {
    // The first form gives decimal degrees, the second gives degrees, minutes and seconds in
    // tab-separated columns: 35, 30, 0.0 becomes 35.5. The networks differ between the cases,
    // which lets the check after the loop see rows left over from either one.
    const struct {
        const char* text;
        int network;
        int points;
        double lat;
    } cases[] = {
        {"Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n"
         "1 1 35.50 139.50 0.0\n1 2 35.70 139.50 0.0\n13 1 26.20 127.70 0.0\n",
         13, 1, 26.2},
        {"<CSSR Grid Definition>\n<Version>2</Version>\n<Network3>\n1\t35\t30\t0.0\t139\t30\t0.0\t0.0\n"
         "2\t35\t42\t0.0\t139\t30\t0.0\t0.0\n</Network3>\n",
         3, 2, 35.5},
    };
    for (const auto& c : cases) {
        write("grid.def", c.text);
        ASSERT_NE(create(memory_opts()), nullptr) << last_error;
        EXPECT_EQ(cssr_grid().def.count[c.network], c.points) << c.text;
        // The indexes are network, point and coordinate, with the latitude first and in degrees.
        EXPECT_NEAR(cssr_grid().def.pos[c.network][0][0], c.lat, 1e-9) << c.text;
        // Only one context may live at a time, so each pass has to destroy its own before the next
        // creation.
        rtk_destroy(ctx);
        ctx = nullptr;
    }
    // A grid of the previous context is gone: the next one starts from an empty table.
    write("grid.def", "Compact Network ID    GRID No.  Latitude     Longitude   Ellipsoidal height\n");
    ASSERT_NE(create(memory_opts()), nullptr) << last_error;
    EXPECT_EQ(cssr_grid().def.count[3], 0);
    EXPECT_EQ(cssr_grid().def.count[13], 0);
    rtk_destroy(ctx);
    ctx = nullptr;
    write("grid.def", "neither form\n");
    // A file that opens but matches neither form makes the creation fail, unlike the heading-only
    // file above, which gives an empty table.
    EXPECT_EQ(create(memory_opts()), nullptr);
    EXPECT_EQ(last_error, "read_grid_def failed: grid.def");
}

// Each case breaks one thing in an otherwise working set-up, checks the code of app_init and the
// reason given by the public call, and then proves that a normal creation still works.
TEST_F(PrtkCreate, EveryFailureLeavesNothingBehind) {
    fs::create_directory("outdir");
    fs::create_directory("sub");
    struct Case {
        const char* name;
        std::function<void(rtk_opts_t&)> arrange;
        std::string want;
        int code;  // of app_init; 0 where the rest of the creation fails
    };
    // The text in want is the exact reason the host receives. The grid case writes its path with a
    // backslash and expects a forward slash in the message, so the path is converted before it is
    // opened and reported.
    const Case cases[] = {
        {"no defaults", [](rtk_opts_t&) { fs::remove("data/prtk_defaults.conf"); },
         "init_options failed (conf=clas_test.conf)", -2},
        {"no options file", [](rtk_opts_t& o) { o.conf_path = "missing.conf"; },
         "init_options failed (conf=missing.conf)", -2},
        {"null options file", [](rtk_opts_t& o) { o.conf_path = nullptr; }, "init_options failed (conf=)",
         -2},
        {"no grid path", [](rtk_opts_t&) { write("clas_test.conf", "file-cssrgridfile  =\n"); },
         "file-cssrgridfile is empty in conf", -7},
        {"grid unreadable", [](rtk_opts_t&) { write_profile("file-cssrgridfile  =sub\\none.def\n"); },
         "read_grid_def failed: sub/none.def", -8},
        {"correction file missing",
         [](rtk_opts_t& o) {
             // The part before the @ holds login data and must not reach the message: this path is
             // reported as "[redacted]@none.l6".
             o.corr_strtype = 2;
             o.corr_path = "user:secret@none.l6";
         },
         "open corr stream failed: [redacted]@none.l6", -4},
        {"satellite antenna unreadable", [](rtk_opts_t&) { write_profile("file-satantfile    =none.atx\n"); },
         "load_antenna_models_if_needed failed", -10},
        {"receiver antenna unreadable", [](rtk_opts_t&) { write_profile("file-rcvantfile    =none.atx\n"); },
         "load_antenna_models_if_needed failed", -10},
        {"grid ocean loading unreadable",
         [](rtk_opts_t&) {
             // The mode and the tide setting matter as much as the missing file, because
             // single-point mode does not read the ocean-loading file at all.
             write_profile("pos1-posmode =kinematic\npos1-tidecorr =3\nfile-blqfile =none.blq\n");
         },
         "load_ocean_tide_if_needed failed", -9},
        {"rover file missing",
         [](rtk_opts_t& o) {
             o.rov_strtype = 2;
             o.rov_path = "none.rtcm3";
         },
         "open rover stream failed: none.rtcm3", 0},
        {"output not writable",
         [](rtk_opts_t& o) {
             // A directory cannot be opened as an output file, and using the second output shows
             // that the failure check goes beyond the first.
             o.out_strtype[1] = 2;
             o.out_path[1] = "outdir";
         },
         "open output stream failed: outdir", 0},
    };
    for (const Case& c : cases) {
        // The set-up runs again for each case because the cases share one test and change the
        // files in its directory.
        SetUp();
        rtk_opts_t o = memory_opts();
        c.arrange(o);
        // Keeps the engine's expected error messages out of the test output until both failing
        // attempts are over.
        testing::internal::CaptureStderr();
        app_ctx_t* raw = new app_ctx_t{};
        // Called directly first because rtk_create returns only a null pointer and a text, not the
        // code. The same options then go through the public call below to check the text.
        EXPECT_EQ(app_init(raw, &o, nullptr, 0), c.code) << c.name;
        // A zero code means that app_init finished and holds its resources, so they are released
        // here. After a failure no clean-up call is made, which relies on app_init having undone
        // its own work.
        if (c.code == 0) app_cleanup(raw);
        delete raw;
        trace_close();
        EXPECT_EQ(create(o), nullptr) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(last_error, c.want) << c.name;
        // Nothing is left behind: the next creation is the only context.
        rtk_opts_t good = memory_opts();
        // The first case deletes this file while the others leave it in place, so the copy has to
        // be allowed to overwrite.
        fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "data" / "prtk_defaults.conf", "data/prtk_defaults.conf",
                      fs::copy_options::overwrite_existing);
        // An empty addition removes the lines that the case put into the profile, which would
        // otherwise make the good creation fail too.
        write_profile("");
        // If the failed attempt had kept the single context slot, this would be refused because a
        // context already exists.
        ASSERT_NE(create(good), nullptr) << c.name << ": " << last_error;
        rtk_destroy(ctx);
        ctx = nullptr;
    }
}

TEST_F(PrtkCreate, ErrorBufferIsCutAndClosed) {
    struct Case {
        bool buffer;
        int len;
        const char* want;  // null: the buffer is left as it was
    };
    // The length includes the closing NUL: 5 cuts "opts is NULL" to "opts" and 1 leaves an empty
    // text. A null buffer or a length of zero or less is not written to.
    const Case cases[] = {{false, 64, nullptr}, {true, 0, nullptr}, {true, -3, nullptr},
                          {true, 1, ""},        {true, 5, "opts"},  {true, 64, "opts is NULL"}};
    for (const Case& c : cases) {
        char buf[64];
        // The filler makes an untouched buffer recognisable by its first character.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(rtk_create(nullptr, c.buffer ? buf : nullptr, c.len), nullptr);
        if (c.want) {
            EXPECT_STREQ(buf, c.want) << c.len;
        } else {
            EXPECT_EQ(buf[0], 'x') << c.len;
        }
    }
    // The same cut for a reason found deep in the set-up.
    write_profile("file-cssrgridfile  =none.def\n");
    rtk_opts_t o = memory_opts();
    char buf[10];
    EXPECT_EQ(rtk_create(&o, buf, sizeof buf), nullptr);
    // Ten bytes hold nine characters and the NUL, so "read_grid_def failed: none.def" ends after
    // "read_grid".
    EXPECT_STREQ(buf, "read_grid");
}

TEST_F(PrtkCreate, ContextAllocationFailure) {
    // Replaces the context allocator with one that always fails. The hook is global, so it is put
    // back before the checks; otherwise the later creations would fail as well.
    g_app_ctx_allocate = [](std::size_t) -> void* { return nullptr; };
    rtk_opts_t o = memory_opts();
    EXPECT_EQ(create(o), nullptr);
    g_app_ctx_allocate = context_pages;
    EXPECT_EQ(last_error, "calloc app_ctx_t failed");
    // The failed allocation must not leave the single context slot taken.
    EXPECT_NE(create(o), nullptr) << last_error;
}

TEST_F(PrtkCreate, OneLiveContextAndANewOneStartsClean) {
    RoverFrames frames;
    rtk_opts_t o = memory_opts();
    ASSERT_NE(create(o), nullptr);
    app_ctx_t* first = ctx;
    char err[64];
    // The refusal must also leave the first context usable, which the feed and start below rely
    // on.
    EXPECT_EQ(rtk_create(&o, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "engine context already exists");
    const Bytes epoch = frames.epoch(0);
    // Feeding is allowed before the worker starts; the bytes wait in the ring.
    EXPECT_EQ(rtk_feed_rov(first, epoch.data(), static_cast<int>(epoch.size())),
              static_cast<int>(epoch.size()));
    ASSERT_EQ(rtk_start(first), 0);
    // Waits until the first context has counted its bytes, so that there are non-zero values that
    // could leak into the second one.
    ASSERT_TRUE(eventually([&] { return status().rov_bytes == epoch.size(); }));
    // Destroys the context without a stop before it, so the destroy call has to deal with a
    // started worker.
    rtk_destroy(first);
    ctx = nullptr;

    ASSERT_NE(create(o), nullptr) << last_error;
    const rtk_status_t s = status();
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.running, 0);
    EXPECT_EQ(s.rov_bytes, 0u);
    // The queue and the ring are checked as well as the public status, because old epochs or bytes
    // left there would only show after the next start.
    EXPECT_EQ(ctx->epochs_queue.count, 0);
    EXPECT_EQ(ctx->epochs_queue.dropped, 0u);
    EXPECT_EQ(ctx->rov_ring.count, 0);
}

TEST_F(PrtkCreate, OptionsTheHostOverrides) {
    // Another trace file in the options still traces into rtk.trace.
    write_profile("file-tracefile     =other.trace\n");
    rtk_opts_t o = memory_opts();
    o.trace_level = 2;
    // A height without a latitude and longitude does not count as a known position, so all three
    // values have to stay zero in the engine's options.
    o.known_pos[2] = 100.0;
    ASSERT_NE(create(o), nullptr) << last_error;
    EXPECT_TRUE(fs::exists("rtk.trace"));
    EXPECT_FALSE(fs::exists("other.trace"));
    EXPECT_EQ(engine_state().trace.level, 2);
    EXPECT_EQ(ctx->popt.known_pos[0], 0.0);
    EXPECT_EQ(ctx->popt.known_pos[2], 0.0);
    rtk_destroy(ctx);
    ctx = nullptr;

    o.known_pos[0] = 35.0;
    o.known_pos[1] = 139.0;
    o.known_pos[2] = 0.0;
    ASSERT_NE(create(o), nullptr) << last_error;
    // The host gives degrees and the engine keeps radians: 35 becomes 0.6109 and 139 becomes
    // 2.4260.
    EXPECT_NEAR(ctx->popt.known_pos[0], 0.6109, 1e-4);
    EXPECT_NEAR(ctx->popt.known_pos[1], 2.4260, 1e-4);
}

// The places are filled from the lowest rank to the highest, and each new file has to win over
// those already there. The order is the working directory, then data, then ../data, and an empty
// text means that none was found.
TEST_F(PrtkCreate, DefaultsFileSearchOrder) {
    fs::remove("data/prtk_defaults.conf");
    EXPECT_EQ(find_prtk_defaults(), "");
    fs::create_directories("../data");
    fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "data" / "prtk_defaults.conf", "../data/prtk_defaults.conf");
    EXPECT_EQ(find_prtk_defaults(), "../data/prtk_defaults.conf");
    rtk_opts_t o = memory_opts();
    ASSERT_NE(create(o), nullptr) << last_error;
    rtk_destroy(ctx);
    ctx = nullptr;
    // An empty file is enough here, because the search only picks a path and does not judge the
    // content.
    write("data/prtk_defaults.conf", "");
    EXPECT_EQ(find_prtk_defaults(), "data/prtk_defaults.conf");
    write("prtk_defaults.conf", "");
    EXPECT_EQ(find_prtk_defaults(), "prtk_defaults.conf");
    fs::remove("prtk_defaults.conf");
    fs::create_directory("prtk_defaults.conf");  // a directory is passed over
    EXPECT_EQ(find_prtk_defaults(), "data/prtk_defaults.conf");
}

TEST_F(PrtkCreate, AntennaModelsAndOceanLoading) {
    fs::create_directory("ant");
    fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "clas/testdata/precise/satellites.atx", "ant/sat.atx");
    // A receiver antenna block, written from the ANTEX format description.
    write("ant/rcv.atx",
          "     1.4            M                                       ANTEX VERSION / SYST\n"
          "                                                            END OF HEADER\n"
          "                                                            START OF ANTENNA\n"
          "TESTANT         NONE                                        TYPE / SERIAL NO\n"
          "     0.0  90.0  10.0                                        ZEN1 / ZEN2 / DZEN\n"
          "     1                                                      # OF FREQUENCIES\n"
          "   G01                                                      START OF FREQUENCY\n"
          "      1.00      2.00     66.00                              NORTH / EAST / UP\n"
          "   NOAZI    0.00    0.10    0.20    0.30    0.40    0.50    0.60    0.70    0.80    0.90\n"
          "   G01                                                      END OF FREQUENCY\n"
          "                                                            END OF ANTENNA\n");
    // Builds the six rows of eleven columns of an ocean-loading block, each row filled with its
    // own value from 0.001 to 0.006.
    std::string rows;
    for (int r = 0; r < 6; ++r) {
        for (int j = 0; j < 11; ++j) rows += " " + std::to_string(0.001 * (r + 1));
        rows += "\n";
    }
    // The name "1-2" stands for network 1 and point 2, the pair looked up further down.
    write("grid.blq",
          "$$ CLAS grid ocean loading\n  1-2\n$$ a\n$$ b\n$$ grid point    lat/lon:  35.0000  139.5000\n" +
              rows);
    // The paths use backslashes although the files were written with forward slashes, so loading
    // succeeds only if they are converted. The second antenna type is an asterisk, which must pass
    // through unchanged.
    write_profile(
        "pos1-posmode       =kinematic\npos1-navsys        =1\npos1-tidecorr      =3\n"
        "file-satantfile    =ant\\sat.atx\nfile-rcvantfile    =ant\\rcv.atx\nfile-blqfile       =grid.blq\n"
        "ant1-anttype       =TESTANT\nant2-anttype       =*\n");
    rtk_opts_t o = memory_opts();
    ASSERT_NE(create(o), nullptr) << last_error;
    EXPECT_EQ(ctx->antenna_models_loaded, 1);
    // Asking again after the models are loaded must report success once more.
    EXPECT_EQ(load_antenna_models_if_needed(ctx, time_now()), 1);
    // G01 valid from 2020 on; QZSS is outside pos1-navsys.
    EXPECT_STREQ(ctx->rov_rtcm.nav.pcvs[0].type, "BLOCK III-A         ");
    EXPECT_STREQ(ctx->cssr_merged.nav.pcvs[0].type, "BLOCK III-A         ");
    EXPECT_STREQ(ctx->rov_rtcm.nav.pcvs[QZS_SAT_FIRST - 1].type, "");
    // The options named only "TESTANT"; after loading, the type is the full name from the antenna
    // file, with its padding and "NONE".
    EXPECT_STREQ(ctx->popt.anttype[0], "TESTANT         NONE");
    // The antenna file gives offsets in millimetres and the engine keeps metres, so 66.00 up
    // becomes 0.066. Index 2 is the up component.
    EXPECT_NEAR(ctx->rtk.opt.pcvr[0].off[0][2], 0.066, 1e-12);
    EXPECT_STREQ(ctx->popt.anttype[1], "*");
    EXPECT_STREQ(ctx->rtk.opt.anttype[1], "*");
    int index = 0;
    const blq_grid_t* grid = blq_grid_lookup(&ctx->rov_rtcm.nav, 1, 2, &index);
    ASSERT_NE(grid, nullptr);
    // Equal pointers mean that the rover and correction navigation data share one grid table, so
    // neither may free it as if it were its own.
    EXPECT_EQ(grid, blq_grid_lookup(&ctx->cssr_merged.nav, 1, 2, &index));
    rtk_destroy(ctx);
    ctx = nullptr;

    // Single-point mode never reads the ocean-loading file.
    write_profile("pos1-posmode       =single\npos1-tidecorr      =3\nfile-blqfile       =none.blq\n");
    ASSERT_NE(create(o), nullptr) << last_error;
}

class PrtkFeed : public PrtkDirTest {};

TEST_F(PrtkFeed, RingsTakeWhatFitsInOrder) {
    ASSERT_NE(create(memory_opts()), nullptr) << last_error;
    const uint8_t one = 1;
    // The feeds answer unusable arguments with 0 bytes taken, not with -1, so a host can treat the
    // result as a plain count.
    EXPECT_EQ(rtk_feed_rov(nullptr, &one, 1), 0);
    EXPECT_EQ(rtk_feed_rov(ctx, nullptr, 1), 0);
    EXPECT_EQ(rtk_feed_rov(ctx, &one, 0), 0);
    EXPECT_EQ(rtk_feed_corr(ctx, &one, -5), 0);
    EXPECT_EQ(rtk_feed_corr(nullptr, &one, 1), 0);

    Bytes big(300000);
    // Since 7 is odd, the pattern repeats only after 256 bytes. A shift of 5000 bytes is 136 past
    // a repeat, so reading from the wrong place would show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    // Of the 300,000 bytes offered only the ring's 262,144 are taken. The caller has to keep the
    // rest, and a full ring then takes nothing.
    EXPECT_EQ(rtk_feed_corr(ctx, big.data(), static_cast<int>(big.size())), 262144);
    EXPECT_EQ(rtk_feed_corr(ctx, big.data(), 10), 0);
    Bytes out(5000);
    EXPECT_EQ(feed_ring_take(ctx, &ctx->corr_ring, out.data(), 5000), 5000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), big.begin()));
    // The write wraps past the end of the ring.
    EXPECT_EQ(rtk_feed_corr(ctx, big.data() + 262144, 6000), 5000);
    Bytes all(262144);
    EXPECT_EQ(feed_ring_take(ctx, &ctx->corr_ring, all.data(), 262144), 262144);
    // The ring now holds the source from byte 5,000 on, in order, although its content runs over
    // the end of the storage.
    EXPECT_TRUE(std::equal(all.begin(), all.end(), big.begin() + 5000));
    EXPECT_EQ(feed_ring_take(ctx, &ctx->corr_ring, all.data(), 10), 0);
}

TEST_F(PrtkFeed, ThirtyThreeEpochsInOneCycleKeepTheNewestThirtyTwo) {
    RoverFrames frames;
    Bytes bytes;
    // A start byte without a frame behind it: the decoder has to recover from it and still find
    // epoch 0.
    append(bytes, Bytes{0xD3, 0x00});  // garbage first
    for (int k = 0; k < 33; ++k) {
        append(bytes, frames.epoch(k));
        if (k == 5) {
            Bytes broken = frames.epoch(100);
            broken[broken.size() - 1] ^= 0x55;  // CRC broken: skipped
            append(bytes, broken);
            // The last three bytes look like an RTCM 3 header that announces 768 bytes, which
            // would reach into the frames behind it. The epochs that follow must come out all the
            // same.
            append(bytes, Bytes{0x00, 0x12, 0xD3, 0xFF, 0x00});
        }
    }
    append(bytes, frames.ephemeris(7));
    ASSERT_NE(create(memory_opts()), nullptr) << last_error;
    std::vector<std::pair<int64_t, int>> seen;  // epoch time, observations
    // The probe is a lambda without captures, so it reaches the local list through this static
    // pointer.
    static std::vector<std::pair<int64_t, int>>* out;
    out = &seen;
    g_process_rover_epoch_probe = [](app_ctx_t*, const rover_epoch_t* e) {
        for (int i = 0; i < e->n; ++i) EXPECT_EQ(e->obs[i].rcv, 1);
        out->emplace_back(e->obs[0].time.time, e->n);
    };
    // Fed before the start: waits in the ring and is decoded in the first cycle.
    ASSERT_EQ(rtk_feed_rov(ctx, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    ASSERT_EQ(rtk_start(ctx), 0);
    ASSERT_TRUE(eventually([&] { return status().rov_bytes == bytes.size(); }));
    // The list and the queue are read below without a lock, which relies on the worker being
    // finished once the stop returns.
    rtk_stop(ctx);
    // All 33 epochs are decoded in one cycle, before any is positioned, so the 33rd pushes the
    // oldest out of the 32 slots.
    EXPECT_EQ(ctx->epochs_queue.dropped, 1u);
    EXPECT_EQ(ctx->epochs_queue.count, 0);
    ASSERT_EQ(seen.size(), 32u);
    const int64_t first = utc_to_gpst(time_now()).time;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, 5);
        // Steps of exactly one second show that the order was kept and that neither the broken
        // frame nor the garbage cost or added an epoch.
        EXPECT_EQ(seen[i].first - seen[0].first, static_cast<int64_t>(i));
    }
    EXPECT_NEAR(static_cast<double>(seen[0].first - first), 1.0, 2.0);  // epoch 0 was dropped
    // This is the GPS L1 wavelength in metres: 299792458 / 1575420000 = 0.190294.
    EXPECT_NEAR(ctx->rov_rtcm.nav.lam[0][0], 0.19029367279836487, 1e-12);
    EXPECT_EQ(status().state, 0);
}

TEST_F(PrtkFeed, ABacklogOfLiveEpochsIsReportedWhileItLasts) {
    RoverFrames frames;
    Bytes bytes;
    for (int k = 0; k < 30; ++k) append(bytes, frames.epoch(k));
    rtk_opts_t o = memory_opts();
    // The lines searched for are written at level 2, the number each of them starts with, so a
    // lower setting would leave nothing to count.
    o.trace_level = 2;
    ASSERT_NE(create(o), nullptr) << last_error;
    ASSERT_EQ(rtk_feed_rov(ctx, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    ASSERT_EQ(rtk_start(ctx), 0);
    ASSERT_TRUE(eventually([&] { return status().rov_bytes == bytes.size(); }));
    rtk_stop(ctx);
    std::ifstream in("rtk.trace");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find("force release") != std::string::npos) lines.push_back(line);
    }
    // Taken at 30 down to 24 queued epochs: 29 to 23 left.
    ASSERT_EQ(lines.size(), 7u);
    // Finding the text at position 0 is a test of the start of the line; the age behind it varies
    // and is left out.
    EXPECT_EQ(lines.front().rfind("2 worker_thread: force release rover epoch queue=29 age=", 0), 0u)
        << lines.front();
    EXPECT_NE(lines.back().find("queue=23 age="), std::string::npos) << lines.back();
}

TEST_F(PrtkFeed, AnEpochWithoutSatellitesStillDropsFromAFullQueue) {
    ASSERT_NE(create(memory_opts()), nullptr) << last_error;
    obs_record_t records[3] = {};
    // The set only points at the records array, so the changes made in the loops below are what
    // the next call sees.
    obs_set_t obs{3, 3, records};
    for (int k = 0; k < 32; ++k) {
        for (obs_record_t& r : records) r.sat = static_cast<uint8_t>(k + 1);
        // A record with satellite number 0 is left out when the epoch is queued, so each stored
        // epoch has two observations instead of three.
        records[1].sat = 0;
        queue_rover_epoch(ctx, obs);
    }
    EXPECT_EQ(ctx->epochs_queue.count, 32);
    EXPECT_EQ(ctx->epochs_queue.slot[0].n, 2);
    for (obs_record_t& r : records) r.sat = 0;
    // With the queue full, the oldest epoch is dropped before it turns out that the new one has
    // nothing to store. The count therefore falls from 32 to 31 instead of staying the same.
    queue_rover_epoch(ctx, obs);
    EXPECT_EQ(ctx->epochs_queue.count, 31);
    EXPECT_EQ(ctx->epochs_queue.dropped, 1u);
    // The first epoch carried satellite 1 and was the one dropped, so the read position now points
    // at the epoch of satellite 2.
    EXPECT_EQ(ctx->epochs_queue.slot[ctx->epochs_queue.read].obs[0].sat, 2);
}

TEST_F(PrtkFeed, StatesFollowWhatArrived) {
    struct Case {
        bool rov;
        bool corr;
        int format;
        int want;
    };
    // The wanted states are 1 for starting, 3 for waiting for the rover and 4 for waiting for
    // corrections. With both inputs present the state returns to 1 here and does not reach
    // running. In the last row the rover bytes are not decoded but still count as arrived.
    const Case cases[] = {{false, false, 1, 1},
                          {true, false, 1, 4},
                          {false, true, 1, 3},
                          {true, true, 1, 1},
                          {true, false, 0, 4}};
    RoverFrames frames;
    const Bytes epoch = frames.epoch(0);
    for (const Case& c : cases) {
        rtk_opts_t o = memory_opts();
        o.rov_format = c.format;
        ASSERT_NE(create(o), nullptr) << last_error;
        static int positioned;
        positioned = 0;
        g_process_rover_epoch_probe = [](app_ctx_t*, const rover_epoch_t*) { ++positioned; };
        EXPECT_EQ(status().state, 0);
        ASSERT_EQ(rtk_start(ctx), 0);
        // A context that is already started refuses a second start and goes on working, as the
        // checks below show.
        EXPECT_EQ(rtk_start(ctx), -1);
        if (c.rov) rtk_feed_rov(ctx, epoch.data(), static_cast<int>(epoch.size()));
        // Three bytes are enough: the state depends on corrections having arrived, not on their
        // being decodable.
        if (c.corr) rtk_feed_corr(ctx, epoch.data(), 3);
        const uint32_t want_rov = c.rov ? static_cast<uint32_t>(epoch.size()) : 0;
        // The byte counts and the state are polled together in one status, because the worker
        // updates them in its own time.
        EXPECT_TRUE(eventually([&] {
            const rtk_status_t s = status();
            return s.rov_bytes == want_rov && s.corr_bytes == (c.corr ? 3u : 0u) && s.state == c.want;
        })) << c.rov
            << c.corr << c.format << " state " << status().state;
        EXPECT_EQ(status().running, 1);
        rtk_stop(ctx);
        EXPECT_EQ(status().state, 0);
        EXPECT_EQ(status().running, 0);
        // Rover bytes in a format other than 1 are counted but thrown away, so no epoch is
        // positioned.
        EXPECT_EQ(positioned, c.rov && c.format == 1 ? 1 : 0);
        rtk_stop(ctx);  // a second stop does nothing
        rtk_destroy(ctx);
        ctx = nullptr;
    }
}

TEST_F(PrtkFeed, TwoFileInputsEndTheWorker) {
    RoverFrames frames;
    Bytes rover;
    for (int k = 0; k < 3; ++k) append(rover, frames.epoch(k));
    write("rover.rtcm3", std::string(rover.begin(), rover.end()));
    // The content only has to be counted, and 500 bytes make the expected total easy to check.
    write("corr.l6", std::string(500, '\x55'));
    rtk_opts_t o = memory_opts();
    o.rov_strtype = o.corr_strtype = 2;
    o.rov_path = "rover.rtcm3";
    o.corr_path = "corr.l6";
    ASSERT_NE(create(o), nullptr) << last_error;
    static int positioned;
    positioned = 0;
    g_process_rover_epoch_probe = [](app_ctx_t*, const rover_epoch_t*) { ++positioned; };
    ASSERT_EQ(rtk_start(ctx), 0);
    // Nobody calls the stop here: once both files are read to the end the worker finishes by
    // itself, and the status reports it as no longer running.
    ASSERT_TRUE(eventually([&] { return status().running == 0; }));
    const rtk_status_t s = status();
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.rov_bytes, rover.size());
    EXPECT_EQ(s.corr_bytes, 500u);
    EXPECT_EQ(positioned, 3);
    EXPECT_EQ(rtk_start(ctx), -1);  // still marked running until stopped
    rtk_stop(ctx);
    // After the stop the same context can be started again. Its files are already used up, so the
    // worker ends by itself once more.
    EXPECT_EQ(rtk_start(ctx), 0);
    ASSERT_TRUE(eventually([&] { return status().running == 0; }));
}

// A fatal stop, or a decoder's exception (here the one a 64-bit conversion of a wide mask throws),
// reaches the host as the error state with its message on the error output; the process goes on.
TEST_F(PrtkFeed, AFatalStopOrAnExceptionInTheWorkerEndsItInTheErrorState) {
    struct Case {
        const char* name;
        void (*probe)(app_ctx_t*, const rover_epoch_t*);
        const char* message;
    } cases[] = {
        {"fatal stop",
         [](app_ctx_t*, const rover_epoch_t*) { fatal_error_exit("out of memory in the test\n"); },
         "out of memory in the test"},
        {"exception",
         [](app_ctx_t*, const rover_epoch_t*) { throw std::overflow_error("_Base_bitset::_M_do_to_ullong"); },
         "PANIC in rtk worker: _Base_bitset::_M_do_to_ullong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoverFrames frames;
        const Bytes epoch = frames.epoch(0);
        ASSERT_NE(create(memory_opts()), nullptr) << last_error;
        // The probe runs on the worker's thread while it handles an epoch, so the failure starts
        // exactly where a real one in the positioning would.
        g_process_rover_epoch_probe = c.probe;
        ASSERT_EQ(rtk_start(ctx), 0);
        // Capturing has to begin before the feed, because the epoch is what sets off the failure
        // and its message.
        testing::internal::CaptureStderr();
        rtk_feed_rov(ctx, epoch.data(), static_cast<int>(epoch.size()));
        // The result is stored and checked only after the capture is closed. A failed assertion
        // leaves the test at once and would otherwise keep the error output captured for the tests
        // after it.
        const bool ended = eventually([&] { return status().running == 0; });
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        // State 5 stays visible after the worker has ended, so a host can tell a failure from a
        // normal end, which gives 0.
        EXPECT_EQ(status().state, 5);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        rtk_stop(ctx);
        rtk_destroy(ctx);
        ctx = nullptr;
    }
}

class PrtkStatus : public PrtkDirTest {};

TEST_F(PrtkStatus, PositionAccuracyAndMotionAgainstProjAndPython) {
    ASSERT_NE(create(memory_opts()), nullptr) << last_error;
    EXPECT_EQ(rtk_get_status(ctx, nullptr), -1);
    rtk_status_t s{};
    EXPECT_EQ(rtk_get_status(nullptr, &s), -1);

    const double rr[3] = {-3957199.237, 3310205.124, 3737911.512};
    const double vel[3] = {1.5, -0.7, 2.25};
    // The order is xx, yy, zz, xy, yz, zx, as fill_solution reads it; the off-diagonal terms are
    // not zero, so a swapped pair would change the accuracies.
    const float qr[6] = {0.04f, 0.09f, 0.0625f, 0.01f, -0.02f, 0.015f};
    const gnss_time_t t = gps_week_to_time(2448, 100000.25);
    // Offsets of 3000 and 4000 m on two axes make a baseline of exactly 5000 m.
    ctx->popt.rb[0] = rr[0] + 3000.0;
    ctx->popt.rb[1] = rr[1] - 4000.0;
    ctx->popt.rb[2] = rr[2];
    {
        // The snapshot is written under the same mutex that rtk_get_status takes to copy it.
        std::lock_guard lock(ctx->mutex);
        ctx->snapshot.sol_stat = 1;
        ctx->snapshot.time = t;
        std::memcpy(ctx->snapshot.rr, rr, sizeof rr);
        std::memcpy(ctx->snapshot.rr + 3, vel, sizeof vel);
        std::memcpy(ctx->snapshot.qr, qr, sizeof qr);
        ctx->snapshot.ns = 9;
        ctx->snapshot.nobs = 17;
        ctx->snapshot.ratio = 3.5f;
        ctx->snapshot.age = 1.25f;
    }
    s = status();
    EXPECT_EQ(s.week, 2448);
    EXPECT_DOUBLE_EQ(s.tow, 100000.25);
    // A quarter second is exact in binary, so the sum of whole seconds and fraction can be
    // compared without a wide tolerance.
    EXPECT_DOUBLE_EQ(s.epoch_time_gpst, static_cast<double>(t.time) + 0.25);
    EXPECT_EQ(s.sol_ns, 9);
    EXPECT_EQ(s.sol_nobs, 17);
    EXPECT_FLOAT_EQ(s.sol_ratio, 3.5f);
    EXPECT_EQ(s.pdop, 0.0);
    EXPECT_DOUBLE_EQ(s.baseline_m, 5000.0);

    char cmd[256];
    // The inverse cart step turns earth-centred metres into longitude, latitude and height, in
    // that order and in degrees. The status has the latitude first and in radians, so the checks
    // below swap and scale.
    std::snprintf(cmd, sizeof cmd, "echo %.4f %.4f %.4f | cct -d 12 +proj=cart +ellps=WGS84 +inv", rr[0],
                  rr[1], rr[2]);
    double lon = 0, lat = 0, h = 0;
    // Without the tool the output is empty and fewer than three values are read, so the test stops
    // here with a clear reason.
    ASSERT_EQ(std::sscanf(run(cmd).c_str(), "%lf %lf %lf", &lon, &lat, &h), 3) << "cct (proj-bin) missing";
    EXPECT_NEAR(s.llh[0] * 57.29577951308232, lat, 1e-9);
    EXPECT_NEAR(s.llh[1] * 57.29577951308232, lon, 1e-9);
    EXPECT_NEAR(s.llh[2], h, 1e-4);

    // The same rotation, written independently in python3 from cct's latitude and longitude.
    std::snprintf(cmd, sizeof cmd,
                  "/usr/bin/python3 -c \"\nimport math\nla,lo=math.radians(%.15f),math.radians(%.15f)\n"
                  "E=[[-math.sin(lo),math.cos(lo),0],[-math.sin(la)*math.cos(lo),-math.sin(la)*math.sin(lo),"
                  "math.cos(la)],",
                  lat, lon);
    // The script is put together from pieces because the command buffer is reused for the next
    // one.
    std::string py = cmd;
    // The six terms are spread into a full symmetric matrix, with qr[3] for xy, qr[5] for zx and
    // qr[4] for yz, each appearing twice.
    std::snprintf(cmd, sizeof cmd,
                  "[math.cos(la)*math.cos(lo),math.cos(la)*math.sin(lo),math.sin(la)]]\n"
                  "P=[[%.6g,%.6g,%.6g],[%.6g,%.6g,%.6g],[%.6g,%.6g,%.6g]]\nv=[%g,%g,%g]\n",
                  qr[0], qr[3], qr[5], qr[3], qr[1], qr[4], qr[5], qr[4], qr[2], vel[0], vel[1], vel[2]);
    py += cmd;
    py +=
        "Q=[[sum(E[i][k]*P[k][l]*E[j][l] for k in range(3) for l in range(3)) for j in range(3)] for i in "
        "range(3)]\nu=[sum(E[i][k]*v[k] for k in range(3)) for i in range(3)]\n"
        "print(math.sqrt(abs(Q[0][0])+abs(Q[1][1])),math.sqrt(abs(Q[2][2])),math.hypot(u[0],u[1]),"
        "math.degrees(math.atan2(u[0],u[1]))%360)\n\"";
    double hacc = 0, vacc = 0, speed = 0, head = 0;
    ASSERT_EQ(std::sscanf(run(py).c_str(), "%lf %lf %lf %lf", &hacc, &vacc, &speed, &head), 4);
    // The covariance terms are floats and go to the script with six digits, 0.04f as 0.04, so the
    // accuracies agree less closely than the speed, which comes from doubles.
    EXPECT_NEAR(s.hacc, hacc, 1e-7);
    EXPECT_NEAR(s.vacc, vacc, 1e-7);
    EXPECT_NEAR(s.speed, speed, 1e-9);
    EXPECT_NEAR(s.head, head, 1e-7);
    EXPECT_GE(s.head, 0.0);
    EXPECT_LT(s.head, 360.0);

    // No velocity: no speed or heading. No solution or no position: only the epoch fields.
    std::memset(ctx->snapshot.rr + 3, 0, 3 * sizeof(double));
    s = status();
    EXPECT_EQ(s.speed, 0.0);
    EXPECT_EQ(s.head, 0.0);
    EXPECT_GT(s.hacc, 0.0);
    // Each half of the condition in rtk_get_status is tested alone: first no solution with a good
    // position, then a solution with a zero position. The order matters, because the second pass
    // wipes the position that the first one needs.
    for (int stat : {0, 1}) {
        ctx->snapshot.sol_stat = stat;
        if (stat == 1) std::memset(ctx->snapshot.rr, 0, 3 * sizeof(double));
        s = status();
        EXPECT_EQ(s.sol_stat, stat);
        EXPECT_EQ(s.week, 2448);
        EXPECT_EQ(s.sol_ns, 9);
        EXPECT_EQ(s.rr[0], 0.0);
        EXPECT_EQ(s.llh[0], 0.0);
        EXPECT_EQ(s.baseline_m, 0.0);
        EXPECT_EQ(s.hacc, 0.0);
        EXPECT_EQ(s.vacc, 0.0);
    }
}

TEST_F(PrtkStatus, SatelliteTableIsCutToTheCapacity) {
    ASSERT_NE(create(memory_opts()), nullptr) << last_error;
    rtk_sat_t rows[81];
    // An empty table is a success with 0 rows, different from the -1 of a refused call.
    EXPECT_EQ(rtk_get_satellites(ctx, rows, 81), 0);
    // The table is filled by hand, which works because no worker is started in this test.
    ctx->nsats = 12;
    for (int i = 0; i < 12; ++i) ctx->sats[i].prn = i + 1;
    // Of 12 satellites the first 5 are copied in table order, and the result is the number of rows
    // written, not the number available.
    EXPECT_EQ(rtk_get_satellites(ctx, rows, 5), 5);
    EXPECT_EQ(rows[4].prn, 5);
    EXPECT_EQ(rtk_get_satellites(ctx, rows, 81), 12);
    // A capacity of 0 is refused with -1, so a host cannot use it to ask for the size; rtk_max_sat
    // serves for that.
    EXPECT_EQ(rtk_get_satellites(ctx, rows, 0), -1);
    EXPECT_EQ(rtk_get_satellites(ctx, nullptr, 5), -1);
    EXPECT_EQ(rtk_get_satellites(nullptr, rows, 5), -1);
}

}  // namespace
}  // namespace korvane::clas
