// Reading class names, stride and input shape from TorchScript config files and ONNX models.
#include "model_info.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace morvane::yolo {

namespace {

[[noreturn]] void refuse_names(const std::string &text) {
    throw std::invalid_argument("cannot read the class names " + text);
}

// A small reader for the two literal forms class names come in.
class NamesParser {
public:
    explicit NamesParser(const std::string &text) : text_(text) {}

    std::map<int, std::string> parse() {
        std::map<int, std::string> names;
        skip_space();
        if (accept('{')) {
            skip_space();
            if (!accept('}')) {
                do {
                    skip_space();
                    const int id = key();
                    skip_space();
                    expect(':');
                    skip_space();
                    names[id] = quoted();
                    skip_space();
                } while (accept(','));
                skip_space();
                expect('}');
            }
        } else if (accept('[')) {
            skip_space();
            if (!accept(']')) {
                int id = 0;
                do {
                    skip_space();
                    names[id++] = quoted();
                    skip_space();
                } while (accept(','));
                expect(']');
            }
        } else {
            refuse_names(text_);
        }
        skip_space();
        if (pos_ != text_.size()) refuse_names(text_);
        return names;
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    bool accept(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!accept(c)) refuse_names(text_);
    }
    int key() {
        if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
            const std::string digits = quoted();
            return to_int(digits);
        }
        const size_t start = pos_;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        return to_int(text_.substr(start, pos_ - start));
    }
    int to_int(const std::string &digits) {
        if (digits.empty() || digits.size() > 9) refuse_names(text_);
        for (char c : digits)
            if (!std::isdigit(static_cast<unsigned char>(c))) refuse_names(text_);
        return std::stoi(digits);
    }
    std::string quoted() {
        if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) refuse_names(text_);
        const char quote = text_[pos_++];
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != quote) {
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
            out += text_[pos_++];
        }
        expect(quote);
        return out;
    }

    const std::string &text_;
    size_t pos_ = 0;
};

std::map<int, std::string> names_from_json(const nlohmann::json &value) {
    if (value.is_string()) return parse_names(value.get<std::string>());
    return parse_names(value.dump());
}

// Protobuf wire format: just enough to walk nested messages and read varints and strings.
class WireReader {
public:
    WireReader(const char *begin, const char *end) : p_(begin), end_(end) {}
    bool done() const { return p_ >= end_; }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ >= end_) throw std::invalid_argument("truncated");
            const auto byte = static_cast<unsigned char>(*p_++);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        throw std::invalid_argument("bad varint");
    }
    // Reads a field key; returns false at the end of the message.
    bool next(std::uint32_t &field, std::uint32_t &wire_type) {
        if (done()) return false;
        const std::uint64_t key = varint();
        field = static_cast<std::uint32_t>(key >> 3);
        wire_type = static_cast<std::uint32_t>(key & 7);
        return true;
    }
    std::string_view bytes() {
        const std::uint64_t size = varint();
        if (size > static_cast<std::uint64_t>(end_ - p_)) throw std::invalid_argument("truncated");
        std::string_view out(p_, static_cast<size_t>(size));
        p_ += size;
        return out;
    }
    void skip(std::uint32_t wire_type) {
        switch (wire_type) {
            case 0: varint(); break;
            case 1: advance(8); break;
            case 2: bytes(); break;
            case 5: advance(4); break;
            default: throw std::invalid_argument("unsupported wire type");
        }
    }

private:
    void advance(size_t n) {
        if (n > static_cast<size_t>(end_ - p_)) throw std::invalid_argument("truncated");
        p_ += n;
    }
    const char *p_;
    const char *end_;
};

WireReader sub_reader(std::string_view bytes) {
    return WireReader(bytes.data(), bytes.data() + bytes.size());
}

// Returns the first length-delimited field `wanted` of a message, or an empty view.
std::string_view first_message(std::string_view message, std::uint32_t wanted, bool &found) {
    WireReader reader = sub_reader(message);
    std::uint32_t field, wire_type;
    while (reader.next(field, wire_type)) {
        if (field == wanted && wire_type == 2) {
            found = true;
            return reader.bytes();
        }
        reader.skip(wire_type);
    }
    found = false;
    return {};
}

// ModelProto.graph(7).input(11)[0].type(2).tensor_type(1).shape(2).dim(1)*.dim_value(1)
std::vector<std::int64_t> first_input_shape(std::string_view graph) {
    bool found = false;
    std::string_view value_info = first_message(graph, 11, found);
    if (!found) return {};
    std::string_view type = first_message(value_info, 2, found);
    if (!found) return {};
    std::string_view tensor = first_message(type, 1, found);
    if (!found) return {};
    std::string_view shape = first_message(tensor, 2, found);
    if (!found) return {};
    std::vector<std::int64_t> dims;
    WireReader reader = sub_reader(shape);
    std::uint32_t field, wire_type;
    while (reader.next(field, wire_type)) {
        if (field == 1 && wire_type == 2) {
            WireReader dim = sub_reader(reader.bytes());
            std::int64_t dim_value = -1;
            std::uint32_t f, w;
            while (dim.next(f, w)) {
                if (f == 1 && w == 0) dim_value = static_cast<std::int64_t>(dim.varint());
                else dim.skip(w);
            }
            dims.push_back(dim_value);
        } else {
            reader.skip(wire_type);
        }
    }
    return dims;
}

void check_shape(const ModelInfo &info, const std::string &path) {
    if (info.input_shape.size() != 4 || info.input_shape[1] != 3 || info.input_shape[2] <= 0 ||
        info.input_shape[3] <= 0)
        throw std::invalid_argument(path + ": the input shape must be (1, 3, H, W) with fixed H and W");
}

}  // namespace

std::map<int, std::string> parse_names(const std::string &text) { return NamesParser(text).parse(); }

ModelInfo parse_torchscript_config(const std::string &json_text, const std::string &path) {
    if (json_text.empty())
        throw std::invalid_argument(path + ": no class names (the file has no extra file config.txt)");
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(json_text);
    } catch (const nlohmann::json::exception &e) {
        throw std::invalid_argument(path + ": config.txt is not JSON: " + e.what());
    }
    if (!config.is_object() || !config.contains("names"))
        throw std::invalid_argument(path + ": no class names in config.txt");
    ModelInfo info;
    try {
        info.names = names_from_json(config["names"]);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(path + ": " + e.what());
    }
    info.input_shape = {1, 3, 640, 640};
    if (config.contains("shape")) info.input_shape = config["shape"].get<std::vector<std::int64_t>>();
    if (config.contains("stride")) info.stride = config["stride"].get<int>();
    check_shape(info, path);
    return info;
}

ModelInfo read_onnx_info(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::invalid_argument(path + ": cannot open the file");
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ModelInfo info;
    bool have_names = false;
    try {
        WireReader reader(content.data(), content.data() + content.size());
        std::uint32_t field, wire_type;
        while (reader.next(field, wire_type)) {
            if (field == 7 && wire_type == 2) {
                info.input_shape = first_input_shape(reader.bytes());
            } else if (field == 14 && wire_type == 2) {
                WireReader entry = sub_reader(reader.bytes());
                std::string key, value;
                std::uint32_t f, w;
                while (entry.next(f, w)) {
                    if (f == 1 && w == 2) key = std::string(entry.bytes());
                    else if (f == 2 && w == 2) value = std::string(entry.bytes());
                    else entry.skip(w);
                }
                if (key == "names") {
                    info.names = parse_names(value);
                    have_names = true;
                } else if (key == "stride") {
                    info.stride = std::stoi(value);
                }
            } else {
                reader.skip(wire_type);
            }
        }
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(path + ": not a readable ONNX model (" + e.what() + ")");
    }
    if (!have_names) throw std::invalid_argument(path + ": no class names in the model's metadata");
    check_shape(info, path);
    return info;
}

}  // namespace morvane::yolo
