// Groups phis into strongly connected components of the phi-to-phi operand graph, moves a unary
// operation that every incoming value of a component applies out of it, and merges components
// that carry the same values.

#include <span>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {
namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

bool IsPhi(const Inst* inst) {
    return inst->GetOpcode() == Opcode::Phi;
}

// These take an index as second argument, so HasCommonOp accepts them as unary only when that
// index is the same immediate everywhere.
bool IsCompositeExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

// An opcode of Void means that no operation has been seen yet, which is the state HasCommonOp
// expects on entry. `index` matters only for composite extracts.
struct CommonOp {
    Opcode opcode{Opcode::Void};
    u32 index{};
};

// The order of `phis` matters, because IsSameAs pairs two components position by position.
// `queued` belongs to the folding worklist, and `removed` marks a component whose outside uses
// have moved to an equal one.
struct PhiScc {
    bool queued{};
    bool removed{};
    u64 hash{};
    boost::container::small_vector<Inst*, 4> phis;
};

// Tarjan's algorithm with an explicit frame stack in place of recursion, so a long chain of phis
// cannot exhaust the native stack. A component is completed only after the components its phis
// read from, so operands get lower numbers than their users.
class PhiSccFinder {
public:
    struct NodeInfo {
        // The all-ones index marks a phi not yet visited; looking up a new phi in `nodes` creates
        // it in that state.
        u32 index{0xFFFFFFFF};
        u32 low_link{};
        bool on_stack{};
    };

    explicit PhiSccFinder(std::span<Inst* const> phis) {
        nodes.max_load_factor(1.0f);
        nodes.reserve(phis.size());
        for (Inst* phi : phis) {
            if (nodes[phi].index == 0xFFFFFFFF) {
                StrongConnect(phi);
            }
        }
        // From here on a phi's scratch value is its component number. InScc and the later steps
        // depend on it, so nothing may overwrite it before the pass ends.
        for (u32 i = 0; i < sccs.size(); ++i) {
            for (Inst* phi : sccs[i].phis) {
                phi->SetScratch(i);
            }
        }
    }

    std::vector<PhiScc>& Sccs() {
        return sccs;
    }

private:
    struct Frame {
        Inst* phi;
        size_t next_operand;
    };

    void Visit(Inst* phi, boost::container::small_vector<Frame, 8>& frames) {
        NodeInfo& node = nodes[phi];
        node.index = next_index;
        node.low_link = next_index;
        ++next_index;
        node.on_stack = true;
        // Holds the visited phis that have no component yet, whereas `frames` holds only the path
        // being walked.
        stack.push_back(phi);
        frames.push_back({phi, 0});
    }

    void StrongConnect(Inst* start) {
        boost::container::small_vector<Frame, 8> frames;
        Visit(start, frames);
        while (!frames.empty()) {
            Frame& frame = frames.back();
            Inst* const v = frame.phi;
            bool descended = false;
            while (frame.next_operand < v->NumArgs()) {
                const Value operand = v->Arg(frame.next_operand);
                Inst* const w = operand.InstOrNull();
                if (!w || !IsPhi(w)) {
                    ++frame.next_operand;
                    continue;
                }
                NodeInfo& w_node = nodes[w];
                if (w_node.index == 0xFFFFFFFF) {
                    // Must advance before Visit, because pushing a frame can reallocate `frames`
                    // and leave the `frame` reference dangling.
                    ++frame.next_operand;
                    Visit(w, frames);
                    descended = true;
                    break;
                }
                // A phi that has left the stack belongs to a finished component. Counting it would
                // lower low_link wrongly and keep v's own component from being closed.
                if (w_node.on_stack) {
                    NodeInfo& v_node = nodes[v];
                    v_node.low_link = std::min(v_node.low_link, w_node.index);
                }
                ++frame.next_operand;
            }
            if (descended) {
                continue;
            }
            NodeInfo& v_node = nodes[v];
            // Equality means nothing reached from v leads to an earlier phi, so v and all above it
            // on the stack form one component. If A (index 0) and B (index 1) read each other, B's
            // low_link drops to 0 and B closes nothing; back at A, the component is popped as B,
            // A.
            if (v_node.low_link == v_node.index) {
                PhiScc& scc = sccs.emplace_back();
                Inst* popped;
                do {
                    popped = stack.back();
                    stack.pop_back();
                    nodes[popped].on_stack = false;
                    scc.phis.push_back(popped);
                } while (popped != v);
            }
            const u32 low_link = v_node.low_link;
            frames.pop_back();
            if (!frames.empty()) {
                NodeInfo& parent = nodes[frames.back().phi];
                // Does what returning from a recursive call would do. If the child just closed its
                // own component, its low_link is above the parent's index and changes nothing.
                parent.low_link = std::min(parent.low_link, low_link);
            }
        }
    }

    tsl::robin_map<Inst*, NodeInfo> nodes;
    boost::container::small_vector<Inst*, 4> stack;
    std::vector<PhiScc> sccs;
    u32 next_index{};
};

bool InScc(const Inst* inst, u32 scc_index) {
    return IsPhi(inst) && inst->Scratch() == scc_index;
}

// Succeeds when every operand from outside the component is the same one-argument operation. Phis
// of the component itself are skipped, the first other operand fixes the expected operation, and
// an immediate fails at once.
bool HasCommonOp(const PhiScc& scc, u32 scc_index, CommonOp& common) {
    bool has_incoming = false;
    bool failed = false;
    for (Inst* phi : scc.phis) {
        for (size_t i = 0; i < phi->NumArgs() && !failed; ++i) {
            const Value operand = phi->Arg(i);
            if (!operand.IsInst()) {
                failed = true;
                has_incoming = true;
                break;
            }
            Inst* const inst = operand.Inst();
            if (IsPhi(inst)) {
                // A phi of another component shows no operation yet. Once that component is
                // folded, the operand here becomes the operation moved out of it, which is why the
                // pass queues the users again.
                if (inst->Scratch() != scc_index) {
                    failed = true;
                    has_incoming = true;
                }
                continue;
            }
            has_incoming = true;
            const Opcode op = inst->GetOpcode();
            if (common.opcode == Opcode::Void) {
                if (IsCompositeExtract(op)) {
                    if (!inst->Arg(1).IsImmediate()) {
                        failed = true;
                        break;
                    }
                    common.index = inst->Arg(1).U32();
                } else if (IR::NumArgsOf(op) != 1 || op == Opcode::InverseBallot) {
                    // An operation with further arguments could differ in those, so it cannot
                    // stand once after the phi. InverseBallot is excluded by name.
                    failed = true;
                    break;
                }
                common.opcode = op;
            } else if (op != common.opcode ||
                       (IsCompositeExtract(op) &&
                        (!inst->Arg(1).IsImmediate() || inst->Arg(1).U32() != common.index))) {
                failed = true;
                break;
            }
        }
    }
    ASSERT(has_incoming);
    return !failed && common.opcode != Opcode::Void;
}

// Has to run before FoldCommonOp, which points these uses at the new operation and so removes them
// from the phis. A component number can appear more than once; the caller's `queued` flag filters
// repeats.
std::vector<u32> SccUses(const PhiScc& scc, u32 scc_index) {
    std::vector<u32> users;
    for (Inst* phi : scc.phis) {
        for (const IR::Use& use : phi->Uses()) {
            if (IsPhi(use.user) && use.user->Scratch() != scc_index) {
                users.push_back(use.user->Scratch());
            }
        }
    }
    return users;
}

// Turns p = phi(f(a), f(b)) into p = phi(a, b), with f(p) placed after the phis of the same block.
// It needs a successful HasCommonOp first, because operands are taken as instructions without a
// check.
void FoldCommonOp(PhiScc& scc, u32 scc_index, const CommonOp& common) {
    for (Inst* phi : scc.phis) {
        for (size_t i = 0; i < phi->NumArgs(); ++i) {
            Inst* const arg = phi->Arg(i).Inst();
            if (!IsPhi(arg)) {
                phi->SetArg(i, arg->Arg(0));
            }
        }
        // The phi now carries the operation's input, so its type becomes that of argument 0, and
        // the tag that went with the former result is cleared.
        phi->SetFlags(static_cast<u32>(IR::ArgTypeOf(common.opcode, 0)));
        phi->SetTag(IR::RegTag{});
        Inst* replacement = nullptr;
        // Copied because SetArg changes the use list during the walk. Taking the copy before the
        // replacement exists also keeps the replacement's own use of the phi from being pointed
        // back at itself.
        const IR::Inst::UseList uses = phi->Uses();
        for (const IR::Use& use : uses) {
            // Phis of the component go on reading each other directly, since all of them now hold
            // the value from before the operation.
            if (InScc(use.user, scc_index)) {
                continue;
            }
            // Created on the first outside use and shared by the rest, so a phi read only within
            // its component gets no operation.
            if (!replacement) {
                Block* const block = phi->GetParent();
                if (IsCompositeExtract(common.opcode)) {
                    replacement = &*block->PrependNewInst(FirstNonPhi(block), common.opcode,
                                                          {Value{phi}, Value{common.index}});
                } else {
                    replacement =
                        &*block->PrependNewInst(FirstNonPhi(block), common.opcode, {Value{phi}});
                }
            }
            use.user->SetArg(use.operand, Value{replacement});
        }
    }
}

constexpr u64 Combine(u64 h, u64 v) {
    return h ^ ((h << 12) + (h >> 4) + 0x9E3779B9ULL + v);
}

// Names the component's own phis by position and not by address, so two separate loops of equal
// shape get the same hash. Whatever IsSameAs accepts hashes alike, but equal hashes still need
// that comparison.
u64 ComputeStructureHash(const PhiScc& scc, u32 scc_index) {
    u64 h = scc.phis.size() + 0x9E3779B9ULL;
    for (const Inst* phi : scc.phis) {
        h = Combine(h, reinterpret_cast<u64>(phi->ParentOrNull()));
        for (size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            h = Combine(h, operand.IsImmediate() ? 1 : 0);
            if (operand.IsImmediate()) {
                h = Combine(h, operand.Hash());
                continue;
            }
            const Inst* const inst = operand.Inst();
            if (!IsPhi(inst)) {
                // The identity of outside instructions is left out. Merging swaps one outside phi
                // for another, so the hash remains valid as a group key and is not computed again.
                h = Combine(h, 0);
                continue;
            }
            const bool same = inst->Scratch() == scc_index;
            h = Combine(h, same ? 1 : 0);
            if (same) {
                const auto pos = std::find(scc.phis.begin(), scc.phis.end(), inst);
                h = Combine(h, static_cast<u64>(pos - scc.phis.begin()));
            }
        }
    }
    return h;
}

size_t PositionIn(const PhiScc& scc, const Inst* inst) {
    return static_cast<size_t>(std::find(scc.phis.begin(), scc.phis.end(), inst) -
                               scc.phis.begin());
}

// Two components match when their phis agree pairwise in block and operands, with references to
// their own phis at equal positions. In one block, p = phi(x, p) and q = phi(x, q) match: x is the
// same instruction and both self references are at position 0. Equal components listed in a
// different order are missed, not wrongly merged.
bool IsSameAs(const PhiScc& a, u32 a_index, const PhiScc& b, u32 b_index) {
    if (a.phis.size() != b.phis.size()) {
        return false;
    }
    for (size_t i = 0; i < a.phis.size(); ++i) {
        const Inst* const pa = a.phis[i];
        const Inst* const pb = b.phis[i];
        if (pa->ParentOrNull() != pb->ParentOrNull() || pa->NumArgs() != pb->NumArgs()) {
            return false;
        }
        for (size_t j = 0; j < pa->NumArgs(); ++j) {
            const Value va = pa->Arg(j);
            const Value vb = pb->Arg(j);
            if (va.IsImmediate() || vb.IsImmediate()) {
                if (!va.IsImmediate() || !vb.IsImmediate() || va.Hash() != vb.Hash()) {
                    return false;
                }
                continue;
            }
            const Inst* const ia = va.Inst();
            const Inst* const ib = vb.Inst();
            if (ia->GetOpcode() != ib->GetOpcode()) {
                return false;
            }
            if (!IsPhi(ia)) {
                if (ia != ib) {
                    return false;
                }
                continue;
            }
            if (ia->Type() != ib->Type()) {
                return false;
            }
            const bool a_own = ia->Scratch() == a_index;
            const bool b_own = ib->Scratch() == b_index;
            if (a_own && b_own) {
                if (PositionIn(a, ia) != PositionIn(b, ib)) {
                    return false;
                }
            } else if (a_own || b_own || ia != ib) {
                return false;
            }
        }
    }
    return true;
}

struct SccGroup {
    boost::container::small_vector<u32, 4> members;
    bool queued{};
};

void DeduplicateSccs(std::vector<PhiScc>& sccs) {
    tsl::robin_map<u64, SccGroup> groups;
    for (u32 i = 0; i < sccs.size(); ++i) {
        sccs[i].hash = ComputeStructureHash(sccs[i], i);
        groups[sccs[i].hash].members.push_back(i);
    }
    std::vector<u64> worklist;
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (it->second.members.size() >= 2) {
            it.value().queued = true;
            worklist.push_back(it->first);
        }
    }
    while (!worklist.empty()) {
        const u64 key = worklist.back();
        worklist.pop_back();
        SccGroup& group = groups[key];
        // Cleared before the members are compared, so that a merge below can queue this same group
        // again.
        group.queued = false;
        const auto members = group.members;
        // Members were added in ascending order, so the component with the lower number survives.
        // The outer loop continues with the same `a` after a merge and can absorb several equals.
        for (size_t ai = 0; ai < members.size(); ++ai) {
            const u32 a = members[ai];
            if (sccs[a].removed) {
                continue;
            }
            for (size_t bi = ai + 1; bi < members.size(); ++bi) {
                const u32 b = members[bi];
                if (sccs[b].removed || !IsSameAs(sccs[a], a, sccs[b], b)) {
                    continue;
                }
                for (size_t i = 0; i < sccs[b].phis.size(); ++i) {
                    Inst* const from = sccs[b].phis[i];
                    Inst* const to = sccs[a].phis[i];
                    const IR::Inst::UseList uses = from->Uses();
                    for (const IR::Use& use : uses) {
                        // Uses within the merged component stay as they are. With its outside uses
                        // gone, its phis are read only by each other.
                        if (InScc(use.user, b)) {
                            continue;
                        }
                        if (IsPhi(use.user)) {
                            // A phi that reads the merged value may now equal another one in its
                            // group: r = phi(p, x) and s = phi(q, x) match once q has become p.
                            // Its group is therefore compared again.
                            SccGroup& user_group = groups[sccs[use.user->Scratch()].hash];
                            if (!user_group.queued) {
                                user_group.queued = true;
                                worklist.push_back(sccs[use.user->Scratch()].hash);
                            }
                        }
                        // The use list is a copy, so a user may have been emptied since it was
                        // taken.
                        if (use.user->GetOpcode() == Opcode::Void) {
                            continue;
                        }
                        use.user->SetArg(use.operand, Value{to});
                        // Two instructions that read the two merged phis can now be identical.
                        // IsSameAs compares operands other than phis by address, so the duplicates
                        // must be unified before phis that read them can match.
                        RemoveLocalDuplicates(use.user->GetParent());
                    }
                }
                sccs[b].removed = true;
            }
        }
    }
}

} // Anonymous namespace

void PhiSimplificationPass(IR::Program& program) {
    std::vector<Inst*> phis;
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            // Phis stand at the front of a block, so the first other instruction ends the search.
            if (!IsPhi(&inst)) {
                break;
            }
            phis.push_back(&inst);
        }
    }
    if (phis.empty()) {
        return;
    }
    // Owns the component list that `sccs` refers to, so it has to live until the end of the pass.
    PhiSccFinder finder{phis};
    std::vector<PhiScc>& sccs = finder.Sccs();

    std::vector<u32> worklist(sccs.size());
    for (u32 i = 0; i < sccs.size(); ++i) {
        worklist[i] = i;
        sccs[i].queued = true;
    }
    while (!worklist.empty()) {
        const u32 index = worklist.back();
        worklist.pop_back();
        PhiScc& scc = sccs[index];
        scc.queued = false;
        CommonOp common{};
        if (!HasCommonOp(scc, index, common)) {
            continue;
        }
        const std::vector<u32> users = SccUses(scc, index);
        // Each round moves one layer out. For phi(f(g(a)), f(g(b))) the first round places f after
        // the phis; the second places g ahead of f and makes f read it, leaving f(g(phi(a, b))).
        // `common` is reset in between because HasCommonOp starts from Void.
        do {
            FoldCommonOp(scc, index, common);
            common = {};
        } while (HasCommonOp(scc, index, common));
        for (const u32 user : users) {
            if (!sccs[user].queued) {
                sccs[user].queued = true;
                worklist.push_back(user);
            }
        }
    }
    // Runs last because folding can reduce two components to the same operands, and the hashes
    // must be taken from the final ones.
    DeduplicateSccs(sccs);
}

} // namespace Shader::Optimization
