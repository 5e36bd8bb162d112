// Character names as Python's `\N{...}` string escape knows them.
#pragma once

#include <optional>
#include <string_view>

namespace zelk::jinja::text {

// The code point that `name` names, by the rules of Python 3.11 (Unicode 14.0): names and
// name aliases of any type match regardless of case; "HANGUL SYLLABLE ..." and
// "CJK UNIFIED IDEOGRAPH-XXXX" are matched exactly as written, in upper case.
std::optional<char32_t> code_point_named(std::string_view name);

}  // namespace zelk::jinja::text
