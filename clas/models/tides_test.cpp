#include "clas/models/tides.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "clas/base/gnss_time.h"
#include "clas/estimation/matrix.h"
#include "clas/models/frames.h"
#include "clas/records/constants.h"

namespace korvane::clas {
namespace {

const double kEpoch[6] = {2024, 3, 10, 7, 30, 0};
const double kSite[3] = {-3961904.9, 3348993.8, 3698211.8};

// BLQ values with every amplitude scaled and the phases of a fixed pattern.
void blq(double scale, double* odisp) {
    for (int i = 0; i < 11; i++) {
        for (int j = 0; j < 3; j++) {
            odisp[j + i * 6] = scale * (0.004 + 0.001 * ((i + 2 * j) % 5));
            odisp[j + 3 + i * 6] = 17.0 * i + 41.0 * j;
        }
    }
}

struct Tide {
    double dr[3];
};

Tide tide(int opt, const double* odisp = nullptr, const blq_grid_t* grid = nullptr, int npoints = 0,
          const int* index = nullptr, const double* Gmat = nullptr, const double* dgrid = nullptr,
          const double* weight = nullptr, const double* rr = kSite) {
    Tide t{};
    tidedisp(calendar_to_time(kEpoch), rr, opt, nullptr, odisp, grid, 3, npoints, index, Gmat, dgrid, weight,
             t.dr);
    return t;
}

void expect_same(const Tide& a, const Tide& b, double tol = 1e-12) {
    for (int i = 0; i < 3; i++) EXPECT_NEAR(a.dr[i], b.dr[i], tol) << i;
}

TEST(Tidedisp, ModelsOffAndZeroSite) {
    double odisp[66];
    blq(1.0, odisp);
    const double zero[3] = {0.0, 0.0, 0.0};
    for (int opt : {0, 4, -1, 99}) {
        const Tide t = tide(opt, odisp);
        EXPECT_EQ(t.dr[0], 0.0);
        EXPECT_EQ(t.dr[1], 0.0);
        EXPECT_EQ(t.dr[2], 0.0);
    }
    const Tide z = tide(2, odisp, nullptr, 0, nullptr, nullptr, nullptr, nullptr, zero);
    EXPECT_EQ(z.dr[0], 0.0);
    EXPECT_EQ(z.dr[2], 0.0);
    const Tide solid = tide(1);
    EXPECT_GT(std::fabs(solid.dr[0]) + std::fabs(solid.dr[1]) + std::fabs(solid.dr[2]), 0.01);
}

// The CLAS-grid loading: no point adds nothing (solid and pole only, as model 2 with zero
// coefficients), one point of weight 1 is that point's loading, weights blend points, and four
// points with the bilinear matrices reproduce amplitudes that vary bilinearly over the cell.
TEST(Tidedisp, ClasGridLoading) {
    auto grid = std::make_unique<blq_grid_t>();
    grid->n = 8;
    const int cell[4] = {5, 6, 2, 7};                           // R, S, T, F
    const double off[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};  // dlat, dlon (deg) from R
    auto amp = [](double dlat, double dlon) { return 1.0 + 0.1 * dlat + 0.2 * dlon + 0.05 * dlat * dlon; };
    for (int k = 0; k < 4; k++) blq(amp(off[k][0], off[k][1]), grid->odisp[cell[k]]);

    double zero[66] = {};
    expect_same(tide(3, nullptr, grid.get(), 0, cell), tide(2, zero));
    expect_same(tide(3, nullptr, nullptr, 4, cell), tide(2, zero));

    const double w1[1] = {1.0};
    expect_same(tide(3, nullptr, grid.get(), 1, cell + 1, nullptr, nullptr, w1),
                tide(2, grid->odisp[cell[1]]));

    const double w2[2] = {0.25, 0.75};
    double blend[66];
    blq(0.25 * amp(0, 0) + 0.75 * amp(0, 1), blend);
    expect_same(tide(3, nullptr, grid.get(), 2, cell, nullptr, nullptr, w2), tide(2, blend));

    double A[16];
    for (int k = 0; k < 4; k++) {
        A[k + 0] = off[k][0];
        A[k + 4] = off[k][1];
        A[k + 8] = off[k][0] * off[k][1];
        A[k + 12] = 1.0;
    }
    ASSERT_EQ(mat_invert(A, 4), 0);
    const double dgrid[4] = {0.3, 0.6, 0.18, 1.0};
    const double w4[4] = {0.25, 0.25, 0.25, 0.25};
    double at_rover[66];
    blq(amp(0.3, 0.6), at_rover);
    expect_same(tide(3, nullptr, grid.get(), 4, cell, A, dgrid, w4), tide(2, at_rover));
    // Without the matrices four points fall back to their weights.
    double mean[66];
    blq(0.25 * (amp(0, 0) + amp(0, 1) + amp(1, 0) + amp(1, 1)), mean);
    expect_same(tide(3, nullptr, grid.get(), 4, cell, nullptr, dgrid, w4), tide(2, mean));
}

}  // namespace
}  // namespace korvane::clas
