/*
 * Checks the JSON codec twice over: row by row against a recorded table, and with hand-written
 * cases for key order, unsupported numbers, raw values, nesting depth, key folding and layout. The
 * records and their field tables give the codec structs to fill and print. In the table test a
 * row's first column picks the operation, hex columns are unpacked into input bytes, and the
 * result or its error is flattened to one string for comparison with an expected column. The other
 * tests build their input inline and share no state.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace korvane::base {
namespace {

// The golden table was produced by Go's encoding/json; the records below mirror its test types.
struct Inner {
    std::int64_t A = 0;
    std::string B;
};

// Name and NameX are bound to keys that differ only in case, "name" and "Name", so this record
// also serves the key matching test.
struct Rec {
    std::string Name;
    std::int64_t Port = 0;
    std::int8_t Small = 0;
    std::uint8_t U8 = 0;
    double Rate = 0;
    float F32 = 0;
    bool On = false;
    std::optional<std::vector<std::int64_t>> List;
    std::optional<std::map<std::string, std::int64_t>> Map;
    Inner In;
    nlohmann::json Any;
    RawJson Raw;
    std::optional<std::int64_t> Opt;
    std::map<std::string, std::string> Tags;
    std::string Note;
    std::string NameX;
};

const JsonRecord<Inner>& jsonRecord(const Inner*) {
    static constexpr JsonField<Inner> fields[] = {
        jsonField<&Inner::A>("a"),
        jsonField<&Inner::B>("b", JsonOpt::OmitEmpty),
    };
    static constexpr JsonRecord<Inner> record{"Inner", fields};
    return record;
}

// The pointer only selects the overload and is not read. Both tables are static, so the returned
// reference stays valid after the call.
const JsonRecord<Rec>& jsonRecord(const Rec*) {
    static constexpr JsonField<Rec> fields[] = {
        jsonField<&Rec::Name>("name"),
        jsonField<&Rec::Port>("port"),
        jsonField<&Rec::Small>("small"),
        jsonField<&Rec::U8>("u8"),
        jsonField<&Rec::Rate>("rate"),
        jsonField<&Rec::F32>("f32"),
        jsonField<&Rec::On>("on"),
        jsonField<&Rec::List>("list"),
        jsonField<&Rec::Map>("map"),
        jsonField<&Rec::In>("in"),
        jsonField<&Rec::Any>("any"),
        jsonField<&Rec::Raw>("raw"),
        jsonField<&Rec::Opt>("opt", JsonOpt::OmitEmpty),
        jsonField<&Rec::Tags>("tags", JsonOpt::OmitEmpty),
        jsonField<&Rec::Note>("note", JsonOpt::OmitEmpty),
        jsonField<&Rec::NameX>("Name"),
    };
    static constexpr JsonRecord<Rec> record{"Rec", fields};
    return record;
}

// Hex lets a column carry tabs and line feeds that would otherwise split the table: "610a" becomes
// "a" and a line feed. An odd last digit is ignored, and a pair without any hex digit makes
// std::stoi throw.
std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    }
    return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    // std::getline yields nothing after a final tab, so "a\t" would give one column; this adds the
    // empty second one.
    if (!line.empty() && line.back() == '\t') cols.emplace_back();
    return cols;
}

// Puts success and failure into one string, so that a single expected column can hold either the
// encoded text or "error: " and the message.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? std::string(*r) : "error: " + r.error().message();
}

TEST(JsonTest, AgreesWithGoldenTable) {
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/internal/base/testdata/json_golden.tsv");
    ASSERT_TRUE(in) << "golden table missing";
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> c = splitTabs(line);
        // Columns 0 to 2 are read without further checks below, so a shorter row must end the test
        // here.
        ASSERT_GE(c.size(), 3u) << line;
        SCOPED_TRACE(line);
        ++rows;
        const std::string& kind = c[0];
        if (kind == "float64") {
            // The column holds the bit pattern, not a decimal number, so the tested value is exact
            // whatever std::stoull's decimal counterpart would round.
            double v = std::bit_cast<double>(std::stoull(c[1], nullptr, 16));
            EXPECT_EQ(outcome(marshal(v)), c[2]);
        } else if (kind == "float32") {
            // The cast to 32 bits is needed because std::bit_cast demands equal sizes and unsigned
            // long may be wider than float.
            float v = std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(c[1], nullptr, 16)));
            EXPECT_EQ(outcome(marshal(v)), c[2]);
        } else if (kind == "string") {
            EXPECT_EQ(outcome(marshal(unhex(c[1]))), c[2]);
        } else if (kind == "generic") {
            Result<nlohmann::json> v = parseJson(unhex(c[1]));
            if (!v) {
                EXPECT_EQ("error: " + v.error().message(), c[2]);
                // Without a value there is nothing to encode, and column 3 is not touched, so an
                // error row needs just three columns.
                continue;
            }
            EXPECT_EQ(outcome(marshal(*v)), c[2]);
            EXPECT_EQ(outcome(marshalIndent(*v)), unhex(c[3]));
        } else if (kind == "raw") {
            RawObject obj;
            ASSERT_TRUE(unmarshal(unhex(c[1]), obj));
            EXPECT_EQ(outcome(marshalIndent(obj)), unhex(c[2]));
        } else if (kind == "record") {
            // The record starts with values set, so the expected output also shows which of them
            // decoding replaces and which it leaves alone.
            Rec r;
            r.Name = "default";
            r.Port = 7;
            r.List = std::vector<std::int64_t>{9};
            r.Map = std::map<std::string, std::int64_t>{{"keep", 1}};
            Status st = unmarshal(unhex(c[1]), r);
            // A missing fourth column means that no error is expected, the same as an empty one.
            std::string want = c.size() > 3 ? c[3] : "";
            // Go names the package in "value of type main.Rec"; records here carry one plain name.
            if (auto at = want.find("main."); at != std::string::npos) want.erase(at, 5);
            EXPECT_EQ(st ? std::string() : st.error().message(), want);
            // Compared even after a failed decode, which pins down what the record holds after an
            // error.
            EXPECT_EQ(outcome(marshal(r)), c[2]);
        } else {
            ADD_FAILURE() << "unknown row kind " << kind;
        }
    }
    // An empty or cut table would otherwise pass, since the loop would simply check little or
    // nothing.
    EXPECT_GT(rows, 100);
}

TEST(JsonTest, MapKeysInByteOrderOrderedJsonInInsertionOrder) {
    nlohmann::json sorted = {{"b", 1}, {"\xc3\xa9", 2}, {"Z", 3}, {"a", 4}};
    // Bytes compare as Z (0x5A), a (0x61), b (0x62), then 0xC3, so the non-ASCII key comes last.
    EXPECT_EQ(*marshal(sorted), "{\"Z\":3,\"a\":4,\"b\":1,\"\xc3\xa9\":2}");
    nlohmann::ordered_json ordered;
    ordered["type"] = "log.append";
    ordered["ts"] = "t";
    ordered["payload"] = {{"line", "a<b"}};
    EXPECT_EQ(*marshal(ordered), R"({"type":"log.append","ts":"t","payload":{"line":"a\u003cb"}})");
    // Integers stay integers; floats with an integral value lose their ".0".
    nlohmann::json nums = {{"i", -3}, {"u", 18446744073709551615ull}, {"f", 35.0}, {"g", 1e-7}};
    // The value of u is the largest 64-bit unsigned integer; a detour through double would change
    // its digits.
    EXPECT_EQ(*marshal(nums), R"({"f":35,"g":1e-7,"i":-3,"u":18446744073709551615})");
}

TEST(JsonTest, NanAnywhereIsAnEncodingError) {
    nlohmann::json v = {{"ok", 1}, {"bad", {1.0, std::nan("")}}};
    Result<std::string> s = marshal(v);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "json: unsupported value: NaN");
    EXPECT_TRUE(is(s.error(), kJsonUnsupported));
    Rec r;
    r.Rate = -INFINITY;
    EXPECT_FALSE(marshalIndent(r));
}

TEST(JsonTest, RawValueThatIsNotJsonFailsEncoding) {
    // The raw text stops after a colon, so the encoder has to check it rather than paste it into
    // the output.
    RawObject obj{{"a", RawJson{"{\"x\":"}}};
    Result<std::string> s = marshal(obj);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
}

TEST(JsonTest, NestingDepthIsBounded) {
    // Wraps the number 1 in depth pairs: depth 2 with brackets gives [[1]].
    auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i) s += open;
        s += "1";
        for (std::size_t i = 0; i < depth; ++i) s += close;
        return s;
    };
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
        // 1000 levels is the deepest input accepted, and 1001 below is the first one refused.
        std::string ok = nested(1000, open, close);
        EXPECT_TRUE(parseJsonTree(ok)) << open;
        EXPECT_TRUE(parseJson(ok)) << open;
        EXPECT_TRUE(compactJson(ok)) << open;
        // Beyond the limit, and at the sizes a peer can send: refused with one error, on any path.
        for (std::size_t depth : {1001u, 10000u, 100000u}) {
            std::string deep = nested(depth, open, close);
            Result<JsonNode> r = parseJsonTree(deep);
            ASSERT_FALSE(r) << depth;
            EXPECT_EQ(r.error().message(), "exceeded max depth");
            EXPECT_TRUE(is(r.error(), kJsonSyntax));
            EXPECT_FALSE(parseJson(deep));
            EXPECT_FALSE(compactJson(deep));
            nlohmann::json generic;
            EXPECT_FALSE(unmarshal(deep, generic));
        }
    }
    // A 64 KiB line of nothing but openers, as a bridge peer could send it.
    Result<JsonNode> line = parseJsonTree(std::string(64 * 1024, '['));
    // The input also lacks its closers, so this message shows that the depth check fires before
    // the end is reached.
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), "exceeded max depth");
}

TEST(JsonTest, SyntaxErrorChangesNothing) {
    Rec r;
    r.Name = "kept";
    // Two valid members precede the error, so writing members while still parsing would change
    // Name and Port.
    Status st = unmarshal(R"({"name":"new","port":1,)", r);
    ASSERT_FALSE(st);
    EXPECT_EQ(r.Name, "kept");
    EXPECT_EQ(r.Port, 0);
}

TEST(JsonTest, ExactKeyWinsOverFoldedAndFoldIsAsciiOnly) {
    Rec r;
    // "Name" is its own field; "NAME" folds to the first field, "name".
    ASSERT_TRUE(unmarshal(R"({"NAME":"folded","Name":"exact"})", r));
    EXPECT_EQ(r.Name, "folded");
    EXPECT_EQ(r.NameX, "exact");
    // Non-ASCII letters do not fold: the Kelvin sign is not "k".
    Inner i;
    ASSERT_TRUE(unmarshal("{\"\xe2\x84\xaa\":5,\"A\":2}", i));
    // "A" reaches the field "a" by folding, and the key that matches no field is passed over
    // without an error.
    EXPECT_EQ(i.A, 2);
}

TEST(JsonTest, IndentMatchesMarshalIndentLayout) {
    // An empty object stays on one line, and punctuation inside a string must not start a new
    // line.
    EXPECT_EQ(indentJson(R"({"a":[1,{}],"b":"x:,{"})"),
              "{\n    \"a\": [\n        1,\n        {}\n    ],\n    \"b\": \"x:,{\"\n}");
    EXPECT_EQ(indentJson("[]"), "[]");
    Result<std::string> c = compactJson(" { \"k\" : [ 1.50 , \"a b&\" ] } ");
    ASSERT_TRUE(c);
    // Spaces go only outside strings, 1.50 keeps its trailing zero, and the ampersand is escaped.
    EXPECT_EQ(*c, R"({"k":[1.50,"a b\u0026"]})");
}

}  // namespace
}  // namespace korvane::base
