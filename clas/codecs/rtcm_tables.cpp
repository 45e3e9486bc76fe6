// The signal tables that the RTCM 3 decoder and encoder share: MSM signal ids and SSR code-bias
// signal ids to observation-code texts, per system.
#include "clas/codecs/rtcm_internal.h"

namespace korvane::clas::rtcm_detail {
namespace {

// MSM signal ids 1-32 to code texts, per system.
const char* const kMsmSigGps[32] = {"",   "1C", "1P", "1W", "1Y", "1M", "", "2C", "2P", "2W", "2Y",
                                    "2M", "",   "",   "2S", "2L", "2X", "", "",   "",   "",   "5I",
                                    "5Q", "5X", "",   "",   "",   "",   "", "1S", "1L", "1X"};
// The slot for a signal id is id minus one, so id 2 reads position 1, "1C". An empty text marks an
// id with no code; it has to stay in place, because removing it would shift the ids behind it onto
// wrong codes.
const char* const kMsmSigGlo[32] = {"",   "1C", "1P", "", "", "", "", "2C", "2P", "", "3I",
                                    "3Q", "3X", "",   "", "", "", "", "",   "",   "", "",
                                    "",   "",   "",   "", "", "", "", "",   "",   ""};
const char* const kMsmSigGal[32] = {"",   "1C", "1A", "1B", "1X", "1Z", "",   "6C", "6A", "6B", "6X",
                                    "6Z", "",   "7I", "7Q", "7X", "",   "8I", "8Q", "8X", "",   "5I",
                                    "5Q", "5X", "",   "",   "",   "",   "",   "",   "",   ""};
const char* const kMsmSigQzs[32] = {"",   "1C", "", "",   "",   "",   "", "",   "6S", "6L", "6X",
                                    "",   "",   "", "2S", "2L", "2X", "", "",   "",   "",   "5I",
                                    "5Q", "5X", "", "",   "",   "",   "", "1S", "1L", "1X"};
const char* const kMsmSigSbs[32] = {"", "1C", "", "", "", "",   "",   "",   "", "", "", "", "", "", "", "",
                                    "", "",   "", "", "", "5I", "5Q", "5X", "", "", "", "", "", "", "", ""};
const char* const kMsmSigCmp[32] = {"", "1I", "1Q", "1X", "",   "", "", "6I", "6Q", "6X", "",
                                    "", "",   "7I", "7Q", "7X", "", "", "",   "",   "",   "",
                                    "", "",   "",   "",   "",   "", "", "",   "",   ""};

// In these SSR lists the signal id is itself the position, counted from 0, unlike the MSM tables:
// GPS id 15 is "5Q" and 16, "5X", is the last. Order therefore carries meaning, and a new code can
// only go at the end without renumbering others.
const char* const kModesGps[] = {"1C", "1P", "1W", "1Y", "1M", "2C", "2D", "2S", "2L",
                                 "2X", "2P", "2W", "2Y", "2M", "5I", "5Q", "5X"};
const char* const kModesGlo[] = {"1C", "1P", "2C", "2P"};
const char* const kModesGal[] = {"1A", "1B", "1C", "1X", "1Z", "5I", "5Q", "5X", "7I", "7Q",
                                 "7X", "8L", "8Q", "8X", "6A", "6B", "6C", "6X", "6Z"};
const char* const kModesQzs[] = {"1C", "1S", "1L", "2S", "2L", "2X", "5I",
                                 "5Q", "5X", "6S", "6L", "6X", "1X"};
const char* const kModesSbs[] = {"1C", "5I", "5Q", "5X"};
const char* const kModesCmp[] = {"1I", "1Q", "1X", "7I", "7Q", "7X", "6I", "6Q", "6X"};

// Takes the array by reference so that N is deduced from the initializer list; the reported length
// follows when a list grows, and passing a plain pointer does not compile.
template <int N>
constexpr int count_of(const char* const (&)[N]) {
    return N;
}

}  // namespace

// No length is returned: a non-null result has exactly 32 entries. A system without a table gives
// nullptr, so the result must be tested before it is indexed.
const char* const* msm_signal_table(int sys) {
    switch (sys) {
        case SYS_GPS:
            return kMsmSigGps;
        case SYS_GLO:
            return kMsmSigGlo;
        case SYS_GAL:
            return kMsmSigGal;
        case SYS_QZS:
            return kMsmSigQzs;
        case SYS_SBAS:
            return kMsmSigSbs;
        case SYS_CMP:
            return kMsmSigCmp;
        default:
            return nullptr;
    }
}

// Lengths differ per system, from 4 to 19, so the caller must bound the id with *n. Every branch
// writes through n, which therefore must not be null; the comma expression stores the length and
// then yields the table. An unknown system gives 0 and nullptr, so a loop up to *n does nothing.
const char* const* ssr_signal_table(int sys, int* n) {
    switch (sys) {
        case SYS_GPS:
            return *n = count_of(kModesGps), kModesGps;
        case SYS_GLO:
            return *n = count_of(kModesGlo), kModesGlo;
        case SYS_GAL:
            return *n = count_of(kModesGal), kModesGal;
        case SYS_QZS:
            return *n = count_of(kModesQzs), kModesQzs;
        case SYS_SBAS:
            return *n = count_of(kModesSbs), kModesSbs;
        case SYS_CMP:
            return *n = count_of(kModesCmp), kModesCmp;
        default:
            return *n = 0, nullptr;
    }
}

}  // namespace korvane::clas::rtcm_detail
