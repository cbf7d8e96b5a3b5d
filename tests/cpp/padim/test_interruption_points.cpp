// The long loops of the anomaly model stop when the caller asks: feature extraction between
// blocks (both passes), the statistics between rounds, the scoring between slices of positions.
#include "morvane/common/interruption.h"
#include "morvane/features/efficientnet.h"
#include "morvane/padim/scoring.h"
#include "morvane/padim/statistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

bool stop() { return true; }

// The first check after this one asks the installed test again.
void let_the_interval_pass() {
    std::this_thread::sleep_for(std::chrono::milliseconds(morvane::kInterruptionIntervalMs + 10));
}

}  // namespace

TEST(InterruptionPoints, FeatureExtractionStopsBetweenBlocks) {
    auto net = morvane::features::EfficientNet::from_name("efficientnet-b0");
    net->eval();
    const at::Tensor x = at::randn({1, 3, 64, 64});
    const morvane::ScopedInterruptionTest installed(&stop);
    let_the_interval_pass();
    EXPECT_THROW(net->extract_features(x, {3}), morvane::Interrupted);
    let_the_interval_pass();
    EXPECT_THROW(net->extract_features_folded(x, {3}), morvane::Interrupted);
}

TEST(InterruptionPoints, StatisticsAndScoringStop) {
    at::manual_seed(1);
    const at::Tensor emb = at::randn({4, 6, 9});
    const morvane::ScopedInterruptionTest installed(&stop);
    let_the_interval_pass();
    EXPECT_THROW(morvane::padim::estimate_gaussian_statistics(emb), morvane::Interrupted);
    let_the_interval_pass();
    const at::Tensor cov_inv = at::eye(6).expand({9, 6, 6}).contiguous();
    EXPECT_THROW(morvane::padim::squared_mahalanobis(emb.permute({0, 2, 1}), at::zeros({9, 6}), cov_inv),
                 morvane::Interrupted);
}
