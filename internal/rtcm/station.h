// Station, antenna and receiver messages: 1005, 1006, 1007, 1008, 1033.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/base/error.h"
#include "internal/rtcm/message.h"

namespace korvane::rtcm {

struct StationCoordinates {
    std::uint16_t StationID = 0;
    std::uint8_t ITRF = 0;
    bool GPS = false;
    bool GLONASS = false;
    bool Galileo = false;
    bool ReferencePoint = false;
    bool SingleReceiver = false;
    double X = 0, Y = 0, Z = 0;  // ECEF, metres
    double Lat = 0, Lon = 0;     // WGS-84, degrees
    double Alt = 0;              // WGS-84 ellipsoidal height, metres

    // "Station %d, Lat=%.8f, Lon=%.8f, Alt=%.3f"
    std::string String() const;
    // The same text appended to `out`.
    void appendTo(fmt::memory_buffer& out) const;
};

struct StationCoordinatesAlt : StationCoordinates {
    double AntennaHeight = 0;  // metres

    // "Station %d, Lat=%.8f, Lon=%.8f, Alt=%.3f, AntH=%.3f"
    std::string String() const;
    void appendTo(fmt::memory_buffer& out) const;
};

struct AntennaDescriptor {
    std::uint16_t StationID = 0;
    std::uint8_t AntennaSetupID = 0;
    std::string AntennaType;
};

struct AntennaDescriptorSerial : AntennaDescriptor {
    std::string AntennaSerial;
};

struct ReceiverInfo {
    std::uint16_t StationID = 0;
    std::string ReceiverType;
    std::string ReceiverFirmware;
    std::string ReceiverSerial;
    std::string AntennaType;
    std::string AntennaSerial;
    std::uint8_t AntennaSetupID = 0;
};

base::Result<StationCoordinates> decodeStationCoordinates(const RTCMMessage* msg);
base::Result<StationCoordinatesAlt> decodeStationCoordinatesAlt(const RTCMMessage* msg);
base::Result<AntennaDescriptor> decodeAntennaDescriptor(const RTCMMessage* msg);
base::Result<AntennaDescriptorSerial> decodeAntennaDescriptorSerial(const RTCMMessage* msg);
base::Result<ReceiverInfo> decodeReceiverInfo(const RTCMMessage* msg);
// The same into an existing record, whose texts keep their storage.
base::Status decodeAntennaDescriptorInto(const RTCMMessage& msg, AntennaDescriptor& out);
base::Status decodeAntennaDescriptorSerialInto(const RTCMMessage& msg, AntennaDescriptorSerial& out);
base::Status decodeReceiverInfoInto(const RTCMMessage& msg, ReceiverInfo& out);

// ECEF (metres) to WGS-84 (latitude and longitude in degrees, ellipsoidal height in metres), one
// step of Bowring's method.
std::tuple<double, double, double> EcefToLla(double x, double y, double z);

}  // namespace korvane::rtcm
