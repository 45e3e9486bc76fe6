// One scanner for every sentence: a format string names the conversion of each field in
// order, and the pointers after it receive the values.
//
//   t  text as received            -> std::string
//   i  decimal integer, else 0     -> int
//   f  number, else 0              -> double
//   d  ddmm.mmmm as degrees, else 0 -> double
//   _  field skipped
//
// The format is checked against the pointer types at compile time. A field the sentence
// does not have leaves its destination unchanged.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/parse.h"

namespace korvane::nmea {

namespace detail {

template <typename T>
constexpr bool fieldAccepts(char c) {
    if constexpr (std::is_same_v<T, std::string>) {
        return c == 't';
    } else if constexpr (std::is_same_v<T, int>) {
        return c == 'i';
    } else if constexpr (std::is_same_v<T, double>) {
        return c == 'f' || c == 'd';
    } else {
        return false;
    }
}

inline void convertField(char, std::string_view f, std::string& out) { out = std::string(f); }

inline void convertField(char, std::string_view f, int& out) {
    auto v = base::atoi(f);
    out = v ? *v : 0;
}

inline void convertField(char conv, std::string_view f, double& out) {
    auto v = base::parseFloat(f);
    if (!v) {
        out = 0;
    } else if (conv == 'd') {
        // Whole degrees are the value's hundreds; the rest are minutes.
        const double deg = std::trunc(*v / 100);
        out = deg + (*v - 100 * deg) / 60;
    } else {
        out = *v;
    }
}

}  // namespace detail

template <typename... Out>
struct FieldFormat {
    std::string_view text;

    consteval FieldFormat(const char* s) : text(s) {
        constexpr bool (*accepts[])(char) = {&detail::fieldAccepts<Out>..., nullptr};
        std::size_t k = 0;
        for (char c : text) {
            if (c == '_') continue;
            if (k >= sizeof...(Out)) throw "more conversions than destinations";
            if (!accepts[k](c)) throw "conversion does not match its destination";
            ++k;
        }
        if (k != sizeof...(Out)) throw "fewer conversions than destinations";
    }
};

template <typename... Out>
void scanFields(std::span<const std::string> fields, std::type_identity_t<FieldFormat<Out...>> format,
                Out*... out) {
    std::size_t pos = 0;
    auto one = [&](auto* dest) {
        while (format.text[pos] == '_') ++pos;
        const std::size_t index = pos++;
        if (index < fields.size()) detail::convertField(format.text[index], fields[index], *dest);
    };
    (one(out), ...);
}

}  // namespace korvane::nmea
