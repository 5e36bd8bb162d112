#include "composer/yaml/simple_block.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::composer::yaml {
namespace {

// libyaml refuses a simple key longer than this; such a key is left to it.
constexpr std::size_t kMaxKeyLength = 1000;

// A line that holds more than white space and a comment.
struct ContentLine {
    std::uint64_t number;  // from 1
    std::size_t indent;
    std::string_view text;  // after the indentation, without the line feed
};

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_key_start(char c) {
    return is_letter_or_digit(c) || c == '_';
}

bool is_key_char(char c) {
    return is_key_start(c) || c == '-' || c == '.';
}

// Characters that give a plain scalar another meaning when they come first.
bool is_indicator(char c) {
    return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos;
}

// Only printable ASCII and line feeds: every offset is a column, and nothing libyaml treats
// specially (tabs, carriage returns, other line breaks, byte-order marks) can occur.
bool is_plain_ascii(std::string_view text) {
    for (const char c : text) {
        if (c != '\n' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

// What follows a value on its line: nothing, or spaces and then a comment.
bool is_line_end(std::string_view rest) {
    const std::size_t next = rest.find_first_not_of(' ');
    return next == std::string_view::npos || (next > 0 && rest[next] == '#');
}

class SimpleBlockReader {
  public:
    SimpleBlockReader(std::vector<ContentLine> lines, std::size_t max_depth)
        : lines_(std::move(lines)), max_depth_(max_depth) {}

    std::optional<Node> read() {
        auto root = block(lines_.front().indent, 1);
        if (!root || next_ != lines_.size()) {
            return std::nullopt;
        }
        return root;
    }

  private:
    // The block mapping or sequence whose lines start at `indent`.
    std::optional<Node> block(std::size_t indent, std::size_t depth) {
        if (depth > max_depth_) {
            return std::nullopt;
        }
        const ContentLine& first = lines_[next_];
        return first.text.starts_with("- ") ? sequence(indent, depth) : mapping(indent, depth);
    }

    std::optional<Node> mapping(std::size_t indent, std::size_t depth) {
        Node node;
        node.kind = Node::Kind::Mapping;
        node.mark = mark_at(lines_[next_], 0);
        node.entries.reserve(lines_at(indent));
        while (next_ < lines_.size() && lines_[next_].indent == indent) {
            const ContentLine& line = lines_[next_++];
            std::size_t length = 0;
            while (length < line.text.size() && is_key_char(line.text[length])) {
                ++length;
            }
            if (length == 0 || length > kMaxKeyLength || !is_key_start(line.text[0]) ||
                length == line.text.size() || line.text[length] != ':') {
                return std::nullopt;
            }
            NodeEntry& entry = node.entries.emplace_back();
            entry.key = plain(line.text.substr(0, length), mark_at(line, 0));
            const std::string_view rest = line.text.substr(length + 1);
            if (!rest.empty() && rest[0] != ' ') {
                return std::nullopt;
            }
            std::optional<Node> value;
            if (is_line_end(rest)) {
                if (next_ < lines_.size() && lines_[next_].indent > indent) {
                    value = block(lines_[next_].indent, depth + 1);
                } else {
                    // An empty value is marked right after its colon.
                    value = plain({}, mark_at(line, length + 1));
                }
            } else {
                const std::size_t start = rest.find_first_not_of(' ');
                value = inline_value(line, length + 1 + start, depth + 1);
            }
            if (!value || (next_ < lines_.size() && lines_[next_].indent > indent)) {
                return std::nullopt;
            }
            entry.value = std::move(*value);
        }
        return node;
    }

    // Items are scalars or flow sequences, each on its own "- " line.
    std::optional<Node> sequence(std::size_t indent, std::size_t depth) {
        Node node;
        node.kind = Node::Kind::Sequence;
        node.mark = mark_at(lines_[next_], 0);
        node.items.reserve(lines_at(indent));
        while (next_ < lines_.size() && lines_[next_].indent == indent &&
               lines_[next_].text.starts_with("- ")) {
            const ContentLine& line = lines_[next_++];
            const std::size_t start = line.text.find_first_not_of(' ', 2);
            if (start == std::string_view::npos || line.text[start] == '#') {
                return std::nullopt;
            }
            auto item = inline_value(line, start, depth + 1);
            if (!item || (next_ < lines_.size() && lines_[next_].indent > indent)) {
                return std::nullopt;
            }
            node.items.push_back(std::move(*item));
        }
        return node;
    }

    // How many lines from here on start at `indent` before the text goes back above it: the
    // most entries or items the block there can have.
    std::size_t lines_at(std::size_t indent) const {
        std::size_t count = 0;
        for (std::size_t i = next_; i < lines_.size() && lines_[i].indent >= indent; ++i) {
            count += lines_[i].indent == indent ? 1 : 0;
        }
        return count;
    }

    // The value written at `column` of `line`, up to the end of the line.
    std::optional<Node> inline_value(const ContentLine& line, std::size_t column, std::size_t depth) {
        const std::string_view text = line.text.substr(column);
        std::size_t end = 0;
        std::optional<Node> value;
        if (text[0] == '[') {
            value = flow_sequence(line, column, depth, end);
        } else if (text[0] == '\'' || text[0] == '"') {
            value = quoted(line, column, end);
        } else {
            return block_plain(line, column);
        }
        if (!value || !is_line_end(text.substr(end))) {
            return std::nullopt;
        }
        return value;
    }

    // A plain scalar that runs to the end of the line or to a comment. ": " would start a
    // mapping inside a value, and a scalar that goes on on the next line is folded; both are
    // libyaml's to read.
    std::optional<Node> block_plain(const ContentLine& line, std::size_t column) {
        std::string_view text = line.text.substr(column);
        if (is_indicator(text[0])) {
            return std::nullopt;
        }
        if (const std::size_t comment = text.find(" #"); comment != std::string_view::npos) {
            text = text.substr(0, comment);
        }
        text = text.substr(0, text.find_last_not_of(' ') + 1);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) {
                return std::nullopt;
            }
        }
        return plain(text, mark_at(line, column));
    }

    // "[a, 'b', c]" on one line; `end` is set past the closing bracket.
    std::optional<Node> flow_sequence(const ContentLine& line, std::size_t column, std::size_t depth,
                                      std::size_t& end) {
        if (depth > max_depth_) {
            return std::nullopt;
        }
        const std::string_view text = line.text.substr(column);
        Node node;
        node.kind = Node::Kind::Sequence;
        node.mark = mark_at(line, column);
        std::size_t position = text.find_first_not_of(' ', 1);
        if (position != std::string_view::npos && text[position] == ']') {
            end = position + 1;
            return node;
        }
        while (position != std::string_view::npos) {
            std::size_t item_end = 0;
            std::optional<Node> item;
            if (text[position] == '\'' || text[position] == '"') {
                item = quoted(line, column + position, item_end);
                item_end += position;
            } else {
                item = flow_plain(line, column + position, item_end);
                item_end += position;
            }
            if (!item) {
                return std::nullopt;
            }
            node.items.push_back(std::move(*item));
            position = text.find_first_not_of(' ', item_end);
            if (position == std::string_view::npos) {
                return std::nullopt;
            }
            if (text[position] == ']') {
                end = position + 1;
                return node;
            }
            if (text[position] != ',') {
                return std::nullopt;
            }
            position = text.find_first_not_of(' ', position + 1);
            if (position != std::string_view::npos && (text[position] == ']' || text[position] == ',')) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // An item of a flow sequence: up to the next "," or "]", spaces before it not included.
    std::optional<Node> flow_plain(const ContentLine& line, std::size_t column, std::size_t& end) {
        const std::string_view text = line.text.substr(column);
        if (is_indicator(text[0])) {
            return std::nullopt;
        }
        std::size_t length = 0;
        while (length < text.size() && text[length] != ',' && text[length] != ']') {
            if (std::string_view("[{}#:").find(text[length]) != std::string_view::npos) {
                return std::nullopt;
            }
            ++length;
        }
        end = length;
        const std::string_view value = text.substr(0, text.find_last_not_of(' ', length - 1) + 1);
        return plain(value, mark_at(line, column));
    }

    // A quoted scalar on one line; `end` is set past its closing quote. Inside single quotes ''
    // stands for a quote; inside double quotes the escapes of single ASCII characters are
    // decoded, and any other escape is left to libyaml.
    std::optional<Node> quoted(const ContentLine& line, std::size_t column, std::size_t& end) {
        const std::string_view text = line.text.substr(column);
        const char quote = text[0];
        std::string value;
        std::size_t i = 1;
        while (true) {
            if (i >= text.size()) {
                return std::nullopt;
            }
            const char c = text[i];
            if (c == quote && quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                value += '\'';
                i += 2;
            } else if (c == quote) {
                break;
            } else if (c == '\\' && quote == '"') {
                if (i + 1 >= text.size()) {
                    return std::nullopt;
                }
                const auto decoded = simple_escape(text[i + 1]);
                if (!decoded) {
                    return std::nullopt;
                }
                value += *decoded;
                i += 2;
            } else {
                value += c;
                ++i;
            }
        }
        end = i + 1;
        Node node = plain(value, mark_at(line, column));
        node.style = quote == '\'' ? ScalarStyle::SingleQuoted : ScalarStyle::DoubleQuoted;
        return node;
    }

    // The character an escape of one character after the backslash stands for.
    static std::optional<char> simple_escape(char c) {
        switch (c) {
            case '0':
                return '\0';
            case 'a':
                return '\a';
            case 'b':
                return '\b';
            case 't':
                return '\t';
            case 'n':
                return '\n';
            case 'v':
                return '\v';
            case 'f':
                return '\f';
            case 'r':
                return '\r';
            case 'e':
                return '\x1b';
            case ' ':
            case '"':
            case '/':
            case '\\':
                return c;
            default:
                return std::nullopt;
        }
    }

    static Node plain(std::string_view text, Mark mark) {
        Node node;
        node.kind = Node::Kind::Scalar;
        node.text = text;
        node.style = ScalarStyle::Plain;
        node.mark = mark;
        return node;
    }

    static Mark mark_at(const ContentLine& line, std::size_t offset) {
        return Mark{line.number, line.indent + offset + 1};
    }

    std::vector<ContentLine> lines_;
    std::size_t max_depth_;
    std::size_t next_ = 0;
};

}  // namespace

std::optional<Node> read_simple_block_document(std::string_view text, std::size_t max_depth) {
    if (!is_plain_ascii(text)) {
        return std::nullopt;
    }
    std::vector<ContentLine> lines;
    std::uint64_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos || line[indent] == '#') {
            continue;
        }
        // Document markers and directives start at the first column.
        if (indent == 0 && (line.starts_with("---") || line.starts_with("...") || line[0] == '%')) {
            return std::nullopt;
        }
        lines.push_back(ContentLine{number, indent, line.substr(indent)});
    }
    if (lines.empty()) {
        return std::nullopt;
    }
    return SimpleBlockReader(std::move(lines), max_depth).read();
}

}  // namespace zelk::composer::yaml
