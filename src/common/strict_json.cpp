#include "common/strict_json.hpp"

#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/json_access.hpp"
#include "common/text.hpp"

namespace vantra::json_text {

namespace {

// A character iterator that records how far the parser has read, so that parser events
// can be located in the text.
class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* at, std::size_t* high_water, const char* origin)
        : at_(at), high_water_(high_water), origin_(origin) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (high_water_) *high_water_ = static_cast<std::size_t>(at_ - origin_);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_ = nullptr;
    std::size_t* high_water_ = nullptr;
    const char* origin_ = nullptr;
};

struct DuplicateKey {
    std::string key;
    TextPosition position;
};

// The line and column of offsets met in increasing order, found by reading the text once.
class PositionTracker {
  public:
    explicit PositionTracker(std::string_view text) : text_(text) {}

    TextPosition at(std::size_t offset) {
        for (; scanned_ < offset && scanned_ < text_.size(); ++scanned_) {
            const auto byte = static_cast<unsigned char>(text_[scanned_]);
            if (byte == '\n') {
                ++position_.line;
                position_.column = 1;
            } else if ((byte & 0xC0) != 0x80) {  // the first byte of a character
                ++position_.column;
            }
        }
        return position_;
    }

  private:
    std::string_view text_;
    std::size_t scanned_ = 0;
    TextPosition position_;
};

// The parser reports a key once it has read its closing quote; walk back to the opening one.
std::size_t key_start(std::string_view text, std::size_t end_offset) {
    if (end_offset == 0 || end_offset > text.size()) return 0;
    std::size_t i = end_offset - 1;  // the closing quote
    while (i > 0) {
        --i;
        if (text[i] != '"') continue;
        std::size_t backslashes = 0;
        for (std::size_t j = i; j > 0 && text[j - 1] == '\\'; --j) ++backslashes;
        if (backslashes % 2 == 0) return i;
    }
    return 0;
}

// Key positions are kept this deep; deeper containers get none (and no pointer is built for
// them), so that the work stays in proportion to the text.
constexpr std::size_t recorded_depth = 4;

// No document of the program is nested more than a few levels; deeper ones are refused before
// the parser builds every level.
constexpr std::size_t max_nesting = 512;

struct Frame {
    bool is_object = false;
    bool recorded = false;  // its pointer is known and its keys' positions are kept
    std::string pointer;    // of the container itself, when recorded
    std::set<std::string> keys;
    std::string current_key;
    std::size_t next_index = 0;
};

// Follows the parser's events: keeps the containers open around the value being read, refuses a
// key met twice in one object (DuplicateKey), and records where the keys of the shallow
// containers start. `consumed` is how far the parser has read.
class KeyRecorder {
  public:
    using Json = nlohmann::ordered_json;

    KeyRecorder(std::string_view text, const std::size_t& consumed, ParsedJson& parsed)
        : text_(text), consumed_(consumed), positions_(text), parsed_(parsed) {}

    bool on_event(Json::parse_event_t event, const Json& value) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                open(event == Json::parse_event_t::object_start);
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!stack_.empty()) stack_.pop_back();
                break;
            case Json::parse_event_t::key:
                key(value.get<std::string>());
                break;
            case Json::parse_event_t::value:
                if (!stack_.empty() && !stack_.back().is_object) ++stack_.back().next_index;
                break;
        }
        return true;
    }

  private:
    // The pointer of a value about to start in the innermost container, when it is recorded.
    std::optional<std::string> child_pointer() {
        if (stack_.empty()) return std::string();
        Frame& parent = stack_.back();
        const std::size_t index = parent.is_object ? 0 : parent.next_index++;
        if (!parent.recorded || stack_.size() >= recorded_depth) return std::nullopt;
        if (parent.is_object) return parent.pointer + "/" + pointer_token(parent.current_key);
        return parent.pointer + "/" + std::to_string(index);
    }

    void open(bool is_object) {
        auto pointer = child_pointer();
        Frame frame;
        frame.is_object = is_object;
        frame.recorded = pointer.has_value();
        if (pointer) frame.pointer = std::move(*pointer);
        stack_.push_back(std::move(frame));
    }

    void key(std::string key) {
        Frame& frame = stack_.back();
        const TextPosition position = positions_.at(key_start(text_, consumed_));
        if (!frame.keys.insert(key).second) throw DuplicateKey{key, position};
        if (frame.recorded) {
            parsed_.key_positions[frame.pointer + "/" + pointer_token(key)] = position;
        }
        frame.current_key = std::move(key);
    }

    std::string_view text_;
    const std::size_t& consumed_;
    PositionTracker positions_;
    ParsedJson& parsed_;
    std::vector<Frame> stack_;
};

std::string strip_exception_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) {
            return std::string(what.substr(end + 2));
        }
    }
    return std::string(what);
}

}  // namespace

std::string describe(TextPosition position) {
    return "ligne " + std::to_string(position.line) + ", colonne " +
           std::to_string(position.column);
}

std::string describe_type(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::null:
            return "null";
        case nlohmann::ordered_json::value_t::object:
            return "un objet";
        case nlohmann::ordered_json::value_t::array:
            return "un tableau";
        case nlohmann::ordered_json::value_t::string:
            return "une chaîne";
        case nlohmann::ordered_json::value_t::boolean:
            return "un booléen";
        default:
            return "un nombre";
    }
}

std::string pointer_token(std::string_view key) {
    std::string token;
    for (char c : key) {
        if (c == '~') {
            token += "~0";
        } else if (c == '/') {
            token += "~1";
        } else {
            token += c;
        }
    }
    return token;
}

TextPosition ParsedJson::key_position(const std::string& pointer) const {
    const auto found = key_positions.find(pointer);
    return found == key_positions.end() ? TextPosition{} : found->second;
}

Result<ParsedJson> parse_strict(std::string_view text) {
    using Json = nlohmann::ordered_json;
    if (!json_access::nesting_within(text, max_nesting)) {
        return fail(FailureKind::invalid_input, "imbrication trop profonde (plus de " +
                                                    std::to_string(max_nesting) + " niveaux)");
    }
    ParsedJson parsed;
    std::size_t consumed = 0;
    KeyRecorder recorder(text, consumed, parsed);
    const CountingIterator first(text.data(), &consumed, text.data());
    const CountingIterator last(text.data() + text.size(), nullptr, text.data());
    try {
        parsed.value = Json::parse(first, last, [&](int, Json::parse_event_t event, Json& value) {
            return recorder.on_event(event, value);
        });
    } catch (const DuplicateKey& duplicate) {
        return fail(FailureKind::invalid_input, "clé " + text::quoted(duplicate.key) +
                                                    " en double (" + describe(duplicate.position) +
                                                    ")");
    } catch (const Json::exception& error) {
        // The parser's message quotes what it last read, which may be bytes that are not UTF-8.
        return fail(FailureKind::invalid_input,
                    text::lossy_utf8(strip_exception_prefix(error.what())));
    }
    return parsed;
}

}  // namespace vantra::json_text
