// Heat-map overlay: a blurred, JET-coloured layer of a heat map blended half and half with an image.
#pragma once

#include <opencv2/core.hpp>

namespace morvane::imaging {

// x / (0.001 + max) * 255 in double precision, truncated toward zero to uint8: the upper end is
// stretched (a uint8 maximum ends at 254), an all-zero array stays zero. Values outside 0..255 wrap
// as a C cast through int32 does; NaN and values beyond int32 become 0. Any depth, channel count and
// number of dimensions, which the result keeps; the maximum is over all channels. Refuses an empty
// array.
cv::Mat stretch_to_uint8(const cv::Mat &values);

// The overlay of `heatmap` (one channel, same height and width as `image`) on `image` (three
// channels, or one when `image_is_grey`): both stretched as above, the grey image given three
// channels, the heat map blurred (13 x 13 Gaussian, sigma 11), inverted (255 - blur: no heat takes
// the red end of the JET scale), colour-mapped with JET and blended 0.5 / 0.5 with the image.
// Returns a new 8-bit three-channel image; OpenCV refuses mismatched sizes or channel counts.
cv::Mat overlay_heatmap_on_image(const cv::Mat &image, const cv::Mat &heatmap, bool image_is_grey);

// The same, with a one-channel image counted as grey.
cv::Mat overlay_heatmap_on_image(const cv::Mat &image, const cv::Mat &heatmap);

}  // namespace morvane::imaging
