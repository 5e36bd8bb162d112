/*
 * Holds a template environment's variable delimiters, custom filters, tests and globals, and its
 * named templates as compiled programs. compile_program is the single path from text to program:
 * it fills in the program's name and source, picks its auto-escaping from the name, then parses
 * it. add_template stores the result under its name, while compile and compile_viewing hand it
 * straight to a Template. A Template keeps a pointer back to this environment, so the environment
 * must outlive it, and each render runs a Vm made for that call only.
 */
#include <fmt/format.h>

#include <optional>

#include "jinja/ast.hpp"
#include "jinja/vm.hpp"

namespace zelk::jinja {

Environment::Environment() = default;
Environment::~Environment() = default;
Environment::Environment(const Environment&) = default;
Environment& Environment::operator=(const Environment&) = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

Result<void> Environment::set_syntax(std::string variable_start, std::string variable_end) {
    if (variable_start.empty() || variable_end.empty()) {
        return fail(ErrorKind::InvalidDelimiter, "delimiters must not be empty");
    }
    // Only an exact match with a block or comment delimiter is refused here; prefixes that clash
    // are checked next.
    for (std::string_view fixed : {"{%", "%}", "{#", "#}"}) {
        if (variable_start == fixed || variable_end == fixed) {
            return fail(
                ErrorKind::InvalidDelimiter,
                fmt::format("variable delimiters must differ from the block and comment delimiters, got {}",
                            fixed));
        }
    }
    // A start delimiter that begins a block or comment tag (e.g. "{%x") would never be seen.
    if (variable_start.starts_with("{%") || variable_start.starts_with("{#")) {
        return fail(ErrorKind::InvalidDelimiter,
                    "variable start delimiter clashes with the block or comment start");
    }
    variable_start_ = std::move(variable_start);
    variable_end_ = std::move(variable_end);
    return {};
}

void Environment::add_filter(std::string name, FilterFn filter) {
    filters_[std::move(name)] = std::move(filter);
}
void Environment::add_test(std::string name, TestFn test) {
    tests_[std::move(name)] = std::move(test);
}
void Environment::add_global(std::string name, Value value) {
    globals_[std::move(name)] = std::move(value);
}

const FilterFn* Environment::find_filter(std::string_view name) const {
    auto it = filters_.find(name);
    return it == filters_.end() ? nullptr : &it->second;
}

const TestFn* Environment::find_test(std::string_view name) const {
    auto it = tests_.find(name);
    return it == tests_.end() ? nullptr : &it->second;
}

const Value* Environment::find_global(std::string_view name) const {
    // Skips the map lookup entirely while no global has been added.
    if (globals_.empty()) {
        return nullptr;
    }
    auto it = globals_.find(name);
    return it == globals_.end() ? nullptr : &it->second;
}

std::shared_ptr<const detail::Program> Environment::find_program(std::string_view name) const {
    auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : it->second;
}

AutoEscape Environment::auto_escape_for(std::string_view name) const {
    // Without an auto-escape callback, no template is escaped.
    return auto_escape_ ? auto_escape_(name) : AutoEscape::none();
}

namespace {

enum class SourceUse { Keep, View };

Result<std::shared_ptr<detail::Program>> compile_program(const Environment& env, std::string name,
                                                         std::string_view source, SourceUse use) {
    auto p = std::make_shared<detail::Program>();
    p->name = std::move(name);
    // Keep copies the text into the program and views that copy. The copy stays in place because
    // the program is reached only through its shared pointer and is never moved.
    if (use == SourceUse::Keep) {
        p->kept_source.assign(source);
        p->source = p->kept_source;
    } else {
        // View only points at the caller's text, which must stay alive for as long as the template
        // can render.
        p->source = source;
    }
    // Auto-escaping is chosen from the name before parse_program runs, so the setting is already
    // in place while the program is parsed.
    p->auto_escape = env.auto_escape_for(p->name);
    if (auto r = detail::parse_program(*p, env); !r) {
        return std::unexpected(r.error());
    }
    return p;
}

}  // namespace

Result<void> Environment::add_template(std::string name, std::string_view source) {
    // The name is copied rather than moved because it is still needed below as the map key.
    auto p = compile_program(*this, name, source, SourceUse::Keep);
    if (!p) {
        return std::unexpected(p.error());
    }
    // A second template of the same name replaces the first. Templates already made from the old
    // program hold their own reference to it.
    templates_[std::move(name)] = std::move(*p);
    return {};
}

Result<Template> Environment::get_template(std::string_view name) const {
    auto p = find_program(name);
    if (!p) {
        return fail(ErrorKind::TemplateNotFound, fmt::format("template {} does not exist", name));
    }
    return Template(this, std::move(p));
}

Result<Template> Environment::compile(std::string name, std::string_view source) const {
    auto p = compile_program(*this, std::move(name), source, SourceUse::Keep);
    if (!p) {
        return std::unexpected(p.error());
    }
    return Template(this, std::move(*p));
}

Result<Template> Environment::compile_viewing(std::string name, std::string_view source) const {
    auto p = compile_program(*this, std::move(name), source, SourceUse::View);
    if (!p) {
        return std::unexpected(p.error());
    }
    return Template(this, std::move(*p));
}

Result<std::string> Environment::render_named_str(std::string name, std::string_view source,
                                                  const Value& context) const {
    // The source is only viewed: the template is compiled, rendered and dropped within this call,
    // while the caller's text is still alive.
    auto t = compile_viewing(std::move(name), source);
    if (!t) {
        return std::unexpected(t.error());
    }
    return t->render(context);
}

const std::string& Template::name() const noexcept {
    return program_->name;
}

Result<std::string> Template::render(const Value& context) const {
    // All render state lives in this Vm, which is made for this one call.
    detail::Vm vm(*env_);
    return vm.render(program_, context);
}

Result<std::string> to_json(const Value& value) {
    std::string out;
    // An undefined value is written as none.
    if (auto r = detail::write_json(out, value.is_undefined() ? Value::none() : value, detail::JsonStyle{});
        !r) {
        return std::unexpected(r.error());
    }
    return out;
}

}  // namespace zelk::jinja
