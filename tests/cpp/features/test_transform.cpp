// The picture conversion ahead of the network-input transform: 8-bit modes to RGB.
#include "morvane/features/transform.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

struct RgbCase {
    int channels;
    std::vector<std::uint8_t> pixels;    // two pixels, packed
    std::vector<std::uint8_t> expected;  // the same two as RGB
};

// L and LA replicate the grey value, RGBA loses its alpha, RGB stays.
const RgbCase kRgbCases[] = {
    {1, {10, 200}, {10, 10, 10, 200, 200, 200}},
    {2, {10, 99, 200, 0}, {10, 10, 10, 200, 200, 200}},
    {3, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    {4, {1, 2, 3, 255, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 6}},
};

}  // namespace

TEST(ToRgb, ModesBecomeRgbAsPillowConvertsThem) {
    for (const RgbCase &c : kRgbCases) {
        const morvane::pil::Image8 rgb = morvane::features::to_rgb(c.pixels.data(), 2, 1, c.channels);
        EXPECT_EQ(rgb.width, 2);
        EXPECT_EQ(rgb.height, 1);
        EXPECT_EQ(rgb.channels, 3);
        EXPECT_EQ(rgb.pixels, c.expected) << c.channels << " channels";
    }
    const std::uint8_t five[10] = {};
    EXPECT_THROW(morvane::features::to_rgb(five, 2, 1, 5), std::invalid_argument);
}
