// transform_x in C++: the same ATen operations as torchvision's ToTensor and Normalize, after
// the Pillow-exact resize.
#include "morvane/features/transform.h"

#include <cstring>
#include <stdexcept>

namespace morvane::features {

// Turns 8-bit pictures into the float tensor the network takes. The raw-pointer transform_x packs
// its bytes into an Image8, the Image8 overload resizes only when a side differs, and both end in
// to_normalized_tensor. to_rgb is not called by them; it brings 1 to 4 channel data to the three
// channels they insist on.
at::Tensor to_normalized_tensor(const pil::Image8 &rgb) {
    if (rgb.channels != 3) throw std::invalid_argument("transform_x: an RGB picture is expected");
    at::Tensor u8 = at::empty({rgb.height, rgb.width, 3}, at::kByte);
    std::memcpy(u8.data_ptr<std::uint8_t>(), rgb.pixels.data(), rgb.pixels.size());
    at::Tensor t = u8.permute({2, 0, 1}).contiguous().to(at::kFloat).div(255);
    const at::Tensor mean = at::tensor({kImageNetMean[0], kImageNetMean[1], kImageNetMean[2]}, at::kFloat);
    const at::Tensor std = at::tensor({kImageNetStd[0], kImageNetStd[1], kImageNetStd[2]}, at::kFloat);
    return t.sub_(mean.view({-1, 1, 1})).div_(std.view({-1, 1, 1}));
}

pil::Image8 to_rgb(const std::uint8_t *pixels, int width, int height, int channels) {
    if (channels < 1 || channels > 4) throw std::invalid_argument("to_rgb: 1 to 4 channels expected");
    pil::Image8 rgb(width, height, 3);
    // With 1 or 2 channels every output band reads offset 0, which skips the alpha at offset 1;
    // with 4 channels the band loop stops before offset 3.
    const int grey = channels < 3;
    for (std::size_t p = 0; p < std::size_t(width) * height; ++p)
        for (int b = 0; b < 3; ++b) rgb.pixels[p * 3 + b] = pixels[p * channels + (grey ? 0 : b)];
    return rgb;
}

at::Tensor transform_x(const pil::Image8 &rgb, int side) {
    if (rgb.channels != 3) throw std::invalid_argument("transform_x: an RGB picture is expected");
    if (rgb.width == side && rgb.height == side) return to_normalized_tensor(rgb);
    return to_normalized_tensor(pil::resize(rgb, side, side, pil::Filter::Lanczos));
}

at::Tensor transform_x(const std::uint8_t *rgb, int width, int height, int side) {
    pil::Image8 im(width, height, 3);
    // Copies width * height * 3 bytes, so the caller's rows must be packed without padding.
    std::memcpy(im.pixels.data(), rgb, im.pixels.size());
    return transform_x(im, side);
}

}  // namespace morvane::features
