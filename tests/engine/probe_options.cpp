// Probe commands of the option table and options files: an options file loaded over the
// defaults, and what getsysopts makes of it. Results have 17 significant digits.
#include <fmt/format.h>

#include "clas/files/options.h"
#include "tests/engine/probe.h"

namespace korvane::probe {
namespace {

using namespace korvane::clas;

// The rover and base positions (ECEF m) and their sources after loading the file.
bool options_positions(const Args& a, std::string& out) {
    if (a.size() != 1) return out = "bad arguments", false;
    resetsysopts();
    if (!loadopts(a[0].c_str(), sysopts)) return out = "cannot open " + a[0], false;
    proc_options_t p;
    getsysopts(&p, nullptr, nullptr);
    out = fmt::format("{:.17g} {:.17g} {:.17g} {} {:.17g} {:.17g} {:.17g} {}", p.ru[0], p.ru[1], p.ru[2],
                      p.rover_pos_source, p.rb[0], p.rb[1], p.rb[2], p.base_pos_source);
    return true;
}

}  // namespace

const std::vector<Command>& options_commands() {
    static const std::vector<Command> list = {
        {"options_positions", "file", options_positions},
    };
    return list;
}

}  // namespace korvane::probe
