// Payloads of the busiest events (every receiver read, frame, line and position), described once as
// a function that hands their members, keys in byte order, to a member sink `m`:
//
//     m.add("hex", text);                           // bool, integers, floating, text, nullptr, optional
//     m.array("satellites", [&](auto& a) {          // an array; its objects are added with
//         a.object([&](auto& o) { o.add("prn", 3); });
//     });
//
// LineMembers writes them straight into the bridge's event line, with the JSON writer's own rules and
// no tree in between; TreeMembers gathers them into the JSON tree an event sink receives. The tree
// encoded by the bridge gives the very bytes LineMembers writes: the keys come in byte order, as the
// tree's map sorts them, and every value is written as the tree holds it (floating values as doubles).
#pragma once

#include <cassert>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/json.h"
#include "internal/uibridge/records.h"

namespace korvane::tui {

class LineMembers {
  public:
    explicit LineMembers(base::JsonWriter& w) : w_(w) {}

    template <class V>
    void add(std::string_view key, const V& v) {
        this->key(key);
        put(v);
    }
    template <class Fill>
    void array(std::string_view key, Fill&& fill) {
        this->key(key);
        w_.beginArray();
        LineMembers items(w_);
        fill(items);
        w_.endArray();
    }
    // One object of an array.
    template <class Fill>
    void object(Fill&& fill) {
        w_.beginObject();
        LineMembers members(w_);
        fill(members);
        w_.endObject();
    }

  private:
    void key(std::string_view k) {
        assert(last_.data() == nullptr || last_ < k);  // byte order, as the tree would write them
        last_ = k;
        w_.key(k);
    }
    // As the tree holds the value: floating values as doubles, texts as strings.
    template <class V>
    void put(const V& v) {
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
            w_.null();
        } else if constexpr (std::is_floating_point_v<V>) {
            w_.floating(static_cast<double>(v));
        } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
            w_.string(std::string_view(v));
        } else {
            base::encodeJson(w_, v);
        }
    }

    base::JsonWriter& w_;
    std::string_view last_;
};

class TreeMembers {
  public:
    // An object's members; items() starts the items of an array instead.
    TreeMembers() : v_(nlohmann::json::object()) {}
    static TreeMembers items() { return TreeMembers(nlohmann::json::array()); }

    template <class V>
    void add(std::string_view key, const V& v) {
        v_.emplace(key, toJson(v));
    }
    template <class Fill>
    void array(std::string_view key, Fill&& fill) {
        TreeMembers items = TreeMembers::items();
        fill(items);
        v_.emplace(key, std::move(items.v_));
    }
    template <class Fill>
    void object(Fill&& fill) {
        TreeMembers members;
        fill(members);
        v_.push_back(std::move(members.v_));
    }
    nlohmann::json take() { return std::move(v_); }

  private:
    explicit TreeMembers(nlohmann::json v) : v_(std::move(v)) {}
    template <class V>
    static nlohmann::json toJson(const V& v) {
        if constexpr (base::jsondetail::isOptional<V>) {
            return v ? toJson(*v) : nlohmann::json(nullptr);
        } else if constexpr (std::is_arithmetic_v<V> || std::is_same_v<V, std::nullptr_t>) {
            return v;
        } else {
            return std::string(std::string_view(v));
        }
    }

    nlohmann::json v_;
};

// A payload for App::publishBridgeEvent: written into the line for the bridge, built as a tree only
// for an event sink.
class EventPayload : public uibridge::PayloadWriter {
  public:
    virtual nlohmann::json tree() const = 0;
    // The payload's "source", which decides whether the engine relay holds the event back.
    virtual std::string_view source() const { return {}; }
};

// `describe(m)` hands the members to `m` (see above).
template <class Describe>
class DescribedPayload final : public EventPayload {
  public:
    DescribedPayload(Describe describe, std::size_t sizeHint, std::string_view source)
        : describe_(std::move(describe)), sizeHint_(sizeHint), source_(source) {}

    void write(base::JsonWriter& w) const override {
        w.beginObject();
        LineMembers m(w);
        describe_(m);
        w.endObject();
    }
    std::size_t sizeHint() const override { return sizeHint_; }
    nlohmann::json tree() const override {
        TreeMembers m;
        describe_(m);
        return m.take();
    }
    std::string_view source() const override { return source_; }

  private:
    Describe describe_;
    std::size_t sizeHint_;
    std::string_view source_;
};

template <class Describe>
DescribedPayload<Describe> describedPayload(Describe describe, std::size_t sizeHint = 256,
                                            std::string_view source = {}) {
    return DescribedPayload<Describe>(std::move(describe), sizeHint, source);
}

// The tree of a description, for the functions that hand payloads out as JSON.
template <class Describe>
nlohmann::json payloadTree(Describe&& describe) {
    TreeMembers m;
    describe(m);
    return m.take();
}

}  // namespace korvane::tui
