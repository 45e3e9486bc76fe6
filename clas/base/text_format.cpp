/*
 * Runs the C library's scan and print calls with the calling thread held in the "C" locale. Each
 * function builds a CLocaleScope on its stack before formatting, and the scope's destructor gives
 * the thread its earlier locale back on return. The scopes share one "C" locale object, made on
 * first use and kept.
 */
#include "clas/base/text_format.h"

#include <locale.h>

#include <clocale>
#include <cstdarg>

namespace korvane::clas {

namespace {

// Switches the calling thread to the "C" locale for one call and back afterwards; other
// threads keep theirs.
class CLocaleScope {
  public:
    // If newlocale failed, previous_ stays null, the destructor does nothing and the call runs in
    // the locale already in force. For a thread that follows the process locale, uselocale returns
    // LC_GLOBAL_LOCALE, and setting that back makes it follow again.
    CLocaleScope() : previous_(c_locale() ? uselocale(c_locale()) : nullptr) {}
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    static locale_t c_locale() {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        return c;
    }
    locale_t previous_;
};

}  // namespace

int text_scan(const char* text, const char* format, ...) {
    CLocaleScope scope;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsscanf(text, format, ap);
    va_end(ap);
    return n;
}

int text_print(char* buff, size_t size, const char* format, ...) {
    if (size == 0) return 0;
    CLocaleScope scope;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buff, size, format, ap);
    va_end(ap);
    if (n < 0) {
        buff[0] = '\0';
        return 0;
    }
    // vsnprintf reports the length the whole text needs: for "abcdefgh" in 5 bytes n is 8, and 4
    // is returned.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

int text_vprint_full(char* buff, size_t size, const char* format, va_list ap) {
    CLocaleScope scope;
    return std::vsnprintf(buff, size, format, ap);
}

int text_print_out(const char* format, ...) {
    CLocaleScope scope;
    va_list ap;
    va_start(ap, format);
    const int n = std::vprintf(format, ap);
    va_end(ap);
    return n;
}

int text_print_file(FILE* file, const char* format, ...) {
    if (!file) return -1;
    CLocaleScope scope;
    va_list ap;
    va_start(ap, format);
    const int n = std::vfprintf(file, format, ap);
    va_end(ap);
    return n;
}

int text_vprint_file(FILE* file, const char* format, va_list ap) {
    if (!file) return -1;
    CLocaleScope scope;
    return std::vfprintf(file, format, ap);
}

}  // namespace korvane::clas
