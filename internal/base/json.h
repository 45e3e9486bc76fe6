// JSON with the rules Korvane's files and peers rely on (the behaviour of Go's encoding/json):
//
// Encoding: map keys in ascending byte order (nlohmann::json), record fields and ordered_json members in
// their declared order; "<", ">", "&", U+2028 and U+2029 escaped as \u003c and so on; control
// characters as \u00XX except \n, \r and \t; invalid UTF-8 written as \ufffd; floats in their shortest
// form ('f' for 1e-6 <= |x| < 1e21, else 'e' with "e-7" rather than "e-07"), integral floats without
// ".0"; NaN and infinities are an encoding error. marshalIndent indents by four spaces.
//
// Decoding into records: keys match fields ignoring ASCII case with an exact match preferred; unknown
// keys are ignored; of duplicate keys the last wins; a value of the wrong type (115200.0 or 1e3 for an
// integer, a number out of range) leaves the field unchanged while decoding goes on, and the first such
// error is returned at the end; null leaves a field unchanged (lists, maps, optionals and generic values
// become empty); a whole `null` text changes nothing; invalid UTF-8 in strings becomes U+FFFD. A syntax
// error is found before anything is stored.
//
// Records declare their JSON form once, as a table found by argument-dependent lookup:
//
//     struct LogConfig { bool ToFile = false; std::string Dir; };
//     const base::JsonRecord<LogConfig>& jsonRecord(const LogConfig*);   // in the header
//
//     const base::JsonRecord<LogConfig>& jsonRecord(const LogConfig*) {  // in the .cpp
//         static constexpr base::JsonField<LogConfig> fields[] = {
//             base::jsonField<&LogConfig::ToFile>("log_to_file"),
//             base::jsonField<&LogConfig::Dir>("dir", base::JsonOpt::OmitEmpty),
//         };
//         static constexpr base::JsonRecord<LogConfig> record{"LogConfig", fields};
//         return record;
//     }
//
// Field types: bool, integers, float, double, std::string, RawJson, nlohmann::json (Go's `any`),
// records, std::vector, std::map<std::string, V>, std::optional (Go's pointer: null when empty). A
// vector or map is written as [] or {} when empty, never null; use std::optional<...> for null.
//
// "As stored" rewriting: RawObject holds a file's top-level members as their raw text, so that members
// one writer does not own reach the new file with their own key order and number literals, only
// re-indented.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"

namespace korvane::base {

// Error kinds for is().
inline constexpr std::string_view kJsonSyntax = "json.syntax";
inline constexpr std::string_view kJsonType = "json.type";
inline constexpr std::string_view kJsonUnsupported = "json.unsupported";

// The exact text of one JSON value (Go's json.RawMessage). Empty text encodes as null.
struct RawJson {
    std::string text;
    bool operator==(const RawJson&) const = default;
};

// An object's members as raw text, keys in byte order (Go's map[string]json.RawMessage).
using RawObject = std::map<std::string, RawJson>;

// ---------------------------------------------------------------------------------------------------
// Parsed documents.

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One value of a parsed text. `raw` points into the text given to parseJsonTree.
struct JsonNode {
    JsonKind kind = JsonKind::Null;
    std::string_view raw;
    std::vector<std::string> keys;  // Object: member names, decoded, in text order (duplicates kept)
    std::vector<JsonNode> items;    // Array elements, or Object values parallel to `keys`
};

// Checks the syntax of `text` and returns its tree; errors read as Go's ("invalid character 'x'
// looking for beginning of value", "unexpected end of JSON input").
Result<JsonNode> parseJsonTree(std::string_view text);

// The decoded text of a string token (with its quotes); invalid UTF-8 and lone surrogates become U+FFFD.
std::string jsonUnquote(std::string_view token);

// Go's Compact with HTML escaping, as Marshal writes a json.RawMessage: white space outside strings
// removed, "<", ">", "&", U+2028, U+2029 inside strings escaped. Fails on invalid JSON.
Result<std::string> compactJson(std::string_view text);

// Go's Indent with an empty prefix and four spaces, for valid compact or spaced JSON; {} and [] stay.
std::string indentJson(std::string_view text);

// ---------------------------------------------------------------------------------------------------
// Encoding.

class JsonWriter {
  public:
    void null();
    void boolean(bool v);
    void integer(std::int64_t v);
    void unsignedInteger(std::uint64_t v);
    void floating(double v, int bits = 64);  // NaN/Inf set the error
    void string(std::string_view v);
    void raw(std::string_view text);  // compacted and escaped; empty text is null
    void value(const nlohmann::json& v);
    void value(const nlohmann::ordered_json& v);
    void beginObject();
    void key(std::string_view k);
    void endObject();
    void beginArray();
    void endArray();

    void setError(Error err);
    bool failed() const { return error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }
    std::string& text() { return out_; }

  private:
    void separate();
    std::string out_;
    std::optional<Error> error_;
};

// Go's formatting of a float inside JSON ("1e-7", "1e+21", "35", "0.1"); bits is 32 or 64.
// NaN and infinities have no JSON form: the result is an error.
Result<std::string> jsonFloat(double v, int bits = 64);

// ---------------------------------------------------------------------------------------------------
// Decoding.

class JsonDecoder {
  public:
    // Records a type error for `node` (the first one is kept) as Go reports it.
    void typeError(const JsonNode& node, std::string_view typeName);
    void typeErrorValue(std::string_view what, std::string_view typeName);
    void enterField(std::string_view recordName, std::string_view fieldKey);
    void leaveField();
    void decodeGeneric(const JsonNode& node, nlohmann::json& out);
    Status status() const;

  private:
    std::optional<Error> error_;
    std::vector<std::pair<std::string_view, std::string_view>> fields_;
};

// ---------------------------------------------------------------------------------------------------
// Record tables.

enum class JsonOpt : std::uint8_t { None, OmitEmpty };

template <class T>
struct JsonField {
    std::string_view key;
    JsonOpt opt = JsonOpt::None;
    void (*encode)(JsonWriter&, const T&) = nullptr;
    bool (*empty)(const T&) = nullptr;
    void (*decode)(JsonDecoder&, const JsonNode&, T&) = nullptr;
};

template <class T>
struct JsonRecord {
    std::string_view name;  // used in decoding errors
    std::span<const JsonField<T>> fields;
};

template <class T>
concept JsonRecordType = requires(const T* p) {
    { jsonRecord(p) } -> std::same_as<const JsonRecord<T>&>;
};

namespace jsondetail {
template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
    using Class = C;
    using Value = V;
};
template <class V>
inline constexpr bool isVector = false;
template <class V, class A>
inline constexpr bool isVector<std::vector<V, A>> = true;
template <class V>
inline constexpr bool isStringMap = false;
template <class V, class C, class A>
inline constexpr bool isStringMap<std::map<std::string, V, C, A>> = true;
template <class V>
inline constexpr bool isOptional = false;
template <class V>
inline constexpr bool isOptional<std::optional<V>> = true;
template <class V>
inline constexpr bool alwaysFalse = false;

// Integer checks and conversion of a number token; false when the text is not an integer of that range.
bool parseSigned(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out);
bool parseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out);
bool parseFloating(std::string_view text, int bits, double& out);
}  // namespace jsondetail

// The type name used in decoding errors ("int64", "string", "[]PrtkOutput", "map[string]bool").
template <class V>
std::string jsonTypeName() {
    if constexpr (std::is_same_v<V, bool>) {
        return "bool";
    } else if constexpr (std::is_integral_v<V>) {
        // C++ int stands for Go's int; other widths carry their size.
        std::string name = std::is_signed_v<V> ? "int" : "uint";
        if constexpr (sizeof(V) != sizeof(int) || std::is_unsigned_v<V>)
            name += std::to_string(sizeof(V) * 8);
        return name;
    } else if constexpr (std::is_floating_point_v<V>) {
        return sizeof(V) == 4 ? "float32" : "float64";
    } else if constexpr (std::is_same_v<V, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<V, RawJson>) {
        return "json.RawMessage";
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
        return "interface {}";
    } else if constexpr (jsondetail::isVector<V>) {
        return "[]" + jsonTypeName<typename V::value_type>();
    } else if constexpr (jsondetail::isStringMap<V>) {
        return "map[string]" + jsonTypeName<typename V::mapped_type>();
    } else if constexpr (jsondetail::isOptional<V>) {
        return jsonTypeName<typename V::value_type>();  // errors name the value's own type
    } else if constexpr (JsonRecordType<V>) {
        return std::string(jsonRecord(static_cast<const V*>(nullptr)).name);
    } else {
        static_assert(jsondetail::alwaysFalse<V>, "type has no JSON form");
    }
}

template <class V>
void encodeJson(JsonWriter& w, const V& v);
template <class V>
void decodeJson(JsonDecoder& d, const JsonNode& n, V& v);

bool jsonGenericEmpty(const nlohmann::json& v);

// Go's "empty" for omitempty: false, 0, "", empty list/map/raw, no value. Records are never empty.
template <class V>
bool jsonEmpty(const V& v) {
    if constexpr (std::is_arithmetic_v<V>) {
        return v == V{};
    } else if constexpr (std::is_same_v<V, std::string> || jsondetail::isVector<V> ||
                         jsondetail::isStringMap<V>) {
        return v.empty();
    } else if constexpr (std::is_same_v<V, RawJson>) {
        return v.text.empty();
    } else if constexpr (jsondetail::isOptional<V>) {
        return !v.has_value();
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
        return jsonGenericEmpty(v);
    } else {
        return false;
    }
}

template <auto Member>
constexpr auto jsonField(std::string_view key, JsonOpt opt = JsonOpt::None) {
    using Class = typename jsondetail::MemberOf<decltype(Member)>::Class;
    return JsonField<Class>{
        key,
        opt,
        [](JsonWriter& w, const Class& obj) { encodeJson(w, obj.*Member); },
        [](const Class& obj) { return jsonEmpty(obj.*Member); },
        [](JsonDecoder& d, const JsonNode& n, Class& obj) { decodeJson(d, n, obj.*Member); },
    };
}

template <JsonRecordType T>
void encodeRecord(JsonWriter& w, const T& obj) {
    const JsonRecord<T>& rec = jsonRecord(static_cast<const T*>(nullptr));
    w.beginObject();
    for (const JsonField<T>& f : rec.fields) {
        if (f.opt == JsonOpt::OmitEmpty && f.empty(obj)) continue;
        w.key(f.key);
        f.encode(w, obj);
    }
    w.endObject();
}

// The field a key selects: an exact match, else the first match ignoring ASCII case; -1 when none.
int jsonMatchField(std::span<const std::string_view> keys, std::string_view key);

template <JsonRecordType T>
void decodeRecord(JsonDecoder& d, const JsonNode& n, T& obj) {
    const JsonRecord<T>& rec = jsonRecord(static_cast<const T*>(nullptr));
    // Small tables: the key list is rebuilt per object rather than cached.
    std::vector<std::string_view> keys;
    keys.reserve(rec.fields.size());
    for (const JsonField<T>& f : rec.fields) keys.push_back(f.key);
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
        int idx = jsonMatchField(keys, n.keys[i]);
        if (idx < 0) continue;
        const JsonField<T>& f = rec.fields[static_cast<std::size_t>(idx)];
        d.enterField(rec.name, f.key);
        f.decode(d, n.items[i], obj);
        d.leaveField();
    }
}

template <class V>
void encodeJson(JsonWriter& w, const V& v) {
    if constexpr (std::is_same_v<V, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        w.integer(v);
    } else if constexpr (std::is_integral_v<V>) {
        w.unsignedInteger(v);
    } else if constexpr (std::is_floating_point_v<V>) {
        w.floating(static_cast<double>(v), sizeof(V) == 4 ? 32 : 64);
    } else if constexpr (std::is_same_v<V, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<V, RawJson>) {
        w.raw(v.text);
    } else if constexpr (std::is_same_v<V, nlohmann::json> || std::is_same_v<V, nlohmann::ordered_json>) {
        w.value(v);
    } else if constexpr (jsondetail::isVector<V>) {
        w.beginArray();
        for (const auto& e : v) encodeJson(w, e);
        w.endArray();
    } else if constexpr (jsondetail::isStringMap<V>) {
        w.beginObject();
        for (const auto& [k, e] : v) {
            w.key(k);
            encodeJson(w, e);
        }
        w.endObject();
    } else if constexpr (jsondetail::isOptional<V>) {
        if (v) {
            encodeJson(w, *v);
        } else {
            w.null();
        }
    } else if constexpr (JsonRecordType<V>) {
        encodeRecord(w, v);
    } else {
        static_assert(jsondetail::alwaysFalse<V>, "type has no JSON form");
    }
}

template <class V>
void decodeJson(JsonDecoder& d, const JsonNode& n, V& v) {
    if constexpr (std::is_same_v<V, RawJson>) {
        v.text.assign(n.raw);
        return;
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
        d.decodeGeneric(n, v);
        return;
    } else {
        if (n.kind == JsonKind::Null) {
            if constexpr (jsondetail::isVector<V> || jsondetail::isStringMap<V> ||
                          jsondetail::isOptional<V>) {
                v = V{};
            }
            return;
        }
        if constexpr (std::is_same_v<V, bool>) {
            if (n.kind != JsonKind::Bool) return d.typeError(n, jsonTypeName<V>());
            v = n.raw == "true";
        } else if constexpr (std::is_integral_v<V>) {
            if (n.kind != JsonKind::Number) return d.typeError(n, jsonTypeName<V>());
            if constexpr (std::is_signed_v<V>) {
                std::int64_t x = 0;
                if (!jsondetail::parseSigned(n.raw, std::numeric_limits<V>::min(),
                                             std::numeric_limits<V>::max(), x)) {
                    return d.typeErrorValue("number " + std::string(n.raw), jsonTypeName<V>());
                }
                v = static_cast<V>(x);
            } else {
                std::uint64_t x = 0;
                if (!jsondetail::parseUnsigned(n.raw, std::numeric_limits<V>::max(), x)) {
                    return d.typeErrorValue("number " + std::string(n.raw), jsonTypeName<V>());
                }
                v = static_cast<V>(x);
            }
        } else if constexpr (std::is_floating_point_v<V>) {
            if (n.kind != JsonKind::Number) return d.typeError(n, jsonTypeName<V>());
            double x = 0;
            if (!jsondetail::parseFloating(n.raw, sizeof(V) == 4 ? 32 : 64, x)) {
                return d.typeErrorValue("number " + std::string(n.raw), jsonTypeName<V>());
            }
            v = static_cast<V>(x);
        } else if constexpr (std::is_same_v<V, std::string>) {
            if (n.kind != JsonKind::String) return d.typeError(n, jsonTypeName<V>());
            v = jsonUnquote(n.raw);
        } else if constexpr (jsondetail::isVector<V>) {
            if (n.kind != JsonKind::Array) return d.typeError(n, jsonTypeName<V>());
            V fresh;
            fresh.resize(n.items.size());
            for (std::size_t i = 0; i < n.items.size(); ++i) decodeJson(d, n.items[i], fresh[i]);
            v = std::move(fresh);
        } else if constexpr (jsondetail::isStringMap<V>) {
            if (n.kind != JsonKind::Object) return d.typeError(n, jsonTypeName<V>());
            for (std::size_t i = 0; i < n.keys.size(); ++i) {
                typename V::mapped_type e{};
                decodeJson(d, n.items[i], e);
                v.insert_or_assign(n.keys[i], std::move(e));
            }
        } else if constexpr (jsondetail::isOptional<V>) {
            if (!v) v.emplace();
            decodeJson(d, n, *v);
        } else if constexpr (JsonRecordType<V>) {
            if (n.kind != JsonKind::Object) return d.typeError(n, jsonTypeName<V>());
            decodeRecord(d, n, v);
        } else {
            static_assert(jsondetail::alwaysFalse<V>, "type has no JSON form");
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Entry points.

// Compact encoding (Go's json.Marshal).
template <class V>
Result<std::string> marshal(const V& v) {
    JsonWriter w;
    encodeJson(w, v);
    if (w.failed()) return fail(*w.error());
    return std::move(w.text());
}

// Four-space indented encoding without a final line feed (Go's json.MarshalIndent(v, "", "    ")).
template <class V>
Result<std::string> marshalIndent(const V& v) {
    Result<std::string> compact = marshal(v);
    if (!compact) return compact;
    return indentJson(*compact);
}

// Decodes `text` into `out` (Go's json.Unmarshal). On a syntax error nothing is changed; on type errors
// every other field is still stored and the first error is returned.
template <class V>
Status unmarshal(std::string_view text, V& out) {
    Result<JsonNode> tree = parseJsonTree(text);
    if (!tree) return fail(tree.error());
    JsonDecoder d;
    decodeJson(d, *tree, out);
    return d.status();
}

// Decodes an already parsed value into `out`, with the rules of unmarshal.
template <class V>
Status decodeNode(const JsonNode& node, V& out) {
    JsonDecoder d;
    decodeJson(d, node, out);
    return d.status();
}

// Decodes `text` as a generic value (Go's `any`): numbers become doubles, objects sorted by key.
Result<nlohmann::json> parseJson(std::string_view text);

}  // namespace korvane::base
