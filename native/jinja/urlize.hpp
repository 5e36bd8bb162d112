// The `urlize` filter's text transformation, Jinja2's algorithm exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::jinja::detail {

struct UrlizeOptions {
    std::optional<std::int64_t> trim_url_limit;  // shorten the shown text of web links
    std::string rel;                             // attribute values, already HTML-escaped; empty: none
    std::string target;
    std::vector<std::string> extra_schemes;  // valid scheme prefixes such as "ftp://"
};

// Turns the web addresses (`http(s)://`, `www.`, bare domains of the common top-level domains, IP
// addresses) and e-mail addresses of already HTML-escaped text into links, leaving leading and
// trailing punctuation outside them.
std::string urlize(std::string_view escaped, const UrlizeOptions& options);

// Whether `scheme` may be given as an extra scheme: word characters, `.`, `+` or `-` (at least
// two), then `:` and up to two `/`.
bool is_url_scheme_prefix(std::string_view scheme);

}  // namespace zelk::jinja::detail
