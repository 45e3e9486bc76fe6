/*
 * Runs the text edit over a table of inputs and compares the whole result, so that order,
 * indentation and the final line end are checked along with the values. No file is touched:
 * locking and writing are outside these tests. Two small helpers build the edits, one with the
 * default options and one with exact section names, a retired key and a final newline.
 */
#include "internal/config/app_keys.h"

#include <gtest/gtest.h>

namespace korvane::config {
namespace {

// Leaves the other options at their defaults: sections are found with letter case aside and the
// result has no final newline.
AppConfigEdit keysOnly(std::vector<AppConfigKey> keys) {
    AppConfigEdit edit;
    edit.keys = std::move(keys);
    return edit;
}

// As the engine's and the NTRIP writers do: sections by exact name, an older one retired.
AppConfigEdit retiringExact(std::vector<AppConfigKey> keys, std::string retired) {
    AppConfigEdit edit = keysOnly(std::move(keys));
    edit.remove = {std::move(retired)};
    edit.exactSectionNames = true;
    edit.finalNewline = true;
    return edit;
}

// A writer changes only its own keys, in the file as it stands: members, sections and their order as
// found, with values kept as written; a section or key found in other letter case is the one changed.
TEST(WithAppConfigKeysTest, KeysAreChangedInTheFileAsItStands) {
    struct Case {
        const char* name;
        std::string text;
        AppConfigEdit edit;
        std::string want;
    };
    // Members of several kinds surround the section that is edited. The value 1.50 would come back
    // as 1.5 if numbers were parsed and printed again, so it shows that the stored text is copied.
    const std::string edited = R"({
    "plugin": {"prtk": true},
    "ntripserver": {"enabled": true, "host": "caster.example", "port": 2101, "mountpoint": "BASE"},
    "tcp_client": {"dial_timeout_ms": 5000, "last_host": "old", "last_port": 1},
    "zeta": 1.50
})";
    // Each expected text is the full output. In the letter case row the names stay "Device" and
    // "Port" although the edit spells them small. In the row with exact names "PRTK" is left
    // alone, "prtk" is added after "z", and "ntrip" disappears; it is the one row whose result
    // ends in a line feed. Blank text and a top-level null must both give the same result as an
    // empty object.
    const Case cases[] = {
        {"hand edits elsewhere stay", edited,
         keysOnly({appConfigKey("tcp_client", "last_host", std::string("10.0.0.2")),
                   appConfigKey("tcp_client", "last_port", std::int64_t{5018})}),
         R"({
    "plugin": {
        "prtk": true
    },
    "ntripserver": {
        "enabled": true,
        "host": "caster.example",
        "port": 2101,
        "mountpoint": "BASE"
    },
    "tcp_client": {
        "dial_timeout_ms": 5000,
        "last_host": "10.0.0.2",
        "last_port": 5018
    },
    "zeta": 1.50
})"},
        {"missing section and key are added at the end", R"({"device": {"port": "/dev/ttyUSB0"}})",
         keysOnly({appConfigKey("device", "rtscts", true), appConfigKey("log", "to-file", false)}),
         R"({
    "device": {
        "port": "/dev/ttyUSB0",
        "rtscts": true
    },
    "log": {
        "to-file": false
    }
})"},
        {"other letter case is the same key", R"({"Device": {"Port": "/dev/ttyUSB0", "BaudRate": 9600}})",
         keysOnly({appConfigKey("device", "port", std::string("")),
                   appConfigKey("device", "baudrate", std::int64_t{115200})}),
         R"({
    "Device": {
        "Port": "",
        "BaudRate": 115200
    }
})"},
        {"null section, empty file", R"({"log": null})", keysOnly({appConfigKey("log", "to-file", true)}),
         R"({
    "log": {
        "to-file": true
    }
})"},
        {"a top-level null is an empty object", "null", keysOnly({appConfigKey("log", "to-file", true)}),
         R"({
    "log": {
        "to-file": true
    }
})"},
        {"exact section names: another letter case is another key; a retired name goes",
         R"({"PRTK": {"a": 1}, "ntrip": {"base_url": "old"}, "z": 2})",
         retiringExact({appConfigKey("prtk", "enabled", true)}, "ntrip"),
         R"({
    "PRTK": {
        "a": 1
    },
    "z": 2,
    "prtk": {
        "enabled": true
    }
}
)"},
        {"empty file", " \n", keysOnly({appConfigKey("log", "to-file", true)}), R"({
    "log": {
        "to-file": true
    }
})"},
    };
    for (const Case& c : cases) {
        base::Result<std::string> got = withAppConfigKeys(c.text, c.edit);
        // Stops at the first refused edit, because the comparison below dereferences the result.
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

}  // namespace
}  // namespace korvane::config
