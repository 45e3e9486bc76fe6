// QZSS L6 frames of the correction channels: preamble search, frame header, and the joining of
// the five data parts of a subframe into the channel's bit buffer.
//
// One L6 message as it arrives (250 bytes; the first 218 are read, the parity passes through
// the preamble search), here the first frame of a subframe from PRN 193:
//   1A CF FC 1D   preamble
//   C1            PRN 193
//   23            type: vendor 001, facility id 0, transmit pattern 1 (facility number 2),
//                 subframe indicator 1
//   7F 48 ...     alert flag 0, then 1695 data bits, starting with the message number 4073
//                 (0xFE9) and subtype 1 of the subframe's first message
//   ... 32 bytes of Reed-Solomon parity
#include <cmath>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/cssr/cssr.h"

namespace korvane::clas {

void CssrChannelsDelete::operator()(CssrChannels* p) const noexcept { delete p; }

CssrChannel& cssr_channel_state(int ch) {
    CssrState& state = engine_state().cssr;
    if (!state.channels) state.channels.reset(new CssrChannels{});
    return state.channels->ch[ch == 1 ? 1 : 0];
}

void set_cssr_channel(int channel) {
    if (channel == 0 || channel == 1) engine_state().cssr.channel = channel;
}

int get_cssr_channel() { return engine_state().cssr.channel; }

void reset_cssr_channel(int ch) {
    set_cssr_channel(ch);
    cssr_bank_t& bank = cssr_channel_state(ch).bank;
    cssr_bank_clear(&bank);
    bank.facility = -1;
    bank.valid = 1;
}

int l6_facility_of_type(uint8_t type) {
    // Rows: facility id (bits 4-3); columns: transmit pattern not 0, pattern 0.
    static constexpr int kFacility[4][2] = {{2, 0}, {0, 2}, {3, 1}, {1, 3}};
    const int f = (type >> 3) & 3, p = (type >> 1) & 3;
    return kFacility[f][p == 0 ? 1 : 0];
}

namespace {

double tow_now() { return time_to_gps_week(utc_to_gpst(time_now()), nullptr); }

void close_subframe(rtcm_ctl_t* rtcm, l6_frame_sync_t& sync, uint8_t* frame) {
    sync.in_subframe = 0;
    sync.part_count = 0;
    sync.subframe_prn = 0;
    rtcm->cssr_bits = 0;
    rtcm->bit_pos = -1;
    *frame = 0;
}

void append_data_part(rtcm_ctl_t* rtcm, CssrChannel& c, uint8_t* frame, const cssr_dump_set_t* dump) {
    l6_frame_sync_t& sync = c.sync;
    const int k = sync.part_count;  // 0-4: a sixth part never gets here
    log_l6_frame_header(get_cssr_channel(), dump ? dump->fp[CSSR_DUMP_HEADER] : nullptr);
    const int start = k * L6_DATA_BITS;
    bits_copy(rtcm->frame_buf, start, sync.frame, L6_DATA_FIRST_BIT, L6_DATA_BITS);
    rtcm->cssr_bits += L6_DATA_BITS;
    *frame = static_cast<uint8_t>(*frame | (1u << k));
    sync.part_count = k + 1;
    ++c.parts_appended;
}

void frame_received(rtcm_ctl_t* rtcm, CssrChannel& c, uint8_t* frame, const cssr_dump_set_t* dump) {
    l6_frame_sync_t& sync = c.sync;
    const int prn = sync.frame[4];
    const uint8_t type = sync.frame[5];
    if (sync.frame[6] & 0x80) trace_log(1, "CSSR frame alert!: tow=%.1f\n", tow_now());
    if (prn >= L6E_PRN_MIN && prn <= L6E_PRN_MAX) {
        trace_log(2, "input_cssr: skip L6E frame prn=%d\n", prn);
        return;
    }
    c.l6_prn = prn;
    c.l6_facility = l6_facility_of_type(type);
    c.l6_pattern = (type >> 1) & 3;

    if (type & 1) {
        if (sync.in_subframe == 1 && sync.part_count >= 1 && sync.part_count <= 4) {
            trace_log(3, "CSSR subframe restarted before completion: prn=%d nframe=%d [RESET]\n",
                      sync.subframe_prn, sync.part_count);
        } else if (sync.in_subframe == 0 || rtcm->bit_pos == -1) {
            if (trace_enabled(3))
                trace_log(3, "CSSR frame first recieve [RESET/RECOVERY]: tow=%.1f\n", tow_now());
        }
        rtcm->cssr_bits = 0;
        rtcm->bit_pos = 0;
        *frame = 0;
        sync.part_count = 0;
        sync.in_subframe = 1;
        sync.subframe_prn = static_cast<uint8_t>(prn);
        append_data_part(rtcm, c, frame, dump);
        return;
    }
    if (sync.in_subframe == 1 && rtcm->bit_pos != -1 && prn == sync.subframe_prn) {
        if (sync.part_count >= L6_DATA_PARTS) {
            trace_log(3, "CSSR too many dataparts without restart: prn=%d nframe=%d [RESET]\n", prn,
                      sync.part_count);
            close_subframe(rtcm, sync, frame);
        } else {
            append_data_part(rtcm, c, frame, dump);
        }
        return;
    }
    if (sync.in_subframe == 1 && prn != sync.subframe_prn) {
        trace_log(2, "CSSR PRN changed during subframe: expected=%d actual=%d [RESET]\n", sync.subframe_prn,
                  prn);
    }
    close_subframe(rtcm, sync, frame);
}

}  // namespace

int input_cssr(rtcm_ctl_t* rtcm, uint8_t data, uint8_t* frame, const cssr_dump_set_t* dump) {
    trace_log(5, "input_cssr: data=%02x\n", data);
    CssrChannel& c = cssr_current();
    l6_frame_sync_t& sync = c.sync;
    // A count outside a frame (a block the codec used before) restarts the search.
    if (rtcm->frame_bytes <= 0 || rtcm->frame_bytes >= L6_FRAME_BYTES) {
        sync.sync_word = (sync.sync_word << 8) | data;
        rtcm->frame_bytes = 0;
        if (sync.sync_word == L6_PREAMBLE) {
            sync.sync_word = 0;
            sync.frame[0] = 0x1A;
            sync.frame[1] = 0xCF;
            sync.frame[2] = 0xFC;
            sync.frame[3] = 0x1D;
            rtcm->frame_bytes = 4;
        }
        return 0;
    }
    sync.frame[rtcm->frame_bytes++] = data;
    if (rtcm->frame_bytes < L6_FRAME_BYTES) return 0;
    rtcm->frame_bytes = 0;  // the parity bytes pass through the next search
    frame_received(rtcm, c, frame, dump);
    return 0;
}

void log_l6_frame_header(int ch, FILE* fp) {
    if (!fp) return;
    CssrState& state = engine_state().cssr;
    l6_frame_sync_t& sync = cssr_channel_state(ch).sync;
    const uint8_t* f = sync.frame;
    if (sync.part_count == 0) {
        int epoch = -1;
        if (bits_get_unsigned(f, L6_DATA_FIRST_BIT, 12) == CSSR_MESSAGE_NUMBER) {
            if (bits_get_unsigned(f, L6_DATA_FIRST_BIT + 12, 4) == 1) {
                epoch = static_cast<int>(bits_get_unsigned(f, L6_DATA_FIRST_BIT + 16, 20));
                state.header_hour_base = epoch / 3600 * 3600;
            } else {
                const int t = static_cast<int>(bits_get_unsigned(f, L6_DATA_FIRST_BIT + 16, 12));
                if (state.header_hour_base == -1) {
                    epoch = t;
                } else {
                    epoch = t + state.header_hour_base;
                    const int behind = state.header_last_epoch - epoch;
                    if (behind > 3000 && behind < 302400) {
                        epoch = -1;
                    } else {
                        state.header_last_epoch = epoch;
                    }
                }
            }
        }
        sync.header_epoch = epoch;
    }
    if (sync.header_epoch >= 0) {
        std::fprintf(fp, "%d, 0x%02x-0x%02x-0x%02x-0x%02x, ", sync.header_epoch + sync.part_count, f[0], f[1],
                     f[2], f[3]);
    } else {
        std::fprintf(fp, "#N/A, 0x%02x-0x%02x-0x%02x-0x%02x, ", f[0], f[1], f[2], f[3]);
    }
    const uint8_t type = f[5];
    std::fprintf(fp, "%d, %d, %d, %d, %d, %d, %d\n", f[4], type, type >> 5, (type >> 3) & 3, (type >> 1) & 3,
                 type & 1, f[6] >> 7);
}

}  // namespace korvane::clas
