// Registration and overlay as C++ callers (tag crops, overlays drawn back) use them.
#include "morvane/imaging/overlay.h"
#include "morvane/imaging/registration.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace im = morvane::imaging;

namespace {

// Warps, stretches and blends images with known content and compares the results with values
// worked out beforehand or with a second route to the same picture. The noise made here depends
// only on size, type and seed, so a failure can be repeated. Warps are checked in both directions:
// a tag cut out of a photograph, and an overlay drawn back onto a canvas.
cv::Mat noise(cv::Size size, int type, int seed) {
    cv::Mat m(size, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// Corners run clockwise on screen from the upper left, the order in which they are matched to the
// corners of the square crop.
const im::Quad kTagQuad = {cv::Point2f(40, 30), cv::Point2f(170, 42), cv::Point2f(160, 150),
                           cv::Point2f(35, 140)};

}  // namespace

TEST(AlignImg, ForwardCropIsThreeEqualChannelsOfTheTag) {
    const cv::Mat photo = noise({220, 200}, CV_8UC1, 1);
    const cv::Mat crop = im::align_img(photo, kTagQuad);
    ASSERT_EQ(crop.size(), cv::Size(128, 128));
    ASSERT_EQ(crop.type(), CV_8UC3);
    std::vector<cv::Mat> channels;
    cv::split(crop, channels);
    EXPECT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(channels[1], channels[2], cv::NORM_INF), 0);
    // The first corner, x = 40 and y = 30, maps exactly onto crop pixel (0, 0). at() takes the row
    // first, hence (30, 40).
    EXPECT_EQ(crop.at<cv::Vec3b>(0, 0)[0], photo.at<uchar>(30, 40));
}

TEST(AlignImg, GreyCanvasFillsLikeItsThreeChannelCopy) {
    const cv::Mat photo = noise({640, 640}, CV_8UC1, 2);
    cv::Mat overlay = noise({128, 128}, CV_8UC3, 3);
    // Only the middle channel of this patch is non-zero, so a grey canvas and its three-channel
    // copy must handle zeros alike, channel by channel.
    overlay(cv::Rect(10, 10, 20, 20)).setTo(cv::Scalar(0, 50, 0));  // zeros in two channels
    const im::Quad quad = {cv::Point2f(300, 200), cv::Point2f(420, 210), cv::Point2f(430, 330),
                           cv::Point2f(295, 320)};
    const cv::Mat from_grey = im::align_img(overlay, im::square_quad(128), 0, photo, quad);
    const cv::Mat from_colour =
        im::align_img(overlay, im::square_quad(128), 0, im::replicate_grey(photo), quad);
    ASSERT_EQ(from_grey.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(from_grey, from_colour, cv::NORM_INF), 0);
    // outside the quad the photograph shows through
    EXPECT_EQ(from_grey.at<cv::Vec3b>(5, 5), cv::Vec3b::all(photo.at<uchar>(5, 5)));
}

TEST(AlignImg, CanvasOfAnotherDepthIsRefused) {
    const cv::Mat photo = noise({64, 64}, CV_8UC1, 4);
    const cv::Mat canvas = cv::Mat::zeros(64, 64, CV_32FC3);
    EXPECT_THROW(im::align_img(photo, im::square_quad(64), 64, canvas), cv::Exception);
}

TEST(StretchToUint8, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> in;
        std::vector<int> out;
    };
    // In the first row 50 is half the maximum, 127.5, and is cut to 127, while the maximum itself
    // gives 254. In the fourth, -3.8 is cut to -3, which is 253 modulo 256. A row of zeros stays
    // zero.
    const Case cases[] = {
        {{100, 50, 0}, {254, 127, 0}},
        {{0, 0}, {0, 0}},
        {{255, 1}, {254, 0}},
        {{-1.5, 100}, {253, 254}},  // -3.8 wraps through int32, as an array cast does
        {{1e12, 1}, {254, 0}},
    };
    for (const auto &c : cases) {
        // The matrix borrows the vector's memory without copying it, which is why the const has to
        // be cast away and the vector must outlive it.
        const cv::Mat in(1, static_cast<int>(c.in.size()), CV_64F, const_cast<double *>(c.in.data()));
        const cv::Mat out = im::stretch_to_uint8(in);
        for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(out.at<uchar>(0, int(i)), c.out[i]) << i;
    }
    const std::vector<double> with_nan = {nan, 3};
    const cv::Mat out = im::stretch_to_uint8(cv::Mat(1, 2, CV_64F, const_cast<double *>(with_nan.data())));
    EXPECT_EQ(out.at<uchar>(0, 0), 0);
    // One NaN takes the finite value next to it down to 0 as well.
    EXPECT_EQ(out.at<uchar>(0, 1), 0);
    EXPECT_THROW(im::stretch_to_uint8(cv::Mat()), cv::Exception);
}

TEST(Overlay, KnownColoursOfAUniformCrop) {
    const cv::Mat crop(128, 128, CV_8UC3, cv::Scalar::all(200));
    const cv::Mat none = cv::Mat::zeros(128, 128, CV_8UC1);
    const cv::Mat all(128, 128, CV_8UC1, cv::Scalar(255));
    // Heat 0 lifts the last channel to 191 and heat 255 the first to 193, while the other two stay
    // at 127. Crop and heat are uniform, so one sampled pixel is enough.
    EXPECT_EQ(im::overlay_heatmap_on_image(crop, none).at<cv::Vec3b>(64, 64), cv::Vec3b(127, 127, 191));
    EXPECT_EQ(im::overlay_heatmap_on_image(crop, all).at<cv::Vec3b>(64, 64), cv::Vec3b(193, 127, 127));
    const cv::Mat grey(128, 128, CV_8UC1, cv::Scalar(200));
    EXPECT_EQ(im::overlay_heatmap_on_image(grey, none).at<cv::Vec3b>(3, 3), cv::Vec3b(127, 127, 191));
}

TEST(Overlay, MismatchedSizesAreOpenCVsError) {
    // Adding 1 keeps the crop from being all black. The sizes 128 and 64 still disagree.
    EXPECT_THROW(im::overlay_heatmap_on_image(cv::Mat::zeros(128, 128, CV_8UC3) + 1,
                                              cv::Mat::ones(64, 64, CV_8UC1)),
                 cv::Exception);
}
