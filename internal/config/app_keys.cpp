/*
 * Rewrites a JSON settings text so that only the named members change. The text is parsed into a
 * tree that keeps each value's raw text, every top-level member is matched to a section to change
 * or to none, and a writer then copies the members in their old order, putting new values in place
 * and adding missing ones at the end. The checks on the tree come before any output. The file
 * version wraps this in lock, read, edit and write, and it writes only when all earlier steps
 * succeeded.
 */
#include "internal/config/app_keys.h"

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/config/private_file.h"

namespace korvane::config {

namespace {

bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Inside a section every reader matches members with letter case aside.
bool sameMember(std::string_view name, std::string_view wanted) { return base::equalFoldASCII(name, wanted); }

// Writes the members of `node` (an object, or null for none) with `edits` applied.
void writeSection(base::JsonWriter& w, const base::JsonNode* node,
                  const std::vector<const AppConfigKey*>& edits) {
    // Marks the edits that found their member in the node; the others are added after the stored
    // members.
    std::vector<bool> placed(edits.size(), false);
    w.beginObject();
    if (node != nullptr && node->kind == base::JsonKind::Object) {
        for (std::size_t i = 0; i < node->keys.size(); ++i) {
            // The stored spelling of the name is written back, so an edit of "port" on a member
            // "Port" leaves it called "Port".
            w.key(node->keys[i]);
            const AppConfigKey* found = nullptr;
            for (std::size_t e = 0; e < edits.size(); ++e) {
                if (sameMember(node->keys[i], edits[e]->key)) {
                    found = edits[e];
                    placed[e] = true;
                }
            }
            // An unchanged value goes out as its stored text rather than as a parsed number, so
            // 1.50 does not become 1.5.
            w.raw(found != nullptr ? std::string_view(found->value) : node->items[i].raw);
        }
    }
    for (std::size_t e = 0; e < edits.size(); ++e) {
        if (placed[e]) continue;
        w.key(edits[e]->key);
        w.raw(edits[e]->value);
    }
    w.endObject();
}

}  // namespace

base::Result<std::string> withAppConfigKeys(std::string_view text, const AppConfigEdit& edit) {
    // Starts as an empty object and stays so for blank text and for a top-level null; the loops
    // below then find no members and every section is added.
    base::JsonNode top;
    top.kind = base::JsonKind::Object;
    if (!onlySpace(text)) {
        base::Result<base::JsonNode> tree = base::parseJsonTree(text);
        if (!tree) return base::fail(base::wrap("the file is not valid JSON", tree.error()));
        if (tree->kind == base::JsonKind::Object) {
            top = std::move(*tree);
        } else if (tree->kind != base::JsonKind::Null) {
            return base::failf("the file does not hold a JSON object");
        }
    }
    auto sameSection = [&](std::string_view name, std::string_view wanted) {
        return edit.exactSectionNames ? name == wanted : base::equalFoldASCII(name, wanted);
    };
    // The sections to change, in the order first named.
    std::vector<std::string> sections;
    for (const AppConfigKey& k : edit.keys) {
        bool known = false;
        // Names are compared exactly here, whatever exactSectionNames says: that setting only
        // governs how sections are found in the text.
        for (const std::string& s : sections) known = known || s == k.section;
        if (!known) sections.push_back(k.section);
    }
    auto editsOf = [&](std::string_view section) {
        // The pointers refer into edit.keys, which outlives them, so nothing is copied.
        std::vector<const AppConfigKey*> edits;
        for (const AppConfigKey& k : edit.keys)
            if (k.section == section) edits.push_back(&k);
        return edits;
    };
    // Which section each top-level member is, if any.
    std::vector<int> sectionOf(top.keys.size(), -1);
    std::vector<bool> present(sections.size(), false);
    for (std::size_t i = 0; i < top.keys.size(); ++i) {
        for (std::size_t s = 0; s < sections.size(); ++s) {
            if (!sameSection(top.keys[i], sections[s])) continue;
            // Refused here, before writing starts, since replacing a number or a list by an object
            // would lose the user's value. Null is let through because it holds nothing to lose.
            const base::JsonKind kind = top.items[i].kind;
            if (kind != base::JsonKind::Object && kind != base::JsonKind::Null) {
                return base::failf("section \"{}\" is not an object", top.keys[i]);
            }
            sectionOf[i] = static_cast<int>(s);
            present[s] = true;
        }
    }
    auto removed = [&](const std::string& key) {
        for (const std::string& r : edit.remove)
            if (r == key) return true;
        return false;
    };
    base::JsonWriter w;
    w.beginObject();
    for (std::size_t i = 0; i < top.keys.size(); ++i) {
        // Only a member outside the sections to change can be removed, so a name that is both
        // edited and retired stays.
        if (sectionOf[i] < 0 && removed(top.keys[i])) continue;
        w.key(top.keys[i]);
        if (sectionOf[i] < 0) {
            w.raw(top.items[i].raw);
        } else {
            writeSection(w, &top.items[i], editsOf(sections[static_cast<std::size_t>(sectionOf[i])]));
        }
    }
    for (std::size_t s = 0; s < sections.size(); ++s) {
        if (present[s]) continue;
        w.key(sections[s]);
        writeSection(w, nullptr, editsOf(sections[s]));
    }
    w.endObject();
    if (w.failed()) return base::fail(*w.error());
    std::string out = base::indentJson(w.text());
    if (edit.finalNewline) out.push_back('\n');
    return out;
}

// The lock is taken before the read and its holder lives until the function returns, so the text
// that was edited is still the current one when it is written, as far as writers using the lock
// go.
base::Status updateAppConfig(const std::string& path, const AppConfigEdit& edit) {
    base::Result<ConfigLock> lock = lockConfigFile(path);
    if (!lock) return base::fail(lock.error());
    std::string old;
    if (base::Result<std::string> read = readConfigFile(path); read) {
        // A missing file leaves `old` empty, which the edit treats as an empty object. Any other
        // read error must stop here: going on would replace an unread file by one holding just the
        // edits.
        old = std::move(*read);
    } else if (!isNotExist(read.error())) {
        return base::fail(read.error());
    }
    base::Result<std::string> text = withAppConfigKeys(old, edit);
    if (!text) {
        // The kind lets callers tell a file that cannot be edited from a file system error.
        return base::fail(base::Error(fmt::format("{}; left unchanged", text.error()),
                                      std::string(kAppConfigUnchangeable)));
    }
    return WritePrivateFile(path, *text);
}

}  // namespace korvane::config
