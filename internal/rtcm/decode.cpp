// Dispatch of RTCM 3 messages to their decoders.
#include "internal/rtcm/decode.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "internal/rtcm/errors.h"

namespace korvane::rtcm {
namespace {

using DecoderFn = Decoder::Status (*)(const RTCMMessage&, Decoded&);

// The alternative of Decoded that holds a Record.
template <typename Record, std::size_t I = 0>
constexpr std::size_t kindOf() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Decoded>, Record>) {
        return I;
    } else {
        return kindOf<Record, I + 1>();
    }
}

// The Record in `out`, made when `out` holds another kind.
template <typename Record>
Record& holder(Decoded& out) {
    if (auto* r = std::get_if<Record>(&out)) return *r;
    return out.emplace<Record>();
}

// Adapts a typed decoder of a record without lists or texts to the common signature.
template <auto Decode>
Decoder::Status into(const RTCMMessage& msg, Decoded& out) {
    auto r = Decode(&msg);
    if (!r) return base::Status(base::fail(std::move(r.error())));
    using Record = typename decltype(r)::value_type;
    out.emplace<Record>(std::move(*r));
    return {};
}

// Records with lists or texts are decoded in place: their storage is kept from one message of their
// kind to the next (see Decoder), so a station's or caster's stream decodes without allocating.
template <typename Record, base::Status (*DecodeInto)(const RTCMMessage&, Record&)>
Decoder::Status inPlace(const RTCMMessage& msg, Decoded& out) {
    return DecodeInto(msg, holder<Record>(out));
}

template <int SystemBit>
base::Status msmInto(const RTCMMessage& msg, MSMData& d) {
    return decodeMSMMessageInto(msg, SystemBit, d);
}

// The SSR decoders refuse a frame with a fixed text, which costs nothing until someone reads it.
template <typename Record, const char* (*DecodeInto)(const RTCMMessage&, Record&)>
Decoder::Status ssrOf(const RTCMMessage& msg, Decoded& out) {
    if (const char* refusal = DecodeInto(msg, holder<Record>(out))) return Decoder::Status::refused(refusal);
    return {};
}

struct Route {
    std::int64_t first;
    std::int64_t last;
    DecoderFn decode;
    std::size_t kind;  // the alternative of Decoded that the decoder fills
};

template <auto Decode>
constexpr Route plain(std::int64_t first, std::int64_t last) {
    using Record = typename decltype(Decode(nullptr))::value_type;
    return {first, last, into<Decode>, kindOf<Record>()};
}

template <typename Record, base::Status (*DecodeInto)(const RTCMMessage&, Record&)>
constexpr Route kept(std::int64_t first, std::int64_t last) {
    return {first, last, inPlace<Record, DecodeInto>, kindOf<Record>()};
}

template <typename Record, const char* (*DecodeInto)(const RTCMMessage&, Record&)>
constexpr Route ssr(std::int64_t first, std::int64_t last) {
    return {first, last, ssrOf<Record, DecodeInto>, kindOf<Record>()};
}

constexpr auto ssrOrbitClock = ssr<SSROrbitClockCorrection, decodeSSROrbitClockCorrectionInto>;
constexpr auto ssrCodeBias = ssr<SSRCodeBiasCorrection, decodeSSRCodeBiasInto>;

// Sorted by number; looked up by binary search.
constexpr Route kRoutes[] = {
    kept<ObservationData, decodeLegacyInto>(1001, 1004),
    plain<decodeStationCoordinates>(1005, 1005),
    plain<decodeStationCoordinatesAlt>(1006, 1006),
    kept<AntennaDescriptor, decodeAntennaDescriptorInto>(1007, 1007),
    kept<AntennaDescriptorSerial, decodeAntennaDescriptorSerialInto>(1008, 1008),
    kept<ObservationData, decodeLegacyInto>(1009, 1012),
    plain<decodeGPSEphemeris>(1019, 1019),
    plain<decodeGLONASSEphemeris>(1020, 1020),
    kept<ReceiverInfo, decodeReceiverInfoInto>(1033, 1033),
    plain<decodeBeiDouEphemeris>(1042, 1042),
    plain<decodeGalileoEphemeris>(1046, 1046),
    // GPS orbit, clock, code biases, orbit and clock, URA, high-rate clock; then GLONASS's.
    ssrOrbitClock(1057, 1058),
    ssrCodeBias(1059, 1059),
    ssrOrbitClock(1060, 1064),
    ssrCodeBias(1065, 1065),
    ssrOrbitClock(1066, 1068),
    kept<MSMData, msmInto<kSystemGPS>>(1071, 1077),
    kept<MSMData, msmInto<kSystemGLONASS>>(1081, 1087),
    kept<MSMData, msmInto<kSystemGalileo>>(1091, 1097),
    kept<MSMData, msmInto<kSystemQZSS>>(1111, 1117),
    kept<MSMData, msmInto<kSystemBeiDou>>(1121, 1127),
    ssr<SSRPhaseBiasCorrection, decodeSSRPhaseBiasInto>(1265, 1270),
};

static_assert(std::ranges::is_sorted(kRoutes, {}, &Route::first));

const Route* findRoute(std::int64_t type) {
    const auto* it = std::ranges::upper_bound(kRoutes, type, {}, &Route::first);
    if (it == std::begin(kRoutes)) return nullptr;
    --it;
    return type <= it->last ? it : nullptr;
}

}  // namespace

base::Result<Decoded> DecodeRTCMMessage(RTCMMessage* msg) {
    if (msg == nullptr) return base::fail(nilMessage());
    Decoded d;
    const Route* route = findRoute(msg->Type);
    const Decoder::Status st =
        route != nullptr ? route->decode(*msg, d) : Decoder::Status::unsupported(msg->Type);
    updateSummaryFromDecoded(*msg, st ? &d : nullptr);
    if (!st) return base::fail(st.error());
    return d;
}

base::Error Decoder::Status::error() const {
    if (unsupportedType_) return unsupportedMessageType(*unsupportedType_);
    if (refusal_ != nullptr) return base::Error(refusal_);
    return error_;
}

Decoder::Status Decoder::DecodeRecord(RTCMMessage& msg) {
    const Route* route = findRoute(msg.Type);
    if (route == nullptr) return Status::unsupported(msg.Type);
    // A record with lists or texts steps aside for another kind of message instead of being destroyed
    // by it, and the next record of its kind takes its storage back.
    if (record_.index() != route->kind) {
        spares_[record_.index()] = std::move(record_);
        record_ = std::move(spares_[route->kind]);
    }
    return route->decode(msg, record_);
}

Decoder::Status Decoder::Decode(RTCMMessage& msg) {
    Status st = DecodeRecord(msg);
    updateSummaryFromDecoded(msg, st ? &record_ : nullptr);
    return st;
}

}  // namespace korvane::rtcm
