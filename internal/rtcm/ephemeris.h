// Broadcast ephemeris messages: 1019 (GPS), 1020 (GLONASS), 1042 (BeiDou), 1046 (Galileo I/NAV).
//
// Angles in radians, angular rates in rad/s, clock terms in s, s/s and s/s^2, harmonic terms in
// metres or radians, times of clock and ephemeris in seconds of the week (GLONASS Tb: of the day).
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/rtcm/message.h"

namespace korvane::rtcm {

struct GPSEphemeris {
    std::uint8_t SatID = 0;
    std::uint16_t Week = 0;  // the message's 10-bit week
    std::uint8_t SvAccuracy = 0;
    std::uint8_t CodeOnL2 = 0;
    double IDOT = 0;
    std::uint8_t IODE = 0;
    std::uint32_t Toc = 0;
    double Af2 = 0, Af1 = 0, Af0 = 0;
    std::uint16_t IODC = 0;
    double Crs = 0, DeltaN = 0, M0 = 0, Cuc = 0, Eccentricity = 0, Cus = 0, SqrtA = 0;
    std::uint32_t Toe = 0;
    double Cic = 0, Omega0 = 0, Cis = 0, Inclination = 0, Crc = 0, Omega = 0, OmegaDot = 0, TGD = 0;
    std::uint8_t SvHealth = 0;
    bool L2PDataFlag = false;
    bool FitInterval = false;
};

struct BeiDouEphemeris {
    std::uint8_t SatID = 0;
    std::uint16_t Week = 0;
    std::uint8_t SvHealth = 0, AODE = 0, AODC = 0;
    std::uint32_t Toc = 0;
    double Af0 = 0, Af1 = 0, Af2 = 0, Crs = 0, DeltaN = 0, M0 = 0, Cuc = 0, Eccentricity = 0, Cus = 0,
           SqrtA = 0;
    std::uint32_t Toe = 0;
    double Cic = 0, Omega0 = 0, Cis = 0, Inclination = 0, Crc = 0, Omega = 0, OmegaDot = 0, IDOT = 0,
           TGD1 = 0, TGD2 = 0;
};

struct GalileoEphemeris {
    std::uint8_t SatID = 0;
    std::uint16_t Week = 0;
    std::uint16_t IODNav = 0;
    std::uint8_t SvHealth = 0;  // the message's signal-in-space accuracy index
    double BGD_E1E5a = 0, BGD_E1E5b = 0;
    std::uint8_t E5aHS = 0, E5bHS = 0, E1BHS = 0;  // E5a: F/NAV only, stays 0 here
    bool E5aDataValidity = false, E5bDataValidity = false, E1BDataValidity = false;
    std::uint32_t Toc = 0;
    double Af0 = 0, Af1 = 0, Af2 = 0, Crs = 0, DeltaN = 0, M0 = 0, Cuc = 0, Eccentricity = 0, Cus = 0,
           SqrtA = 0;
    std::uint32_t Toe = 0;
    double Cic = 0, Omega0 = 0, Cis = 0, Inclination = 0, Crc = 0, Omega = 0, OmegaDot = 0, IDOT = 0;
};

struct GLONASSEphemeris {
    std::uint8_t SatID = 0;
    std::int8_t FreqNum = 0;     // frequency channel number, -7 to +24
    std::uint8_t DayNumber = 0;  // not carried by 1020: stays 0
    std::uint32_t Tb = 0;        // seconds of the day
    bool SvHealth = false, P1 = false, P2 = false, P3 = false, P4 = false;
    double X = 0, Y = 0, Z = 0;     // km
    double VX = 0, VY = 0, VZ = 0;  // km/s
    double AX = 0, AY = 0, AZ = 0;  // km/s^2
    double GammaN = 0;
    double TauN = 0, DeltaTauN = 0;  // s
    std::uint8_t En = 0;
    bool P = false;
    std::uint8_t FT = 0;
    std::uint16_t NT = 0;
    std::uint8_t N4 = 0;
    bool M = false;
    bool AvailabilityA = false;
    std::uint16_t NA = 0;
    double TauC = 0;             // s
    std::uint16_t N = 0;         // not carried by 1020: stays 0
    bool AvailabilityB = false;  // not carried by 1020: stays false
    double TauGPS = 0;           // s
};

base::Result<GPSEphemeris> decodeGPSEphemeris(const RTCMMessage* msg);
base::Result<GLONASSEphemeris> decodeGLONASSEphemeris(const RTCMMessage* msg);
base::Result<BeiDouEphemeris> decodeBeiDouEphemeris(const RTCMMessage* msg);
base::Result<GalileoEphemeris> decodeGalileoEphemeris(const RTCMMessage* msg);

}  // namespace korvane::rtcm
