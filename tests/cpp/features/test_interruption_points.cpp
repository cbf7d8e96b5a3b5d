// Feature extraction stops between blocks when the caller asks, on both passes.
#include "morvane/common/interruption.h"
#include "morvane/features/efficientnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Runs the plain and the folded pass under a test that always asks to stop, and expects each to
// throw Interrupted.
bool stop() { return true; }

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
    // The first pass has just used up this thread's question, so without a new pause the folded
    // pass could finish unasked.
    let_the_interval_pass();
    EXPECT_THROW(net->extract_features_folded(x, {3}), morvane::Interrupted);
}
