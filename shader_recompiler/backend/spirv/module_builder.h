#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <spirv/unified1/spirv.hpp11>

#include "common/types.h"

namespace Shader::Backend::SPIRV {

// A SPIR-V result id; 0 means "none".
struct Id {
    u32 value{};

    constexpr explicit operator bool() const {
        return value != 0;
    }
    friend constexpr bool operator==(Id, Id) = default;
};

// One extra operand word of an instruction whose enum operand carries parameters (image
// operands, memory access): either an id or a literal.
struct Operand {
    u32 word;
    constexpr Operand(Id id) : word{id.value} {}
    constexpr Operand(u32 literal) : word{literal} {}
};

struct Operands {
    boost::container::small_vector<u32, 8> words;

    Operands() = default;
    Operands(std::initializer_list<Operand> list) {
        for (const Operand op : list) {
            words.push_back(op.word);
        }
    }
    Operands(std::span<const Id> ids) {
        for (const Id id : ids) {
            words.push_back(id.value);
        }
    }
};

// A constant's value; its C++ type decides how many words it takes (64-bit types take two,
// low word first).
using Literal = std::variant<u32, s32, u64, s64, f32, f64>;

// The value and predecessor label of one operand of a deferred phi.
struct PhiOperand {
    Id value;
    Id label;
};

// Builds one SPIR-V module. Sections are kept apart and joined in the order the format requires
// when the module is assembled, so declarations may be made at any time. Types and constants
// are de-duplicated; capabilities, extensions and extended instruction set imports are kept once.
class ModuleBuilder {
public:
    using Words = boost::container::small_vector<u32, 16>;

    explicit ModuleBuilder(u32 version = 0x00010000);
    ~ModuleBuilder();

    ModuleBuilder(const ModuleBuilder&) = delete;
    ModuleBuilder& operator=(const ModuleBuilder&) = delete;

    // The words of the whole module. Every deferred phi must have been patched.
    [[nodiscard]] std::vector<u32> Assemble() const;

    // Mode setting.
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view extension);
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                       std::span<const Id> interfaces);
    template <typename... Ts>
    void AddExecutionMode(Id function, spv::ExecutionMode mode, Ts... literals) {
        const std::array<u32, sizeof...(Ts)> list{static_cast<u32>(literals)...};
        AddExecutionModeWords(function, mode, list);
    }
    void AddExecutionModeWords(Id function, spv::ExecutionMode mode, std::span<const u32> literals);

    // Debug information.
    Id String(std::string_view text);
    void Name(Id target, std::string_view name);
    void MemberName(Id type, u32 member, std::string_view name);

    // Annotations.
    template <typename... Ts>
    void Decorate(Id target, spv::Decoration decoration, Ts... literals) {
        const std::array<u32, sizeof...(Ts)> list{static_cast<u32>(literals)...};
        DecorateWords(target, decoration, list);
    }
    template <typename... Ts>
    void MemberDecorate(Id type, u32 member, spv::Decoration decoration, Ts... literals) {
        const std::array<u32, sizeof...(Ts)> list{static_cast<u32>(literals)...};
        MemberDecorateWords(type, member, decoration, list);
    }
    void DecorateWords(Id target, spv::Decoration decoration, std::span<const u32> literals);
    void MemberDecorateWords(Id type, u32 member, spv::Decoration decoration,
                             std::span<const u32> literals);

    // Constants (de-duplicated by type and value).
    Id Constant(Id type, Literal value);
    Id ConstantTrue(Id type);
    Id ConstantFalse(Id type);
    Id ConstantNull(Id type);
    Id ConstantComposite(Id type, std::span<const Id> constituents);
    template <typename... Ts>
        requires(std::convertible_to<Ts, Id> && ...)
    Id ConstantComposite(Id type, Ts... constituents) {
        const std::array<Id, sizeof...(Ts)> list{Id(constituents)...};
        return ConstantComposite(type, std::span<const Id>(list));
    }

    // Variables. A global variable goes to the declarations; a local one is emitted at the
    // current position, which must be the first block of its function.
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage,
                         std::optional<Id> initializer = std::nullopt);
    Id AddLocalVariable(Id pointer_type, spv::StorageClass storage,
                        std::optional<Id> initializer = std::nullopt);

    // Labels: OpLabel only reserves an id, so a branch may name a block before it is placed;
    // AddLabel places it.
    Id OpLabel();
    Id AddLabel(Id label);
    Id AddLabel() {
        return AddLabel(OpLabel());
    }

    // Forward references: an id handed out now and defined by a later instruction, whose
    // result then takes it (see DefineNextResult).
    Id ForwardDeclarationId();
    void DefineNextResult(Id id);

    // Phi nodes. OpPhi takes (value, parent) pairs. A deferred phi names its predecessor labels
    // now and receives its values when PatchDeferredPhi calls back once per operand, in the order
    // the phis were emitted; the callback may also replace the predecessor label.
    Id OpPhi(Id result_type, std::span<const Id> value_parent_pairs);
    template <typename... Ts>
        requires(std::convertible_to<Ts, Id> && ...)
    Id OpPhi(Id result_type, Ts... value_parent_pairs) {
        const std::array<Id, sizeof...(Ts)> list{Id(value_parent_pairs)...};
        return OpPhi(result_type, std::span<const Id>(list));
    }
    Id DeferredOpPhi(Id result_type, std::span<const Id> blocks);
    void PatchDeferredPhi(const std::function<PhiOperand(size_t index, Id label)>& callback);

    // Extended instructions. The import of a set is declared on first use.
    Id ExtInstImport(std::string_view set_name);
    Id ExtInst(Id result_type, Id set, u32 instruction, std::span<const u32> operands);

    // The highest id used so far plus one.
    [[nodiscard]] u32 Bound() const {
        return next_id;
    }

#include "shader_recompiler/backend/spirv/module_builder_ops.inc"

private:
    struct WordsHash {
        size_t operator()(const std::vector<u32>& words) const noexcept;
    };

    Id NextResultId();
    Id DeclareType(spv::Op op, std::span<const u32> operands);
    Id DeclareConstant(spv::Op op, Id type, std::span<const u32> operands);
    void EmitCode(spv::Op op, std::span<const u32> operands);
    static void Append(std::vector<u32>& section, spv::Op op, std::span<const u32> operands);
    static void AppendString(Words& words, std::string_view text);
    static std::span<const u32> View(const Words& words) {
        return {words.data(), words.size()};
    }

    u32 version;
    u32 next_id = 1;
    Id forced_result{};

    std::vector<spv::Capability> capabilities;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::string, Id>> ext_imports;
    std::vector<u32> memory_model;
    std::vector<u32> entry_points;
    std::vector<u32> execution_modes;
    std::vector<u32> debug_strings;
    std::vector<u32> debug_names;
    std::vector<u32> annotations;
    std::vector<u32> declarations;
    std::vector<u32> code;

    std::unordered_map<std::vector<u32>, Id, WordsHash> declared;
    std::unordered_map<std::string, Id> strings;

    struct DeferredPhi {
        size_t offset; // first operand word in `code`
        size_t count;  // number of (value, label) pairs
    };
    std::vector<DeferredPhi> deferred_phis;
};

} // namespace Shader::Backend::SPIRV
