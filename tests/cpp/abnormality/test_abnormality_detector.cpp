// The inspection walk with stand-in stages, the share and the verdict, and the drawing back.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

#include "morvane/abnormality/detector.h"
#include "morvane/abnormality/verdict.h"

namespace abnormality = morvane::abnormality;

namespace {

// Checks the inspection walk, its verdict and the drawn picture without real networks. The walk is
// a template over its stages, so a recording fake drives the verdict and drawing-order tests,
// while the detector test plugs small keypoint and model classes into the real Detector. Both rest
// on synthetic 128 x 128 maps whose first count elements are 255, filled row by row, which makes
// the anomalous share exactly count / 16384.
cv::Mat score_map(int count) {
    cv::Mat m = cv::Mat::zeros(128, 128, CV_8U);
    for (int k = 0; k < count; ++k) m.at<uchar>(k / 128, k % 128) = 255;
    return m;
}

// Stages that record what the walk asked of them.
struct FakeStages {
    // Has to stay the first member: the tests set it by position through aggregate initialisation.
    std::vector<int> counts;          // anomalous elements per crop's map
    // The default is the largest size_t, so the minimum in quad_count leaves the number of crops
    // unchanged.
    std::size_t quads = ~std::size_t{0};  // fewer quads than crops when set
    int score_calls = 0;
    std::vector<std::size_t> drawn;
    cv::Mat seen_frame;

    std::size_t find_tags(const cv::Mat &frame) {
        seen_frame = frame;
        return counts.size();
    }
    std::size_t crop_count(std::size_t n) const { return n; }
    std::size_t quad_count(std::size_t n) const { return std::min(n, quads); }
    std::vector<cv::Mat> score(std::size_t) {
        ++score_calls;
        std::vector<cv::Mat> maps;
        for (int c : counts) maps.push_back(score_map(c));
        return maps;
    }
    std::size_t score_count(const std::vector<cv::Mat> &s) const { return s.size(); }
    // Uses the real share function, so the table below exercises it together with the verdict
    // limit.
    double share(const std::vector<cv::Mat> &s, std::size_t i) const {
        return abnormality::anomalous_share(s[i]);
    }
    cv::Mat picture(const cv::Mat &frame) const { return frame.clone(); }
    void draw(std::size_t, const std::vector<cv::Mat> &, std::size_t i, cv::Mat &) {
        drawn.push_back(i);
    }
};

struct VerdictCase {
    std::vector<int> counts;
    bool abnormal, from_threshold;
};

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, FollowTheLargestShareAndTheCropRules) {
    const VerdictCase &c = GetParam();
    FakeStages stages{c.counts};
    const cv::Mat photo(480, 1280, CV_8U, cv::Scalar(90));
    const auto result = abnormality::inspect(stages, photo, false);
    EXPECT_EQ(result.verdict.abnormal, c.abnormal);
    EXPECT_EQ(result.verdict.from_threshold, c.from_threshold);
    // Scoring is expected once for the whole set of crops, and not at all when no tag was found.
    EXPECT_EQ(stages.score_calls, c.counts.empty() ? 0 : 1);
    EXPECT_TRUE(stages.drawn.empty());
    EXPECT_EQ(result.picture.size(), cv::Size(640, 640));
    EXPECT_EQ(stages.seen_frame.size(), cv::Size(640, 640));
}

// Fewer than two crops are abnormal without consulting the threshold, even with a clean map. The
// limit is bracketed by 819 / 16384 = 0.04999 and 820 / 16384 = 0.05005. Three crops of 819 stay
// normal, so shares are not added up, and a small share after a large one does not hide it.
INSTANTIATE_TEST_SUITE_P(Table, Verdicts,
                         ::testing::Values(VerdictCase{{}, true, false},
                                           VerdictCase{{0}, true, false},
                                           VerdictCase{{0, 0}, false, true},
                                           VerdictCase{{819, 0}, false, true},
                                           VerdictCase{{0, 820}, true, true},
                                           VerdictCase{{0, 820, 5}, true, true},
                                           VerdictCase{{819, 819, 819}, false, true}));

TEST(Inspect, DrawsEveryCropInOrderOnlyWhenShownAndStopsAtTheShortestList) {
    FakeStages stages{{0, 900, 0}};
    abnormality::inspect(stages, cv::Mat(640, 640, CV_8U, cv::Scalar(0)), true);
    EXPECT_EQ(stages.drawn, (std::vector<std::size_t>{0, 1, 2}));

    FakeStages short_quads{{0, 900, 0}};
    // Crop 1 has 900 / 16384 = 0.055, above the limit, but the walk ends after crop 0. The verdict
    // is expected to be normal, unlike the single-crop row of the table, so a shortened walk must
    // not be taken for a lone crop.
    short_quads.quads = 1;  // the crop with the large share is never walked
    const auto result = abnormality::inspect(short_quads, cv::Mat(640, 640, CV_8U), true);
    EXPECT_EQ(short_quads.drawn, (std::vector<std::size_t>{0}));
    EXPECT_FALSE(result.verdict.abnormal);
}

TEST(Share, CountsElementsAboveZeroForAnyDepth) {
    EXPECT_DOUBLE_EQ(abnormality::anomalous_share(score_map(820)), 820.0 / 16384.0);
    // Three elements are -1 and one is 0.5, so 1 of 4 counts; a test for non-zero would give 1.
    cv::Mat f(2, 2, CV_32F, cv::Scalar(-1.0f));
    f.at<float>(0, 0) = 0.5f;
    EXPECT_DOUBLE_EQ(abnormality::anomalous_share(f), 0.25);
    // Channels count as separate elements: 4 of the 12 values are above zero.
    cv::Mat three(2, 2, CV_8UC3, cv::Scalar(0, 0, 9));
    EXPECT_DOUBLE_EQ(abnormality::anomalous_share(three), 1.0 / 3.0);
    cv::Mat big = score_map(4096);
    // The 4096 set elements fill rows 0 to 31, inside the 64-row view, and the divisor is the size
    // of the view, not of its parent.
    EXPECT_DOUBLE_EQ(abnormality::anomalous_share(big(cv::Rect(0, 0, 128, 64))), 4096.0 / 8192.0);
}

TEST(Resize, StretchesAndKeepsTypeAndChannels) {
    const cv::Mat photo(480, 1280, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat frame = abnormality::resize_to_frame(photo);
    EXPECT_EQ(frame.size(), cv::Size(640, 640));
    EXPECT_EQ(frame.type(), CV_8UC3);
}

// Quads in the frame and crops rectified from it, as the keypoint stage gives them.
struct SquareKeypoints : abnormality::KeypointStage {
    abnormality::TagCrops operator()(const cv::Mat &) override {
        abnormality::TagCrops t;
        for (int i = 0; i < 2; ++i) {
            t.crops.emplace_back(128, 128, CV_8UC3, cv::Scalar::all(80 + 60 * i));
            // The quads span x 50 to 250 and 350 to 550, both y 100 to 300, with corners clockwise
            // from the top left.
            const float x = 50.0f + 300.0f * i;
            t.quads.push_back({cv::Point2f(x, 100), {x + 200, 100}, {x + 200, 300}, {x, 300}});
        }
        return t;
    }
};

struct CountingModel : abnormality::AnomalyModel {
    std::vector<cv::Mat> operator()(const std::vector<cv::Mat> &crops) override {
        // The second map is anomalous (5000 / 16384 = 0.305) only if both crops arrive in one
        // call, so an abnormal verdict also proves the batch was passed whole.
        return {score_map(0), score_map(crops.size() == 2 ? 5000 : 0)};
    }
};

TEST(Detector, DrawsOverlaysIntoTheQuadsAndLeavesTheRestGrey) {
    abnormality::Detector detector(std::make_unique<CountingModel>(), std::make_unique<SquareKeypoints>());
    const cv::Mat photo(600, 800, CV_8U, cv::Scalar(120));
    auto plain = detector(photo, false);
    EXPECT_TRUE(plain.verdict.abnormal);
    EXPECT_EQ(plain.picture.type(), CV_8U);

    auto shown = detector(photo, true);
    // Fatal on purpose: the Vec3b reads below are valid only on a three-channel picture.
    ASSERT_EQ(shown.picture.type(), CV_8UC3);
    EXPECT_EQ(shown.picture.at<cv::Vec3b>(10, 10), cv::Vec3b(120, 120, 120));
    // Indices are row, then column. Row 600 exists only in the 640 x 640 frame, not in the 600-row
    // photo, and this point lies outside both quads.
    EXPECT_EQ(shown.picture.at<cv::Vec3b>(600, 620), cv::Vec3b(120, 120, 120));
    // The centre of the first quad, whose map is all zero: its overlay is drawn even without
    // anomalies.
    EXPECT_NE(shown.picture.at<cv::Vec3b>(200, 150), cv::Vec3b(120, 120, 120));
    EXPECT_NE(shown.picture.at<cv::Vec3b>(200, 450), cv::Vec3b(120, 120, 120));
}

}  // namespace
