/*
 * Turns a template's source into a tree of statements and expressions stored in the program's
 * arena. `parse_program` trims one trailing newline unless the environment keeps it, then
 * tokenizes with the environment's delimiters and whitespace options. It then runs the
 * recursive-descent `Parser`, which checks for unknown filters and tests afterwards only if it saw
 * an unresolved name. Parsing functions report failure by returning `Failure`, which converts to
 * null, false or empty while the parser keeps the `Error`; `TRY` and `TRY_LET` pass that failure
 * upward. List items gather on per-type stacks through `Collect` and are copied into the arena
 * once complete. While parsing, the parser also records which macros read `caller`, `varargs` or
 * `kwargs`, which loops need a loop object, and which `loop` assignments are forbidden.
 */
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "jinja/ast.hpp"
#include "jinja/lexer.hpp"
#include "jinja/vm.hpp"

namespace zelk::jinja::detail {

// Runs the registered cleanups in reverse order of registration, so later objects are destroyed
// before earlier ones; the blocks themselves are released afterwards, when the `blocks_` member is
// destroyed.
Arena::~Arena() {
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) {
        it->destroy(it->item);
    }
}

// Called when the current block cannot hold a request. The new block has at least `size + align`
// bytes, which leaves room for the request after up to `align - 1` bytes of alignment padding. For
// example, if `next_block_` is 4096 and the request is 10000 bytes aligned to 16, the block gets
// 10016 bytes.
void* Arena::allocate_in_new_block(std::size_t size, std::size_t align) {
    // Blocks double up to 64 KiB: small templates use one or two, large ones few.
    const std::size_t block = std::max(size + align, next_block_);
    // The doubling applies to the next block, not this one, and the cap keeps a large template
    // from asking for ever larger blocks.
    next_block_ = std::min(next_block_ * 2, kLargestBlock);
    // The storage is left uninitialised because the arena hands out raw bytes. Earlier blocks stay
    // in `blocks_`, so pointers already handed out remain valid.
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
    cursor_ = blocks_.back().get();
    left_ = block;
    // Retries through the ordinary path, so cursor alignment and the `left_` bookkeeping stay in
    // one place.
    return allocate(size, align);
}

namespace {

// A parsing function that fails returns a Failure, which reads as null, false or empty as its
// result type needs; the error is kept by the parser. Results thus return in registers.
struct Failure {
    // Converts to a null pointer of any type, so functions returning `Expr*` or `Stmt*` fail with
    // `return Failure{}`.
    template <class T>
    operator T*() const noexcept {
        return nullptr;
    }
    // Lets `bool` parsing helpers fail the same way.
    operator bool() const noexcept { return false; }
    // Gives an empty optional, for results such as `Body` or `std::optional<Name>`.
    template <class T>
    operator std::optional<T>() const noexcept {
        return std::nullopt;
    }
};

// Lets `TRY_LET` use one spelling for both kinds of result: a pointer passes through unchanged.
template <class T>
T* unwrap(T* p) {
    return p;
}
template <class T>
T unwrap(std::optional<T>&& o) {
    // Reached only after `TRY_LET` has tested the optional, so the dereference always finds a
    // value.
    return *o;
}

// Returns from the enclosing function when `expr` (a result) failed.
#define TRY(expr)         \
    if (!(expr)) {        \
        return Failure{}; \
    }

// Declares `var` as the value of a result, or returns from the enclosing function when it failed.
#define TRY_LET(var, expr)       \
    auto var##_result_ = (expr); \
    if (!var##_result_) {        \
        return Failure{};        \
    }                            \
    auto var = unwrap(std::move(var##_result_))

// Names a token for error messages. End markers and literal kinds get a phrase; any other token,
// such as a name or an operator, is quoted by its text, so a `)` token reads as ')'.
std::string describe(const Token& t) {
    switch (t.kind) {
        case Tok::Eof:
            return "end of template";
        case Tok::BlockEnd:
            return "end of statement block";
        case Tok::VarEnd:
            return "end of print statement";
        case Tok::BlockBegin:
            return "begin of statement block";
        case Tok::VarBegin:
            return "begin of print statement";
        case Tok::String:
            return "string";
        case Tok::Int:
            return "integer";
        case Tok::Float:
            return "float";
        case Tok::Data:
            return "template data";
        default:
            return fmt::format("'{}'", t.text);
    }
}

// Items of the lists being parsed, on one stack per item type: lists nest, so each is a run at
// the top of its stack until it is copied into the program's arena.
template <class T>
class Collect {
  public:
    // Records the shared stack's height, so every item pushed through this object forms a run
    // starting at `start_`. Nested lists of the same item type share the stack, and scope nesting
    // ensures inner runs end before outer ones resume.
    explicit Collect(std::vector<T>& stack) : stack_(stack), start_(stack.size()) {}
    Collect(const Collect&) = delete;
    Collect& operator=(const Collect&) = delete;
    // Truncates the stack back to where this list began, on success and on failure alike, so an
    // abandoned list leaves nothing behind for the enclosing one.
    ~Collect() { stack_.resize(start_); }

    void push(T item) { stack_.push_back(item); }
    // Counts only this list's items, not those of enclosing lists below `start_`.
    std::size_t size() const { return stack_.size() - start_; }
    bool empty() const { return stack_.size() == start_; }
    const T& operator[](std::size_t i) const { return stack_[start_ + i]; }
    // Copies the run into the arena before the destructor shrinks the stack, so the returned span
    // outlives this object.
    std::span<const T> copy_to(Arena& arena) const {
        return arena.copy(std::span<const T>(stack_.data() + start_, size()));
    }

  private:
    // The per-type stack shared with every other `Collect` of the same item type.
    std::vector<T>& stack_;
    // Index of this list's first item on `stack_`.
    std::size_t start_;
};

// The binary operators by precedence, loosest first; `not` sits between `and` and comparisons.
enum Level : int { kOr, kAnd, kNot, kCompare, kAdd, kConcat, kMul, kPow, kUnary };

// Recursive descent over the token list, following Jinja2's grammar and precedence.
class Parser {
  public:
    // Takes ownership of the token list. It reserves 64 entries on the expression and statement
    // stacks so that common nesting does not reallocate them.
    Parser(Program& p, const Environment& env, std::vector<Token> tokens)
        : p_(p), env_(env), toks_(std::move(tokens)) {
        expr_stack_.reserve(64);
        stmt_stack_.reserve(64);
    }

    // Parses the whole template as one body with no end tags, so only the end of the template
    // stops it. On failure `error_` holds the reason, to be fetched with `take_error`.
    bool run() {
        TRY_LET(body, subparse({}));
        p_.body = body;
        return true;
    }

    // The error of a failed run.
    Error take_error() { return std::move(*error_); }

    // Whether a filter or test names neither a registered nor a built-in one.
    bool any_unknown() const { return any_unknown_; }

  private:
    using Exp = Expr*;
    using Body = std::optional<std::span<Stmt* const>>;

    // `i_` never passes the last token because `next` stops there.
    const Token& cur() const { return toks_[i_]; }
    // Peeks one token ahead; at the last token it returns that token again instead of reading past
    // the list.
    const Token& look() const { return toks_[std::min(i_ + 1, toks_.size() - 1)]; }
    // At the last token this does nothing, so a parser stuck at the end keeps seeing that token
    // rather than running off the list.
    void next() {
        if (i_ + 1 < toks_.size()) {
            ++i_;
        }
    }
    bool is_op(Op op) const { return cur().op() == op; }
    bool is_kw(Kw kw) const { return cur().kw() == kw; }
    // Consumes the token only when it matches, and reports whether it did; `skip_kw` below works
    // the same way for keywords.
    bool skip_op(Op op) {
        if (is_op(op)) {
            next();
            return true;
        }
        return false;
    }
    bool skip_kw(Kw kw) {
        if (is_kw(kw)) {
            next();
            return true;
        }
        return false;
    }

    // Locates the error at the current token's line.
    Failure error(std::string msg) { return error_at(std::move(msg), cur().line); }
    // Builds a syntax error located by template name and line and stores it, replacing any earlier
    // one. It returns `Failure` so that callers can write `return error_at(...)` whatever their
    // result type.
    Failure error_at(std::string msg, std::uint32_t line) {
        Error e(ErrorKind::SyntaxError, std::move(msg));
        e.set_location(p_.name, line);
        error_.emplace(std::move(e));
        return Failure{};
    }
    // For example, meeting `)` where a name is required gives "unexpected ')', expected name".
    Failure unexpected(std::string_view expected) {
        return error(fmt::format("unexpected {}, expected {}", describe(cur()), expected));
    }

    // `shown` is only the operator's spelling for the message; the check itself uses `op`.
    bool expect_op(Op op, std::string_view shown) {
        if (!skip_op(op)) {
            return unexpected(fmt::format("'{}'", shown));
        }
        return true;
    }
    // Accepts any `Name` token, including keyword spellings, since keywords also arrive as `Name`
    // tokens (as `parse_statement` relies on).
    std::optional<Name> expect_name() {
        if (cur().kind != Tok::Name) {
            return unexpected("name");
        }
        const Name n(cur().text);
        next();
        return n;
    }
    // Used after each statement's head and after end tags to require the closing `%}`.
    bool expect_block_end() {
        if (cur().kind != Tok::BlockEnd) {
            return unexpected("end of statement block");
        }
        next();
        return true;
    }

    // Guards every recursive production: hostile nesting ends in an error, not a stack overflow.
    struct Depth {
        Parser& p;
        // Counts the recursive frames now open. Because the count rises before `too_deep` is
        // asked, up to `kMaxNesting` nested frames are allowed, and the destructor undoes the
        // count on every return path.
        explicit Depth(Parser& parser) : p(parser) { ++p.depth_; }
        ~Depth() { --p.depth_; }
        bool too_deep() const { return p.depth_ > kMaxNesting; }
    };
    // Reports a limit error rather than a syntax error, located at the current token.
    Failure too_deep() {
        Error e(ErrorKind::LimitExceeded, "template nesting too deep");
        e.set_location(p_.name, cur().line);
        error_.emplace(std::move(e));
        return Failure{};
    }

    // Every node lives in the program's arena, so it outlives the parser and is never freed one by
    // one.
    Expr* node(ExprKind kind, std::uint32_t line) {
        Expr* e = p_.arena.make<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }
    // The value is placed in the arena as well, and the node points to it.
    Expr* constant(Value value, std::uint32_t line) {
        Expr* e = node(ExprKind::Const, line);
        e->value = p_.arena.make<Value>(std::move(value));
        return e;
    }
    Stmt* stmt(StmtKind kind, std::uint32_t line) {
        Stmt* s = p_.arena.make<Stmt>();
        s->kind = kind;
        s->line = line;
        return s;
    }

    // Parses template nodes until a block tag whose name is in `ends` (left as current token).
    Body subparse(std::initializer_list<Kw> ends) {
        // Bodies nest through statements, so each nested body counts as one level of depth.
        Depth d(*this);
        if (d.too_deep()) {
            return too_deep();
        }
        // The statements of this body; nested bodies push above them on the same stack.
        Collect<Stmt*> body(stmt_stack_);
        while (true) {
            const Token& t = cur();
            switch (t.kind) {
                // At the top level (no `ends`), the end of the template closes the body normally.
                // Inside a tag it means an end tag is missing, and the error names the first
                // allowed end; an unclosed `for` reports 'endfor'.
                case Tok::Eof:
                    if (ends.size() != 0) {
                        return error(fmt::format("unexpected end of template, expected '{}'",
                                                 keyword_text(*ends.begin())));
                    }
                    return body.copy_to(p_.arena);
                // Literal text between tags becomes a `Data` statement holding the token's text.
                case Tok::Data: {
                    Stmt* s = stmt(StmtKind::Data, t.line);
                    s->text = t.text;
                    body.push(s);
                    next();
                    break;
                }
                // `{{ ... }}` accepts conditionals and bare tuples, so `{{ a, b }}` prints a
                // tuple; it must be closed by the end of the print statement.
                case Tok::VarBegin: {
                    Stmt* s = stmt(StmtKind::Output, t.line);
                    next();
                    TRY_LET(e, parse_tuple(true, {}, false));
                    if (cur().kind != Tok::VarEnd) {
                        return unexpected("end of print statement");
                    }
                    next();
                    s->expr = e;
                    body.push(s);
                    break;
                }
                // `look` reads the tag name without consuming it. On a matching end only the `{%`
                // is consumed, so the caller finds the end's name as the current token and decides
                // what follows.
                case Tok::BlockBegin: {
                    const Kw name = look().kw();
                    for (const Kw end : ends) {
                        if (name == end) {
                            next();
                            return body.copy_to(p_.arena);
                        }
                    }
                    // Skips `{%`, so `parse_statement` starts at the tag name.
                    next();
                    TRY_LET(s, parse_statement());
                    body.push(s);
                    break;
                }
                // Any other token cannot appear between tags and print statements.
                default:
                    return unexpected("template data");
            }
        }
    }

    // Parses a body up to one of `ends`; consumes the end tag's name and, if `drop`, the rest.
    Body statements(std::initializer_list<Kw> ends, bool drop) {
        // On return the current token is the name of whichever end tag stopped the body.
        TRY_LET(body, subparse(ends));
        // current token is the end name
        if (drop) {
            next();
            TRY(expect_block_end());
        }
        return body;
    }

    // After the body of an `if` or `for`: `{% else %}` and its body up to `end`, or `end` itself.
    bool parse_else(Stmt* s, Kw end) {
        // The current token is the name that ended the body. On `else`, the else body runs up to
        // `end` and that end tag is consumed.
        if (skip_kw(Kw::Else)) {
            TRY(expect_block_end());
            TRY_LET(els, statements({end}, true));
            s->else_body = els;
            return true;
        }
        // Otherwise the body stopped at `end` itself: `for` allows only `endfor` besides `else`,
        // and `if` handles `elif` before calling this. So the name is skipped and `%}` required.
        next();
        return expect_block_end();
    }

    // Dispatches on the tag name, which is still the current token; each handler consumes the name
    // itself.
    Stmt* parse_statement() {
        const Token& t = cur();
        if (t.kind != Tok::Name) {
            return error("tag name expected");
        }
        const auto line = t.line;
        switch (t.kw()) {
            case Kw::For:
                return parse_for(line);
            case Kw::If:
                return parse_if(line);
            case Kw::Set:
                return parse_set(line);
            case Kw::Macro:
                return parse_macro(line);
            case Kw::Call:
                return parse_call_block(line);
            case Kw::Filter:
                return parse_filter_block(line);
            case Kw::With:
                return parse_with(line);
            case Kw::Include:
                return parse_include(line);
            case Kw::Import:
                return parse_import(line);
            case Kw::From:
                return parse_from(line);
            case Kw::Extends:
                return parse_expression_statement(StmtKind::Extends, line, false);
            case Kw::Block:
                return parse_block(line);
            // `autoescape` takes one expression, then a body up to `endautoescape`.
            case Kw::Autoescape: {
                next();
                Stmt* s = stmt(StmtKind::AutoEscape, line);
                TRY_LET(e, parse_expression(true));
                s->expr = e;
                return finish_body(s, Kw::Endautoescape);
            }
            case Kw::Do:
                return parse_expression_statement(StmtKind::Do, line, true);
            case Kw::Print:
                return parse_expression_statement(StmtKind::Output, line, true);
            // Macros, call blocks and blocks reset `loop_depth_` to zero, so a loop outside them
            // does not make `break` valid inside them.
            case Kw::Break:
            case Kw::Continue: {
                if (loop_depth_ == 0) {
                    return error(fmt::format("'{}' outside of a loop", t.text));
                }
                const StmtKind kind = t.kw() == Kw::Break ? StmtKind::Break : StmtKind::Continue;
                next();
                return finish(stmt(kind, line));
            }
            // A stray end tag also lands here, because `subparse` stops only at the ends it was
            // given; `{% endif %}` with no open `if` gives "unknown statement endif".
            default:
                return error(fmt::format("unknown statement {}", t.text));
        }
    }

    // `extends`, `do` and `print`: the name, one expression (a tuple where allowed), the end.
    Stmt* parse_expression_statement(StmtKind kind, std::uint32_t line, bool tuple) {
        // Skips the tag name. `extends` takes a single expression, while `do` and `print` take a
        // tuple, so `{% print a, b %}` prints a tuple.
        next();
        Stmt* s = stmt(kind, line);
        TRY_LET(e, tuple ? parse_tuple(true, {}, false) : parse_expression(true));
        s->expr = e;
        return finish(s);
    }

    // Requires `%}` after a statement that has no body.
    Stmt* finish(Stmt* s) {
        TRY(expect_block_end());
        return s;
    }

    // Requires `%}` after the head, then reads the body up to the single end tag `end` and
    // consumes that tag.
    Stmt* finish_body(Stmt* s, Kw end) {
        TRY(expect_block_end());
        TRY_LET(body, statements({end}, true));
        s->body = body;
        return s;
    }

    // The counter is taken before the target is noted, so `{% for loop in x %}` is caught by the
    // check at the end as well as assignments in the body.
    Stmt* parse_for(std::uint32_t line) {
        next();
        Stmt* s = stmt(StmtKind::For, line);
        const std::size_t loop_assignments = loop_assignments_;
        // The target stops before `in`; for example, `for k, v in items` gives a tuple of two
        // names.
        TRY_LET(target, parse_assign_target({Kw::In}));
        note_target(target);
        s->target = target;
        if (!skip_kw(Kw::In)) {
            return unexpected("'in'");
        }
        // The iterable is parsed without inline conditionals, so a following `if` starts the
        // filter clause, and `recursive` ends the tuple. `for x in a, b` iterates a tuple.
        TRY_LET(iter, parse_tuple(false, {Kw::Recursive}, false));
        s->expr = iter;
        // The optional filter condition goes into `expr2`.
        if (skip_kw(Kw::If)) {
            TRY_LET(cond, parse_expression(true));
            s->expr2 = cond;
        }
        s->recursive = skip_kw(Kw::Recursive);
        TRY(expect_block_end());
        // The loop is made visible before its body so that `break`, `continue` and `loop` inside
        // it can find it. Both counters are restored before the failure check, so a failed body
        // leaves them balanced.
        ++loop_depth_;
        loops_.push_back(s);
        auto body = statements({Kw::Endfor, Kw::Else}, false);
        loops_.pop_back();
        --loop_depth_;
        if (!body) {
            return Failure{};
        }
        s->body = *body;
        // The else body is parsed after the loop is popped, so it is not inside this loop: `break`
        // there needs an outer loop.
        TRY(parse_else(s, Kw::Endfor));
        // Anywhere in a loop, even in a nested block, `loop` is the loop's own.
        if (loop_assignments_ != loop_assignments) {
            return error_at("can't assign to special loop variable in for-loop target", line);
        }
        return s;
    }

    // Each `elif` becomes a nested `If` stored as the one-item else body of the previous branch.
    // `if a / elif b / else` becomes If(a, else: [If(b, else: ...)]), and `root` is the outermost
    // node.
    Stmt* parse_if(std::uint32_t line) {
        next();
        Stmt* root = stmt(StmtKind::If, line);
        Stmt* s = root;
        while (true) {
            TRY_LET(cond, parse_tuple(false, {}, false));
            s->expr = cond;
            TRY(expect_block_end());
            TRY_LET(body, statements({Kw::Elif, Kw::Else, Kw::Endif}, false));
            s->body = body;
            if (!is_kw(Kw::Elif)) {
                TRY(parse_else(s, Kw::Endif));
                return root;
            }
            // The line is read before `next` consumes the `elif` name.
            Stmt* elif = stmt(StmtKind::If, cur().line);
            next();
            s->else_body = p_.arena.copy(std::span<Stmt* const>(&elif, 1));
            s = elif;
        }
    }

    // The target is noted before the two forms are told apart, so both `set loop = 1` and `set
    // loop %}...` count.
    Stmt* parse_set(std::uint32_t line) {
        next();
        TRY_LET(target, parse_assign_target({}, true));
        note_target(target);
        // `set x = expr` assigns directly. Otherwise the body up to `endset` is captured,
        // optionally through a filter chain, as in `{% set x | upper %}...{% endset %}`.
        if (skip_op(Op::Assign)) {
            Stmt* s = stmt(StmtKind::Set, line);
            s->target = target;
            TRY_LET(e, parse_tuple(true, {}, false));
            s->expr = e;
            return finish(s);
        }
        Stmt* s = stmt(StmtKind::SetBlock, line);
        s->target = target;
        if (skip_op(Op::Pipe)) {
            TRY_LET(filters, parse_filter_chain());
            s->filters = filters;
        }
        return finish_body(s, Kw::Endset);
    }

    // `name(args)|name2...` after a leading pipe (or at the start of a filter block).
    std::optional<std::span<Expr* const>> parse_filter_chain() {
        Collect<Expr*> chain(expr_stack_);
        while (true) {
            TRY_LET(f, parse_one_filter(nullptr));
            chain.push(f);
            if (!skip_op(Op::Pipe)) {
                return chain.copy_to(p_.arena);
            }
        }
    }

    // Reads `(a, b=1,)`; a trailing comma is allowed. A repeated name is found by a linear scan,
    // and once one parameter has a default every later one needs one, so `(a=1, b)` fails.
    bool parse_signature(Signature& sig) {
        TRY(expect_op(Op::LParen, "("));
        Collect<Param> params(param_stack_);
        bool seen_default = false;
        while (!is_op(Op::RParen)) {
            if (!params.empty()) {
                TRY(expect_op(Op::Comma, ","));
                if (is_op(Op::RParen)) {
                    break;
                }
            }
            TRY_LET(n, expect_name());
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (params[i].name == n) {
                    return error(fmt::format("duplicate argument '{}' in macro definition", n.text));
                }
            }
            Expr* def = nullptr;
            if (skip_op(Op::Assign)) {
                TRY_LET(e, parse_expression(true));
                def = e;
                seen_default = true;
            } else if (seen_default) {
                return error("non-default argument follows default argument");
            }
            params.push(Param{n, def});
        }
        // Consumes `)`.
        next();
        sig.params = params.copy_to(p_.arena);
        return true;
    }

    // The body of a macro or call block, recording in `sig` whether it refers to `caller`,
    // `varargs` or `kwargs` (see `note_name`).
    Stmt* parse_callable_body(Stmt* s, Kw end) {
        const auto saved = loop_depth_;
        loop_depth_ = 0;
        callables_.push_back(Callable{&s->sig, s->kind == StmtKind::Macro, true});
        auto done = finish_body(s, end);
        callables_.pop_back();
        loop_depth_ = saved;
        return done;
    }

    // A name read in the body of a macro or call block counts for it, and for the blocks around
    // it up to the innermost macro: a macro's body includes the call blocks in it but not the
    // macros defined in it (nor their defaults). A loop object is made only for loops whose
    // body may read it: through the name `loop`, or `self` (a scoped block sees the loop), or
    // statements that hand the locals on (see `note_locals_passed`).
    void note_name(const Name& name) {
        // `loop` and `self` do not touch signature flags; they only mark the open loops as needing
        // a loop object.
        if (text::equal(name.text, "loop") || text::equal(name.text, "self")) {
            note_locals_passed();
            return;
        }
        // A pointer to the `Signature` flag that this name sets; any other name changes nothing.
        bool Signature::*flag = nullptr;
        if (text::equal(name.text, "caller")) {
            flag = &Signature::uses_caller;
        } else if (text::equal(name.text, "varargs")) {
            flag = &Signature::uses_varargs;
        } else if (text::equal(name.text, "kwargs")) {
            flag = &Signature::uses_kwargs;
        } else {
            return;
        }
        // Walks from the innermost callable outward, setting the flag on each body being parsed
        // and stopping at the first macro. `caller` in a call block inside macro `m` marks both
        // the call block and `m`. While `m`'s defaults are parsed, its entry has `in_body` false,
        // so nothing is marked and the walk stops there.
        for (auto it = callables_.rbegin(); it != callables_.rend(); ++it) {
            if (it->in_body) {
                it->sig->*flag = true;
            }
            if (it->is_macro) {
                return;
            }
        }
    }

    // Includes, imports and blocks run code that sees the locals around them, `loop` included.
    void note_locals_passed() {
        // Marks every open loop, outer ones included, not only the innermost.
        for (Stmt* loop : loops_) {
            loop->uses_loop = true;
        }
    }

    // The barrier is popped before the signature's result is checked, so `callables_` stays
    // balanced when the signature fails.
    Stmt* parse_macro(std::uint32_t line) {
        next();
        Stmt* s = stmt(StmtKind::Macro, line);
        TRY_LET(n, expect_name());
        s->name = n;
        // The defaults belong to no body: a barrier until the body starts.
        callables_.push_back(Callable{&s->sig, true, false});
        const bool sig = parse_signature(s->sig);
        callables_.pop_back();
        TRY(sig);
        return parse_callable_body(s, Kw::Endmacro);
    }

    // `{% call(x) m() %}`: an optional signature for the caller, then an expression that must come
    // out as a call. `{% call m %}` fails with "expected call" at the statement's line.
    Stmt* parse_call_block(std::uint32_t line) {
        next();
        Stmt* s = stmt(StmtKind::CallBlock, line);
        if (is_op(Op::LParen)) {
            TRY(parse_signature(s->sig));
        }
        TRY_LET(call, parse_expression(true));
        if (call->kind != ExprKind::Call) {
            return error_at("expected call", line);
        }
        s->expr = call;
        return parse_callable_body(s, Kw::Endcall);
    }

    // `{% filter upper|trim %}`: a filter chain applied to the body up to `endfilter`.
    Stmt* parse_filter_block(std::uint32_t line) {
        next();
        Stmt* s = stmt(StmtKind::FilterBlock, line);
        TRY_LET(filters, parse_filter_chain());
        s->filters = filters;
        return finish_body(s, Kw::Endfilter);
    }

    // Reads comma-separated `target = value` pairs until `%}`, so a bare `{% with %}` is allowed.
    // Targets are not counted by `note_target`, and values are single expressions, not tuples.
    Stmt* parse_with(std::uint32_t line) {
        next();
        Stmt* s = stmt(StmtKind::With, line);
        Collect<Assignment> assigns(assign_stack_);
        while (cur().kind != Tok::BlockEnd) {
            if (!assigns.empty()) {
                TRY(expect_op(Op::Comma, ","));
            }
            TRY_LET(t, parse_assign_target({}));
            TRY(expect_op(Op::Assign, "="));
            TRY_LET(v, parse_expression(true));
            assigns.push(Assignment{t, v});
        }
        s->assigns = assigns.copy_to(p_.arena);
        return finish_body(s, Kw::Endwith);
    }

    // `with context` / `without context`; returns whether one was present.
    bool parse_context(Stmt* s) {
        // Both words are required; a `with` not followed by `context` is left in place. The two
        // `next` calls consume both words.
        if ((is_kw(Kw::With) || is_kw(Kw::Without)) && look().kw() == Kw::Context) {
            s->with_context = is_kw(Kw::With);
            next();
            next();
            return true;
        }
        return false;
    }

    // The start of `include`, `import` and `from`: the tag name, then the template's name.
    Stmt* parse_load(StmtKind kind, std::uint32_t line) {
        // Loops are marked before anything else, since the loaded template runs with the
        // surrounding locals.
        note_locals_passed();
        next();
        Stmt* s = stmt(kind, line);
        TRY_LET(e, parse_expression(true));
        s->expr = e;
        return s;
    }

    // `ignore missing` must come before the context clause. Context is on unless `without context`
    // follows.
    Stmt* parse_include(std::uint32_t line) {
        TRY_LET(s, parse_load(StmtKind::Include, line));
        if (is_kw(Kw::Ignore) && look().kw() == Kw::Missing) {
            next();
            next();
            s->ignore_missing = true;
        }
        s->with_context = true;
        parse_context(s);
        return finish(s);
    }

    Stmt* parse_import(std::uint32_t line) {
        TRY_LET(s, parse_load(StmtKind::Import, line));
        // `import` requires `as name` to bind the loaded template.
        if (!skip_kw(Kw::As)) {
            return unexpected("'as'");
        }
        TRY_LET(n, expect_name());
        s->name = n;
        parse_context(s);
        return finish(s);
    }

    // Reads `from t import a, b as c with context`.
    Stmt* parse_from(std::uint32_t line) {
        TRY_LET(s, parse_load(StmtKind::FromImport, line));
        if (!skip_kw(Kw::Import)) {
            return unexpected("'import'");
        }
        Collect<ImportedName> names(import_stack_);
        while (true) {
            if (!names.empty()) {
                TRY(expect_op(Op::Comma, ","));
            }
            // Each item must start with a name. The context check comes first, so a trailing comma
            // before `with context` is accepted.
            if (cur().kind != Tok::Name) {
                return unexpected("name");
            }
            if (parse_context(s)) {
                break;
            }
            TRY_LET(n, expect_name());
            // Names starting with `_` cannot be imported.
            if (n.text.starts_with("_")) {
                return error("names starting with an underline can not be imported");
            }
            Name alias = n;
            if (skip_kw(Kw::As)) {
                TRY_LET(a, expect_name());
                alias = a;
            }
            names.push(ImportedName{n, alias});
            // The list ends at a context clause or when no comma follows; `finish` then requires
            // `%}`.
            if (parse_context(s) || !is_op(Op::Comma)) {
                break;
            }
        }
        s->names = names.copy_to(p_.arena);
        return finish(s);
    }

    // Blocks see the locals around them, so the open loops are marked first.
    Stmt* parse_block(std::uint32_t line) {
        note_locals_passed();
        next();
        Stmt* s = stmt(StmtKind::Block, line);
        TRY_LET(n, expect_name());
        s->text = n.text;
        // `scoped` and `required` may appear in any order, and repeating one is accepted.
        while (true) {
            if (skip_kw(Kw::Scoped)) {
                s->scoped = true;
            } else if (skip_kw(Kw::Required)) {
                s->required = true;
            } else {
                break;
            }
        }
        TRY(expect_block_end());
        const auto saved = loop_depth_;
        // A loop outside the block does not count for `break` inside it. The depth is restored
        // before the failure check.
        loop_depth_ = 0;
        auto body = subparse({Kw::Endblock});
        loop_depth_ = saved;
        if (!body) {
            return Failure{};
        }
        // Skips `endblock`. A name after it is optional but must match, as in `{% endblock content
        // %}` closing block `content`.
        next();
        if (cur().kind == Tok::Name) {
            if (cur().text != s->text) {
                return error(fmt::format("mismatching name of endblock: expected '{}'", s->text));
            }
            next();
        }
        TRY(expect_block_end());
        s->body = *body;
        // Registers the block by name. Nested blocks were registered while the body was parsed, so
        // they enter the map before this one. A repeated name fails at the second block's opening
        // line.
        if (!p_.blocks.emplace(s->text, s).second) {
            return error_at(fmt::format("block '{}' defined twice", s->text), line);
        }
        return s;
    }

    // Assignment targets: names, tuples of names (optionally parenthesised); with `namespaces`
    // (`set`), also namespace attributes `ns.attr` outside parentheses.
    Exp parse_assign_target(std::initializer_list<Kw> extra_end, bool namespaces = false) {
        // No inline conditionals, no required parentheses, and items restricted to assignable
        // targets.
        return parse_tuple(false, extra_end, false, true, namespaces);
    }

    // One item of an assignment target.
    Exp parse_target_item(bool namespaces) {
        // `ns.attr` is recognised only with `namespaces` and a name directly followed by `.`; it
        // becomes GetAttr(Name ns, attr), and `ns` counts as a name read.
        if (namespaces && cur().kind == Tok::Name && look().op() == Op::Dot) {
            Expr* target = node(ExprKind::GetAttr, cur().line);
            Expr* base = node(ExprKind::Name, cur().line);
            base->name = Name(cur().text);
            note_name(base->name);
            next();
            next();
            TRY_LET(attr, expect_name());
            target->a = base;
            target->name = attr;
            return target;
        }
        // Parentheses reach `parse_tuple` as ordinary expressions, so what they hold is checked by
        // `can_assign`; a namespace attribute inside them is rejected there. Literals are rejected
        // too: `set 1 = x`, or `true` parsed as a constant.
        TRY_LET(t, parse_primary());
        if (!can_assign(t)) {
            return error("can't assign to this expression");
        }
        return t;
    }

    // Counts a `for` or `set` target that names `loop` (`with` targets are parameters instead).
    void note_target(const Expr* t) {
        // Only `for` and `set` call this; the count is compared by `parse_for` around a whole
        // loop.
        if (assigns_loop(t)) {
            ++loop_assignments_;
        }
    }

    // Looks through nested tuples, so `for a, (b, loop) in x` is caught.
    static bool assigns_loop(const Expr* e) {
        if (e->kind == ExprKind::Name) {
            return e->name.text == "loop";
        }
        return std::ranges::any_of(e->args, assigns_loop);
    }

    // Only names and tuples of them, nested to any depth. The empty tuple `()` has no items and
    // passes.
    static bool can_assign(const Expr* e) {
        if (e->kind == ExprKind::Name) {
            return true;
        }
        if (e->kind == ExprKind::Tuple) {
            for (const Expr* x : e->args) {
                if (!can_assign(x)) {
                    return false;
                }
            }
            return true;
        }
        return false;
    }

    // Ends a tuple at the delimiters, `)`, the end of the template, or one of the caller's
    // keywords, such as `in` for a `for` target or `recursive` for its iterable.
    bool is_tuple_end(std::initializer_list<Kw> extra_end) const {
        const Token& t = cur();
        if (t.kind == Tok::VarEnd || t.kind == Tok::BlockEnd || t.kind == Tok::Eof || t.op() == Op::RParen) {
            return true;
        }
        if (t.kind == Tok::Name) {
            for (const Kw kw : extra_end) {
                if (t.kw() == kw) {
                    return true;
                }
            }
        }
        return false;
    }

    // `simplified`: the items of an assignment target (`namespaces` as there) instead of expressions.
    Exp parse_tuple(bool with_condexpr, std::initializer_list<Kw> extra_end, bool explicit_parens,
                    bool simplified = false, bool namespaces = false) {
        // The tuple node takes the line of its first token.
        const auto line = cur().line;
        Collect<Expr*> items(expr_stack_);
        bool is_tuple = false;
        while (true) {
            // After an item, only a comma may continue the list. An end token right after a comma
            // closes a tuple with a trailing comma, so `a,` is a one-item tuple.
            if (!items.empty()) {
                TRY(expect_op(Op::Comma, ","));
            }
            if (is_tuple_end(extra_end)) {
                break;
            }
            TRY_LET(e, simplified ? parse_target_item(namespaces) : parse_expression(with_condexpr));
            items.push(e);
            if (is_op(Op::Comma)) {
                is_tuple = true;
            } else {
                break;
            }
        }
        // One item without a comma is returned as itself, so `(a)` is just `a`. No items gives an
        // empty tuple only inside parentheses, as in `()`; elsewhere, such as `{{ }}`, it is an
        // error.
        if (!is_tuple) {
            if (!items.empty()) {
                return items[0];
            }
            if (!explicit_parens) {
                return error(fmt::format("expected an expression, got {}", describe(cur())));
            }
        }
        Expr* t = node(ExprKind::Tuple, line);
        t->args = items.copy_to(p_.arena);
        return t;
    }

    Exp parse_expression(bool with_condexpr) {
        // Expressions nest through parentheses, calls and subscripts, so each entry is one level
        // of depth.
        Depth d(*this);
        if (d.too_deep()) {
            return too_deep();
        }
        return with_condexpr ? parse_condexpr() : parse_binary(kOr);
    }

    // `x if c else y` becomes Cond(a=c, b=x, c=y). The else branch is parsed by recursion, so `a
    // if b else c if d else e` gives Cond(b, a, Cond(d, c, e)). Without `else`, `c` keeps whatever
    // `node` left there.
    Exp parse_condexpr() {
        TRY_LET(left, parse_binary(kOr));
        while (is_kw(Kw::If)) {
            const auto line = cur().line;
            next();
            TRY_LET(cond, parse_binary(kOr));
            Expr* c = node(ExprKind::Cond, line);
            c->a = cond;
            c->b = left;
            if (skip_kw(Kw::Else)) {
                // The recursion here bypasses `parse_expression`, so it keeps its own depth guard.
                Depth d(*this);
                if (d.too_deep()) {
                    return too_deep();
                }
                TRY_LET(other, parse_condexpr());
                c->c = other;
            }
            left = c;
        }
        return left;
    }

    // The binary operator at the current token: its node kind and level.
    struct Operator {
        ExprKind kind;
        Level level;
        // Read only for `ExprKind::Binary`; other kinds keep this default.
        BinOp op = BinOp::Add;  // for ExprKind::Binary
    };
    // Operator tokens are tried first, and comparison operators map to Compare. Tokens with no
    // operator fall through to the keywords, where `not` counts only when followed by `in`, so in
    // `a not b` the expression ends at `not`.
    std::optional<Operator> binary_operator() const {
        switch (cur().op()) {
            case Op::Add:
                return Operator{ExprKind::Binary, kAdd, BinOp::Add};
            case Op::Sub:
                return Operator{ExprKind::Binary, kAdd, BinOp::Sub};
            case Op::Tilde:
                return Operator{ExprKind::Concat, kConcat};
            case Op::Mul:
                return Operator{ExprKind::Binary, kMul, BinOp::Mul};
            case Op::Div:
                return Operator{ExprKind::Binary, kMul, BinOp::Div};
            case Op::FloorDiv:
                return Operator{ExprKind::Binary, kMul, BinOp::FloorDiv};
            case Op::Mod:
                return Operator{ExprKind::Binary, kMul, BinOp::Mod};
            case Op::Pow:
                return Operator{ExprKind::Binary, kPow, BinOp::Pow};
            case Op::None:
                break;
            default:
                return comparison() ? std::optional(Operator{ExprKind::Compare, kCompare}) : std::nullopt;
        }
        switch (cur().kw()) {
            case Kw::Or:
                return Operator{ExprKind::Or, kOr};
            case Kw::And:
                return Operator{ExprKind::And, kAnd};
            case Kw::In:
                return Operator{ExprKind::Compare, kCompare};
            case Kw::Not:
                return look().kw() == Kw::In ? std::optional(Operator{ExprKind::Compare, kCompare})
                                             : std::nullopt;
            default:
                return std::nullopt;
        }
    }

    // The comparison operator at the current token (`not in` is two tokens).
    std::optional<CmpOp> comparison() const {
        // `in` and `not in` are keywords rather than operator tokens; `parse_comparisons` consumes
        // both tokens of `not in`.
        switch (cur().op()) {
            case Op::Eq:
                return CmpOp::Eq;
            case Op::Ne:
                return CmpOp::Ne;
            case Op::Lt:
                return CmpOp::Lt;
            case Op::Le:
                return CmpOp::Le;
            case Op::Gt:
                return CmpOp::Gt;
            case Op::Ge:
                return CmpOp::Ge;
            default:
                break;
        }
        if (is_kw(Kw::In)) {
            return CmpOp::In;
        }
        if (is_kw(Kw::Not) && look().kw() == Kw::In) {
            return CmpOp::NotIn;
        }
        return std::nullopt;
    }

    // Operators binding at least as tightly as `min`, by precedence climbing; every level is
    // left-associative (Jinja2 parses 2 ** 3 ** 2 as (2 ** 3) ** 2). Comparisons chain into one
    // node, as do `~` joins.
    Exp parse_binary(Level min) {
        // Compare and concat nodes take the line where their left operand started; binary nodes
        // take their operator's line.
        const auto start_line = cur().line;
        Expr* left = nullptr;
        // A prefix `not` is allowed only when the caller accepts that loose a level, and its
        // operand is parsed at `kNot`. So `not a == b` gives Not(a == b), while `not a and b`
        // gives And(Not a, b).
        if (min <= kNot && is_kw(Kw::Not)) {
            const auto line = cur().line;
            next();
            Depth d(*this);
            if (d.too_deep()) {
                return too_deep();
            }
            TRY_LET(inner, parse_binary(kNot));
            left = node(ExprKind::Not, line);
            left->a = inner;
        } else {
            TRY_LET(operand, parse_unary(true));
            left = operand;
        }
        while (const std::optional<Operator> op = binary_operator()) {
            // An operator looser than `min` ends this call and is left for a caller at a lower
            // level.
            if (op->level < min) {
                break;
            }
            // Comparison and concatenation consume their whole chain at once: `a < b < c` gives
            // one Compare node with two operators.
            if (op->kind == ExprKind::Compare) {
                TRY_LET(e, parse_comparisons(left, start_line));
                left = e;
            } else if (op->kind == ExprKind::Concat) {
                TRY_LET(e, parse_concat(left, start_line));
                left = e;
            } else {
                const auto line = cur().line;
                next();
                // The right side is parsed one level tighter, which makes each level
                // left-associative: in `a - b - c` the inner call stops at the second `-`, giving
                // (a - b) - c. For `**`, `kPow + 1` is `kUnary`, which accepts no binary operator.
                TRY_LET(right, parse_binary(static_cast<Level>(op->level + 1)));
                Expr* e = node(op->kind, line);
                if (op->kind == ExprKind::Binary) {
                    e->op = static_cast<std::uint8_t>(op->op);
                }
                e->a = left;
                e->b = right;
                left = e;
            }
        }
        return left;
    }

    // Each right operand is parsed at `kAdd`, so `a < b + 1 < c` gives Compare(a, [(<, b + 1), (<,
    // c)]).
    Exp parse_comparisons(Expr* first, std::uint32_t line) {
        Collect<Comparison> ops(comparison_stack_);
        while (const std::optional<CmpOp> op = comparison()) {
            if (*op == CmpOp::NotIn) {
                next();
            }
            next();
            TRY_LET(right, parse_binary(kAdd));
            ops.push(Comparison{*op, right});
        }
        Expr* e = node(ExprKind::Compare, line);
        e->a = first;
        e->ops = ops.copy_to(p_.arena);
        return e;
    }

    // Parts are parsed at `kMul`, so `~` binds tighter than `+`. `a ~ b + c` gives Concat[a, b],
    // and then `parse_binary` adds `+ c` to that concatenation.
    Exp parse_concat(Expr* first, std::uint32_t line) {
        Collect<Expr*> parts(expr_stack_);
        parts.push(first);
        while (skip_op(Op::Tilde)) {
            TRY_LET(right, parse_binary(kMul));
            parts.push(right);
        }
        Expr* e = node(ExprKind::Concat, line);
        e->args = parts.copy_to(p_.arena);
        return e;
    }

    Exp parse_unary(bool with_filter) {
        Depth d(*this);
        if (d.too_deep()) {
            return too_deep();
        }
        const auto line = cur().line;
        Expr* e = nullptr;
        // The operand of `-` or `+` is parsed without filters, and filters then apply to the
        // signed result: `-x|abs` is (-x)|abs. Because `parse_binary` applies `**` after this, `-2
        // ** 2` is (-2) ** 2.
        if (is_op(Op::Sub) || is_op(Op::Add)) {
            const bool neg = is_op(Op::Sub);
            next();
            TRY_LET(inner, parse_unary(false));
            e = node(neg ? ExprKind::Neg : ExprKind::Pos, line);
            e->a = inner;
        } else {
            TRY_LET(primary, parse_primary());
            e = primary;
        }
        // Subscripts and calls come first; in the filter stage that follows, `|f`, `is test` and
        // further calls apply to the whole result.
        TRY_LET(post, parse_trailers(e, Trailers::Postfix));
        return with_filter ? parse_trailers(post, Trailers::Filters) : post;
    }

    Exp parse_primary() {
        Depth d(*this);
        if (d.too_deep()) {
            return too_deep();
        }
        const Token& t = cur();
        const auto line = t.line;
        switch (t.kind) {
            // `true`, `false` and `none` become constants. Every other name, including other
            // keyword spellings, becomes a Name node and is passed to `note_name`.
            case Tok::Name: {
                Expr* e = nullptr;
                switch (t.kw()) {
                    case Kw::True:
                    case Kw::False:
                        e = constant(Value::from_bool(t.kw() == Kw::True), line);
                        break;
                    case Kw::None:
                        e = constant(Value::none(), line);
                        break;
                    default:
                        e = node(ExprKind::Name, line);
                        e->name = Name(t.text);
                        note_name(e->name);
                }
                next();
                return e;
            }
            case Tok::String: {
                // Adjacent string literals are joined into one constant, so `"a" "b"` gives "ab";
                // a lone literal is used without building a copy.
                if (look().kind != Tok::String) {
                    Expr* e = constant(Value::from_string(t.str), line);
                    next();
                    return e;
                }
                std::string s(t.str);
                next();
                while (cur().kind == Tok::String) {
                    s += cur().str;
                    next();
                }
                return constant(Value::from_string(s), line);
            }
            case Tok::Int: {
                Expr* e = constant(Value::from_int(t.i), line);
                next();
                return e;
            }
            case Tok::Float: {
                Expr* e = constant(Value::from_float(t.f), line);
                next();
                return e;
            }
            case Tok::Op:
                if (t.op() == Op::LParen) {
                    next();
                    // Parentheses allow inline conditionals and an empty tuple: `()` is a tuple
                    // with no items, `(a,)` a tuple of one, and `(a)` just `a`.
                    TRY_LET(e, parse_tuple(true, {}, true));
                    TRY(expect_op(Op::RParen, ")"));
                    return e;
                }
                if (t.op() == Op::LBracket) {
                    return parse_list();
                }
                if (t.op() == Op::LBrace) {
                    return parse_dict();
                }
                break;
            default:
                break;
        }
        return error(fmt::format("unexpected {}", describe(t)));
    }

    // `[a, b]` or `{k: v}`: items separated by commas, one trailing comma allowed, up to `close`;
    // `item` parses one item into `items`.
    template <class Item>
    Exp parse_display(ExprKind kind, Op close, Item&& item) {
        // The node takes the line of the opening bracket, and `next` consumes that bracket. A
        // trailing comma is allowed, as in `[1, 2,]`.
        Expr* e = node(kind, cur().line);
        next();
        Collect<Expr*> items(expr_stack_);
        while (!is_op(close)) {
            if (!items.empty()) {
                TRY(expect_op(Op::Comma, ","));
                if (is_op(close)) {
                    break;
                }
            }
            TRY(item(items));
        }
        // Consumes the closing bracket.
        next();
        e->args = items.copy_to(p_.arena);
        return e;
    }

    Exp parse_list() {
        return parse_display(ExprKind::List, Op::RBracket, [&](Collect<Expr*>& items) -> bool {
            TRY_LET(item, parse_expression(true));
            items.push(item);
            return true;
        });
    }

    Exp parse_dict() {
        // Keys and values are stored alternately in one list: `{a: 1, b: 2}` gives [a, 1, b, 2].
        return parse_display(ExprKind::Dict, Op::RBrace, [&](Collect<Expr*>& items) -> bool {
            TRY_LET(key, parse_expression(true));
            TRY(expect_op(Op::Colon, ":"));
            TRY_LET(value, parse_expression(true));
            items.push(key);
            items.push(value);
            return true;
        });
    }

    // What follows an operand: subscripts and calls (`postfix`), or else filters, tests and calls
    // (the filter part of a unary expression).
    enum class Trailers { Postfix, Filters };
    // Calls are accepted in both stages. `.` and `[` are accepted only in the postfix stage, so in
    // the filter stage they end the trailers.
    Exp parse_trailers(Expr* e, Trailers which) {
        const bool filters = which == Trailers::Filters;
        while (true) {
            Exp next_e = nullptr;
            if (!filters && (is_op(Op::Dot) || is_op(Op::LBracket))) {
                next_e = parse_subscript(e);
            } else if (filters && skip_op(Op::Pipe)) {
                next_e = parse_one_filter(e);
            } else if (filters && is_kw(Kw::Is)) {
                next_e = parse_test(e);
            } else if (is_op(Op::LParen)) {
                next_e = parse_call(e);
            } else {
                return e;
            }
            TRY(next_e);
            e = next_e;
        }
    }

    Exp parse_subscript(Expr* base) {
        const auto line = cur().line;
        // `.name` gives an attribute access, and `.0` gives an item access with an integer key.
        if (skip_op(Op::Dot)) {
            const Token& t = cur();
            if (t.kind == Tok::Name) {
                Expr* e = node(ExprKind::GetAttr, line);
                e->a = base;
                e->name = Name(t.text);
                next();
                return e;
            }
            if (t.kind == Tok::Int) {
                Expr* key = constant(Value::from_int(t.i), line);
                next();
                Expr* e = node(ExprKind::GetItem, line);
                e->a = base;
                e->b = key;
                return e;
            }
            return error("expected name or number");
        }
        next();  // [
        Collect<Expr*> parts(expr_stack_);
        // Comma-separated parts up to `]`.
        while (!is_op(Op::RBracket)) {
            if (!parts.empty()) {
                TRY(expect_op(Op::Comma, ","));
            }
            TRY_LET(p, parse_subscribed());
            parts.push(p);
        }
        next();
        // A single slice becomes the node itself, with the base stored in its `a`. A single
        // expression becomes the key. Several parts become a tuple key, as in `x[1, 2]`, and `x[]`
        // gets an empty tuple key.
        if (parts.size() == 1 && parts[0]->kind == ExprKind::Slice) {
            parts[0]->a = base;
            return parts[0];
        }
        Expr* e = node(ExprKind::GetItem, line);
        e->a = base;
        if (parts.size() == 1) {
            e->b = parts[0];
        } else {
            Expr* t = node(ExprKind::Tuple, line);
            t->args = parts.copy_to(p_.arena);
            e->b = t;
        }
        return e;
    }

    // Reads a plain expression or a slice with up to three bounds. Omitted bounds stay null, so
    // the list always has three entries; `x[1::2]` gives [1, null, 2].
    Exp parse_subscribed() {
        const auto line = cur().line;
        Expr* bounds[3] = {nullptr, nullptr, nullptr};
        if (!is_op(Op::Colon)) {
            TRY_LET(e, parse_expression(true));
            if (!is_op(Op::Colon)) {
                return e;
            }
            bounds[0] = e;
        }
        next();  // :
        // The stop bound is absent when the next token is `:`, `]` or `,`, as in `a:` or `::2`.
        if (!is_op(Op::Colon) && !is_op(Op::RBracket) && !is_op(Op::Comma)) {
            TRY_LET(stop, parse_expression(true));
            bounds[1] = stop;
        }
        if (skip_op(Op::Colon)) {
            if (!is_op(Op::RBracket) && !is_op(Op::Comma)) {
                TRY_LET(step, parse_expression(true));
                bounds[2] = step;
            }
        }
        Expr* s = node(ExprKind::Slice, line);
        s->args = p_.arena.copy(std::span<Expr* const>(bounds, 3));
        return s;
    }

    // Positional arguments, then at most one `*seq`, keywords (not after `**`), at most one `**map`.
    bool parse_call_args(Expr* e) {
        const auto line = cur().line;
        // Errors from this lambda are located at the line of the `(`.
        auto invalid = [&] { return error_at("invalid syntax for function call expression", line); };
        next();  // (
        Collect<Expr*> args(expr_stack_);
        Collect<KeywordArg> kwargs(kwarg_stack_);
        bool first = true;
        while (!is_op(Op::RParen)) {
            if (!first) {
                TRY(expect_op(Op::Comma, ","));
                if (is_op(Op::RParen)) {
                    break;
                }
            }
            first = false;
            Expr** star = nullptr;
            // `*seq` is allowed once and not after `**map`, and `**map` is allowed once. `star`
            // points straight at the node's field that receives the expression.
            if (is_op(Op::Mul)) {
                if (e->star_args || e->star_kwargs) {
                    return invalid();
                }
                star = &e->star_args;
            } else if (is_op(Op::Pow)) {
                if (e->star_kwargs) {
                    return invalid();
                }
                star = &e->star_kwargs;
            }
            if (star) {
                next();
                TRY_LET(v, parse_expression(true));
                *star = v;
            } else if (cur().kind == Tok::Name && look().op() == Op::Assign) {
                const auto key = cur().text;
                if (e->star_kwargs) {
                    return invalid();
                }
                for (std::size_t i = 0; i < kwargs.size(); ++i) {
                    if (kwargs[i].name == key) {
                        return error(fmt::format("keyword argument repeated: {}", key));
                    }
                }
                next();
                next();
                TRY_LET(v, parse_expression(true));
                kwargs.push(KeywordArg{key, v});
            } else {
                // A positional argument after any keyword or star is invalid, so `f(a=1, 2)` and
                // `f(*x, 2)` fail, while `f(*x, a=1)` is accepted.
                if (!kwargs.empty() || e->star_args || e->star_kwargs) {
                    return invalid();
                }
                TRY_LET(v, parse_expression(true));
                args.push(v);
            }
        }
        // Consumes `)`.
        next();
        e->args = args.copy_to(p_.arena);
        e->kwargs = kwargs.copy_to(p_.arena);
        return true;
    }

    Exp parse_call(Expr* callee) {
        Expr* e = node(ExprKind::Call, cur().line);
        e->a = callee;
        TRY(parse_call_args(e));
        return e;
    }

    // `input` is null inside filter chains. Filters registered in the environment take precedence.
    // Otherwise the built-in function is looked up and kept on the node, and a name that neither
    // resolves is only noted here; `check_unknown_names` decides later whether it is an error.
    Exp parse_one_filter(Expr* input) {
        const auto line = cur().line;
        TRY_LET(n, expect_name());
        Expr* e = node(ExprKind::Filter, line);
        e->a = input;
        e->name = n;
        if (is_op(Op::LParen)) {
            TRY(parse_call_args(e));
        }
        if (!env_.find_filter(n.text)) {
            e->filter_fn = find_builtin_filter(n.text);
            any_unknown_ = any_unknown_ || !e->filter_fn;
        }
        return e;
    }

    // `is not` sets `op` to 1. The test name is resolved like a filter name.
    Exp parse_test(Expr* input) {
        const auto line = cur().line;
        next();  // is
        Expr* e = node(ExprKind::Test, line);
        e->a = input;
        if (skip_kw(Kw::Not)) {
            e->op = 1;
        }
        TRY_LET(n, expect_name());
        e->name = n;
        if (!env_.find_test(n.text)) {
            e->test_fn = find_builtin_test(n.text);
            any_unknown_ = any_unknown_ || !e->test_fn;
        }
        const Token& t = cur();
        // A test takes either parenthesised arguments or one bare argument, as in `x is
        // divisibleby 3`. A bare argument must start with a name, literal, `[` or `{` other than
        // `else`, `or` or `and`, so `x is defined and y` keeps `and` as an operator.
        if (is_op(Op::LParen)) {
            TRY(parse_call_args(e));
        } else if ((t.kind == Tok::Name || t.kind == Tok::String || t.kind == Tok::Int ||
                    t.kind == Tok::Float || is_op(Op::LBracket) || is_op(Op::LBrace)) &&
                   !is_kw(Kw::Else) && !is_kw(Kw::Or) && !is_kw(Kw::And)) {
            // `x is a is b` reaches here with `is` as the current token.
            if (is_kw(Kw::Is)) {
                return error("You cannot chain multiple tests with is");
            }
            // The bare argument takes only postfix trailers, so `x is sameas y.z` tests against
            // `y.z`, and a following `|` is not part of it.
            TRY_LET(arg, parse_primary());
            TRY_LET(post, parse_trailers(arg, Trailers::Postfix));
            e->args = p_.arena.copy(std::span<Expr* const>(&post, 1));
        }
        return e;
    }

    // A macro or call block being parsed (see `note_name`).
    struct Callable {
        // Points into the statement being built, which lives in the arena.
        Signature* sig;
        // A macro entry stops the outward walk in `note_name`.
        bool is_macro;
        // False for a macro while its defaults are parsed, so they mark nothing.
        bool in_body;
    };

    // The program being built: its arena, name and block map.
    Program& p_;
    const Environment& env_;
    std::vector<Token> toks_;
    // Index of the current token.
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
    // Loops open within the current macro, call block or block body.
    std::size_t loop_depth_ = 0;
    std::size_t loop_assignments_ = 0;  // assignment targets naming `loop`, so far
    bool any_unknown_ = false;
    // Callables being parsed, innermost last.
    std::vector<Callable> callables_;
    std::vector<Stmt*> loops_;  // the loops whose body is being parsed
    // One shared stack per item type, used by `Collect`.
    std::vector<Expr*> expr_stack_;
    std::vector<Stmt*> stmt_stack_;
    std::vector<KeywordArg> kwarg_stack_;
    std::vector<Comparison> comparison_stack_;
    std::vector<Param> param_stack_;
    std::vector<Assignment> assign_stack_;
    std::vector<ImportedName> import_stack_;
    // The most recently recorded error, read by `take_error`.
    std::optional<Error> error_;
};

#undef TRY
#undef TRY_LET

// Finds the first unknown filter or test that runs whenever the template does.
Result<void> check_unknown_names(const Program& p, const Environment& env) {
    // Visits every expression with its reach and keeps only the first unresolved filter or test
    // among those whose reach is `Always`. A name counts as unresolved when no built-in function
    // was stored on the node and the environment has none registered.
    std::optional<Error> unknown;
    for_each_expr(p.body, [&](const Expr* e, Reach reach) {
        if (unknown || reach != Reach::Always) {
            return;
        }
        const bool filter = e->kind == ExprKind::Filter;
        const bool unresolved =
            filter ? !e->filter_fn && !env.find_filter(e->name.text)
                   : e->kind == ExprKind::Test && !e->test_fn && !env.find_test(e->name.text);
        if (!unresolved) {
            return;
        }
        unknown = Error(filter ? ErrorKind::UnknownFilter : ErrorKind::UnknownTest,
                        fmt::format("{} {} is unknown", filter ? "filter" : "test", e->name.text));
        unknown->set_location(p.name, e->line);
    });
    if (unknown) {
        return std::unexpected(std::move(*unknown));
    }
    return {};
}

}  // namespace

// Trims one trailing newline: `\r\n`, `\n` or `\r`, so "a\n\n" becomes "a\n".
Result<void> parse_program(Program& program, const Environment& env) {
    std::string_view src = program.source;
    if (!env.keep_trailing_newline()) {
        if (src.ends_with("\r\n")) {
            src.remove_suffix(2);
        } else if (src.ends_with('\n') || src.ends_with('\r')) {
            src.remove_suffix(1);
        }
    }
    // The lexer gets the print delimiters and the whitespace options. Its errors are located again
    // with the program's name before being returned.
    LexerConfig cfg{env.variable_start(), env.variable_end(), env.trim_blocks(), env.lstrip_blocks()};
    auto tokens = tokenize(src, cfg);
    if (!tokens) {
        const Error& e = tokens.error();
        Error located(e.kind(), e.detail());
        located.set_location(program.name, e.line());
        return std::unexpected(std::move(located));
    }
    // Nodes take about sixteen bytes per byte of source.
    program.arena.expect(src.size() * 16);
    // String literals with escapes view `tokens->decoded`, which lives until parsing ends.
    Parser parser(program, env, std::move(tokens->list));
    // The parser's error already carries its location.
    if (!parser.run()) {
        return std::unexpected(parser.take_error());
    }
    // Only when a name is unknown is it worth walking the tree to see where it is reached.
    return parser.any_unknown() ? check_unknown_names(program, env) : Result<void>();
}

}  // namespace zelk::jinja::detail
