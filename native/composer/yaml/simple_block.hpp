#pragma once
// The shape nearly every frontmatter block has, read without libyaml: block mappings and block
// sequences nested by indentation, whose scalars are plain, single-quoted or double-quoted on one
// line, or flow sequences of such scalars on one line. For a text of that shape the tree is
// exactly the one libyaml's events give (kinds, texts, styles and marks); anything else (tabs,
// carriage returns, non-ASCII text, escapes, anchors, tags, multi-line scalars, ...) is left to
// libyaml, which also reports every error.

#include <cstddef>
#include <optional>
#include <string_view>

#include "composer/yaml/reader.hpp"

namespace zelk::composer::yaml {

/// The document of `text` when it has the simple shape and nests no deeper than `max_depth`;
/// nullopt otherwise, for libyaml to read.
std::optional<Node> read_simple_block_document(std::string_view text, std::size_t max_depth);

}  // namespace zelk::composer::yaml
