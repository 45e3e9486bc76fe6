// Test-side RTCM 3 frame writer (used by the tests and the benchmark, not by the library).
//
// Written from the messages' field tables, independently of the decoders: a plain bit writer, a
// bit-at-a-time CRC-24Q, and one builder per message kind that writes the fields in table order.
// A decoder test that round-trips through these builders therefore compares two independent
// readings of the same table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::rtcm::testing {

// Every field goes through bit(), which appends to the end, so the order of the calls is the
// layout of the message. Calls chain because each returns the writer. For example u(1005, 12).u(1,
// 12) gives the bytes 3E D0 01.
class BitWriter {
  public:
    // Unsigned field, most significant bit first; only the low `width` bits of v are written.
    BitWriter& u(std::uint64_t v, int width) {
        // The i < 64 test avoids an undefined shift: widths above 64 get leading zero bits.
        for (int i = width - 1; i >= 0; --i) bit(i < 64 && ((v >> i) & 1) != 0);
        return *this;
    }
    // Two's complement field.
    BitWriter& s(std::int64_t v, int width) { return u(static_cast<std::uint64_t>(v), width); }
    // Sign and magnitude field.
    BitWriter& sm(std::int64_t v, int width) {
        // The width includes the sign bit, so sm(-3, 5) writes 1 and then 0011. Zero is written
        // with a clear sign. The smallest 64-bit value must not be passed, as its negation
        // overflows.
        const std::uint64_t mag = static_cast<std::uint64_t>(v < 0 ? -v : v);
        bit(v < 0);
        return u(mag, width - 1);
    }
    // 8-bit character counter followed by the characters.
    BitWriter& text(const std::string& t) {
        // The counter has 8 bits, so the text must not be longer than 255 bytes: a longer one
        // would be written whole after a count cut to its low 8 bits.
        u(t.size(), 8);
        for (const char ch : t) u(static_cast<std::uint8_t>(ch), 8);
        return *this;
    }
    // A new zero byte is opened whenever the bit count reaches a multiple of 8, and bits then fill
    // it from the top. The ninth bit, with bits_ at 8, opens the second byte and lands on 0x80.
    // Bits not yet written stay zero, which gives the padding.
    BitWriter& bit(bool b) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
        ++bits_;
        return *this;
    }
    // Counts the bits written, without the padding in the last byte.
    int bits() const { return bits_; }
    // The payload, padded with zero bits to whole bytes.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    // bytes_ holds this count divided by 8, rounded up.
    int bits_ = 0;
};

// CRC-24Q one bit at a time, straight from the definition (polynomial 0x1864CFB).
inline std::uint32_t crc24qBitwise(const std::vector<std::uint8_t>& data) {
    // Starts at zero and has no final XOR.
    std::uint32_t crc = 0;
    for (const std::uint8_t byte : data) {
        for (int i = 7; i >= 0; --i) {
            const bool in = ((byte >> i) & 1) != 0;
            // The top bit must be read before the shift drops it. It stands for the polynomial's
            // bit 24, which is why the XOR below uses only the low 24 bits. For the single byte
            // 0x01, seven zero bits leave the register at 0 and the last one makes it 0x864CFB.
            const bool top = ((crc >> 23) & 1) != 0;
            crc = (crc << 1) & 0xFFFFFF;
            if (in != top) crc ^= 0x864CFB;
        }
    }
    return crc;
}

// D3, 6 reserved zero bits, 10-bit length, payload, CRC.
inline std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> f;
    f.push_back(0xD3);
    // The mask keeps the two high length bits and leaves the reserved bits zero. A 19-byte payload
    // gives 00 13. The length field tops out at 1023, so longer payloads cannot be described.
    f.push_back(static_cast<std::uint8_t>((payload.size() >> 8) & 0x03));
    f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    // Taken while f holds just the header and payload, as the CRC covers both but not itself.
    const std::uint32_t crc = crc24qBitwise(f);
    // The CRC goes out with its most significant byte first.
    f.push_back(static_cast<std::uint8_t>(crc >> 16));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
}
inline std::vector<std::uint8_t> frame(const BitWriter& w) { return frame(w.bytes()); }

// ---- MSM (message number, station, then the MSM header; blocks follow) ----

struct MsmSat {
    // Must be set to 1 or more: the mask shift in msmWriter is 64 minus this, and a shift by 64 is
    // undefined.
    int id = 0;  // mask position 1-64
    // Raw field values, unscaled. extInfo and roughRate are sent by MSM5 and MSM7 only.
    std::uint64_t roughInt = 0, extInfo = 0, roughMod = 0;
    std::int64_t roughRate = 0;
};
// Holds the fields of every MSM number; msmWriter picks those that the number carries and their
// widths. pr takes 15 or 20 bits, ph 22 or 24, lock 4 or 10, cnr 6 or 10.
struct MsmCell {
    std::int64_t pr = 0, ph = 0;
    std::uint64_t lock = 0;
    bool half = false;
    std::uint64_t cnr = 0;
    std::int64_t rate = 0;
};
// The caller keeps the lists consistent, as msmWriter does not check them. Two satellites and two
// signals need a cellMask of 4 entries, and with three of them set, cells must hold 3 entries.
struct MsmFields {
    int type = 1074;
    int station = 0;
    std::uint32_t epoch = 0;  // ms (27 bits for GLONASS)
    int glonassDay = 0;       // GLONASS only
    bool multiple = false;
    int iods = 0, clockSteering = 0, externalClock = 0;
    bool smoothing = false;
    int smoothingInterval = 0;
    std::vector<MsmSat> sats;    // in mask order
    std::vector<int> signals;    // signal IDs, ascending
    std::vector<bool> cellMask;  // sats x signals, satellite-major
    std::vector<MsmCell> cells;  // one per set cell-mask bit
};

// The header with both masks takes 169 bits, followed by the cell mask and then the data. An MSM7
// satellite adds 36 bits and a cell 80. With 2 satellites, 2 signals and 3 cells that is 169 + 4 +
// 72 + 240 = 485 bits, or 61 bytes.
inline BitWriter msmWriter(const MsmFields& m) {
    // The last digit is the MSM number, so 1087 gives 7.
    const int n = m.type % 10;  // MSM number
    const bool glonass = m.type >= 1081 && m.type <= 1087;
    BitWriter w;
    w.u(m.type, 12).u(m.station, 12);
    if (glonass) {
        // The day and the shorter epoch together fill the same 30 bits as the other systems'
        // epoch, so the later fields keep their positions.
        w.u(m.glonassDay, 3).u(m.epoch, 27);
    } else {
        w.u(m.epoch, 30);
    }
    w.bit(m.multiple).u(m.iods, 3).u(0, 7).u(m.clockSteering, 2).u(m.externalClock, 2);
    w.bit(m.smoothing).u(m.smoothingInterval, 3);
    std::uint64_t satMask = 0;
    // Satellite 1 is bit 63 and so is sent first. The mask loses the order of the list while the
    // data blocks follow it, hence the need for mask order in sats.
    for (const auto& s : m.sats) satMask |= std::uint64_t{1} << (64 - s.id);
    std::uint32_t sigMask = 0;
    for (const int id : m.signals) sigMask |= std::uint32_t{1} << (32 - id);
    w.u(satMask, 64).u(sigMask, 32);
    for (const bool c : m.cellMask) w.bit(c);
    // Satellite data, field by field.
    if (n >= 4)
        for (const auto& s : m.sats) w.u(s.roughInt, 8);
    // Each field is sent for all satellites before the next field starts, so these loops cannot be
    // merged into one per satellite.
    if (n == 5 || n == 7)
        for (const auto& s : m.sats) w.u(s.extInfo, 4);
    // The one satellite field that every MSM number carries.
    for (const auto& s : m.sats) w.u(s.roughMod, 10);
    if (n == 5 || n == 7)
        for (const auto& s : m.sats) w.s(s.roughRate, 14);
    // Signal data, field by field.
    if (n == 1 || n == 3 || n == 4 || n == 5)
        for (const auto& c : m.cells) w.s(c.pr, 15);
    // MSM6 and MSM7 carry the same fields as the lower numbers at higher resolution, in wider
    // fields.
    if (n == 6 || n == 7)
        for (const auto& c : m.cells) w.s(c.pr, 20);
    // MSM1 has no phase, and so no lock or half-cycle field either.
    if (n >= 2 && n <= 5)
        for (const auto& c : m.cells) w.s(c.ph, 22);
    if (n == 6 || n == 7)
        for (const auto& c : m.cells) w.s(c.ph, 24);
    if (n >= 2 && n <= 5)
        for (const auto& c : m.cells) w.u(c.lock, 4);
    if (n == 6 || n == 7)
        for (const auto& c : m.cells) w.u(c.lock, 10);
    if (n >= 2)
        for (const auto& c : m.cells) w.bit(c.half);
    if (n == 4 || n == 5)
        for (const auto& c : m.cells) w.u(c.cnr, 6);
    if (n == 6 || n == 7)
        for (const auto& c : m.cells) w.u(c.cnr, 10);
    if (n == 5 || n == 7)
        for (const auto& c : m.cells) w.s(c.rate, 15);
    return w;
}

// ---- Legacy GPS observations ----

struct Obs1004 {
    int id = 0;
    bool l1P = false;
    std::uint64_t l1Pr = 0;
    std::int64_t l1Phase = 0;
    std::uint64_t l1Lock = 0, ambiguity = 0, l1Cnr = 0, l2Code = 0;
    std::int64_t l2Diff = 0, l2Phase = 0;
    std::uint64_t l2Lock = 0, l2Cnr = 0;
};

// The header is 64 bits, so the satellite blocks start on a byte boundary at payload byte 8. nsat
// has 5 bits and can be at most 31. The last four bits are sent as zero.
inline BitWriter gpsObsHeader(int type, int station, std::uint32_t towMs, bool sync, int nsat) {
    BitWriter w;
    w.u(type, 12).u(station, 12).u(towMs, 30).bit(sync).u(nsat, 5).bit(false).u(0, 3);
    return w;
}

// Each satellite takes 125 bits, 74 for L1 and 51 for L2, so blocks after the first start inside a
// byte. Two satellites give 64 + 250 = 314 bits, padded to 40 bytes.
inline BitWriter msg1004(int station, std::uint32_t towMs, const std::vector<Obs1004>& sats) {
    BitWriter w = gpsObsHeader(1004, station, towMs, false, static_cast<int>(sats.size()));
    for (const auto& o : sats) {
        w.u(o.id, 6).bit(o.l1P).u(o.l1Pr, 24).s(o.l1Phase, 20).u(o.l1Lock, 7).u(o.ambiguity, 8).u(o.l1Cnr, 8);
        w.u(o.l2Code, 2).s(o.l2Diff, 14).s(o.l2Phase, 20).u(o.l2Lock, 7).u(o.l2Cnr, 8);
    }
    return w;
}

// Satellites differ by ID alone. The observations are fixed, with a negative phase value to
// exercise the sign, and each block takes 58 bits.
inline BitWriter msg1001(int station, std::uint32_t towMs, const std::vector<int>& ids) {
    BitWriter w = gpsObsHeader(1001, station, towMs, false, static_cast<int>(ids.size()));
    for (const int id : ids) w.u(id, 6).bit(false).u(12345, 24).s(-7, 20).u(3, 7);
    return w;
}

// ---- Station ----

struct StationFields {
    int type = 1005;
    int station = 0;
    int itrf = 0;
    bool gps = false, glonass = false, galileo = false, refPoint = false, single = false;
    // Sent as 38-bit signed numbers, so the limit is about 13743895 m either way.
    std::int64_t x = 0, y = 0, z = 0;  // 0.0001 m
    int quarterCycle = 0;
    std::uint64_t antennaHeight = 0;  // 0.0001 m, 1006 only
};

// The coordinates are not adjacent: the single-receiver flag and a zero bit part X from Y, and the
// quarter-cycle field parts Y from Z. A 1005 comes to 152 bits and a 1006 to 168, both whole bytes
// without padding.
inline BitWriter stationWriter(const StationFields& s) {
    BitWriter w;
    w.u(s.type, 12).u(s.station, 12).u(s.itrf, 6).bit(s.gps).bit(s.glonass).bit(s.galileo).bit(s.refPoint);
    w.s(s.x, 38).bit(s.single).bit(false).s(s.y, 38).u(s.quarterCycle, 2).s(s.z, 38);
    if (s.type == 1006) w.u(s.antennaHeight, 16);
    return w;
}

// The setup ID has no fixed position, since it follows the descriptor: with "A" it starts at
// payload bit 40. The serial is ignored for any number but 1008.
inline BitWriter antennaWriter(int type, int station, const std::string& descriptor, int setupID,
                               const std::string& serial) {
    BitWriter w;
    w.u(type, 12).u(station, 12).text(descriptor).u(setupID, 8);
    if (type == 1008) w.text(serial);
    return w;
}

// Five counted texts with the setup ID after the first. With all texts empty the counters remain,
// and the payload is 9 bytes.
inline BitWriter receiverInfoWriter(int station, const std::string& antType, int setupID,
                                    const std::string& antSerial, const std::string& rxType,
                                    const std::string& rxFirmware, const std::string& rxSerial) {
    BitWriter w;
    w.u(1033, 12).u(station, 12).text(antType).u(setupID, 8).text(antSerial);
    w.text(rxType).text(rxFirmware).text(rxSerial);
    return w;
}

// ---- Ephemerides: raw field values in table order ----

struct Eph1019 {
    // Values are the raw integers before scaling. The signed members are written in two's
    // complement, the unsigned ones as they are, and those left at zero are still sent.
    std::uint64_t sat = 0, week = 0, accuracy = 0, codeOnL2 = 0;
    std::int64_t idot = 0;
    std::uint64_t iode = 0, toc = 0;
    std::int64_t af2 = 0, af1 = 0, af0 = 0;
    std::uint64_t iodc = 0;
    std::int64_t crs = 0, deltaN = 0, m0 = 0, cuc = 0;
    std::uint64_t e = 0;
    std::int64_t cus = 0;
    std::uint64_t sqrtA = 0, toe = 0;
    std::int64_t cic = 0, omega0 = 0, cis = 0, i0 = 0, crc = 0, omega = 0, omegaDot = 0, tgd = 0;
    std::uint64_t health = 0;
    bool l2p = false, fit = false;
};

// The fields total 488 bits, or exactly 61 bytes. A changed width anywhere shifts all that
// follows, and the total is a quick check.
inline BitWriter msg1019(const Eph1019& e) {
    BitWriter w;
    w.u(1019, 12).u(e.sat, 6).u(e.week, 10).u(e.accuracy, 4).u(e.codeOnL2, 2).s(e.idot, 14).u(e.iode, 8);
    w.u(e.toc, 16).s(e.af2, 8).s(e.af1, 16).s(e.af0, 22).u(e.iodc, 10).s(e.crs, 16).s(e.deltaN, 16);
    w.s(e.m0, 32).s(e.cuc, 16).u(e.e, 32).s(e.cus, 16).u(e.sqrtA, 32).u(e.toe, 16).s(e.cic, 16);
    w.s(e.omega0, 32).s(e.cis, 16).s(e.i0, 32).s(e.crc, 16).s(e.omega, 32).s(e.omegaDot, 24).s(e.tgd, 8);
    w.u(e.health, 6).bit(e.l2p).bit(e.fit);
    return w;
}

struct Eph1042 {
    std::uint64_t sat = 0, week = 0, ura = 0;
    std::int64_t idot = 0;
    std::uint64_t aode = 0, toc = 0;
    std::int64_t af2 = 0, af1 = 0, af0 = 0;
    std::uint64_t aodc = 0;
    std::int64_t crs = 0, deltaN = 0, m0 = 0, cuc = 0;
    std::uint64_t e = 0;
    std::int64_t cus = 0;
    std::uint64_t sqrtA = 0, toe = 0;
    std::int64_t cic = 0, omega0 = 0, cis = 0, i0 = 0, crc = 0, omega = 0, omegaDot = 0, tgd1 = 0, tgd2 = 0;
    std::uint64_t health = 0;
};

// The total is 511 bits, so the 64th byte ends in one padding bit. The clock, harmonic and time
// fields differ in width from those of 1019, so the two writers cannot share code line by line.
inline BitWriter msg1042(const Eph1042& e) {
    BitWriter w;
    w.u(1042, 12).u(e.sat, 6).u(e.week, 13).u(e.ura, 4).s(e.idot, 14).u(e.aode, 5).u(e.toc, 17);
    w.s(e.af2, 11).s(e.af1, 22).s(e.af0, 24).u(e.aodc, 5).s(e.crs, 18).s(e.deltaN, 16).s(e.m0, 32);
    w.s(e.cuc, 18).u(e.e, 32).s(e.cus, 18).u(e.sqrtA, 32).u(e.toe, 17).s(e.cic, 18).s(e.omega0, 32);
    w.s(e.cis, 18).s(e.i0, 32).s(e.crc, 18).s(e.omega, 32).s(e.omegaDot, 24).s(e.tgd1, 10).s(e.tgd2, 10);
    w.u(e.health, 1);
    return w;
}

struct Eph1046 {
    std::uint64_t sat = 0, week = 0, iodNav = 0, sisa = 0;
    std::int64_t idot = 0;
    std::uint64_t toc = 0;
    std::int64_t af2 = 0, af1 = 0, af0 = 0, crs = 0, deltaN = 0, m0 = 0, cuc = 0;
    std::uint64_t e = 0;
    std::int64_t cus = 0;
    std::uint64_t sqrtA = 0, toe = 0;
    std::int64_t cic = 0, omega0 = 0, cis = 0, i0 = 0, crc = 0, omega = 0, omegaDot = 0, bgdA = 0, bgdB = 0;
    std::uint64_t e5bHS = 0;
    bool e5bDV = false;
    std::uint64_t e1bHS = 0;
    bool e1bDV = false;
};

// The two zero bits at the end bring the total to 504 bits, or 63 bytes.
inline BitWriter msg1046(const Eph1046& e) {
    BitWriter w;
    w.u(1046, 12).u(e.sat, 6).u(e.week, 12).u(e.iodNav, 10).u(e.sisa, 8).s(e.idot, 14).u(e.toc, 14);
    w.s(e.af2, 6).s(e.af1, 21).s(e.af0, 31).s(e.crs, 16).s(e.deltaN, 16).s(e.m0, 32).s(e.cuc, 16);
    w.u(e.e, 32).s(e.cus, 16).u(e.sqrtA, 32).u(e.toe, 14).s(e.cic, 16).s(e.omega0, 32).s(e.cis, 16);
    w.s(e.i0, 32).s(e.crc, 16).s(e.omega, 32).s(e.omegaDot, 24).s(e.bgdA, 10).s(e.bgdB, 10);
    w.u(e.e5bHS, 2).bit(e.e5bDV).u(e.e1bHS, 2).bit(e.e1bDV).u(0, 2);
    return w;
}

// The published 1020 layout (sign-magnitude numbers).
struct Eph1020 {
    std::uint64_t sat = 0, channel = 0;  // channel as sent: number + 7
    bool almanacHealth = false, almanacHealthAvailable = false;
    std::uint64_t p1 = 0, tk = 0;
    bool bnMsb = false, p2 = false;
    std::uint64_t tb = 0;
    std::int64_t vx = 0, x = 0, ax = 0, vy = 0, y = 0, ay = 0, vz = 0, z = 0, az = 0;
    bool p3 = false;
    std::int64_t gamma = 0;
    std::uint64_t p = 0;
    bool ln3 = false;
    std::int64_t tau = 0, dtau = 0;
    std::uint64_t en = 0;
    bool p4 = false;
    std::uint64_t ft = 0, nt = 0, m = 0;
    bool additional = false;
    std::uint64_t na = 0;
    std::int64_t tauC = 0;
    std::uint64_t n4 = 0;
    std::int64_t tauGps = 0;
    bool ln5 = false;
};

// Signed values go through sm, not s, and their widths include the sign: the 5-bit accelerations
// hold magnitudes up to 15. The fields total 360 bits, or 45 bytes.
inline BitWriter msg1020(const Eph1020& e) {
    BitWriter w;
    w.u(1020, 12).u(e.sat, 6).u(e.channel, 5).bit(e.almanacHealth).bit(e.almanacHealthAvailable).u(e.p1, 2);
    w.u(e.tk, 12).bit(e.bnMsb).bit(e.p2).u(e.tb, 7);
    w.sm(e.vx, 24).sm(e.x, 27).sm(e.ax, 5).sm(e.vy, 24).sm(e.y, 27).sm(e.ay, 5);
    w.sm(e.vz, 24).sm(e.z, 27).sm(e.az, 5);
    w.bit(e.p3).sm(e.gamma, 11).u(e.p, 2).bit(e.ln3).sm(e.tau, 22).sm(e.dtau, 5).u(e.en, 5).bit(e.p4);
    w.u(e.ft, 4).u(e.nt, 11).u(e.m, 2).bit(e.additional).u(e.na, 11).sm(e.tauC, 32).u(e.n4, 5);
    w.sm(e.tauGps, 22).bit(e.ln5).u(0, 7);
    return w;
}

// ---- SSR (header without a satellite list; each satellite block starts with the satellite's ID) ----

struct SsrHeaderFields {
    int type = 1057;
    // Cut to 17 bits for GLONASS, where the others have 20, so a GLONASS epoch must stay below
    // 131072.
    std::uint32_t epoch = 0;
    int updateInterval = 0;
    bool multiple = false;
    bool datum = false;  // written by the orbit and orbit-and-clock numbers (1057, 1060, 1063, 1066) only
    int iod = 0, provider = 0, solution = 0;
    bool dispersive = false, mw = false;  // written by the phase-bias numbers (1265-1270) only
    int count = 0;                        // number of satellite blocks that follow
};

// Width of the satellite ID in the blocks of a number: GLONASS 5, QZSS 4, the others 6.
inline int ssrIdBits(int type) {
    // The number alone decides the width. Pass the result as idBits to the block writers below,
    // whose default of 6 does not suit GLONASS or QZSS.
    if ((type >= 1063 && type <= 1068) || type == 1266) return 5;
    return type == 1268 ? 4 : 6;
}

// The length depends on the number: 1057 takes 68 bits, 1059 has no datum bit and takes 67, 1063
// has the shorter epoch and takes 65, and 1265 with its two extra flags takes 69. The count is
// written as given, so the caller must append that many blocks.
inline BitWriter ssrHeader(const SsrHeaderFields& h) {
    const bool glonass = (h.type >= 1063 && h.type <= 1068) || h.type == 1266;
    const bool orbitForm = h.type == 1057 || h.type == 1060 || h.type == 1063 || h.type == 1066;
    const bool phaseBias = h.type >= 1265 && h.type <= 1270;
    BitWriter w;
    w.u(h.type, 12).u(h.epoch, glonass ? 17 : 20).u(h.updateInterval, 4).bit(h.multiple);
    if (orbitForm) w.bit(h.datum);
    w.u(h.iod, 4).u(h.provider, 16).u(h.solution, 4);
    if (phaseBias) w.bit(h.dispersive).bit(h.mw);
    // 1268 can announce 15 satellites at most, the others 63.
    w.u(h.count, h.type == 1268 ? 4 : 6);
    return w;
}

struct OrbitBlock {
    int sat = 0, iode = 0;
    std::int64_t radial = 0, along = 0, cross = 0, dRadial = 0, dAlong = 0, dCross = 0;
};
// Writes 129 bits without the satellite ID, so that the combined message can send the ID once
// ahead of both parts.
inline void writeOrbitFields(BitWriter& w, const OrbitBlock& o) {
    w.u(o.iode, 8).s(o.radial, 22).s(o.along, 20).s(o.cross, 20);
    w.s(o.dRadial, 21).s(o.dAlong, 19).s(o.dCross, 19);
}
inline void writeOrbit(BitWriter& w, const OrbitBlock& o, int idBits = 6) {
    w.u(o.sat, idBits);
    writeOrbitFields(w, o);
}
struct ClockBlock {
    int sat = 0;
    std::int64_t c0 = 0, c1 = 0, c2 = 0;
};
// 70 bits, again without the ID.
inline void writeClockFields(BitWriter& w, const ClockBlock& c) { w.s(c.c0, 22).s(c.c1, 21).s(c.c2, 27); }
inline void writeClock(BitWriter& w, const ClockBlock& c, int idBits = 6) {
    w.u(c.sat, idBits);
    writeClockFields(w, c);
}
// One satellite of an orbit-and-clock message (1060, 1066): the ID once, orbit then clock fields.
inline void writeOrbitClock(BitWriter& w, const OrbitBlock& o, const ClockBlock& c, int idBits = 6) {
    // The ID comes from the orbit block and c.sat is ignored. With a 6-bit ID a satellite takes 6
    // + 129 + 70 = 205 bits.
    w.u(o.sat, idBits);
    writeOrbitFields(w, o);
    writeClockFields(w, c);
}

struct CodeBiasEntry {
    int signal = 0;
    std::int64_t bias = 0;
};
// The bias count comes from the list and has 5 bits, so 31 entries is the limit. Each entry adds
// 19 bits: two of them with a 6-bit ID make 49.
inline void writeCodeBias(BitWriter& w, int sat, const std::vector<CodeBiasEntry>& biases, int idBits = 6) {
    w.u(sat, idBits).u(biases.size(), 5);
    for (const auto& b : biases) w.u(b.signal, 5).s(b.bias, 14);
}

struct PhaseBiasEntry {
    int signal = 0;
    bool integer = false;
    int wideLane = 0;
    int discontinuity = 0;
    std::int64_t bias = 0;
};
inline void writePhaseBias(BitWriter& w, int sat, int yaw, std::int64_t yawRate,
                           const std::vector<PhaseBiasEntry>& biases, int idBits = 6) {
    // The count comes before the yaw fields, not right before the entries it counts. This part
    // takes 28 bits with a 6-bit ID, and each entry adds 32.
    w.u(sat, idBits).u(biases.size(), 5).u(yaw, 9).s(yawRate, 8);
    for (const auto& b : biases)
        w.u(b.signal, 5).bit(b.integer).u(b.wideLane, 2).u(b.discontinuity, 4).s(b.bias, 20);
}

}  // namespace korvane::rtcm::testing
