/*
 * Rebuilds the use lists from the arguments of the listed blocks and compares them with the lists
 * the instructions store. A user outside those blocks counts as a mismatch, while an instruction
 * outside them is not examined.
 */
#include <map>
#include <set>

#include <fmt/format.h>

#include "support/ir_check.h"

namespace Shader::Test {

std::string CheckUseLists(const IR::BlockList& blocks) {
    std::map<const IR::Inst*, std::multiset<std::pair<const IR::Inst*, u32>>> expected;
    std::set<const IR::Inst*> present;
    for (const IR::Block* block : blocks) {
        for (const IR::Inst& inst : block->Instructions()) {
            present.insert(&inst);
            for (size_t i = 0; i < inst.NumArgs(); ++i) {
                const IR::Value arg = inst.Arg(i);
                if (arg.IsInst()) {
                    expected[arg.Inst()].emplace(&inst, static_cast<u32>(i));
                }
            }
        }
    }
    for (const IR::Inst* inst : present) {
        std::multiset<std::pair<const IR::Inst*, u32>> actual;
        for (const IR::Use& use : inst->Uses()) {
            actual.emplace(use.user, use.operand);
        }
        // An instruction that no argument refers to has no map entry and must have an empty use
        // list. The multisets ignore order but keep duplicates, so a pair recorded twice is
        // caught.
        const auto it = expected.find(inst);
        const auto& want = it == expected.end() ? decltype(actual){} : it->second;
        if (actual != want) {
            return fmt::format("{} at {} has {} uses, its arguments give {}", inst->GetOpcode(),
                               static_cast<const void*>(inst), actual.size(), want.size());
        }
    }
    return {};
}

} // namespace Shader::Test
