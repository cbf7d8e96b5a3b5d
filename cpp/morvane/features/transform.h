// The network-input transform: Pillow's Lanczos resize to a square side, then ToTensor and
// ImageNet Normalize, with the exact float32 roundings of torchvision.
#pragma once

#include "morvane/common/pil_resample.h"

#include <ATen/ATen.h>

#include <cstdint>

namespace morvane::features {

// Per-channel (R, G, B) normalisation constants.
constexpr double kImageNetMean[3] = {0.485, 0.456, 0.406};
constexpr double kImageNetStd[3] = {0.229, 0.224, 0.225};

// An 8-bit RGB picture (height x width x 3, packed) as float32 (3, height, width): each value
// divided by 255, then (v - mean[c]) / std[c], each step rounded to float32.
at::Tensor to_normalized_tensor(const pil::Image8 &rgb);

// Image.fromarray(pixels).convert("RGB") for a packed 8-bit picture of 1 ("L"), 2 ("LA"), 3
// ("RGB") or 4 ("RGBA") channels: grey is replicated and alpha dropped. Throws
// std::invalid_argument for another channel count.
pil::Image8 to_rgb(const std::uint8_t *pixels, int width, int height, int channels);

// transform_x: resize to side x side with Pillow's Lanczos (a same-size picture is left as it
// is), then to_normalized_tensor. `rgb` must have 3 channels.
at::Tensor transform_x(const pil::Image8 &rgb, int side);
at::Tensor transform_x(const std::uint8_t *rgb, int width, int height, int side);

}  // namespace morvane::features
