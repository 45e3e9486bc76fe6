/*
 * Reads and writes JSON text with Go's messages, escapes and number forms. Parser checks the text
 * and, when given a node, also builds a tree whose nodes keep the raw text they cover; JsonDecoder
 * then turns nodes into values. compactJson runs the same checker without a tree and rewrites the
 * text in a second pass. JsonWriter appends to one output string and works out commas from its
 * last character, so calls must come in document order. Writer and decoder both keep the first
 * error and carry on, so the error state has to be read once the work is done.
 */
#include "internal/base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "internal/base/strings.h"

namespace korvane::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Deeper nesting is refused rather than risking the stack on input from peers: the parser, the tree's
// destructor and the generic decoder recurse once per level, and a bridge line of 64 KiB could
// otherwise nest 65536 deep. Real documents nest a handful of levels.
constexpr int kMaxDepth = 1000;

Error syntaxError(std::string message) { return Error(std::move(message), std::string(kJsonSyntax)); }

// Decodes one UTF-8 sequence the way Go does: any invalid or truncated sequence yields
// (U+FFFD, 1), so every bad byte is replaced on its own.
struct Rune {
    char32_t value;
    std::size_t size;
    bool bad;
};

// i must be below s.size(). The lead byte fixes the length and may narrow the range of the second
// byte, which rejects overlong forms, surrogates and values above U+10FFFF. Later bytes just have
// to lie in 0x80 to 0xBF.
Rune decodeRune(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1, false};
    const Rune bad{0xFFFD, 1, true};
    std::size_t size = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        size = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        size = 3;
        // E0 followed by less than A0 would spell a value below U+0800 in three bytes. ED followed
        // by more than 9F would spell a surrogate, U+D800 to U+DFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        size = 4;
        // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return bad;
    }
    // Has to come before b(1), or a sequence cut off by the end of the text would be read past it.
    if (i + size > s.size()) return bad;
    if (b(1) < lo || b(1) > hi) return bad;
    for (std::size_t k = 2; k < size; ++k) {
        if (b(k) < 0x80 || b(k) > 0xBF) return bad;
    }
    // The lead byte carries 5, 4 or 3 payload bits and each later byte 6. E2 80 A8 gives 0x2, then
    // 0x80, then 0x2028.
    char32_t v = c & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < size; ++k) v = (v << 6) | (b(k) & 0x3F);
    return {v, size, false};
}

// r must not exceed U+10FFFF. Surrogates are not filtered here: jsonUnquote replaces lone ones
// before it calls.
void appendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

// A byte as Go's scanner names it in messages: 'x', '\n', '\x01', '"', '\''.
std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string s = "'";
    switch (c) {
        case '\a':
            s += "\\a";
            break;
        case '\b':
            s += "\\b";
            break;
        case '\f':
            s += "\\f";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\r':
            s += "\\r";
            break;
        case '\t':
            s += "\\t";
            break;
        case '\v':
            s += "\\v";
            break;
        case '\\':
            s += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                s += "\\x";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else if (c < 0x80) {
                s += static_cast<char>(c);
            } else if (c < 0xA0 || c == 0xAD) {
                s += "\\u00";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else {
                appendUtf8(s, c);  // the byte read as the Latin-1 character
            }
    }
    return s + "'";
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// JSON knows these four blanks only; std::isspace would also accept \v and \f.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Recursive-descent checker with Go's messages; builds the tree when asked to.
class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    // out may be null to check the text without building a tree. Whenever value() returns false it
    // has set err_, which is what makes the dereference valid. Blanks may follow the value, but
    // nothing else.
    Status document(JsonNode* out) {
        if (!value(out, 0)) return fail(std::move(*err_));
        skipSpace();
        if (pos_ < s_.size()) return fail(invalid("after top-level value"));
        return {};
    }

  private:
    // At the end of the text: "unexpected end of JSON input".
    Error invalid(std::string_view context) {
        if (pos_ >= s_.size()) return syntaxError("unexpected end of JSON input");
        return invalidToken(context);
    }
    // Inside a token the end of the text reads as a blank, which cannot complete the token.
    Error invalidToken(std::string_view context) {
        unsigned char c = pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : ' ';
        return syntaxError("invalid character " + quoteChar(c) + " " + std::string(context));
    }
    // Returns false so that a method can record the error and give up in one statement. Callers
    // pass the false upward at once, so the first error found is the one reported.
    bool failWith(Error e) {
        err_ = std::move(e);
        return false;
    }
    void skipSpace() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    }
    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

    // Reads one value at pos_ and leaves pos_ just behind it. depth is the number of containers
    // already open. On failure out can hold children that were read before the error, so a tree is
    // of use only after success.
    bool value(JsonNode* out, int depth) {
        skipSpace();
        if (pos_ >= s_.size()) return failWith(invalid(""));
        std::size_t start = pos_;
        JsonKind kind;
        bool ok;
        switch (s_[pos_]) {
            case '{':
                kind = JsonKind::Object;
                // The container counts itself: document() passes 0, so the outermost one has depth
                // 1 and the 1001st nested one is refused.
                ok = object(out, depth + 1);
                break;
            case '[':
                kind = JsonKind::Array;
                ok = array(out, depth + 1);
                break;
            case '"':
                kind = JsonKind::String;
                ok = string();
                break;
            case 't':
                kind = JsonKind::Bool;
                ok = literal("true");
                break;
            case 'f':
                kind = JsonKind::Bool;
                ok = literal("false");
                break;
            case 'n':
                kind = JsonKind::Null;
                ok = literal("null");
                break;
            default:
                if (s_[pos_] == '-' || isDigit(s_[pos_])) {
                    kind = JsonKind::Number;
                    ok = number();
                } else {
                    return failWith(invalid("looking for beginning of value"));
                }
        }
        if (!ok) return false;
        if (out != nullptr) {
            out->kind = kind;
            // raw leaves out the blanks around the value but keeps the quotes of a string. Numbers
            // and strings are decoded from it later.
            out->raw = s_.substr(start, pos_ - start);
        }
        return true;
    }

    bool object(JsonNode* out, int depth) {
        if (depth > kMaxDepth) return failWith(syntaxError("exceeded max depth"));
        ++pos_;  // '{'
        skipSpace();
        // Handled before the loop, because inside the loop a key must follow. That is what makes
        // the trailing comma in {"a":1,} an error.
        if (at('}')) {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            if (!at('"')) return failWith(invalid("looking for beginning of object key string"));
            std::size_t keyStart = pos_;
            if (!string()) return false;
            skipSpace();
            if (!at(':')) return failWith(invalid("after object key"));
            ++pos_;
            JsonNode* child = nullptr;
            if (out != nullptr) {
                out->keys.push_back(jsonUnquote(s_.substr(keyStart, pos_ - 1 - keyStart)));
                // keys and items grow together, so items[i] belongs to keys[i]. Repeated keys are
                // not merged here.
                child = &out->items.emplace_back();
            }
            if (!value(child, depth)) return false;
            skipSpace();
            if (at(',')) {
                ++pos_;
                continue;
            }
            if (at('}')) {
                ++pos_;
                return true;
            }
            return failWith(invalid("after object key:value pair"));
        }
    }

    bool array(JsonNode* out, int depth) {
        if (depth > kMaxDepth) return failWith(syntaxError("exceeded max depth"));
        ++pos_;  // '['
        skipSpace();
        if (at(']')) {
            ++pos_;
            return true;
        }
        for (;;) {
            // child is used only until the next emplace_back, which may move elements already
            // stored. After a comma the loop demands another value, so [1,] fails at the bracket.
            JsonNode* child = out != nullptr ? &out->items.emplace_back() : nullptr;
            if (!value(child, depth)) return false;
            skipSpace();
            if (at(',')) {
                ++pos_;
                continue;
            }
            if (at(']')) {
                ++pos_;
                return true;
            }
            return failWith(invalid("after array element"));
        }
    }

    // Checks a string token without decoding it, which is left to jsonUnquote. Bytes from 0x80 up
    // pass as they are, since bad UTF-8 is replaced on decoding rather than refused.
    bool string() {
        ++pos_;  // opening quote
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw line break ends
            // the parse here.
            if (c < 0x20) return failWith(invalid("in string literal"));
            if (c == '\\') {
                ++pos_;
                if (pos_ >= s_.size()) return failWith(invalidToken("in string escape code"));
                char e = s_[pos_];
                if (e == 'u') {
                    // Stops on the fourth hex digit; the ++pos_ at the end of the outer loop steps
                    // over it, just as over a one-letter escape. Whether surrogates pair up is not
                    // checked here.
                    for (int k = 0; k < 4; ++k) {
                        ++pos_;
                        if (pos_ >= s_.size() || hexValue(s_[pos_]) < 0) {
                            return failWith(invalidToken("in \\u hexadecimal character escape"));
                        }
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return failWith(invalidToken("in string escape code"));
                }
            }
            ++pos_;
        }
        // The text ran out before the closing quote. pos_ is at the end, so invalid() gives its
        // end-of-input message and ignores the context.
        return failWith(invalid(""));
    }

    bool digits() {
        if (pos_ >= s_.size() || !isDigit(s_[pos_])) return false;
        while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
        return true;
    }

    bool number() {
        if (at('-')) {
            ++pos_;
            if (pos_ >= s_.size() || !isDigit(s_[pos_])) return failWith(invalidToken("in numeric literal"));
        }
        // A leading zero stands alone: in 01 the number ends after the 0, and the caller then
        // refuses the 1 as a stray character.
        if (at('0')) {
            ++pos_;
        } else {
            // The result can be ignored: value() or the check after the minus sign has already
            // seen a digit here.
            digits();
        }
        if (at('.')) {
            ++pos_;
            if (!digits()) return failWith(invalidToken("after decimal point in numeric literal"));
        }
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (!digits()) return failWith(invalidToken("in exponent of numeric literal"));
        }
        return true;
    }

    // Starts at index 1 because value() chose the word by its first letter. For trux the message
    // names 'x' and says that 'e' was expected.
    bool literal(std::string_view word) {
        for (std::size_t k = 1; k < word.size(); ++k) {
            ++pos_;
            if (pos_ >= s_.size() || s_[pos_] != word[k]) {
                return failWith(invalidToken("in literal " + std::string(word) + " (expecting " +
                                             quoteChar(static_cast<unsigned char>(word[k])) + ")"));
            }
        }
        ++pos_;
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::optional<Error> err_;
};

// ASCII bytes written as they are inside a quoted string.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> t{};
    // 0x7F counts as plain. Bytes from 0x80 up stay false, so that appendQuoted decodes them and
    // can find bad UTF-8.
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

// Go's escaping of a string for output, HTML characters included.
void appendQuoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    // start marks the first byte not yet written. Runs that need no escape are copied in one
    // append, so a branch that writes an escape must first flush the bytes from start to i and
    // then move start past what it replaced. Missing either step would lose or repeat text.
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (kPlainByte[c]) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.append(s, start, i - start);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
            }
            start = ++i;
            continue;
        }
        Rune r = decodeRune(s, i);
        if (r.bad) {
            out.append(s, start, i - start);
            // Skips just the one bad byte, so two bad bytes in a row give two escapes.
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // U+2028 and U+2029 are legal in JSON strings but counted as line ends in older JavaScript
        // string literals. The low four bits give the last digit, 8 or 9.
        if (r.value == 0x2028 || r.value == 0x2029) {
            out.append(s, start, i - start);
            out += "\\u202";
            out += kHex[r.value & 0xF];
            i += r.size;
            start = i;
            continue;
        }
        // A valid sequence stays in the pending run and is copied unchanged with it.
        i += r.size;
    }
    out.append(s, start, s.size() - start);
    out += '"';
}

// Walks the value depth first, recursing once per nesting level with no limit of its own. The
// template serves both json, which keeps its keys sorted, and ordered_json, which keeps them in
// insertion order.
template <class BasicJson>
void writeGeneric(JsonWriter& w, const BasicJson& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            w.null();
            break;
        case nlohmann::json::value_t::boolean:
            w.boolean(v.template get<bool>());
            break;
        case nlohmann::json::value_t::number_integer:
            w.integer(v.template get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            w.unsignedInteger(v.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            w.floating(v.template get<double>());
            break;
        case nlohmann::json::value_t::string:
            w.string(v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::array:
            w.beginArray();
            for (const auto& e : v) writeGeneric(w, e);
            w.endArray();
            break;
        case nlohmann::json::value_t::object:
            w.beginObject();
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.key(it.key());
                writeGeneric(w, it.value());
            }
            w.endObject();
            break;
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            // JSON has no form for binary data. The null keeps the output well formed while the
            // error records the failure.
            w.setError(Error("json: unsupported type: binary", std::string(kJsonUnsupported)));
            w.null();
            break;
    }
}

// These names go into the messages that JsonDecoder::typeError builds.
std::string_view kindName(JsonKind k) {
    switch (k) {
        case JsonKind::Null:
            return "null";
        case JsonKind::Bool:
            return "bool";
        case JsonKind::Number:
            return "number";
        case JsonKind::String:
            return "string";
        case JsonKind::Array:
            return "array";
        case JsonKind::Object:
            return "object";
    }
    return "value";
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

Result<JsonNode> parseJsonTree(std::string_view text) {
    JsonNode root;
    Parser p(text);
    Status st = p.document(&root);
    if (!st) return fail(st.error());
    return root;
}

// Meant for a token that Parser has checked. There is no error result, so an incomplete escape is
// kept as text and bad UTF-8 is replaced.
std::string jsonUnquote(std::string_view token) {
    std::string_view s = token;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    std::string out;
    // An estimate, not a bound: escapes shrink, but a bad byte grows from one byte to the three of
    // U+FFFD.
    out.reserve(s.size());
    std::size_t i = 0;
    auto u4 = [&](std::size_t at) -> int {
        if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
        int v = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            int h = hexValue(s[k]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\' && i + 1 < s.size()) {
            char e = s[i + 1];
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    int r = u4(i);
                    if (r < 0) {  // not reachable for checked text; keep the bytes
                        out += s.substr(i, 2);
                        i += 2;
                        continue;
                    }
                    i += 6;
                    char32_t rune = static_cast<char32_t>(r);
                    if (r >= 0xD800 && r < 0xE000) {
                        int r2 = u4(i);
                        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
                            rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                                   (static_cast<char32_t>(r2) - 0xDC00);
                            i += 6;
                        } else {
                            // A lone half becomes U+FFFD. i is not moved further, so a following
                            // escape that did not pair is decoded by itself in the next round.
                            rune = 0xFFFD;
                        }
                    }
                    appendUtf8(out, rune);
                    continue;
                }
                default:
                    out += e;
                    break;  // '"', '\\', '/'
            }
            i += 2;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        Rune r = decodeRune(s, i);
        // decodeRune gives a bad byte size 1, so the step below moves on by one byte and each bad
        // byte gets its own U+FFFD.
        if (r.bad) {
            appendUtf8(out, 0xFFFD);
        } else {
            out.append(s, i, r.size);
        }
        i += r.size;
    }
    return out;
}

Result<std::string> compactJson(std::string_view text) {
    // The whole text is checked first, so the loop below can rely on closed strings and complete
    // escapes. The null node means that no tree is built.
    Parser p(text);
    Status st = p.document(nullptr);
    if (!st) return fail(st.error());
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!inString) {
            if (isSpace(static_cast<char>(c))) continue;
            if (c == '"') inString = true;
            out += static_cast<char>(c);
            continue;
        }
        if (c == '\\') {
            out += text.substr(i, 2);
            ++i;
            continue;
        }
        if (c == '"') inString = false;
        // In checked text these characters occur only inside strings, where the escape changes the
        // spelling but not the value.
        if (c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            continue;
        }
        // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. Clearing the lowest bit matches both third
        // bytes at once, and their low four bits give the last digit. Other bytes, invalid UTF-8
        // included, pass unchanged.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
            out += "\\u202";
            out += kHex[static_cast<unsigned char>(text[i + 2]) & 0xF];
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

// Scans characters without checking them, so the text should already be valid JSON. Blanks outside
// strings are dropped and laid out anew. {"a":[1],"b":{}} puts a and b behind four blanks and 1
// behind eight, and keeps {} on the line of b.
std::string indentJson(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    int depth = 0;
    // True from an opening bracket until the next character that is not blank. depth rises only
    // once a first member turns up.
    bool needIndent = false;
    bool inString = false;
    auto newline = [&](int d) {
        out += '\n';
        for (int k = 0; k < d; ++k) out += "    ";
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            out += c;
            // Copies the escaped character along, so that the quote in \" does not end the string.
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (isSpace(c)) continue;
        if (needIndent && c != '}' && c != ']') {
            needIndent = false;
            newline(++depth);
        }
        switch (c) {
            case '{':
            case '[':
                // The line break waits for the first member, so that {} and [] stay whole.
                needIndent = true;
                out += c;
                break;
            case ',':
                out += c;
                newline(depth);
                break;
            case ':':
                out += ": ";
                break;
            case '}':
            case ']':
                // Still set means that the container is empty. depth was not raised for it, so it
                // must not be lowered either.
                if (needIndent) {
                    needIndent = false;
                } else {
                    newline(--depth);
                }
                out += c;
                break;
            case '"':
                inString = true;
                out += c;
                break;
            default:
                out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------

namespace {
// Go's FormatFloat(v, 'f', -1, bits): the shortest digits that read back to the same value, laid out
// without an exponent (so 1.2345678901234567e19 prints 12345678901234567000, not its exact value).
void appendShortestFixed(std::string& out, std::string_view sci) {
    // sci is to_chars scientific output: [-]d[.ddd]e(+|-)XX
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    // At most 17 significant digits: kept on the stack, as every float of every event passes here.
    char digits[32];
    std::size_t nd = 0;
    // Collects the digits without the point, so 1.25e+03 leaves 125 here and 3 as the exponent
    // below.
    for (char c : sci.substr(0, e)) {
        if (c != '.' && nd < sizeof digits) digits[nd++] = c;
    }
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    // from_chars does not accept a leading plus, though it does accept the minus.
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
    if (exp >= 0) {
        // exp + 1 digits belong before the point. 1.25e+03 has intLen 4 but three digits, so one
        // zero is added: 1250. 1.25e+01 has intLen 2 and gives 12.5.
        const auto intLen = static_cast<std::size_t>(exp) + 1;
        if (nd <= intLen) {
            out.append(digits, nd);
            out.append(intLen - nd, '0');
        } else {
            out.append(digits, intLen);
            out += '.';
            out.append(digits + intLen, nd - intLen);
        }
    } else {
        // The point moves left by filling in zeros: 1.5e-03 takes two of them and then 15, which
        // gives 0.0015.
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits, nd);
    }
}

// Expects NaN or an infinity; a finite value would be shown as an infinity.
Error unsupportedFloat(double v) {
    std::string shown = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    return Error("json: unsupported value: " + shown, std::string(kJsonUnsupported));
}

// Appends Go's JSON form of `v`; false, with nothing appended, for NaN and infinities.
bool appendJsonFloat(std::string& out, double v, int bits) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    bool exp;
    std::to_chars_result r;
    if (bits == 32) {
        float f = static_cast<float>(v);
        float a = std::fabs(f);
        exp = a != 0 && (a < 1e-6f || a >= 1e21f);
        // The float overload gives the fewest digits that tell floats apart: 0.1f gives 1e-01,
        // where the same value as a double would need 1.0000000149011612e-01.
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    } else {
        double a = std::fabs(v);
        // Values from 1e-6 up to, but not including, 1e21 print without an exponent. Zero is taken
        // out by hand, as it would pass the test for small values and print as 0e+00.
        exp = a != 0 && (a < 1e-6 || a >= 1e21);
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    }
    const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (!exp) {
        appendShortestFixed(out, s);
        return true;
    }
    // Go writes a one-digit negative exponent without its leading zero: 1e-07 becomes 1e-7.
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
        out.append(s.substr(0, n - 2));
        out += s[n - 1];
    } else {
        // Forms such as 1e+21 and 1e-10 already match and go out unchanged.
        out.append(s);
    }
    return true;
}

template <class Int>
void appendInteger(std::string& out, Int v) {
    // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
}  // namespace

Result<std::string> jsonFloat(double v, int bits) {
    std::string out;
    if (!appendJsonFloat(out, v, bits)) return fail(unsupportedFloat(v));
    return out;
}

// After {, [ or : the next item is the first and takes no comma; after a finished value it takes
// one. A string cannot mislead this test, whatever it contains, because its last character is the
// closing quote.
void JsonWriter::separate() {
    if (out_.empty()) return;
    char last = out_.back();
    if (last != '{' && last != '[' && last != ':') out_ += ',';
}

void JsonWriter::null() {
    separate();
    out_ += "null";
}

void JsonWriter::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
}

void JsonWriter::integer(std::int64_t v) {
    separate();
    appendInteger(out_, v);
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
    separate();
    appendInteger(out_, v);
}

void JsonWriter::floating(double v, int bits) {
    separate();
    if (!appendJsonFloat(out_, v, bits)) {
        setError(unsupportedFloat(v));
        // The separator is already out, so a value has to follow it to keep the output well
        // formed.
        out_ += "null";
    }
}

void JsonWriter::string(std::string_view v) {
    separate();
    appendQuoted(out_, v);
}

void JsonWriter::raw(std::string_view text) {
    separate();
    // Empty text counts as null here, while compactJson would refuse it as an unexpected end of
    // input.
    if (text.empty()) {
        out_ += "null";
        return;
    }
    // Checks the text before it is spliced in, so that a broken fragment cannot spoil the document
    // around it. It also drops blanks and escapes HTML characters, which matches what appendQuoted
    // writes.
    Result<std::string> c = compactJson(text);
    if (!c) {
        setError(wrap("json: error calling MarshalJSON for type json.RawMessage", c.error()));
        out_ += "null";
        return;
    }
    out_ += *c;
}

void JsonWriter::value(const nlohmann::json& v) { writeGeneric(*this, v); }
void JsonWriter::value(const nlohmann::ordered_json& v) { writeGeneric(*this, v); }

void JsonWriter::beginObject() {
    separate();
    out_ += '{';
}

// The colon left at the end keeps separate() from putting a comma before the member's value.
void JsonWriter::key(std::string_view k) {
    separate();
    appendQuoted(out_, k);
    out_ += ':';
}

// Does not call separate(), as a closing bracket takes no comma before it. Nothing here checks for
// a matching beginObject, so pairing the calls is up to the caller.
void JsonWriter::endObject() { out_ += '}'; }

void JsonWriter::beginArray() {
    separate();
    out_ += '[';
}

void JsonWriter::endArray() { out_ += ']'; }

void JsonWriter::setError(Error err) {
    if (!error_) error_ = std::move(err);
}

// ---------------------------------------------------------------------------------------------------

void JsonDecoder::typeError(const JsonNode& node, std::string_view typeName) {
    typeErrorValue(kindName(node.kind), typeName);
}

// Names the innermost record but spells the path from the outermost field. With the fields (Outer,
// a) and (Inner, b) and the type int, the message ends in "struct field Inner.a.b of type int".
// Once an error is stored, later mismatches are dropped.
void JsonDecoder::typeErrorValue(std::string_view what, std::string_view typeName) {
    if (error_) return;
    std::string msg = "json: cannot unmarshal " + std::string(what) + " into ";
    if (fields_.empty()) {
        msg += "value of type " + std::string(typeName);
    } else {
        msg += "struct field " + std::string(fields_.back().first) + ".";
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i > 0) msg += '.';
            msg += fields_[i].second;
        }
        msg += " of type " + std::string(typeName);
    }
    error_ = Error(std::move(msg), std::string(kJsonType));
}

// Needs a matching leaveField once the field is done, also after an error, or later messages would
// carry a wrong path. leaveField must not run with no field open, since it pops without a check.
void JsonDecoder::enterField(std::string_view recordName, std::string_view fieldKey) {
    fields_.emplace_back(recordName, fieldKey);
}

void JsonDecoder::leaveField() { fields_.pop_back(); }

void JsonDecoder::decodeGeneric(const JsonNode& node, nlohmann::json& out) {
    switch (node.kind) {
        case JsonKind::Null:
            out = nullptr;
            break;
        case JsonKind::Bool:
            // The parser lets only true and false through as this kind, so one comparison settles
            // it.
            out = node.raw == "true";
            break;
        case JsonKind::Number: {
            // Numbers become doubles here, whole ones included, so integers beyond 2^53 can lose
            // digits: 9007199254740993 becomes 9007199254740992.
            double v = 0;
            if (jsondetail::parseFloating(node.raw, 64, v)) {
                out = v;
            } else {
                // A number too large for a double, such as 1e400, records an error and leaves
                // null, and the rest of the tree is still decoded.
                typeErrorValue("number " + std::string(node.raw), "float64");
                out = nullptr;
            }
            break;
        }
        case JsonKind::String:
            out = jsonUnquote(node.raw);
            break;
        case JsonKind::Array:
            out = nlohmann::json::array();
            for (const JsonNode& e : node.items) {
                nlohmann::json v;
                decodeGeneric(e, v);
                out.push_back(std::move(v));
            }
            break;
        case JsonKind::Object:
            out = nlohmann::json::object();
            for (std::size_t i = 0; i < node.keys.size(); ++i) {
                nlohmann::json v;
                decodeGeneric(node.items[i], v);
                // Assigning by key makes the last of several equal keys win. The earlier ones are
                // still decoded and can record an error.
                out[node.keys[i]] = std::move(v);
            }
            break;
    }
}

Status JsonDecoder::status() const {
    if (error_) return fail(*error_);
    return {};
}

// Only null and containers without entries count as empty; an empty string, 0 and false do not.
bool jsonGenericEmpty(const nlohmann::json& v) {
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// Returns the index of the field, or -1. The two passes let an exact match win over an earlier key
// that differs in case: with the keys ID and id, id finds 1 while Id finds 0.
int jsonMatchField(std::span<const std::string_view> keys, std::string_view key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (equalFoldASCII(keys[i], key)) return static_cast<int>(i);
    }
    return -1;
}

namespace jsondetail {

// The text must be an integer to its last character: 1.0 and 1e3 stop from_chars early and are
// refused. On failure out keeps its old value.
bool parseSigned(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    if (v < min || v > max) return false;
    out = v;
    return true;
}

// from_chars takes no minus sign for an unsigned type, so -1 is refused, and so is -0.
bool parseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    if (v > max) return false;
    out = v;
    return true;
}

namespace {
// For a number token that does not fit a double: true when it is too large, false when it is too
// small (Go's ParseFloat gives 0 for an underflow, an error for an overflow).
bool overflows(std::string_view t) {
    std::size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
    long long exp10 = 0;  // decimal exponent of the first significant digit, plus one
    bool seenDigit = false;
    long long intDigits = 0;
    long long leadingZeros = 0;
    bool afterPoint = false;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
        if (t[i] == '.') {
            afterPoint = true;
            continue;
        }
        if (!afterPoint) ++intDigits;
        if (!seenDigit && t[i] == '0') {
            ++leadingZeros;
            continue;
        }
        seenDigit = true;
    }
    if (!seenDigit) return false;
    // Zeros right after the point count as leading zeros too, so small fractions come out
    // negative. 0.001 has one integer digit and three leading zeros, which gives -2, as 0.001 is
    // 0.1e-2. 123 gives 3, as it is 0.123e3.
    exp10 = intDigits - leadingZeros;
    if (i < t.size()) {
        long long e = 0;
        std::from_chars(t.data() + i + 1 + (t[i + 1] == '+' ? 1 : 0), t.data() + t.size(), e);
        exp10 += e;
    }
    return exp10 > 0;
}
}  // namespace

bool parseFloating(std::string_view text, int bits, double& out) {
    const char* end = text.data() + text.size();
    bool negative = !text.empty() && text[0] == '-';
    if (bits == 32) {
        // Reading straight into a float rounds once; going through a double first could round
        // twice and end on a neighbouring float.
        float f = 0;
        auto [p, ec] = std::from_chars(text.data(), end, f);
        // from_chars reports the same code for too large and too small, and overflows() tells them
        // apart. At 32 bits 1e39 is refused, while 1e-50 succeeds as a zero that keeps the sign of
        // the text.
        if (ec == std::errc::result_out_of_range) {
            if (overflows(text)) return false;
            f = negative ? -0.0f : 0.0f;
        } else if (ec != std::errc() || p != end) {
            return false;
        }
        out = f;
        return true;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec == std::errc::result_out_of_range) {
        if (overflows(text)) return false;
        v = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != end) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace jsondetail

// Syntax errors come from the tree step and numbers out of range from the decoder. In both cases
// the error is returned in place of a partly filled value.
Result<nlohmann::json> parseJson(std::string_view text) {
    Result<JsonNode> tree = parseJsonTree(text);
    if (!tree) return fail(tree.error());
    JsonDecoder d;
    nlohmann::json out;
    d.decodeGeneric(*tree, out);
    Status st = d.status();
    if (!st) return fail(st.error());
    return out;
}

}  // namespace korvane::base
