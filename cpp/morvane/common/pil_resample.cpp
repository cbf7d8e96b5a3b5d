// Pillow 9.4's 8-bit resize: the fixed-point two-pass convolution and the nearest-neighbour scale,
// reproduced operation for operation so that results match Image.resize bit for bit.
#include "morvane/common/pil_resample.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace morvane::pil {

namespace {

// Scales interleaved 8-bit images by one of two routes chosen in resize_bands: a sampling loop for
// Nearest, or convolve for the other filters. convolve has precompute turn a filter curve into
// integer weights per output column and row, then runs the horizontal pass into a temporary image
// and the vertical pass over that. resize wraps this in premultiply and unpremultiply when there
// is an alpha band. Weights carry 22 fractional bits, which leaves room in a 32-bit int for an
// 8-bit sample, the sign and some overshoot from negative weights.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr double kPi = 3.14159265358979323846;

// Half-open, so a sample lying exactly on the border between two neighbouring windows counts in
// one of them, not both.
double box_filter(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

double bilinear_filter(double x) {
    if (x < 0.0) x = -x;
    return x < 1.0 ? 1.0 - x : 0.0;
}

double hamming_filter(double x) {
    if (x < 0.0) x = -x;
    if (x == 0.0) return 1.0;
    if (x >= 1.0) return 0.0;
    x = x * kPi;
    // Pillow writes these two constants as float literals; their float values matter.
    return std::sin(x) / x * (0.54f + 0.46f * std::cos(x));
}

// Gives 1 at 0 and 0 at 1 and 2, and dips below zero in between: at 1.5 it is -0.0625. Results can
// therefore leave 0..255, which clip8 handles.
double bicubic_filter(double x) {
    constexpr double a = -0.5;
    if (x < 0.0) x = -x;
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
}

double sinc_filter(double x) {
    // Avoids 0/0 at the centre, where the limit is 1.
    if (x == 0.0) return 1.0;
    x = x * kPi;
    return std::sin(x) / x;
}

double lanczos_filter(double x) {
    if (-3.0 <= x && x < 3.0) return sinc_filter(x) * sinc_filter(x / 3);
    return 0.0;
}

// `support` is the half-width, in source pixels at scale 1, beyond which `fn` returns 0;
// precompute sizes its windows from it.
struct Kernel {
    double (*fn)(double);
    double support;
};

Kernel kernel_for(Filter filter) {
    switch (filter) {
        case Filter::Box: return {box_filter, 0.5};
        case Filter::Bilinear: return {bilinear_filter, 1.0};
        case Filter::Hamming: return {hamming_filter, 1.0};
        case Filter::Bicubic: return {bicubic_filter, 2.0};
        case Filter::Lanczos: return {lanczos_filter, 3.0};
        case Filter::Nearest: break;
    }
    throw std::invalid_argument("pil::resize: nearest has no convolution kernel");
}

// Per output index: the first source index, the tap count and `ksize` fixed-point weights.
struct Coefficients {
    int ksize = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int32_t> weights;
};

// Maps each output centre back to the source and weighs the pixels around it. Bilinear 4 to 2:
// scale 2, support 2, ksize 5; output 0 has centre 1.0, so it takes pixels 0 to 2 with raw weights
// 0.75, 0.75, 0.25, which become 3/7, 3/7, 1/7.
Coefficients precompute(int in_size, int out_size, const Kernel &kernel) {
    // The trip through float is part of the result: sizes above 2^24 may round there, which shifts
    // the weights.
    const double scale = double(float(in_size) - 0.0f) / out_size;
    // Shrinking widens the filter so that it covers the source pixels being merged; enlarging
    // keeps it at its natural width.
    const double filterscale = scale < 1.0 ? 1.0 : scale;
    const double support = kernel.support * filterscale;
    Coefficients c;
    c.ksize = int(std::ceil(support)) * 2 + 1;
    c.first.resize(out_size);
    c.count.resize(out_size);
    c.weights.assign(std::size_t(out_size) * c.ksize, 0);
    std::vector<double> w(c.ksize);
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = 0.0f + (xx + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        // Adding 0.5 before the cast rounds to nearest. The window is then cut to the picture, and
        // from the subtraction below on xmax is a count, no longer an end index.
        int xmin = int(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = int(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            w[x] = kernel.fn((x + xmin - center + 0.5) * ss);
            ww += w[x];
        }
        std::int32_t *k = &c.weights[std::size_t(xx) * c.ksize];
        for (int x = 0; x < xmax; ++x) {
            // Dividing by the sum makes the weights add up to 1 even where the window was cut at
            // an edge, so borders do not darken. A zero sum is left undivided.
            const double v = ww != 0.0 ? w[x] / ww : w[x];
            // The cast truncates toward zero, so half is added away from zero on either side to
            // round to nearest.
            k[x] = v < 0 ? int(-0.5 + v * (1 << kPrecisionBits))
                         : int(0.5 + v * (1 << kPrecisionBits));
        }
        c.first[xx] = xmin;
        c.count[xx] = xmax;
    }
    return c;
}

// The shift drops the fractional bits; clamping comes after it because negative weights can push a
// sum below 0 or above 255.
inline std::uint8_t clip8(int acc) {
    const int v = acc >> kPrecisionBits;
    return std::uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Rows [row0, row0 + out.height) of `src` resampled along x.
void horizontal_pass(const Image8 &src, int row0, const Coefficients &c, Image8 &out) {
    const int ch = src.channels;
    for (int yy = 0; yy < out.height; ++yy) {
        const std::uint8_t *in = &src.pixels[std::size_t(yy + row0) * src.width * ch];
        std::uint8_t *o = &out.pixels[std::size_t(yy) * out.width * ch];
        for (int xx = 0; xx < out.width; ++xx) {
            const std::int32_t *k = &c.weights[std::size_t(xx) * c.ksize];
            const int xmin = c.first[xx], n = c.count[xx];
            for (int b = 0; b < ch; ++b) {
                // Starting from one half in fixed point makes the final shift round: 10 and 13 at
                // weight 0.5 each sum to 11.5 and give 12.
                int acc = 1 << (kPrecisionBits - 1);
                for (int x = 0; x < n; ++x) acc += int(in[(x + xmin) * ch + b]) * k[x];
                o[xx * ch + b] = clip8(acc);
            }
        }
    }
}

// `first` is relative to the first row of `src`.
void vertical_pass(const Image8 &src, const Coefficients &c, const std::vector<int> &first,
                   Image8 &out) {
    // Vertically, a byte's neighbours lie exactly one row apart whatever its band, so the pass
    // treats a row as plain bytes and needs no channel loop.
    const std::size_t row = std::size_t(src.width) * src.channels;
    for (int yy = 0; yy < out.height; ++yy) {
        const std::int32_t *k = &c.weights[std::size_t(yy) * c.ksize];
        const int ymin = first[yy], n = c.count[yy];
        std::uint8_t *o = &out.pixels[yy * row];
        for (std::size_t i = 0; i < row; ++i) {
            int acc = 1 << (kPrecisionBits - 1);
            for (int y = 0; y < n; ++y) acc += int(src.pixels[(y + ymin) * row + i]) * k[y];
            o[i] = clip8(acc);
        }
    }
}

Image8 convolve(const Image8 &src, int out_w, int out_h, Filter filter) {
    const Kernel kernel = kernel_for(filter);
    const bool need_h = out_w != src.width;
    const bool need_v = out_h != src.height;
    const Coefficients ch = precompute(src.width, out_w, kernel);
    const Coefficients cv = precompute(src.height, out_h, kernel);
    // Only the source rows the vertical pass reads are resampled horizontally.
    const int row_first = cv.first[0];
    // When the height is unchanged, the vertical windows still span the full source height, so the
    // temporary image has all the rows and can be returned as it is.
    const int row_last = cv.first[out_h - 1] + cv.count[out_h - 1];
    std::vector<int> first_v = cv.first;
    const Image8 *cur = &src;
    Image8 tmp;
    if (need_h) {
        // The temporary image starts at source row row_first, so row indices are shifted to match.
        // Without a horizontal pass the source itself is read and the indices stay absolute.
        for (int &f : first_v) f -= row_first;
        tmp = Image8(out_w, row_last - row_first, src.channels);
        horizontal_pass(src, row_first, ch, tmp);
        cur = &tmp;
    }
    if (need_v) {
        Image8 out(cur->width, out_h, src.channels);
        vertical_pass(*cur, cv, first_v, out);
        return out;
    }
    return need_h ? tmp : src;
}

// Pillow's COORD: truncation, with everything left of 0 mapped to -1.
inline int coord(double v) { return v < 0.0 ? -1 : int(v); }

Image8 nearest(const Image8 &src, int out_w, int out_h) {
    const double a0 = double(float(src.width) - 0.0f) / out_w;
    const double a4 = double(float(src.height) - 0.0f) / out_h;
    const int ch = src.channels;
    Image8 out(out_w, out_h, ch);
    std::vector<int> xin(out_w, 0);
    // Starts as an empty range, so nothing is copied if no output column maps into the source.
    int xmin = out_w, xmax = 0;
    double xo = 0.0f + a0 * 0.5;
    for (int x = 0; x < out_w; ++x) {
        const int xi = coord(xo);
        if (xi >= 0 && xi < src.width) {
            xmax = x + 1;
            if (x < xmin) xmin = x;
            xin[x] = xi;
        }
        // The position is accumulated, not computed as x * a0, because the two can round
        // differently and pick another pixel. For 5 to 2, a0 is 2.5 and positions 1.25 and 3.75
        // pick columns 1 and 3.
        xo += a0;
    }
    double yo = 0.0f + a4 * 0.5;
    for (int y = 0; y < out_h; ++y) {
        const int yi = coord(yo);
        std::uint8_t *o = &out.pixels[std::size_t(y) * out_w * ch];
        // Rows that map outside the source keep the zeros the output was created with.
        if (yi >= 0 && yi < src.height) {
            const std::uint8_t *in = &src.pixels[std::size_t(yi) * src.width * ch];
            for (int x = xmin; x < xmax; ++x) std::memcpy(o + x * ch, in + xin[x] * ch, ch);
        }
        yo += a4;
    }
    return out;
}

// Rounded a * b / 255 without a division, for operands up to 255: 200 and 128 give 25728, then
// (100 + 25728) >> 8 = 100.
inline unsigned muldiv255(unsigned a, unsigned b) {
    const unsigned t = a * b + 128;
    return ((t >> 8) + t) >> 8;
}

// The colour bands premultiplied by alpha (Pillow's LA -> La and RGBA -> RGBa conversions).
void premultiply(Image8 &im) {
    const int ch = im.channels;
    for (std::size_t p = 0; p < im.pixels.size(); p += ch) {
        const unsigned alpha = im.pixels[p + ch - 1];
        for (int b = 0; b < ch - 1; ++b) im.pixels[p + b] = std::uint8_t(muldiv255(im.pixels[p + b], alpha));
    }
}

void unpremultiply(Image8 &im) {
    const int ch = im.channels;
    for (std::size_t p = 0; p < im.pixels.size(); p += ch) {
        const unsigned alpha = im.pixels[p + ch - 1];
        // Alpha 255 would change nothing, and alpha 0 would divide by zero, so both keep their
        // bands as they are.
        if (alpha == 255 || alpha == 0) continue;
        for (int b = 0; b < ch - 1; ++b) {
            const unsigned v = (255u * im.pixels[p + b]) / alpha;
            // Filtering rounds colour and alpha separately, so a band can end up above its alpha:
            // 130 at alpha 128 gives 258, held to 255.
            im.pixels[p + b] = std::uint8_t(v > 255 ? 255 : v);
        }
    }
}

}  // namespace

Image8 resize_bands(const Image8 &src, int out_width, int out_height, Filter filter) {
    if (src.channels < 1 || src.channels > 4)
        throw std::invalid_argument("pil::resize: 1 to 4 channels expected");
    if (src.width <= 0 || src.height <= 0 || out_width <= 0 || out_height <= 0)
        throw std::invalid_argument("height and width must be > 0");
    // The passes index the buffer from width, height and channels without bounds checks, so its
    // length must agree first.
    if (src.pixels.size() != std::size_t(src.width) * src.height * src.channels)
        throw std::invalid_argument("pil::resize: pixel buffer does not match the size");
    if (out_width == src.width && out_height == src.height) return src;
    if (filter == Filter::Nearest) return nearest(src, out_width, out_height);
    return convolve(src, out_width, out_height, filter);
}

Image8 resize(const Image8 &src, int out_width, int out_height, Filter filter) {
    const bool has_alpha = src.channels == 2 || src.channels == 4;
    const bool same = out_width == src.width && out_height == src.height;
    // The alpha round trip loses precision (200 at alpha 128 becomes 100, then 199), so it is
    // skipped where no pixels are blended.
    if (!has_alpha || filter == Filter::Nearest || same)
        return resize_bands(src, out_width, out_height, filter);
    Image8 pre = src;
    premultiply(pre);
    Image8 out = resize_bands(pre, out_width, out_height, filter);
    unpremultiply(out);
    return out;
}

Image8 resize(const std::uint8_t *src, int width, int height, int channels, int out_width,
              int out_height, Filter filter) {
    // Negative sizes must be refused before Image8 converts them to a huge unsigned length. Zero
    // passes here and is rejected in resize_bands.
    if (width < 0 || height < 0 || channels < 1 || channels > 4)
        throw std::invalid_argument("pil::resize: 1 to 4 channels expected");
    Image8 im(width, height, channels);
    if (!im.pixels.empty()) std::memcpy(im.pixels.data(), src, im.pixels.size());
    return resize(im, out_width, out_height, filter);
}

}  // namespace morvane::pil
