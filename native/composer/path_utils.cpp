#include "composer/path_utils.hpp"

#include <algorithm>

#include "composer/utf8.hpp"

namespace zelk::composer {
namespace {

// The components of a native path text in the order path iteration gives them: the root
// directory for leading separators ("/", or the whole text when it is nothing else), the names
// between runs of separators, and an empty name for a trailing separator after a name.
class IteratedComponents {
  public:
    explicit IteratedComponents(std::string_view text) : text_(text) {}

    std::optional<std::string_view> next() {
        if (position_ == 0 && text_.starts_with('/')) {
            position_ = std::min(text_.find_first_not_of('/'), text_.size());
            return position_ == text_.size() ? text_ : std::string_view("/");
        }
        if (trailing_) {
            trailing_ = false;
            return std::string_view();
        }
        if (position_ >= text_.size()) {
            return std::nullopt;
        }
        const std::size_t end = std::min(text_.find('/', position_), text_.size());
        const std::string_view name = text_.substr(position_, end - position_);
        const std::size_t next = text_.find_first_not_of('/', end);
        if (next == std::string_view::npos) {
            trailing_ = end < text_.size();
            position_ = text_.size();
        } else {
            position_ = next;
        }
        return name;
    }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
    // A separator ended the text after the last name: an empty component is still to come.
    bool trailing_ = false;
};

// Components compare as paths do: every root directory equals every other, however many
// separators spell it.
bool same_component(std::string_view a, std::string_view b) {
    return a == b || (a.starts_with('/') && b.starts_with('/'));
}

}  // namespace

std::string to_forward_slash(const std::filesystem::path& path) {
    return to_forward_slash_text(path.native());
}

std::string to_forward_slash_text(std::string_view native) {
    constexpr std::string_view kExtendedLengthPrefix = R"(\\?\)";
    std::string text = utf8_lossy(native);
    if (text.starts_with(kExtendedLengthPrefix)) {
        text.erase(0, kExtendedLengthPrefix.size());
    }
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string join_path_text(std::string_view base, std::string_view rest) {
    if (rest.starts_with('/')) {
        return std::string(rest);
    }
    std::string joined;
    joined.reserve(base.size() + 1 + rest.size());
    joined = base;
    if (!base.empty() && !base.ends_with('/')) {
        joined += '/';
    }
    joined += rest;
    return joined;
}

std::string_view final_file_name(std::string_view path) {
    IteratedComponents components(path);
    std::string_view name;
    while (const auto component = components.next()) {
        if (!component->empty() && *component != "." && !component->starts_with('/')) {
            name = *component;
        }
    }
    return name;
}

bool same_path_text(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    IteratedComponents a_components(a);
    IteratedComponents b_components(b);
    while (true) {
        const auto from_a = a_components.next();
        const auto from_b = b_components.next();
        if (!from_a || !from_b) {
            return !from_a && !from_b;
        }
        if (!same_component(*from_a, *from_b)) {
            return false;
        }
    }
}

std::optional<std::string> path_remainder_under(std::string_view path, std::string_view root) {
    IteratedComponents path_components(path);
    IteratedComponents root_components(root);
    while (const auto expected = root_components.next()) {
        const auto found = path_components.next();
        if (!found || !same_component(*found, *expected)) {
            return std::nullopt;
        }
    }
    std::string rest;
    while (const auto component = path_components.next()) {
        rest = join_path_text(rest, *component);
    }
    return rest;
}

}  // namespace zelk::composer
