// From a picture to the model's input tensor, and from the model's outputs to "L" masks of the
// picture's size.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace morvane::foreground {

// 1 x 3 x h x w float32, from an interleaved 8-bit RGB picture already at the model's size:
// each sample is divided by the picture's own largest sample (in double precision), then
// (v - mean[c]) / std[c], then rounded to float32 once. An all-black picture gives NaN.
std::vector<float> normalize_tensor(const std::uint8_t *rgb, int width, int height,
                                    const double mean[3], const double std_dev[3]);

// The single-mask models: channel 0 of the first output (shape 1 x C x H x W), stretched to
// 0..1 by its own minimum and maximum in the element type T, times 255, truncated to 8 bits.
// A flat output or any NaN gives an all-zero mask. Returns an H x W mask at the model's size.
template <class T>
std::vector<std::uint8_t> stretched_mask(const T *output, const std::vector<std::int64_t> &shape,
                                         int &mask_width, int &mask_height);

// log-softmax over axis 1 of a B x C x H x W array, computed as SciPy does (max shift, with
// non-finite maxima replaced by 0, sums in class order in T).
template <class T>
std::vector<T> log_softmax_axis1(const T *x, const std::vector<std::int64_t> &shape);

// The class map of the clothing model: argmax over axis 1 of the log-softmax (the first maximum
// wins, NaN counts as the maximum), as 8 bits. The batch must be 1.
template <class T>
std::vector<std::uint8_t> class_map(const T *logits, const std::vector<std::int64_t> &shape,
                                    int &map_width, int &map_height);

// Mask of class k from a (resized) class map: 255 where the map is k, 0 elsewhere. Values
// above 3 are not a class of the model and give 0 in every mask.
std::vector<std::uint8_t> class_mask(const std::vector<std::uint8_t> &map, int k);

}  // namespace morvane::foreground
