/*
 * Renders compiled template programs to text by walking their statements and evaluating their
 * expressions against a layered set of bindings. `render` records the stack base, wraps the
 * context map in a module, and hands off to `run_template`, which runs a program's body and then
 * each parent named by `extends`, gathering every level's blocks into one chain. Statements return
 * a `Flow` that carries break, continue or failure up through `exec_body`. Expressions return a
 * pointer either borrowed from stable storage or into a caller-supplied scratch value, with null
 * meaning an error is pending for `take_error`. All locals share one `locals_` vector: frames and
 * scopes mark bases in it, and macros record which part they may see. `enter`/`leave` and `charge`
 * bound recursion and work throughout.
 */
#include "jinja/vm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <typeinfo>

#include "jinja/text.hpp"

namespace zelk::jinja::detail {
namespace {

// True when a call, filter or test expression carries any argument form; lets filters and tests
// skip building argument lists, and gates the `tojson` output fast path.
bool has_arguments(const Expr* e) {
    return !e->args.empty() || !e->kwargs.empty() || e->star_args || e->star_kwargs;
}

// Stack a render may use before recursion is refused; generous for real templates, far below
// the 8 MiB main-thread stack even with sanitizer-sized frames.
constexpr std::size_t kStackBudget = 2u * 1024u * 1024u;

// An UndefinedError with no message, returned where an undefined value is called or spread with
// `**`.
std::unexpected<Error> undefined_error() {
    return fail(ErrorKind::UndefinedError);
}

// The real frame address, also under sanitizers that move locals to a fake stack.
inline std::uintptr_t frame_address() {
    // `stack_used` compares this against `stack_base_`, which `render` takes the same way, so both
    // measurements come from the same kind of address.
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// `loop` inside a for body.
class LoopObj final : public Object {
  public:
    // `items` is the sequence iterated.
    LoopObj(Value items, std::size_t depth0, const Stmt* recursive)
        : items_(std::move(items)), depth0_(depth0), recursive_(recursive) {}
    // The attributes are computed on demand from `index0_`, which `exec_for` sets before each
    // pass, so one object serves the whole loop.
    std::string_view type_name() const override { return "LoopContext"; }

    // A non-sequence counts as empty; that is what remains after `clear` resets the items, so
    // attributes read afterwards behave as for an empty loop.
    std::size_t length() const noexcept { return items_.is_sequence() ? items_.items().size() : 0; }

    // Worked example for three items at `index0_` 1: index 2, revindex 2, revindex0 1, first
    // false, last false, length 3. Unknown attribute names give an undefined value rather than an
    // error.
    Value get_attr(std::string_view n) const override {
        const auto len = static_cast<std::int64_t>(length());
        const auto i = static_cast<std::int64_t>(index0_);
        if (n == "index") {
            return Value::from_int(i + 1);
        }
        if (n == "index0") {
            return Value::from_int(i);
        }
        if (n == "revindex") {
            return Value::from_int(len - i);
        }
        if (n == "revindex0") {
            return Value::from_int(len - i - 1);
        }
        if (n == "first") {
            return Value::from_bool(i == 0);
        }
        if (n == "last") {
            return Value::from_bool(i == len - 1);
        }
        if (n == "length") {
            return Value::from_int(len);
        }
        if (n == "depth") {
            return Value::from_int(static_cast<std::int64_t>(depth0_) + 1);
        }
        if (n == "depth0") {
            return Value::from_int(static_cast<std::int64_t>(depth0_));
        }
        if (n == "previtem") {
            // The guard keeps `index0_ - 1` in range; on the first pass `previtem` is undefined,
            // and likewise `nextitem` on the last.
            return i > 0 ? items_.items()[index0_ - 1] : Value();
        }
        if (n == "nextitem") {
            return i + 1 < len ? items_.items()[index0_ + 1] : Value();
        }
        return Value();
    }

    // Only a loop declared recursive carries its statement; `loop(x)` re-runs that same for
    // statement over `x` one level deeper and returns the captured text for the caller to print.
    Result<Value> call(State& state, const Args& args) const override {
        if (!recursive_) {
            return fail(ErrorKind::InvalidOperation, "cannot call non-recursive loop");
        }
        if (args.positional.size() != 1 || !args.keyword.empty()) {
            return fail(ErrorKind::InvalidOperation, "loop() takes exactly one argument");
        }
        return state.vm().recurse_loop(recursive_, args.positional[0], depth0_ + 1);
    }

    // `cycle` picks by `index0_` modulo the argument count: at index0 4 with three arguments it
    // returns the second one. `changed` packs its arguments into a tuple and compares it with the
    // previous call's tuple, so the first call returns true.
    Result<Value> call_method(State&, std::string_view n, const Args& args) const override {
        if (n == "cycle") {
            if (args.positional.empty()) {
                return fail(ErrorKind::InvalidOperation, "no items for cycling given");
            }
            return args.positional[index0_ % args.positional.size()];
        }
        if (n == "changed") {
            ValueList now(args.positional.begin(), args.positional.end());
            const Value v = Value::tuple(std::move(now));
            if (has_last_ && last_.equals(v)) {
                return Value::from_bool(false);
            }
            last_ = v;
            has_last_ = true;
            return Value::from_bool(true);
        }
        return fail(ErrorKind::UnknownMethod, fmt::format("loop has no method named {}", n));
    }

    void write_repr(std::string& out) const override {
        out += fmt::format("<LoopContext {}/{}>", index0_ + 1, length());
    }
    // Drops the held values; the Vm destructor calls this on every tracked object, so references
    // the loop holds are released when the render ends even if the loop was stored somewhere
    // reachable from them.
    void clear() const override {
        items_ = Value();
        last_ = Value();
    }

    // Mutable because the Object interface is const while `exec_for` advances `index0_` and
    // `changed` records `last_`.
    mutable Value items_;
    mutable std::size_t index0_ = 0;
    std::size_t depth0_;
    // The recursive for statement that `call` re-runs; null when the loop is not recursive, which
    // makes `call` fail.
    const Stmt* recursive_;
    mutable Value last_;
    mutable bool has_last_ = false;
};

// `super` and `self.name`: renders a block at a level of the inheritance chain.
class BlockFn final : public Object {
  public:
    // `level` indexes the block's list in the chain: 0 is the most derived definition, each higher
    // level the next parent. Calling the object renders that level through `render_block`.
    BlockFn(std::string name, std::size_t level) : name_(std::move(name)), level_(level) {}
    std::string_view type_name() const override { return "BlockReference"; }
    // Arguments are ignored; the block renders with the current frame's bindings and returns its
    // text.
    Result<Value> call(State& state, const Args&) const override {
        return state.vm().render_block(name_, level_);
    }
    void write_repr(std::string& out) const override { out += fmt::format("<BlockReference '{}'>", name_); }

  private:
    std::string name_;
    std::size_t level_;
};

// Any attribute name yields a level-0 block reference, so `self.name()` renders the most derived
// definition; a name with no block fails only when called.
class SelfObj final : public Object {
  public:
    std::string_view type_name() const override { return "TemplateReference"; }
    Value get_attr(std::string_view n) const override {
        // A new reference per access; nothing is cached on this object.
        return Value::object(std::make_shared<BlockFn>(std::string(n), 0));
    }
    void write_repr(std::string& out) const override { out += "<TemplateReference>"; }
};

// What `import` binds: the exported top-level names of a rendered template.
class TemplateModule final : public Object {
  public:
    // Holds the module the imported template ran in together with the text that run produced.
    TemplateModule(std::string name, std::shared_ptr<Module> module, std::string body)
        : name_(std::move(name)), module_(std::move(module)), body_(std::move(body)) {}
    std::string_view type_name() const override { return "TemplateModule"; }
    Value get_attr(std::string_view n) const override {
        // Names starting with an underscore stay private and read as undefined, as does every name
        // once `clear` has dropped the module.
        if (!module_ || n.starts_with("_")) {
            return Value();
        }
        const Value* v = module_->find_var(Name(n));
        return v ? *v : Value();
    }
    // Printing an imported module writes the output its template produced while being imported.
    void write_string(std::string& out) const override { out += body_; }
    void write_repr(std::string& out) const override { out += fmt::format("<TemplateModule '{}'>", name_); }
    void clear() const override { module_.reset(); }

  private:
    std::string name_;
    mutable std::shared_ptr<Module> module_;
    std::string body_;
};

// The names the evaluator binds itself.
const Name& loop_name() {
    // Function-local statics build each name (and its hash) once, on first use.
    static const Name name("loop");
    return name;
}
const Name& super_name() {
    static const Name name("super");
    return name;
}

// Namespaces are recognised by the type name they report; `assign` requires this before writing an
// attribute.
bool is_namespace(const Value& v) {
    return v.kind() == Value::Kind::Object && text::equal(v.obj().type_name(), "Namespace");
}

}  // namespace

// Inherited bindings, copied in by a with-context include or import, take precedence over the
// render context; the context is searched only when it is a map, using the name's precomputed
// hash.
const Value* Module::find_context(const Name& name) const {
    if (const Value* v = find_binding(inherited.data(), inherited.data() + inherited.size(), name)) {
        return v;
    }
    if (context.kind() == Value::Kind::Map) {
        return context.map_entries().find(name.text, name.hash);
    }
    return nullptr;
}

// A linear scan keeps each name at most once: reassignment replaces the value in place, and new
// names are appended in order of first assignment.
void Module::set(const Name& name, Value value) {
    for (auto& b : vars) {
        if (b.name == name) {
            b.value = std::move(value);
            return;
        }
    }
    vars.push_back(Binding{name, std::move(value)});
}

// A caller macro reports its name as `caller`; `arguments` lists the declared parameters in order;
// `caller` tells whether the body uses `caller`. Anything else is undefined.
Value Macro::get_attr(std::string_view n) const {
    if (n == "name") {
        return Value::from_string(is_caller_ ? "caller" : def_->name.text);
    }
    if (n == "arguments") {
        ValueList names;
        for (const auto& p : def_->sig.params) {
            names.push_back(Value::from_string(p.name.text));
        }
        return Value::tuple(std::move(names));
    }
    if (n == "caller") {
        return Value::from_bool(def_->sig.uses_caller);
    }
    return Value();
}

// Delegates to the Vm, which binds the arguments and runs the body with its own frame and scopes.
Result<Value> Macro::call(State& state, const Args& args) const {
    return state.vm().call_macro(*this, args);
}

void Macro::write_repr(std::string& out) const {
    out += fmt::format("<Macro '{}'>", is_caller_ ? std::string_view("caller") : def_->name.text);
}

// `state_` is built from this Vm so objects receiving the state can reach back into it through
// `vm()`.
Vm::Vm(const Environment& env) : env_(env), state_(this) {}

// Each object registered through `track` (macros, loop contexts, imported modules) is cleared,
// releasing what it holds before the Vm goes away.
Vm::~Vm() {
    for (const auto& obj : tracked_) {
        obj->clear();
    }
}

std::unexpected<Error> Vm::out_of_fuel() {
    return fail(ErrorKind::LimitExceeded, "template exceeded its evaluation budget");
}

// The stack grows downward from the base `render` records, so bytes used are base minus here; an
// address above the base reports 0.
std::size_t Vm::stack_used() const noexcept {
    const auto here = frame_address();
    return here < stack_base_ ? stack_base_ - here : 0;
}

// The depth is incremented before checking and undone on refusal, so a failed `enter` needs no
// `leave`; every successful `enter` must be balanced by exactly one `leave`.
Result<void> Vm::enter() {
    if (++depth_ > kMaxCallDepth || stack_used() > kStackBudget) {
        --depth_;
        return fail(ErrorKind::LimitExceeded, "recursion limit exceeded");
    }
    return {};
}

// The first location set is kept, so as an error passes out through includes, blocks and macros it
// keeps the innermost program name and line.
Error Vm::located(Error e, std::uint32_t line) const {
    if (!e.has_location() && frame_ && frame_->program) {
        e.set_location(frame_->program->name, line);
    }
    return e;
}

// Captured text is already escaped under any escaping mode, so it is marked safe to keep it from
// being escaped again when printed.
Value Vm::markup(std::string_view text) const {
    const bool safe = frame_ && frame_->auto_escape->kind != AutoEscape::Kind::None;
    return Value::from_string(text, safe);
}

// Buffers are pooled: `return_buffer` clears a string but keeps its capacity, and the next capture
// takes it back, avoiding an allocation per capture.
std::string Vm::take_buffer() {
    if (buffers_.empty()) {
        return {};
    }
    std::string buffer = std::move(buffers_.back());
    buffers_.pop_back();
    return buffer;
}

void Vm::return_buffer(std::string buffer) {
    buffer.clear();
    buffers_.push_back(std::move(buffer));
}

// The stack base is taken at the top of the render so every later `stack_used` measures from here.
// The context must be a map, or undefined or none for an empty one; a list, for instance, fails
// with InvalidOperation before anything runs.
Result<std::string> Vm::render(const std::shared_ptr<const Program>& program, const Value& context) {
    stack_base_ = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    auto module = std::make_shared<Module>();
    if (context.kind() == Value::Kind::Map) {
        module->context = context;
    } else if (!context.is_undefined() && !context.is_none()) {
        return fail(ErrorKind::InvalidOperation, "the render context must be a map");
    }
    std::string result;
    // Prompt templates print about as much as they hold; one allocation usually suffices.
    result.reserve(program->source.size());
    Output out(&result);
    // The value writers have no error channel for a text past the limit; they unwind to here.
    // Nothing of this Vm outlives the render, so the state the unwinding skips is dropped.
    Result<void> r;
    // Only the two limit exceptions are caught; each becomes a LimitExceeded error instead of
    // unwinding further.
    try {
        r = run_template(program.get(), std::move(module), out);
    } catch (const TextTooLong&) {
        return fail(ErrorKind::LimitExceeded, "string too long");
    } catch (const ValueTooDeep& e) {
        return fail(ErrorKind::LimitExceeded, e.what());
    }
    if (!r) {
        return std::unexpected(r.error());
    }
    // Finishing happens only on success; on failure the partial text is discarded with `result`.
    out.finish();
    return result;
}

// Runs a program and then each parent it extends in one frame. Each program's blocks are appended
// to the chain as it is reached, so `chain.blocks[name]` lists definitions from the most derived
// to the root. A child's body runs first; its `extends` sets `extends_parent` and redirects output
// to a discard sink, so its own text is dropped, and the parent's body then renders blocks from
// the chain. The depth check at entry is balanced by `leave` at the end.
Result<void> Vm::run_template(const Program* program, std::shared_ptr<Module> module, Output& out) {
    if (auto r = enter(); !r) {
        return r;
    }
    BlockChain chain;
    for (const auto& [name, stmt] : program->blocks) {
        chain.blocks[name].emplace_back(stmt, program);
    }
    Frame f;
    f.id = ++next_frame_id_;
    f.program = program;
    f.module = module.get();
    f.locals_base = f.scope_base = locals_.size();
    f.auto_escape = &program->auto_escape;
    f.chain = &chain;
    f.out = &out;
    Frame* saved = frame_;
    frame_ = &f;
    // Owns each parent program while the frame moves on to it, since `parent_ref` is reset for the
    // next pass.
    std::vector<std::shared_ptr<const Program>> parents;
    Result<void> result;
    for (std::size_t levels = 0;; ++levels) {
        if (exec_body(f.program->body) == Flow::Failed) {
            result = std::unexpected(take_error());
            break;
        }
        if (!f.extends_parent) {
            break;
        }
        // Bounds an extends chain that never ends, such as two templates extending each other,
        // which would otherwise loop forever.
        if (levels >= kMaxCallDepth) {
            result =
                std::unexpected(located(Error(ErrorKind::LimitExceeded, "too many levels of extends"), 1));
            break;
        }
        parents.push_back(f.parent_ref);
        const Program* parent = f.extends_parent;
        for (const auto& [name, stmt] : parent->blocks) {
            chain.blocks[name].emplace_back(stmt, parent);
        }
        f.program = parent;
        f.auto_escape = &parent->auto_escape;
        f.extends_parent = nullptr;
        f.parent_ref.reset();
        // Output is pointed back at the real sink that the child's `extends` had replaced with the
        // discard sink.
        f.out = &out;
    }
    // Drops every local bound during the run and restores the caller's frame, so an include leaves
    // the includer's locals as they were.
    locals_.resize(f.locals_base);
    frame_ = saved;
    leave();
    return result;
}

// Search order: this frame's locals, then each closure from innermost outward (its kept snapshot,
// then its live range), then module variables, inherited bindings and context, environment
// globals, and finally built-in globals. Returns null when nothing binds the name.
const Value* Vm::lookup(const Name& name) const {
    const Frame& f = *frame_;
    if (const Value* v = find_local(f.locals_base, locals_.size(), name)) {
        return v;
    }
    for (const ClosureView* c = &f.closure; c; c = c->parent) {
        if (c->kept) {
            if (const Value* v = find_binding(c->kept->data(), c->kept->data() + c->kept->size(), name)) {
                return v;
            }
        }
        if (const Value* v = find_local(c->begin, c->end, name)) {
            return v;
        }
    }
    if (const Value* v = f.module->find_var(name)) {
        return v;
    }
    if (const Value* v = f.module->find_context(name)) {
        return v;
    }
    if (const Value* v = env_.find_global(name.text)) {
        return v;
    }
    return find_builtin_global(name.text);
}

// Outside any scope an assignment is a module variable. Inside one, only bindings from the current
// scope's base upward are searched, so assigning a name an outer scope holds shadows it, and
// `close_scope` later drops the shadow and the outer value reappears.
void Vm::set_local(const Name& name, Value value) {
    Frame& f = *frame_;
    if (!f.in_scope) {
        f.module->set(name, std::move(value));
        return;
    }
    for (std::size_t i = locals_.size(); i > f.scope_base; --i) {
        Binding& b = locals_[i - 1];
        if (b.name == name) {
            b.value = std::move(value);
            return;
        }
    }
    locals_.emplace_back(name, std::move(value));
}

// A plain name is appended without searching, because `exec_for` truncates the locals to the
// pass's base before binding; other targets go through `assign`.
Result<void> Vm::bind_target(const Expr* target, const Value& value) {
    if (target->kind == ExprKind::Name) {
        locals_.emplace_back(target->name, value);
        return {};
    }
    return assign(target, value);
}

// Targets are a plain name, a tuple of targets, or otherwise a namespace attribute whose namespace
// is named by `a` and whose attribute is `name`.
Result<void> Vm::assign(const Expr* target, const Value& value) {
    if (target->kind == ExprKind::Name) {
        set_local(target->name, value);
        return {};
    }
    if (target->kind == ExprKind::Tuple) {
        // Sequences unpack in place (held here, as assigning may replace the caller's value);
        // other iterables are materialised first.
        const Value held = value;
        // Example: `{% set a, b = [1, 2] %}` binds 1 and 2; three targets against two items fails
        // with CannotUnpack before anything is assigned, while a failure in a nested target can
        // leave earlier targets already assigned.
        Result<ValueList> materialised;
        const ValueList* items = held.is_sequence() ? &held.items() : nullptr;
        if (!items) {
            materialised = iterate(held);
            if (!materialised) {
                return fail(ErrorKind::CannotUnpack,
                            fmt::format("cannot unpack non-iterable {} object", held.type_name()));
            }
            items = &*materialised;
        }
        if (items->size() != target->args.size()) {
            return fail(ErrorKind::CannotUnpack, fmt::format("expected {} values to unpack, got {}",
                                                             target->args.size(), items->size()));
        }
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (auto r = assign(target->args[i], (*items)[i]); !r) {
                return r;
            }
        }
        return {};
    }
    // namespace attribute
    const Value* ns = lookup(target->a->name);
    if (!ns || !is_namespace(*ns)) {
        return fail(ErrorKind::InvalidOperation, "cannot assign attribute on non-namespace object");
    }
    // Namespaces are the only way to accumulate values across iterations; bounding what they
    // keep bounds the recursion of destroying and printing values.
    if (value.depth() > kMaxValueDepth) {
        return fail(ErrorKind::LimitExceeded, "value nested too deeply");
    }
    // The namespace's attribute list is changed in place, so every holder of the same namespace
    // value sees the update; that is how values carry across loop passes and scopes.
    auto* attrs = const_cast<std::vector<std::pair<std::string, Value>>*>(ns->obj().attributes());
    for (auto& [k, v] : *attrs) {
        if (text::equal(k, target->name.text)) {
            v = value;
            return {};
        }
    }
    attrs->emplace_back(std::string(target->name.text), value);
    return {};
}

// The new module keeps the same context; its inherited bindings are the current module's inherited
// ones, then its variables, then every local visible here, so an included or imported template can
// read them all through `find_context`.
std::shared_ptr<Module> Vm::module_with_context() const {
    const Module& from = *frame_->module;
    auto module = std::make_shared<Module>();
    module->context = from.context;
    Bindings& inherited = module->inherited;
    inherited.reserve(from.inherited.size() + from.vars.size());
    inherited.insert(inherited.end(), from.inherited.begin(), from.inherited.end());
    inherited.insert(inherited.end(), from.vars.begin(), from.vars.end());
    append_visible_locals(inherited);
    return module;
}

// Counts first so `out` grows once. The closure chain is collected innermost first and emitted
// outermost first, followed by this frame's own locals, so bindings appear from outermost to
// innermost.
void Vm::append_visible_locals(Bindings& out) const {
    const Frame& f = *frame_;
    SmallVector<const ClosureView*, 8> chain;
    std::size_t count = locals_.size() - f.locals_base;
    for (const ClosureView* c = &f.closure; c; c = c->parent) {
        chain.push_back(c);
        count += (c->kept ? c->kept->size() : 0) + (c->end - c->begin);
    }
    out.reserve(out.size() + count);
    auto add_range = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            out.push_back(locals_[i]);
        }
    };
    for (std::size_t i = chain.size(); i > 0; --i) {
        const ClosureView* c = chain[i - 1];
        if (c->kept) {
            out.insert(out.end(), c->kept->begin(), c->kept->end());
        }
        add_range(c->begin, c->end);
    }
    add_range(f.locals_base, locals_.size());
}

// The returned record restores the locals size, scope base and scope flag; the pushed scope entry,
// tagged with the frame id and statement, is what `define_macro` and `closure_of` use to match a
// macro's scopes.
Vm::SavedScope Vm::open_scope(const Stmt* stmt) {
    Frame& f = *frame_;
    const SavedScope saved{locals_.size(), f.scope_base, f.in_scope};
    f.scope_base = locals_.size();
    f.in_scope = true;
    scopes_.push_back(Scope{locals_.size(), f.id, stmt});
    return saved;
}

// Must pair with the latest `open_scope` in LIFO order, since it pops the top scope entry and
// truncates the locals back to the size recorded there.
void Vm::close_scope(const SavedScope& saved) {
    scopes_.pop_back();
    locals_.resize(saved.size);
    frame_->scope_base = saved.scope_base;
    frame_->in_scope = saved.in_scope;
}

// Called as a block or macro frame ends, before its locals are truncated. Macros defined in the
// frame would otherwise refer to a live range about to vanish, so each gets one shared snapshot of
// every visible binding and its frame id is zeroed, which makes `closure_of` use the snapshot.
void Vm::keep_frame_values() {
    if (frame_->macros.empty()) {
        return;
    }
    auto values = std::make_shared<Bindings>();
    append_visible_locals(*values);
    const std::shared_ptr<const Bindings> kept = std::move(values);
    for (const Macro* m : frame_->macros) {
        m->frame_ = 0;
        m->kept_ = kept;
    }
}

// Inside a scope the macro records the defining frame, its locals base, the enclosing closure, and
// the statements of the frame's open scopes, outermost first. Scope entries with no statement
// (those that `render_block` and `call_macro` open for their frames) are left out of the path.
std::shared_ptr<Macro> Vm::define_macro(const Stmt* s, bool is_caller) {
    auto m = std::make_shared<Macro>(frame_->program->shared_from_this(), s,
                                     frame_->module->shared_from_this(), *frame_->auto_escape, is_caller);
    track(m);
    // At template top level a macro sees only the module, which it shares.
    if (frame_->in_scope) {
        m->frame_ = frame_->id;
        m->base_ = frame_->locals_base;
        m->parent_ = &frame_->closure;
        // Walks down from the top while the entries belong to this frame; this frame's scopes sit
        // at the top because any deeper frame has already closed its own.
        for (std::size_t k = scopes_.size(); k > 0 && scopes_[k - 1].frame == frame_->id; --k) {
            if (scopes_[k - 1].stmt) {
                m->path_.push_back(scopes_[k - 1].stmt);
            }
        }
        std::reverse(m->path_.begin(), m->path_.end());
        frame_->macros.push_back(m.get());
    }
    return m;
}

// Finds the live range of locals a macro may see when called. A macro with no frame sees only its
// kept snapshot, or nothing. Otherwise the frame's scope entries are walked from its lowest one,
// matching statement-bearing scopes to the recorded path in order; the range ends where the first
// unmatched scope begins. Example: a macro defined in a for body is called from a `with` nested
// later in the same body; the with's scope is not on the path, so its locals are excluded.
ClosureView Vm::closure_of(const Macro& m) const {
    if (!m.frame_) {
        return ClosureView{0, 0, m.kept_.get(), nullptr};
    }
    // The frame's scopes are contiguous: deeper frames open theirs above them.
    std::size_t k = scopes_.size();
    while (k > 0 && scopes_[k - 1].frame != m.frame_) {
        --k;
    }
    // Moves down to the frame's lowest scope entry; when the frame has none at all, `k` is 0 and
    // the walk below does not run.
    while (k > 1 && scopes_[k - 2].frame == m.frame_) {
        --k;
    }
    std::size_t matched = 0;  // scopes seen, one past the last that matched
    for (std::size_t p = 0, i = k > 0 ? k - 1 : scopes_.size();
         i < scopes_.size() && scopes_[i].frame == m.frame_; ++i) {
        if (scopes_[i].stmt) {
            if (p == m.path_.size() || m.path_[p] != scopes_[i].stmt) {
                break;
            }
            ++p;
        }
        matched = i + 1;
    }
    if (matched == 0) {
        return ClosureView{};
    }
    // The range stops at the base of the scope just past the match, or at the current top when the
    // match reaches the top of the stack.
    const std::size_t end = matched < scopes_.size() ? scopes_[matched].base : locals_.size();
    return ClosureView{m.base_, end, nullptr, m.parent_};
}

// Names must be strings; a missing template fails with TemplateNotFound quoting the name.
Result<std::shared_ptr<const Program>> Vm::load(const Value& name) {
    if (!name.is_string()) {
        return fail(ErrorKind::InvalidOperation,
                    fmt::format("template name must be a string, got {}", name.type_name()));
    }
    auto p = env_.find_program(name.str());
    if (!p) {
        return fail(ErrorKind::TemplateNotFound, fmt::format("template {} does not exist", name.to_string()));
    }
    return p;
}

// Runs `run` with the frame's output redirected into a pooled buffer, then restores the output
// before converting the flow, so a failing body still leaves the frame writing to its original
// sink.
template <class Run>
Result<Value> Vm::capture_with(Run&& run) {
    std::string buffer = take_buffer();
    Output out(&buffer);
    Output* saved = frame_->out;
    frame_->out = &out;
    const Flow flow = run();
    frame_->out = saved;
    out.finish();
    return captured(flow, std::move(buffer));
}

// The buffer goes back to the pool whether or not the body failed; successful text is charged by
// size, so a large capture can still fail here.
Result<Value> Vm::captured(Flow flow, std::string buffer) {
    Result<Value> text = flow != Flow::Failed ? Result<Value>(markup(buffer)) : std::unexpected(take_error());
    return_buffer(std::move(buffer));
    if (text) {
        if (auto c = charge_size(*text); !c) {
            return std::unexpected(std::move(c.error()));
        }
    }
    return text;
}

// Captures in the current scope: assignments made by the body stay visible afterwards.
Result<Value> Vm::capture(std::span<Stmt* const> body) {
    return capture_with([&] { return exec_body(body); });
}

// The fast paths write what default formatting would write unchanged. Integers avoid the formatter
// unless escaping is custom; 24 characters hold any 64-bit integer with its sign, e.g. 42 is
// written as "42".
Result<void> Vm::write_value(const Value& v) {
    const auto& fmt = env_.formatter();
    // What the default formatting writes unchanged is written here directly: strings that need
    // no escaping (unless a formatter wants to see them), and integers, whose digits no escaping
    // changes.
    const AutoEscape::Kind escaping = frame_->auto_escape->kind;
    if (v.is_string() && (v.is_safe() || escaping == AutoEscape::Kind::None) &&
        (!fmt || (env_.formatter_keeps_plain_text() && escaping != AutoEscape::Kind::Custom))) {
        return frame_->out->write(v.str());
    }
    if (fmt) {
        return fmt(*frame_->out, state_, v);
    }
    if (v.kind() == Value::Kind::Int && escaping != AutoEscape::Kind::Custom) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr;
        return frame_->out->write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    return write_default_formatted(*frame_->out, state_, v);
}

// ---------------------------------------------------------------- statements

Vm::Flow Vm::exec_body(std::span<Stmt* const> body) {
    // Stops at the first statement whose flow is not Normal and returns that flow, so break,
    // continue and failure reach the enclosing loop or caller.
    for (const Stmt* s : body) {
        // Text is most of a template: written here without a call.
        if (s->kind == StmtKind::Data) {
            if (auto r = frame_->out->write(s->text); !r) [[unlikely]] {
                return fail_flow(std::move(r.error()), s->line);
            }
            continue;
        }
        const Flow flow = s->kind == StmtKind::Output ? exec_output(s) : exec(s);
        if (flow != Flow::Normal) {
            return flow;
        }
    }
    return Flow::Normal;
}

// One function per statement kind: the dispatch stays small, so the common statements do not
// pay for the locals of the rare ones.
Vm::Flow Vm::exec(const Stmt* s) {
    // Data and Output are listed for completeness; `exec_body` normally handles them before
    // reaching this switch.
    switch (s->kind) {
        case StmtKind::Data:
            if (auto r = frame_->out->write(s->text); !r) {
                return fail_flow(std::move(r.error()), s->line);
            }
            return Flow::Normal;
        case StmtKind::Output:
            return exec_output(s);
        case StmtKind::If:
            return exec_if(s);
        case StmtKind::For:
            return exec_loop(s);
        case StmtKind::Set:
            return exec_set(s);
        case StmtKind::SetBlock:
            return exec_set_block(s);
        case StmtKind::With:
            return exec_with(s);
        case StmtKind::Macro:
            // A macro is bound like a variable: into the current scope, or the module at top
            // level.
            set_local(s->name, Value::object(define_macro(s, false)));
            return Flow::Normal;
        case StmtKind::CallBlock:
            return exec_call_block(s);
        case StmtKind::FilterBlock:
            return exec_filter_block(s);
        case StmtKind::Include:
            return exec_include(s);
        case StmtKind::Import:
        case StmtKind::FromImport:
            return exec_import(s);
        case StmtKind::Extends:
            return exec_extends(s);
        case StmtKind::Block:
            return exec_block(s);
        case StmtKind::AutoEscape:
            return exec_autoescape(s);
        case StmtKind::Do: {
            // The value of a `do` expression is discarded; only its failure matters.
            Value scratch;
            return eval(s->expr, scratch) ? Flow::Normal : Flow::Failed;
        }
        case StmtKind::Break:
            // Break and Continue travel up through `exec_body` until `exec_for` acts on them.
            return Flow::Break;
        case StmtKind::Continue:
            return Flow::Continue;
    }
    return Flow::Normal;
}

Vm::Flow Vm::exec_if(const Stmt* s) {
    Value scratch;
    // The condition is borrowed through the scratch value and only its truthiness is read.
    const Value* c = eval(s->expr, scratch);
    if (!c) {
        return Flow::Failed;
    }
    return exec_body(c->truthy() ? s->body : s->else_body);
}

Vm::Flow Vm::exec_loop(const Stmt* s) {
    // exec_for holds the items itself before its body can reassign their variable.
    Value scratch;
    const Value* items = eval(s->expr, scratch);
    if (!items) {
        return Flow::Failed;
    }
    // Top-level loops start at depth 0; `recurse_loop` passes deeper levels.
    return exec_for(s, *items, 0);
}

Vm::Flow Vm::exec_set(const Stmt* s) {
    Value v;
    // Evaluated into a value of its own, since the assignment may overwrite the binding a borrowed
    // pointer would point at.
    if (!eval_to(s->expr, v)) {
        return Flow::Failed;
    }
    if (auto r = assign(s->target, v); !r) {
        return fail_flow(std::move(r.error()), s->line);
    }
    return Flow::Normal;
}

// The text a set or filter block captured, through the block's filters.
Result<Value> Vm::filter_captured(const Stmt* s, Result<Value> text) {
    // A failed capture passes through unchanged; otherwise the filters apply left to right.
    if (!text) {
        return text;
    }
    return apply_filter_chain(s->filters, std::move(*text));
}

Vm::Flow Vm::exec_set_block(const Stmt* s) {
    // The capture runs in the current scope, so unlike a filter block, a set block's body can
    // assign names that stay visible afterwards.
    auto v = filter_captured(s, capture(s->body));
    if (!v) {
        return fail_flow(std::move(v.error()), s->line);
    }
    if (auto r = assign(s->target, *v); !r) {
        return fail_flow(std::move(r.error()), s->line);
    }
    return Flow::Normal;
}

Vm::Flow Vm::exec_with(const Stmt* s) {
    // Every right-hand side is evaluated before the scope opens, so each sees the outer bindings:
    // in `{% with a = 1, b = a %}` `b` gets the outer `a`, not 1.
    ValueList values(s->assigns.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!eval_to(s->assigns[i].value, values[i])) {
            return Flow::Failed;
        }
    }
    return scoped(s, [&]() -> Flow {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (auto a = assign(s->assigns[i].target, values[i]); !a) {
                return fail_flow(std::move(a.error()), s->line);
            }
        }
        return exec_body(s->body);
    });
}

Vm::Flow Vm::exec_filter_block(const Stmt* s) {
    // As in Jinja2, what the body assigns stays inside the block.
    auto v = filter_captured(s, scoped(s, [&] { return capture(s->body); }));
    if (!v) {
        return fail_flow(std::move(v.error()), s->line);
    }
    if (auto r = write_value(*v); !r) {
        return fail_flow(std::move(r.error()), s->line);
    }
    return Flow::Normal;
}

// Accepts a bool (true means HTML) or one of the strings "html", "json" and "none"; any other
// value fails.
Vm::Flow Vm::exec_autoescape(const Stmt* s) {
    Value scratch;
    const Value* v = eval(s->expr, scratch);
    if (!v) {
        return Flow::Failed;
    }
    AutoEscape ae;
    if (v->kind() == Value::Kind::Bool) {
        ae = v->as_bool() ? AutoEscape::html() : AutoEscape::none();
    } else if (v->is_string() && (v->str() == "html" || v->str() == "json" || v->str() == "none")) {
        ae = v->str() == "html" ? AutoEscape::html()
                                : (v->str() == "json" ? AutoEscape::json() : AutoEscape::none());
    } else {
        return fail_flow(Error(ErrorKind::InvalidOperation, "invalid value for autoescape"), s->line);
    }
    const AutoEscape* saved = frame_->auto_escape;
    // The new mode lives on this stack frame and the frame points at it only while the body runs.
    frame_->auto_escape = &ae;
    // As in Jinja2, the block is a scope: what its body assigns stays inside.
    const Flow flow = scoped(s, [&] { return exec_body(s->body); });
    frame_->auto_escape = saved;
    return flow;
}

Vm::Flow Vm::exec_output(const Stmt* s) {
    // Calls take their own path so a macro can write directly into the output instead of into a
    // captured string.
    if (s->expr->kind == ExprKind::Call) {
        return exec_call(s, s->expr->line, nullptr);
    }
    // Plain `tojson` on an input with no arguments and no custom formatter takes a direct JSON
    // path.
    if (s->expr->kind == ExprKind::Filter && s->expr->filter_fn == tojson_filter() && s->expr->a &&
        !has_arguments(s->expr) && !env_.formatter()) {
        return exec_output_json(s);
    }
    Value scratch;
    const Value* v = eval(s->expr, scratch);
    if (!v) {
        return Flow::Failed;
    }
    if (auto r = write_value(*v); !r) {
        return fail_flow(std::move(r.error()), s->line);
    }
    return Flow::Normal;
}

// `{{ x | tojson }}` without a formatter: the JSON text is written in place, as the safe string
// the filter makes would be written unchanged.
Vm::Flow Vm::exec_output_json(const Stmt* s) {
    // The Output tracks `used_` separately from the string's length, so the string is cut back to
    // `used_` before the JSON is appended to it.
    const Expr* filter = s->expr;
    Value scratch;
    const Value* v = eval(filter->a, scratch);
    if (!v) {
        return Flow::Failed;
    }
    Output& out = *frame_->out;
    if (!out.target_) {
        // With output discarded (after an extends) the JSON is still produced, so conversion
        // errors surface as they would when printing.
        std::string discarded;
        if (auto r = write_tojson(discarded, *v); !r) {
            return fail_flow(std::move(r.error()), filter->line);
        }
        return Flow::Normal;
    }
    std::string& text = *out.target_;
    const std::size_t before = out.used_;
    text.resize(before);
    auto r = write_tojson(text, *v);
    // On a conversion failure or text past the output limit, the appended part is cut off again,
    // leaving the earlier output intact.
    const bool too_large = r && text.size() > kMaxOutput;
    if (!r || too_large) {
        text.resize(before);
    }
    out.used_ = text.size();
    // The Output's count now includes the JSON, and room is made up to the string's capacity,
    // capped at the output limit.
    out.make_room(std::min(kMaxOutput, std::max(text.size(), text.capacity())));
    if (!r) {
        return fail_flow(std::move(r.error()), filter->line);
    }
    if (too_large) {
        return fail_flow(Error(ErrorKind::WriteFailure, "output too large"), s->line);
    }
    return Flow::Normal;
}

Vm::Flow Vm::exec_for(const Stmt* s, const Value& iterable, std::size_t depth) {
    // Sequences are iterated in place; everything else is materialised first.
    Value items = iterable;
    if (!iterable.is_sequence()) {
        auto list = iterate(iterable);
        if (!list) {
            return fail_flow(std::move(list.error()), s->line);
        }
        items = Value::seq(std::move(*list));
    }
    if (s->expr2) {
        // The inline `if` sees each item under the loop's target names, in a scope of its own.
        ValueList chosen;
        const Flow flow = scoped(s, [&]() -> Flow {
            const auto size = locals_.size();
            for (const auto& item : items.items()) {
                // Each item's bindings replace the previous item's, so the condition never sees
                // stale targets.
                locals_.resize(size);
                if (auto a = assign(s->target, item); !a) {
                    return fail_flow(std::move(a.error()), s->line);
                }
                Value scratch;
                const Value* c = eval(s->expr2, scratch);
                if (!c) {
                    return Flow::Failed;
                }
                if (c->truthy()) {
                    chosen.push_back(item);
                }
            }
            return Flow::Normal;
        });
        if (flow == Flow::Failed) {
            return flow;
        }
        items = Value::seq(std::move(chosen));
    }
    // As in Jinja2, `else` runs in a scope of its own.
    auto run_else = [&] { return scoped(s, [&] { return exec_body(s->else_body); }); };
    const ValueList& list = items.items();
    // An empty sequence, or one the inline `if` emptied, runs `else` and never creates a loop
    // object.
    if (list.empty()) {
        return run_else();
    }
    // Only a body that may read `loop` gets the object (see the parser).
    std::shared_ptr<LoopObj> loop;
    Value loop_value;
    if (s->uses_loop) {
        loop = std::make_shared<LoopObj>(items, depth, s->recursive ? s : nullptr);
        // Registered so the Vm destructor clears what it holds.
        track(loop);
        loop_value = Value::object(loop);
    }
    // As in Jinja2, `else` runs unless some pass reached the end of the body: a loop whose every
    // pass ends in `break` or `continue` runs it too.
    bool body_completed = false;
    const Flow flow = scoped(s, [&]() -> Flow {
        const auto size = locals_.size();
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Each pass costs one unit of the evaluation budget, bounding the total number of
            // passes across the render.
            if (auto c = charge(1); !c) {
                return fail_flow(std::move(c.error()), s->line);
            }
            // Truncating to the pass's base drops everything the previous pass bound, which is
            // also what lets `bind_target` append without searching.
            locals_.resize(size);
            if (auto a = bind_target(s->target, list[i]); !a) {
                return fail_flow(std::move(a.error()), s->line);
            }
            if (loop) {
                loop->index0_ = i;
                // Rebound every pass because the truncation above removed it; the one object is
                // shared by all passes, with only its index updated.
                locals_.emplace_back(loop_name(), loop_value);
            }
            const Flow flow = exec_body(s->body);
            body_completed = body_completed || flow == Flow::Normal;
            if (flow == Flow::Break) {
                break;
            }
            if (flow == Flow::Failed) {
                return flow;
            }
        }
        return Flow::Normal;
    });
    if (flow == Flow::Failed || body_completed) {
        return flow;
    }
    return run_else();
}

Result<Value> Vm::recurse_loop(const Stmt* loop, const Value& iterable, std::size_t depth) {
    // Recursion through `loop(...)` counts against the same depth and stack limits as macro calls;
    // `leave` balances the successful `enter`.
    if (auto r = enter(); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // The nested loop's output is captured and returned, so the text appears wherever the template
    // prints the `loop(...)` call.
    auto text = capture_with([&] { return exec_for(loop, iterable, depth); });
    leave();
    return text;
}

Vm::Flow Vm::exec_include(const Stmt* s) {
    Value scratch;
    const Value* name = eval(s->expr, scratch);
    if (!name) {
        return Flow::Failed;
    }
    const Value& names = *name;
    // A list of names is tried in order and the first template found wins; a single value is
    // treated as a one-name list.
    const std::span<const Value> candidates =
        names.is_sequence() ? std::span<const Value>(names.items()) : std::span<const Value>(&names, 1);
    std::shared_ptr<const Program> program;
    for (const auto& c : candidates) {
        // A non-string name fails at once, even if a later candidate would have matched.
        if (!c.is_string()) {
            return fail_flow(Error(ErrorKind::InvalidOperation,
                                   fmt::format("template name must be a string, got {}", c.type_name())),
                             s->line);
        }
        if ((program = env_.find_program(c.str()))) {
            break;
        }
    }
    if (!program) {
        // With `ignore missing`, a miss writes nothing and is not an error.
        if (s->ignore_missing) {
            return Flow::Normal;
        }
        std::string msg = candidates.size() == 1
                              ? fmt::format("template {} does not exist", candidates[0].to_string())
                              : fmt::format("none of the templates given were found: {}", names.to_string());
        return fail_flow(Error(ErrorKind::TemplateNotFound, std::move(msg)), s->line);
    }
    // Without context the included template sees only globals; with it, it sees every variable and
    // local visible here, as copies in its own module.
    auto module = s->with_context ? module_with_context() : std::make_shared<Module>();
    // The included template writes straight into the current output, and its own assignments stay
    // in its module.
    if (auto r = run_template(program.get(), std::move(module), *frame_->out); !r) {
        return fail_flow(std::move(r.error()), s->line);
    }
    return Flow::Normal;
}

// The template named by the statement's expression.
Result<std::shared_ptr<const Program>> Vm::load_named(const Stmt* s) {
    // A name expression that fails to evaluate yields its pending error; otherwise the value must
    // be a string naming a known template.
    Value scratch;
    const Value* name = eval(s->expr, scratch);
    if (!name) {
        return std::unexpected(take_error());
    }
    return load(*name);
}

Vm::Flow Vm::exec_import(const Stmt* s) {
    // Imports run the whole template; its printed output is captured and kept apart from the
    // importer's output.
    auto program = load_named(s);
    if (!program) {
        return fail_flow(std::move(program.error()), s->line);
    }
    auto module = s->with_context ? module_with_context() : std::make_shared<Module>();
    std::string body;
    {
        Output out(&body);
        if (auto r = run_template(program->get(), module, out); !r) {
            return fail_flow(std::move(r.error()), s->line);
        }
    }
    // A plain import binds the whole module; a from-import copies each listed name, and a name the
    // template never defined becomes undefined rather than an error.
    if (s->kind == StmtKind::Import) {
        auto obj = std::make_shared<TemplateModule>((*program)->name, module, std::move(body));
        track(obj);
        set_local(s->name, Value::object(std::move(obj)));
        return Flow::Normal;
    }
    for (const auto& [n, alias] : s->names) {
        const Value* v = module->find_var(n);
        set_local(alias, v ? *v : Value());
    }
    return Flow::Normal;
}

Vm::Flow Vm::exec_extends(const Stmt* s) {
    // A second extends within the same pass fails, since only one parent can follow.
    if (frame_->extends_parent) {
        return fail_flow(Error(ErrorKind::InvalidOperation, "tried to extend a second time"), s->line);
    }
    auto program = load_named(s);
    if (!program) {
        return fail_flow(std::move(program.error()), s->line);
    }
    // A shared sink with no target: the rest of the child's body runs for its definitions while
    // its text is dropped.
    static Output discard(nullptr);
    // `parent_ref` owns the parent program until `run_template` takes it over.
    frame_->parent_ref = *program;
    frame_->extends_parent = program->get();
    frame_->out = &discard;
    return Flow::Normal;
}

Vm::Flow Vm::exec_block(const Stmt* s) {
    // Once the template extends another, its block content is not printed here; the parent renders
    // the chain's definitions in its place.
    if (frame_->extends_parent) {
        return Flow::Normal;
    }
    // Level 0 is the most derived definition, which is this block itself unless a child template
    // overrides it.
    auto v = render_block(s->text, 0);
    if (!v) {
        return fail_flow(std::move(v.error()), s->line);
    }
    if (auto r = frame_->out->write(v->str()); !r) {
        return fail_flow(std::move(r.error()), s->line);
    }
    return Flow::Normal;
}

// Renders one level of a named block into a captured string. A required block fails when only its
// own definition exists and it is being rendered by its own program, i.e. no child supplied it.
// Scoped blocks keep the enclosing closure and locals; others start from an empty local range.
// When a parent level exists, `super` is bound to render it.
Result<Value> Vm::render_block(std::string_view name, std::size_t level) {
    if (!frame_->chain) {
        return fail(ErrorKind::UnknownBlock, fmt::format("block '{}' not found", name));
    }
    auto it = frame_->chain->blocks.find(name);
    if (it == frame_->chain->blocks.end()) {
        return fail(ErrorKind::UnknownBlock, fmt::format("block '{}' not found", name));
    }
    const auto& levels = it->second;
    if (level >= levels.size()) {
        return fail(ErrorKind::UnknownBlock, fmt::format("no parent block exists for '{}'", name));
    }
    const auto [stmt, program] = levels[level];
    if (stmt->required && level == 0 && levels.size() == 1 && frame_->program == program) {
        return fail(ErrorKind::UnknownBlock, fmt::format("required block '{}' not found", name));
    }
    if (auto r = enter(); !r) {
        return std::unexpected(r.error());
    }
    std::string buffer = take_buffer();
    Output out(&buffer);
    // Copied from the current frame so the module and block chain carry over; the fields below
    // reset what must not leak in, such as output, extends state and macro list.
    Frame f = *frame_;
    f.program = program;
    f.closure = stmt->scoped ? frame_->closure : ClosureView{};
    f.locals_base = stmt->scoped ? frame_->locals_base : locals_.size();
    f.scope_base = locals_.size();
    f.in_scope = true;
    f.auto_escape = &program->auto_escape;
    f.out = &out;
    f.extends_parent = nullptr;
    f.parent_ref.reset();
    f.id = ++next_frame_id_;
    f.macros.clear();
    Frame* saved = frame_;
    frame_ = &f;
    const SavedScope scope = open_scope(nullptr);
    if (level + 1 < levels.size()) {
        set_local(super_name(), Value::object(std::make_shared<BlockFn>(std::string(name), level + 1)));
    }
    const Flow flow = exec_body(stmt->body);
    // Snapshots are taken before the scope closes, while the block's locals still exist.
    keep_frame_values();
    close_scope(scope);
    frame_ = saved;
    out.finish();
    leave();
    // The text is marked safe under escaping and charged by size like any capture.
    return captured(flow, std::move(buffer));
}

// Writes the result of the statement's call (a macro may have written it already); a failed
// call is located at `call_line`.
Vm::Flow Vm::exec_call(const Stmt* s, std::uint32_t call_line, const Value* caller) {
    // A macro that wrote its output directly sets `written`, so nothing is written a second time
    // here.
    bool written = false;
    auto v = call(s->expr, caller, &written);
    if (!v) {
        return fail_flow(std::move(v.error()), call_line);
    }
    if (!written) {
        if (auto r = write_value(*v); !r) {
            return fail_flow(std::move(r.error()), s->line);
        }
    }
    return Flow::Normal;
}

Vm::Flow Vm::exec_call_block(const Stmt* s) {
    // The call block's body becomes a caller macro, passed to the call as its `caller` keyword.
    const Value caller_value = Value::object(define_macro(s, true));
    return exec_call(s, s->line, &caller_value);
}

namespace {
const Name& varargs_name() {
    static const Name name("varargs");
    return name;
}
const Name& kwargs_name() {
    static const Name name("kwargs");
    return name;
}
const Name& caller_name() {
    static const Name name("caller");
    return name;
}
}  // namespace

// With `direct`, the body writes straight into that Output and the result is an undefined value;
// otherwise it is captured into a pooled buffer. The macro runs in a fresh frame over its own
// module and the closure `closure_of` finds, starting a new locals base. The `finish` lambda
// handles every outcome of `run`, so the frame, scope, depth and buffer are restored even when
// binding or the body fails.
Result<Value> Vm::call_macro(const Macro& m, const Args& args, Output* direct) {
    if (auto r = enter(); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = charge(1); !r) {
        // The depth was taken before the charge, so it is given back here.
        leave();
        return std::unexpected(std::move(r.error()));
    }
    const Signature& sig = m.def_->sig;
    const std::string_view macro_name = m.is_caller_ ? std::string_view("caller") : m.def_->name.text;
    std::string buffer = direct ? std::string() : take_buffer();
    Output out(&buffer);
    Frame f;
    f.program = m.program_.get();
    // A macro keeps its module until the render ends; one without is given an empty one.
    std::shared_ptr<Module> empty_module;
    if (!m.module_) {
        empty_module = std::make_shared<Module>();
    }
    f.module = m.module_ ? m.module_.get() : empty_module.get();
    // The frame of the calling context is still current at this point, which is what `closure_of`
    // reads its scope entries from.
    f.closure = closure_of(m);
    f.locals_base = locals_.size();
    f.auto_escape = &m.auto_escape_;
    f.chain = frame_->chain;
    f.out = direct ? direct : &out;
    Frame* saved = frame_;
    f.id = ++next_frame_id_;
    frame_ = &f;
    const SavedScope scope = open_scope(nullptr);
    auto finish = [&](Result<Value> r) {
        // Macros defined inside this call get snapshots before the call's locals are dropped.
        keep_frame_values();
        close_scope(scope);
        frame_ = saved;
        leave();
        if (!direct) {
            return_buffer(std::move(buffer));
        }
        if (r) {
            if (auto c = charge_size(*r); !c) {
                return Result<Value>(std::unexpected(std::move(c.error())));
            }
        }
        return r;
    };
    auto run = [&]() -> Result<Value> {
        const auto& params = sig.params;
        // Example: `m(a)` called as `m(1, 2)` fails unless the body uses `varargs`, which collects
        // the surplus.
        if (args.positional.size() > params.size() && !sig.uses_varargs) {
            return fail(
                ErrorKind::TooManyArguments,
                fmt::format("macro '{}' takes not more than {} argument(s)", macro_name, params.size()));
        }
        // The argument given for each parameter, if any.
        SmallVector<const Value*, 8> values;
        values.reserve(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            values.push_back(i < args.positional.size() ? &args.positional[i] : nullptr);
        }
        ValueMap extra_kwargs;
        Value caller;
        for (const auto& kw : args.keyword) {
            std::size_t i = 0;
            // Keyword names are matched to parameters by a linear scan over the declared list.
            while (i < params.size() && params[i].name.text != kw.name) {
                ++i;
            }
            if (i < params.size()) {
                // A keyword naming a parameter already filled positionally fails instead of
                // overriding it.
                if (values[i]) {
                    return fail(
                        ErrorKind::TooManyArguments,
                        fmt::format("macro '{}' got multiple values for argument '{}'", macro_name, kw.name));
                }
                values[i] = kw.value;
            } else if (kw.name == "caller" && sig.uses_caller) {
                caller = *kw.value;
            } else if (sig.uses_kwargs) {
                extra_kwargs.insert_or_assign(Value::from_string(kw.name), *kw.value);
            } else {
                return fail(ErrorKind::TooManyArguments,
                            fmt::format("macro '{}' takes no keyword argument '{}'", macro_name, kw.name));
            }
        }
        // Parameters are bound in declaration order, and each default is evaluated after the
        // earlier parameters are bound, so `m(a, b=a)` called as `m(1)` binds `b` to 1. A
        // parameter with no argument and no default is undefined.
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (values[i]) {
                set_local(params[i].name, *values[i]);
            } else if (params[i].default_value) {
                Value d;
                if (!eval_to(params[i].default_value, d)) {
                    return std::unexpected(take_error());
                }
                set_local(params[i].name, std::move(d));
            } else {
                set_local(params[i].name, Value());
            }
        }
        if (sig.uses_varargs) {
            ValueList rest;
            for (std::size_t i = params.size(); i < args.positional.size(); ++i) {
                rest.push_back(args.positional[i]);
            }
            set_local(varargs_name(), Value::tuple(std::move(rest)));
        }
        if (sig.uses_kwargs) {
            set_local(kwargs_name(), Value::map(std::move(extra_kwargs)));
        }
        // Only the outer macro binds `caller`; the caller macro itself does not.
        if (sig.uses_caller && !m.is_caller_) {
            set_local(caller_name(), caller);
        }
        if (exec_body(m.def_->body) == Flow::Failed) {
            return std::unexpected(take_error());
        }
        if (direct) {
            return Value();
        }
        out.finish();
        // The result is safe text when the macro was defined under escaping, so printing it does
        // not escape it again.
        return Value::from_string(buffer, m.auto_escape_.kind != AutoEscape::Kind::None);
    };
    return finish(run());
}

Result<Value> Vm::apply_filter_chain(std::span<Expr* const> chain, Value value) {
    // Each filter receives the previous one's output; the first failure stops the chain.
    for (const Expr* f : chain) {
        auto r = call_filter(f, value);
        if (!r) {
            return r;
        }
        value = std::move(*r);
    }
    return value;
}

// ---------------------------------------------------------------- expressions

namespace {
// One shared undefined value, returned by address wherever a name or attribute is missing, so no
// scratch value is needed.
const Value& undefined_value() {
    static const Value undefined;
    return undefined;
}

}  // namespace

// What `eval` hands out stays where it is while an expression is evaluated: locals never move
// (`StableStack`) and are not reassigned before the statement ends, module variables are
// assigned by top-level statements only, and maps are immutable. One function per expression
// kind, as for statements.
const Value* Vm::eval_slow(const Expr* e, Value& scratch) {
    // Constants, names and attributes of a plain name are handled before the stack check because
    // they go no deeper; everything else may recurse. Null means failure with an error pending for
    // `take_error`.
    switch (e->kind) {
        case ExprKind::Const:
            return e->value;
        case ExprKind::Name:
            return eval_name(e, scratch);
        case ExprKind::GetAttr:
            // An attribute of a variable goes no deeper.
            if (e->a->kind == ExprKind::Name) {
                return eval_get_attr(e, scratch);
            }
            break;
        default:
            break;
    }
    // Left-deep chains (a|f|f|f..., 1+1+1...) are not bounded by the parser's nesting limit.
    if (stack_used() > kStackBudget) {
        return fail_value(Error(ErrorKind::LimitExceeded, "expression nesting too deep"), e->line);
    }
    switch (e->kind) {
        case ExprKind::List:
        case ExprKind::Tuple:
            return eval_sequence(e, scratch);
        case ExprKind::Dict:
            return eval_dict(e, scratch);
        case ExprKind::GetAttr:
            return eval_get_attr(e, scratch);
        case ExprKind::GetItem:
            return eval_get_item(e, scratch);
        case ExprKind::Slice:
            return eval_slice(e, scratch);
        case ExprKind::Call:
            return keep(call(e, nullptr), e->line, scratch);
        case ExprKind::Filter:
            return eval_filter(e, scratch);
        case ExprKind::Test:
            return eval_test(e, scratch);
        case ExprKind::Neg:
        case ExprKind::Pos:
            return eval_sign(e, scratch);
        case ExprKind::Not:
            return eval_not(e, scratch);
        case ExprKind::Binary:
            return eval_binary(e, scratch);
        case ExprKind::And:
        case ExprKind::Or:
            return eval_logic(e, scratch);
        case ExprKind::Compare:
            return eval_compare(e, scratch);
        case ExprKind::Cond:
            return eval_cond(e, scratch);
        case ExprKind::Concat:
            return eval_concat(e, scratch);
        default:
            return e->value;
    }
}

const Value* Vm::eval_name(const Expr* e, Value& scratch) {
    // An unbound name evaluates to undefined rather than failing; `self` exists only where a block
    // chain is present and nothing else binds that name.
    if (const Value* v = lookup(e->name)) {
        return v;
    }
    if (e->name.text == "self" && frame_->chain) {
        scratch = Value::object(std::make_shared<SelfObj>());
        return &scratch;
    }
    return &undefined_value();
}

const Value* Vm::eval_sequence(const Expr* e, Value& scratch) {
    // Elements evaluate left to right; the first failure abandons the whole literal.
    ValueList items(e->args.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!eval_to(e->args[i], items[i])) {
            return nullptr;
        }
    }
    scratch = e->kind == ExprKind::List ? Value::seq(std::move(items)) : Value::tuple(std::move(items));
    return &scratch;
}

const Value* Vm::eval_dict(const Expr* e, Value& scratch) {
    ValueMap m;
    m.reserve(e->args.size() / 2);
    // Arguments alternate key, value; a repeated key keeps its last value, so `{"a": 1, "a": 2}`
    // yields `a: 2`. Unhashable keys fail.
    for (std::size_t i = 0; i + 1 < e->args.size(); i += 2) {
        Value k;
        Value v;
        if (!eval_to(e->args[i], k) || !eval_to(e->args[i + 1], v)) {
            return nullptr;
        }
        if (!k.is_hashable()) {
            return fail_value(Error(ErrorKind::NonKey, fmt::format("unhashable type: '{}'", k.type_name())),
                              e->line);
        }
        m.insert_or_assign(std::move(k), std::move(v));
    }
    scratch = Value::map(std::move(m));
    return &scratch;
}

const Value* Vm::eval_get_attr(const Expr* e, Value& scratch) {
    Value base_scratch;
    const Value* base = eval_base(e, base_scratch);
    if (!base) {
        return nullptr;
    }
    if (base->kind() != Value::Kind::Map) {
        scratch = base->get_attr(e->name.text);
        return &scratch;
    }
    // The expression caches the slot where the name was last found, as a hint for the next lookup
    // in a map of the same layout; relaxed atomics suffice because a stale hint only slows the
    // search.
    std::uint32_t position = e->position.load(std::memory_order_relaxed);
    const std::uint32_t guess = position;
    const Value* v = base->map_entries().find(e->name.text, e->name.hash, position);
    if (!v) {
        return &undefined_value();
    }
    if (position != guess) {
        e->position.store(position, std::memory_order_relaxed);
    }
    // An item of a map is borrowed like the map it is in.
    if (base == &base_scratch) {
        scratch = *v;
        return &scratch;
    }
    return v;
}

const Value* Vm::eval_get_item(const Expr* e, Value& scratch) {
    Value base_scratch;
    const Value* base = eval_base(e, base_scratch);
    if (!base) {
        return nullptr;
    }
    Value key_scratch;
    const Value* key = eval(e->b, key_scratch);
    if (!key) {
        return nullptr;
    }
    // Indexing text decodes it.
    if (base->is_string()) {
        // Indexing a string decodes it, so its size is charged first.
        if (auto c = charge_size(*base); !c) {
            return fail_value(std::move(c.error()), e->line);
        }
    }
    return keep(base->get_item(*key), e->line, scratch);
}

const Value* Vm::eval_filter(const Expr* e, Value& scratch) {
    if (!e->a) {
        // With no input expression, the filter receives an undefined value.
        return keep(call_filter(e, Value()), e->line, scratch);
    }
    Value input_scratch;
    const Value* input = eval(e->a, input_scratch);
    if (!input) {
        return nullptr;
    }
    return keep(call_filter(e, *input), e->line, scratch);
}

const Value* Vm::eval_sign(const Expr* e, Value& scratch) {
    Value operand_scratch;
    const Value* v = eval(e->a, operand_scratch);
    if (!v) {
        return nullptr;
    }
    const bool neg = e->kind == ExprKind::Neg;
    switch (v->kind()) {
        case Value::Kind::Bool:
        case Value::Kind::Int:
        case Value::Kind::UInt: {
            // Widening first means that negating the smallest integer, or a value beyond the
            // signed range, is checked by `from_wide_int`, which fails when the result does not
            // fit.
            auto r = from_wide_int(neg ? -wide_int(*v) : wide_int(*v));
            if (!r) {
                return fail_value(std::move(r.error()), e->line);
            }
            scratch = std::move(*r);
            return &scratch;
        }
        case Value::Kind::Float:
            scratch = Value::from_float(neg ? -v->as_float() : v->as_float());
            return &scratch;
        // Signs on an undefined value fail as UndefinedError, not as a type error.
        case Value::Kind::Undefined:
            return fail_value(Error(ErrorKind::UndefinedError), e->line);
        default:
            return fail_value(
                Error(ErrorKind::InvalidOperation,
                      fmt::format("bad operand type for unary {}: '{}'", neg ? '-' : '+', v->type_name())),
                e->line);
    }
}

const Value* Vm::eval_not(const Expr* e, Value& scratch) {
    Value operand_scratch;
    const Value* v = eval(e->a, operand_scratch);
    if (!v) {
        return nullptr;
    }
    scratch = Value::from_bool(!v->truthy());
    return &scratch;
}

const Value* Vm::eval_binary(const Expr* e, Value& scratch) {
    Value a_scratch;
    const Value* a = eval(e->a, a_scratch);
    if (!a) {
        return nullptr;
    }
    Value b_scratch;
    const Value* b = eval(e->b, b_scratch);
    if (!b) {
        return nullptr;
    }
    const Value* r = keep(binary_op(static_cast<BinOp>(e->op), *a, *b), e->line, scratch);
    if (r) {
        if (auto c = charge_size(*r); !c) {
            return fail_value(std::move(c.error()), e->line);
        }
    }
    return r;
}

const Value* Vm::eval_logic(const Expr* e, Value& scratch) {
    // As in Python, the operand itself is the result: `a or b` gives `a` when it is truthy, `a and
    // b` gives `a` when it is falsy, and otherwise the result is `b`. The scratch value can be
    // shared, because `a` is not used once `b` is evaluated.
    const Value* a = eval(e->a, scratch);
    if (!a) {
        return nullptr;
    }
    if (a->truthy() == (e->kind == ExprKind::Or)) {
        return a;
    }
    return eval(e->b, scratch);
}

const Value* Vm::eval_cond(const Expr* e, Value& scratch) {
    Value cond_scratch;
    const Value* c = eval(e->a, cond_scratch);
    if (!c) {
        return nullptr;
    }
    if (c->truthy()) {
        return eval(e->b, scratch);
    }
    // A conditional without `else` yields undefined when the condition is false.
    return e->c ? eval(e->c, scratch) : &undefined_value();
}

const Value* Vm::eval_concat(const Expr* e, Value& scratch) {
    SmallVector<Value, 4> scratches;
    SmallVector<const Value*, 4> parts;
    // Every operand keeps its own scratch value, so all pointers stay valid until the join.
    scratches.reserve(e->args.size());
    for (std::size_t i = 0; i < e->args.size(); ++i) {
        scratches.push_back(Value());
    }
    bool any_safe = false;
    // Example under HTML escaping: `"<b>"|safe ~ "<"` joins to `<b>&lt;`, marked safe.
    for (std::size_t i = 0; i < e->args.size(); ++i) {
        const Value* v = eval(e->args[i], scratches[i]);
        if (!v) {
            return nullptr;
        }
        any_safe |= v->is_safe();
        parts.push_back(v);
    }
    // Under HTML auto-escaping a safe operand makes the join escape the others (markupsafe).
    const bool markup_join = any_safe && frame_->auto_escape->kind == AutoEscape::Kind::Html;
    std::string out;
    for (const Value* p : parts) {
        if (markup_join && !p->is_safe()) {
            html_escape(p->to_string(), out);
        } else {
            p->write_string(out);
        }
        // Checked after each part so a long chain stops growing as soon as it passes the limit.
        if (out.size() > kMaxSize) {
            return fail_value(Error(ErrorKind::LimitExceeded, "string too long"), e->line);
        }
    }
    scratch = Value::from_string(out, markup_join);
    if (auto c = charge_size(scratch); !c) {
        return fail_value(std::move(c.error()), e->line);
    }
    return &scratch;
}

const Value* Vm::eval_compare(const Expr* e, Value& scratch) {
    // Each operand is compared with the next: two scratch values take turns.
    Value operands[2];
    const Value* l = eval(e->a, operands[0]);
    if (!l) {
        return nullptr;
    }
    std::size_t turn = 1;
    for (const auto& [op, rhs] : e->ops) {
        const Value* right = eval(rhs, operands[turn]);
        if (!right) {
            return nullptr;
        }
        // Comparing walks both operands in full: their weights count.
        if (auto c = charge((std::uint64_t{l->weight()} + right->weight()) / 4); !c) {
            return fail_value(std::move(c.error()), e->line);
        }
        bool ok = false;
        switch (op) {
            case CmpOp::Eq:
                ok = l->equals(*right);
                break;
            case CmpOp::Ne:
                ok = !l->equals(*right);
                break;
            case CmpOp::In:
            case CmpOp::NotIn: {
                // Membership tests whether the left operand is in the right one.
                auto c = contains(*right, *l);
                if (!c) {
                    return fail_value(std::move(c.error()), e->line);
                }
                ok = op == CmpOp::In ? *c : !*c;
                break;
            }
            default: {
                // Ordering comparisons with an undefined side fail; equality and membership accept
                // undefined.
                if (l->is_undefined() || right->is_undefined()) {
                    return fail_value(Error(ErrorKind::UndefinedError), e->line);
                }
                auto c = l->compare(*right);
                if (!c) {
                    return fail_value(std::move(c.error()), e->line);
                }
                ok = op == CmpOp::Lt   ? *c < 0
                     : op == CmpOp::Le ? *c <= 0
                     : op == CmpOp::Gt ? *c > 0
                                       : *c >= 0;
            }
        }
        if (!ok) {
            scratch = Value::from_bool(false);
            return &scratch;
        }
        l = right;
        turn = 1 - turn;
    }
    scratch = Value::from_bool(true);
    return &scratch;
}

// Python slice semantics for strings, lists and tuples; the result keeps the base's kind and, for
// strings, its safe flag. Examples: `"hello"[1:4]` is "ell" by the byte fast path; `"hello"[::-1]`
// has start 4, stop -1 and step -1, and picks 4 down to 0 for "olleh".
const Value* Vm::eval_slice(const Expr* e, Value& scratch) {
    Value base_scratch;
    const Value* base = eval_base(e, base_scratch);
    if (!base) {
        return nullptr;
    }
    if (auto c = charge_size(*base); !c) {
        return fail_value(std::move(c.error()), e->line);
    }
    std::optional<std::int64_t> parts[3];
    for (int i = 0; i < 3; ++i) {
        if (!e->args[i]) {
            continue;
        }
        Value part_scratch;
        const Value* v = eval(e->args[i], part_scratch);
        if (!v) {
            return nullptr;
        }
        // A `None` bound counts as omitted, matching an absent bound.
        if (v->is_none()) {
            continue;
        }
        // Each index is clamped to the 64-bit range; non-integers fail.
        parts[i] = clamped_int(*v);
        if (!parts[i]) {
            return fail_value(Error(ErrorKind::InvalidOperation, "slice indices must be integers or None"),
                              e->line);
        }
    }
    const std::int64_t step = parts[2].value_or(1);
    if (step == 0) {
        return fail_value(Error(ErrorKind::InvalidOperation, "slice step cannot be zero"), e->line);
    }
    std::vector<char32_t> cps;
    const ValueList* items = nullptr;
    std::int64_t len = 0;
    // ASCII text is sliced by bytes; other text by code points, decoded.
    const bool ascii = base->is_string() && std::all_of(base->str().begin(), base->str().end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x80;
                       });
    if (ascii) {
        len = static_cast<std::int64_t>(base->str().size());
    } else if (base->is_string()) {
        cps = text::code_points(base->str());
        len = static_cast<std::int64_t>(cps.size());
    } else if (base->is_sequence()) {
        items = &base->items();
        len = static_cast<std::int64_t>(items->size());
    } else if (base->is_undefined()) {
        return fail_value(Error(ErrorKind::UndefinedError), e->line);
    } else {
        // Jinja2 subscribes slices directly, as Python does: other values fail.
        return fail_value(Error(ErrorKind::InvalidOperation,
                                base->kind() == Value::Kind::Map
                                    ? std::string("unhashable type: 'slice'")
                                    : fmt::format("'{}' object is not subscriptable", base->type_name())),
                          e->line);
    }
    // Python's slice.indices
    auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) {
        if (!v) {
            return def;
        }
        // Negative indices count from the end: with length 5, -2 becomes 3; one still negative
        // after that becomes 0, or -1 when stepping backwards. Indices past the end become the
        // length, or length minus 1 when stepping backwards.
        std::int64_t x = *v;
        if (x < 0) {
            x += len;
            if (x < 0) {
                x = step < 0 ? -1 : 0;
            }
        } else if (x >= len) {
            x = step < 0 ? len - 1 : len;
        }
        return x;
    };
    const std::int64_t start = clamp(parts[0], step < 0 ? len - 1 : 0);
    const std::int64_t stop = clamp(parts[1], step < 0 ? -1 : len);
    // A unit step over ASCII text is one substring, with no index list built.
    if (ascii && step == 1) {
        const std::string_view s = base->str();
        const auto from = static_cast<std::size_t>(start);
        scratch = Value::from_string(
            start < stop ? s.substr(from, static_cast<std::size_t>(stop - start)) : std::string_view(),
            base->is_safe());
        return &scratch;
    }
    std::vector<std::size_t> picks;
    // Indices are gathered first, then mapped to items, bytes or decoded code points.
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        picks.push_back(static_cast<std::size_t>(i));
    }
    if (items) {
        ValueList out;
        out.reserve(picks.size());
        for (auto i : picks) {
            out.push_back((*items)[i]);
        }
        scratch =
            base->kind() == Value::Kind::Tuple ? Value::tuple(std::move(out)) : Value::seq(std::move(out));
        return &scratch;
    }
    std::string out;
    for (auto i : picks) {
        if (ascii) {
            out.push_back(base->str()[i]);
        } else {
            text::append_utf8(out, cps[i]);
        }
    }
    scratch = Value::from_string(out, base->is_safe());
    return &scratch;
}

// Evaluated call arguments with stable addresses for the keyword views.
struct CallArgs {
    // The keyword views hold pointers into `kw_values` and `spread`, so this struct must outlive
    // any `Args` built by `view`, and neither member may reallocate once views exist.
    SmallVector<Value, 4> positional;
    SmallVector<Value, 2> kw_values;
    Value spread;  // the `**map`, whose keys and values the trailing keyword views point into
    SmallVector<Kwarg, 4> keyword;
    Args view() const { return Args{positional, keyword}; }
};

// Order of evaluation: positional arguments, then the `*` iterable appended to them, then keyword
// values, then `caller`, then the `**` map. Duplicates between explicit keywords and the map fail,
// as do non-string keys and a non-map spread; an undefined spread fails as undefined.
Result<void> Vm::eval_args(const Expr* e, const Value* caller, CallArgs& out) {
    out.positional.reserve(e->args.size());
    for (const Expr* x : e->args) {
        Value v;
        if (!eval_to(x, v)) {
            return std::unexpected(take_error());
        }
        out.positional.push_back(std::move(v));
    }
    if (e->star_args) {
        Value v;
        if (!eval_to(e->star_args, v)) {
            return std::unexpected(take_error());
        }
        auto items = iterate(v);
        if (!items) {
            return fail(ErrorKind::InvalidOperation,
                        fmt::format("argument after * must be an iterable, not {}", v.type_name()));
        }
        for (auto& item : *items) {
            out.positional.push_back(std::move(item));
        }
    }
    // Every keyword value is stored before any view points at one.
    out.kw_values.reserve(e->kwargs.size() + (caller ? 1 : 0));
    for (const auto& [k, x] : e->kwargs) {
        Value v;
        if (!eval_to(x, v)) {
            return std::unexpected(take_error());
        }
        out.kw_values.push_back(std::move(v));
    }
    if (caller) {
        out.kw_values.push_back(*caller);
    }
    for (std::size_t i = 0; i < e->kwargs.size(); ++i) {
        // The reservation above keeps `kw_values` from moving while these pointers are taken;
        // `caller` is always the last stored value.
        out.keyword.push_back(Kwarg{e->kwargs[i].name, &out.kw_values[i]});
    }
    if (caller) {
        out.keyword.push_back(Kwarg{"caller", &out.kw_values.back()});
    }
    if (!e->star_kwargs) {
        return {};
    }
    Value v;
    if (!eval_to(e->star_kwargs, v)) {
        return std::unexpected(take_error());
    }
    if (v.is_undefined()) {
        return undefined_error();
    }
    if (v.kind() != Value::Kind::Map) {
        return fail(ErrorKind::InvalidOperation,
                    fmt::format("argument after ** must be a mapping, not {}", v.type_name()));
    }
    // Stored in the struct so the views pointing at its keys and values stay valid as long as the
    // arguments do.
    out.spread = std::move(v);
    for (const auto& [key, value] : out.spread.map_entries().entries()) {
        if (!key.is_string()) {
            return fail(ErrorKind::InvalidOperation, "keywords must be strings");
        }
        for (const Kwarg& kw : out.keyword) {
            if (kw.name == key.str()) {
                return fail(ErrorKind::TooManyArguments,
                            fmt::format("got multiple values for keyword argument '{}'", kw.name));
            }
        }
        out.keyword.push_back(Kwarg{key.str(), &value});
    }
    return {};
}

Result<Value> Vm::call(const Expr* e, const Value* caller, bool* written) {
    // The callee (or the method's receiver) is evaluated before the arguments, as in Python.
    const bool is_method = e->a->kind == ExprKind::GetAttr;
    Value scratch;
    const Value* callee = eval(is_method ? e->a->a : e->a, scratch);
    if (!callee) {
        return std::unexpected(take_error());
    }
    if (callee->is_undefined()) {
        return undefined_error();
    }
    CallArgs ca;
    if (auto r = eval_args(e, caller, ca); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (is_method) {
        return call_method(*callee, e->a->name.text, ca.view());
    }
    if (written && callee->kind() == Value::Kind::Object) {
        // The default formatter writes a macro's text unchanged when it is safe or nothing is
        // escaped; so the macro may write it where it goes.
        const Object& obj = callee->obj();
        // An exact type match, so only macros take the direct-write path.
        const auto* m = typeid(obj) == typeid(Macro) ? static_cast<const Macro*>(&obj) : nullptr;
        // Direct writing applies when printing the result would leave it unchanged: no custom
        // formatter, and either the macro's output is safe or nothing here is escaped.
        if (m && !env_.formatter() &&
            (m->auto_escape_.kind != AutoEscape::Kind::None ||
             frame_->auto_escape->kind == AutoEscape::Kind::None)) {
            *written = true;
            return call_macro(*m, ca.view(), frame_->out);
        }
    }
    return call_value(*callee, ca.view());
}

Result<Value> Vm::call_value(const Value& callee, const Args& args) {
    if (callee.kind() == Value::Kind::Object) {
        // Only objects are callable; every other kind fails with a not-callable error.
        return callee.obj().call(state_, args);
    }
    return fail(ErrorKind::InvalidOperation, fmt::format("'{}' object is not callable", callee.type_name()));
}

// Resolution order: an object's attribute that is itself callable (such as a macro read from an
// imported module), then the object's own methods; a map's callable value under that key; then the
// built-in methods for the value's type, with the receiver's size charged first; then the
// environment's callback for unknown methods; finally UnknownMethod.
Result<Value> Vm::call_method(const Value& receiver, std::string_view name, const Args& args) {
    if (receiver.kind() == Value::Kind::Object) {
        const Value attr = receiver.obj().get_attr(name);
        if (attr.kind() == Value::Kind::Object) {
            return attr.obj().call(state_, args);
        }
        auto r = receiver.obj().call_method(state_, name, args);
        // An object's UnknownMethod error reaches the callback only when one is registered; any
        // other result or error is returned as it is.
        if (r || r.error().kind() != ErrorKind::UnknownMethod || !env_.unknown_method_callback()) {
            return r;
        }
        return env_.unknown_method_callback()(state_, receiver, name, args);
    }
    if (receiver.kind() == Value::Kind::Map) {
        const Value* v = receiver.map_entries().find(name);
        if (v && v->kind() == Value::Kind::Object) {
            return v->obj().call(state_, args);
        }
    }
    bool handled = false;
    if (auto c = charge_size(receiver); !c) {
        return std::unexpected(std::move(c.error()));
    }
    auto r = call_builtin_method(*this, receiver, name, args, handled);
    if (handled) {
        return checked_result(std::move(r));
    }
    if (const auto& cb = env_.unknown_method_callback()) {
        return cb(state_, receiver, name, args);
    }
    return fail(ErrorKind::UnknownMethod,
                fmt::format("{} has no method named {}", receiver.type_name(), name));
}

Result<Value> Vm::call_filter(const Expr* e, const Value& input) {
    // A filter with no arguments skips building `CallArgs` entirely.
    if (!has_arguments(e)) {
        return apply_filter(e->name.text, input, Args{}, e->filter_fn);
    }
    CallArgs ca;
    if (auto r = eval_args(e, nullptr, ca); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return apply_filter(e->name.text, input, ca.view(), e->filter_fn);
}

namespace {

// Filters and tests resolve alike: the built-in found when compiling, else one the environment
// registers, else a built-in of that name.
template <class Builtin, class Registered>
auto apply_named(Vm& vm, std::string_view what, std::string_view name, const Value& value, const Args& args,
                 Builtin builtin, const Registered* registered, Builtin (*find_builtin)(std::string_view),
                 ErrorKind unknown) -> decltype(builtin(vm, value, args)) {
    // A built-in resolved at compile time wins; otherwise a filter or test the environment
    // registered; otherwise a built-in looked up by name; otherwise the given unknown-name error.
    if (builtin) {
        return builtin(vm, value, args);
    }
    if (registered) {
        return (*registered)(vm.state(), value, args);
    }
    if (Builtin found = find_builtin(name)) {
        return found(vm, value, args);
    }
    return fail(unknown, fmt::format("{} {} is unknown", what, name));
}

}  // namespace

// Errors pass through; a string result over `kMaxSize`, such as one that escaping grew past the
// limit, fails, and any other result is charged by size.
Result<Value> Vm::checked_result(Result<Value> r) {
    if (!r) {
        return r;
    }
    // Built-ins bound their texts on the way where they can grow without bound; this catches
    // the ones that grow by a bounded factor (escaping, quoting) once they are done.
    if (r->is_string() && r->str().size() > kMaxSize) {
        return fail(ErrorKind::LimitExceeded, "string too long");
    }
    if (auto c = charge_size(*r); !c) {
        return std::unexpected(std::move(c.error()));
    }
    return r;
}

Result<Value> Vm::apply_filter(std::string_view name, const Value& value, const Args& args,
                               BuiltinFilter builtin) {
    // The environment is consulted only when no built-in was resolved at compile time.
    const FilterFn* registered = builtin ? nullptr : env_.find_filter(name);
    // The name is consulted only for inputs big enough to cost anything.
    if (const std::uint64_t units = size_units(value);
        units != 0 && (registered || !filter_reads_only_the_top(name, value))) {
        if (auto c = charge(units); !c) {
            return std::unexpected(std::move(c.error()));
        }
    }
    return checked_result(apply_named(*this, "filter", name, value, args, builtin, registered,
                                      find_builtin_filter, ErrorKind::UnknownFilter));
}

Result<bool> Vm::apply_test(std::string_view name, const Value& value, const Args& args,
                            BuiltinTest builtin) {
    // Charging follows the same rules as for filters, with registered tests always charged.
    const TestFn* registered = builtin ? nullptr : env_.find_test(name);
    // The name is consulted only for inputs big enough to cost anything.
    if (const std::uint64_t units = size_units(value);
        units != 0 && (registered || !test_reads_only_the_top(name))) {
        if (auto c = charge(units); !c) {
            return std::unexpected(std::move(c.error()));
        }
    }
    return apply_named(*this, "test", name, value, args, builtin, registered, find_builtin_test,
                       ErrorKind::UnknownTest);
}

const Value* Vm::eval_test(const Expr* e, Value& scratch) {
    Value input_scratch;
    const Value* input = eval(e->a, input_scratch);
    if (!input) {
        return nullptr;
    }
    CallArgs ca;
    // Without arguments `ca` stays empty and its view passes no arguments.
    if (has_arguments(e)) {
        if (auto r = eval_args(e, nullptr, ca); !r) {
            return fail_value(std::move(r.error()), e->line);
        }
    }
    auto r = apply_test(e->name.text, *input, ca.view(), e->test_fn);
    if (!r) {
        return fail_value(std::move(r.error()), e->line);
    }
    // A nonzero `op` marks a negated test, as in `is not`, inverting the result.
    scratch = Value::from_bool(e->op ? !*r : *r);
    return &scratch;
}

}  // namespace zelk::jinja::detail
