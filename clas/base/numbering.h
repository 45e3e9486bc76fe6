// Satellite, system and signal numbering: conversions between numbers and texts, code
// priorities and the signal-to-noise mask test.
#pragma once

#include "clas/records/records_base.h"

namespace korvane::clas {

// Satellite index 1-81 of a system's PRN; 0 when the system has no index or the PRN is
// outside its range.
int sat_index_from_prn(int sys, int prn);

// System code of a satellite index and, when prn is given, its PRN; 0 and PRN 0 outside 1-81.
int sat_system_of(int sat, int* prn);

// Satellite index of a text: a bare number (1-32 GPS, 193-205 QZSS PRN) or a system letter
// with a number ("G05", "E36", "J01"); 0 otherwise.
int sat_index_from_text(const char* text);

// "G%02d", "E%02d" or "J%02d" of a satellite index into text (room for 4 characters);
// the empty text outside 1-81.
void sat_index_to_text(int sat, char* text);

// Observation code number 1-48 of a two-character code text and, when freq is given, its
// frequency number 1-6; 0 and frequency 0 when the text is not in the table.
uint8_t obs_code_from_text(const char* text, int* freq);

// Code text of an observation code number and, when freq is given, its frequency number;
// "" and frequency 0 outside 1-48.
const char* obs_code_to_text(int code, int* freq);

// Priority 0-15 of a code within its system and frequency: 15/0 when an option "-GLnx"
// (-RL, -EL, -JL, -SL, -CL) of the system names the code's band, else 14 minus the position
// of its attribute letter in the process-wide priority table; 0 when not ranked.
int obs_code_priority(int sys, int code, const char* opt);

// Carrier frequency (Hz) of a frequency number 1-6; 0 for any other.
double carrier_frequency(int freq);

// 1 when the SNR (dB-Hz) lies strictly below the receiver's mask for the slot at the given
// elevation (rad), else 0. rcv: 0 rover, 1 base.
int snr_mask_rejects(int rcv, int slot, double el, double snr, const snr_mask_t* mask);

}  // namespace korvane::clas
