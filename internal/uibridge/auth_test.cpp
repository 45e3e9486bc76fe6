/*
 * Pins the handshake functions to fixed values, so that a changed label, separator or digit case
 * is noticed. The known-answer test uses constant nonces and proofs computed with the openssl
 * tool, while the nonce test draws real random ones.
 */
#include "internal/uibridge/auth.h"

#include <gtest/gtest.h>

#include <set>

namespace korvane::uibridge {
namespace {

// Computed once with:
//   printf '%s' 'korvane-ui000102...|a0a1...' | openssl dgst -sha256 -mac HMAC -macopt key:<token>
constexpr std::string_view kToken = "k0rvane-test-token-0123456789abcdef";
// Both nonces have the real length of 48 digits and count upwards from different starts, so a
// swapped or shortened nonce is easy to spot in a failure.
constexpr std::string_view kServerNonce = "000102030405060708090a0b0c0d0e0f1011121314151617";
constexpr std::string_view kClientNonce = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7";
constexpr std::string_view kClientProof = "e7b032e175f745696d99898149a5b448074328e28ec1a9b41b29dfb37e854814";
constexpr std::string_view kServerProof = "60a02ca277e2edaf5546c7214ffe6c753f22218f787ebba5f58ad1f1a469c70c";

TEST(AuthTest, ProofsMatchOpenSSLKnownAnswer) {
    // The message is checked on its own first, which tells a wrong layout from a wrong HMAC.
    EXPECT_EQ(proofMessage(kClientProofLabel, kServerNonce, kClientNonce),
              "korvane-ui000102030405060708090a0b0c0d0e0f1011121314151617|"
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7");
    EXPECT_EQ(authProof(kToken, proofMessage(kClientProofLabel, kServerNonce, kClientNonce)), kClientProof);
    EXPECT_EQ(authProof(kToken, proofMessage(kServerProofLabel, kServerNonce, kClientNonce)), kServerProof);
}

TEST(AuthTest, ProofComparisonIsExactText) {
    // The same proof in capitals stands for the same bytes but must be refused, since proofs are
    // compared as text.
    const std::string upper = [] {
        std::string s(kClientProof);
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }();
    EXPECT_TRUE(proofEqual(kClientProof, kClientProof));
    EXPECT_FALSE(proofEqual(kClientProof, upper));
    // A proof has 64 digits; a matching prefix of 63 and a matching start followed by one more
    // digit must both fail.
    EXPECT_FALSE(proofEqual(kClientProof, kClientProof.substr(0, 63)));
    EXPECT_FALSE(proofEqual(kClientProof, std::string(kClientProof) + "0"));
    EXPECT_FALSE(proofEqual(kClientProof, ""));
    EXPECT_FALSE(proofEqual(kClientProof, kServerProof));
}

TEST(AuthTest, NoncesAreFreshLowerHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto n = randomNonce();
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(n->size(), 48u);
        EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos) << *n;
        seen.insert(*n);
    }
    // The set drops duplicates, so eight entries mean that no nonce was repeated.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(AuthTest, TokenMinimum) {
    // 32 characters is the shortest accepted length and 31 the longest refused.
    EXPECT_TRUE(checkToken(std::string(32, 'a')));
    auto shortOne = checkToken(std::string(31, 'a'));
    ASSERT_FALSE(shortOne);
    EXPECT_EQ(shortOne.error().message(), "KORVANE_BRIDGE_TOKEN must contain at least 32 characters");
    EXPECT_FALSE(checkToken(""));
    EXPECT_EQ(trimSpace(" \t tok \r\n"), "tok");
    EXPECT_EQ(trimSpace(" \t "), "");
}

}  // namespace
}  // namespace korvane::uibridge
