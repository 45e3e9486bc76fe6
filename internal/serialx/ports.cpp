// The serial ports offered to the user.
#include <algorithm>
#include <filesystem>
#include <string_view>

#include "internal/serialx/serialx.h"

namespace korvane::serialx {
namespace {

// A Bluetooth serial port (what a Bluetooth receiver gives once bound) is a virtual tty: it has no
// device behind it in sysfs, only its class entry, which exists while it is bound.
constexpr std::string_view kBluetoothPrefix = "rfcomm";
constexpr std::string_view kPrefixes[] = {"ttyUSB", "ttyACM", "ttyS", kBluetoothPrefix};

bool offeredName(std::string_view name) {
    for (auto prefix : kPrefixes) {
        if (name.size() > prefix.size() && name.starts_with(prefix)) {
            auto rest = name.substr(prefix.size());
            return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
        }
    }
    return false;
}

// Natural order: ttyS2 before ttyS10.
bool naturalLess(std::string_view a, std::string_view b) {
    auto digitsAt = [](std::string_view s) {
        auto i = s.find_first_of("0123456789");
        return i == std::string_view::npos ? s.size() : i;
    };
    auto ia = digitsAt(a), ib = digitsAt(b);
    if (a.substr(0, ia) != b.substr(0, ib)) return a.substr(0, ia) < b.substr(0, ib);
    auto na = a.substr(ia), nb = b.substr(ib);
    if (na.size() != nb.size()) return na.size() < nb.size();
    return na < nb;
}

}  // namespace

base::Result<std::vector<std::string>> listPortsIn(const std::string& devRoot,
                                                   const std::string& sysTtyRoot) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(devRoot, ec);
    if (ec) return base::fail(base::sysError("read directory " + devRoot, ec.value()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!offeredName(name)) continue;
        // Only a name with a device behind it: a bare legacy node without hardware is skipped.
        std::error_code sec;
        const bool bluetooth = name.starts_with(kBluetoothPrefix);
        const fs::path entry = fs::path(sysTtyRoot) / name;
        if (!fs::exists(bluetooth ? entry : entry / "device", sec)) continue;
        names.push_back(std::move(name));
    }
    if (ec) return base::fail(base::sysError("read directory " + devRoot, ec.value()));
    std::sort(names.begin(), names.end(), naturalLess);
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& n : names) paths.push_back((fs::path(devRoot) / n).string());
    return paths;
}

base::Result<std::vector<std::string>> ListPorts() { return listPortsIn("/dev", "/sys/class/tty"); }

}  // namespace korvane::serialx
