// The bridge's challenge and answer: both ends prove knowledge of the shared token with
// HMAC-SHA-256 over the two nonces, each end over its own direction label, so a proof seen in
// one direction can never be replayed in the other.
//
//   client proof = HMAC(token, "korvane-ui"   + server nonce + "|" + client nonce)
//   server proof = HMAC(token, "korvane-core" + server nonce + "|" + client nonce)
//
// Proofs and nonces are lower-case hexadecimal and are compared as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace korvane::uibridge {

// Independent peers rely on these values; they never change.
inline constexpr std::string_view kClientProofLabel = "korvane-ui";
inline constexpr std::string_view kServerProofLabel = "korvane-core";
inline constexpr std::string_view kProofSeparator = "|";

// The token must be at least this long; shorter ones are refused outright.
inline constexpr std::size_t kMinTokenLength = 32;
// Nonces shorter than this are refused by both ends.
inline constexpr std::size_t kMinNonceLength = 32;
// Random bytes per nonce (48 hexadecimal digits).
inline constexpr std::size_t kNonceBytes = 24;

// Leading and trailing ASCII white space removed.
using base::trimSpace;

// Refuses a token shorter than kMinTokenLength: "KORVANE_BRIDGE_TOKEN must contain at least 32
// characters". The caller trims first.
base::Status checkToken(std::string_view token);

// 24 bytes from the secure random source as 48 lower-case hexadecimal digits.
base::Result<std::string> randomNonce();

// label + server nonce + separator + client nonce.
std::string proofMessage(std::string_view label, std::string_view serverNonce, std::string_view clientNonce);

// HMAC-SHA-256 keyed with the token's bytes, as 64 lower-case hexadecimal digits.
std::string authProof(std::string_view token, std::string_view message);

// True when `got` has the length of `expected` and equals it, compared in constant time.
bool proofEqual(std::string_view expected, std::string_view got);

}  // namespace korvane::uibridge
