/*
 * Defines the instruction node of a shader intermediate representation, kept in intrusive lists
 * and linked to other nodes through operands one way and a use list the other. A use entry pairs
 * the using instruction with its operand number, so two operands of one user stay distinct.
 * Operands live in a union of a fixed array and a growing list of phi pairs, while opcode, flags
 * word, register tag and parent block sit beside it.
 */
#pragma once

#include <array>
#include <cstring>
#include <list>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/list.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/opcodes.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

class Block;

// A place where a value is used: the user and the operand number.
struct Use {
    Inst* user;
    u32 operand;

    bool operator==(const Use&) const = default;
};

// With safe_link, Boost checks the hook's state, so a node has to be unlinked from its list before
// it is destroyed.
class Inst : public boost::intrusive::list_base_hook<
                 boost::intrusive::link_mode<boost::intrusive::safe_link>> {
public:
    using UseList = std::list<IR::Use>;

    explicit Inst(IR::Opcode op_, u32 flags_) noexcept;
    explicit Inst(const Inst& base);
    ~Inst();

    Inst& operator=(const Inst&) = delete;
    // Use entries hold raw Inst pointers, so a node must keep its address for life; a move would
    // leave them dangling.
    Inst(Inst&&) = delete;
    Inst& operator=(Inst&&) = delete;

    [[nodiscard]] IR::Opcode GetOpcode() const noexcept {
        return op;
    }
    [[nodiscard]] IR::Type Type() const;

    [[nodiscard]] bool HasUses() const noexcept {
        return !uses.empty();
    }
    [[nodiscard]] size_t UseCount() const noexcept {
        return uses.size();
    }
    [[nodiscard]] const UseList& Uses() const noexcept {
        return uses;
    }

    [[nodiscard]] bool MayHaveSideEffects() const noexcept;
    [[nodiscard]] bool AreAllArgsImmediates() const;

    [[nodiscard]] size_t NumArgs() const;
    [[nodiscard]] Value Arg(size_t index) const;
    void SetArg(size_t index, Value value);

    // Phi operands: (predecessor, value) pairs kept apart from the six-value form.
    [[nodiscard]] Block* PhiBlock(size_t index) const;
    void AddPhiOperand(Block* predecessor, const Value& value);

    void ClearArgs();
    void Invalidate();
    void ReplaceUsesWith(Value replacement);
    void ReplaceOpcode(IR::Opcode opcode);

    // Copies the first sizeof(FlagsType) bytes of the word; memcpy allows a small struct to be
    // read from a u64 without breaking aliasing rules.
    template <typename FlagsType = u32>
        requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType>)
    [[nodiscard]] FlagsType Flags() const noexcept {
        FlagsType ret;
        std::memcpy(&ret, &flags, sizeof(ret));
        return ret;
    }
    template <typename FlagsType = u32>
        requires(sizeof(FlagsType) <= sizeof(u64) && std::is_trivially_copyable_v<FlagsType>)
    void SetFlags(FlagsType value) noexcept {
        // A record narrower than the word leaves the upper bits alone.
        std::memcpy(&flags, &value, sizeof(value));
    }
    [[nodiscard]] u64 Flags64() const noexcept {
        return flags;
    }
    void SetFlags64(u64 value) noexcept {
        flags = value;
    }

    [[nodiscard]] u32 Definition() const noexcept {
        return definition;
    }
    void SetDefinition(u32 def) noexcept {
        definition = def;
    }

    // Needs a parent to be set; ParentOrNull serves nodes that may have none.
    [[nodiscard]] Block* GetParent() const {
        ASSERT(parent);
        return parent;
    }
    [[nodiscard]] Block* ParentOrNull() const noexcept {
        return parent;
    }
    void SetParent(Block* block) noexcept {
        parent = block;
    }

    [[nodiscard]] const RegTag& Tag() const noexcept {
        return tag;
    }
    void SetTag(const RegTag& value) noexcept {
        tag = value;
    }

    [[nodiscard]] u32 Scratch() const noexcept {
        return scratch;
    }
    void SetScratch(u32 value) noexcept {
        scratch = value;
    }

private:
    struct NonTriviallyDummy {
        NonTriviallyDummy() noexcept {}
    };
    using PhiArgs = boost::container::small_vector<std::pair<Block*, Value>, 2>;

    void Use(Inst* used, u32 operand);
    void UndoUse(Inst* used, u32 operand);

    u32 scratch{};
    IR::Opcode op{};
    u32 definition{};
    u64 flags{};
    Block* parent{};
    RegTag tag{};
    // Only one member is alive at a time. The dummy lets the union start without building either
    // operand form, so construction and destruction of the chosen form have to be done by hand.
    union {
        NonTriviallyDummy dummy{};
        std::array<Value, 6> args;
        PhiArgs phi_args;
    };
    UseList uses;
};

} // namespace Shader::IR
