/*
 * Visits every expression under a statement list together with its Reach, using an explicit stack
 * in place of recursion. A popped expression is visited and its operands are pushed. A popped
 * statement pushes its own expressions and bodies, with the reach its kind gives them. The
 * condition and branches of an `if`, and every operand of a conditional expression, become
 * Conditional. Loop, `with`, macro, call, block and filter bodies start again at Always.
 */
#include "jinja/ast.hpp"

namespace zelk::jinja::detail {

void for_each_expr(const std::vector<Stmt*>& body, bool enter_macros,
                   const std::function<void(Expr*, Reach)>& visit) {
    struct Item {
        Stmt* stmt;
        Expr* expr;
        Reach reach;
    };
    std::vector<Item> stack;
    // Statements are pushed last to first so that the first one is popped first, which keeps the
    // visits in source order.
    auto push_body = [&](const std::vector<Stmt*>& stmts, Reach reach) {
        for (auto it = stmts.rbegin(); it != stmts.rend(); ++it) {
            stack.push_back({*it, nullptr, reach});
        }
    };
    auto push_expr = [&](Expr* e, Reach reach) {
        if (e) {
            stack.push_back({nullptr, e, reach});
        }
    };
    push_body(body, Reach::Always);
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (Expr* e = item.expr) {
            visit(e, item.reach);
            // Every operand of a conditional expression, its test included, is reached only
            // conditionally.
            const Reach inner = e->kind == ExprKind::Cond ? Reach::Conditional : item.reach;
            for (Expr* x : {e->a, e->b, e->c, e->star_args, e->star_kwargs}) {
                push_expr(x, inner);
            }
            for (Expr* x : e->args) {
                push_expr(x, inner);
            }
            for (const auto& [k, x] : e->kwargs) {
                push_expr(x, inner);
            }
            for (const auto& [op, x] : e->ops) {
                push_expr(x, inner);
            }
            continue;
        }
        Stmt* s = item.stmt;
        const Reach here = item.reach;
        switch (s->kind) {
            case StmtKind::If:
                push_expr(s->expr, Reach::Conditional);
                push_body(s->body, Reach::Conditional);
                push_body(s->else_body, Reach::Conditional);
                break;
            case StmtKind::For:
                push_expr(s->expr, here);
                // The loop filter, body and else body start again at Always; only the iterable
                // keeps the enclosing reach.
                push_expr(s->expr2, Reach::Always);
                push_body(s->body, Reach::Always);
                push_body(s->else_body, Reach::Always);
                break;
            case StmtKind::With:
                for (const auto& [target, value] : s->assigns) {
                    push_expr(value, here);
                }
                push_body(s->body, Reach::Always);
                break;
            case StmtKind::Macro:
            case StmtKind::CallBlock:
                // Macro definitions are skipped unless enter_macros is set, while call blocks are
                // always entered.
                if (s->kind == StmtKind::Macro && !enter_macros) {
                    break;
                }
                push_expr(s->expr, here);
                for (const auto& [name, def] : s->sig.params) {
                    push_expr(def, Reach::Always);
                }
                push_body(s->body, Reach::Always);
                break;
            case StmtKind::SetBlock:
            case StmtKind::FilterBlock:
                for (Expr* f : s->filters) {
                    push_expr(f, Reach::Always);
                }
                push_body(s->body, Reach::Always);
                break;
            case StmtKind::Block:
            case StmtKind::AutoEscape:
                push_expr(s->expr, Reach::Always);
                push_body(s->body, Reach::Always);
                break;
            // The remaining kinds carry at most `expr`, at the enclosing reach; push_expr drops a
            // null one.
            default:
                push_expr(s->expr, here);
                break;
        }
    }
}

}  // namespace zelk::jinja::detail
