// Batched Mahalanobis scoring: equal to the per-crop matrix-product formula, and the threshold
// is strict at exactly 1000.
#include "morvane/padim/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace morvane::padim;

TEST(Scoring, BatchedDistancesEqualThePerCropFormula) {
    at::manual_seed(3);
    const std::int64_t B = 11, P = 20, C = 37;  // B is not a multiple of the lane count
    const at::Tensor emb = at::randn({B, P, C});
    const at::Tensor mean = at::randn({P, C});
    const at::Tensor a = at::randn({P, C, C});
    const at::Tensor cov_inv = at::matmul(a, a.transpose(1, 2)).div(C).contiguous();
    const at::Tensor ours = squared_mahalanobis(emb, mean, cov_inv);
    for (std::int64_t b = 0; b < B; ++b) {
        const at::Tensor delta = emb[b] - mean;
        const at::Tensor temp = at::matmul(cov_inv, delta.unsqueeze(-1));
        const at::Tensor dist = at::matmul(delta.unsqueeze(1), temp).squeeze(1).squeeze(1);
        EXPECT_TRUE(at::allclose(ours[b], dist, 1e-5, 1e-4)) << b;
    }
}

TEST(Scoring, ThresholdIsStrictlyAboveOneThousand) {
    // One channel, delta 10 everywhere: the distance is 100 * c, a constant field that bilinear
    // upsampling keeps exactly.
    struct Case {
        float c;
        std::uint8_t pixel;
    };
    const Case cases[] = {{10.0f, 0}, {std::nextafter(10.0f, 11.0f), 255}, {9.99f, 0}, {20.0f, 255},
                          {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case &k : cases) {
        const at::Tensor emb = at::full({2, 1, 4, 4}, 10.0f);
        const at::Tensor mean = at::zeros({16, 1});
        const at::Tensor cov_inv = at::full({16, 1, 1}, k.c);
        const at::Tensor maps = score_maps(emb, mean, cov_inv, 16);
        ASSERT_EQ(maps.sizes(), (std::vector<std::int64_t>{2, 16, 16}));
        EXPECT_EQ(maps.scalar_type(), at::kByte);
        EXPECT_EQ(maps.min().item<int>(), k.pixel) << k.c;
        EXPECT_EQ(maps.max().item<int>(), k.pixel) << k.c;
    }
}

TEST(Scoring, UpsamplingBlendsNeighboursWithHalfPixelCentres) {
    at::Tensor dist = at::zeros({1, 2, 2});
    dist[0][0][1] = 800;  // a 2 x 2 grid upsampled to 8 x 8
    const at::Tensor up = upsample_distances(dist, 8);
    EXPECT_FLOAT_EQ(up[0][0][7].item<float>(), 800.0f);   // edges clamp to the grid value
    EXPECT_FLOAT_EQ(up[0][0][4].item<float>(), 500.0f);   // source x = (4 + 0.5) / 4 - 0.5 = 0.625
    EXPECT_FLOAT_EQ(up[0][7][0].item<float>(), 0.0f);
}

TEST(Scoring, MismatchedStatisticsAreRejected) {
    const at::Tensor emb = at::zeros({1, 4, 3, 3});
    EXPECT_THROW(score_maps(emb, at::zeros({8, 4}), at::zeros({9, 4, 4}), 12), c10::Error);
    EXPECT_THROW(score_maps(emb, at::zeros({9, 4}), at::zeros({9, 3, 3}), 12), c10::Error);
    EXPECT_THROW(score_maps(emb, at::zeros({9, 4}, at::kDouble), at::zeros({9, 4, 4}), 12), c10::Error);
}
