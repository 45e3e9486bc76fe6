// RTCM 3 decoding entry point: one decoder per message number, chosen through a table, and the
// one-line summary that users see of every frame.
//
// What was checked against what (details in verification.md beside this file):
//   - every decoder (1001/1004 and the empty legacy records, 1005-1008, 1019, 1020, 1033, 1042,
//     1046, MSM1-7 of all five systems, the three SSR groups) against frames built in the tests
//     from the messages' field tables by an independent bit writer, with hand-computed values;
//   - CRC-24Q against the published check value CRC-24Q("123456789") = 0xCDE703;
//   - EcefToLla against reference points computed with PROJ's cs2cs;
//   - summaries and time texts against exact expected texts.
//   - framing, 1004 and the SSR 1059/1060 against gpsd's readings of real streams (testdata/).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "internal/base/error.h"
#include "internal/rtcm/ephemeris.h"
#include "internal/rtcm/legacy.h"
#include "internal/rtcm/message.h"
#include "internal/rtcm/msm.h"
#include "internal/rtcm/ssr.h"
#include "internal/rtcm/station.h"

namespace korvane::rtcm {

using Decoded = std::variant<ObservationData, StationCoordinates, StationCoordinatesAlt, AntennaDescriptor,
                             AntennaDescriptorSerial, GPSEphemeris, GLONASSEphemeris, ReceiverInfo,
                             BeiDouEphemeris, GalileoEphemeris, SSROrbitClockCorrection,
                             SSRCodeBiasCorrection, MSMData, SSRPhaseBiasCorrection>;

// Decodes `msg` by its number and always rewrites msg->Summary (also when decoding fails). A null
// message gives "nil message"; a number without a decoder gives an error of kind
// ErrUnsupportedMessageType reading "unsupported RTCM message type: type %d".
base::Result<Decoded> DecodeRTCMMessage(RTCMMessage* msg);
// Decodes message after message into one record, as a read loop does: the lists of an MSM record
// (satellites, signals, cells) and of a legacy observation record (1001-1004, 1009-1012) keep their
// storage from one such message to the next, whatever other messages come between, so a station's
// stream decodes without allocating. Owned by one task at a time.
class Decoder {
  public:
    // What Decode gives: success, or the error DecodeRTCMMessage would give. Errors are only written
    // out when asked for: on a live stream many frames can be of numbers without a decoder or be
    // refused, and a read loop only tells success from failure.
    class Status {
      public:
        Status() = default;
        Status(base::Status st) : ok_(st.has_value()) {
            if (!ok_) error_ = std::move(st.error());
        }
        static Status unsupported(std::int64_t type) {
            Status s;
            s.ok_ = false;
            s.unsupportedType_ = type;
            return s;
        }
        // A refusal whose text is fixed (a string literal, kept by pointer).
        static Status refused(const char* text) {
            Status s;
            s.ok_ = false;
            s.refusal_ = text;
            return s;
        }
        bool has_value() const { return ok_; }
        explicit operator bool() const { return ok_; }
        base::Error error() const;

      private:
        bool ok_ = true;
        std::optional<std::int64_t> unsupportedType_;
        const char* refusal_ = nullptr;
        base::Error error_;
    };

    // Decodes `msg` like DecodeRTCMMessage, msg.Summary rewritten in every case; on success the
    // record is record() until the next call.
    Status Decode(RTCMMessage& msg);
    // The same without the summary line, for callers that never show it: msg.Summary is left as it
    // was.
    Status DecodeRecord(RTCMMessage& msg);
    const Decoded& record() const { return record_; }

  private:
    Decoded record_;
    // Per kind of record, the storage (lists, texts) of the last record of that kind while record_
    // holds another kind.
    std::array<Decoded, std::variant_size_v<Decoded>> spares_;
};

// "GPS MSM7", "Station Coordinates XYZ", ..., "Unknown (%d)".
std::string GetMessageTypeDescription(std::int64_t type);

// Builds and stores msg.Summary from the decoded record, or from none (nullptr).
void updateSummaryFromDecoded(RTCMMessage& msg, const Decoded* decoded);
// The time text of a decoded record ("12:00:00.12"), none for records without a time.
std::optional<std::string> decodedTimeText(const RTCMMessage& msg, const Decoded* decoded);
// "sync=0"/"sync=1" for MSM and SSR records, none for the others.
std::optional<std::string> decodedSyncText(const Decoded* decoded);
// GPS time of day of an MSM epoch of the given system index.
std::string formatMSMEpoch(std::int64_t system, std::uint32_t epochMs);
// "hh:mm:ss.cc" of a number of seconds taken modulo one day.
std::string formatFromSecondsFloat(double seconds);

}  // namespace korvane::rtcm
