// Reading class names, stride and input shape from TorchScript config files and ONNX metadata.
#include "model_info.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>

namespace morvane::yolo {

namespace {

// [[noreturn]] tells the compiler that no caller goes on after a refusal.
[[noreturn]] void refuse_names(const std::string &text) {
    throw std::invalid_argument("cannot read the class names " + text);
}

// A small reader for the two literal forms class names come in.
class NamesParser {
public:
    explicit NamesParser(const std::string &text) : text_(text) {}

    // Reads one flat dict or list: "{0: 'KP', 1: 'RFID'}" and "['KP', 'RFID']" give the same map.
    // `pos_` only moves forward, so a parser object is good for one call.
    std::map<int, std::string> parse() {
        std::map<int, std::string> names;
        skip_space();
        if (accept('{')) {
            skip_space();
            if (!accept('}')) {
                // A comma commits to another entry, so a trailing one as in "{0: 'a',}" is
                // refused: key() finds no digits before the brace.
                do {
                    skip_space();
                    const int id = key();
                    skip_space();
                    expect(':');
                    skip_space();
                    // A repeated key overwrites the earlier name.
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
                    // List entries get their position as class id, counted from 0.
                    names[id++] = quoted();
                    skip_space();
                } while (accept(','));
                expect(']');
            }
        } else {
            refuse_names(text_);
        }
        skip_space();
        // Text left after the closing bracket makes the whole input invalid, as in "['a'] x".
        if (pos_ != text_.size()) refuse_names(text_);
        return names;
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Moves on only when the character matches, so parse can try '{' and then '[' at the same
    // place.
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
    // JSON writes keys as strings and Python as bare integers; both end in to_int. A minus sign is
    // not a digit, so a negative key yields empty text and is refused.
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
        // Nine digits give at most 999999999, below the int limit of 2147483647, so stoi cannot
        // overflow.
        if (digits.empty() || digits.size() > 9) refuse_names(text_);
        // Matters for quoted keys: stoi alone would read "1a" as 1.
        for (char c : digits)
            if (!std::isdigit(static_cast<unsigned char>(c))) refuse_names(text_);
        return std::stoi(digits);
    }
    // Either quote mark may open a name and the same one must close it, so "it's" needs no escape.
    std::string quoted() {
        if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) refuse_names(text_);
        const char quote = text_[pos_++];
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != quote) {
            // Skips the backslash and takes the next character literally, so an escaped quote does
            // not end the name. Escapes are not translated: a backslash followed by n gives the
            // letter n.
            if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
            out += text_[pos_++];
        }
        // At the end of the text the loop stops without a closing quote, and this refuses the
        // name.
        expect(quote);
        return out;
    }

    // A reference, not a copy: the string has to outlive the parser, as it does within the single
    // expression in parse_names.
    const std::string &text_;
    size_t pos_ = 0;
};

// A JSON string is taken as holding the literal itself; a dict or list is written back to text, so
// both go through the same reader and its checks.
std::map<int, std::string> names_from_json(const nlohmann::json &value) {
    if (value.is_string()) return parse_names(value.get<std::string>());
    return parse_names(value.dump());
}

void check_shape(const ModelInfo &info, const std::string &path) {
    // The size test comes first, so the indexed reads after it stay within the vector.
    if (info.input_shape.size() != 4 || info.input_shape[1] != 3 || info.input_shape[2] <= 0 ||
        info.input_shape[3] <= 0)
        throw std::invalid_argument(path + ": the input shape must be (1, 3, H, W) with fixed H and W");
}

}  // namespace

std::map<int, std::string> parse_names(const std::string &text) { return NamesParser(text).parse(); }

ModelInfo parse_torchscript_config(const std::string &json_text, const std::string &path) {
    // Tested before parsing so that the message names the absent config file instead of a JSON
    // syntax error.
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
        // The reader knows only the text, so its error is caught here and rethrown with the file's
        // path in front.
        info.names = names_from_json(config["names"]);
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument(path + ": " + e.what());
    }
    // A default for configs without "shape"; a missing "stride" likewise leaves the 32 set in
    // ModelInfo.
    info.input_shape = {1, 3, 640, 640};
    if (config.contains("shape")) info.input_shape = config["shape"].get<std::vector<std::int64_t>>();
    if (config.contains("stride")) info.stride = config["stride"].get<int>();
    check_shape(info, path);
    return info;
}

ModelInfo onnx_model_info(const onnxmodel::OnnxModel &model, const std::string &path) {
    ModelInfo info;
    const auto &meta = model.metadata();
    auto names = meta.find("names");
    if (names == meta.end()) throw std::invalid_argument(path + ": no class names in the model's metadata");
    try {
        // Metadata values are plain strings, so the names go to the reader directly, without a
        // JSON step.
        info.names = parse_names(names->second);
        auto stride = meta.find("stride");
        if (stride != meta.end()) info.stride = std::stoi(stride->second);
    } catch (const std::logic_error &e) {
        // logic_error is the base of all that can arrive here: the reader's invalid_argument, and
        // stoi's invalid_argument and out_of_range for a stride that is no number or too large.
        throw std::invalid_argument(path + ": " + e.what());
    }
    const auto &input = model.inputs().front();
    // The feed is keyed by input name. The shape found here sets the size detect letterboxes to.
    info.input_shape = onnxmodel::default_feed({input}, {1, 3, 640, 640}).at(input.name);
    check_shape(info, path);
    return info;
}

}  // namespace morvane::yolo
