// engine_probe: a test tool that prints the engine's results for given inputs, so that oracle
// scripts can compare them with independent computations. Not shipped.
//
// It reads one command per line from standard input ("name arg arg ...") and prints one result
// line per command; an unknown command or bad arguments print "error: <reason>". Each engine
// area adds its commands in a probe_<area>.cpp file and lists them in main.cpp.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::probe {

using Args = std::vector<std::string>;

struct Command {
    const char* name;
    const char* usage;
    // Writes the result line (without its line end) to out; returns false with a reason in out
    // when the arguments are bad.
    bool (*run)(const Args& args, std::string& out);
};

// Argument helpers: false when the text is not a whole number of the type.
bool arg_int(const std::string& text, int* v);
bool arg_int64(const std::string& text, int64_t* v);
bool arg_uint(const std::string& text, unsigned* v);
bool arg_double(const std::string& text, double* v);
bool arg_hex(const std::string& text, std::vector<unsigned char>* bytes);
std::string to_hex(const unsigned char* bytes, size_t n);

// Result helpers: bad() puts the reason into out and returns false (a command's bad arguments);
// put() appends numbers to out, blank-separated, with every digit a double carries.
bool bad(std::string& out, const char* why = "bad arguments");
void put(std::string& out, const double* v, int n);

// Commands of each area (listed in command_lists() of main.cpp).
const std::vector<Command>& numbering_commands();
const std::vector<Command>& estimation_commands();
const std::vector<Command>& frames_commands();
const std::vector<Command>& time_commands();
const std::vector<Command>& rtcm_commands();
const std::vector<Command>& options_commands();
const std::vector<Command>& solution_commands();
const std::vector<Command>& ephemeris_commands();
const std::vector<Command>& rtcm_encode_commands();
const std::vector<Command>& atmosphere_commands();
const std::vector<Command>& cssr_commands();
const std::vector<Command>& rinex_commands();
const std::vector<Command>& rinex_write_commands();
const std::vector<Command>& ubx_commands();
const std::vector<Command>& positioning_commands();
const std::vector<Command>& grid_commands();
const std::vector<Command>& vrs_commands();
const std::vector<Command>& ppprtk_commands();
const std::vector<Command>& run_commands();

}  // namespace korvane::probe
