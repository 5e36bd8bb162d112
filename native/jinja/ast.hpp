// The compiled form of a template: expression and statement nodes owned by their program.
// Names view the program's source, so a program is never moved once parsed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "jinja/jinja.hpp"
#include "jinja/text.hpp"

namespace zelk::jinja::detail {

// Bump allocation for the nodes of one program: a few blocks instead of an allocation per node.
// Objects that need destroying are destroyed with the arena, in reverse order.
class Arena {
  public:
    explicit Arena(std::size_t first_block = 4096) : next_block_(first_block) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    template <class T, class... A>
    T* make(A&&... args) {
        T* item = new (allocate(sizeof(T), alignof(T))) T(std::forward<A>(args)...);
        if constexpr (!std::is_trivially_destructible_v<T>) {
            cleanups_.push_back({item, [](void* p) { static_cast<T*>(p)->~T(); }});
        }
        return item;
    }

    // A copy of `items` in the arena.
    template <class T>
    std::span<const T> copy(std::span<const T> items) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        if (items.empty()) {
            return {};
        }
        void* to = allocate(items.size_bytes(), alignof(T));
        std::memcpy(to, items.data(), items.size_bytes());
        return {static_cast<const T*>(to), items.size()};
    }

    // Sizes the first block, before anything is allocated (a guess from the source size).
    void expect(std::size_t bytes) { next_block_ = std::clamp<std::size_t>(bytes, 4096, kLargestBlock); }

  private:
    static constexpr std::size_t kLargestBlock = 64 * 1024;
    void* allocate(std::size_t size, std::size_t align) {
        const std::size_t pad = (0 - reinterpret_cast<std::uintptr_t>(cursor_)) & (align - 1);
        if (pad + size <= left_) [[likely]] {
            std::byte* at = cursor_ + pad;
            cursor_ = at + size;
            left_ -= pad + size;
            return at;
        }
        return allocate_in_new_block(size, align);
    }
    void* allocate_in_new_block(std::size_t size, std::size_t align);

    struct Cleanup {
        void* item;
        void (*destroy)(void*);
    };
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* cursor_ = nullptr;
    std::size_t left_ = 0;
    std::size_t next_block_;
    std::vector<Cleanup> cleanups_;
};

// A name as written, with its hash (`hash_text`), so that names compare by hash first.
struct Name {
    std::string_view text;
    std::size_t hash = 0;

    Name() = default;
    explicit Name(std::string_view name) : text(name), hash(hash_text(name)) {}
    bool operator==(const Name& other) const noexcept {
        return hash == other.hash && text::equal(text, other.text);
    }
};

enum class ExprKind : std::uint8_t {
    Const,
    Name,
    List,
    Tuple,
    Dict,     // args alternate key, value
    GetAttr,  // a.name
    GetItem,  // a[b]
    Slice,    // a[args0:args1:args2], null parts omitted
    Call,     // a(args, kwargs, star_args, star_kwargs)
    Filter,   // a|name(args, kwargs); a is null inside filter blocks
    Test,     // a is [not] name(args)
    Neg,
    Pos,
    Not,
    Binary,  // a op b
    And,
    Or,
    Compare,  // a (ops[i].op ops[i].operand)...
    Cond,     // b if a else c (c may be null)
    Concat,   // args joined with ~
};

class Vm;
// Built-in filters and tests, resolved once at compile time.
using BuiltinFilter = Result<Value> (*)(Vm& vm, const Value& value, const Args& args);
using BuiltinTest = Result<bool> (*)(Vm& vm, const Value& value, const Args& args);

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr;

struct KeywordArg {
    std::string_view name;
    Expr* value = nullptr;
};

struct Comparison {
    CmpOp op = CmpOp::Eq;
    Expr* operand = nullptr;
};

struct Expr {
    ExprKind kind;
    std::uint8_t op = 0;  // BinOp, or 1 for a negated test
    std::uint32_t line = 0;
    const Value* value = nullptr;  // Const
    Name name;                     // Name, GetAttr, Filter, Test
    Expr* a = nullptr;
    Expr* b = nullptr;
    Expr* c = nullptr;
    std::span<Expr* const> args;
    std::span<const KeywordArg> kwargs;
    Expr* star_args = nullptr;    // call arguments `*seq`
    Expr* star_kwargs = nullptr;  // call arguments `**map`
    std::span<const Comparison> ops;
    BuiltinFilter filter_fn = nullptr;  // for Filter nodes not overridden by the environment
    BuiltinTest test_fn = nullptr;      // for Test nodes not overridden by the environment
    // GetAttr: where the name was found in the last map read here, tried first next time. Renders
    // on other threads may update it too: it is only a guess, checked before it is used.
    mutable std::atomic<std::uint32_t> position{0};
};

enum class StmtKind : std::uint8_t {
    Data,
    Output,
    If,
    For,
    Set,
    SetBlock,
    With,
    Macro,
    CallBlock,
    FilterBlock,
    Include,
    Import,
    FromImport,
    Extends,
    Block,
    AutoEscape,
    Do,
    Break,
    Continue,
};

struct Stmt;

struct Param {
    Name name;
    Expr* default_value = nullptr;  // null when required
};

// A macro or caller signature and what its body uses.
struct Signature {
    std::span<const Param> params;
    bool uses_caller = false;
    bool uses_varargs = false;
    bool uses_kwargs = false;
};

struct Assignment {
    Expr* target = nullptr;
    Expr* value = nullptr;
};

struct ImportedName {
    Name name;
    Name alias;
};

struct Stmt {
    StmtKind kind;
    bool recursive = false;       // for
    bool uses_loop = false;       // for: its body may read `loop` (see the parser's `note_name`)
    bool ignore_missing = false;  // include
    bool with_context = false;    // include / import
    bool scoped = false;          // block
    bool required = false;        // block
    std::uint32_t line = 0;
    std::string_view text;  // Data text, block name
    Name name;              // macro name, import alias
    Expr* expr = nullptr;   // condition, iterable, value, template name, call
    Expr* expr2 = nullptr;  // loop filter
    Expr* target = nullptr;
    std::span<Stmt* const> body;
    std::span<Stmt* const> else_body;
    std::span<const Assignment> assigns;  // with
    std::span<Expr* const> filters;       // set block / filter block chain
    std::span<const ImportedName> names;  // from-import
    Signature sig;
};

struct Program : std::enable_shared_from_this<Program> {
    std::string name;
    // The text the tree views: `kept_source`, or the caller's own text for a template that
    // lives only while its caller holds that text.
    std::string_view source;
    std::string kept_source;
    AutoEscape auto_escape;
    Arena arena;
    std::span<Stmt* const> body;
    std::map<std::string_view, const Stmt*> blocks;
};

// Where an expression sits. Jinja2 resolves the filters and tests of a conditional expression
// or an `if` statement (its conditions and branches) only when they run, up to the next
// construct that opens a scope of its own: loop bodies and filters, macros, call and filter
// blocks, block `set`, `with` bodies, blocks and `autoescape`.
enum class Reach : std::uint8_t { Always, Conditional };

// Calls `visit(expr, reach)` for every expression under `body`, subexpressions included (the
// targets of assignments excepted). Walks with an explicit stack: left-deep chains such as
// `x|f|f|f...` are as long as the source allows.
template <class Visit>
void for_each_expr(std::span<Stmt* const> body, Visit&& visit) {
    struct Item {
        const Stmt* stmt;
        const Expr* expr;
        Reach reach;
    };
    std::vector<Item> stack;
    stack.reserve(64);
    auto push_body = [&](std::span<Stmt* const> stmts, Reach reach) {
        for (auto it = stmts.rbegin(); it != stmts.rend(); ++it) {
            stack.push_back({*it, nullptr, reach});
        }
    };
    auto push_expr = [&](const Expr* e, Reach reach) {
        if (e) {
            stack.push_back({nullptr, e, reach});
        }
    };
    push_body(body, Reach::Always);
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (const Expr* e = item.expr) {
            visit(e, item.reach);
            const Reach inner = e->kind == ExprKind::Cond ? Reach::Conditional : item.reach;
            for (const Expr* x : {e->a, e->b, e->c, e->star_args, e->star_kwargs}) {
                push_expr(x, inner);
            }
            for (const Expr* x : e->args) {
                push_expr(x, inner);
            }
            for (const auto& kw : e->kwargs) {
                push_expr(kw.value, inner);
            }
            for (const auto& cmp : e->ops) {
                push_expr(cmp.operand, inner);
            }
            continue;
        }
        const Stmt* s = item.stmt;
        const Reach here = item.reach;
        switch (s->kind) {
            case StmtKind::If:
                push_expr(s->expr, Reach::Conditional);
                push_body(s->body, Reach::Conditional);
                push_body(s->else_body, Reach::Conditional);
                break;
            case StmtKind::For:
                push_expr(s->expr, here);
                push_expr(s->expr2, Reach::Always);
                push_body(s->body, Reach::Always);
                push_body(s->else_body, Reach::Always);
                break;
            case StmtKind::With:
                for (const auto& a : s->assigns) {
                    push_expr(a.value, here);
                }
                push_body(s->body, Reach::Always);
                break;
            case StmtKind::Macro:
            case StmtKind::CallBlock:
                push_expr(s->expr, here);
                for (const auto& p : s->sig.params) {
                    push_expr(p.default_value, Reach::Always);
                }
                push_body(s->body, Reach::Always);
                break;
            case StmtKind::SetBlock:
            case StmtKind::FilterBlock:
                for (const Expr* f : s->filters) {
                    push_expr(f, Reach::Always);
                }
                push_body(s->body, Reach::Always);
                break;
            case StmtKind::Block:
            case StmtKind::AutoEscape:
                push_expr(s->expr, Reach::Always);
                push_body(s->body, Reach::Always);
                break;
            default:
                push_expr(s->expr, here);
                break;
        }
    }
}

// Parses `program.source` into `program` under the environment's syntax and whitespace options,
// and resolves its built-in filters and tests: an unknown one is an error where it is always
// reached (under a condition it fails only when it runs, as in Jinja2).
Result<void> parse_program(Program& program, const Environment& env);

}  // namespace zelk::jinja::detail
