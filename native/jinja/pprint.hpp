// The `pprint` filter's layout: Python's `pprint.pformat` with its defaults.
#pragma once

#include <string>

#include "jinja/jinja.hpp"

namespace zelk::jinja::detail {

// `pprint.pformat(v)`: lines of at most 80 characters where the layout allows, lists, tuples and
// dicts broken one item a line, dict keys sorted, long strings split into implicitly
// concatenated pieces. Throws `TextTooLong` past the string limit.
std::string pformat(const Value& v);

}  // namespace zelk::jinja::detail
