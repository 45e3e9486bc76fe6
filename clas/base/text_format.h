// Formatted text for the engine: scanning and printing numbers always in the "C" locale, so
// that "1.5" stays "1.5" whatever locale the desktop toolkit has set for the process.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace korvane::clas {

// Scans text with a scanf format; returns the number of fields read (EOF as scanf does).
int text_scan(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// Prints into buff of size bytes, always terminated; returns the number of characters
// written (less than size; 0 when size is 0), so that successive prints can advance a cursor.
int text_print(char* buff, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// vsnprintf in the "C" locale: the length the whole text needs (it was cut when that is
// size or more), or a negative value on a format error.
int text_vprint_full(char* buff, size_t size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Prints to standard output; returns the number of characters written or a negative value.
int text_print_out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints to an open file; returns the number of characters written or a negative value.
int text_print_file(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int text_vprint_file(FILE* file, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace korvane::clas
