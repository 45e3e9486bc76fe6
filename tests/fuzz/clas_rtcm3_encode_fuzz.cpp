// The engine's RTCM 3 encoder on arbitrary epochs: observation records, station, ephemeris and
// SSR values taken from the input (plausible values and raw bit patterns alike: NaN, infinities,
// huge or negative numbers). Every message type is requested; whatever the values, a refusal
// leaves no frame, and a success leaves frames, back to back inside the buffer, each with its
// own length field and a good CRC, of the requested type, that the engine's decoder accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/checksums.h"
#include "clas/codecs/rtcm.h"
#include "tests/fuzz/fuzz_check.h"

using namespace korvane::clas;

namespace {

// Installed as the engine's clock, so the same input gives the same result on every run.
int64_t fixed_clock_ms() { return 1797249600000LL; }

// Cursor over the fuzz bytes. Once they run out each read gives zero, so a short input still fills
// every field. Values are taken in sequence, so adding or removing a read shifts the meaning of
// all later bytes in saved inputs.
struct Input {
    const uint8_t* data;
    size_t size, pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    int16_t i16() { return static_cast<int16_t>(byte() << 8 | byte()); }
    double raw() {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
        double v;
        // Copying the bits allows any double pattern, NaN and infinities included, without
        // breaking the aliasing rules.
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // A value near `centre` most of the time; a raw bit pattern when the mode byte says so.
    double value(double centre, double step) {
        // With centre 2.2e7 and step 1000, a 16-bit read of -2 and a last byte of 128 give 2.2e7 -
        // 2000 + 500 = 21998500. After the input ends the mode byte is 0, so the result is raw
        // zero bits, 0.0, and not the centre.
        return (byte() & 7) == 0 ? raw() : centre + i16() * step + byte() * step / 256.0;
    }
};

// The MSM types are not listed here; the nested loop at the end of the run builds their numbers.
const int kTypes[] = {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011,
                      1012, 1019, 1020, 1033, 1042, 1044, 1045, 1046, 63,   1057, 1058,
                      1059, 1060, 1061, 1062, 1063, 1068, 1240, 1241, 1242, 1243, 1244,
                      1245, 1246, 1247, 1248, 1249, 1250, 1251, 1252, 1257, 1258, 1263};

// Walks the buffer by each frame's own length: 3 header bytes, n message bytes, 3 CRC bytes. For n
// = 19 the CRC covers 22 bytes, is read at bit 176, and the next frame starts 25 bytes on.
void check_frames(rtcm_ctl_t* out, rtcm_ctl_t* reader, int type) {
    FUZZ_CHECK(out->frame_bytes > 0 && out->frame_bytes <= RTCM_FRAME_BUF);
    int i = 0;
    while (i < out->frame_bytes) {
        const uint8_t* f = out->frame_buf + i;
        // Room for the header and CRC is checked before the length is read, and the whole frame is
        // checked before the CRC runs over it.
        FUZZ_CHECK(i + 6 <= out->frame_bytes && f[0] == 0xD3);
        const int n = static_cast<int>(bits_get_unsigned(f, 14, 10));
        FUZZ_CHECK(i + n + 6 <= out->frame_bytes);
        FUZZ_CHECK(crc24q(f, n + 3) == bits_get_unsigned(f, (n + 3) * 8, 24));
        FUZZ_CHECK(static_cast<int>(bits_get_unsigned(f, 24, 12)) == type);
        i += n + 6;
    }
    FUZZ_CHECK(i == out->frame_bytes);
    // The reader is kept across all types, so it also meets each message in the state that earlier
    // ones left.
    for (int k = 0; k < out->frame_bytes; ++k) FUZZ_CHECK(input_rtcm3(reader, out->frame_buf[k]) >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    engine_state_reset();
    engine_state().time.clock_ms = fixed_clock_ms;
    auto* out = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    auto* reader = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    FUZZ_CHECK(out && reader && init_rtcm(out) && init_rtcm(reader));
    Input in{data, size};
    out->time = gps_week_to_time(2448, 388800.0 + in.byte() * 0.5);
    // The two bytes overlap by four bits, which keeps the value within 0 to 4095, the range of the
    // 12-bit station field.
    out->staid = in.byte() << 4 | in.byte();
    out->seqno = in.byte();
    const int n = in.byte() % 48;
    for (int i = 0; i < n; ++i) {
        obs_record_t& r = out->obs.data[out->obs.n++];
        // Gives 0 to 83, so satellite 0 and repeated satellites reach the encoder too.
        r.sat = static_cast<uint8_t>(in.byte() % 84);
        r.time = out->time;
        for (int f = 0; f < FREQ_SLOTS; ++f) {
            r.code[f] = static_cast<uint8_t>(in.byte() % 50);
            r.SNR[f] = in.byte();
            r.LLI[f] = in.byte();
            // An odd byte leaves the measurement at zero. Range and phase are drawn separately and
            // need not agree with each other.
            r.P[f] = in.byte() & 1 ? 0.0 : in.value(2.2e7, 1000.0);
            r.L[f] = in.byte() & 1 ? 0.0 : in.value(1.15e8, 1000.0);
            r.D[f] = static_cast<float>(in.value(0.0, 1.0));
        }
    }
    station_info_t& sta = out->station;
    for (double& p : sta.pos) p = in.value(0.0, 300.0);
    sta.hgt = in.value(1.0, 0.001);
    for (char* text : {sta.antdes, sta.antsno, sta.rectype, sta.recver, sta.recsno}) {
        const int len = in.byte() % 64;
        // Setting the low bit rules out an embedded zero, so the text is exactly len characters
        // long, up to 63 plus the terminator.
        for (int k = 0; k < len; ++k) text[k] = static_cast<char>(in.byte() | 1);
        text[len] = '\0';
    }
    // May fall outside 1 to SAT_COUNT; no ephemeris is filled then, but the encoder is still asked
    // for one.
    out->eph_sat = in.byte() % 84;
    if (out->eph_sat >= 1 && out->eph_sat <= SAT_COUNT) {
        broadcast_eph_t& e = out->nav.eph[out->eph_sat - 1];
        // An even byte leaves the record without its satellite number while the other fields are
        // filled.
        e.sat = in.byte() & 1 ? out->eph_sat : 0;
        e.week = in.i16();
        e.iode = in.i16();
        e.iodc = in.i16();
        e.sva = in.byte();
        e.svh = in.i16();
        e.toes = in.value(302400.0, 10.0);
        e.toc = gps_week_to_time(2448, in.value(302400.0, 10.0));
        for (double* v :
             {&e.A,   &e.e,   &e.i0,  &e.OMG0, &e.omg, &e.M0, &e.deln, &e.OMGd,   &e.idot,   &e.crc, &e.crs,
              &e.cuc, &e.cus, &e.cic, &e.cis,  &e.f0,  &e.f1, &e.f2,   &e.tgd[0], &e.tgd[1], &e.fit})
            *v = in.value(0.0, 1e-3);
    }
    const int nssr = in.byte() % 16;
    for (int i = 0; i < nssr; ++i) {
        // The same satellite can be drawn twice; the later values then overwrite the earlier ones.
        ssr_sat_t& s = out->ssr[in.byte() % SAT_COUNT];
        s.update = 1;
        for (int k = 0; k < SSR_KINDS; ++k) {
            s.iod[k] = in.byte();
            s.udi[k] = in.value(5.0, 1.0);
        }
        s.iode = in.i16();
        s.iodcrc = in.i16();
        s.ura = in.byte();
        s.refd = in.byte();
        for (double* v : {&s.deph[0], &s.deph[1], &s.deph[2], &s.ddeph[0], &s.ddeph[1], &s.ddeph[2],
                          &s.dclk[0], &s.dclk[1], &s.dclk[2], &s.hrclk})
            *v = in.value(0.0, 0.01);
        for (int k = 0; k < 4; ++k)
            s.cbias[in.byte() % OBS_CODE_COUNT] = static_cast<float>(in.value(0.0, 0.01));
    }

    for (int type : kTypes) {
        if (gen_rtcm3(out, type, in.byte() & 1)) {
            check_frames(out, reader, type);
        } else {
            // A frame left over from the previous successful type would show up here.
            FUZZ_CHECK(out->frame_bytes == 0);
        }
    }
    // Covers 1071 to 1077, then the same seven for each base up to 1121 to 1127.
    for (int base = 1070; base <= 1120; base += 10) {
        for (int msm = 1; msm <= 7; ++msm) {
            if (gen_rtcm3(out, base + msm, in.byte() & 1)) {
                check_frames(out, reader, base + msm);
            } else {
                FUZZ_CHECK(out->frame_bytes == 0);
            }
        }
    }
    // free_rtcm leaves the control block itself allocated, so it must run before the block is
    // freed.
    free_rtcm(out);
    free_rtcm(reader);
    std::free(out);
    std::free(reader);
    return 0;
}
