// What the engine's code assumes of its records beyond their members and beyond what each header
// asserts beside its record (standard layout, trivially copyable, no default member values): facts
// that tie constants and records together, which no single use would notice breaking.
#include "clas/records/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace korvane::clas {
namespace {

// A zeroed navigation record or control block has not been set up for CSSR yet.
static_assert(CORR_MODE_CSSR != 0);

// The correction kinds index the per-satellite arrays of SSR times.
static_assert(SSR_ORBIT >= 0 && SSR_STEC < SSR_KINDS);

// The corrections of a channel and the current ones are copied into each other as one block.
static_assert(
    std::is_same_v<decltype(nav_data_t::ssr), std::remove_reference_t<decltype(nav_data_t::ssr_ch[0])>>);

TEST(RecordsContract, AChannelsCorrectionsMoveAsOneBlock) {
    auto nav = std::unique_ptr<nav_data_t, decltype(&std::free)>(
        static_cast<nav_data_t*>(std::calloc(1, sizeof(nav_data_t))), &std::free);
    ASSERT_TRUE(nav);
    nav->ssr_ch[1][68].dclk[0] = 1.25;
    nav->ssr_ch[1][68].sig_codes[0] = 25;
    std::memcpy(nav->ssr, nav->ssr_ch[1], sizeof nav->ssr);
    EXPECT_EQ(nav->ssr[68].dclk[0], 1.25);
    EXPECT_EQ(nav->ssr[68].sig_codes[0], 25);
}

}  // namespace
}  // namespace korvane::clas
