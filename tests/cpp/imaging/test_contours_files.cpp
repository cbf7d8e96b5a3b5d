// Contours, masks, the cut-out foreground and image files from C++.
#include "morvane/imaging/contours.h"
#include "morvane/imaging/geometry.h"
#include "morvane/imaging/image_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace im = morvane::imaging;

namespace {

// Runs contour finding, mask drawing, the cut-out rule, mask stretching, rotation and image files
// on small made-up pictures. The blocks drawn here cover columns 10 to 39 and 40 + gap to 89, so
// the gap varies while the outer extent stays. Contours found in them are drawn back as a mask and
// compared with the source. Pictures are compared by their largest absolute difference, where 0
// means that every value agrees.
cv::Mat two_blocks(int gap) {
    cv::Mat img = cv::Mat::zeros(60, 100, CV_8UC1);
    img(cv::Rect(10, 10, 30, 40)).setTo(1);
    img(cv::Rect(40 + gap, 10, 50 - gap, 40)).setTo(1);
    return img;
}

std::string temp_path(const char *name) { return testing::TempDir() + name; }

}  // namespace

TEST(FindContours, ClosingBridgesGapsUpToTenPixels) {
    const std::pair<int, size_t> cases[] = {{9, 1}, {10, 1}, {11, 2}, {12, 2}};
    for (const auto &[gap, regions] : cases) EXPECT_EQ(im::find_contours(two_blocks(gap)).size(), regions) << gap;
    EXPECT_TRUE(im::find_contours(cv::Mat::zeros(20, 20, CV_8UC1)).empty());
}

TEST(MaskFromContours, FilledOutlinesAsZeroOne) {
    const im::Contours contours = im::find_contours(two_blocks(20));
    const cv::Mat mask = im::mask_from_contours(cv::Size(100, 60), 3, contours);
    ASSERT_EQ(mask.type(), CV_8UC1);
    // A gap of 20 is too wide to be bridged, so the redrawn mask has to equal the input pixel for
    // pixel, outline included.
    EXPECT_EQ(cv::countNonZero(mask != two_blocks(20)), 0);
    // Both blocks start at (10, 10) or beyond, outside a 10 by 10 mask.
    EXPECT_THROW(im::mask_from_contours(cv::Size(10, 10), 1, contours), cv::Exception);
}

TEST(ForegroundFromCutout, ColourDecidesAndAlphaIsIgnored) {
    cv::Mat cutout(1, 3, CV_8UC4);
    // Channels are in BGR order: 0.114 * 10 + 0.587 * 20 + 0.299 * 30 = 21.85.
    cutout.at<cv::Vec4b>(0, 0) = {10, 20, 30, 0};   // grey 22 although transparent
    cutout.at<cv::Vec4b>(0, 1) = {0, 0, 0, 255};    // black object pixel
    cutout.at<cv::Vec4b>(0, 2) = {0, 0, 1, 255};    // grey rounds to 0
    const cv::Mat mask = im::foreground_from_cutout(cutout);
    EXPECT_EQ(mask.at<uchar>(0, 0), 1);
    EXPECT_EQ(mask.at<uchar>(0, 1), 0);
    EXPECT_EQ(mask.at<uchar>(0, 2), 0);
}

TEST(StretchMask, ZeroOneStaysZeroOne) {
    cv::Mat mask = cv::Mat::zeros(20, 30, CV_8UC1);
    mask(cv::Rect(5, 5, 11, 7)).setTo(1);
    const cv::Mat stretched = im::stretch_mask(mask, cv::Size(47, 33));
    double lo, hi;
    cv::minMaxLoc(stretched, &lo, &hi);
    // The pixels are whole numbers, so a minimum of 0 and a maximum of 1 leave no other value.
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1);
    EXPECT_EQ(stretched.size(), cv::Size(47, 33));
}

TEST(Rotate, ZeroIsIdentityAndTheFrameIsKept) {
    cv::Mat img(40, 100, CV_8UC3);
    // Values run from 1 to 254, so a black pixel after the turn can only come from outside the
    // picture.
    cv::randu(img, 1, 255);
    EXPECT_EQ(cv::norm(im::rotate_image_around_center_with_theta(img, {50, 20}, 0), img, cv::NORM_INF), 0);
    const cv::Mat turned = im::rotate_image_around_center_with_theta(img, {50, 20}, 90);
    EXPECT_EQ(turned.size(), img.size());
    // The turn is counter-clockwise: what lay 20 to the right of the centre ends up 20 above it.
    EXPECT_EQ(turned.at<cv::Vec3b>(0, 50), img.at<cv::Vec3b>(20, 70));
    EXPECT_EQ(turned.at<cv::Vec3b>(10, 5), cv::Vec3b(0, 0, 0));
}

TEST(ImageFiles, RoundTripAndFailures) {
    cv::Mat img(9, 13, CV_8UC3);
    cv::randu(img, 0, 256);
    const std::string path = temp_path("morvane_round_trip.png");
    ASSERT_TRUE(im::save_image(path, img));
    EXPECT_EQ(cv::norm(im::load_image(path), img, cv::NORM_INF), 0);
    const cv::Mat grey = im::load_image(path, im::ReadMode::grey);
    EXPECT_EQ(grey.type(), CV_8UC1);
    std::remove(path.c_str());

    // Failures show in three ways: an unreadable path gives an empty image, an unwritable one
    // gives false, and an unknown extension throws.
    EXPECT_TRUE(im::load_image(temp_path("morvane_no_such_file.png")).empty());
    EXPECT_FALSE(im::save_image(temp_path("morvane_no_such_dir/x.png"), img));
    EXPECT_THROW(im::save_image(temp_path("x.nosuchformat"), img), cv::Exception);
}
