// Dispatch of RTCM 3 messages to their decoders.
#include "internal/rtcm/decode.h"

#include <algorithm>
#include <array>

#include "internal/rtcm/errors.h"

namespace korvane::rtcm {
namespace {

using DecoderFn = base::Status (*)(const RTCMMessage&, Decoded&);

// Adapts a typed decoder to the common signature.
template <auto Decode>
base::Status into(const RTCMMessage& msg, Decoded& out) {
    auto r = Decode(&msg);
    if (!r) return base::fail(std::move(r.error()));
    using Record = typename decltype(r)::value_type;
    out.emplace<Record>(std::move(*r));
    return {};
}

// MSMs, the bulk of a correction stream, decode in place (see Decoder).
template <int SystemBit>
base::Status msmOf(const RTCMMessage& msg, Decoded& out) {
    auto* d = std::get_if<MSMData>(&out);
    if (d == nullptr) d = &out.emplace<MSMData>();
    return decodeMSMMessageInto(msg, SystemBit, *d);
}

// Receiver texts are read into the record's strings, which keep their storage (see Decoder).
base::Status receiverInfoOf(const RTCMMessage& msg, Decoded& out) {
    auto* r = std::get_if<ReceiverInfo>(&out);
    if (r == nullptr) r = &out.emplace<ReceiverInfo>();
    return decodeReceiverInfoInto(msg, *r);
}

// Legacy observations (1001-1004, 1009-1012) likewise: their seven lists keep their storage.
base::Status legacyOf(const RTCMMessage& msg, Decoded& out) {
    auto* d = std::get_if<ObservationData>(&out);
    if (d == nullptr) d = &out.emplace<ObservationData>();
    return decodeLegacyInto(msg, *d);
}

struct Route {
    std::int64_t first;
    std::int64_t last;
    DecoderFn decode;
};

// Sorted by number; looked up by binary search.
constexpr Route kRoutes[] = {
    {1001, 1004, legacyOf},
    {1005, 1005, into<decodeStationCoordinates>},
    {1006, 1006, into<decodeStationCoordinatesAlt>},
    {1007, 1007, into<decodeAntennaDescriptor>},
    {1008, 1008, into<decodeAntennaDescriptorSerial>},
    {1009, 1012, legacyOf},
    {1019, 1019, into<decodeGPSEphemeris>},
    {1020, 1020, into<decodeGLONASSEphemeris>},
    {1033, 1033, receiverInfoOf},
    {1042, 1042, into<decodeBeiDouEphemeris>},
    {1046, 1046, into<decodeGalileoEphemeris>},
    {1057, 1062, into<decodeSSROrbitClockCorrection>},
    {1063, 1068, into<decodeSSRCodeBias>},
    {1071, 1077, msmOf<kSystemGPS>},
    {1081, 1087, msmOf<kSystemGLONASS>},
    {1091, 1097, msmOf<kSystemGalileo>},
    {1111, 1117, msmOf<kSystemQZSS>},
    {1121, 1127, msmOf<kSystemBeiDou>},
    {1265, 1270, into<decodeSSRPhaseBias>},
};

static_assert(std::ranges::is_sorted(kRoutes, {}, &Route::first));

DecoderFn findDecoder(std::int64_t type) {
    const auto* it = std::ranges::upper_bound(kRoutes, type, {}, &Route::first);
    if (it == std::begin(kRoutes)) return nullptr;
    --it;
    return type <= it->last ? it->decode : nullptr;
}

bool isMSM(DecoderFn decode) {
    for (const DecoderFn m : {msmOf<kSystemGPS>, msmOf<kSystemGLONASS>, msmOf<kSystemGalileo>,
                              msmOf<kSystemQZSS>, msmOf<kSystemBeiDou>}) {
        if (decode == m) return true;
    }
    return false;
}

base::Status decodeInto(DecoderFn decode, RTCMMessage& msg, Decoded& out) {
    if (decode == nullptr) {
        updateSummaryFromDecoded(msg, nullptr);
        return base::fail(unsupportedMessageType(msg.Type));
    }
    auto st = decode(msg, out);
    updateSummaryFromDecoded(msg, st ? &out : nullptr);
    return st;
}

}  // namespace

base::Result<Decoded> DecodeRTCMMessage(RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    Decoded d;
    if (auto st = decodeInto(findDecoder(msg->Type), *msg, d); !st) return base::fail(std::move(st.error()));
    return d;
}

base::Error Decoder::Status::error() const {
    return unsupportedType_ ? unsupportedMessageType(*unsupportedType_) : error_;
}

namespace {

// A record with lists or texts steps aside for another kind of message instead of being destroyed
// by it; what stays in `record` is a record without storage, so that the next record of the kind
// finds its storage in `spare`.
template <typename Record>
void park(Decoded& record, Record& spare, bool next) {
    auto* held = std::get_if<Record>(&record);
    if (held == nullptr || next) return;
    spare = std::move(*held);
    record.emplace<StationCoordinates>();
}

template <typename Record>
void unpark(Decoded& record, Record& spare, bool next) {
    if (next && !std::holds_alternative<Record>(record)) record.emplace<Record>(std::move(spare));
}

}  // namespace

Decoder::Status Decoder::Decode(RTCMMessage& msg) {
    const DecoderFn decode = findDecoder(msg.Type);
    const bool msm = decode != nullptr && isMSM(decode);
    const bool receiverInfo = decode == receiverInfoOf;
    const bool legacy = decode == legacyOf;
    park(record_, spareMSM_, msm);
    park(record_, spareReceiverInfo_, receiverInfo);
    park(record_, spareObservations_, legacy);
    unpark(record_, spareMSM_, msm);
    unpark(record_, spareReceiverInfo_, receiverInfo);
    unpark(record_, spareObservations_, legacy);
    if (decode == nullptr) {
        updateSummaryFromDecoded(msg, nullptr);
        return Status::unsupported(msg.Type);
    }
    return decodeInto(decode, msg, record_);
}

}  // namespace korvane::rtcm
