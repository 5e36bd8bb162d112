// The evaluator: walks a program's AST with frames of local variables, writing into one
// output buffer per capture. Internal to the engine; embedders see it only through `State`.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "jinja/ast.hpp"
#include "jinja/jinja.hpp"

namespace zelk::jinja::detail {

// A variable: its name and value.
struct Binding {
    Name name;
    Value value;
};
using Bindings = std::vector<Binding>;

// The value of the last binding of `name` in [begin, end), later ones shadowing earlier ones.
inline const Value* find_binding(const Binding* begin, const Binding* end, const Name& name) noexcept {
    for (const Binding* b = end; b != begin;) {
        --b;
        if (b->name == name) {
            return &b->value;
        }
    }
    return nullptr;
}

// The top-level variables of one template render (what `import` exports) and its context: the
// render's context map, and over it what an including or importing template passed on with its
// context (its own variables and locals, later ones shadowing earlier ones).
struct Module : std::enable_shared_from_this<Module> {
    Bindings vars;
    Value context;
    Bindings inherited;
    const Value* find_var(const Name& name) const {
        return find_binding(vars.data(), vars.data() + vars.size(), name);
    }
    const Value* find_context(const Name& name) const;
    void set(const Name& name, Value value);
};

// Block definitions by name, most derived first, with the program defining each.
struct BlockChain {
    std::map<std::string_view, std::vector<std::pair<const Stmt*, const Program*>>> blocks;
};

// The variables a macro body sees from around its definition, resolved for one call: a live
// range of the locals stack (then the defining frame's own closure), or the values kept when
// the defining frame ended.
struct ClosureView {
    std::size_t begin = 0;
    std::size_t end = 0;
    const Bindings* kept = nullptr;
    const ClosureView* parent = nullptr;
};

class Macro;

// Thrown by the text writers of objects that hold values mutably (namespaces) for a chain of
// them nested past `kMaxValueDepth`: nothing bounds such chains where they are built. A render
// reports it as `LimitExceeded`.
class ValueTooDeep : public std::length_error {
  public:
    ValueTooDeep() : std::length_error("value nested too deeply") {}
};

struct Frame {
    std::uint64_t id = 0;  // unique within a render
    const Program* program = nullptr;
    Module* module = nullptr;  // owned by whoever started the frame
    ClosureView closure;
    std::size_t locals_base = 0;
    std::size_t scope_base = 0;  // start of the innermost scope in the locals stack
    bool in_scope = false;       // false at template top level: `set` writes the module
    const AutoEscape* auto_escape = nullptr;
    BlockChain* chain = nullptr;
    Output* out = nullptr;
    const Program* extends_parent = nullptr;  // set once `extends` ran
    std::shared_ptr<const Program> parent_ref;
    std::vector<const Macro*> macros;  // defined in a scope of this frame
};

// A stack whose items never move: what the evaluator borrows from it stays valid while items
// are pushed above. Storage is kept for reuse when items are popped.
template <class T>
class StableStack {
  public:
    StableStack() = default;
    StableStack(const StableStack&) = delete;
    StableStack& operator=(const StableStack&) = delete;
    ~StableStack() { resize(0); }

    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t i) noexcept { return *slot(i); }
    const T& operator[](std::size_t i) const noexcept { return *slot(i); }
    template <class... A>
    void emplace_back(A&&... args) {
        if (size_ == capacity_) [[unlikely]] {
            chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(kChunk));
            capacity_ += kChunk;
        }
        new (slot(size_)) T(std::forward<A>(args)...);
        ++size_;
    }
    // Pops down to `n` items (never grows).
    void resize(std::size_t n) noexcept {
        while (size_ > n) {
            --size_;
            slot(size_)->~T();
        }
    }

  private:
    static constexpr std::size_t kShift = 6;
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;
    static constexpr std::size_t kMask = kChunk - 1;
    // Raw storage: items are constructed on push and destroyed on pop.
    struct Slot {
        alignas(T) std::byte bytes[sizeof(T)];
    };
    T* slot(std::size_t i) const noexcept {
        return std::launder(reinterpret_cast<T*>(chunks_[i >> kShift][i & kMask].bytes));
    }
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A vector that holds its first `N` items inline: call arguments are few, and built on every
// call. Inline items are constructed only when pushed.
template <class T, std::size_t N>
class SmallVector {
  public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
    ~SmallVector() {
        if (!spilled_) {
            for (std::size_t i = 0; i < size_; ++i) {
                inline_data()[i].~T();
            }
        }
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return spilled_ ? heap_.data() : inline_data(); }
    const T* data() const noexcept { return spilled_ ? heap_.data() : inline_data(); }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    T& back() noexcept { return data()[size_ - 1]; }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    operator std::span<const T>() const noexcept { return {data(), size_}; }
    operator std::span<T>() noexcept { return {data(), size_}; }

    void push_back(T item) {
        if (!spilled_ && size_ < N) {
            new (inline_data() + size_) T(std::move(item));
            ++size_;
            return;
        }
        spill(size_ + 1);
        heap_.push_back(std::move(item));
        ++size_;
    }
    // Room for `n` items without moving them again.
    void reserve(std::size_t n) {
        if (n > N) {
            spill(n);
        }
    }

  private:
    T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* inline_data() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }
    void spill(std::size_t capacity) {
        if (spilled_) {
            return;
        }
        heap_.reserve(std::max(capacity, 2 * N));
        for (std::size_t i = 0; i < size_; ++i) {
            heap_.push_back(std::move(inline_data()[i]));
            inline_data()[i].~T();
        }
        spilled_ = true;
    }
    alignas(T) std::byte storage_[N * sizeof(T)];
    std::vector<T> heap_;
    std::size_t size_ = 0;
    bool spilled_ = false;
};

struct CallArgs;

// The arguments bound to a built-in's parameters, in parameter order; absent ones are nullptr.
// Held inline: binding runs on every filter and method call.
struct BoundArgs {
    static constexpr std::size_t kMaxParameters = 8;
    std::array<const Value*, kMaxParameters> values{};
    const Value* operator[](std::size_t i) const noexcept { return values[i]; }
};

// Binds call arguments to parameter names (Python rules); at most `BoundArgs::kMaxParameters`.
Result<BoundArgs> bind_args(const Args& args, std::initializer_list<std::string_view> names,
                            std::string_view function, std::size_t required = 0);

// The values a `for` loop or filter iterates: items, map keys, characters; undefined is empty.
Result<ValueList> iterate(const Value& v);

// An integer of either 64-bit kind (or a bool) widened, so that arithmetic on the two kinds
// cannot overflow before its result is checked.
__extension__ typedef __int128 WideInt;
// Precondition: `v.is_integer()`.
WideInt wide_int(const Value& v) noexcept;
// `w` as a value: an `Int` when it fits, a `UInt` when only that fits, else the integer
// overflow error.
Result<Value> from_wide_int(WideInt w);
// An integer (or a bool) as a signed 64-bit one, one above that range as the range's top: for
// slice bounds, counts and widths, where any value that large means more than there is.
// nullopt for a value that is no integer.
std::optional<std::int64_t> clamped_int(const Value& v) noexcept;

// Python operators.
Result<Value> binary_op(BinOp op, const Value& a, const Value& b);
Result<bool> contains(const Value& container, const Value& item);
// Python printf-style `%` formatting of a string; with `markup`, that of safe text, whose
// arguments are escaped and whose result is safe.
Result<Value> percent_format(std::string_view fmt, const Value& args, bool markup);
// Python `str.format`.
Result<Value> str_format(Vm& vm, std::string_view fmt, const Args& args);

class Vm {
  public:
    explicit Vm(const Environment& env);
    ~Vm();

    // Renders a program with a context (map, undefined or none).
    Result<std::string> render(const std::shared_ptr<const Program>& program, const Value& context);

    const Environment& env() const noexcept { return env_; }
    State& state() noexcept { return state_; }
    const Frame& frame() const noexcept { return *frame_; }

    // Counts work against the per-render budget (loop iterations, calls, large results).
    Result<void> charge(std::uint64_t units) {
        fuel_ += units;
        if (fuel_ > kMaxFuel) {
            return out_of_fuel();
        }
        return {};
    }
    // Counts the work of making or reading through the top level of `v`: a unit per 16 bytes of
    // a string, per 2 items of a sequence or entries of a map (a unit is about what a loop
    // iteration costs).
    Result<void> charge_size(const Value& v) { return charge(size_units(v)); }
    static std::uint64_t size_units(const Value& v) {
        switch (v.kind()) {
            case Value::Kind::String:
                return v.str().size() / 16;
            case Value::Kind::Seq:
            case Value::Kind::Tuple:
                return v.items().size() / 2;
            case Value::Kind::Map:
                return v.map_entries().size() / 2;
            default:
                return 0;
        }
    }
    // Registers an object whose held values must be released at the end of the render.
    void track(std::shared_ptr<const Object> obj) { tracked_.push_back(std::move(obj)); }

    // Helpers for built-in filters and objects.
    Result<Value> apply_filter(std::string_view name, const Value& value, const Args& args,
                               BuiltinFilter builtin = nullptr);
    Result<bool> apply_test(std::string_view name, const Value& value, const Args& args,
                            BuiltinTest builtin = nullptr);
    Result<Value> call_value(const Value& callee, const Args& args);
    // Calls a macro; with `direct`, its output goes there instead of into the returned string.
    Result<Value> call_macro(const Macro& macro, const Args& args, Output* direct = nullptr);
    Result<Value> call_method(const Value& receiver, std::string_view name, const Args& args);
    Result<Value> render_block(std::string_view name, std::size_t level);
    Result<Value> recurse_loop(const Stmt* loop, const Value& iterable, std::size_t depth);
    // Wraps rendered text as a string, marked safe when auto-escaping is on.
    Value markup(std::string_view text) const;

  private:
    // How a statement ends. A failure leaves its error in `error_`; evaluating an expression
    // likewise fails with a null value. The hot paths thus return in registers, and the
    // error goes back into a `Result` where the evaluator hands control to other code.
    enum class Flow { Normal, Break, Continue, Failed };

    // Records the error of a failed evaluation, located at `line` unless it has a place.
    void raise(Error e, std::uint32_t line) { error_.emplace(located(std::move(e), line)); }
    std::nullptr_t fail_value(Error e, std::uint32_t line) {
        raise(std::move(e), line);
        return nullptr;
    }
    Flow fail_flow(Error e, std::uint32_t line) {
        raise(std::move(e), line);
        return Flow::Failed;
    }
    // The error recorded by the evaluation that just failed.
    Error take_error() {
        Error e = std::move(*error_);
        error_.reset();
        return e;
    }
    // The value of a `Result`, kept in `scratch`; or its error, located at `line`.
    const Value* keep(Result<Value> r, std::uint32_t line, Value& scratch) {
        if (!r) [[unlikely]] {
            return fail_value(std::move(r.error()), line);
        }
        scratch = std::move(*r);
        return &scratch;
    }

    // The value of `e` where it is stored already (a constant, a variable, an item of a map),
    // or else in `scratch`; null when the evaluation fails. What is stored stays put until the
    // statement ends (see `eval_slow`).
    const Value* eval(const Expr* e, Value& scratch) {
        // Constants and variables, most of what is read, need no call.
        if (e->kind == ExprKind::Const) {
            return e->value;
        }
        if (e->kind == ExprKind::Name) {
            if (const Value* v = lookup(e->name)) {
                return v;
            }
        }
        return eval_slow(e, scratch);
    }
    const Value* eval_slow(const Expr* e, Value& scratch);
    // The value `e` reads from (an attribute, item or slice of it): reading from undefined fails.
    const Value* eval_base(const Expr* e, Value& scratch) {
        const Value* base = eval(e->a, scratch);
        if (base && base->is_undefined()) [[unlikely]] {
            return fail_value(Error(ErrorKind::UndefinedError), e->line);
        }
        return base;
    }
    // The value of `e` held by `out`.
    bool eval_to(const Expr* e, Value& out) {
        const Value* v = eval(e, out);
        if (v && v != &out) {
            out = *v;
        }
        return v != nullptr;
    }
    const Value* eval_name(const Expr* e, Value& scratch);
    const Value* eval_sequence(const Expr* e, Value& scratch);
    const Value* eval_dict(const Expr* e, Value& scratch);
    const Value* eval_get_attr(const Expr* e, Value& scratch);
    const Value* eval_get_item(const Expr* e, Value& scratch);
    const Value* eval_slice(const Expr* e, Value& scratch);
    const Value* eval_filter(const Expr* e, Value& scratch);
    const Value* eval_test(const Expr* e, Value& scratch);
    const Value* eval_sign(const Expr* e, Value& scratch);
    const Value* eval_not(const Expr* e, Value& scratch);
    const Value* eval_binary(const Expr* e, Value& scratch);
    const Value* eval_logic(const Expr* e, Value& scratch);
    const Value* eval_compare(const Expr* e, Value& scratch);
    const Value* eval_cond(const Expr* e, Value& scratch);
    const Value* eval_concat(const Expr* e, Value& scratch);
    // A call, filter or test node's own errors are not located; its operands' are.
    // With `written`, a macro whose output would be written unchanged writes it into the
    // current output itself (and `written` is set) instead of returning it as a string.
    Result<Value> call(const Expr* e, const Value* caller, bool* written = nullptr);
    Result<Value> call_filter(const Expr* e, const Value& input);
    // Evaluates the arguments of a call, filter or test as Python binds them: positional,
    // `*seq`, keywords (then `caller` of a call block), `**map`.
    Result<void> eval_args(const Expr* e, const Value* caller, CallArgs& out);

    Flow exec_body(std::span<Stmt* const> body);
    Flow exec(const Stmt* s);
    Flow exec_output(const Stmt* s);
    Flow exec_if(const Stmt* s);
    Flow exec_loop(const Stmt* s);
    Flow exec_set(const Stmt* s);
    Flow exec_set_block(const Stmt* s);
    Flow exec_with(const Stmt* s);
    Flow exec_filter_block(const Stmt* s);
    Flow exec_autoescape(const Stmt* s);
    Flow exec_for(const Stmt* s, const Value& iterable, std::size_t depth);
    Flow exec_include(const Stmt* s);
    Flow exec_import(const Stmt* s);
    Flow exec_block(const Stmt* s);
    Flow exec_extends(const Stmt* s);
    Flow exec_call_block(const Stmt* s);

    // Renders a template body at top level into `out`, following `extends`.
    Result<void> run_template(const Program* program, std::shared_ptr<Module> module, Output& out);
    Result<std::shared_ptr<const Program>> load(const Value& name);
    Result<std::shared_ptr<const Program>> load_named(const Stmt* s);
    // Runs `body` with its output captured into a string, as a safe string when auto-escaping.
    Result<Value> capture(std::span<Stmt* const> body);
    // What `run` writes, as `capture` gives it.
    template <class Run>
    Result<Value> capture_with(Run&& run);
    // The text written to `buffer` by a run that ended with `flow` (its error when it failed).
    Result<Value> captured(Flow flow, std::string buffer);
    Result<Value> filter_captured(const Stmt* s, Result<Value> text);
    // Runs `run` in a new local scope of the current frame, opened for `stmt`: what it assigns
    // is gone afterwards.
    template <typename Run>
    auto scoped(const Stmt* stmt, Run&& run) {
        const SavedScope saved = open_scope(stmt);
        auto result = run();
        close_scope(saved);
        return result;
    }
    Result<Value> apply_filter_chain(std::span<Expr* const> chain, Value value);

    const Value* lookup(const Name& name) const;
    // The variable among the locals in [begin, end), the last binding first.
    const Value* find_local(std::size_t begin, std::size_t end, const Name& name) const {
        for (std::size_t i = end; i > begin; --i) {
            const Binding& b = locals_[i - 1];
            if (b.name == name) {
                return &b.value;
            }
        }
        return nullptr;
    }
    Result<void> assign(const Expr* target, const Value& value);
    // Binds a loop's target in its fresh scope, where no name is bound yet.
    Result<void> bind_target(const Expr* target, const Value& value);
    void set_local(const Name& name, Value value);
    // A module for a template included or imported with the current context.
    std::shared_ptr<Module> module_with_context() const;
    // Appends the closure variables and locals of the current frame, outermost first.
    void append_visible_locals(Bindings& out) const;

    // A scope of local variables: a loop or `with` body, or the own scope of a macro call or
    // block render (`stmt` null). Jinja2 resolves a macro's free names when it runs, from the
    // variables of the scopes around its definition as they are then: a macro sees the scopes of
    // its defining frame that are open again along the same statements, and when that frame
    // ends it keeps the values its frame scope had.
    struct Scope {
        std::size_t base;
        std::uint64_t frame;
        const Stmt* stmt;
    };
    struct SavedScope {
        std::size_t size;
        std::size_t scope_base;
        bool in_scope;
    };
    SavedScope open_scope(const Stmt* stmt);
    // Closes the innermost scope, drops its locals and restores the frame's previous scope.
    void close_scope(const SavedScope& saved);
    // Gives the macros defined in the current frame the values they see as it ends.
    void keep_frame_values();
    std::shared_ptr<Macro> define_macro(const Stmt* s, bool is_caller);
    ClosureView closure_of(const Macro& m) const;
    Result<void> write_value(const Value& v);
    Flow exec_output_json(const Stmt* s);
    Flow exec_call(const Stmt* s, std::uint32_t call_line, const Value* caller);

    // Output buffers for captured bodies and macro calls, reused so that each grows only once.
    std::string take_buffer();
    void return_buffer(std::string buffer);

    static std::unexpected<Error> out_of_fuel();
    // What a built-in filter or method gave, failed when its text passes the string limit, its
    // size counted as work.
    Result<Value> checked_result(Result<Value> r);
    Error located(Error e, std::uint32_t line) const;
    Result<void> enter();
    std::size_t stack_used() const noexcept;
    void leave() { --depth_; }

    const Environment& env_;
    State state_;
    Frame* frame_ = nullptr;
    StableStack<Binding> locals_;
    std::vector<Scope> scopes_;
    std::uint64_t next_frame_id_ = 0;
    std::vector<std::shared_ptr<const Object>> tracked_;
    std::vector<std::string> buffers_;
    std::optional<Error> error_;
    std::uint64_t fuel_ = 0;
    std::size_t depth_ = 0;
    std::uintptr_t stack_base_ = 0;
    friend class Macro;
};

// A macro (or the body of a call block, as `caller`).
class Macro final : public Object {
  public:
    Macro(std::shared_ptr<const Program> program, const Stmt* def, std::shared_ptr<Module> module,
          const AutoEscape& auto_escape, bool is_caller)
        : program_(std::move(program)),
          def_(def),
          module_(std::move(module)),
          auto_escape_(auto_escape),
          is_caller_(is_caller) {}
    std::string_view type_name() const override { return "Macro"; }
    Value get_attr(std::string_view name) const override;
    Result<Value> call(State& state, const Args& args) const override;
    void write_repr(std::string& out) const override;
    void clear() const override {
        kept_.reset();
        module_.reset();
    }

    std::shared_ptr<const Program> program_;
    const Stmt* def_;
    mutable std::shared_ptr<Module> module_;
    AutoEscape auto_escape_;
    bool is_caller_;
    // While `frame_` is nonzero the macro sees locals of that frame from `base_`, as far as its
    // scopes are open along `path_`, then `parent_`; afterwards it sees `kept_` (nothing for a
    // macro defined at template top level).
    mutable std::uint64_t frame_ = 0;
    std::vector<const Stmt*> path_;
    std::size_t base_ = 0;
    const ClosureView* parent_ = nullptr;
    mutable std::shared_ptr<const Bindings> kept_;
};

// Built-ins implemented in builtins.cpp and methods.cpp.
BuiltinFilter find_builtin_filter(std::string_view name);
BuiltinTest find_builtin_test(std::string_view name);
// Whether the built-in filter or test `name` looks at no more of its input than its kind, size or
// flags, so that its cost does not grow with the input (`items|length` in a loop over items).
bool filter_reads_only_the_top(std::string_view name, const Value& v);
bool test_reads_only_the_top(std::string_view name);
const Value* find_builtin_global(std::string_view name);
// Methods resolved by the engine itself; `handled` is false when the method is not one of them.
Result<Value> call_builtin_method(Vm& vm, const Value& receiver, std::string_view name, const Args& args,
                                  bool& handled);
// How JSON text is written: `tojson` follows Python's json.dumps with sorted keys and
// HTML-safe escapes; JSON auto-escaping writes compact JSON in map order.
struct JsonStyle {
    bool python_separators = false;  // ", " and ": " (or "," and ": " when indenting)
    bool sort_keys = false;
    bool ensure_ascii = false;
    bool html_safe = false;  // < > & ' as \u escapes
    int indent = -1;         // < 0: single line
};
Result<void> write_json(std::string& out, const Value& v, const JsonStyle& style, int level = 0);
// The built-in `tojson` filter, and what it writes for `v` without arguments (appended to `out`).
BuiltinFilter tojson_filter();
Result<void> write_tojson(std::string& out, const Value& v);

}  // namespace zelk::jinja::detail
