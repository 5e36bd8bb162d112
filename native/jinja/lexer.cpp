/*
 * Splits a template source into tokens. Text between tags becomes Data tokens, and each variable
 * or block tag becomes a begin token, then name, number, string and operator tokens, then an end
 * token; comments vanish and a final Eof closes the list. Lexer moves one cursor and a line
 * counter through the source: find_tag locates the next tag, whitespace markers and the
 * lstrip/trim settings cut the surrounding data, and lex_comment, lex_raw or lex_tag consume the
 * tag. Tokens view the source, so it must outlive them; decoded string literals live in the result
 * itself. The first error is stored and every lexing step returns false, which stops run.
 */
#include "jinja/lexer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "jinja/char_names.hpp"
#include "jinja/text.hpp"

namespace zelk::jinja::detail {
namespace {

// Block and comment delimiters are fixed; only the variable delimiters come from the config.
constexpr std::string_view kBlockStart = "{%";
constexpr std::string_view kBlockEnd = "%}";
constexpr std::string_view kCommentStart = "{#";
constexpr std::string_view kCommentEnd = "#}";

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_name_char(char c) {
    return is_name_start(c) || is_digit(c);
}

// ASCII bytes that continue a name, and those Python counts as white space.
enum : std::uint8_t { kNameByte = 1, kSpaceByte = 2 };
// Built at compile time. Bytes 128 and up keep class 0, so callers send them to the slower Unicode
// checks.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 128; ++c) {
        if (is_name_char(static_cast<char>(c))) {
            t[c] = kNameByte;
        }
    }
    for (const int c : {0x20, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F}) {
        t[c] = kSpaceByte;
    }
    return t;
}();

// Several spellings may share one Kw, as "none" and "None" do.
struct Keyword {
    std::string_view text;
    Kw kw;
};

// Every spelling of a keyword, grouped by length so a name is compared with few of them.
constexpr Keyword kKeywords[] = {
    {"as", Kw::As},
    {"do", Kw::Do},
    {"if", Kw::If},
    {"in", Kw::In},
    {"is", Kw::Is},
    {"or", Kw::Or},
    {"and", Kw::And},
    {"for", Kw::For},
    {"not", Kw::Not},
    {"set", Kw::Set},
    {"call", Kw::Call},
    {"elif", Kw::Elif},
    {"else", Kw::Else},
    {"from", Kw::From},
    {"none", Kw::None},
    {"None", Kw::None},
    {"true", Kw::True},
    {"True", Kw::True},
    {"with", Kw::With},
    {"block", Kw::Block},
    {"break", Kw::Break},
    {"endif", Kw::Endif},
    {"false", Kw::False},
    {"False", Kw::False},
    {"macro", Kw::Macro},
    {"print", Kw::Print},
    {"endfor", Kw::Endfor},
    {"endset", Kw::Endset},
    {"filter", Kw::Filter},
    {"ignore", Kw::Ignore},
    {"import", Kw::Import},
    {"scoped", Kw::Scoped},
    {"context", Kw::Context},
    {"endcall", Kw::Endcall},
    {"endwith", Kw::Endwith},
    {"extends", Kw::Extends},
    {"include", Kw::Include},
    {"missing", Kw::Missing},
    {"without", Kw::Without},
    {"continue", Kw::Continue},
    {"endblock", Kw::Endblock},
    {"endmacro", Kw::Endmacro},
    {"required", Kw::Required},
    {"endfilter", Kw::Endfilter},
    {"recursive", Kw::Recursive},
    {"autoescape", Kw::Autoescape},
    {"endautoescape", Kw::Endautoescape},
};
// The size of "endautoescape". keyword_of rejects longer names before hashing.
constexpr std::size_t kLongestKeyword = 13;

// The keywords by a hash of their length and first and last bytes: a name is compared with the
// one or two keywords of its slot at most.
constexpr std::size_t kKeywordSlots = 128;
constexpr std::size_t kKeywordsPerSlot = 2;

// Needs a non-empty name, which keyword_of ensures. For "if": 105*31 + 102*7 + 2*3 = 3975, and
// 3975 % 128 = 7, so "if" sits in slot 7.
constexpr std::size_t keyword_slot(std::string_view name) {
    const auto first = static_cast<unsigned char>(name.front());
    const auto last = static_cast<unsigned char>(name.back());
    return (first * 31u + last * 7u + name.size() * 3u) % kKeywordSlots;
}

// Filled at compile time. If a third keyword hashes into a full slot, the constructor sets fits to
// false and stops, and the static_assert below then fails the build.
struct KeywordTable {
    // Indexes into kKeywords plus one; 0 marks an empty place.
    std::array<std::array<std::uint8_t, kKeywordsPerSlot>, kKeywordSlots> slots{};
    bool fits = true;
    constexpr KeywordTable() {
        for (std::size_t i = 0; i < std::size(kKeywords); ++i) {
            auto& slot = slots[keyword_slot(kKeywords[i].text)];
            std::size_t k = 0;
            while (k < kKeywordsPerSlot && slot[k] != 0) {
                ++k;
            }
            if (k == kKeywordsPerSlot) {
                fits = false;
                return;
            }
            slot[k] = static_cast<std::uint8_t>(i + 1);
        }
    }
};
constexpr KeywordTable kKeywordTable;
static_assert(kKeywordTable.fits, "a keyword slot overflows: change the slot hash");

// Names of 0 or 1 byte, or longer than any keyword, return Plain without hashing. Otherwise only
// the stored entries of one slot are compared. Plain is also the result for a name whose slot
// holds other keywords.
Kw keyword_of(std::string_view name) {
    if (name.size() < 2 || name.size() > kLongestKeyword) {
        return Kw::Plain;
    }
    for (const std::uint8_t i : kKeywordTable.slots[keyword_slot(name)]) {
        if (i != 0 && text::equal(kKeywords[i - 1].text, name)) {
            return kKeywords[i - 1].kw;
        }
    }
    return Kw::Plain;
}

enum class TagKind { Variable, Block, Comment };

// One Lexer serves a single run: its cursor, line count, cache and output are never reset.
class Lexer {
  public:
    // Both configured variable delimiters must be non-empty, because front() is read here. The
    // first place of the start delimiter's first byte is found once in advance, and the end
    // delimiter's first byte is cached for match_end's quick test.
    Lexer(std::string_view src, const LexerConfig& cfg)
        : s_(src),
          cfg_(cfg),
          next_variable_start_(src.find(cfg.variable_start.front())),
          variable_end_first_(cfg.variable_end.front()) {}

    Result<Tokens> run() {
        // About one token per four bytes of a prompt template; growing costs more than spare
        // room, up to a bound that keeps huge sources of mostly text from reserving much.
        out_.list.reserve(std::min<std::size_t>(s_.size() / 4, 8192) + 16);
        // Each pass emits the data before the next tag and consumes that tag. The loop ends when
        // no tag remains, or on the first error.
        while (pos_ < s_.size()) {
            TagKind kind{};
            std::size_t start_len = 0;
            const std::size_t p = find_tag(pos_, kind, start_len);
            if (p == std::string_view::npos) {
                emit_data(pos_, s_.size());
                advance_to(s_.size());
                break;
            }
            // A '-' right after the start delimiter strips all trailing white space from the data.
            // A '+' turns off lstrip_blocks for this tag. lstrip_blocks never touches variable
            // tags.
            std::size_t data_end = p;
            const std::size_t after = p + start_len;
            // '\0' stands for "no marker" when the delimiter ends the source.
            const char modifier = after < s_.size() ? s_[after] : '\0';
            if (modifier == '-') {
                data_end = rstrip_end(pos_, data_end);
            } else if (modifier != '+' && kind != TagKind::Variable && cfg_.lstrip_blocks) {
                data_end = lstrip_end(pos_, data_end);
            }
            emit_data(pos_, data_end);
            // The cursor goes to the tag start, not to data_end, so line breaks in stripped white
            // space are still counted.
            advance_to(p);
            // The marker byte belongs to neither the delimiter nor the body.
            const std::size_t body = after + ((modifier == '-' || modifier == '+') ? 1 : 0);
            bool ok = false;
            if (kind == TagKind::Comment) {
                ok = lex_comment(body);
            } else if (kind == TagKind::Block && try_raw(body)) {
                ok = lex_raw();
            } else {
                ok = lex_tag(kind, body);
            }
            if (!ok) {
                return std::unexpected(std::move(*error_));
            }
        }
        // Eof carries the line reached after the last data or tag.
        push(Tok::Eof, line_, {});
        return std::move(out_);
    }

  private:
    // Whether `text` is written at `i`.
    bool at(std::size_t i, std::string_view text) const {
        // The first test keeps the subtraction from wrapping. At i == size, only empty text
        // matches.
        if (i > s_.size() || s_.size() - i < text.size()) {
            return false;
        }
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (s_[i + k] != text[k]) {
                return false;
            }
        }
        return true;
    }

    void push(Tok kind, std::uint32_t line, std::string_view text, std::uint8_t code = 0) {
        // code carries an Op or Kw value as a byte. The trailing fields stay empty or zero; number
        // and escaped-string tokens are built directly elsewhere instead.
        out_.list.push_back(Token{kind, code, line, text, {}, 0, 0.0});
    }

    // Records why lexing failed; the lexing functions then return false.
    bool reject(Error e) {
        error_.emplace(std::move(e));
        return false;
    }

    // Cold, out-of-line paths keep message formatting away from the token loop.
    [[gnu::noinline, gnu::cold]] bool reject_character(char c) {
        return reject(error(fmt::format("unexpected character '{}'", c)));
    }
    [[gnu::noinline, gnu::cold]] bool reject_bracket(char c) {
        return reject(error(fmt::format("unexpected '{}'", c)));
    }

    Error error(std::string msg) const {
        Error e(ErrorKind::SyntaxError, std::move(msg));
        // The error points at the line the cursor has reached, not necessarily where the tag
        // began.
        e.set_location({}, line_);
        return e;
    }

    // Moves the cursor, counting line breaks (CRLF counts once). Data runs are long and line
    // breaks sparse, so both breaks are found with memchr rather than byte by byte.
    void advance_to(std::size_t to) {
        // Inside tags the cursor moves a few bytes at a time: a plain loop beats two memchr calls.
        if (to - pos_ < kShortAdvance) {
            // A byte above '\r' can't be a line break, so one compare skips most bytes.
            std::size_t i = pos_;
            for (; i < to; ++i) {
                const char c = s_[i];
                if (static_cast<unsigned char>(c) > '\r') {
                    continue;
                }
                // A CR counts only when no LF follows, so "a\r\nb" counts one break, through its
                // LF. A CR at the very end of the source counts.
                line_ += c == '\n' || (c == '\r' && (i + 1 >= s_.size() || s_[i + 1] != '\n'));
            }
            pos_ = to;
            return;
        }
        const char* const begin = s_.data();
        // The first pass counts every LF; the second counts CRs not followed by LF. The look one
        // byte past `to` reads the source, exactly as the short loop does.
        for (const char* p = begin + pos_; (p = find_byte(p, begin + to, '\n')) != nullptr; ++p) {
            ++line_;
        }
        for (const char* p = begin + pos_; (p = find_byte(p, begin + to, '\r')) != nullptr; ++p) {
            const std::size_t at = static_cast<std::size_t>(p - begin);
            if (at + 1 >= s_.size() || s_[at + 1] != '\n') {
                ++line_;
            }
        }
        pos_ = to;
    }

    // Yields nullptr for an empty range, so each loop above stops once the range is used up.
    static const char* find_byte(const char* from, const char* to, char byte) {
        return from < to
                   ? static_cast<const char*>(std::memchr(from, byte, static_cast<std::size_t>(to - from)))
                   : nullptr;
    }

    // Leftmost tag start at or after `from`; at one position the longest delimiter wins. Only a
    // '{' or the variable delimiter's first byte can start a tag; the next position of the latter
    // is kept across calls, so a rare first byte is not searched for anew at every tag.
    std::size_t find_tag(std::size_t from, TagKind& kind, std::size_t& len) {
        const std::string_view vs = cfg_.variable_start;
        const bool own_start = vs[0] != '{';
        // The cached place is searched again only when it lies behind `from`. Once it is npos it
        // stays npos, since no later occurrence exists.
        if (own_start && next_variable_start_ < from) {
            next_variable_start_ = s_.find(vs[0], from);
        }
        std::size_t brace = s_.find('{', from);
        // For "{{", every tag start is a '{', and its next byte picks the kind. For example, "{%"
        // gives Block with length 2. When no '{' is followed by '{', '%' or '#', the loop ends at
        // npos, which is returned.
        if (!own_start && vs.size() == 2 && vs[1] == '{') {
            // The usual delimiters all start with '{' and have two bytes: the second tells.
            for (; brace != std::string_view::npos; brace = s_.find('{', brace + 1)) {
                const char second = brace + 1 < s_.size() ? s_[brace + 1] : '\0';
                if (second == '{' || second == '%' || second == '#') {
                    kind = second == '{' ? TagKind::Variable
                                         : (second == '%' ? TagKind::Block : TagKind::Comment);
                    len = 2;
                    return brace;
                }
            }
            return brace;
        }
        while (true) {
            // The candidate is the nearer of the next '{' and the next first byte of the variable
            // delimiter.
            const std::size_t i = own_start ? std::min(brace, next_variable_start_) : brace;
            if (i == std::string_view::npos) {
                return i;
            }
            // At one place the longest delimiter wins. With variable_start "{", the text "{%"
            // matches both, and Block (2 bytes) beats Variable (1 byte).
            std::size_t best = 0;
            if (at(i, vs)) {
                best = vs.size();
                kind = TagKind::Variable;
            }
            if (at(i, kBlockStart) && kBlockStart.size() > best) {
                best = kBlockStart.size();
                kind = TagKind::Block;
            }
            if (at(i, kCommentStart) && kCommentStart.size() > best) {
                best = kCommentStart.size();
                kind = TagKind::Comment;
            }
            if (best) {
                len = best;
                return i;
            }
            // Only the candidates standing at i are moved on, both when they coincide, so the loop
            // always advances.
            if (brace == i) {
                brace = s_.find('{', i + 1);
            }
            if (own_start && next_variable_start_ == i) {
                next_variable_start_ = s_.find(vs[0], i + 1);
            }
        }
    }

    void emit_data(std::size_t from, std::size_t to) {
        // An empty run, such as between two adjacent tags, yields no token.
        if (to > from) {
            push(Tok::Data, line_, s_.substr(from, to - from));
        }
    }

    // End of the data after removing trailing white space (`-` marker).
    std::size_t rstrip_end(std::size_t from, std::size_t to) const {
        return from + text::strip(s_.substr(from, to - from), false, true).size();
    }

    // End of the data after removing the indentation before a block tag standing at a line start.
    // Indentation is any white space but a line break, as Python's `str.isspace` has it.
    std::size_t lstrip_end(std::size_t from, std::size_t to) const {
        // Walks back one code point at a time: it steps over UTF-8 continuation bytes to a lead
        // byte, decodes it, and stops at a malformed sequence, at a line break, or at a non-space
        // character.
        std::size_t k = to;
        while (k > from) {
            std::size_t start = k - 1;
            while (start > from && (static_cast<unsigned char>(s_[start]) & 0xC0) == 0x80) {
                --start;
            }
            std::size_t next = start;
            const char32_t cp = text::next_code_point(s_, next);
            if (next != k || cp == '\n' || cp == '\r' || !text::is_space(cp)) {
                break;
            }
            k = start;
        }
        // Strips only when a line break or the source start comes just before the white space.
        // "x\n   {%" is cut back to the break, but "x   {%" is kept. After a tag, as in "%}   {%",
        // the byte before is '}', so the spaces stay.
        if (k == 0 || s_[k - 1] == '\n' || s_[k - 1] == '\r') {
            return k;
        }
        return to;
    }

    // After a block or comment end: one line break goes with trim_blocks.
    std::size_t skip_trim(std::size_t at) const {
        // Removes at most one break after the tag: CRLF, a lone CR or an LF. Any spaces before it
        // block the removal.
        if (!cfg_.trim_blocks || at >= s_.size()) {
            return at;
        }
        if (s_[at] == '\r') {
            return at + 1 < s_.size() && s_[at + 1] == '\n' ? at + 2 : at + 1;
        }
        return s_[at] == '\n' ? at + 1 : at;
    }

    // Skips every white space character, line breaks included; used after '-' markers. Spaces take
    // a shortcut, other ASCII bytes are judged without decoding, and only non-ASCII bytes are
    // decoded.
    std::size_t skip_space(std::size_t at) const {
        while (at < s_.size()) {
            const char c = s_[at];
            if (c == ' ') {
                ++at;
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x80 && !text::is_space(static_cast<char32_t>(c))) {
                break;
            }
            std::size_t p = at;
            if (!text::is_space(text::next_code_point(s_, p))) {
                break;
            }
            at = p;
        }
        return at;
    }

    bool lex_comment(std::size_t body) {
        // The first "#}" ends the comment, so comments don't nest.
        const std::size_t end = s_.find(kCommentEnd, body);
        if (end == std::string_view::npos) {
            return reject(error("missing end of comment tag"));
        }
        std::size_t next = end + kCommentEnd.size();
        // The marker is the byte just before "#}". With "{#-#}" the body starts after the '-' and
        // is empty, so no marker is seen and trim_blocks applies.
        const char before = end > body ? s_[end - 1] : '\0';
        if (before == '-') {
            next = skip_space(next);
        } else if (before != '+') {
            next = skip_trim(next);
        }
        // The comment emits nothing. Moving the cursor over it still counts its line breaks.
        advance_to(next);
        return true;
    }

    // `{% raw %}` (with optional markers) starting at the tag body.
    bool try_raw(std::size_t body) {
        // "raw" must be a whole word, so "rawx" is no raw tag. Only "-%}" or "%}" may close it. In
        // "{% raw +%}" both fail, and the tag is lexed as an ordinary block naming raw.
        std::size_t i = skip_space(body);
        if (!at(i, "raw") || (i + 3 < s_.size() && is_name_char(s_[i + 3]))) {
            return false;
        }
        i = skip_space(i + 3);
        if (at(i, "-%}")) {
            // "-%}" also drops the white space that begins the raw text.
            raw_body_ = skip_space(i + 3);
            return true;
        }
        if (at(i, "%}")) {
            raw_body_ = i + 2;
            return true;
        }
        return false;
    }

    bool lex_raw() {
        const std::uint32_t start_line = line_;
        advance_to(raw_body_);
        // Every "{%" that does not form a whole endraw tag is kept as raw text, and the search
        // goes on from the next byte.
        for (std::size_t i = raw_body_; (i = s_.find(kBlockStart, i)) != std::string_view::npos; ++i) {
            std::size_t j = i + 2;
            const char modifier = j < s_.size() ? s_[j] : '\0';
            if (modifier == '-' || modifier == '+') {
                ++j;
            }
            j = skip_space(j);
            if (!at(j, "endraw") || (j + 6 < s_.size() && is_name_char(s_[j + 6]))) {
                continue;
            }
            j = skip_space(j + 6);
            std::size_t next = 0;
            // The marker before "%}" controls the text after the raw block: '-' strips white
            // space, '+' keeps it, and none applies trim_blocks.
            if (at(j, "-%}")) {
                next = skip_space(j + 3);
            } else if (at(j, "+%}")) {
                next = j + 3;
            } else if (at(j, "%}")) {
                next = skip_trim(j + 2);
            } else {
                continue;
            }
            // The raw text before endraw is cut by the same rules as data before any tag.
            std::size_t data_end = i;
            if (modifier == '-') {
                data_end = rstrip_end(pos_, i);
            } else if (modifier != '+' && cfg_.lstrip_blocks) {
                data_end = lstrip_end(pos_, i);
            }
            emit_data(pos_, data_end);
            advance_to(next);
            return true;
        }
        // The error reports the line of the raw tag, not the end of the source the search ran to.
        line_ = start_line;
        return reject(error("missing endraw tag"));
    }

    // Matches the end of the current tag at `i` (only when brackets are balanced).
    bool match_end(TagKind kind, std::size_t i, std::size_t& next) const {
        // Most tokens start with a byte no tag end starts with.
        const char c = s_[i];
        if (c != '-' && c != '+' && c != '%' && c != variable_end_first_) {
            return false;
        }
        if (kind == TagKind::Block) {
            if (at(i, "-%}")) {
                next = skip_space(i + 3);
                return true;
            }
            if (at(i, "+%}")) {
                next = i + 3;
                return true;
            }
            if (at(i, kBlockEnd)) {
                next = skip_trim(i + 2);
                return true;
            }
            return false;
        }
        const std::string_view ve = cfg_.variable_end;
        if (i < s_.size() && s_[i] == '-' && at(i + 1, ve)) {
            next = skip_space(i + 1 + ve.size());
            return true;
        }
        if (at(i, ve)) {
            next = i + ve.size();
            return true;
        }
        return false;
    }

    bool lex_tag(TagKind kind, std::size_t body) {
        // Holds the closing bracket expected for each open one, innermost last.
        push(kind == TagKind::Block ? Tok::BlockBegin : Tok::VarBegin, line_, {});
        pos_ = body;  // past the delimiter and its marker, which hold no line break
        std::string brackets;
        while (true) {
            skip_space_in_tag();
            if (pos_ >= s_.size()) {
                return reject(error(kind == TagKind::Block
                                        ? "unexpected end of template, expected end of block"
                                        : "unexpected end of template, expected end of variable block"));
            }
            std::size_t next = 0;
            // Ends are looked for only with all brackets closed. In "{{ {'a': {}}}}", the two '}'
            // after the inner '{' close the brackets, and only then does "}}" end the tag;
            // otherwise the tag would end early.
            if (brackets.empty() && match_end(kind, pos_, next)) {
                push(kind == TagKind::Block ? Tok::BlockEnd : Tok::VarEnd, line_, {});
                advance_to(next);
                return true;
            }
            if (!lex_token(brackets)) {
                return false;
            }
        }
    }

    // Skips white space inside a tag, counting its line breaks as `advance_to` does.
    void skip_space_in_tag() {
        // Unlike skip_space, this moves pos_ directly and so must count line breaks itself, with
        // the same CR/CRLF rule as advance_to.
        while (pos_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == ' ') {
                ++pos_;
                continue;
            }
            if (c < 0x80) {
                if (!(kByteClass[c] & kSpaceByte)) {
                    return;
                }
                line_ += c == '\n' || (c == '\r' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '\n'));
                ++pos_;
                continue;
            }
            std::size_t p = pos_;
            if (!text::is_space(text::next_code_point(s_, p))) {
                return;
            }
            pos_ = p;
        }
    }

    bool lex_token(std::string& brackets) {
        // The first byte picks the token kind. Every non-ASCII byte goes to lex_name, so the
        // character errors below only ever show an ASCII byte.
        const char c = s_[pos_];
        if (is_digit(c)) {
            return lex_number();
        }
        if (is_name_start(c) || static_cast<unsigned char>(c) >= 0x80) {
            return lex_name();
        }
        if (c == '\'' || c == '"') {
            return lex_string(c);
        }
        const char next = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
        Op op = Op::None;
        std::size_t len = 1;
        // One byte of lookahead picks the two-byte operator: "**" is Pow, a lone "*" is Mul.
        auto either = [&](char second, Op two, Op one) {
            if (next == second) {
                len = 2;
                return two;
            }
            return one;
        };
        switch (c) {
            case '+':
                op = Op::Add;
                break;
            case '-':
                op = Op::Sub;
                break;
            case '*':
                op = either('*', Op::Pow, Op::Mul);
                break;
            case '/':
                op = either('/', Op::FloorDiv, Op::Div);
                break;
            case '%':
                op = Op::Mod;
                break;
            case '~':
                op = Op::Tilde;
                break;
            case '=':
                op = either('=', Op::Eq, Op::Assign);
                break;
            case '!':
                // A lone '!' is no operator and falls through to the character error.
                op = either('=', Op::Ne, Op::None);
                break;
            case '<':
                op = either('=', Op::Le, Op::Lt);
                break;
            case '>':
                op = either('=', Op::Ge, Op::Gt);
                break;
            case '.':
                op = Op::Dot;
                break;
            case ':':
                op = Op::Colon;
                break;
            case '|':
                op = Op::Pipe;
                break;
            case ',':
                op = Op::Comma;
                break;
            case ';':
                op = Op::Semicolon;
                break;
            case '(':
                op = Op::LParen;
                brackets.push_back(')');
                break;
            case '[':
                op = Op::LBracket;
                brackets.push_back(']');
                break;
            case '{':
                op = Op::LBrace;
                brackets.push_back('}');
                break;
            case ')':
            case ']':
            case '}':
                // A closer must match the innermost opener: "(]" fails with "unexpected ']'", as
                // does a closer with nothing open.
                if (brackets.empty() || brackets.back() != c) {
                    return reject_bracket(c);
                }
                brackets.pop_back();
                op = c == ')' ? Op::RParen : (c == ']' ? Op::RBracket : Op::RBrace);
                break;
            default:
                break;
        }
        if (op == Op::None) {
            return reject_character(c);
        }
        // The token's text is the operator's source bytes, and its code is the Op.
        push(Tok::Op, line_, s_.substr(pos_, len), static_cast<std::uint8_t>(op));
        pos_ += len;
        return true;
    }

    bool lex_name() {
        // ASCII names end at the first byte that is not a name byte; only a non-ASCII byte there
        // needs the Unicode rules.
        std::size_t end = pos_;
        // Only the first byte may be a letter or '_'; digits, which continue a name, take numbers
        // elsewhere.
        while (end < s_.size() && (kByteClass[static_cast<unsigned char>(s_[end])] & kNameByte)) {
            ++end;
        }
        bool identifier = true;
        if (end < s_.size() && static_cast<unsigned char>(s_[end]) >= 0x80) {
            // A non-ASCII byte makes the whole run be scanned again from its start, so ASCII and
            // Unicode characters mix in one name.
            end = scan_name(pos_, identifier);
        }
        if (end > pos_) {
            // The run is made of word characters but is not a valid identifier, for instance one
            // beginning with a character that may only continue an identifier.
            if (!identifier) {
                return reject(error("Invalid character in identifier"));
            }
            const std::string_view name = s_.substr(pos_, end - pos_);
            // Keywords are told apart only by the Kw code; the token kind stays Name.
            push(Tok::Name, line_, name, static_cast<std::uint8_t>(keyword_of(name)));
            pos_ = end;
            return true;
        }
        // Nothing was matched, so the character here can't start a name. It is decoded whole so
        // the message shows it rather than a lone byte.
        std::size_t next = pos_;
        const char32_t cp = text::next_code_point(s_, next);
        std::string shown;
        text::append_utf8(shown, cp);
        return reject(error(fmt::format("unexpected character '{}'", shown)));
    }

    // End of the word run starting at `from`, as Jinja2 matches names before checking them: the
    // characters of Python's `\w` and those that may continue an identifier. `identifier` tells
    // whether the run is a Python identifier; ASCII word characters are valid anywhere in one,
    // as a digit never starts a run.
    std::size_t scan_name(std::size_t from, bool& identifier) const {
        identifier = true;
        std::size_t j = from;
        while (j < s_.size()) {
            if (is_name_char(s_[j])) {
                ++j;
                continue;
            }
            if (static_cast<unsigned char>(s_[j]) < 0x80) {
                break;
            }
            std::size_t next = j;
            const char32_t cp = text::next_code_point(s_, next);
            if (!text::is_word_cp(cp) && !text::is_identifier_char(cp)) {
                break;
            }
            // Clears `identifier` at the first character that fails, but keeps scanning, so the
            // run ends where Jinja2's match would.
            identifier =
                identifier && (j == from ? text::is_identifier_start(cp) : text::is_identifier_char(cp));
            j = next;
        }
        return j;
    }

    // Digits with single underscores between them, as Python writes them.
    std::size_t scan_digits(std::size_t j, bool (*ok)(char)) const {
        // Returns npos when no allowed digit stands at j. "1_000" is read whole, while "1__0" and
        // "1_" stop after "1", and the trailing '_' then starts a name.
        if (j >= s_.size() || !ok(s_[j])) {
            return std::string_view::npos;
        }
        ++j;
        while (j < s_.size()) {
            if (ok(s_[j])) {
                ++j;
            } else if (s_[j] == '_' && j + 1 < s_.size() && ok(s_[j + 1])) {
                j += 2;
            } else {
                break;
            }
        }
        return j;
    }

    [[gnu::noinline]] bool lex_number() {
        auto dec = +[](char ch) { return is_digit(ch); };
        // Digits right after a dot, as in "x.0.1", are read as a bare integer, so an item chain
        // never becomes the float "0.1".
        const bool after_dot = pos_ > 0 && s_[pos_ - 1] == '.';
        const std::size_t int_end = scan_digits(pos_, dec);
        std::size_t end = int_end;
        bool is_float = false;
        if (!after_dot) {
            std::size_t j = int_end;
            // A fraction needs digits, so "1." is Int 1 followed by Dot.
            if (j < s_.size() && s_[j] == '.') {
                const std::size_t frac = scan_digits(j + 1, dec);
                if (frac != std::string_view::npos) {
                    j = frac;
                    is_float = true;
                }
            }
            // An exponent counts only with digits after it, so "1e" is Int 1 followed by the name
            // "e".
            if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
                std::size_t k = j + 1;
                if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) {
                    ++k;
                }
                const std::size_t e = scan_digits(k, dec);
                if (e != std::string_view::npos) {
                    j = e;
                    is_float = true;
                }
            }
            if (is_float) {
                end = j;
            }
        }
        std::string clean;
        if (is_float) {
            for (char ch : s_.substr(pos_, end - pos_)) {
                if (ch != '_') {
                    clean.push_back(ch);
                }
            }
            // Underscores are removed first, because strtod does not accept them.
            const double f = std::strtod(clean.c_str(), nullptr);
            out_.list.push_back(Token{Tok::Float, 0, line_, s_.substr(pos_, end - pos_), {}, 0, f});
            pos_ = end;
            return true;
        }
        int base = 10;
        std::size_t digits_from = pos_;
        if (s_[pos_] == '0' && pos_ + 1 < s_.size()) {
            // OR-ing 0x20 lowers an ASCII letter, so "0X1F" and "0x1f" both select base 16.
            const char x = static_cast<char>(s_[pos_ + 1] | 0x20);
            bool (*ok)(char) = nullptr;
            if (x == 'b') {
                base = 2;
                ok = +[](char ch) { return ch == '0' || ch == '1'; };
            } else if (x == 'o') {
                base = 8;
                ok = +[](char ch) { return ch >= '0' && ch <= '7'; };
            } else if (x == 'x') {
                base = 16;
                ok = +[](char ch) { return is_digit(ch) || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f'); };
            }
            if (ok) {
                // Python allows one underscore right after the prefix.
                std::size_t j = pos_ + 2;
                if (j < s_.size() && s_[j] == '_') {
                    ++j;
                }
                const std::size_t e = scan_digits(j, ok);
                if (e != std::string_view::npos) {
                    digits_from = pos_ + 2;
                    end = e;
                } else {
                    // A prefix without valid digits, as in "0x", falls back to decimal: Int 0,
                    // then the name "x".
                    base = 10;
                }
            }
            if (base == 10) {
                // A leading zero admits only more zeros: "01" is "0" followed by "1".
                end = pos_ + 1;
                while (end < s_.size() &&
                       (s_[end] == '0' || (s_[end] == '_' && end + 1 < s_.size() && s_[end + 1] == '0'))) {
                    ++end;
                }
            }
        }
        std::uint64_t acc = 0;
        for (char ch : s_.substr(digits_from, end - digits_from)) {
            if (ch == '_') {
                continue;
            }
            const int d = is_digit(ch) ? ch - '0' : (ch | 0x20) - 'a' + 10;
            // Keeps acc * base + d within INT64_MAX. 9223372036854775807 is accepted;
            // 9223372036854775808 fails, since 922337203685477580 > (INT64_MAX - 8) / 10 =
            // 922337203685477579. Integer tokens are never negative: a minus is a separate
            // operator.
            if (acc > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(d)) / base) {
                return reject(error("integer literal too large"));
            }
            acc = acc * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        }
        out_.list.push_back(
            Token{Tok::Int, 0, line_, s_.substr(pos_, end - pos_), {}, static_cast<std::int64_t>(acc), 0.0});
        pos_ = end;
        return true;
    }

    static int hex_value(char c) {
        if (is_digit(c)) {
            return c - '0';
        }
        const char l = static_cast<char>(c | 0x20);
        return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
    }

    // `\N{name}` with `at` just after the N; moves `at` past the closing brace.
    Result<char32_t> named_escape(std::size_t& at) const {
        // The name must be braced and non-empty, so "\N{}" fails. The cursor moves only on
        // success.
        const std::size_t close = at < s_.size() && s_[at] == '{' ? s_.find('}', at) : std::string_view::npos;
        // A quote before the brace ends the literal first.
        if (close == std::string_view::npos || close == at + 1 ||
            s_.substr(at, close - at).find_first_of("'\"") != std::string_view::npos) {
            Error err(ErrorKind::BadEscape, "malformed \\N character escape");
            err.set_location({}, line_);
            return std::unexpected(err);
        }
        const auto cp = text::code_point_named(s_.substr(at + 1, close - at - 1));
        if (!cp) {
            Error err(ErrorKind::BadEscape, "unknown Unicode character name");
            err.set_location({}, line_);
            return std::unexpected(err);
        }
        at = close + 1;
        return *cp;
    }

    // Python string literal escapes, as Jinja2 decodes them.
    bool lex_string(char quote) {
        const std::uint32_t start_line = line_;
        // Most literals hold no escape: their text is a view of the source.
        std::size_t j = pos_ + 1;
        while (j < s_.size() && s_[j] != quote && s_[j] != '\\') {
            ++j;
        }
        // Without escapes, the token's text includes both quotes, while its value views just the
        // bytes between them.
        if (j < s_.size() && s_[j] == quote) {
            out_.list.push_back(Token{Tok::String, 0, start_line, s_.substr(pos_, j + 1 - pos_),
                                      s_.substr(pos_ + 1, j - pos_ - 1), 0, 0.0});
            advance_to(j + 1);
            return true;
        }
        return lex_escaped_string(quote, j, start_line);
    }

    // The rest of a string literal from its first backslash (or its unclosed end) at `j`.
    [[gnu::noinline]] bool lex_escaped_string(char quote, std::size_t j, std::uint32_t start_line) {
        // The escape-free prefix is copied once, and the loop goes on from the first backslash.
        std::string out(s_.substr(pos_ + 1, j - pos_ - 1));
        while (true) {
            if (j >= s_.size()) {
                return reject(error("unexpected end of string"));
            }
            const char c = s_[j];
            if (c == quote) {
                break;
            }
            if (c != '\\') {
                out.push_back(c);
                ++j;
                continue;
            }
            if (j + 1 >= s_.size()) {
                return reject(error("unexpected end of string"));
            }
            const char e = s_[j + 1];
            j += 2;
            switch (e) {
                case '\\':
                    out.push_back('\\');
                    break;
                case '\'':
                    out.push_back('\'');
                    break;
                case '"':
                    out.push_back('"');
                    break;
                case 'a':
                    out.push_back('\a');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'v':
                    out.push_back('\v');
                    break;
                // A backslash before a line break removes both, and a CRLF is taken as one break.
                case '\n':
                    break;
                case '\r':
                    if (j < s_.size() && s_[j] == '\n') {
                        ++j;
                    }
                    break;
                case 'x':
                case 'u':
                case 'U': {
                    const int n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
                    char32_t cp = 0;
                    for (int k = 0; k < n; ++k) {
                        const int h = j < s_.size() ? hex_value(s_[j]) : -1;
                        if (h < 0) {
                            Error err(ErrorKind::BadEscape, fmt::format("truncated \\{} escape", e));
                            err.set_location({}, line_);
                            return reject(std::move(err));
                        }
                        cp = cp * 16 + static_cast<char32_t>(h);
                        ++j;
                    }
                    // Values past U+10FFFF and surrogates would give invalid UTF-8, so they are
                    // rejected.
                    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                        Error err(ErrorKind::BadEscape, "invalid code point in escape");
                        err.set_location({}, line_);
                        return reject(std::move(err));
                    }
                    text::append_utf8(out, cp);
                    break;
                }
                default:
                    // Up to three octal digits give a code point up to 511. "\101" is 1*64 + 0*8 +
                    // 1 = 65, appended as UTF-8.
                    if (e >= '0' && e <= '7') {
                        char32_t cp = static_cast<char32_t>(e - '0');
                        for (int k = 0; k < 2 && j < s_.size() && s_[j] >= '0' && s_[j] <= '7'; ++k, ++j) {
                            cp = cp * 8 + static_cast<char32_t>(s_[j] - '0');
                        }
                        text::append_utf8(out, cp);
                    } else if (e == 'N') {
                        auto cp = named_escape(j);
                        if (!cp) {
                            return reject(std::move(cp.error()));
                        }
                        text::append_utf8(out, *cp);
                    } else {
                        // Unknown escapes stay as written, as in Python.
                        out.push_back('\\');
                        // Stepping back lets the loop copy the byte after the backslash as plain
                        // text, so "\z" stays "\z".
                        --j;
                    }
            }
        }
        // The token's value views the stored string, so out_.decoded must keep its elements in
        // place as later ones are added.
        out_.decoded.push_front(std::move(out));
        out_.list.push_back(
            Token{Tok::String, 0, start_line, s_.substr(pos_, j + 1 - pos_), out_.decoded.front(), 0, 0.0});
        advance_to(j + 1);
        return true;
    }

    // Every token views these bytes, so the source must outlive the returned tokens.
    std::string_view s_;
    const LexerConfig& cfg_;
    std::size_t pos_ = 0;
    // Lines count from 1.
    std::uint32_t line_ = 1;
    // Set by try_raw and read by lex_raw.
    std::size_t raw_body_ = 0;
    // The next place of variable_start's first byte at or after the cursor, or npos. Only find_tag
    // uses it, and only when that byte is not '{'.
    std::size_t next_variable_start_;
    char variable_end_first_;
    // Moves shorter than this many bytes use the plain byte loop in advance_to.
    static constexpr std::size_t kShortAdvance = 32;
    Tokens out_;
    // Set by reject. run hands it back once a lexing step returns false.
    std::optional<Error> error_;
};

}  // namespace

// Returns the first spelling in table order, so Kw::None gives "none" and Kw::True "true". A Kw
// not in the table, such as Plain, gives an empty view.
std::string_view keyword_text(Kw kw) noexcept {
    for (const auto& k : kKeywords) {
        if (k.kw == kw) {
            return k.text;
        }
    }
    return {};
}

// The config is used only during this call, but the tokens view `source`, which must therefore
// outlive them.
Result<Tokens> tokenize(std::string_view source, const LexerConfig& config) {
    return Lexer(source, config).run();
}

}  // namespace zelk::jinja::detail
