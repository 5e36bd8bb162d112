// zelk::jinja — a Jinja-syntax template engine with the semantics of Python Jinja2 3.1.
//
// Design note for embedders (the renderer is the main one):
//
//   Environment env;                               // everything off, "{{" "}}" delimiters
//   env.set_trim_blocks(true); env.set_lstrip_blocks(true);
//   env.set_syntax("{{{", "}}}");                  // variable delimiters only; errors on clashes
//   env.set_auto_escape_callback([](std::string_view name) { return AutoEscape::custom("x"); });
//   env.set_formatter(fn, keeps_plain_text);       // replaces the formatting of every {{ ... }}
//   env.add_filter("name", fn);                    // filters receive (state, value, args)
//   env.set_unknown_method_callback(fn);           // methods the engine does not resolve (map `get`)
//   env.add_template("a.j2", source);              // named templates include/import/extend each other
//   env.render_named_str("x.json.j2", source, ctx) // compile for one call without storing
//
// The formatter receives the escaping selection of the template being rendered through
// `State::auto_escape()`; `write_default_formatted` gives it the engine's own behaviour for the
// selections it does not handle. Errors are values (`std::expected<T, Error>`); nothing is thrown.
// Templates are compiled once into an AST; rendering never re-parses. Rendering does not change
// the environment, so one environment can serve renders from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk::jinja {

// What went wrong; the display text of each kind is fixed (see `as_str`).
enum class ErrorKind : std::uint8_t {
    SyntaxError,
    UndefinedError,
    InvalidOperation,
    NonKey,
    TemplateNotFound,
    TooManyArguments,
    MissingArgument,
    UnknownFilter,
    UnknownTest,
    UnknownFunction,
    UnknownMethod,
    BadEscape,
    CannotUnpack,
    BadSerialization,
    InvalidDelimiter,
    UnknownBlock,
    WriteFailure,
    LimitExceeded,
};

// The display text of an error kind, e.g. "undefined value".
std::string_view as_str(ErrorKind kind);

// An engine error: kind, optional detail, and the template name and line where it happened.
// The fields live in one heap block, so an error is a single pointer: results stay small on the
// paths that succeed, where every evaluation step passes one along.
class Error {
  public:
    // An error of `kind` with an optional detail message; no location yet.
    explicit Error(ErrorKind kind, std::string detail = {});
    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    ~Error();

    ErrorKind kind() const noexcept { return data_->kind; }
    const std::string& detail() const noexcept { return data_->detail; }
    const std::string& template_name() const noexcept { return data_->name; }
    // Line of the failing construct, 1-based; 0 when unknown.
    std::uint32_t line() const noexcept { return data_->line; }
    bool has_location() const noexcept { return data_->line != 0 || !data_->name.empty(); }
    // Records where the error happened unless a location is already known (innermost wins).
    void set_location(std::string_view name, std::uint32_t line);
    // "kind: detail (in name:line)", parts omitted when absent, e.g. "undefined value (in inline:3)".
    std::string display() const;

  private:
    struct Data {
        ErrorKind kind;
        std::string detail;
        std::string name;
        std::uint32_t line = 0;
    };
    std::unique_ptr<Data> data_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `std::unexpected(Error(kind, detail))`.
inline std::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
    return std::unexpected(Error(kind, std::move(detail)));
}

class Value;
class ValueMap;
namespace detail {
class Vm;
}
class Object;
class State;
class Output;
class Environment;

// The hash of a text, as `Value::hash` gives it for a string (and `ValueMap::find` takes it).
std::size_t hash_text(std::string_view text) noexcept;

// A keyword argument of a call; names view the template's source and live as long as the call.
struct Kwarg {
    std::string_view name;
    const Value* value;
};

// The arguments of a call: positional values, then keyword arguments in written order.
struct Args {
    std::span<const Value> positional;
    std::span<const Kwarg> keyword;
};

namespace detail {
// The shared part of a string, sequence, map or object value: a reference count, then the
// payload (see value.cpp). Counting is atomic, as values may be shared between threads that
// render with one environment.
struct Shared {
    std::atomic<std::uint32_t> refs{1};
    // What walking the value in full costs (see `Value::weight`), and for a tuple whether an
    // item is unhashable at any depth; both fill the padding after `refs`.
    std::uint32_t weight : 31 = 1;
    std::uint32_t holds_unhashable : 1 = 0;
};
inline constexpr std::uint32_t kMaxWeight = (std::uint32_t{1} << 31) - 1;

// Storage of value lists and map entries: small blocks come from the thread's recycled blocks
// (see value.cpp), as templates make and drop lists in bursts that overflow the general
// allocator's per-thread cache; larger ones from the general allocator.
void* allocate_list_block(std::size_t bytes);
void release_list_block(void* block, std::size_t bytes) noexcept;

template <class T>
struct ListAllocator {
    using value_type = T;
    ListAllocator() noexcept = default;
    template <class U>
    ListAllocator(const ListAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_list_block(n * sizeof(T))); }
    void deallocate(T* items, std::size_t n) noexcept { release_list_block(items, n * sizeof(T)); }
    friend bool operator==(ListAllocator, ListAllocator) noexcept { return true; }
};
}  // namespace detail

// A list of values, as sequences hold them.
using ValueList = std::vector<Value, detail::ListAllocator<Value>>;

// A template value, 16 bytes. Scalars are stored inline; strings, sequences, maps and objects are
// shared and immutable (objects manage their own state), so copying a value is cheap.
class Value {
  public:
    // `UInt` holds only integers above the signed range (up to 2^64 - 1): every integer that
    // fits a signed 64-bit one is an `Int`, so one number never has two kinds.
    enum class Kind : std::uint8_t {
        Undefined,
        None,
        Bool,
        Int,
        UInt,
        Float,
        String,
        Seq,
        Tuple,
        Map,
        Object
    };

    // The undefined value.
    Value() noexcept : i_(0) {}
    Value(const Value& other) noexcept
        : kind_(other.kind_), safe_(other.safe_), depth_(other.depth_), i_(other.i_) {
        if (is_shared()) {
            shared_->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    Value(Value&& other) noexcept
        : kind_(other.kind_), safe_(other.safe_), depth_(other.depth_), i_(other.i_) {
        other.kind_ = Kind::Undefined;
    }
    Value& operator=(const Value& other) noexcept {
        Value held(other);
        return *this = std::move(held);
    }
    // `other` may lie inside what this value holds: it is emptied before the old value goes.
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            Value taken(std::move(other));
            if (is_shared()) {
                release();
            }
            take_fields(taken);
            taken.kind_ = Kind::Undefined;
        }
        return *this;
    }
    ~Value() {
        if (is_shared()) {
            release();
        }
    }
    // Exchanges the two values without touching their counts.
    friend void swap(Value& a, Value& b) noexcept {
        std::swap(a.kind_, b.kind_);
        std::swap(a.safe_, b.safe_);
        std::swap(a.depth_, b.depth_);
        std::swap(a.i_, b.i_);
    }

    static Value none() noexcept;
    static Value from_bool(bool b) noexcept;
    static Value from_int(std::int64_t i) noexcept;
    // An `Int` when `u` fits the signed range, else a `UInt`.
    static Value from_uint(std::uint64_t u) noexcept;
    static Value from_float(double f) noexcept;
    // A string value holding a copy of `text`; `safe` marks text that must not be escaped again.
    static Value from_string(std::string_view text, bool safe = false);
    static Value safe_string(std::string_view text) { return from_string(text, true); }
    static Value seq(ValueList items);
    static Value tuple(ValueList items);
    static Value map(ValueMap entries);
    static Value object(std::shared_ptr<const Object> obj);

    Kind kind() const noexcept { return kind_; }
    bool is_undefined() const noexcept { return kind_ == Kind::Undefined; }
    bool is_none() const noexcept { return kind_ == Kind::None; }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_number() const noexcept {
        return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool || kind_ == Kind::UInt;
    }
    // Python's int (and bool, its subclass) of either 64-bit kind.
    bool is_integer() const noexcept {
        return kind_ == Kind::Int || kind_ == Kind::Bool || kind_ == Kind::UInt;
    }
    bool is_safe() const noexcept { return kind_ == Kind::String && safe_; }
    bool is_sequence() const noexcept { return kind_ == Kind::Seq || kind_ == Kind::Tuple; }

    bool as_bool() const noexcept { return b_; }
    std::int64_t as_int() const noexcept { return kind_ == Kind::Bool ? (b_ ? 1 : 0) : i_; }
    // Precondition: the value is a `UInt`.
    std::uint64_t as_uint() const noexcept { return u_; }
    // Numeric value as a double (ints and bools converted).
    double as_float() const noexcept;
    // Preconditions: the value has the corresponding kind.
    std::string_view str() const noexcept;
    const ValueList& items() const noexcept;
    // The items, kept alive by the returned pointer.
    std::shared_ptr<const ValueList> items_ptr() const;
    const ValueMap& map_entries() const noexcept;
    const Object& obj() const noexcept;
    std::shared_ptr<const Object> obj_ptr() const noexcept;

    // Python truthiness (undefined is false).
    bool truthy() const noexcept;
    // Python `str()` of the value, as Jinja2 prints it ("True", "None", "[1, 'a']", undefined "").
    // These writers throw `TextTooLong` past the string limit.
    std::string to_string() const;
    void write_string(std::string& out) const;
    // Python `repr()` of the value.
    void write_repr(std::string& out) const;
    // Python `==`.
    bool equals(const Value& other) const noexcept;
    // Python ordering (`<`): numbers, strings, sequences of the same kind; else an error.
    Result<int> compare(const Value& other) const;
    // Item lookup as `x[key]`: maps by key, sequences and strings by (negative) index.
    // Absent keys and out-of-range indexes give undefined; unhashable keys are an error.
    Result<Value> get_item(const Value& key) const;
    // Attribute lookup as `x.name`: map keys, then object attributes, and the numbers' `real`, `imag`,
    // `numerator`, `denominator`; undefined when absent.
    Value get_attr(std::string_view name) const;
    // The Python type name used in messages ("str", "int", "list", ...).
    std::string_view type_name() const noexcept;
    // Whether the value can be a map key (Python hashability).
    bool is_hashable() const noexcept;
    std::size_t hash() const noexcept;
    // Nesting of containers (0 for scalars and objects), saturating.
    std::uint16_t depth() const noexcept { return depth_; }
    // The work of walking the value in full (comparing, hashing, printing it), saturating: 1 for
    // scalars and objects, one more per 64 bytes of a string, the sum of the parts plus one for a
    // container. Items shared several times count each time, so the weight of a value built by
    // repeated doubling shows what walking it would cost.
    std::uint32_t weight() const noexcept { return is_shared() ? shared_->weight : 1; }

  private:
    bool is_shared() const noexcept { return kind_ >= Kind::String; }
    void take_fields(const Value& other) noexcept {
        kind_ = other.kind_;
        safe_ = other.safe_;
        depth_ = other.depth_;
        i_ = other.i_;
    }
    // Drops this reference, freeing the payload with the last one. A count of one seen here is
    // this value's own reference: no other thread holds one to copy, so the payload is freed
    // without the atomic decrement (the acquire load orders it after other owners' releases).
    void release() noexcept {
        if (shared_->refs.load(std::memory_order_acquire) == 1 ||
            shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy();
        }
    }
    // Frees the shared payload once the last reference is gone.
    void destroy() noexcept;

    Kind kind_ = Kind::Undefined;
    bool safe_ = false;
    std::uint16_t depth_ = 0;
    union {
        bool b_;
        std::int64_t i_;
        std::uint64_t u_;
        double f_;
        detail::Shared* shared_;
    };
};

// A map in insertion order; keys compare with Python equality (1 == 1.0 == True).
class ValueMap {
  public:
    using Entry = std::pair<Value, Value>;
    using EntryList = std::vector<Entry, detail::ListAllocator<Entry>>;

    // The stored value for `key`, or nullptr when absent (or the key is unhashable).
    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    // The same with the key's hash given (`hash_text(key)`): for names hashed once, when a
    // template is compiled.
    const Value* find(std::string_view key, std::size_t hash) const;
    // The same, looking first at `position`, where the key was in a map like this one (items
    // of a list of records have their keys in the same order); updated to where it is.
    const Value* find(std::string_view key, std::size_t hash, std::uint32_t& position) const;
    // A map of entries whose keys are hashable and distinct, in the order given; cheaper than
    // inserting them one by one.
    static ValueMap from_distinct(EntryList entries);
    // Inserts or replaces, keeping the first insertion position of a key.
    void insert_or_assign(Value key, Value value);
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const EntryList& entries() const noexcept { return entries_; }
    void reserve(std::size_t n) { entries_.reserve(n); }

  private:
    std::size_t find_pos(const Value& key, std::size_t hash) const;
    std::size_t find_text(std::string_view key, std::size_t hash) const;
    void index(std::size_t pos, std::size_t hash);
    void rebuild_index();
    EntryList entries_;
    // Open addressing once the map grows past a few entries (small maps are scanned): each slot
    // holds the upper half of a key's hash and its position + 1, 0 marking a free slot.
    std::vector<std::uint64_t> slots_;
};

namespace detail {
// The text follows the header in the same block.
struct SharedString : Shared {
    std::size_t size;
    const char* chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* chars() noexcept { return reinterpret_cast<char*>(this + 1); }
};
struct SharedItems : Shared {
    ValueList items;
};
struct SharedMap : Shared {
    ValueMap map;
};
struct SharedObject : Shared {
    std::shared_ptr<const Object> object;
};
}  // namespace detail

inline std::string_view Value::str() const noexcept {
    const auto* cell = static_cast<const detail::SharedString*>(shared_);
    return {cell->chars(), cell->size};
}
inline const ValueList& Value::items() const noexcept {
    return static_cast<const detail::SharedItems*>(shared_)->items;
}
inline const ValueMap& Value::map_entries() const noexcept {
    return static_cast<const detail::SharedMap*>(shared_)->map;
}
inline const Object& Value::obj() const noexcept {
    return *static_cast<const detail::SharedObject*>(shared_)->object;
}
inline std::shared_ptr<const Object> Value::obj_ptr() const noexcept {
    return static_cast<const detail::SharedObject*>(shared_)->object;
}

// A dynamic value with behaviour (macros, the loop object, namespaces, engine functions).
// Implementations are immutable to the outside; mutable state is their own business.
class Object {
  public:
    virtual ~Object() = default;
    // The name shown in messages.
    virtual std::string_view type_name() const = 0;
    // `obj.name`; undefined when absent.
    virtual Value get_attr(std::string_view name) const;
    // `obj(...)`; by default an error, the object is not callable.
    virtual Result<Value> call(State& state, const Args& args) const;
    // `obj.name(...)`; by default the attribute called, if any.
    virtual Result<Value> call_method(State& state, std::string_view name, const Args& args) const;
    // Python `str()`; defaults to `repr`.
    virtual void write_string(std::string& out) const;
    virtual void write_repr(std::string& out) const;
    // Attribute names and values, when the object behaves like a map (namespaces).
    virtual const std::vector<std::pair<std::string, Value>>* attributes() const { return nullptr; }
    // Breaks reference cycles at the end of a render (objects that hold values mutably).
    virtual void clear() const {}
};

// The escaping selection of a template, chosen by the auto-escape callback from its name.
struct AutoEscape {
    enum class Kind : std::uint8_t { None, Html, Json, Custom };
    Kind kind = Kind::None;
    std::string custom_name;  // for `Custom`

    static AutoEscape none() { return {}; }
    static AutoEscape html() { return {Kind::Html, {}}; }
    static AutoEscape json() { return {Kind::Json, {}}; }
    static AutoEscape custom(std::string name) { return {Kind::Custom, std::move(name)}; }
    bool operator==(const AutoEscape&) const = default;
};

// The output sink of a render; writes beyond the engine's output limit fail.
class Output {
  public:
    // Appends text; fails with `WriteFailure` when the output would grow past the limit.
    Result<void> write(std::string_view text);

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { finish(); }

  private:
    friend class detail::Vm;
    // Writes go after the target's text. The target holds spare room while writing (texts are
    // copied in without a call for each); `finish` cuts it to the text written and ends the
    // writing (also on destruction).
    explicit Output(std::string* target);
    void finish() noexcept;
    void make_room(std::size_t size);
    Result<void> write_with_growth(std::string_view text);

    std::string* target_;  // nullptr discards (output after `extends`)
    char* data_ = nullptr;
    std::size_t used_ = 0;  // bytes of the target written
    std::size_t room_ = 0;  // bytes of the target that may be written
};

// The state of a running render, handed to formatters, filters and callbacks.
class State {
  public:
    // The escaping selection in effect where the current expression is written.
    const AutoEscape& auto_escape() const noexcept;
    // Name of the template being rendered.
    std::string_view template_name() const noexcept;
    const Environment& env() const noexcept;
    detail::Vm& vm() const noexcept { return *vm_; }

  private:
    friend class detail::Vm;
    explicit State(detail::Vm* vm) : vm_(vm) {}
    detail::Vm* vm_;
};

// Writes `value` the way the engine does without a custom formatter: safe strings unchanged,
// otherwise plain text (none), HTML-escaped text (html) or JSON text (json). A custom selection
// is an error: only a custom formatter knows it.
Result<void> write_default_formatted(Output& out, const State& state, const Value& value);

// HTML escaping as Jinja2 (markupsafe) does it: & < > " ' become entities.
void html_escape(std::string_view text, std::string& out);

// Compact JSON text of a value, maps in their order (what JSON auto-escaping writes); undefined
// is null. Fails with `BadSerialization` for values JSON cannot hold (macros, loop objects), and
// with `LimitExceeded` for values nested or grown past the engine's limits.
Result<std::string> to_json(const Value& value);

using AutoEscapeCallback = std::function<AutoEscape(std::string_view template_name)>;
using Formatter = std::function<Result<void>(Output& out, const State& state, const Value& value)>;
using FilterFn = std::function<Result<Value>(State& state, const Value& value, const Args& args)>;
using TestFn = std::function<Result<bool>(State& state, const Value& value, const Args& args)>;
using UnknownMethodCallback = std::function<Result<Value>(State& state, const Value& receiver,
                                                          std::string_view method, const Args& args)>;

namespace detail {
struct Program;
}

// A compiled template, bound to the environment that compiled it (which must outlive it).
class Template {
  public:
    const std::string& name() const noexcept;
    // Renders with `context` (a map, or undefined/none for an empty context).
    Result<std::string> render(const Value& context) const;

  private:
    friend class Environment;
    Template(const Environment* env, std::shared_ptr<const detail::Program> program)
        : env_(env), program_(std::move(program)) {}
    const Environment* env_;
    std::shared_ptr<const detail::Program> program_;
};

// Engine settings, templates and extension hooks. Configure first, then compile and render.
class Environment {
  public:
    Environment();
    ~Environment();
    Environment(const Environment&);
    Environment& operator=(const Environment&);
    Environment(Environment&&) noexcept;
    Environment& operator=(Environment&&) noexcept;

    // Remove the first line break after a block or comment tag.
    void set_trim_blocks(bool on) { trim_blocks_ = on; }
    // Remove spaces and tabs between the start of a line and a block or comment tag.
    void set_lstrip_blocks(bool on) { lstrip_blocks_ = on; }
    // Keep the final line break of a source (otherwise one is dropped).
    void set_keep_trailing_newline(bool on) { keep_trailing_newline_ = on; }
    bool trim_blocks() const noexcept { return trim_blocks_; }
    bool lstrip_blocks() const noexcept { return lstrip_blocks_; }
    bool keep_trailing_newline() const noexcept { return keep_trailing_newline_; }

    // Sets the variable delimiters (block "{%" "%}" and comment "{#" "#}" stay). Fails with
    // `InvalidDelimiter` for an empty delimiter or one that clashes with the block or comment
    // delimiters; the previous syntax is kept then.
    Result<void> set_syntax(std::string variable_start, std::string variable_end);
    const std::string& variable_start() const noexcept { return variable_start_; }
    const std::string& variable_end() const noexcept { return variable_end_; }

    // Chooses the escaping of every template compiled afterwards from its name.
    void set_auto_escape_callback(AutoEscapeCallback callback) { auto_escape_ = std::move(callback); }
    // Replaces the formatting of every `{{ ... }}`. A formatter that writes text needing no
    // escaping unchanged, as the default formatting does (a safe string, or any string where
    // escaping is none; custom selections aside), says so with `keeps_plain_text`: the engine
    // then writes such text itself, without the call.
    void set_formatter(Formatter formatter, bool keeps_plain_text = false) {
        formatter_ = std::move(formatter);
        formatter_keeps_plain_text_ = keeps_plain_text;
    }
    // Registers (or replaces) a filter; registered filters take precedence over built-ins.
    void add_filter(std::string name, FilterFn filter);
    // Registers (or replaces) a test.
    void add_test(std::string name, TestFn test);
    // Adds a global variable visible to every template.
    void add_global(std::string name, Value value);
    // Handles method calls the engine does not resolve itself.
    void set_unknown_method_callback(UnknownMethodCallback callback) {
        unknown_method_ = std::move(callback);
    }

    // Compiles and stores a named template, replacing one of the same name.
    Result<void> add_template(std::string name, std::string_view source);
    // A stored template by name (`TemplateNotFound` otherwise).
    Result<Template> get_template(std::string_view name) const;
    // Compiles a source under `name` without storing it.
    Result<Template> compile(std::string name, std::string_view source) const;
    // As `compile`, without copying `source`: the template views it, so it must outlive the
    // template and everything rendered from it. For a template compiled to render once.
    Result<Template> compile_viewing(std::string name, std::string_view source) const;
    // Compiles `source` under `name` for this one call and renders it.
    Result<std::string> render_named_str(std::string name, std::string_view source,
                                         const Value& context) const;

    // Internal access for the engine.
    const Formatter& formatter() const noexcept { return formatter_; }
    bool formatter_keeps_plain_text() const noexcept { return formatter_keeps_plain_text_; }
    const UnknownMethodCallback& unknown_method_callback() const noexcept { return unknown_method_; }
    const FilterFn* find_filter(std::string_view name) const;
    const TestFn* find_test(std::string_view name) const;
    const Value* find_global(std::string_view name) const;
    std::shared_ptr<const detail::Program> find_program(std::string_view name) const;
    AutoEscape auto_escape_for(std::string_view name) const;

  private:
    bool trim_blocks_ = false;
    bool lstrip_blocks_ = false;
    bool keep_trailing_newline_ = false;
    std::string variable_start_ = "{{";
    std::string variable_end_ = "}}";
    AutoEscapeCallback auto_escape_;
    Formatter formatter_;
    bool formatter_keeps_plain_text_ = false;
    UnknownMethodCallback unknown_method_;
    std::map<std::string, FilterFn, std::less<>> filters_;
    std::map<std::string, TestFn, std::less<>> tests_;
    std::map<std::string, Value, std::less<>> globals_;
    std::map<std::string, std::shared_ptr<const detail::Program>, std::less<>> templates_;
};

// Engine limits: hostile templates end in `LimitExceeded` instead of exhausting the machine.
inline constexpr std::size_t kMaxNesting = 200;                  // parser nesting of brackets and blocks
inline constexpr std::size_t kMaxCallDepth = 400;                // macros, includes, extends, recursive loops
inline constexpr std::size_t kMaxSize = 64u * 1024u * 1024u;     // bytes of a string
inline constexpr std::size_t kMaxItems = 1'000'000;              // items of a sequence built by an operator
inline constexpr std::size_t kMaxValueDepth = 1000;              // nesting of values kept in namespaces
inline constexpr std::size_t kMaxOutput = 256u * 1024u * 1024u;  // bytes written by one render
inline constexpr std::int64_t kMaxRange = 1'000'000;             // items of one `range`
inline constexpr std::uint64_t kMaxFuel = 20'000'000;            // loop iterations and calls per render

inline Result<void> Output::write(std::string_view text) {
    const std::size_t n = text.size();
    if (n > 16 || room_ - used_ < n) [[unlikely]] {
        return write_with_growth(text);
    }
    // Short texts, most of them, as two overlapping loads and stores from each end.
    char* to = data_ + used_;
    const char* from = text.data();
    if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
    used_ += n;
    return {};
}

// Thrown by the text writers of `Value` (`to_string`, `write_string`, `write_repr`) once the text
// passes `kMaxSize`: they have no error channel, and the text of a container of large strings
// has no bound of its own. A render reports it as `LimitExceeded`; other callers catch it.
class TextTooLong : public std::length_error {
  public:
    TextTooLong() : std::length_error("string too long") {}
};

}  // namespace zelk::jinja
