// The exchange-file text: segment count, values per segment, then the values, one space apart.
#include "morvane/lsd/line_segments.h"

#include <charconv>
#include <system_error>

namespace morvane::lsd {

namespace {

void append_number(std::string &out, double v) {
    char buf[32];
    // Shortest round-trip form; to_chars never consults the C locale, so no decimal comma.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) throw std::system_error(std::make_error_code(ec));
    out.append(buf, end);
}

}  // namespace

std::string exchange_text(const std::vector<Segment> &segments) {
    std::string out = std::to_string(segments.size()) + " 7";
    out.reserve(out.size() + segments.size() * 7 * 20 + 1);
    for (const Segment &s : segments) {
        for (double v : {s.x1, s.y1, s.x2, s.y2, s.width, s.precision, s.log_nfa}) {
            out += ' ';
            append_number(out, v);
        }
    }
    out += '\n';
    return out;
}

}  // namespace morvane::lsd
