// Pillow-exact 8-bit resampling (Pillow 9.4's two-pass convolution resample and its nearest
// resize), so that C++ results equal what Image.resize gives on the same machine, bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace morvane::pil {

enum class Filter { Nearest, Box, Bilinear, Hamming, Bicubic, Lanczos };

// A tightly packed, row-major, channel-interleaved 8-bit picture (1 to 4 channels).
struct Image8 {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<std::uint8_t> pixels;  // height * width * channels

    Image8() = default;
    Image8(int w, int h, int c) : width(w), height(h), channels(c), pixels(std::size_t(w) * h * c) {}
};

// Image.fromarray(array).resize((out_width, out_height), filter) for an 8-bit picture: 1 channel
// is "L", 3 "RGB", 2 "LA" and 4 "RGBA". As in Pillow, the colour bands of the two alpha modes are
// premultiplied by alpha around every filter but Nearest. Same size gives a copy; a width change
// runs the horizontal pass first (over the source rows the vertical pass reads), then the height.
// Throws std::invalid_argument for a size <= 0 or a channel count outside 1..4.
Image8 resize(const std::uint8_t *src, int width, int height, int channels, int out_width,
              int out_height, Filter filter);
Image8 resize(const Image8 &src, int out_width, int out_height, Filter filter);

// The same resample with every band treated alike (no alpha premultiplication): what Pillow does
// for "L", "RGB", "RGBX" and "CMYK" pictures.
Image8 resize_bands(const Image8 &src, int out_width, int out_height, Filter filter);

}  // namespace morvane::pil
