/*
 * Lays out a Value the way Python's pprint.pformat does at width 80, appending everything to one
 * output string. Printer::format first tries the one-line repr that write_flat builds, with dict
 * keys ordered by sorted_entries. It keeps that repr when it fits the width left after the indent
 * and the allowance for closing characters. Otherwise it breaks lists, tuples and maps one item a
 * line through format_items and format_entries, and splits strings through format_string and
 * split_line. ReprLength and repr_width measure a string's repr in code points without building
 * it, and each nested call passes the column it starts at and the room it must leave.
 */
#include "jinja/pprint.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "jinja/text.hpp"

namespace zelk::jinja::detail {
namespace {

// Line width pprint uses by default; every fit test subtracts the indent and the allowance from
// it.
constexpr std::ptrdiff_t kWidth = 80;

// pprint sorts keys with `<`; keys that cannot be compared go by their type's name
// ("<class 'int'>" before "<class 'str'>").
bool key_less(const Value& a, const Value& b) {
    // compare gives a value only when the two keys can be ordered, and then its sign decides.
    const auto c = a.compare(b);
    if (c) {
        return *c < 0;
    }
    return a.type_name() < b.type_name();
}

// Sorts pointers into the map rather than copies, so the result is usable only while `map` lives
// unchanged.
std::vector<const ValueMap::Entry*> sorted_entries(const Value& map) {
    std::vector<const ValueMap::Entry*> entries;
    entries.reserve(map.map_entries().size());
    for (const auto& entry : map.map_entries().entries()) {
        entries.push_back(&entry);
    }
    // Ties keep the map's order (the entries' addresses), as Python's stable sort does.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        if (key_less(a->first, b->first)) {
            return true;
        }
        // The address tie-break gives equal keys a fixed order, since std::sort is not stable.
        return !key_less(b->first, a->first) && a < b;
    });
    return entries;
}

// Writes pprint's one-line repr of `v` (dict keys sorted). Returns false, leaving `out` partly
// written, once it passes `cap` bytes: a repr only needs finishing when it may fit a line.
bool write_flat(const Value& v, std::string& out, std::size_t cap) {
    switch (v.kind()) {
        case Value::Kind::Seq:
        case Value::Kind::Tuple: {
            const bool tuple = v.kind() == Value::Kind::Tuple;
            out.push_back(tuple ? '(' : '[');
            const auto& items = v.items();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) {
                    out += ", ";
                }
                if (!write_flat(items[i], out, cap)) {
                    return false;
                }
            }
            // A one-item tuple needs the trailing comma, as in Python: (1,).
            out += tuple ? (items.size() == 1 ? ",)" : ")") : "]";
            break;
        }
        case Value::Kind::Map: {
            out.push_back('{');
            bool first = true;
            for (const auto* entry : sorted_entries(v)) {
                if (!first) {
                    out += ", ";
                }
                first = false;
                if (!write_flat(entry->first, out, cap)) {
                    return false;
                }
                out += ": ";
                if (!write_flat(entry->second, out, cap)) {
                    return false;
                }
            }
            out.push_back('}');
            break;
        }
        case Value::Kind::String:
            // Checked before write_repr, so a long text is rejected without building its repr.
            if (v.str().size() > cap) {
                return false;
            }
            v.write_repr(out);
            break;
        default:
            v.write_repr(out);
            break;
    }
    // Scalars and closing brackets can still push the output past the cap, and that is reported
    // here; nested calls stop at the first false.
    return out.size() <= cap;
}

// Code points of a character in a string's repr (outside the quotes), quotes aside.
std::size_t repr_width(char32_t cp) {
    // These four have two-character escapes in write_string_repr.
    if (cp == '\\' || cp == '\t' || cp == '\n' || cp == '\r') {
        return 2;
    }
    if (cp < 0x20 || cp == 0x7f) {
        return 4;
    }
    if (cp < 0x7f || text::is_printable(cp)) {
        return 1;
    }
    return cp <= 0xff ? 4 : cp <= 0xffff ? 6 : 10;
}

// The length of `repr(s)` in code points as pieces are appended to `s`: repr escapes the quote it
// chose only when the text holds both kinds.
class ReprLength {
  public:
    void add(std::string_view piece) {
        std::size_t pos = 0;
        while (pos < piece.size()) {
            const char32_t cp = text::next_code_point(piece, pos);
            if (cp == '\'') {
                ++singles_;
                ++width_;
            } else if (cp == '"') {
                doubles_ = true;
                ++width_;
            } else {
                width_ += repr_width(cp);
            }
        }
    }
    // Two quotes plus each code point's width; escaped singles add one each only when both quote
    // kinds occur, matching write_string_repr's quote choice. Example: it's"x gives 2 + 6 + 1 = 9.
    std::size_t value() const { return 2 + width_ + (singles_ && doubles_ ? singles_ : 0); }

  private:
    std::size_t width_ = 0;
    std::size_t singles_ = 0;
    bool doubles_ = false;
};

// Python's `PrettyPrinter._format` and its per-type layouts, writing to one text.
class Printer {
  public:
    // Moves the text out; call it once, after format.
    std::string take() { return std::move(out_); }

    // `allowance` keeps room for the closing characters that follow on the last line.
    void format(const Value& v, std::ptrdiff_t indent, std::ptrdiff_t allowance, int level) {
        // Checked on entry to each nested call, so output growing past kMaxSize stops the layout
        // with TextTooLong.
        if (out_.size() > kMaxSize) {
            throw TextTooLong();
        }
        const bool has_layout = v.kind() == Value::Kind::Seq || v.kind() == Value::Kind::Tuple ||
                                v.kind() == Value::Kind::Map || (v.is_string() && !v.is_safe());
        // Other values, and strings whose is_safe() is true, are always written as one repr,
        // whatever the width.
        if (!has_layout) {
            v.write_repr(out_);
            return;
        }
        const std::ptrdiff_t max_width = kWidth - indent - allowance;
        // A negative room means the indent and allowance already pass the width, so the flat try
        // is skipped and the value is broken up.
        if (max_width >= 0) {
            // A code point takes at most four bytes.
            const auto cap = static_cast<std::size_t>(max_width + 1) * 4;
            // Example: at indent 4 with allowance 1, max_width is 75 and the byte cap 304; the cap
            // only bounds the work, and the code point length is then checked against 75.
            std::string rep;
            if (write_flat(v, rep, cap) && text::length(rep) <= static_cast<std::size_t>(max_width)) {
                out_ += rep;
                return;
            }
        }
        switch (v.kind()) {
            case Value::Kind::Seq:
                out_.push_back('[');
                // The closing bracket must fit after the last item, hence allowance + 1.
                format_items(v.items(), indent, allowance + 1, level + 1);
                out_.push_back(']');
                return;
            case Value::Kind::Tuple: {
                const std::string_view end = v.items().size() == 1 ? ",)" : ")";
                out_.push_back('(');
                format_items(v.items(), indent, allowance + static_cast<std::ptrdiff_t>(end.size()),
                             level + 1);
                out_ += end;
                return;
            }
            case Value::Kind::Map:
                out_.push_back('{');
                format_entries(v, indent, allowance + 1, level + 1);
                out_.push_back('}');
                return;
            default:
                // Strings get level + 1, so a string given straight to pformat arrives at level 1
                // and may be wrapped in parentheses.
                format_string(v.str(), indent, allowance, level + 1);
                return;
        }
    }

  private:
    // Indent is never negative here: it starts at 0 and only grows.
    void new_line(std::ptrdiff_t indent) {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(indent), ' ');
    }

    void format_items(const ValueList& items, std::ptrdiff_t indent, std::ptrdiff_t allowance, int level) {
        // Items start one column right, under the first item after the opening bracket.
        indent += 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const bool last = i + 1 == items.size();
            if (i) {
                out_.push_back(',');
                new_line(indent);
            }
            // Items before the last need room only for their trailing comma; the last one inherits
            // the closing characters' allowance.
            format(items[i], indent, last ? allowance : 1, level);
        }
    }

    void format_entries(const Value& map, std::ptrdiff_t indent, std::ptrdiff_t allowance, int level) {
        indent += 1;
        const auto entries = sorted_entries(map);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const bool last = i + 1 == entries.size();
            std::string key;
            // Keys are always written flat, never broken, with the size limit as cap.
            write_flat(entries[i]->first, key, kMaxSize);
            out_ += key;
            out_ += ": ";
            const auto key_width = static_cast<std::ptrdiff_t>(text::length(key));
            // The value continues after the key and ": ": in a top-level dict, indent is 1, so
            // with key 'ab' (repr 4 wide) its lines start at column 7.
            format(entries[i]->second, indent + key_width + 2, last ? allowance : 1, level);
            if (!last) {
                out_.push_back(',');
                new_line(indent);
            }
        }
    }

    // Splits each line of a string that does not fit after its white space; a string of its
    // own (level 1) is put in parentheses.
    void format_string(std::string_view s, std::ptrdiff_t indent, std::ptrdiff_t allowance, int level) {
        // An empty text gives no lines, so its repr is written directly.
        if (s.empty()) {
            out_ += "''";
            return;
        }
        // The parentheses added below take one column at the start and one at the end.
        if (level == 1) {
            indent += 1;
            allowance += 1;
        }
        const std::ptrdiff_t max_width = kWidth - indent;
        std::vector<std::string_view> chunks;
        // Lines keep their break characters, so the chunks joined again give back the whole text.
        const auto lines = text::split_lines(s, true);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool last_line = i + 1 == lines.size();
            ReprLength line_width;
            line_width.add(lines[i]);
            // Only the last line has to leave room for the characters that close the enclosing
            // value.
            if (static_cast<std::ptrdiff_t>(line_width.value()) <= max_width - (last_line ? allowance : 0)) {
                chunks.push_back(lines[i]);
                continue;
            }
            split_line(lines[i], max_width, last_line ? allowance : 0, chunks);
        }
        // Parentheses are added only when the text was split; a single chunk is written as a plain
        // repr.
        if (level == 1 && chunks.size() > 1) {
            out_.push_back('(');
        }
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i) {
                new_line(indent);
            }
            text::write_string_repr(out_, chunks[i]);
        }
        if (level == 1 && chunks.size() > 1) {
            out_.push_back(')');
        }
    }

    // Cuts a line into runs of non-space then space characters and joins them into chunks whose
    // repr fits `max_width` (less `allowance` for the last run).
    static void split_line(std::string_view line, std::ptrdiff_t max_width, std::ptrdiff_t allowance,
                           std::vector<std::string_view>& chunks) {
        std::vector<std::string_view> parts;
        // Each part is a run of non-space code points plus the spaces after it, so breaks fall
        // after white space: 'aa bb  cc' gives 'aa ', 'bb  ', 'cc'.
        for (std::size_t pos = 0; pos < line.size();) {
            const std::size_t start = pos;
            bool in_space = false;
            while (pos < line.size()) {
                std::size_t next = pos;
                const bool space = text::is_space(text::next_code_point(line, next));
                if (in_space && !space) {
                    break;
                }
                in_space = in_space || space;
                pos = next;
            }
            parts.push_back(line.substr(start, pos - start));
        }
        std::size_t current_start = 0;
        std::size_t current_end = 0;
        ReprLength current;
        for (std::size_t j = 0; j < parts.size(); ++j) {
            const std::ptrdiff_t limit = max_width - (j + 1 == parts.size() ? allowance : 0);
            ReprLength candidate = current;
            candidate.add(parts[j]);
            const std::size_t part_start = static_cast<std::size_t>(parts[j].data() - line.data());
            // A part that does not fit after the current chunk starts a new one, even when the
            // part alone is wider than the limit; such a part stays whole.
            if (static_cast<std::ptrdiff_t>(candidate.value()) > limit) {
                // Skips the empty chunk that would be pushed when the very first part is already
                // too wide.
                if (current_end > current_start) {
                    chunks.push_back(line.substr(current_start, current_end - current_start));
                }
                current = ReprLength();
                current.add(parts[j]);
                current_start = part_start;
            } else {
                current = candidate;
            }
            // Parts are contiguous in the line, so a chunk is always the slice from its first
            // part's start to its last part's end.
            current_end = part_start + parts[j].size();
        }
        if (current_end > current_start) {
            chunks.push_back(line.substr(current_start, current_end - current_start));
        }
    }

    // The layout so far; format only appends to it and never rewrites earlier text.
    std::string out_;
};

}  // namespace

// Level 0 marks the top: the value starts at column 0 with nothing after it.
std::string pformat(const Value& v) {
    Printer printer;
    printer.format(v, 0, 0, 0);
    return printer.take();
}

}  // namespace zelk::jinja::detail
