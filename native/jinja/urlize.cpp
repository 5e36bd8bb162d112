#include "jinja/urlize.hpp"

#include <algorithm>
#include <array>

#include "jinja/text.hpp"

namespace zelk::jinja::detail {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Whether `cp` matches the ASCII character `want` as Python's re does with IGNORECASE, which
// folds a few non-ASCII letters onto ASCII ones.
bool same_ci(char32_t cp, char want) {
    if (want < 'a' || want > 'z') {
        return cp == static_cast<unsigned char>(want);
    }
    if (cp < 0x80) {
        return (cp | 0x20) == static_cast<char32_t>(want);
    }
    return (want == 's' && cp == 0x17F) || (want == 'i' && (cp == 0x130 || cp == 0x131)) ||
           (want == 'k' && cp == 0x212A);
}

// `[a-z]` under IGNORECASE.
bool is_letter_ci(char32_t cp) {
    return (cp < 0x80 && (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || cp == 0x130 || cp == 0x131 ||
           cp == 0x17F || cp == 0x212A;
}

bool is_host_char(char32_t cp) {
    return text::is_word_cp(cp) || cp == '%' || cp == '.' || cp == '-';
}

// End of `word` matched at `pos` ignoring case, or npos.
std::size_t match_ci(std::string_view s, std::size_t pos, std::string_view word) {
    for (const char w : word) {
        if (pos >= s.size() || !same_ci(text::next_code_point(s, pos), w)) {
            return npos;
        }
    }
    return pos;
}

// End of the run of code points from `pos` that satisfy `pred`; `count` receives their number.
template <class Pred>
std::size_t run_end(std::string_view s, std::size_t pos, Pred pred, std::size_t* count = nullptr) {
    std::size_t n = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!pred(text::next_code_point(s, next))) {
            break;
        }
        pos = next;
        ++n;
    }
    if (count) {
        *count = n;
    }
    return pos;
}

// Whether `s` consists of code points satisfying `pred`, between `min` and `max` of them.
template <class Pred>
bool all_match(std::string_view s, Pred pred, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    return run_end(s, 0, pred, &n) == s.size() && n >= min && n <= max;
}

// What may follow the host: an optional port of up to five digits, then a path, query or
// fragment, or nothing.
bool port_and_path(std::string_view s, std::size_t pos) {
    if (pos < s.size() && s[pos] == ':') {
        std::size_t digits = 0;
        pos = run_end(s, pos + 1, text::is_decimal_cp, &digits);
        if (digits < 1 || digits > 5) {
            return false;
        }
    }
    return pos == s.size() || s[pos] == '/' || s[pos] == '?' || s[pos] == '#';
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t dot = host.find('.', from);
        parts.push_back(host.substr(from, dot == npos ? npos : dot - from));
        if (dot == npos) {
            return parts;
        }
        from = dot + 1;
    }
}

// After a scheme or `www.`: dot-separated labels ending in a top-level domain of letters or an
// IDNA one.
bool named_host(std::string_view s, std::size_t pos) {
    const std::size_t end = run_end(s, pos, is_host_char);
    if (!port_and_path(s, end)) {
        return false;
    }
    const auto labels = split_dots(s.substr(pos, end - pos));
    if (std::any_of(labels.begin(), labels.end() - 1, [](std::string_view l) { return l.empty(); })) {
        return false;
    }
    const std::string_view tld = labels.back();
    if (all_match(tld, is_letter_ci, 2, 63)) {
        return true;
    }
    const std::size_t idna = match_ci(tld, 0, "xn--");
    return idna != npos &&
           all_match(
               tld.substr(idna), [](char32_t cp) { return text::is_word_cp(cp) || cp == '%'; }, 2, 59);
}

// Without a scheme: labels of two or more characters under one of the classic top-level domains.
bool common_domain(std::string_view s) {
    const std::size_t end = run_end(s, 0, is_host_char);
    if (!port_and_path(s, end)) {
        return false;
    }
    const auto labels = split_dots(s.substr(0, end));
    if (labels.size() < 2 || !std::all_of(labels.begin(), labels.end() - 1, [](std::string_view l) {
            return all_match(l, is_host_char, 2, 63);
        })) {
        return false;
    }
    static constexpr std::array<std::string_view, 8> kTlds = {"com", "net", "int",  "edu",
                                                              "gov", "org", "info", "mil"};
    const std::string_view tld = labels.back();
    return std::any_of(kTlds.begin(), kTlds.end(),
                       [&](std::string_view t) { return match_ci(tld, 0, t) == tld.size(); });
}

bool is_hex_ci(char32_t cp) {
    return text::is_decimal_cp(cp) || (cp < 0x80 && (cp | 0x20) >= 'a' && (cp | 0x20) <= 'f');
}

// `[` two groups of up to four hex digits each ending in `:`, then one to six groups of up to
// four hex digits each with an optional `:` (a group may be empty), `]`.
bool ipv6_host(std::string_view s, std::size_t pos) {
    if (pos >= s.size() || s[pos] != '[') {
        return false;
    }
    const std::size_t close = s.find(']', pos);
    if (close == npos) {
        return false;
    }
    std::vector<char32_t> cps;
    for (std::size_t p = pos + 1; p < close;) {
        const char32_t cp = text::next_code_point(s, p);
        // Longer contents than the pattern can hold never match.
        if ((cp != ':' && !is_hex_ci(cp)) || cps.size() == 40) {
            return false;
        }
        cps.push_back(cp);
    }
    auto hex_run = [&](std::size_t p) {
        std::size_t n = 0;
        while (p + n < cps.size() && n < 4 && cps[p + n] != ':') {
            ++n;
        }
        return n;
    };
    std::size_t p = 0;
    for (int group = 0; group < 2; ++group) {
        p += hex_run(p);
        if (p >= cps.size() || cps[p] != ':') {
            return false;
        }
        ++p;
    }
    // Positions reachable after each further group.
    std::vector<bool> reach(cps.size() + 1, false);
    reach[p] = true;
    for (int group = 0; group < 6; ++group) {
        std::vector<bool> next = reach;
        for (std::size_t at = 0; at < reach.size(); ++at) {
            if (!reach[at]) {
                continue;
            }
            for (std::size_t n = 0, most = hex_run(at); n <= most; ++n) {
                next[at + n] = true;
                if (at + n < cps.size() && cps[at + n] == ':') {
                    next[at + n + 1] = true;
                }
            }
        }
        reach = std::move(next);
    }
    return reach[cps.size()] && port_and_path(s, close + 1);
}

bool ipv4_host(std::string_view s, std::size_t pos) {
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (pos >= s.size() || s[pos] != '.') {
                return false;
            }
            ++pos;
        }
        std::size_t digits = 0;
        pos = run_end(s, pos, text::is_decimal_cp, &digits);
        if (digits < 1 || digits > 3) {
            return false;
        }
    }
    return port_and_path(s, pos);
}

bool is_web_address(std::string_view s) {
    for (std::string_view scheme : {"https://", "http://"}) {
        const std::size_t p = match_ci(s, 0, scheme);
        if (p != npos && (named_host(s, p) || ipv4_host(s, p) || ipv6_host(s, p))) {
            return true;
        }
    }
    const std::size_t www = match_ci(s, 0, "www.");
    return (www != npos && named_host(s, www)) || common_domain(s);
}

// Something, `@`, a word character, word characters, dots and hyphens, then a dot and a final
// run of word characters.
bool is_email(std::string_view s) {
    const std::size_t at = s.rfind('@');
    if (at == npos || at == 0) {
        return false;
    }
    const std::string_view domain = s.substr(at + 1);
    const std::size_t dot = domain.rfind('.');
    if (dot == npos || dot + 1 == domain.size()) {
        return false;
    }
    std::size_t p = 0;
    if (!text::is_word_cp(text::next_code_point(domain, p))) {
        return false;
    }
    const auto inner = [](char32_t cp) { return text::is_word_cp(cp) || cp == '.' || cp == '-'; };
    return run_end(domain, p, inner) >= dot && run_end(domain, dot + 1, text::is_word_cp) == domain.size();
}

std::size_t count(std::string_view s, std::string_view sub) {
    std::size_t n = 0;
    for (std::size_t p = s.find(sub); p != npos; p = s.find(sub, p + sub.size())) {
        ++n;
    }
    return n;
}

// Start of the trailing run of `)`, `>`, `.`, `,`, line breaks and `&gt;` (the leftmost start
// from which the rest is made of them only), or the size when there is none.
std::size_t trailing_punctuation(std::string_view s) {
    std::vector<bool> rest_is_run(s.size() + 1, false);
    rest_is_run[s.size()] = true;
    for (std::size_t i = s.size(); i-- > 0;) {
        const bool single = std::string_view(")>.,\n").find(s[i]) != npos;
        rest_is_run[i] = (single && rest_is_run[i + 1]) || (s.substr(i, 4) == "&gt;" && rest_is_run[i + 4]);
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (rest_is_run[i]) {
            return i;
        }
    }
    return s.size();
}

// Python `x[:limit] + "..."` for text longer than `limit` code points.
std::string trimmed(std::string_view s, std::optional<std::int64_t> limit) {
    const auto length = static_cast<std::int64_t>(text::length(s));
    if (!limit || length <= *limit) {
        return std::string(s);
    }
    const std::int64_t keep = *limit >= 0 ? *limit : std::max<std::int64_t>(0, length + *limit);
    std::size_t end = 0;
    for (std::int64_t i = 0; i < keep; ++i) {
        text::next_code_point(s, end);
    }
    return std::string(s.substr(0, end)) + "...";
}

void append_link(std::string& out, std::string_view href_prefix, std::string_view href,
                 const UrlizeOptions* attrs, std::string_view shown) {
    out += "<a href=\"";
    out += href_prefix;
    out += href;
    out += '"';
    if (attrs && !attrs->rel.empty()) {
        out += " rel=\"" + attrs->rel + '"';
    }
    if (attrs && !attrs->target.empty()) {
        out += " target=\"" + attrs->target + '"';
    }
    out += '>';
    out += shown;
    out += "</a>";
}

void link_word(std::string_view word, const UrlizeOptions& o, std::string& out) {
    std::size_t lead = 0;
    while (lead < word.size()) {
        if (word[lead] == '(' || word[lead] == '<') {
            ++lead;
        } else if (word.substr(lead, 4) == "&lt;") {
            lead += 4;
        } else {
            break;
        }
    }
    const std::string_view rest = word.substr(lead);
    const std::size_t cut = trailing_punctuation(rest);
    std::string middle(rest.substr(0, cut));
    std::string_view tail = rest.substr(cut);
    // Closing brackets in the tail that balance opening ones in the link belong to it.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs = {
        {{"(", ")"}, {"<", ">"}, {"&lt;", "&gt;"}}};
    for (const auto& [open, close] : kPairs) {
        const std::size_t opened = count(middle, open);
        if (opened <= count(middle, close)) {
            continue;
        }
        for (std::size_t moves = std::min(opened, count(tail, close)); moves > 0; --moves) {
            const std::size_t end = tail.find(close) + close.size();
            middle += tail.substr(0, end);
            tail.remove_prefix(end);
        }
    }
    out += word.substr(0, lead);
    const std::string_view m = middle;
    if (is_web_address(m)) {
        const bool has_scheme = m.starts_with("https://") || m.starts_with("http://");
        append_link(out, has_scheme ? "" : "https://", m, &o, trimmed(m, o.trim_url_limit));
    } else if (m.starts_with("mailto:") && is_email(m.substr(7))) {
        append_link(out, "", m, nullptr, m.substr(7));
    } else if (m.find('@') != npos && !m.starts_with("www.") && !m.starts_with('@') && m.find(':') == npos &&
               is_email(m)) {
        append_link(out, "mailto:", m, nullptr, m);
    } else if (auto it = std::find_if(o.extra_schemes.begin(), o.extra_schemes.end(),
                                      [&](const std::string& s) { return m != s && m.starts_with(s); });
               it != o.extra_schemes.end()) {
        append_link(out, "", m, &o, m);
    } else {
        out += m;
    }
    out += tail;
}

}  // namespace

bool is_url_scheme_prefix(std::string_view scheme) {
    std::size_t n = 0;
    std::size_t p = run_end(
        scheme, 0, [](char32_t cp) { return text::is_word_cp(cp) || cp == '.' || cp == '+' || cp == '-'; },
        &n);
    if (n < 2 || p >= scheme.size() || scheme[p] != ':') {
        return false;
    }
    ++p;
    for (int slashes = 0; slashes < 2 && p < scheme.size() && scheme[p] == '/'; ++slashes) {
        ++p;
    }
    return p == scheme.size();
}

std::string urlize(std::string_view escaped, const UrlizeOptions& options) {
    std::string out;
    out.reserve(escaped.size());
    const auto space = [](char32_t cp) { return text::is_space(cp); };
    const auto non_space = [](char32_t cp) { return !text::is_space(cp); };
    for (std::size_t pos = 0; pos < escaped.size();) {
        const std::size_t word_end = run_end(escaped, pos, non_space);
        if (word_end > pos) {
            link_word(escaped.substr(pos, word_end - pos), options, out);
        }
        const std::size_t space_end = run_end(escaped, word_end, space);
        out += escaped.substr(word_end, space_end - word_end);
        pos = space_end;
    }
    return out;
}

}  // namespace zelk::jinja::detail
