// Korvane's JSON reader on arbitrary text: the syntax check and tree, compaction and
// indentation, string unquoting, generic decoding, and decoding into a record that uses
// every supported field type. Besides not crashing:
//   - compaction succeeds exactly when the syntax check does, is idempotent, and survives
//     indentation unchanged;
//   - every decoded string is valid UTF-8;
//   - whatever a record decodes to encodes again (no value without a JSON form can come
//     in), and that encoding is a fixed point of decode-then-encode.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "tests/fuzz/fuzz_check.h"

namespace korvane::fuzz {

struct Inner {
    std::string Name;
    std::vector<double> Values;
};

struct Outer {
    bool Flag = false;
    int Count = 0;
    std::uint8_t Small = 0;
    std::int64_t Wide = 0;
    std::uint64_t Unsigned = 0;
    double Real = 0;
    float Single = 0;
    std::string Text;
    base::RawJson Raw;
    nlohmann::json Any;
    std::vector<int> Ints;
    std::map<std::string, bool> Flags;
    std::optional<std::string> Maybe;
    Inner Nested;
    std::vector<Inner> List;
};

const base::JsonRecord<Inner>& jsonRecord(const Inner*) {
    static constexpr base::JsonField<Inner> fields[] = {
        base::jsonField<&Inner::Name>("name"),
        base::jsonField<&Inner::Values>("values", base::JsonOpt::OmitEmpty),
    };
    static constexpr base::JsonRecord<Inner> record{"Inner", fields};
    return record;
}

const base::JsonRecord<Outer>& jsonRecord(const Outer*) {
    static constexpr base::JsonField<Outer> fields[] = {
        base::jsonField<&Outer::Flag>("flag"),
        base::jsonField<&Outer::Count>("count"),
        base::jsonField<&Outer::Small>("small"),
        base::jsonField<&Outer::Wide>("wide"),
        base::jsonField<&Outer::Unsigned>("unsigned", base::JsonOpt::OmitEmpty),
        base::jsonField<&Outer::Real>("real"),
        base::jsonField<&Outer::Single>("single"),
        base::jsonField<&Outer::Text>("text"),
        base::jsonField<&Outer::Raw>("raw"),
        base::jsonField<&Outer::Any>("any"),
        base::jsonField<&Outer::Ints>("ints"),
        base::jsonField<&Outer::Flags>("flags"),
        base::jsonField<&Outer::Maybe>("maybe"),
        base::jsonField<&Outer::Nested>("nested"),
        base::jsonField<&Outer::List>("list"),
    };
    static constexpr base::JsonRecord<Outer> record{"Outer", fields};
    return record;
}

namespace {

void checkStrings(const base::JsonNode& node) {
    if (node.kind == base::JsonKind::String) FUZZ_CHECK(base::validUtf8(base::jsonUnquote(node.raw)));
    for (const std::string& key : node.keys) FUZZ_CHECK(base::validUtf8(key));
    for (const base::JsonNode& item : node.items) checkStrings(item);
}

}  // namespace
}  // namespace korvane::fuzz

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto tree = base::parseJsonTree(text);
    auto compact = base::compactJson(text);
    FUZZ_CHECK(tree.has_value() == compact.has_value());
    if (tree) {
        fuzz::checkStrings(*tree);
        auto again = base::compactJson(*compact);
        FUZZ_CHECK(again.has_value() && *again == *compact);
        auto fromIndented = base::compactJson(base::indentJson(*compact));
        FUZZ_CHECK(fromIndented.has_value() && *fromIndented == *compact);
    }
    (void)base::parseJson(text);

    fuzz::Outer rec;
    auto st = base::unmarshal(text, rec);
    if (!tree) FUZZ_CHECK(!st.has_value());
    auto first = base::marshal(rec);
    FUZZ_CHECK(first.has_value());
    fuzz::Outer again;
    FUZZ_CHECK(base::unmarshal(*first, again).has_value());
    auto second = base::marshal(again);
    FUZZ_CHECK(second.has_value() && *second == *first);
    return 0;
}
