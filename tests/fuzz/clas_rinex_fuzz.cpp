// The RINEX header reader and the observation epoch reader over any bytes as a memory file.
// Besides crashes: every record names a satellite with an index, its codes are known code
// numbers, an epoch never gives more records than its buffer holds, and the header leaves
// every type list terminated.
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "clas/base/engine_state.h"
#include "clas/files/rinex_read.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace korvane::clas;

constexpr const char* kOptions[] = {"", "-SYS=GE", "-GL1W -EL1C", "-GL1C=0.25 -JL2X=-0.5", "-SYS= "};

void check_epoch(int n, const std::vector<obs_record_t>& buf) {
    FUZZ_CHECK(n >= -1 && n <= RNX_EPOCH_RECORDS);
    for (int i = 0; i < n; i++) {
        FUZZ_CHECK(buf[i].sat >= 1 && buf[i].sat <= SAT_COUNT);
        for (int s = 0; s < FREQ_SLOTS; s++) {
            FUZZ_CHECK(buf[i].code[s] <= OBS_CODE_COUNT);
            FUZZ_CHECK(buf[i].LLI[s] <= 3);
        }
    }
}

// Reads epochs until the end; a file of N bytes cannot hold more than N epochs.
void read_epochs(FILE* fp, const char* opt, double ver, const rinex_obs_types_t tobs, size_t size) {
    std::vector<obs_record_t> buf(RNX_EPOCH_RECORDS);
    int flag = 0;
    for (size_t calls = 0;; calls++) {
        FUZZ_CHECK(calls <= size + 1);
        const int n = read_obs_epoch(fp, opt, ver, tobs, &flag, buf.data());
        check_epoch(n, buf);
        if (n < 0) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const char* opt = kOptions[data[0] % (sizeof kOptions / sizeof kOptions[0])];
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');  // fmemopen needs a buffer of at least one byte
    engine_state_reset();

    auto nav = std::make_unique<nav_data_t>();
    station_info_t sta{};
    rinex_obs_types_t tobs = {};
    double ver = 0.0;
    char type = 0;
    int sys = 0, tsys = 0;
    FILE* fp = fmemopen(text.data(), text.size() - 1 ? text.size() - 1 : 1, "r");
    FUZZ_CHECK(fp != nullptr);
    const int stat = readrnxh(fp, &ver, &type, &sys, &tsys, tobs, nav.get(), &sta);
    FUZZ_CHECK(stat == 0 || stat == 1);
    for (int s = 0; s < RNX_SYSTEMS; s++) {
        bool ended = false;
        for (int i = 0; i < RNX_TYPES; i++) ended = ended || tobs[s][i][0] == '\0';
        FUZZ_CHECK(ended);
    }
    for (int i = 0; i < sta.phase_shift.n; i++) FUZZ_CHECK(sta.phase_shift.data[i].nsat >= 1);
    if (stat == 1) read_epochs(fp, opt, ver, tobs, size);
    std::fclose(fp);
    std::free(sta.phase_shift.data);

    // The epoch reader on its own, with type lists of both versions.
    rinex_obs_types_t fixed = {};
    const char* v3[] = {"C1C", "L1C", "D1C", "S1C", "C1W", "L1W", "C2W", "L2W", "C5X", "L5X"};
    for (int s = 0; s < RNX_SYSTEMS; s++) {
        for (int i = 0; i < 10; i++) std::strcpy(fixed[s][i], v3[i]);
    }
    for (double v : {2.11, 3.04}) {
        FILE* f = fmemopen(text.data(), text.size() - 1 ? text.size() - 1 : 1, "r");
        FUZZ_CHECK(f != nullptr);
        read_epochs(f, opt, v, fixed, size);
        std::fclose(f);
    }
    return 0;
}
