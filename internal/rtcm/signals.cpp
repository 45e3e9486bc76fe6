/*
 * Turns a system index and a signal ID into a signal code, a display name or an accepted ID.
 * Constant tables list, per system, which IDs have a code and which codes have a display name. The
 * first lookup of a code or name joins them into one array indexed by system and ID, so later
 * lookups are a range check and an index. `msmSignalNames` walks a mask through that same lookup,
 * while `getSignalCode` bypasses the joined array and consults only the limits in `kSystems`.
 */
#include "internal/rtcm/signals.h"

#include <array>
#include <span>
#include <utility>

namespace korvane::rtcm {
namespace {

// `id` is used unchecked as an array index when the table is built, so each entry must lie in 1 to
// `kNumSignalIDs`.
struct CodeEntry {
    int id;
    std::string_view code;
};
// Keyed by code, not by ID: the text must equal a `CodeEntry` code of the same system exactly, or
// the name is never used.
struct NameEntry {
    std::string_view code;
    std::string_view name;
};

// Signal ID -> RTCM signal code, per system.
constexpr CodeEntry kGpsCodes[] = {{2, "1C"},  {3, "1P"},  {4, "1W"},  {8, "2C"},  {9, "2P"},
                                   {10, "2W"}, {15, "2S"}, {16, "2L"}, {17, "2X"}, {22, "5I"},
                                   {23, "5Q"}, {24, "5X"}, {30, "1S"}, {31, "1L"}, {32, "1X"}};
constexpr CodeEntry kGlonassCodes[] = {{2, "1C"}, {3, "1P"}, {8, "2C"}, {9, "2P"}};
constexpr CodeEntry kGalileoCodes[] = {{2, "1C"},  {3, "1A"},  {4, "1B"},  {5, "1X"},  {6, "1Z"},
                                       {8, "6C"},  {9, "6A"},  {10, "6B"}, {11, "6X"}, {12, "6Z"},
                                       {14, "7I"}, {15, "7Q"}, {16, "7X"}, {18, "8I"}, {19, "8Q"},
                                       {20, "8X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}};
constexpr CodeEntry kSbasCodes[] = {{2, "1C"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}};
constexpr CodeEntry kQzssCodes[] = {{2, "1C"},  {9, "6S"},  {10, "6L"}, {11, "6X"}, {15, "2S"},
                                    {16, "2L"}, {17, "2X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"},
                                    {30, "1S"}, {31, "1L"}, {32, "1X"}};
constexpr CodeEntry kBeidouCodes[] = {{2, "2I"},  {3, "2Q"},  {4, "2X"},  {8, "6I"},  {9, "6Q"},
                                      {10, "6X"}, {14, "7I"}, {15, "7Q"}, {16, "7X"}, {22, "5D"},
                                      {23, "5P"}, {24, "5X"}, {30, "1D"}, {31, "1P"}, {32, "1X"}};
constexpr CodeEntry kNavicCodes[] = {{22, "5A"}};

// Signal code -> display name, per system (SBAS has none).
constexpr NameEntry kGpsNames[] = {{"1C", "L1C"}, {"1P", "L1P"},  {"1W", "L1W"},  {"1S", "L1S"},
                                   {"1L", "L1L"}, {"1X", "L1X"},  {"2C", "L2C"},  {"2P", "L2P"},
                                   {"2W", "L2W"}, {"2S", "L2CM"}, {"2L", "L2CL"}, {"2X", "L2X"},
                                   {"5I", "L5I"}, {"5Q", "L5Q"},  {"5X", "L5X"}};
constexpr NameEntry kGlonassNames[] = {{"1C", "G1C"}, {"1P", "G1P"}, {"2C", "G2C"}, {"2P", "G2P"}};
constexpr NameEntry kGalileoNames[] = {{"1C", "E1C"},  {"1A", "E1A"},  {"1B", "E1B"},  {"1X", "E1X"},
                                       {"1Z", "E1Z"},  {"5I", "E5aI"}, {"5Q", "E5aQ"}, {"5X", "E5aX"},
                                       {"7I", "E5bI"}, {"7Q", "E5bQ"}, {"7X", "E5bX"}, {"8I", "E5I"},
                                       {"8Q", "E5Q"},  {"8X", "E5X"},  {"6A", "E6A"},  {"6B", "E6B"},
                                       {"6C", "E6C"},  {"6X", "E6X"},  {"6Z", "E6Z"}};
constexpr NameEntry kQzssNames[] = {{"1C", "L1C"}, {"1S", "L1S"}, {"1L", "L1L"}, {"1X", "L1X"}, {"2S", "L2S"},
                                    {"2L", "L2L"}, {"2X", "L2X"}, {"5I", "L5I"}, {"5Q", "L5Q"}, {"5X", "L5X"},
                                    {"6S", "L6S"}, {"6L", "L6L"}, {"6X", "L6X"}};
// Names cannot be shared between systems, because the same code differs in meaning: "2X" is "L2X"
// for GPS but "B1I+Q" here.
constexpr NameEntry kBeidouNames[] = {{"2I", "B1I"},   {"2Q", "B1Q"},   {"2X", "B1I+Q"}, {"6I", "B3I"},
                                      {"6Q", "B3Q"},   {"6X", "B3I+Q"}, {"7I", "B2I"},   {"7Q", "B2Q"},
                                      {"7X", "B2I+Q"}, {"5D", "B2aD"},  {"5P", "B2a"},   {"5X", "B2aX"},
                                      {"1D", "B1CD"},  {"1P", "B1C"},   {"1X", "B1CX"}};
constexpr NameEntry kNavicNames[] = {{"5A", "L5A"}};

struct SystemTables {
    std::span<const CodeEntry> codes;
    std::span<const NameEntry> names;
    int acceptedIDs;     // getSignalCode accepts 1..acceptedIDs
    int alsoAcceptedID;  // and this one (GPS 16), 0 for none
};

// The row position is the system index, so the rows must keep the order given in the header.
const SystemTables kSystems[kNumSystems] = {
    {kGpsCodes, kGpsNames, 11, 16},        {kGlonassCodes, kGlonassNames, 6, 0},
    {kGalileoCodes, kGalileoNames, 19, 0}, {kSbasCodes, {}, 4, 0},
    {kQzssCodes, kQzssNames, 12, 0},       {kBeidouCodes, kBeidouNames, 20, 0},
    {kNavicCodes, kNavicNames, 5, 0},
};

// Built once at start-up: code and full summary name of every (system, signal ID).
struct SignalTable {
    // Slot 0 of each row stays empty, which lets signal IDs index directly without subtracting 1.
    std::array<std::array<std::string_view, kNumSignalIDs + 1>, kNumSystems> code{};
    // Owns the joined strings that `signalName` hands out views of, so they must not change after
    // construction.
    std::array<std::array<std::string, kNumSignalIDs + 1>, kNumSystems> name{};

    SignalTable() {
        for (int sys = 0; sys < kNumSystems; ++sys) {
            for (const CodeEntry& c : kSystems[sys].codes) {
                code[sys][c.id] = c.code;
                // The bare code is the fallback when no display name matches: SBAS 22 stays "5I",
                // while GPS 15 has code "2S", finds "L2CM" and becomes "L2CM(2S)".
                std::string full(c.code);
                for (const NameEntry& n : kSystems[sys].names) {
                    if (n.code == c.code) {
                        full = std::string(n.name) + "(" + std::string(c.code) + ")";
                        break;
                    }
                }
                name[sys][c.id] = std::move(full);
            }
        }
    }
};

// Function-local so that no other start-up code can see it half-built.
const SignalTable& table() {
    // Initialised on the first call; the language makes concurrent first calls wait until the
    // constructor has finished.
    static const SignalTable t;
    return t;
}

// Must pass before either argument is cast to `std::size_t`, since a negative value would turn
// into a huge index.
bool validSignal(std::int64_t system, int signalID) {
    return system >= 0 && system < kNumSystems && signalID >= 1 && signalID <= kNumSignalIDs;
}

}  // namespace

std::string_view signalCode(std::int64_t system, int signalID) {
    if (!validSignal(system, signalID)) return {};
    return table().code[static_cast<std::size_t>(system)][static_cast<std::size_t>(signalID)];
}

// The view points into the static table, so callers may keep it without copying while the program
// runs.
std::string_view signalName(std::int64_t system, int signalID) {
    if (!validSignal(system, signalID)) return {};
    return table().name[static_cast<std::size_t>(system)][static_cast<std::size_t>(signalID)];
}

std::vector<std::string> msmSignalNames(std::int64_t system, std::uint32_t signalMask) {
    std::vector<std::string> names;
    if (system < 0 || system >= kNumSystems) return names;
    for (int id = 1; id <= kNumSignalIDs; ++id) {
        // ID 1 tests bit 31 and ID 32 tests bit 0; a mask of 0x40000000 therefore selects ID 2,
        // "L1C(1C)" for GPS.
        if ((signalMask & (std::uint32_t{1} << (kNumSignalIDs - id))) == 0) continue;
        const std::string_view name = signalName(system, id);
        // Set bits without a code are dropped, so the result can be shorter than the number of
        // bits set and its positions do not match signal cells.
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

std::int64_t getSignalCode(std::int64_t system, int signalIndex) {
    if (system < 0 || system >= kNumSystems) return 0;
    const SystemTables& t = kSystems[system];
    // The index counts from 0 and IDs from 1: for GPS, index 15 becomes ID 16 and is accepted
    // through `alsoAcceptedID`, while index 11 becomes 12 and gives 0.
    const int id = signalIndex + 1;
    if ((id >= 1 && id <= t.acceptedIDs) || (t.alsoAcceptedID != 0 && id == t.alsoAcceptedID)) return id;
    return 0;
}

}  // namespace korvane::rtcm
