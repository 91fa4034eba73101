/*
 * Renders a program as text for debugging: its blocks with their instructions, then the structured
 * syntax list. A Numbering carries block and instruction numbers through both parts, so a number
 * means the same thing in each. Block text has to be produced first because that is when
 * instructions get their numbers; the syntax list only looks them up. DumpProgram writes both
 * parts to files when a flag is set, and DumpProgramText returns them as one string.
 */
#include <fmt/format.h>

#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/path_util.h"
#include "common/switches.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {
namespace {

// Numbers are handed out on first mention, be it as a result or as an operand, so they needn't
// rise down the page: a loop phi numbered 4 may give 5 to an operand defined further down, and the
// line in between gets 6.
size_t InstIndex(InstNumbers& inst_numbers, size_t& inst_index, const Inst* inst) {
    const auto [it, inserted] = inst_numbers.emplace(inst, 0);
    if (inserted) {
        it->second = ++inst_index;
    }
    return it->second;
}

std::string ArgToText(InstNumbers& inst_numbers, size_t& inst_index, const Value& arg) {
    if (arg.IsEmpty()) {
        return "<null>";
    }
    // Instructions are handled before the switch, which covers names and immediates; plain
    // constants get a # there to set them apart from % references.
    if (arg.IsInst()) {
        return fmt::format("%{}", InstIndex(inst_numbers, inst_index, arg.Inst()));
    }
    switch (arg.Tag()) {
    case Type::ScalarReg:
        return fmt::format("{}", arg.ScalarReg());
    case Type::VectorReg:
        return fmt::format("{}", arg.VectorReg());
    case Type::VirtualReg:
        return fmt::format("{}", arg.VirtualReg());
    case Type::Attribute:
        return NameOf(arg.Attribute());
    case Type::Patch:
        return NameOf(arg.Patch());
    case Type::U1:
        return fmt::format("#{}", arg.U1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    default:
        return "<unknown immediate type>";
    }
}


} // Anonymous namespace

std::string DumpBlock(const Block& block, const BlockNumbers& block_numbers,
                      InstNumbers& inst_numbers, size_t& inst_index) {
    std::string ret{"Block"};
    if (const auto it = block_numbers.find(&block); it != block_numbers.end()) {
        ret += fmt::format(" ${}", it->second);
    }
    ret += " predecessors [";
    for (const Block* pred : block.ImmPredecessors()) {
        const auto it = block_numbers.find(pred);
        // Every predecessor has to be in block_numbers, whereas an unknown phi block further down
        // is merely printed by address.
        ASSERT(it != block_numbers.end());
        ret += fmt::format("${}, ", it->second);
    }
    if (!block.ImmPredecessors().empty()) {
        // Cuts the last comma and space; with no predecessors there is none, and the cut would eat
        // into the opening text.
        ret.resize(ret.size() - 2);
    }
    ret += "]\n";

    for (const Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        ret += fmt::format("[{:016x}] ", reinterpret_cast<u64>(&inst));
        if (TypeOf(op) != Type::Void) {
            ret += fmt::format("%{:<5} = {}", InstIndex(inst_numbers, inst_index, &inst), op);
        } else {
            // Nine spaces match the width of the percent sign, the padded number and the equals
            // sign with its spaces, so opcodes line up for numbers of up to five digits.
            ret += fmt::format("         {}", op);
        }
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            ret += fmt::format(" (flags={:#x}) ", inst.Flags<u32>());
        } else if (op == Opcode::ReadConstBuffer) {
            // Bit 24 is the first field and the top 16 bits are the second: 0x0010000001000000
            // prints sharp_source=true and flatbuf_off_dw=0x10.
            const u64 flags = inst.Flags64();
            ret += fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ",
                               ((flags >> 24) & 1) != 0, flags >> 48);
        }
        const size_t num_args = inst.NumArgs();
        for (size_t i = 0; i < num_args; ++i) {
            ret += i == 0 ? " " : ", ";
            const Value arg = inst.Arg(i);
            const std::string text = ArgToText(inst_numbers, inst_index, arg);
            if (op == Opcode::Phi) {
                const Block* pred = inst.PhiBlock(i);
                const auto it = block_numbers.find(pred);
                const std::string pred_text =
                    it != block_numbers.end()
                        ? fmt::format("{{Block ${}}}", it->second)
                        : fmt::format("$<unknown block {:016x}>", reinterpret_cast<u64>(pred));
                ret += fmt::format("[ {}, {} ]", text, pred_text);
            } else {
                ret += text;
                const Type expected = ArgTypeOf(op, i);
                // A mismatch is written into the text instead of stopping the dump, so a badly
                // typed program can still be read. Phi operands skip this check.
                if (!AreTypesCompatible(arg.Type(), expected)) {
                    ret += fmt::format("<type error: {} != {}>", arg.Type(), expected);
                }
            }
        }
        if (TypeOf(op) != Type::Void) {
            ret += fmt::format(" (uses: {})", inst.UseCount());
            if (inst.Tag().kind != RegTag::None) {
                ret += fmt::format(" (tag: {})", NameOf(inst.Tag()));
            }
            if (op == Opcode::Phi) {
                ret += fmt::format(" (scc{})", inst.Scratch());
            }
        }
        ret += '\n';
    }
    return ret;
}

std::string DumpASLNode(const AbstractSyntaxNode& node, const BlockNumbers& block_numbers,
                        const InstNumbers& inst_numbers) {
    // The maps are const here, so a block or condition without a number yields a question mark and
    // never gets a new one.
    const auto block_text = [&](const Block* block) -> std::string {
        const auto it = block_numbers.find(block);
        return it != block_numbers.end() ? fmt::format("{}", it->second) : "?";
    };
    const auto cond_text = [&](const Value& cond) -> std::string {
        if (cond.IsInst()) {
            const auto it = inst_numbers.find(cond.Inst());
            if (it != inst_numbers.end()) {
                return fmt::format("{}", it->second);
            }
            return "?";
        }
        // Only a constant U1 prints as true or false; another immediate, or an empty condition,
        // becomes a question mark.
        return cond.IsImmediate() && cond.Tag() == Type::U1 ? (cond.U1() ? "true" : "false")
                                                            : "?";
    };
    using T = AbstractSyntaxNode::Type;
    // Only the member of data that belongs to node.type is read.
    const auto& data = node.data;
    switch (node.type) {
    case T::Block:
        return fmt::format("Block: ${}", block_text(data.block));
    case T::If:
        return fmt::format("If: cond = %{}, body = ${}, merge = ${}", cond_text(data.if_node.cond),
                           block_text(data.if_node.body), block_text(data.if_node.merge));
    case T::EndIf:
        return fmt::format("EndIf: merge = ${}", block_text(data.end_if.merge));
    case T::Loop:
        return fmt::format("Loop: body = ${}, continue = ${}, merge = ${}",
                           block_text(data.loop.body), block_text(data.loop.continue_block),
                           block_text(data.loop.merge));
    case T::Repeat:
        return fmt::format("Repeat: cond = %{}, header = ${}, merge = ${}",
                           cond_text(data.repeat.cond), block_text(data.repeat.loop_header),
                           block_text(data.repeat.merge));
    case T::Break:
        return fmt::format("Break: cond = %{}, merge = ${}, skip = ${}",
                           cond_text(data.break_node.cond), block_text(data.break_node.merge),
                           block_text(data.break_node.skip));
    case T::Return:
        return "Return";
    case T::Unreachable:
        return "Unreachable";
    }
    UNREACHABLE_MSG("");
}

namespace {

// Shared by both parts of a dump; index is the last number given out.
struct Numbering {
    BlockNumbers blocks;
    InstNumbers insts;
    size_t index{};
};

Numbering NumberBlocks(const Program& program) {
    Numbering numbering;
    for (size_t i = 0; i < program.blocks.size(); ++i) {
        numbering.blocks.emplace(program.blocks[i], i);
    }
    // Starting from the block count keeps the two ranges apart: with 3 blocks numbered 0 to 2, the
    // first instruction becomes 4, since InstIndex increments before use.
    numbering.index = program.blocks.size();
    return numbering;
}

std::string BlocksText(const Program& program, Numbering& numbering) {
    std::string ret;
    for (const Block* block : program.blocks) {
        ret += DumpBlock(*block, numbering.blocks, numbering.insts, numbering.index);
        ret += '\n';
    }
    return ret;
}

} // Anonymous namespace

std::string DumpASLText(const Program& program, const BlockNumbers& block_numbers,
                        InstNumbers& inst_numbers) {
    std::string ret;
    // Needs inst_numbers already filled by DumpBlock; otherwise conditions held in instructions
    // show as question marks.
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        ret += DumpASLNode(node, block_numbers, inst_numbers);
        ret += '\n';
    }
    return ret;
}

std::string DumpProgramText(const Program& program) {
    Numbering numbering = NumberBlocks(program);
    std::string ret = BlocksText(program, numbering);
    ret += DumpASLText(program, numbering.blocks, numbering.insts);
    return ret;
}

void DumpProgram(const Program& program, const Info& info, std::string_view prefix) {
    // Static, so the flag is read on the first call and later changes have no effect in this run.
    static const bool enabled =
        EmulatorSettingsImpl::Flag("VELMORA_DUMP_SHADERS", false);
    if (!enabled) {
        return;
    }
    const auto dump_dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    std::error_code ec;
    // This overload reports a failure in ec instead of throwing.
    std::filesystem::create_directories(dump_dir, ec);

    Numbering numbering = NumberBlocks(program);
    // This call fills numbering.insts, so it has to come before DumpASLText.
    const std::string program_text = BlocksText(program, numbering);
    const std::string asl_text = DumpASLText(program, numbering.blocks, numbering.insts);

    const auto write = [&](std::string_view kind, const std::string& text) {
        const auto name =
            fmt::format("{}_{:#018x}.{}{}.txt", StageName(info.stage), info.pgm_hash, prefix, kind);
        const Common::FS::IOFile file{dump_dir / name, Common::FS::FileAccessMode::Create,
                                      Common::FS::FileType::TextFile};
        file.WriteSpan(std::span<const char>{text});
    };
    write("irprogram", program_text);
    write("asl", asl_text);
}

} // namespace Shader::IR
