/*
 * Implements the engine's dynamic values: error descriptions, construction of scalar and shared
 * (string, list, tuple, map, object) values, conversion to text, equality, ordering, item and
 * attribute lookup, hashing, and the insertion-ordered map behind dicts. Shared payloads come from
 * per-thread stacks of recycled blocks grouped by size (take_block and give_back_block). destroy
 * returns each payload to the size it was taken from, so that size must be recomputable from the
 * payload alone. Containers record a nesting depth and a capped weight, both computed from their
 * parts when built. A map scans its entries while it holds at most eight, then keeps a slot table
 * of hash tag plus position. The hash given to a lookup must match Value::hash for the same key.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>

#include "jinja/jinja.hpp"
#include "jinja/text.hpp"

namespace zelk::jinja {

// Gives the fixed phrase that display() puts first for each kind; the final return covers a value
// outside the listed enumerators.
std::string_view as_str(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::SyntaxError:
            return "syntax error";
        case ErrorKind::UndefinedError:
            return "undefined value";
        case ErrorKind::InvalidOperation:
            return "invalid operation";
        case ErrorKind::NonKey:
            return "not a key type";
        case ErrorKind::TemplateNotFound:
            return "template not found";
        case ErrorKind::TooManyArguments:
            return "too many arguments";
        case ErrorKind::MissingArgument:
            return "missing argument";
        case ErrorKind::UnknownFilter:
            return "unknown filter";
        case ErrorKind::UnknownTest:
            return "unknown test";
        case ErrorKind::UnknownFunction:
            return "unknown function";
        case ErrorKind::UnknownMethod:
            return "unknown method";
        case ErrorKind::BadEscape:
            return "bad string escape";
        case ErrorKind::CannotUnpack:
            return "cannot unpack";
        case ErrorKind::BadSerialization:
            return "could not serialize to value";
        case ErrorKind::InvalidDelimiter:
            return "invalid delimiter";
        case ErrorKind::UnknownBlock:
            return "unknown block";
        case ErrorKind::WriteFailure:
            return "failed during writing output";
        case ErrorKind::LimitExceeded:
            return "limit exceeded";
    }
    return "error";
}

Error::Error(ErrorKind kind, std::string detail)
    : data_(std::make_unique<Data>(Data{kind, std::move(detail), {}, 0})) {}

// Copying makes a fresh Data, so two errors never share their detail or location.
Error::Error(const Error& other) : data_(std::make_unique<Data>(*other.data_)) {}

Error& Error::operator=(const Error& other) {
    if (this != &other) {
        data_ = std::make_unique<Data>(*other.data_);
    }
    return *this;
}

Error::~Error() = default;

// Only the first location set is kept; later calls leave name and line as they are.
void Error::set_location(std::string_view name, std::uint32_t line) {
    if (!has_location()) {
        data_->name = std::string(name);
        data_->line = line;
    }
}

// For example, kind UnknownFilter with detail "foo" and location "a.html", 3 gives "unknown
// filter: foo (in a.html:3)"; an empty detail drops the ": " part.
std::string Error::display() const {
    std::string out(as_str(data_->kind));
    if (!data_->detail.empty()) {
        out += ": ";
        out += data_->detail;
    }
    if (has_location()) {
        out += fmt::format(" (in {}:{})", data_->name, data_->line);
    }
    return out;
}

std::size_t hash_text(std::string_view text) noexcept {
    // Names and keys are short: up to sixteen bytes are read as two words (overlapping), longer
    // texts eight bytes at a time; each word is mixed in by a multiplication.
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // For 8 to 16 bytes the two words overlap: for 12 bytes, a holds bytes 0 to 7 and b holds
    // bytes 4 to 11, so every byte is read.
    if (n >= 8 && n <= 16) {
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::uint32_t x;
        std::uint32_t y;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + n - 4, 4);
        a = x;
        b = y;
    } else if (n > 0 && n < 4) {
        // One to three bytes are packed as first, middle and last; for "ab" the middle and last
        // are both 'b', and the length mixed in below keeps "ab" apart from "abb".
        a = static_cast<unsigned char>(p[0]) |
            static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
            static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
    } else if (n > 16) {
        // Each full word is folded into h. The re-read of the last eight bytes into b then covers
        // a tail shorter than a word, e.g. bytes 16 to 19 of a 20-byte text.
        std::uint64_t h = 0x243F6A8885A308D3ull ^ n;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            h = (h ^ word) * kMul;
            h ^= h >> 29;
        }
        std::memcpy(&b, p + n - 8, 8);
        a = h;
    }
    // The length enters the final mix in every case, so texts that load the same words still
    // differ; an empty text leaves a and b at 0 and hashes to a constant.
    std::uint64_t h = (a ^ 0x243F6A8885A308D3ull ^ n) * kMul;
    h = (h ^ (h >> 29) ^ b) * kMul;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

Value Value::none() noexcept {
    Value v;
    v.kind_ = Kind::None;
    return v;
}

Value Value::from_bool(bool b) noexcept {
    Value v;
    v.kind_ = Kind::Bool;
    v.i_ = 0;
    v.b_ = b;
    return v;
}

Value Value::from_int(std::int64_t i) noexcept {
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
}

// Values that fit in int64 become Int, so a UInt always holds a value above INT64_MAX; equals,
// compare and truthy rely on this.
Value Value::from_uint(std::uint64_t u) noexcept {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return from_int(static_cast<std::int64_t>(u));
    }
    Value v;
    v.kind_ = Kind::UInt;
    v.u_ = u;
    return v;
}

Value Value::from_float(double f) noexcept {
    Value v;
    v.kind_ = Kind::Float;
    v.f_ = f;
    return v;
}

namespace {

// The block sizes kept for reuse: one per container payload, two for strings, whose text
// follows their header, and three for the storage of lists and map entries. Longer texts and
// lists take a block of their own size.
enum class BlockSize : std::uint8_t {
    Items,
    Map,
    Object,
    ShortText,
    MediumText,
    List64,
    List128,
    List256,
    // Count is the number of sizes, used to size the stacks array; it is not a size itself.
    Count
};
// A text of up to 48 bytes takes a ShortText block, which is its header plus 48 bytes; up to 112
// bytes takes MediumText.
constexpr std::size_t kShortText = 48;
constexpr std::size_t kMediumText = 112;

// The byte count allocated for each recycled size; all blocks of one size are interchangeable,
// whichever thread freed them.
constexpr std::size_t bytes_of(BlockSize size) {
    switch (size) {
        case BlockSize::Items:
            return sizeof(detail::SharedItems);
        case BlockSize::Map:
            return sizeof(detail::SharedMap);
        case BlockSize::Object:
            return sizeof(detail::SharedObject);
        case BlockSize::ShortText:
            return sizeof(detail::SharedString) + kShortText;
        case BlockSize::MediumText:
            return sizeof(detail::SharedString) + kMediumText;
        case BlockSize::List64:
            return 64;
        case BlockSize::List128:
            return 128;
        case BlockSize::List256:
            return 256;
        case BlockSize::Count:
            break;
    }
    return 0;
}

// Blocks freed lately on one thread, by size, kept for reuse: templates make and drop values in
// bursts, which overflow the general allocator's small per-thread cache.
struct ThreadBlocks {
    // Each stack keeps at most 128 blocks; a block freed while its stack is full goes to operator
    // delete.
    static constexpr std::size_t kKept = 128;
    struct Stack {
        void* blocks[kKept];
        std::size_t count = 0;
    };
    Stack stacks[static_cast<std::size_t>(BlockSize::Count)];

    Stack& of(BlockSize size) noexcept { return stacks[static_cast<std::size_t>(size)]; }
};

// A thread's blocks: made on its first use and freed when it ends, after which (`closed`) blocks
// go straight back to the allocator. Values are made and dropped by the hundred per render, so
// this is kept in the static TLS block ("initial-exec", two words), read without the library
// call that other thread-local data costs in a shared library.
struct ThreadBlocksState {
    ThreadBlocks* blocks;
    bool closed;
};
// A null pointer with closed false means the thread has not yet used a block; a null pointer with
// closed true means its blocks are already freed.
[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadBlocksState t_blocks{nullptr, false};

struct ThreadBlocksOwner {
    // Runs at thread exit. It marks the state closed before freeing, so a value dropped later in
    // the thread's teardown goes straight to operator delete instead of into a freed stack. The
    // pointer is set whenever this object exists, because only open_thread_blocks creates it,
    // after assigning it.
    ~ThreadBlocksOwner() {
        ThreadBlocks* blocks = t_blocks.blocks;
        t_blocks = {nullptr, true};
        for (ThreadBlocks::Stack& stack : blocks->stacks) {
            while (stack.count > 0) {
                ::operator delete(stack.blocks[--stack.count]);
            }
        }
        delete blocks;
    }
};

// Kept out of line because it runs once per thread. Reaching the thread_local owner constructs it
// on the thread's first call, which schedules the stacks to be freed when the thread ends.
[[gnu::noinline]] ThreadBlocks* open_thread_blocks() {
    t_blocks.blocks = new ThreadBlocks();
    thread_local ThreadBlocksOwner owner;
    (void)owner;
    return t_blocks.blocks;
}

// Pops the most recently freed block of this size if there is one, otherwise allocates
// bytes_of(size). Once the thread is closed, its stacks are never reopened and every call
// allocates.
[[gnu::always_inline]] inline void* take_block(BlockSize size) {
    ThreadBlocks* blocks = t_blocks.blocks;
    if (blocks == nullptr && !t_blocks.closed) [[unlikely]] {
        blocks = open_thread_blocks();
    }
    if (blocks != nullptr) {
        ThreadBlocks::Stack& stack = blocks->of(size);
        if (stack.count > 0) {
            return stack.blocks[--stack.count];
        }
    }
    return ::operator new(bytes_of(size));
}

[[gnu::always_inline]] inline void give_back_block(void* block, BlockSize size) noexcept {
    // With no stacks (never opened or already closed) or a full stack, the block is freed at once.
    if (ThreadBlocks* blocks = t_blocks.blocks) {
        ThreadBlocks::Stack& stack = blocks->of(size);
        if (stack.count < ThreadBlocks::kKept) {
            stack.blocks[stack.count++] = block;
            return;
        }
    }
    ::operator delete(block);
}

// Maps a payload type to its recycled size; the static_assert rejects any other type at compile
// time.
template <class T>
constexpr BlockSize block_size_of() {
    if constexpr (std::is_same_v<T, detail::SharedItems>) {
        return BlockSize::Items;
    } else if constexpr (std::is_same_v<T, detail::SharedMap>) {
        return BlockSize::Map;
    } else {
        static_assert(std::is_same_v<T, detail::SharedObject>);
        return BlockSize::Object;
    }
}

// Builds the payload in place in a block of its type's size, recycled or new.
template <class T>
T* make_shared_payload() {
    return new (take_block(block_size_of<T>())) T();
}

// The destructor runs before the block is released, and the block goes back to the same size that
// make_shared_payload took it from.
template <class T>
void drop_shared_payload(T* item) noexcept {
    item->~T();
    give_back_block(item, block_size_of<T>());
}

// The recycled size of a string block, or nullopt for a text too long for one.
std::optional<BlockSize> string_block_size(std::size_t text_size) {
    if (text_size <= kShortText) {
        return BlockSize::ShortText;
    }
    if (text_size <= kMediumText) {
        return BlockSize::MediumText;
    }
    return std::nullopt;
}

// The size is read before the destructor runs, while cell->size is still valid. Long texts were
// allocated with plain operator new and are freed the same way.
void drop_string_payload(detail::SharedString* cell) noexcept {
    const auto size = string_block_size(cell->size);
    cell->~SharedString();
    if (size) {
        give_back_block(cell, *size);
    } else {
        ::operator delete(cell);
    }
}

// The recycled size of a list block, or nullopt for one too large.
std::optional<BlockSize> list_block_size(std::size_t bytes) {
    if (bytes <= 64) {
        return BlockSize::List64;
    }
    if (bytes <= 128) {
        return BlockSize::List128;
    }
    if (bytes <= 256) {
        return BlockSize::List256;
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

// The caller must pass the same byte count to release_list_block, so the block returns to the size
// it came from or to operator delete.
void* allocate_list_block(std::size_t bytes) {
    const auto size = list_block_size(bytes);
    return size ? take_block(*size) : ::operator new(bytes);
}

void release_list_block(void* block, std::size_t bytes) noexcept {
    if (const auto size = list_block_size(bytes)) {
        give_back_block(block, *size);
    } else {
        ::operator delete(block);
    }
}

}  // namespace detail

// The text is stored directly after the header, in one block sized for header plus text. The
// weight counts one per started 64 bytes, capped at kMaxWeight: 130 bytes gives 130 / 64 + 1 = 3,
// and an empty text weighs 1.
Value Value::from_string(std::string_view text, bool safe) {
    const auto size = string_block_size(text.size());
    void* block = size ? take_block(*size) : ::operator new(sizeof(detail::SharedString) + text.size());
    auto* cell = new (block) detail::SharedString();
    cell->size = text.size();
    if (!text.empty()) {
        std::memcpy(cell->chars(), text.data(), text.size());
    }
    cell->weight =
        static_cast<std::uint32_t>(std::min<std::size_t>(text.size() / 64 + 1, detail::kMaxWeight));
    Value v;
    v.kind_ = Kind::String;
    v.safe_ = safe;
    v.shared_ = cell;
    return v;
}

namespace {
// The depth is one more than the deepest item and saturates at UINT16_MAX instead of wrapping to
// 0; an empty list gets 0 + 1 = 1.
std::uint16_t nesting_of(const ValueList& items) {
    std::uint16_t d = 0;
    for (const auto& x : items) {
        d = std::max(d, x.depth());
    }
    return d == UINT16_MAX ? d : static_cast<std::uint16_t>(d + 1);
}

// The weight of a container of parts weighing `sum` in total.
std::uint32_t container_weight(std::uint64_t sum) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum + 1, detail::kMaxWeight));
}

// The sum is kept in 64 bits, so many parts each at the cap cannot wrap before container_weight
// caps the total.
std::uint64_t weight_of(const ValueList& items) {
    std::uint64_t sum = 0;
    for (const auto& x : items) {
        sum += x.weight();
    }
    return sum;
}
}  // namespace

// Depth and weight are taken from the items before they are moved into the payload.
Value Value::seq(ValueList items) {
    Value v;
    v.depth_ = nesting_of(items);
    auto* cell = make_shared_payload<detail::SharedItems>();
    cell->weight = container_weight(weight_of(items));
    cell->items = std::move(items);
    v.kind_ = Kind::Seq;
    v.shared_ = cell;
    return v;
}

// Unhashability is found before the items are moved away and is stored in holds_unhashable, so
// is_hashable answers without rescanning the items.
Value Value::tuple(ValueList items) {
    const bool unhashable =
        std::any_of(items.begin(), items.end(), [](const Value& x) { return !x.is_hashable(); });
    Value v = seq(std::move(items));
    v.kind_ = Kind::Tuple;
    v.shared_->holds_unhashable = unhashable ? 1 : 0;
    return v;
}

// Keys and values both count toward the depth and the weight; the depth saturates as in
// nesting_of.
Value Value::map(ValueMap entries) {
    Value v;
    std::uint16_t d = 0;
    std::uint64_t sum = 0;
    for (const auto& [k, x] : entries.entries()) {
        d = std::max({d, k.depth(), x.depth()});
        sum += k.weight() + x.weight();
    }
    v.depth_ = d == UINT16_MAX ? d : static_cast<std::uint16_t>(d + 1);
    auto* cell = make_shared_payload<detail::SharedMap>();
    cell->weight = container_weight(sum);
    cell->map = std::move(entries);
    v.kind_ = Kind::Map;
    v.shared_ = cell;
    return v;
}

// No weight or depth is computed for an object; depth_ keeps the value Value() gives it.
Value Value::object(std::shared_ptr<const Object> obj) {
    Value v;
    auto* cell = make_shared_payload<detail::SharedObject>();
    cell->object = std::move(obj);
    v.kind_ = Kind::Object;
    v.shared_ = cell;
    return v;
}

// Frees the payload by kind, each through the path matching how it was allocated; the scalar kinds
// own nothing.
void Value::destroy() noexcept {
    switch (kind_) {
        case Kind::String:
            drop_string_payload(static_cast<detail::SharedString*>(shared_));
            return;
        case Kind::Seq:
        case Kind::Tuple:
            drop_shared_payload(static_cast<detail::SharedItems*>(shared_));
            return;
        case Kind::Map:
            drop_shared_payload(static_cast<detail::SharedMap*>(shared_));
            return;
        case Kind::Object:
            drop_shared_payload(static_cast<detail::SharedObject*>(shared_));
            return;
        default:
            return;
    }
}

std::shared_ptr<const ValueList> Value::items_ptr() const {
    // The pointer owns a reference to this value, which keeps the items alive.
    auto holder = std::make_shared<const Value>(*this);
    // The aliasing constructor makes the result point at the items while sharing ownership of the
    // holder copy.
    return std::shared_ptr<const ValueList>(holder, &holder->items());
}

// Non-numeric kinds give 0.0.
double Value::as_float() const noexcept {
    switch (kind_) {
        case Kind::Float:
            return f_;
        case Kind::Int:
            return static_cast<double>(i_);
        case Kind::UInt:
            return static_cast<double>(u_);
        case Kind::Bool:
            return b_ ? 1.0 : 0.0;
        default:
            return 0.0;
    }
}

// A UInt is always above INT64_MAX and so never zero; an object is always true.
bool Value::truthy() const noexcept {
    switch (kind_) {
        case Kind::Undefined:
        case Kind::None:
            return false;
        case Kind::Bool:
            return b_;
        case Kind::Int:
            return i_ != 0;
        case Kind::UInt:
            return true;
        case Kind::Float:
            return f_ != 0.0;
        case Kind::String:
            return !str().empty();
        case Kind::Seq:
        case Kind::Tuple:
            return !items().empty();
        case Kind::Map:
            return !map_entries().empty();
        case Kind::Object:
            return true;
    }
    return false;
}

namespace {
// Checked before every value is written, so a text outgrows the limit by one value at most.
void throw_if_too_long(const std::string& out) {
    if (out.size() > kMaxSize) {
        throw TextTooLong();
    }
}
}  // namespace

// A string is copied directly, so no length check runs for it here.
std::string Value::to_string() const {
    if (kind_ == Kind::String) {
        return std::string(str());
    }
    std::string out;
    write_string(out);
    return out;
}

// Undefined writes nothing, and strings and objects write their plain text. Every other kind
// writes its repr, so a list of strings prints with quoted items, as in Python.
void Value::write_string(std::string& out) const {
    throw_if_too_long(out);
    switch (kind_) {
        case Kind::Undefined:
            return;
        case Kind::String:
            out += str();
            return;
        case Kind::Object:
            obj().write_string(out);
            return;
        default:
            write_repr(out);
            return;
    }
}

// Each nested item checks the length limit again, so a large container stops growing part way
// through its items.
void Value::write_repr(std::string& out) const {
    throw_if_too_long(out);
    switch (kind_) {
        case Kind::Undefined:
            out += "Undefined";
            return;
        case Kind::None:
            out += "None";
            return;
        case Kind::Bool:
            out += b_ ? "True" : "False";
            return;
        case Kind::Int: {
            // 24 bytes hold the longest int64, which has 20 characters including the sign.
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, i_).ptr;
            out.append(digits, end);
            return;
        }
        case Kind::UInt: {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, u_).ptr;
            out.append(digits, end);
            return;
        }
        case Kind::Float:
            text::write_float_repr(out, f_);
            return;
        case Kind::String:
            if (safe_) {
                out += "Markup(";
                text::write_string_repr(out, str());
                out += ")";
            } else {
                text::write_string_repr(out, str());
            }
            return;
        case Kind::Seq:
        case Kind::Tuple: {
            const bool tup = kind_ == Kind::Tuple;
            out.push_back(tup ? '(' : '[');
            const auto& xs = items();
            for (std::size_t i = 0; i < xs.size(); ++i) {
                if (i) {
                    out += ", ";
                }
                xs[i].write_repr(out);
            }
            // A one-item tuple gets a trailing comma, giving "(1,)" rather than "(1)".
            if (tup && xs.size() == 1) {
                out.push_back(',');
            }
            out.push_back(tup ? ')' : ']');
            return;
        }
        case Kind::Map: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : map_entries().entries()) {
                if (!first) {
                    out += ", ";
                }
                first = false;
                k.write_repr(out);
                out += ": ";
                v.write_repr(out);
            }
            out.push_back('}');
            return;
        }
        case Kind::Object:
            obj().write_repr(out);
            return;
    }
}

// A float on either side compares both as doubles, so Int 1 equals Float 1.0, and a UInt equals a
// float only when its converted double matches.
bool Value::equals(const Value& other) const noexcept {
    if (is_number() && other.is_number()) {
        if (kind_ == Kind::Float || other.kind_ == Kind::Float) {
            return as_float() == other.as_float();
        }
        // The integer kinds share no number, so a `UInt` equals only a `UInt`.
        if (kind_ == Kind::UInt || other.kind_ == Kind::UInt) {
            return kind_ == other.kind_ && u_ == other.u_;
        }
        return as_int() == other.as_int();
    }
    if (kind_ != other.kind_) {
        return false;
    }
    // A value is equal to itself (Python compares items by identity first), whatever its size.
    if (is_shared() && shared_ == other.shared_) {
        return true;
    }
    switch (kind_) {
        case Kind::Undefined:
        case Kind::None:
            return true;
        case Kind::String:
            return text::equal(str(), other.str());
        case Kind::Seq:
        case Kind::Tuple: {
            const auto& a = items();
            const auto& b = other.items();
            if (a.size() != b.size()) {
                return false;
            }
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!a[i].equals(b[i])) {
                    return false;
                }
            }
            return true;
        }
        case Kind::Map: {
            const auto& a = map_entries();
            const auto& b = other.map_entries();
            if (a.size() != b.size()) {
                return false;
            }
            for (const auto& [k, v] : a.entries()) {
                // Map equality ignores order: each key of this map is looked up in the other, and
                // the equal sizes rule out extra keys.
                const Value* w = b.find(k);
                if (!w || !v.equals(*w)) {
                    return false;
                }
            }
            return true;
        }
        case Kind::Object:
            // Objects are equal only when they are the same object.
            return &obj() == &other.obj();
        default:
            return false;
    }
}

// A NaN compares as neither below nor above anything and so gives 0. A UInt is above every Int,
// because a UInt is always above INT64_MAX.
Result<int> Value::compare(const Value& other) const {
    if (is_number() && other.is_number()) {
        if (kind_ == Kind::Float || other.kind_ == Kind::Float) {
            const double a = as_float();
            const double b = other.as_float();
            return a < b ? -1 : (a > b ? 1 : 0);
        }
        // A `UInt` lies above every `Int`.
        if (kind_ == Kind::UInt || other.kind_ == Kind::UInt) {
            if (kind_ != other.kind_) {
                return kind_ == Kind::UInt ? 1 : -1;
            }
            return u_ < other.u_ ? -1 : (u_ > other.u_ ? 1 : 0);
        }
        const auto a = as_int();
        const auto b = other.as_int();
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (kind_ == Kind::String && other.kind_ == Kind::String) {
        // Strings compare byte by byte, not by code point or locale.
        const int c = str().compare(other.str());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // The first unequal pair decides: [1, 2] against [1, 3] gives -1. When one is a prefix of the
    // other, the shorter comes first: [1] against [1, 2] gives -1. A list against a tuple falls
    // through to the error, and an error from comparing items passes up unchanged.
    if (is_sequence() && kind_ == other.kind_) {
        const auto& a = items();
        const auto& b = other.items();
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (a[i].equals(b[i])) {
                continue;
            }
            return a[i].compare(b[i]);
        }
        return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
    }
    return fail(
        ErrorKind::InvalidOperation,
        fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(), other.type_name()));
}

namespace {

// Resolves a Python index (negative counts from the end) against a length.
bool resolve_index(const Value& key, std::size_t len, std::size_t& out) {
    if (key.kind() != Value::Kind::Int && key.kind() != Value::Kind::Bool) {
        return false;
    }
    std::int64_t i = key.as_int();
    if (i < 0) {
        i += static_cast<std::int64_t>(len);
    }
    if (i < 0 || static_cast<std::uint64_t>(i) >= len) {
        return false;
    }
    out = static_cast<std::size_t>(i);
    return true;
}

}  // namespace

// Only Undefined fails; a missing key, a bad index or an unsupported kind gives a default Value().
Result<Value> Value::get_item(const Value& key) const {
    switch (kind_) {
        case Kind::Undefined:
            return fail(ErrorKind::UndefinedError);
        case Kind::Map: {
            const Value* v = map_entries().find(key);
            return v ? *v : Value();
        }
        case Kind::Seq:
        case Kind::Tuple: {
            std::size_t i = 0;
            if (resolve_index(key, items().size(), i)) {
                return items()[i];
            }
            return Value();
        }
        case Kind::String: {
            if (key.kind() != Kind::Int && key.kind() != Kind::Bool) {
                return Value();
            }
            // A string is indexed by code point, not by byte, so a two-byte character comes back
            // whole as a one-character string.
            const auto cps = text::code_points(str());
            std::size_t i = 0;
            if (!resolve_index(key, cps.size(), i)) {
                return Value();
            }
            std::string out;
            text::append_utf8(out, cps[i]);
            return Value::from_string(out);
        }
        case Kind::Object:
            if (key.kind() == Kind::String) {
                return obj().get_attr(key.str());
            }
            return Value();
        default:
            return Value();
    }
}

Value Value::get_attr(std::string_view name) const {
    switch (kind_) {
        case Kind::Map: {
            const Value* v = map_entries().find(name);
            return v ? *v : Value();
        }
        case Kind::Object:
            return obj().get_attr(name);
        case Kind::Tuple:
            // `groupby` yields (grouper, list) pairs that also answer to these names.
            if (items().size() == 2 && (name == "grouper" || name == "list")) {
                return items()[name == "grouper" ? 0 : 1];
            }
            return Value();
        case Kind::Bool:
        case Kind::Int:
        case Kind::UInt:
            // Python's int attributes (a bool answers as its int).
            if (name == "real" || name == "numerator") {
                // A bool answers as its int, so True.real is Int 1.
                return kind_ == Kind::Bool ? from_int(as_int()) : *this;
            }
            if (name == "imag" || name == "denominator") {
                return from_int(name == "imag" ? 0 : 1);
            }
            return Value();
        case Kind::Float:
            if (name == "real" || name == "imag") {
                return from_float(name == "real" ? f_ : 0.0);
            }
            return Value();
        default:
            return Value();
    }
}

// UInt reports "int" like Int; an object names its own type.
std::string_view Value::type_name() const noexcept {
    switch (kind_) {
        case Kind::Undefined:
            return "Undefined";
        case Kind::None:
            return "NoneType";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
        case Kind::UInt:
            return "int";
        case Kind::Float:
            return "float";
        case Kind::String:
            return "str";
        case Kind::Seq:
            return "list";
        case Kind::Tuple:
            return "tuple";
        case Kind::Map:
            return "dict";
        case Kind::Object:
            return obj().type_name();
    }
    return "object";
}

// Lists and maps are never hashable; a tuple relies on the flag set when it was built.
bool Value::is_hashable() const noexcept {
    switch (kind_) {
        case Kind::Seq:
        case Kind::Map:
            return false;
        case Kind::Tuple:
            return shared_->holds_unhashable == 0;
        default:
            return true;
    }
}

namespace {
// Tuples hash by their first parts in preorder only: equal tuples agree on them, and a tuple
// built by repeated doubling hashes in bounded time.
constexpr std::size_t kHashedParts = 64;

// The budget is shared across nested tuples: each part takes one, including a nested tuple itself.
// So ((1, 2), 3) uses four of the 64.
std::size_t hash_parts(const Value& tuple, std::size_t& budget) noexcept {
    std::size_t h = 0x345678;
    for (const auto& x : tuple.items()) {
        if (budget == 0) {
            break;
        }
        --budget;
        h = h * 1000003u ^ (x.kind() == Value::Kind::Tuple ? hash_parts(x, budget) : x.hash());
    }
    return h;
}
}  // namespace

// Bool and Int hash alike, so True and 1, which are equal, hash alike as map keys.
std::size_t Value::hash() const noexcept {
    switch (kind_) {
        case Kind::Undefined:
            return 0x9e37;
        case Kind::None:
            return 0x51ed;
        case Kind::Bool:
        case Kind::Int:
            return std::hash<std::int64_t>{}(as_int());
        case Kind::UInt:
            // Hashed as the float it converts to, which is what it equals when it equals a float.
            return std::hash<double>{}(static_cast<double>(u_));
        case Kind::Float: {
            const double f = f_;
            // An integral float inside the int64 range hashes as that int, so 2.0 and 2 match. The
            // bound 9.2e18 lies below 2^63, which keeps the cast defined.
            if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 9.2e18) {
                return std::hash<std::int64_t>{}(static_cast<std::int64_t>(f));
            }
            return std::hash<double>{}(f);
        }
        case Kind::String:
            return hash_text(str());
        case Kind::Tuple: {
            std::size_t budget = kHashedParts;
            return hash_parts(*this, budget);
        }
        case Kind::Object:
            // Objects hash by address, as equals compares them by identity.
            return std::hash<const void*>{}(&obj());
        default:
            return 0;
    }
}

namespace {
// Maps of up to eight entries have no index and are searched by scanning.
constexpr std::size_t kIndexThreshold = 8;
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Spreads a hash over the slots (integers hash to themselves).
std::size_t slot_of(std::size_t hash, std::size_t mask) {
    // The hash is multiplied by a 64-bit odd constant, and the bits from 32 upward, masked to the
    // table size, pick the slot.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// A slot stores this tag (the hash's upper 32 bits) in its upper half and the entry position plus
// one in its lower half, so a slot of 0 means empty.
std::uint64_t tag_of(std::size_t hash) {
    return static_cast<std::uint64_t>(hash) >> 32 << 32;
}
}  // namespace

namespace {
// The position of the entry whose key `matches`, found by scanning (no index) or by probing the
// index from the slot of `hash`; kNotFound when there is none.
template <class Matches>
std::size_t find_entry(const ValueMap::EntryList& entries, const std::vector<std::uint64_t>& slots,
                       std::size_t hash, Matches matches) {
    if (slots.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (matches(entries[i].first)) {
                return i;
            }
        }
        return kNotFound;
    }
    const std::size_t mask = slots.size() - 1;
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t i = slot_of(hash, mask);; i = (i + 1) & mask) {
        const std::uint64_t slot = slots[i];
        if (slot == 0) {
            return kNotFound;
        }
        const std::size_t pos = static_cast<std::uint32_t>(slot) - 1;
        if ((slot & ~0xFFFFFFFFull) == tag && matches(entries[pos].first)) {
            return pos;
        }
    }
}
}  // namespace

std::size_t ValueMap::find_pos(const Value& key, std::size_t hash) const {
    return find_entry(entries_, slots_, hash, [&key](const Value& k) { return k.equals(key); });
}

std::size_t ValueMap::find_text(std::string_view key, std::size_t hash) const {
    return find_entry(entries_, slots_, hash,
                      [key](const Value& k) { return k.is_string() && text::equal(k.str(), key); });
}

// Unhashable keys are never indexed and never found. The key is hashed only when an index exists.
const Value* ValueMap::find(const Value& key) const {
    if (!key.is_hashable()) {
        return nullptr;
    }
    const auto pos = find_pos(key, slots_.empty() ? 0 : key.hash());
    return pos == kNotFound ? nullptr : &entries_[pos].second;
}

const Value* ValueMap::find(std::string_view key) const {
    const auto pos = find_text(key, slots_.empty() ? 0 : hash_text(key));
    return pos == kNotFound ? nullptr : &entries_[pos].second;
}

const Value* ValueMap::find(std::string_view key, std::size_t hash) const {
    const auto pos = find_text(key, hash);
    return pos == kNotFound ? nullptr : &entries_[pos].second;
}

// position is a hint from an earlier lookup: when the entry there holds the key, no hash probe is
// made. On a probe hit the hint is updated; on a miss it is left unchanged.
const Value* ValueMap::find(std::string_view key, std::size_t hash, std::uint32_t& position) const {
    if (position < entries_.size()) {
        const Value& k = entries_[position].first;
        if (k.is_string() && text::equal(k.str(), key)) {
            return &entries_[position].second;
        }
    }
    const auto pos = find_text(key, hash);
    if (pos == kNotFound) {
        return nullptr;
    }
    position = static_cast<std::uint32_t>(pos);
    return &entries_[pos].second;
}

// Keys are not checked for duplicates, so the caller must pass distinct keys.
ValueMap ValueMap::from_distinct(EntryList entries) {
    ValueMap map;
    map.entries_ = std::move(entries);
    if (map.entries_.size() > kIndexThreshold) {
        map.rebuild_index();
    }
    return map;
}

// An existing key keeps its place and only its value is replaced, so insertion order holds. The
// index appears at the ninth entry (capacity 32) and is rebuilt when entries × 2 exceeds the
// slots: at 17 entries 34 > 32, so it grows to 64.
void ValueMap::insert_or_assign(Value key, Value value) {
    const std::size_t hash = key.is_hashable() && !slots_.empty() ? key.hash() : 0;
    if (key.is_hashable()) {
        if (const auto pos = find_pos(key, hash); pos != kNotFound) {
            entries_[pos].second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (slots_.empty()) {
        if (entries_.size() > kIndexThreshold) {
            rebuild_index();
        }
    } else if (entries_.size() * 2 > slots_.size()) {
        rebuild_index();
    } else {
        index(entries_.size() - 1, hash);
    }
}

// Linear probing from the hash's slot to the first empty one; the load rule in insert_or_assign
// guarantees there is one.
void ValueMap::index(std::size_t pos, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_of(hash, mask);
    while (slots_[i] != 0) {
        i = (i + 1) & mask;
    }
    slots_[i] = tag_of(hash) | static_cast<std::uint64_t>(pos + 1);
}

// The capacity is a power of two, at least 16 and at least twice the entries, so masking works as
// a modulo: 9 entries give 32 and 20 give 64.
void ValueMap::rebuild_index() {
    std::size_t capacity = 16;
    while (capacity < entries_.size() * 2) {
        capacity *= 2;
    }
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // Unhashable keys are never found, so they need no slot.
        if (entries_[i].first.is_hashable()) {
            index(i, entries_[i].first.hash());
        }
    }
}

// By default an object has no attributes and every name gives a default Value().
Value Object::get_attr(std::string_view) const {
    return Value();
}

Result<Value> Object::call(State&, const Args&) const {
    return fail(ErrorKind::InvalidOperation, fmt::format("'{}' object is not callable", type_name()));
}

// An attribute that is an object is called with the same state and arguments. Anything else fails,
// e.g. "Foo has no method named bar".
Result<Value> Object::call_method(State& state, std::string_view name, const Args& args) const {
    const Value attr = get_attr(name);
    if (attr.kind() == Value::Kind::Object) {
        return attr.obj().call(state, args);
    }
    return fail(ErrorKind::UnknownMethod, fmt::format("{} has no method named {}", type_name(), name));
}

// By default the plain text is the repr, "<type object>".
void Object::write_string(std::string& out) const {
    write_repr(out);
}

void Object::write_repr(std::string& out) const {
    out += fmt::format("<{} object>", type_name());
}

}  // namespace zelk::jinja
