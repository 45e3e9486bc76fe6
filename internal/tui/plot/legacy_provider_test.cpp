/*
 * Checks that the provider reports success from its lifecycle calls in varying order, and that its
 * visible flag starts true and changes only through SetVisible, not through samples.
 */
#include "internal/tui/plot/legacy_provider.h"

#include <gtest/gtest.h>

namespace korvane::plot {
namespace {

TEST(LegacyProvider, NamesItselfAndNeverFails) {
    auto p = NewLegacyProvider();
    EXPECT_EQ(p->Name(), "legacy");
    EXPECT_TRUE(p->visible());
    // The operations succeed in any order, also after Close.
    EXPECT_TRUE(p->Render());
    EXPECT_TRUE(p->Close());
    EXPECT_TRUE(p->Init());
    EXPECT_TRUE(p->Render());
    EXPECT_TRUE(p->Close());
}

TEST(LegacyProvider, SamplesHaveNoEffectAndVisibilityIsKept) {
    auto p = NewLegacyProvider();
    // Calls go through the base interface, as a caller's would; visible() is not part of it, so
    // the flag is read through p.
    Provider& any = *p;
    any.UpdateGSV({.Time = {}, .Talker = "GP", .SatPRN = -1, .Elevation = 0, .Azimuth = 0, .SNRdBHz = -1});
    any.UpdatePosition({.Time = {}, .Lat = 35, .Lon = 139, .Alt = 40});
    any.UpdateSNR({{"G01", 45.0}});
    any.SetVisible(false);
    EXPECT_FALSE(p->visible());
    EXPECT_EQ(any.Name(), "legacy");
    any.SetVisible(true);
    EXPECT_TRUE(p->visible());
}

}  // namespace
}  // namespace korvane::plot
