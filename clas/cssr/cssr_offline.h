// The offline side of the compact SSR decoder: a decoder of its own for single messages, the
// assembly of a subframe from five L6 frames, a copy of a channel's decoder out and back, and
// the reading of a QZSS L6 file into the correction channels with the CSV dump files that
// every message decoder writes to. No live path calls these; they share the channels, banks
// and decoders with the live path.
#pragma once

#include <cstdint>
#include <cstdio>

#include "clas/cssr/cssr.h"
#include "clas/records/records.h"

namespace korvane::clas {

constexpr int CSSR_DUMP_BASE_SIZE = 512;   // the dump base name, with its terminating zero
constexpr int CSSR_RTCM_HEADER_BITS = 24;  // an RTCM 3 frame header before a framed message

// Process-wide state of the offline path.
struct CssrOffline {
    cssr_decoder_t decoder{};        // the decoder of decode_cssr, none of the channels'
    rtcm_ctl_t* rtcm = nullptr;      // the L6 file's control block (heap), set up by decode_l6_file
    bool rtcm_ready = false;         // its buffers are held
    uint8_t frame[CORR_CHANNELS]{};  // frame mask bytes of the file input, per channel
    char dump_base[CSSR_DUMP_BASE_SIZE] = "parse_cssr";
};
CssrOffline& cssr_offline();

// Decodes the one message at the start of the bit buffer with the offline decoder: at bit 0, or
// after the 24-bit RTCM 3 frame header when framed. The message must lie wholly within the
// received bits (cssr_bits) and the buffer; one that does not, subtype 0 and a message whose
// length is undefined are refused (-1). Subtypes 13-15 give 0. Otherwise the subtype decoder's
// result (10, 0 or -1). The read position (bit_pos) ends after the decoded message, and stays
// at the message start when nothing was decoded.
int decode_cssr(rtcm_ctl_t* rtcm, int framed);

// Lays the data parts of five 218-byte L6 frames into the bit buffer, starting with the first
// frame whose subframe indicator is set and wrapping from frame 4 to frame 0; with no such frame
// the bit buffer is zeroed. Neither the received bits nor the read position change. Always 0.
int assemble_cssr_subframe(rtcm_ctl_t* rtcm, const uint8_t frames[L6_DATA_PARTS][L6_FRAME_BYTES]);

// Copies the decoder of channel 0 or 1 out (with its mask_decoded flag) or back in (setting
// mask_decoded to 1 when flag is non-zero). Other channels: nothing.
void save_cssr_decoder(int ch, cssr_decoder_t* dst, int* flag);
void load_cssr_decoder(int ch, const cssr_decoder_t* src, int flag);

// Facility number 0-3 of an L6 message type byte.
int l6_facility_from_type(uint8_t type);

// Up to 4096 steps on the current channel, each decoding a complete message or else feeding the
// next byte of fp: the first non-zero decoder result, -2 at the end of the file, else 0.
int input_cssrf(rtcm_ctl_t* rtcm, FILE* fp, const cssr_dump_set_t* dump);

// The first path whose last extension is ".l6" or ".L6", opened for reading; null (with a
// message on the error output) when there is none or it cannot be opened.
FILE* open_l6_file(const char* const* infiles, int n);

// Reads the L6 file of the input paths into the current channel, with the grid definition of
// fopt: 0 when done or when there is no L6 file, -1 when the grid definition cannot be read.
int decode_l6_file(const char* const* infiles, int n, const cssr_dump_set_t* dump,
                   const file_options_t* fopt);

// The dump base name ("parse_cssr" at start): 0, or -1 when it does not fit (nothing changes).
int set_cssr_dump_base(const char* base);
// Opens the 13 dump files "<base>_type1.csv" ... "<base>_header.csv", each with its column
// header line: 0, or -1 when a name does not fit or a file cannot be opened (with a message on
// the error output; the files opened before it are closed again).
int open_cssr_dump_files(cssr_dump_set_t* dump);
// Closes every open file of the set.
void close_cssr_dump_files(cssr_dump_set_t* dump);

// As cssr_signal_to_code, with each signal's index in the signal mask (0 for bit 15 up to 15
// for bit 0) instead of its code, over all 16 mask bits.
void cssr_signal_to_index(int nsat, const cssr_listed_sat_t* list, const uint16_t* sig_mask,
                          const uint16_t* cell_mask, int* nsig, int* index);

}  // namespace korvane::clas
