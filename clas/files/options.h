// The engine's option table and its options files.
//
// Every setting is a named row of one process-wide table; an options file assigns values to
// keys, one "key=value" line each, and getsysopts hands the result to the engine as three
// records (processing, solution output, data-file paths). Lines look like
//     pos1-posmode       =ppp-rtk    # (0:single,1:dgps,...,9:ppp-rtk,...)
// where an enumeration takes a label, the beginning of one, or its number.
#pragma once

#include <cstddef>

#include "clas/records/records_options.h"

namespace korvane::clas {

constexpr int SYSOPTS_ROWS = 163;

// The engine's table: SYSOPTS_ROWS rows pointing into the engine state's options, then a row
// with an empty name that ends every scan.
extern const option_entry_t sysopts[SYSOPTS_ROWS + 1];

// The first row, in table order, whose key contains name; null when none does or name is empty.
const option_entry_t* searchopt(const char* name, const option_entry_t* opts);

// Sets the row's variable from text: 1, or 0 when text is no value of an enumeration row (the
// variable keeps its value). Integers and numbers take what a decimal conversion reads (0 when
// nothing converts); texts are cut to their buffer.
int option_from_text(const option_entry_t* opt, const char* text);

// The row's value as text into str of size bytes (always terminated); returns its length.
// An enumeration gives the label of its number, or the number when it has none.
int opt2str(const option_entry_t* opt, char* str, size_t size);

// One options-file line without its line end: "%-18s =", the value, and for a row with a
// comment, blanks up to column 30 and " # (comment)". Returns its length.
int opt2buf(const option_entry_t* opt, char* buff, size_t size);

// Reads an options file into the variables of the table's rows; 1 when read, 0 when the file
// cannot be opened. Bad lines are reported on the error output and skipped.
int loadopts(const char* file, const option_entry_t* opts);

// Writes every row as a line, after "# comment" and a blank line when comment is given. mode is
// the open mode ("w" replaces, "a" appends). 1, or 0 when the file cannot be opened or written.
int saveopts(const char* file, const char* mode, const char* comment, const option_entry_t* opts);

// Every row back to its default; the records' fields that no row sets to their start values.
void resetsysopts();

// Converts the staged rows (masks in degrees, antenna positions, excluded satellites, SNR
// masks) into the records and copies each record to the destinations given (any may be null).
void getsysopts(proc_options_t* popt, sol_options_t* sopt, file_options_t* fopt);

// The reverse: resets, copies the given records in and rebuilds the staged rows from them.
void setsysopts(const proc_options_t* popt, const sol_options_t* sopt, const file_options_t* fopt);

}  // namespace korvane::clas
