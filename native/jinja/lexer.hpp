// Tokenizer: splits a template source into data, tags and expression tokens, applying the
// whitespace rules (`-`/`+` markers, trim_blocks, lstrip_blocks) and raw blocks on the way.
#pragma once

#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/jinja.hpp"

namespace zelk::jinja::detail {

enum class Tok : std::uint8_t {
    Data,
    VarBegin,
    VarEnd,
    BlockBegin,
    BlockEnd,
    Name,
    String,
    Int,
    Float,
    Op,
    Eof
};

// Operators, classified once by the lexer so the parser compares codes.
enum class Op : std::uint8_t {
    None,
    Add,        // +
    Sub,        // -
    Mul,        // *
    Div,        // /
    FloorDiv,   // //
    Mod,        // %
    Pow,        // **
    Tilde,      // ~
    LBracket,   // [
    RBracket,   // ]
    LParen,     // (
    RParen,     // )
    LBrace,     // {
    RBrace,     // }
    Eq,         // ==
    Ne,         // !=
    Lt,         // <
    Le,         // <=
    Gt,         // >
    Ge,         // >=
    Assign,     // =
    Dot,        // .
    Colon,      // :
    Pipe,       // |
    Comma,      // ,
    Semicolon,  // ;
};

// The names the grammar gives a meaning to (statement names, operators written as words,
// constants), classified once by the lexer. Any of them may still be a plain variable name.
enum class Kw : std::uint8_t {
    Plain,  // an ordinary name
    And,
    As,
    Autoescape,
    Block,
    Break,
    Call,
    Context,
    Continue,
    Do,
    Elif,
    Else,
    Endautoescape,
    Endblock,
    Endcall,
    Endfilter,
    Endfor,
    Endif,
    Endmacro,
    Endset,
    Endwith,
    Extends,
    False,
    Filter,
    For,
    From,
    If,
    Ignore,
    Import,
    In,
    Include,
    Is,
    Macro,
    Missing,
    None,
    Not,
    Or,
    Print,
    Recursive,
    Required,
    Scoped,
    Set,
    True,
    With,
    Without,
};

// The word of a keyword as written in a template (the lower-case form for the constants).
std::string_view keyword_text(Kw kw) noexcept;

struct Token {
    Tok kind;
    std::uint8_t code = 0;  // `Op` of an operator, `Kw` of a name
    std::uint32_t line;
    std::string_view text;  // source text (data, name, operator, literal)
    std::string_view str;   // decoded string literal
    std::int64_t i = 0;
    double f = 0.0;

    Op op() const noexcept { return kind == Tok::Op ? static_cast<Op>(code) : Op::None; }
    Kw kw() const noexcept { return kind == Tok::Name ? static_cast<Kw>(code) : Kw::Plain; }
};

// The tokens of a source, and the decoded text of the string literals with escapes (those
// without view the source).
struct Tokens {
    std::vector<Token> list;
    std::forward_list<std::string> decoded;
};

struct LexerConfig {
    std::string_view variable_start;
    std::string_view variable_end;
    bool trim_blocks = false;
    bool lstrip_blocks = false;
};

// Tokenizes `source` (which must outlive the tokens); lexical errors carry their line.
Result<Tokens> tokenize(std::string_view source, const LexerConfig& config);

}  // namespace zelk::jinja::detail
