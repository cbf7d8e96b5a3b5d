// Pillow-exact resampling: every case of resample_cases.txt (Pillow 9.4's own results, made by
// make_resample_cases.py) must come out bit for bit, for 1 to 4 channels and all six filters.
#include "morvane/common/pil_resample.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

using morvane::pil::Filter;
using morvane::pil::Image8;

namespace {

// Checks the resampler against recorded results without storing any pixels: each case line gives
// sizes, a filter and a hash, picture rebuilds the input from the sizes alone, and the hash of the
// output must match. The generator here therefore has to stay in step with the one behind the
// recorded hashes; a change to its seed or constants fails every case.
Image8 picture(int w, int h, int c) {
    std::uint32_t s = std::uint32_t(w) * 1000003u + std::uint32_t(h) * 101u + std::uint32_t(c);
    Image8 im(w, h, c);
    for (auto &p : im.pixels) {
        // Unsigned arithmetic wraps at 32 bits by definition. The byte is taken from bits 16 to
        // 23, as the low bits of such a generator repeat after short periods.
        s = s * 1103515245u + 12345u;
        p = std::uint8_t((s >> 16) & 0xFF);
    }
    return im;
}

// The hash depends on byte order as well as values, so swapped channels or rows change it.
std::uint64_t fnv1a64(const std::vector<std::uint8_t> &data) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (auto b : data) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

const std::map<std::string, Filter> kFilters = {
    {"nearest", Filter::Nearest}, {"box", Filter::Box},         {"bilinear", Filter::Bilinear},
    {"hamming", Filter::Hamming}, {"bicubic", Filter::Bicubic}, {"lanczos", Filter::Lanczos}};

}  // namespace

TEST(PilResample, MatchesPillowOnEveryCase) {
    std::ifstream in(MORVANE_SOURCE_DIR "/tests/cpp/common/resample_cases.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        int c, w, h, ow, oh;
        std::string filter, hex;
        ls >> c >> w >> h >> ow >> oh >> filter >> hex;
        const Image8 out = morvane::pil::resize(picture(w, h, c), ow, oh, kFilters.at(filter));
        EXPECT_EQ(out.width, ow);
        EXPECT_EQ(out.height, oh);
        EXPECT_EQ(out.channels, c);
        EXPECT_EQ(fnv1a64(out.pixels), std::stoull(hex, nullptr, 16)) << line;
        ++cases;
    }
    // Without this a file that is empty or cut short would pass, as the loop would compare little
    // or nothing.
    EXPECT_GT(cases, 200);
}

// The sizes differ from each other, so a swap of width and height would show.
TEST(PilResample, SameSizeIsAnUnchangedCopy) {
    const Image8 src = picture(9, 7, 4);
    for (const auto &[name, f] : kFilters) EXPECT_EQ(morvane::pil::resize(src, 9, 7, f).pixels, src.pixels) << name;
}

TEST(PilResample, RawPointerOverloadAgreesWithImageOverload) {
    const Image8 src = picture(31, 12, 3);
    const Image8 a = morvane::pil::resize(src, 13, 20, Filter::Lanczos);
    const Image8 b = morvane::pil::resize(src.pixels.data(), 31, 12, 3, 13, 20, Filter::Lanczos);
    EXPECT_EQ(a.pixels, b.pixels);
}

TEST(PilResample, RejectsBadSizesAndChannelCounts) {
    const Image8 src = picture(4, 4, 1);
    EXPECT_THROW(morvane::pil::resize(src, 0, 4, Filter::Lanczos), std::invalid_argument);
    EXPECT_THROW(morvane::pil::resize(src, 4, -1, Filter::Nearest), std::invalid_argument);
    EXPECT_THROW(morvane::pil::resize(picture(4, 4, 5), 2, 2, Filter::Box), std::invalid_argument);
    // An empty source is refused even though the requested size is valid.
    EXPECT_THROW(morvane::pil::resize(Image8(0, 3, 1), 2, 2, Filter::Box), std::invalid_argument);
}
