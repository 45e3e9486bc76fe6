// Caster source tables: one fetch of a caster's table and its mountpoint ("STR") records.
//
// A table looks like this on the wire:
//   SOURCETABLE 200 OK\r\n
//   Content-Type: text/plain\r\n
//   \r\n
//   STR;RTCM3EU;Europe;RTCM 3.2;1004(1),1005(10);2;GPS+GLO;EUREF;DEU;50.09;8.66;0;1;sNTRIP;none;B;N;5400;\r\n
//   CAS;caster.example;2101;Example;Org;0;DEU;50.12;8.68;;\r\n
//   ENDSOURCETABLE\r\n
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace korvane::stream {

// One STR record; the comment gives the field's position in the record (1 = "STR").
struct MountPoint {
    std::string Mountpoint;  // 2
    std::string Identifier;  // 3
    std::string Format;      // 4
    std::string NavSystem;   // 7
    std::string Country;     // 9
    double Lat = 0;          // 10
    double Lon = 0;          // 11
    int64_t Carrier = 0;     // 6
    bool NMEA = false;       // 12
    int64_t Bitrate = 0;     // 18
    std::string Auth;        // 16
    bool Fee = false;        // 17
    std::string Network;     // 8

    bool operator==(const MountPoint&) const = default;
};

// The record's JSON form in the "ntrip.sourcetable" event: "mountpoint", "identifier",
// "format", "nav_system", "country", "lat", "lon", "carrier", "nmea", "bitrate", "auth",
// "fee", "network", in that order (base::marshal).
const base::JsonRecord<MountPoint>& jsonRecord(const MountPoint*);

inline constexpr size_t kSourceTableMaxBytes = 4194304;
inline constexpr size_t kSourceTableMaxLine = 65536;  // with its line end
inline constexpr size_t kSourceTableMaxRecords = 4096;
inline constexpr std::chrono::seconds kSourceTableTimeout{15};

// Fetches and parses a caster's source table within `timeout` for the whole exchange
// (0 or negative: 15 s). The request carries the credentials only when `user` is set.
base::Result<std::vector<MountPoint>> FetchSourceTable(std::string_view host, int port, std::string_view user,
                                                       std::string_view password,
                                                       std::chrono::milliseconds timeout);

// The request, exactly as sent. With a user it carries credentials: never log it.
std::string buildSourceTableRequest(std::string_view host, int port, std::string_view user,
                                    std::string_view password);

// Reads up to n bytes into buf; 0 at the end of input.
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Reads a caster's reply to the end (or "ENDSOURCETABLE") and returns its records in table
// order. A read failure (the deadline included) is an error only when no record came before
// it; otherwise the records collected so far are the result.
base::Result<std::vector<MountPoint>> parseSourceTableResponse(const ByteReader& read);

// One "STR;..." line; no record for fewer than 3 fields or an empty mountpoint.
std::optional<MountPoint> parseSTRLine(std::string_view line);

}  // namespace korvane::stream
