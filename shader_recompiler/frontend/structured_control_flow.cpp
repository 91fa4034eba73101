/*
 * Turns a control flow graph into a structured syntax list of blocks, ifs, loops, breaks and
 * returns. GotoPass first lays the graph out as one flat list of labels, code and gotos, then
 * removes the gotos one at a time by bringing each into its label's list and replacing it with an
 * If or a Loop, or dropping it. What a moved goto decided is kept in a goto variable that has its
 * label's id. TranslatePass then walks the finished tree, links the IR blocks and emits the list.
 * It must run second, because it has no case for a remaining goto.
 */
#include "shader_recompiler/frontend/structured_control_flow.h"

#include <algorithm>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "common/assert.h"
#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Gcn {

namespace {

// Identity, Not, Or and Variable are expressions: they hang off the cond and op pointers and are
// not linked into a children list, so one node may serve several statements.
enum class StatementType : u32 {
    Code = 0,
    Goto = 1,
    Label = 2,
    If = 3,
    Loop = 4,
    Break = 5,
    Return = 6,
    Unreachable = 7,
    Function = 8,
    Identity = 9,
    Not = 10,
    Or = 11,
    SetVariable = 12,
    Variable = 13,
};

using ListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

struct Statement;
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<ListHook>,
                                    boost::intrusive::constant_time_size<false>>;
using Node = Tree::iterator;

// One node of the statement tree; which fields mean something depends on the type.
struct Statement : ListHook {
    // Only stores the parent. Linking the statement into that parent's children is left to the
    // caller; expression nodes get the root as parent without being linked at all.
    Statement(StatementType type_, Statement* up_) : up{up_}, type{type_} {}

    Tree children;      // If, Loop, Function
    Block* block{};     // Code
    Statement* label{}; // Goto: the target label
    Statement* cond{};  // Goto, If, Loop, Break: the condition expression
    // A goto variable has the id of the label it leads to, so all gotos to one label share one
    // variable.
    u32 id{};           // Label, SetVariable, Variable
    Statement* op{};    // Not, SetVariable
    Statement* op_b{};  // Or (op is its left operand)
    IR::U1 value;       // Identity
    IR::Condition guest_cond{IR::Condition::True};
    Statement* up;
    StatementType type;
};

bool HasChildren(StatementType type) {
    return type == StatementType::If || type == StatementType::Loop ||
           type == StatementType::Function;
}

// The root is at level 0, a statement in its list at 1, and one inside an If of that list at 2.
size_t Level(const Statement* stmt) {
    size_t level = 0;
    for (const Statement* it = stmt->up; it != nullptr; it = it->up) {
        ++level;
    }
    return level;
}

// Climbs from the deeper statement until both are at one level, then compares parents. With the
// goto at level 1 and the label at level 3, the label's side climbs two steps. Siblings count as
// directly related.
bool IsDirectlyRelated(Statement* goto_stmt, Statement* label_stmt) {
    const size_t goto_level = Level(goto_stmt);
    const size_t label_level = Level(label_stmt);
    Statement* min = goto_stmt;
    Statement* max = label_stmt;
    size_t min_level = goto_level;
    size_t max_level = label_level;
    if (label_level < goto_level) {
        std::swap(min, max);
        std::swap(min_level, max_level);
    }
    while (max_level > min_level) {
        max = max->up;
        --max_level;
    }
    return min->up == max->up;
}

// True when the two sit in separate branches, so that neither one's list holds the other or an
// ancestor of it. The goto then has to move outward before anything else can be done.
bool IsIndirectlyRelated(Statement* goto_stmt, Statement* label_stmt) {
    return goto_stmt->up != label_stmt->up && !IsDirectlyRelated(goto_stmt, label_stmt);
}

// The ancestor of the nephew (or the nephew itself) that shares the uncle's list.
Statement* SiblingFromNephew(Statement* uncle, Statement* nephew) {
    // Siblings need no climb, so the nephew itself comes back. Climbing past the root means the
    // nephew is not below the uncle's list, and the assert stops that before the null is read.
    Statement* it = nephew;
    while (it->up != uncle->up) {
        it = it->up;
        ASSERT_MSG(it != nullptr, "Statement is not nested in the goto's list");
    }
    return it;
}

// True when the left sibling stands before the right one.
bool AreOrdered(Statement* left, Statement* right) {
    // Both must be in one list. The scan runs from the right statement to the end, so a left one
    // from some other list would not be found and would count as ordered.
    const Node end = right->up->children.end();
    for (Node it = Tree::s_iterator_to(*right); it != end; ++it) {
        if (&*it == left) {
            return false;
        }
    }
    return true;
}

// A goto can move inward only into a statement that comes after it. When the statement holding the
// label comes first, Lift has to bring the goto in front of it.
bool NeedsLift(Statement* goto_stmt, Statement* label_stmt) {
    return AreOrdered(SiblingFromNephew(goto_stmt, label_stmt), goto_stmt);
}

// Only direct children need the new parent after a splice, since deeper statements still point at
// parents that moved along with them.
void UpdateTreeUp(Statement* tree) {
    for (Statement& stmt : tree->children) {
        stmt.up = tree;
    }
}

// A Break leaves the innermost Loop around it, so wrapping one in a new loop would change where it
// goes. This stops the pass instead.
void SanitizeNoBreaks(const Tree& tree) {
    if (std::ranges::any_of(tree, [](const Statement& stmt) {
            return stmt.type == StatementType::Break;
        })) {
        UNREACHABLE_MSG("Capturing statement with break nodes");
    }
}

class GotoPass {
public:
    // The root's null parent is what ends the climb in Level. Gotos are removed last to first, so
    // the later ones are already gone when an earlier one moves.
    explicit GotoPass(CFG& cfg, Common::ObjectPool<Statement>& pool_) : pool{pool_} {
        root = pool.Create(StatementType::Function, nullptr);
        BuildTree(cfg);
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    Statement& RootStatement() {
        return *root;
    }

private:
    Statement* Make(StatementType type, Statement* up) {
        return pool.Create(type, up);
    }
    Statement* MakeGoto(Statement* cond, Statement* label, Statement* up) {
        Statement* const stmt = Make(StatementType::Goto, up);
        stmt->cond = cond;
        stmt->label = label;
        return stmt;
    }
    Statement* MakeSetVariable(u32 id, Statement* op, Statement* up) {
        Statement* const stmt = Make(StatementType::SetVariable, up);
        stmt->id = id;
        stmt->op = op;
        return stmt;
    }
    Statement* MakeVariable(u32 id) {
        Statement* const stmt = Make(StatementType::Variable, root);
        stmt->id = id;
        return stmt;
    }
    Statement* MakeNot(Statement* op) {
        Statement* const stmt = Make(StatementType::Not, root);
        stmt->op = op;
        return stmt;
    }
    Statement* MakeIdentity(const IR::U1& value, IR::Condition guest_cond) {
        Statement* const stmt = Make(StatementType::Identity, root);
        stmt->value = value;
        stmt->guest_cond = guest_cond;
        return stmt;
    }
    // Empties the given tree into the new statement and repoints the moved children, which keeps
    // Level and the sibling searches right. The caller still has to link the result into the
    // parent's list.
    Statement* MakeWithChildren(StatementType type, Statement* cond, Tree&& children,
                                Statement* up) {
        Statement* const stmt = Make(type, up);
        stmt->cond = cond;
        stmt->children.splice(stmt->children.end(), children);
        UpdateTreeUp(stmt);
        return stmt;
    }

    // Lays out all labels first, so that a goto can name a block further on, then fills in behind
    // each label. Two blocks give: reset 1, reset 0, label 0, reset 0, code 0, its gotos, label 1,
    // reset 1, code 1, its gotos.
    void BuildTree(CFG& cfg) {
        Tree& root_tree = root->children;
        Statement* const false_value = MakeIdentity(IR::U1{IR::Value{false}}, IR::Condition::False);
        tsl::robin_map<const Block*, Statement*> labels;
        labels.reserve(cfg.blocks.size());
        u32 label_id = 0;
        for (Block& block : cfg.blocks) {
            Statement* const label = Make(StatementType::Label, root);
            label->id = label_id++;
            root_tree.push_back(*label);
            labels.emplace(&block, label);
        }
        const auto label_of = [&](const Block* target) {
            const auto it = labels.find(target);
            ASSERT_MSG(it != labels.end(), "Branch to a block outside the graph");
            return it->second;
        };
        for (Block& block : cfg.blocks) {
            Statement* const label = labels.at(&block);
            const u32 id = label->id;
            // Clears the variable at the very start of the program, since moved gotos and loop
            // conditions may read it on a path where no goto has written it.
            root_tree.push_front(*MakeSetVariable(id, false_value, root));
            // This is the next label, or the end of the list for the last block. Inserting in
            // front of it repeatedly keeps the insertion order.
            Node ip = std::next(Tree::s_iterator_to(*label));
            // Arriving at the label uses up the jump. Without this reset, a goto moved into a loop
            // would find its variable still true on the next pass and jump again.
            root_tree.insert(ip, *MakeSetVariable(id, false_value, root));
            Statement* const code = Make(StatementType::Code, root);
            code->block = &block;
            root_tree.insert(ip, *code);

            if (block.end_kind == EndKind::Exit) {
                root_tree.insert(ip, *Make(StatementType::Return, root));
                continue;
            }
            Statement* const true_value =
                MakeIdentity(IR::U1{IR::Value{true}}, IR::Condition::True);
            switch (block.cond) {
            case IR::Condition::True:
                ASSERT_MSG(block.branch_true != nullptr, "Block without a successor");
                AddGoto(ip, true_value, label_of(block.branch_true));
                break;
            // A block that never takes its true branch still leaves by an unconditional goto,
            // hence true_value as the condition here too.
            case IR::Condition::False:
                ASSERT_MSG(block.branch_false != nullptr, "Block without a successor");
                AddGoto(ip, true_value, label_of(block.branch_false));
                break;
            default: {
                // A conditional block must have both successors and its condition in IR.
                ASSERT_MSG(block.branch_true != nullptr && block.branch_false != nullptr,
                           "Conditional block without both successors");
                const IR::Value& cond_ref = block.ir_block->BranchCondition();
                ASSERT(!cond_ref.IsEmpty() && !cond_ref.IsImmediate() &&
                       cond_ref.Inst()->GetOpcode() == IR::Opcode::ConditionRef);
                IR::Inst* const ref_inst = cond_ref.Inst();
                // The wrapped value is read before its ConditionRef is taken out of the block.
                // Visit makes a new ConditionRef later, at the place where the branch ends up.
                const IR::U1 value{ref_inst->Arg(0)};
                Statement* const cond = MakeIdentity(value, block.cond);
                ref_inst->Invalidate();
                block.ir_block->Instructions().erase(
                    IR::Block::InstructionList::s_iterator_to(*ref_inst));
                block.ir_block->SetBranchCondition(IR::Value{});
                // Order matters: the second goto is unconditional and stands for the false branch
                // only because it is reached when the first one is not taken.
                AddGoto(ip, cond, label_of(block.branch_true));
                AddGoto(ip, true_value, label_of(block.branch_false));
                break;
            }
            }
        }
    }

    void AddGoto(Node ip, Statement* cond, Statement* label) {
        Statement* const goto_stmt = MakeGoto(cond, label, root);
        root->children.insert(ip, *goto_stmt);
        gotos.push_back(goto_stmt);
    }

    // Works in two stages: make the goto a sibling of its label, then replace it by structure.
    // Each move returns a new goto in a new place, so the old pointer must be dropped. The label
    // itself is not replaced, though Lift may wrap it in a loop.
    void RemoveGoto(Statement* goto_stmt) {
        Statement* const label_stmt = goto_stmt->label;
        if (IsIndirectlyRelated(goto_stmt, label_stmt)) {
            while (!IsDirectlyRelated(goto_stmt, label_stmt)) {
                goto_stmt = MoveOutward(goto_stmt);
            }
        }
        if (IsDirectlyRelated(goto_stmt, label_stmt)) {
            const size_t label_level = Level(label_stmt);
            size_t goto_level = Level(goto_stmt);
            if (goto_level > label_level) {
                // With the goto at level 3 and the label at level 1, two outward moves make them
                // siblings.
                while (goto_level > label_level) {
                    goto_stmt = MoveOutward(goto_stmt);
                    --goto_level;
                }
            } else {
                // Equal levels come here as well. A label standing before its sibling goto is
                // lifted, which puts the new goto directly in front of the label, and the check
                // below then erases it; the loop made by Lift does the jump back.
                if (NeedsLift(goto_stmt, label_stmt)) {
                    goto_stmt = Lift(goto_stmt);
                }
                // The counters stay usable after Lift, as the new loop puts goto and label one
                // level deeper alike. Levels 1 and 3 become 2 and 4, still two inward moves.
                while (goto_level < label_level) {
                    goto_stmt = MoveInward(goto_stmt);
                    ++goto_level;
                }
            }
        }
        Tree& body = goto_stmt->up->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        // Falling through already leads to the label, so the goto's condition makes no difference.
        if (std::next(goto_node) != body.end() && &*std::next(goto_node) == label_stmt) {
            body.erase(goto_node);
        } else if (AreOrdered(goto_stmt, label_stmt)) {
            EliminateAsConditional(goto_stmt, label_stmt);
        } else {
            EliminateAsLoop(goto_stmt, label_stmt);
        }
    }

    // Moves the goto one level up, to just behind its parent. The root has no level above it, so a
    // goto there ends in the default case.
    Statement* MoveOutward(Statement* goto_stmt) {
        switch (goto_stmt->up->type) {
        case StatementType::If:
            return MoveOutwardIf(goto_stmt);
        case StatementType::Loop:
            return MoveOutwardLoop(goto_stmt);
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
    }

    // Turns "a; goto L if c; b" inside an If into "v = c; a guarded b" there, with "goto L if v"
    // right after the If. The guard is the negated variable, so b is skipped when the jump is
    // taken.
    Statement* MoveOutwardIf(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        const u32 label_id = goto_stmt->label->id;
        body.insert(goto_node, *MakeSetVariable(label_id, goto_stmt->cond, parent));

        Tree if_body;
        if_body.splice(if_body.begin(), body, std::next(goto_node), body.end());
        Statement* const neg_cond = MakeNot(MakeVariable(label_id));
        body.insert(goto_node,
                    *MakeWithChildren(StatementType::If, neg_cond, std::move(if_body), parent));
        body.erase(goto_node);

        // If the enclosing If is not entered, the variable keeps its earlier value, normally the
        // false from a reset, and this goto does not jump.
        Statement* const new_goto = MakeGoto(MakeVariable(label_id), goto_stmt->label, parent->up);
        Tree& parent_tree = parent->up->children;
        parent_tree.insert(std::next(Tree::s_iterator_to(*parent)), *new_goto);
        return new_goto;
    }

    // Needs no guard around the rest of the body, unlike the If case: the Break leaves the loop as
    // soon as the variable is true, and the new goto behind the loop carries on the jump.
    Statement* MoveOutwardLoop(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        const u32 label_id = goto_stmt->label->id;
        Statement* const break_stmt = Make(StatementType::Break, parent);
        break_stmt->cond = MakeVariable(label_id);
        // The write must come before the Break, which reads the variable as its condition.
        body.insert(goto_node, *MakeSetVariable(label_id, goto_stmt->cond, parent));
        body.insert(goto_node, *break_stmt);
        body.erase(goto_node);

        Statement* const new_goto = MakeGoto(MakeVariable(label_id), goto_stmt->label, parent->up);
        Tree& parent_tree = parent->up->children;
        parent_tree.insert(std::next(Tree::s_iterator_to(*parent)), *new_goto);
        return new_goto;
    }

    // Handles a label that lies before the goto. Everything from the statement holding the label
    // up to the goto becomes a loop, with a new goto at its top and the old condition stored at
    // its bottom. A taken jump thus starts another pass, in which the new goto faces its label
    // from the front.
    Statement* Lift(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        Statement* const label = goto_stmt->label;
        const u32 label_id = label->id;
        Statement* const nested = SiblingFromNephew(goto_stmt, label);
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);

        Tree loop_body;
        // The range stops before the goto, which stays in the outer list to mark where the loop is
        // inserted.
        loop_body.splice(loop_body.begin(), body, Tree::s_iterator_to(*nested), goto_node);
        SanitizeNoBreaks(loop_body);
        Statement* const variable = MakeVariable(label_id);
        Statement* const loop =
            MakeWithChildren(StatementType::Loop, variable, std::move(loop_body), parent);
        body.insert(goto_node, *loop);

        Statement* const new_goto = MakeGoto(variable, label, loop);
        loop->children.push_front(*new_goto);
        // Has to be last in the loop, so that the condition is stored after the body has run and
        // the loop's test reads the fresh value. A first pass entered with the variable false runs
        // from the top without jumping.
        loop->children.push_back(*MakeSetVariable(label_id, goto_stmt->cond, loop));
        body.erase(goto_node);
        return new_goto;
    }

    // Moves the goto one level down, to the front of the statement that holds the label. Whatever
    // lay between the two is skipped through an If on the negated variable. The label must lie
    // ahead of the goto, which the Lift check in RemoveGoto sees to.
    Statement* MoveInward(Statement* goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        Statement* const label = goto_stmt->label;
        Statement* const nested = SiblingFromNephew(goto_stmt, label);
        const u32 label_id = label->id;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        body.insert(goto_node, *MakeSetVariable(label_id, goto_stmt->cond, parent));

        Tree if_body;
        if_body.splice(if_body.begin(), body, std::next(goto_node), Tree::s_iterator_to(*nested));
        Statement* const variable = MakeVariable(label_id);
        // Nothing lies between when the nested statement directly follows the goto, and then no
        // guard is needed.
        if (!if_body.empty()) {
            body.insert(goto_node, *MakeWithChildren(StatementType::If, MakeNot(variable),
                                                     std::move(if_body), parent));
        }
        body.erase(goto_node);

        switch (nested->type) {
        case StatementType::If: {
            // The If must now also be entered when the jump is taken, whatever its own condition
            // says. Once inside, the new goto skips the part in front of the label.
            Statement* const or_stmt = Make(StatementType::Or, root);
            or_stmt->op = variable;
            or_stmt->op_b = nested->cond;
            nested->cond = or_stmt;
            break;
        }
        // A Loop tests its condition after the body, so it is entered in either case and needs no
        // change.
        case StatementType::Loop:
            break;
        default:
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Statement* const new_goto = MakeGoto(variable, label, nested);
        nested->children.push_front(*new_goto);
        return new_goto;
    }

    // A forward goto skips what lies before its label, so that part becomes an If on the negated
    // condition. The label stays behind the If, where both ways meet. The body is not empty,
    // because RemoveGoto has already dealt with a goto next to its label.
    void EliminateAsConditional(Statement* goto_stmt, Statement* label_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        Tree if_body;
        if_body.splice(if_body.begin(), body, std::next(goto_node),
                       Tree::s_iterator_to(*label_stmt));
        Statement* const cond = MakeNot(goto_stmt->cond);
        body.insert(goto_node,
                    *MakeWithChildren(StatementType::If, cond, std::move(if_body), parent));
        body.erase(goto_node);
    }

    // Reached when outward moves have left the goto behind its label. The range from the label up
    // to the goto runs once and then repeats while the goto's condition holds, which matches a
    // Loop tested at its end.
    void EliminateAsLoop(Statement* goto_stmt, Statement* label_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node goto_node = Tree::s_iterator_to(*goto_stmt);
        Tree loop_body;
        loop_body.splice(loop_body.begin(), body, Tree::s_iterator_to(*label_stmt), goto_node);
        body.insert(goto_node, *MakeWithChildren(StatementType::Loop, goto_stmt->cond,
                                                 std::move(loop_body), parent));
        body.erase(goto_node);
    }

    Common::ObjectPool<Statement>& pool;
    Statement* root;
    // In order of creation. The pointers survive splicing, because moving a statement relinks the
    // same object.
    std::vector<Statement*> gotos;
};

class TranslatePass {
public:
    TranslatePass(Common::ObjectPool<Statement>& stmt_pool_,
                  Common::ObjectPool<IR::Inst>& inst_pool_,
                  Common::ObjectPool<IR::Block>& block_pool_, IR::AbstractSyntaxList& list_)
        : stmt_pool{stmt_pool_}, inst_pool{inst_pool_}, block_pool{block_pool_}, syntax_list{
                                                                                     list_} {}

    // Emits one statement list, calling itself for the body of an If or Loop. The first node it
    // adds is a Block, which the caller relies on to find the body's entry. A Break goes to
    // break_block, and running off the end goes to fallthrough_block, which is null for the root.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        Tree& tree = parent.children;
        IR::Block* current = nullptr;
        IR::Block::iterator insert_point{};
        // Set while current is the first code's block but its Code statement is still ahead. The
        // block is not listed yet, so a control statement at this point would end it too early.
        bool start_pending = false;

        const auto new_block = [&] {
            current = block_pool.Create(inst_pool);
            insert_point = current->end();
            AppendBlockNode(current);
        };
        const auto ensure_block = [&] {
            ASSERT_MSG(!start_pending, "Control statement before the list's first code");
            if (current == nullptr) {
                new_block();
            }
        };
        // Goto-variable writes ahead of the first code share its block and are inserted at its
        // front. A list whose first such statement is an If or Loop, or that has none, starts with
        // a fresh block instead.
        const auto first = std::ranges::find_if(tree, [](const Statement& stmt) {
            return stmt.type == StatementType::Code || HasChildren(stmt.type);
        });
        if (first != tree.end() && first->type == StatementType::Code) {
            current = first->block->ir_block;
            insert_point = current->begin();
            start_pending = true;
        } else {
            new_block();
        }

        for (Node it = tree.begin(); it != tree.end(); ++it) {
            Statement& stmt = *it;
            switch (stmt.type) {
            case StatementType::Label:
                break;
            case StatementType::Code: {
                IR::Block* const block = stmt.block->ir_block;
                ASSERT(!listed.contains(block));
                // No edge is needed when current is already this block, as after a merge or at the
                // list's start. A null current means the path before it ended.
                if (current != nullptr && current != block) {
                    current->AddBranch(block);
                }
                AppendBlockNode(block);
                current = block;
                insert_point = block->end();
                start_pending = false;
                break;
            }
            case StatementType::SetVariable: {
                // Follows a return or an unreachable end, where no block is open, so the write
                // gets a new one without a predecessor.
                if (current == nullptr) {
                    new_block();
                }
                IR::IREmitter ir{*current, insert_point};
                ir.SetGotoVariable(stmt.id, VisitExpr(ir, *stmt.op));
                break;
            }
            case StatementType::If: {
                ensure_block();
                // Chosen before the body is visited, because the body falls through to it. The
                // call may also insert a Code statement right after this one, which the loop here
                // then visits next.
                IR::Block* const merge = MergeBlock(parent, stmt);
                IR::IREmitter ir{*current, insert_point};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                // The node needs the body's first block, which exists only after the visit, so its
                // slot is reserved now. An index is kept because the list grows meanwhile: with
                // the slot at 4, the body's Block node is at 5.
                const size_t placeholder = syntax_list.size();
                syntax_list.emplace_back();
                Visit(stmt, break_block, merge);
                IR::Block* const body = syntax_list.at(placeholder + 1).data.block;
                // The edge taken on a true condition comes first, then the one past the If.
                current->AddBranch(body);
                current->AddBranch(merge);
                auto& node = syntax_list[placeholder];
                node.type = IR::AbstractSyntaxNode::Type::If;
                node.data.if_node.cond = cond;
                node.data.if_node.body = body;
                node.data.if_node.merge = merge;
                auto& end_if = syntax_list.emplace_back();
                end_if.type = IR::AbstractSyntaxNode::Type::EndIf;
                end_if.data.end_if.merge = merge;
                // The merge is listed when its Code statement is reached. Goto-variable writes met
                // before that go in front of the code it already holds.
                current = merge;
                insert_point = merge->begin();
                break;
            }
            case StatementType::Loop: {
                ASSERT_MSG(!start_pending, "Control statement before the list's first code");
                // The header gets a block of its own as the target of the back edge, so repeating
                // does not rerun the code before the loop.
                IR::Block* const header = block_pool.Create(inst_pool);
                if (current != nullptr) {
                    current->AddBranch(header);
                }
                AppendBlockNode(header);
                IR::Block* const continue_block = block_pool.Create(inst_pool);
                IR::Block* const merge = MergeBlock(parent, stmt);
                const size_t placeholder = syntax_list.size();
                syntax_list.emplace_back();
                // Breaks in the body leave to merge, while its normal end goes on to the block
                // that tests the condition.
                Visit(stmt, merge, continue_block);
                // Built after the body and placed behind it, so the test sees the variables
                // written in the current pass and the body runs at least once.
                IR::IREmitter ir{*continue_block};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                IR::Block* const body = syntax_list.at(placeholder + 1).data.block;
                header->AddBranch(body);
                continue_block->AddBranch(header);
                continue_block->AddBranch(merge);
                auto& node = syntax_list[placeholder];
                node.type = IR::AbstractSyntaxNode::Type::Loop;
                node.data.loop.body = body;
                node.data.loop.continue_block = continue_block;
                node.data.loop.merge = merge;
                // The nodes end up in the order header Block, Loop, body, continue Block, Repeat.
                AppendBlockNode(continue_block);
                auto& repeat = syntax_list.emplace_back();
                repeat.type = IR::AbstractSyntaxNode::Type::Repeat;
                repeat.data.repeat.cond = cond;
                repeat.data.repeat.loop_header = header;
                repeat.data.repeat.merge = merge;
                current = merge;
                insert_point = merge->begin();
                break;
            }
            case StatementType::Break: {
                ensure_block();
                ASSERT_MSG(break_block != nullptr, "Break outside of a loop");
                IR::Block* const skip = MergeBlock(parent, stmt);
                IR::IREmitter ir{*current, insert_point};
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                current->AddBranch(break_block);
                current->AddBranch(skip);
                auto& node = syntax_list.emplace_back();
                node.type = IR::AbstractSyntaxNode::Type::Break;
                node.data.break_node.cond = cond;
                node.data.break_node.merge = break_block;
                node.data.break_node.skip = skip;
                current = skip;
                insert_point = skip->end();
                break;
            }
            case StatementType::Return: {
                ASSERT_MSG(!start_pending, "Control statement before the list's first code");
                // The epilogue goes into a separate block. With current cleared afterwards, the
                // code that follows gets no edge from here.
                IR::Block* const return_block = block_pool.Create(inst_pool);
                IR::IREmitter{*return_block}.Epilogue();
                if (current != nullptr) {
                    current->AddBranch(return_block);
                }
                AppendBlockNode(return_block);
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Return;
                current = nullptr;
                break;
            }
            case StatementType::Unreachable:
                ASSERT_MSG(!start_pending, "Control statement before the list's first code");
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
                current = nullptr;
                break;
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
            }
        }
        ASSERT_MSG(!start_pending, "Code statement lost");
        if (current != nullptr) {
            // The root has nowhere to fall through to, so a block still open at its end is closed
            // as unreachable.
            if (fallthrough_block != nullptr) {
                current->AddBranch(fallthrough_block);
            } else {
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
            }
        }
    }

private:
    void AppendBlockNode(IR::Block* block) {
        listed.insert(block);
        auto& node = syntax_list.emplace_back();
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
    }

    // Finds the block where control meets again after the given statement: the next code's own
    // block if possible, otherwise a new one.
    IR::Block* MergeBlock(Statement& parent, Statement& stmt) {
        Tree& tree = parent.children;
        const Node begin = std::next(Tree::s_iterator_to(stmt));
        // Only goto-variable writes (and labels) may run at the top of the next code's block; a
        // break or a return ends a block of its own, so a merge before one gets a fresh block.
        for (Node it = begin; it != tree.end(); ++it) {
            if (it->type == StatementType::Code) {
                return it->block->ir_block;
            }
            if (it->type != StatementType::Label && it->type != StatementType::SetVariable) {
                break;
            }
        }
        // The new block is wrapped in a Code statement and put directly behind the current one, so
        // Visit lists it like any other code and it gets its Block node in the right place.
        Block* const placeholder = merge_blocks.Create();
        placeholder->ir_block = block_pool.Create(inst_pool);
        Statement* const code = stmt_pool.Create(StatementType::Code, &parent);
        code->block = placeholder;
        tree.insert(begin, *code);
        return placeholder->ir_block;
    }

    // Emits the expression at the emitter's position. A Variable is read there and then, so the
    // result depends on the writes before that point, while an Identity gives back its existing
    // value and emits nothing.
    IR::U1 VisitExpr(IR::IREmitter& ir, const Statement& stmt) {
        switch (stmt.type) {
        case StatementType::Identity:
            return stmt.value;
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(ir, *stmt.op));
        case StatementType::Or: {
            // Separate statements fix the order of the emitted operands, which C++ leaves open for
            // function arguments.
            const IR::U1 a = VisitExpr(ir, *stmt.op);
            const IR::U1 b = VisitExpr(ir, *stmt.op_b);
            return ir.LogicalOr(a, b);
        }
        case StatementType::Variable:
            return ir.GetGotoVariable(stmt.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
        }
    }

    Common::ObjectPool<Statement>& stmt_pool;
    Common::ObjectPool<IR::Inst>& inst_pool;
    Common::ObjectPool<IR::Block>& block_pool;
    IR::AbstractSyntaxList& syntax_list;
    // CFG blocks made only to carry a merge's IR block inside a Code statement.
    Common::ObjectPool<Block> merge_blocks{16};
    // Blocks that already have a Block node; a Code statement asserts that its block is not among
    // them, so no code is listed twice.
    tsl::robin_set<const IR::Block*> listed;
};

} // namespace

// Changes the graph while reading it: conditional blocks lose their branch condition, and the IR
// blocks gain edges and goto-variable instructions. It is therefore meant to run once per graph.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info&) {
    // Declared before the pass, which keeps a reference to it, and also used by TranslatePass for
    // the Code statements of merges.
    Common::ObjectPool<Statement> stmt_pool{64};
    GotoPass goto_pass{cfg, stmt_pool};
    Statement& root = goto_pass.RootStatement();
    IR::AbstractSyntaxList syntax_list;
    TranslatePass{stmt_pool, pools.inst_pool, pools.block_pool, syntax_list}.Visit(root, nullptr,
                                                                                   nullptr);
    return syntax_list;
}

} // namespace Shader::Gcn
