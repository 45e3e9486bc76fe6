// The correction pump: receiver frames (or, until the first one, raw L6 bytes) from the correction
// inputs to the two correction channels. It keeps per-PRN signal statistics, chooses which PRN and
// delivery pattern feed each channel (a bank), releases and refills banks while records flow,
// assembles each bank PRN's subframes and decodes what became complete into the merged store that
// rover epoch processing reads.
#pragma once

#include <cstdint>

#include "clas/host/prtk_context.h"

namespace korvane::clas {

inline constexpr double kBankAssignDelay = 5.0;  // s after the first poll of a live source
inline constexpr double kBankStale = 10.0;       // s without a record before a bank or candidate goes
inline constexpr int kBankMinSnr = 39;           // dB-Hz mean over five samples
inline constexpr int kBankMinSnrFew = 40;        // dB-Hz mean over fewer samples

// Processes n bytes in order; nothing for n below 1.
void pump_corr_stream(app_ctx_t* ctx, const uint8_t* data, int n);
// First bank choice from the per-pattern statistics; called until it places a bank.
void assign_banks(app_ctx_t* ctx);
// Releases a bank, with the reason in the trace.
void evict_bank(app_ctx_t* ctx, int bank, const char* reason);
// For an accepted record of prn (with its subframe indicator) at calendar time now: cancels a
// pending candidate that went bad, searches a new one for an empty bank, and gives the bank to the
// candidate at its subframe start.
void bank_fill(app_ctx_t* ctx, int prn, int si, int64_t now);
// Decodes one complete compact SSR message of a channel and copies the channel's corrections into
// the merged store; the decoder's result (above 0 when a set was closed).
int drain_cssr_channel(app_ctx_t* ctx, int ch);
// Decodes everything complete on a channel.
void drain_cssr_channel_all(app_ctx_t* ctx, int ch);
// The pump tables, the 256 assemblers and both correction banks back to their initial state (the
// parser, rx_frame_seen and the part masks stay); leaves channel 1 current.
void corr_pump_reset(app_ctx_t* ctx);

// Integer mean of a PRN's ring, 0 without samples.
int pump_mean_snr(const corr_pump_t* pump, int prn);

}  // namespace korvane::clas
