/*
 * Checks the station, antenna and receiver decoders and the ECEF conversion against hand-set field
 * values and outside reference numbers. A test fills a field record or a raw bit writer,
 * parseFrame turns the bits into an RTCMMessage, and the decoder under test gives a record or an
 * error that is compared by its exact text. The tests share no state, only the tokyoStation
 * fixture, so they can run in any order. Changing an error text in the decoders means changing it
 * here too.
 */
#include "internal/rtcm/station.h"

#include <gtest/gtest.h>

#include "internal/rtcm/test_support.h"

namespace korvane::rtcm {
namespace {

using testing::antennaWriter;
using testing::parseFrame;
using testing::StationFields;
using testing::stationWriter;

// One fixture serves 1005 and 1006, since the writer sends the antenna height for 1006 only. The
// four adjacent system and reference flags alternate, so a decoder that reads them one bit off
// fails.
StationFields tokyoStation(int type) {
    StationFields s;
    s.type = type;
    s.station = 2003;
    s.itrf = 14;
    s.gps = true;
    s.glonass = false;
    s.galileo = true;
    s.refPoint = false;
    s.single = true;
    // Units are 0.0001 m, so this is -3961904.9396 m. All three coordinates need more than 32
    // bits, and the negative one also checks sign extension from 38 bits.
    s.x = -39619049396;
    s.y = 33489937769;
    s.z = 36982117689;
    // Both bits of this field, which sits between Y and Z, are set: a decoder that does not step
    // over them gets a wrong Z.
    s.quarterCycle = 3;
    s.antennaHeight = 15000;
    return s;
}

TEST(Station1005, DecodesCoordinates) {
    const RTCMMessage msg = parseFrame(stationWriter(tokyoStation(1005)));
    // The 1005 fields add up to 152 bits, or 19 bytes. Length counts the payload alone, without
    // the 3 header and 3 CRC bytes.
    ASSERT_EQ(msg.Length, 19);
    auto r = decodeStationCoordinates(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->StationID, 2003);
    EXPECT_EQ(r->ITRF, 14);
    EXPECT_TRUE(r->GPS);
    EXPECT_FALSE(r->GLONASS);
    EXPECT_TRUE(r->Galileo);
    EXPECT_FALSE(r->ReferencePoint);
    EXPECT_TRUE(r->SingleReceiver);
    EXPECT_DOUBLE_EQ(r->X, -3961904.9396);
    EXPECT_DOUBLE_EQ(r->Y, 3348993.7769);
    EXPECT_DOUBLE_EQ(r->Z, 3698211.7689);
    // Reference: PROJ cs2cs, geocentric WGS 84 -> geographic WGS 84.
    EXPECT_NEAR(r->Lat, 35.666334426021, 1e-9);
    EXPECT_NEAR(r->Lon, 139.792200977682, 1e-9);
    // 1e-9 degrees of latitude is about 0.1 mm on the ground, so the angle and height tolerances
    // ask for much the same accuracy.
    EXPECT_NEAR(r->Alt, 59.769893484190, 1e-4);
    EXPECT_EQ(r->String(), "Station 2003, Lat=35.66633443, Lon=139.79220098, Alt=59.770");
}

TEST(Station1006, AddsAntennaHeight) {
    const RTCMMessage msg = parseFrame(stationWriter(tokyoStation(1006)));
    auto r = decodeStationCoordinatesAlt(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_DOUBLE_EQ(r->AntennaHeight, 1.5);
    EXPECT_DOUBLE_EQ(r->Z, 3698211.7689);
    EXPECT_EQ(r->String(), "Station 2003, Lat=35.66633443, Lon=139.79220098, Alt=59.770, AntH=1.500");
    // The base decoder takes a 1006 too.
    EXPECT_TRUE(decodeStationCoordinates(&msg));
}

TEST(Station1005, ShortFrames) {
    // 9-byte frame (3-byte payload) is refused; 10 bytes decode with zero coordinates.
    const RTCMMessage nine = parseFrame(testing::BitWriter().u(1005, 12).u(1, 12));
    ASSERT_EQ(nine.Data.size(), 9u);
    EXPECT_EQ(decodeStationCoordinates(&nine).error().message(), "message too short for station coordinates");
    const RTCMMessage nine1006 = parseFrame(testing::BitWriter().u(1006, 12).u(1, 12));
    EXPECT_EQ(decodeStationCoordinatesAlt(&nine1006).error().message(),
              "message too short for station coordinates");

    const RTCMMessage ten = parseFrame(testing::BitWriter().u(1005, 12).u(1, 12).u(0xFF, 8));
    ASSERT_EQ(ten.Data.size(), 10u);
    auto r = decodeStationCoordinates(&ten);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ITRF, 63);  // bits 48-53 are inside the payload
    // X starts at frame bit 58 and the 4-byte payload ends at bit 56, so the coordinates lie
    // wholly outside it and read as zero.
    EXPECT_EQ(r->X, 0);
    EXPECT_EQ(r->Y, 0);
    EXPECT_EQ(r->Z, 0);
}

// The CRC bytes are never read as fields: a 1006 whose payload ends right before the antenna
// height reads a height of 0 whatever its CRC is.
TEST(Station1006, FieldsNeverReadTheCrc) {
    // A full 1006 payload is 168 bits, or 21 bytes, and the height fills the last two.
    auto payload = stationWriter(tokyoStation(1006)).bytes();
    payload.resize(19);  // drop the antenna height
    // Framing again after the cut gives a length and CRC that match the shorter payload. The CRC
    // bytes now stand where the height would be.
    const RTCMMessage msg = parseFrame(testing::frame(payload));
    auto r = decodeStationCoordinatesAlt(&msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AntennaHeight, 0);
}

TEST(Antenna, Descriptors) {
    {
        // An empty descriptor leaves just its zero counter, so the setup ID follows in the very
        // next byte.
        const RTCMMessage msg = parseFrame(antennaWriter(1007, 12, "", 42, ""));
        auto r = decodeAntennaDescriptor(&msg);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->StationID, 12);
        EXPECT_EQ(r->AntennaType, "");
        EXPECT_EQ(r->AntennaSetupID, 42);
    }
    {
        const RTCMMessage msg = parseFrame(antennaWriter(1008, 12, "ANT-MODEL 1234Z", 3, "SN001"));
        auto r = decodeAntennaDescriptorSerial(&msg);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->AntennaType, "ANT-MODEL 1234Z");
        EXPECT_EQ(r->AntennaSetupID, 3);
        EXPECT_EQ(r->AntennaSerial, "SN001");
        // The plain descriptor decoder takes a 1008 too.
        EXPECT_TRUE(decodeAntennaDescriptor(&msg));
    }
}

// A descriptor count that runs past the frame gives zero bytes for the missing characters.
TEST(Antenna, CountRunningPastTheFrame) {
    testing::BitWriter w;
    // The counter announces 200 characters but two are sent.
    w.u(1007, 12).u(1, 12).u(200, 8).u('A', 8).u('B', 8);
    const RTCMMessage msg = parseFrame(w);
    auto r = decodeAntennaDescriptor(&msg);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->AntennaType.size(), 200u);
    // The explicit length keeps the zero byte, where a plain literal would end after "AB".
    EXPECT_EQ(r->AntennaType.substr(0, 3), std::string("AB\0", 3));
    EXPECT_EQ(r->AntennaType.find_first_not_of('\0', 2), std::string::npos);
    // The setup ID would follow the 200 announced characters, far past the frame, so it reads as
    // zero as well.
    EXPECT_EQ(r->AntennaSetupID, 0);
}

TEST(ReceiverInfo1033, TextsInMessageOrder) {
    // The message sends the antenna texts before the receiver texts, while ReceiverInfo declares
    // the receiver first. The writer takes its arguments in message order.
    const RTCMMessage msg = parseFrame(testing::receiverInfoWriter(5, "", 0, "", "X", "1.0", ""));
    auto r = decodeReceiverInfo(&msg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->StationID, 5);
    EXPECT_EQ(r->AntennaType, "");
    EXPECT_EQ(r->AntennaSetupID, 0);
    EXPECT_EQ(r->AntennaSerial, "");
    EXPECT_EQ(r->ReceiverType, "X");
    EXPECT_EQ(r->ReceiverFirmware, "1.0");
    EXPECT_EQ(r->ReceiverSerial, "");

    const RTCMMessage full = parseFrame(testing::receiverInfoWriter(5, "AT", 7, "AS", "RT", "FW", "RS"));
    auto f = decodeReceiverInfo(&full);
    ASSERT_TRUE(f);
    // Each text is different, so one comparison of the joined string catches swapped fields and
    // wrong lengths.
    EXPECT_EQ(f->AntennaType + f->AntennaSerial + f->ReceiverType + f->ReceiverFirmware + f->ReceiverSerial,
              "ATASRTFWRS");
    EXPECT_EQ(f->AntennaSetupID, 7);
}

TEST(Station, WrongNumbersAndShortFrames) {
    const RTCMMessage m1007 = parseFrame(antennaWriter(1007, 1, "A", 1, ""));
    const RTCMMessage m1005 = parseFrame(stationWriter(tokyoStation(1005)));
    // The number 1008 is accepted by both antenna decoders, so this frame gets past their number
    // check and reaches the length check.
    const RTCMMessage shortAntenna = parseFrame(testing::BitWriter().u(1008, 12).u(1, 12));
    const RTCMMessage shortRx = parseFrame(testing::BitWriter().u(1033, 12).u(1, 12));
    EXPECT_EQ(decodeStationCoordinates(&m1007).error().message(), "not a station coordinates message");
    // A null message gives the same error as a wrong number.
    EXPECT_EQ(decodeStationCoordinates(nullptr).error().message(), "not a station coordinates message");
    EXPECT_EQ(decodeStationCoordinatesAlt(&m1005).error().message(),
              "not a station coordinates with height message");
    EXPECT_EQ(decodeAntennaDescriptor(&m1005).error().message(), "not an antenna descriptor message");
    // Acceptance runs one way: a 1007 has no serial number, so the serial decoder refuses it.
    EXPECT_EQ(decodeAntennaDescriptorSerial(&m1007).error().message(),
              "not an antenna descriptor and serial number message");
    EXPECT_EQ(decodeReceiverInfo(&m1007).error().message(), "not a receiver info message");
    EXPECT_EQ(decodeAntennaDescriptor(&shortAntenna).error().message(),
              "message too short for antenna descriptor");
    EXPECT_EQ(decodeAntennaDescriptorSerial(&shortAntenna).error().message(),
              "message too short for antenna descriptor");
    EXPECT_EQ(decodeReceiverInfo(&shortRx).error().message(), "message too short for receiver info");
}

// Reference values from PROJ's cs2cs (+proj=geocent +datum=WGS84 to +proj=longlat +datum=WGS84).
TEST(EcefToLla, AgreesWithProj) {
    struct Case {
        double x, y, z, lat, lon, h;
    };
    // The cases cover the equator, the pole, a point about 1.4 km from the polar axis, both signs
    // of each coordinate, and heights from -302 m to 50.9 km. At the pole x and y are both zero,
    // which breaks a height formula that divides by the cosine of the latitude.
    const Case cases[] = {
        {6378137.0, 0, 0, 0, 0, 0},
        {4027894.006, 307045.600, 4919474.910, 50.797815156969, 4.359215727333, 149.666387191974},
        {-2694045.0, -4293642.0, 3857878.0, 37.460237130526, -122.106209207602, -302.495544367470},
        {1130745.0, -4831375.0, 3994150.0, 39.020741342324, -76.827472890654, 69.523714380339},
        {-4052051.0, 4212836.0, -2545106.0, -23.670126138077, 133.885509261331, 602.718337525614},
        {0, 0, 6356752.314245179, 90, 0, 0},
        {1000, 1000, 6357000, 89.987338988077, 45, 247.842008692212},
        {4510731.0, 4510731.0, 0, 0, 45, 999.956416753121},
        {-1288398.0, -4721697.0, -4078625.0, -39.995064464226, -105.262600521259, 1648.064905577339},
        {5000000, -2000000, 3500000, 33.195883887228, -21.801409486352, 50852.171781015582},
    };
    for (const Case& c : cases) {
        // All cases fail on the same source lines, so the trace names the input point.
        SCOPED_TRACE(::testing::PrintToString(std::vector<double>{c.x, c.y, c.z}));
        const auto [lat, lon, h] = EcefToLla(c.x, c.y, c.z);
        EXPECT_NEAR(lat, c.lat, 1e-9);
        EXPECT_NEAR(lon, c.lon, 1e-9);
        EXPECT_NEAR(h, c.h, 1e-4);
    }
}

}  // namespace
}  // namespace korvane::rtcm
