// u-blox CFG command frames from one text line: the message name after "CFG-" and its
// field values separated by blanks.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clas/base/trace.h"
#include "clas/streams/stream.h"

namespace korvane::clas {
namespace {

// Codes start at 1, which leaves 0 free to end a field list. The digit is the width in bytes,
// except for S32, which is text of 32 bytes.
enum FieldType : uint8_t { U1 = 1, U2, U4, I1, I2, I4, R4, R8, S32 };

constexpr int kMaxFields = 32;
// Counts the message name too, so a line carries at most 31 values.
constexpr int kMaxTokens = 32;
constexpr int kTextSize = 1024;
constexpr int kS32Width = 32;

struct CfgMessage {
    const char* name;
    uint8_t id;
    FieldType fields[kMaxFields + 1];  // ends at the first 0
};

// The field lists of the CFG messages the command sender can build.
const CfgMessage kCfgMessages[] = {
    {"PRT", 0x00, {U1, U1, U2, U4, U4, U2, U2, U2, U2}},
    {"USB", 0x1B, {U2, U2, U2, U2, U2, U2, S32, S32, S32}},
    {"MSG", 0x01, {U1, U1, U1, U1, U1, U1, U1, U1}},
    {"NMEA", 0x17, {U1, U1, U1, U1}},
    {"RATE", 0x08, {U2, U2, U2}},
    {"CFG", 0x09, {U4, U4, U4, U1}},
    {"TP", 0x07, {U4, U4, I1, U1, U2, I2, I2, I4}},
    {"NAV2", 0x1A, {U1, U1, U2, U1, U1, U1, U1, I4, U1, U1, U1, U1,
                    U1, U1, U2, U2, U2, U2, U2, U1, U1, U2, U4, U4}},
    {"DAT", 0x06, {R8, R8, R4, R4, R4, R4, R4, R4, R4}},
    {"INF", 0x02, {U1, U1, U1, U1, U1, U1, U1, U1, U1, U1}},
    {"RST", 0x04, {U2, U1, U1}},
    {"RXM", 0x11, {U1, U1}},
    {"ANT", 0x13, {U2, U2}},
    {"FXN", 0x0E, {U4, U4, U4, U4, U4, U4, U4, U4}},
    {"SBAS", 0x16, {U1, U1, U1, U1, U4}},
    {"LIC", 0x80, {U2, U2, U2, U2, U2, U2}},
    {"TM", 0x10, {U4, U4, U4}},
    {"TM2", 0x19, {U1, U1, U2, U4, U4}},
    {"TMODE", 0x1D, {U4, I4, I4, I4, U4, U4, U4}},
    {"EKF", 0x12, {U1, U1, U1, U1, U4, U2, U2, U1, U1, U2}},
    {"GNSS", 0x3E, {U1, U1, U1, U1, U1, U1, U1, U1, U4}},
    {"ITFM", 0x39, {U4, U4}},
    {"LOGFILTER", 0x47, {U1, U1, U2, U2, U2, U4}},
    {"NAV5", 0x24, {U2, U1, U1, I4, U4, I1, U1, U2, U2, U2, U2, U1,
                    U1, U1, U1, U1, U1, U2, U1, U1, U1, U1, U1, U1}},
    {"NAVX5", 0x23, {U2, U2, U4, U1, U1, U1, U1, U1, U1, U1, U1, U1, U1,
                     U2, U1, U1, U1, U1, U1, U1, U1, U1, U1, U1, U2}},
    {"ODO", 0x1E, {U1, U1, U1, U1, U1, U1, U1, U1, U1}},
    {"PM2", 0x3B, {U1, U1, U1, U1, U4, U4, U4, U4, U2, U2}},
    {"PWR", 0x57, {U1, U1, U1, U1, U4}},
    {"RINV", 0x34, {U1, U1}},
    {"SMGR", 0x62, {U1, U1, U2, U2, U1, U1, U2, U2, U2, U2, U4}},
    {"TMODE2", 0x36, {U1, U1, U2, I4, I4, I4, U4, U4, U4}},
    {"TMODE3", 0x71, {U1, U1, U2, I4, I4, I4, U4, U4, U4}},
    {"TPS", 0x31, {U1, U1, U1, U1, I2, I2, U4, U4, U4, U4, I4, U4}},
    {"TXSLOT", 0x53, {U1, U1, U1, U1, U4, U4, U4, U4, U4}},
};

// The leading, optionally signed, decimal integer of the token (0 when there is none),
// as the low 32 bits of its two's complement.
uint32_t token_integer(const char* token) {
    const char* p = token;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;
    // Unsigned arithmetic wraps modulo 2^32 on overflow, so 4294967297 gives 1. The first
    // character that is not a digit ends the number.
    for (; *p >= '0' && *p <= '9'; p++) value = value * 10u + static_cast<uint32_t>(*p - '0');
    // Negating as unsigned gives the two's complement: "-2" becomes 0xFFFFFFFE, whose low bytes
    // are right for I1, I2 and I4 alike.
    return negative ? 0u - value : value;
}

// A decimal real read the same whatever the process locale.
double token_real(const char* token) {
    // Created on the first call and kept for the life of the process. Plain strtod would follow
    // LC_NUMERIC and, under a locale with a decimal comma, stop reading 6378137.5 at the point.
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (c_locale == static_cast<locale_t>(0)) return 0.0;
    return strtod_l(token, nullptr, c_locale);
}

// Stores the lowest byte first whatever the byte order of the host: 1000 in two bytes is E8 03.
// Higher bytes are dropped, which is how a value too large for its field is cut.
void put_le(uint8_t* p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes one field from the token (nullptr: a field without a token) and returns its size.
int put_field(uint8_t* p, FieldType type, const char* token) {
    switch (type) {
        case U1:
        case I1:
            put_le(p, token ? token_integer(token) : 0, 1);
            return 1;
        case U2:
        case I2:
            put_le(p, token ? token_integer(token) : 0, 2);
            return 2;
        case U4:
        case I4:
            put_le(p, token ? token_integer(token) : 0, 4);
            return 4;
        case R4: {
            float value = token ? static_cast<float>(token_real(token)) : 0.0f;
            uint32_t raw;
            // Copying the bit pattern avoids reading a float through an integer pointer; put_le
            // then fixes the byte order.
            memcpy(&raw, &value, sizeof raw);
            put_le(p, raw, 4);
            return 4;
        }
        case R8: {
            double value = token ? token_real(token) : 0.0;
            uint64_t raw;
            memcpy(&raw, &value, sizeof raw);
            put_le(p, raw, 8);
            return 8;
        }
        case S32: {
            // Blanks go in first, so a short token is padded, a missing one leaves 32 blanks, and
            // no terminating zero is written.
            memset(p, ' ', kS32Width);
            if (token) {
                size_t n = strlen(token);
                memcpy(p, token, n < kS32Width ? n : kS32Width);
            }
            return kS32Width;
        }
    }
    return 0;
}

}  // namespace

// Returns the frame length, or 0 with buff untouched when the text names no known message. No size
// is passed, so buff must hold the longest frame, 138 bytes: USB with 108 bytes in its fields, 22
// extra values and 8 bytes of framing.
int gen_ubx(const char* msg, uint8_t* buff) {
    trace_log(4, "gen_ubxf: msg=%s\n", msg);

    char text[kTextSize];
    // strtok_r writes into the text it splits, so it works on a copy; text past 1023 characters is
    // cut. The tokens point into this copy.
    snprintf(text, sizeof text, "%s", msg);
    char* tokens[kMaxTokens];
    int ntoken = 0;
    char* save = nullptr;
    // A run of blanks counts as one separator, so a value in the middle cannot be left out by
    // doubling the blank.
    for (char* p = strtok_r(text, " ", &save); p && ntoken < kMaxTokens; p = strtok_r(nullptr, " ", &save)) {
        tokens[ntoken++] = p;
    }
    if (ntoken == 0 || strncmp(tokens[0], "CFG-", 4) != 0) return 0;

    const CfgMessage* cfg = nullptr;
    for (const CfgMessage& row : kCfgMessages) {
        // The whole name has to match, case included; a prefix test would confuse TM with TM2 or
        // TMODE.
        if (strcmp(tokens[0] + 4, row.name) == 0) {
            cfg = &row;
            break;
        }
    }
    if (!cfg) return 0;

    // The payload is built in its final place, behind the six header bytes, which are filled in
    // once its length is known.
    uint8_t* payload = buff + 6;
    int len = 0;
    int k = 1;
    // Runs over the whole field list even when the tokens have run out, so the payload never falls
    // short of the message's full size.
    for (int i = 0; i < kMaxFields && cfg->fields[i]; i++, k++) {
        len += put_field(payload + len, cfg->fields[i], k < ntoken ? tokens[k] : nullptr);
    }
    // k carries on from the field loop, so what is left here are the values past the list, one
    // byte each.
    for (; k < ntoken; k++) len += put_field(payload + len, U1, tokens[k]);

    buff[0] = 0xB5;
    buff[1] = 0x62;
    buff[2] = 0x06;
    buff[3] = cfg->id;
    // The length counts the payload alone, without header or checksum: 6 for RATE with its three
    // U2 fields.
    put_le(buff + 4, static_cast<uint32_t>(len), 2);
    uint8_t ck_a = 0, ck_b = 0;
    // Both sums run modulo 256 from the class byte to the end of the payload, skipping the two
    // sync bytes, so the length must already be in place. Adding ck_a into ck_b after each byte
    // makes the result depend on byte order.
    for (int i = 2; i < 6 + len; i++) {
        ck_a = static_cast<uint8_t>(ck_a + buff[i]);
        ck_b = static_cast<uint8_t>(ck_b + ck_a);
    }
    buff[6 + len] = ck_a;
    buff[7 + len] = ck_b;
    int n = len + 8;
    if (trace_enabled(5)) {
        trace_log(5, "gen_ubx: buff=\n");
        trace_hex(5, buff, n);
    }
    return n;
}

}  // namespace korvane::clas
