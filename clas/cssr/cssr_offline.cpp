// The offline compact SSR path: single messages on a decoder of their own, subframe assembly
// from five frames, the decoder copy of a channel, and the L6 file input.
#include "clas/cssr/cssr_offline.h"

#include <cstdlib>
#include <cstring>

#include "clas/base/engine_state.h"
#include "clas/base/host_message.h"
#include "clas/base/setting_file.h"
#include "clas/base/trace.h"
#include "clas/codecs/bits.h"
#include "clas/codecs/rtcm.h"
#include "clas/cssr/cssr_grid.h"

namespace korvane::clas {

namespace {

// Decodes compact SSR data handed in as buffers or read from a file, with its state in one
// CssrOffline object that is created on first use and hangs off the engine state. Single messages
// go through a length check and then a subtype decoder. File input works on the current channel,
// taking turns between decoding what is buffered and feeding one more byte, until the file ends.
// The control block for files is kept between runs, while its inner buffers are released and set
// up again.
constexpr int kBufferBits = RTCM_FRAME_BUF * 8;
constexpr int kBatchSteps = 4096;  // bytes fed per input_cssrf call at most

// Frees the buffers that init_rtcm gave the block but keeps the block itself; the flag makes a
// second call do nothing.
void release_file_block(CssrOffline& o) {
    if (o.rtcm && o.rtcm_ready) free_rtcm(o.rtcm);
    o.rtcm_ready = false;
}

}  // namespace

void CssrOfflineDelete::operator()(CssrOffline* p) const noexcept {
    if (!p) return;
    release_file_block(*p);
    // The block goes after its buffers because free_rtcm still reads it, and std::free matches the
    // calloc in decode_l6_file.
    std::free(p->rtcm);
    delete p;
}

CssrOffline& cssr_offline() {
    CssrState& state = engine_state().cssr;
    if (!state.offline) state.offline.reset(new CssrOffline{});
    return *state.offline;
}

int decode_cssr(rtcm_ctl_t* rtcm, int framed) {
    CssrOffline& o = cssr_offline();
    const int b = framed ? CSSR_RTCM_HEADER_BITS : 0;
    const int R = rtcm->cssr_bits;
    // Set before the first check, so a refused message leaves the position at its start.
    rtcm->bit_pos = b;
    // The head alone takes 12 + 4 bits, so a framed message needs at least 24 + 16 = 40 received
    // bits.
    if (R < b + 16 || R > kBufferBits) return -1;
    rtcm->ctype = static_cast<int>(cssr_field(rtcm->frame_buf, b, 12));
    const int subtype = static_cast<int>(cssr_field(rtcm->frame_buf, b + 12, 4));
    rtcm->subtype = subtype;
    trace_log(4, "decode_cssr subtype=%d\n", subtype);
    if (subtype > 12) return 0;
    if (subtype == 0) return -1;
    // Every field the decoder reads lies before the message's end, which lies within the bits
    // received: a message cut short is refused whole.
    if (cssr_message_end(rtcm, &o.decoder, subtype, b) < 0) return -1;
    return cssr_decode_subtype(rtcm, &o.decoder, subtype, b + 16, nullptr);
}

int assemble_cssr_subframe(rtcm_ctl_t* rtcm, const uint8_t frames[L6_DATA_PARTS][L6_FRAME_BYTES]) {
    int first = -1;
    for (int i = 0; i < L6_DATA_PARTS && first < 0; ++i) {
        if (frames[i][5] & 1) first = i;
    }
    if (first < 0) {
        std::memset(rtcm->frame_buf, 0, sizeof rtcm->frame_buf);
        return 0;
    }
    const uint8_t* f = frames[first];
    trace_log(4, "decode_cssr prn=%d msgid=%d alert=%d\n", f[4], f[5], f[6] >> 7);
    for (int k = 0; k < L6_DATA_PARTS; ++k) {
        // With the indicator in frame 3, frames 3, 4, 0, 1, 2 fill parts 0 to 4.
        const uint8_t* part = frames[(first + k) % L6_DATA_PARTS];
        const int start = k * L6_DATA_BITS;
        bits_copy(rtcm->frame_buf, start, part, L6_DATA_FIRST_BIT, L6_DATA_BITS);
    }
    return 0;
}

void save_cssr_decoder(int ch, cssr_decoder_t* dst, int* flag) {
    if (ch != 0 && ch != 1) return;
    const CssrChannel& c = cssr_channel_state(ch);
    *dst = c.decoder;
    *flag = c.mask_decoded;
}

void load_cssr_decoder(int ch, const cssr_decoder_t* src, int flag) {
    if (ch != 0 && ch != 1) return;
    CssrChannel& c = cssr_channel_state(ch);
    c.decoder = *src;
    // A zero flag does not clear a 1 that the channel already has.
    if (flag) c.mask_decoded = 1;
    // The satellite list and signal counts the stream checks lengths with follow the masks.
    cssr_mask_view_refresh(ch);
}

int l6_facility_from_type(uint8_t type) { return l6_facility_of_type(type); }

int input_cssrf(rtcm_ctl_t* rtcm, FILE* fp, const cssr_dump_set_t* dump) {
    trace_log(4, "input_cssrf: data=%02x\n", 0);
    uint8_t* frame = &cssr_offline().frame[get_cssr_channel()];
    for (int i = 0; i < kBatchSteps; ++i) {
        // Decoding comes before reading, so messages already buffered are handed out one per call,
        // and the last byte of the file still gets its decode before -2 is returned.
        const int result = cssr_decode_message(rtcm, frame, dump);
        if (result != 0) return result;
        const int data = std::fgetc(fp);
        if (data == EOF) return -2;
        input_cssr(rtcm, static_cast<uint8_t>(data), frame, dump);
    }
    return 0;
}

FILE* open_l6_file(const char* const* infiles, int n) {
    for (int i = 0; i < n; ++i) {
        const char* path = infiles[i];
        if (!path) continue;
        const char* slash = std::strrchr(path, '/');
        // Searching after the last slash keeps a dot in a directory name from counting:
        // "run.l6/rover" has no extension.
        const char* ext = std::strrchr(slash ? slash + 1 : path, '.');
        if (!ext || (std::strcmp(ext, ".l6") != 0 && std::strcmp(ext, ".L6") != 0)) continue;
        FILE* fp = open_setting_file(path, kDataFileMax);
        if (!fp) std::fprintf(stderr, "L6 message file open error. %s\n", path);
        // The first matching path decides; when it cannot be opened, later ones are not tried.
        return fp;
    }
    std::fprintf(stderr, "No L6 message file in input files.\n");
    return nullptr;
}

int decode_l6_file(const char* const* infiles, int n, const cssr_dump_set_t* dump,
                   const file_options_t* fopt) {
    CssrOffline& o = cssr_offline();
    // Must precede the memset below, which would wipe the pointers to the buffers of an earlier
    // run.
    release_file_block(o);
    if (!o.rtcm) o.rtcm = static_cast<rtcm_ctl_t*>(std::calloc(1, sizeof(rtcm_ctl_t)));
    if (!o.rtcm) return -1;
    std::memset(static_cast<void*>(o.rtcm), 0, sizeof(rtcm_ctl_t));
    if (init_rtcm(o.rtcm) != 1) return -1;
    o.rtcm_ready = true;
    FILE* fp = open_l6_file(infiles, n);
    if (!fp) {
        release_file_block(o);
        return 0;
    }
    if (read_grid_def(fopt->cssrgridfile) != 0) {
        std::fprintf(stderr, "Grid file read error. %s\n", fopt->cssrgridfile);
        show_message("Grid file read error. %s\n", fopt->cssrgridfile);
        std::fclose(fp);
        release_file_block(o);
        return -1;
    }
    // Only the end of the file stops the loop; a refused message (-1) or an empty batch (0) does
    // not.
    while (input_cssrf(o.rtcm, fp, dump) != -2) {
    }
    std::fclose(fp);
    return 0;
}

}  // namespace korvane::clas
