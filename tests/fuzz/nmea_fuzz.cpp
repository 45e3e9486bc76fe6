// The NMEA framing check and every sentence parser on the same arbitrary line, as the
// core hands them each line read from the receiver.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/nmea/nmea.h"
#include "internal/nmea/sentences.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (auto s = nmea::ParseNMEA(line)) FUZZ_CHECK(s->Raw == line);
    FUZZ_CHECK(nmea::CalculateNMEAChecksum(line).size() == 2);
    (void)nmea::ParseGGA(line);
    if (auto rmc = nmea::ParseRMC(line)) (void)nmea::rmcStateQuality(rmc->State);
    (void)nmea::ParseGSA(line);
    (void)nmea::ParseGSV(line);
    (void)nmea::ParseGST(line);
    (void)nmea::ParseZDA(line);
    return 0;
}
