#include "velm_ui/shell/navigation.h"

#include <gtest/gtest.h>

namespace korvane::shell {
namespace {

TEST(ShellNavigation, OwnOriginStaysOtherLinksLeave) {
    const std::string origin = "http://127.0.0.1:40123";
    struct Case {
        const char* uri;
        bool own;
        bool external;
    } cases[] = {
        {"http://127.0.0.1:40123", true, true},
        {"http://127.0.0.1:40123/", true, true},
        {"http://127.0.0.1:40123/prtk.html?x#y", true, true},
        {"http://127.0.0.1:401234/", false, true},
        {"http://127.0.0.1:40123@evil.example/", false, true},
        {"https://docs.example/korvane", false, true},
        {"HTTPS://docs.example/", false, true},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"mailto:someone@example.com", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameOrigin(c.uri, origin), c.own) << c.uri;
        EXPECT_EQ(externalLink(c.uri), c.external) << c.uri;
    }
}

}  // namespace
}  // namespace korvane::shell
