/*
 * Supplies the pieces of the bridge's token handshake: a length check, fresh nonces, the message
 * to sign, its HMAC and the comparison. A proof is made by passing the result of `proofMessage` to
 * `authProof`, and the receiving end computes the same text and compares the two with
 * `proofEqual`. No state is kept between calls.
 */
#include "internal/uibridge/auth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "internal/base/format.h"

namespace korvane::uibridge {

base::Status checkToken(std::string_view token) {
    if (token.size() < kMinTokenLength) {
        return base::failf("KORVANE_BRIDGE_TOKEN must contain at least {} characters", kMinTokenLength);
    }
    return {};
}

base::Result<std::string> randomNonce() {
    std::array<std::uint8_t, kNonceBytes> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        unsigned long code = ERR_get_error();
        // This text stays in place when OpenSSL has queued no error code.
        char text[256] = "random source failed";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        return base::fail(base::Error(text));
    }
    std::string hex = base::hexLower(std::span<const std::uint8_t>(raw));
    // Wipes the raw bytes from the stack once the hexadecimal copy exists.
    OPENSSL_cleanse(raw.data(), raw.size());
    return hex;
}

std::string proofMessage(std::string_view label, std::string_view serverNonce, std::string_view clientNonce) {
    std::string m;
    m.reserve(label.size() + serverNonce.size() + kProofSeparator.size() + clientNonce.size());
    m.append(label).append(serverNonce).append(kProofSeparator).append(clientNonce);
    return m;
}

std::string authProof(std::string_view token, std::string_view message) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned len = 0;
    // An empty view may hold a null pointer, and OpenSSL can take a null key to mean "no new key".
    // A real address with length 0 avoids that.
    static const std::uint8_t empty = 0;
    const void* key = token.empty() ? static_cast<const void*>(&empty) : token.data();
    const auto* data = message.empty() ? &empty : reinterpret_cast<const std::uint8_t*>(message.data());
    HMAC(EVP_sha256(), key, static_cast<int>(token.size()), data, message.size(), mac.data(), &len);
    // The buffer has room for the largest digest; only the `len` bytes written, 32 for SHA-256,
    // become text.
    return base::hexLower(std::span<const std::uint8_t>(mac.data(), len));
}

bool proofEqual(std::string_view expected, std::string_view got) {
    // `CRYPTO_memcmp` reads the same number of bytes from both sides, so the lengths must match
    // first.
    if (expected.size() != got.size()) return false;
    if (expected.empty()) return true;
    return CRYPTO_memcmp(expected.data(), got.data(), expected.size()) == 0;
}

}  // namespace korvane::uibridge
