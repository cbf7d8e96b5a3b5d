// Pillow-exact 8-bit resampling. Placeholder definitions until the real passes land.
#include "morvane/common/pil_resample.h"

#include <stdexcept>

namespace morvane::pil {

Image8 resize(const std::uint8_t *, int, int, int, int, int, Filter) {
    throw std::logic_error("pil::resize is not implemented yet");
}

Image8 resize(const Image8 &src, int out_width, int out_height, Filter filter) {
    return resize(src.pixels.data(), src.width, src.height, src.channels, out_width, out_height,
                  filter);
}

}  // namespace morvane::pil
