/*
 * Collects SPIR-V instructions as raw words in one vector per module section and joins them in
 * Assemble, so a type or decoration may be added in the middle of a function body. Ids come from
 * the next_id counter, which also becomes the module's id bound. DeclareType and DeclareConstant
 * look in a shared map before writing, so equal requests return the same id. Two things can stay
 * pending between calls: an id set by DefineNextResult, which the next user of NextResultId takes,
 * and deferred phis, which must be patched before Assemble.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/module_builder.h"

namespace Shader::Backend::SPIRV {

namespace {
// Our generator number; 0 would claim "unregistered".
constexpr u32 GeneratorMagic = 0;
} // Anonymous namespace

// FNV-1a style mixing, but a whole word at a time. The map compares full keys, so a collision
// costs time and cannot merge two declarations.
size_t ModuleBuilder::WordsHash::operator()(const std::vector<u32>& words) const noexcept {
    size_t hash = 0xcbf29ce484222325ULL;
    for (const u32 word : words) {
        hash = (hash ^ word) * 0x100000001b3ULL;
    }
    return hash;
}

ModuleBuilder::ModuleBuilder(u32 version_) : version{version_} {}

ModuleBuilder::~ModuleBuilder() = default;

Id ModuleBuilder::NextResultId() {
    // A pending id is used once and then cleared, so the result after it draws from the counter
    // again.
    if (forced_result) {
        const Id id = forced_result;
        forced_result = Id{};
        return id;
    }
    return Id{next_id++};
}

Id ModuleBuilder::ForwardDeclarationId() {
    return Id{next_id++};
}

// Takes an id already handed out, such as one from ForwardDeclarationId. Whatever calls
// NextResultId first gets it, including a type or constant that is not yet declared, so declare
// the operands of the intended instruction before this call. A second call replaces an id still
// pending.
void ModuleBuilder::DefineNextResult(Id id) {
    ASSERT(id.value != 0 && id.value < next_id);
    forced_result = id;
}

void ModuleBuilder::Append(std::vector<u32>& section, spv::Op op, std::span<const u32> operands) {
    // The word count includes the leading word itself and sits in its upper 16 bits, hence the
    // 0xFFFF limit. OpMemoryModel with two operands has a count of 3.
    const size_t count = operands.size() + 1;
    ASSERT_MSG(count <= 0xFFFF, "SPIR-V instruction with {} words", count);
    section.push_back(static_cast<u32>(count << 16) | static_cast<u32>(op));
    section.insert(section.end(), operands.begin(), operands.end());
}

void ModuleBuilder::AppendString(Words& words, std::string_view text) {
    // NUL-terminated, little-endian bytes, padded with zeros to a whole word.
    const size_t count = text.size() / 4 + 1;
    // Text whose length is a multiple of four gets an extra zero word as its terminator: "main"
    // takes 4 / 4 + 1 = 2 words, while "abc" fits in one, 0x00636261.
    const size_t first = words.size();
    words.resize(first + count, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast through u8 stops a negative char from sign-extending into the bytes above it.
        words[first + i / 4] |= static_cast<u32>(static_cast<u8>(text[i])) << (8 * (i % 4));
    }
}

void ModuleBuilder::EmitCode(spv::Op op, std::span<const u32> operands) {
    Append(code, op, operands);
}

Id ModuleBuilder::DeclareType(spv::Op op, std::span<const u32> operands) {
    std::vector<u32> key;
    key.reserve(operands.size() + 1);
    // The opcode leads the key since types and constants share one map. The result id is left out,
    // being what the lookup has to find.
    key.push_back(static_cast<u32>(op));
    key.insert(key.end(), operands.begin(), operands.end());
    if (const auto it = declared.find(key); it != declared.end()) {
        return it->second;
    }
    const Id result = NextResultId();
    Words words;
    words.push_back(result.value);
    words.insert(words.end(), operands.begin(), operands.end());
    // Appending at the first request keeps operands from earlier declarations ahead of this one,
    // as SPIR-V requires.
    Append(declarations, op, View(words));
    declared.emplace(std::move(key), result);
    return result;
}

Id ModuleBuilder::DeclareConstant(spv::Op op, Id type, std::span<const u32> operands) {
    std::vector<u32> key;
    key.reserve(operands.size() + 2);
    key.push_back(static_cast<u32>(op));
    // With the type in the key, zero as u32 and zero as f32 stay two constants although their
    // value words are equal.
    key.push_back(type.value);
    key.insert(key.end(), operands.begin(), operands.end());
    if (const auto it = declared.find(key); it != declared.end()) {
        return it->second;
    }
    const Id result = NextResultId();
    Words words;
    words.push_back(type.value);
    words.push_back(result.value);
    words.insert(words.end(), operands.begin(), operands.end());
    Append(declarations, op, View(words));
    declared.emplace(std::move(key), result);
    return result;
}

void ModuleBuilder::AddCapability(spv::Capability capability) {
    if (std::ranges::find(capabilities, capability) == capabilities.end()) {
        capabilities.push_back(capability);
    }
}

void ModuleBuilder::AddExtension(std::string_view extension) {
    if (std::ranges::find(extensions, extension) == extensions.end()) {
        extensions.emplace_back(extension);
    }
}

void ModuleBuilder::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    // A module has exactly one OpMemoryModel, so a later call replaces the earlier choice.
    memory_model.clear();
    const std::array<u32, 2> words{static_cast<u32>(addressing), static_cast<u32>(memory)};
    Append(memory_model, spv::Op::OpMemoryModel, words);
}

void ModuleBuilder::AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                                  std::span<const Id> interfaces) {
    Words words;
    words.push_back(static_cast<u32>(model));
    words.push_back(function.value);
    AppendString(words, name);
    for (const Id id : interfaces) {
        words.push_back(id.value);
    }
    Append(entry_points, spv::Op::OpEntryPoint, View(words));
}

void ModuleBuilder::AddExecutionModeWords(Id function, spv::ExecutionMode mode,
                                          std::span<const u32> literals) {
    Words words;
    words.push_back(function.value);
    words.push_back(static_cast<u32>(mode));
    words.insert(words.end(), literals.begin(), literals.end());
    Append(execution_modes, spv::Op::OpExecutionMode, View(words));
}

Id ModuleBuilder::String(std::string_view text) {
    if (const auto it = strings.find(std::string(text)); it != strings.end()) {
        return it->second;
    }
    const Id result = NextResultId();
    Words words;
    words.push_back(result.value);
    AppendString(words, text);
    Append(debug_strings, spv::Op::OpString, View(words));
    strings.emplace(std::string(text), result);
    return result;
}

void ModuleBuilder::Name(Id target, std::string_view name) {
    Words words;
    words.push_back(target.value);
    AppendString(words, name);
    Append(debug_names, spv::Op::OpName, View(words));
}

void ModuleBuilder::MemberName(Id type, u32 member, std::string_view name) {
    Words words;
    words.push_back(type.value);
    words.push_back(member);
    AppendString(words, name);
    Append(debug_names, spv::Op::OpMemberName, View(words));
}

void ModuleBuilder::DecorateWords(Id target, spv::Decoration decoration,
                                  std::span<const u32> literals) {
    Words words;
    words.push_back(target.value);
    words.push_back(static_cast<u32>(decoration));
    words.insert(words.end(), literals.begin(), literals.end());
    Append(annotations, spv::Op::OpDecorate, View(words));
}

void ModuleBuilder::MemberDecorateWords(Id type, u32 member, spv::Decoration decoration,
                                        std::span<const u32> literals) {
    Words words;
    words.push_back(type.value);
    words.push_back(member);
    words.push_back(static_cast<u32>(decoration));
    words.insert(words.end(), literals.begin(), literals.end());
    Append(annotations, spv::Op::OpMemberDecorate, View(words));
}

// The alternative held by value sets the word count, so the caller must pick one whose width
// agrees with type. Bits are copied unchanged, which keeps 0.0f and -0.0f apart as two constants.
Id ModuleBuilder::Constant(Id type, Literal value) {
    Words words;
    std::visit(
        [&words](auto v) {
            using T = decltype(v);
            if constexpr (sizeof(T) == 4) {
                words.push_back(std::bit_cast<u32>(v));
            } else {
                const u64 bits = std::bit_cast<u64>(v);
                // 0x100000002 becomes the words 2 and 1.
                words.push_back(static_cast<u32>(bits));
                words.push_back(static_cast<u32>(bits >> 32));
            }
        },
        value);
    return DeclareConstant(spv::Op::OpConstant, type, View(words));
}

Id ModuleBuilder::ConstantTrue(Id type) {
    return DeclareConstant(spv::Op::OpConstantTrue, type, {});
}

Id ModuleBuilder::ConstantFalse(Id type) {
    return DeclareConstant(spv::Op::OpConstantFalse, type, {});
}

Id ModuleBuilder::ConstantNull(Id type) {
    return DeclareConstant(spv::Op::OpConstantNull, type, {});
}

Id ModuleBuilder::ConstantComposite(Id type, std::span<const Id> constituents) {
    Words words;
    for (const Id id : constituents) {
        words.push_back(id.value);
    }
    return DeclareConstant(spv::Op::OpConstantComposite, type, View(words));
}

Id ModuleBuilder::AddGlobalVariable(Id pointer_type, spv::StorageClass storage,
                                    std::optional<Id> initializer) {
    // Not de-duplicated: each call declares a variable of its own, even with equal arguments.
    const Id result = NextResultId();
    Words words{pointer_type.value, result.value, static_cast<u32>(storage)};
    if (initializer) {
        words.push_back(initializer->value);
    }
    Append(declarations, spv::Op::OpVariable, View(words));
    return result;
}

Id ModuleBuilder::AddLocalVariable(Id pointer_type, spv::StorageClass storage,
                                   std::optional<Id> initializer) {
    const Id result = NextResultId();
    Words words{pointer_type.value, result.value, static_cast<u32>(storage)};
    if (initializer) {
        words.push_back(initializer->value);
    }
    EmitCode(spv::Op::OpVariable, View(words));
    return result;
}

Id ModuleBuilder::OpLabel() {
    // Takes the counter directly, so reserving a label does not use up an id pending from
    // DefineNextResult.
    return Id{next_id++};
}

Id ModuleBuilder::AddLabel(Id label) {
    const std::array<u32, 1> words{label.value};
    EmitCode(spv::Op::OpLabel, words);
    return label;
}

Id ModuleBuilder::OpPhi(Id result_type, std::span<const Id> value_parent_pairs) {
    ASSERT(value_parent_pairs.size() % 2 == 0);
    const Id result = NextResultId();
    Words words{result_type.value, result.value};
    for (const Id id : value_parent_pairs) {
        words.push_back(id.value);
    }
    EmitCode(spv::Op::OpPhi, View(words));
    return result;
}

Id ModuleBuilder::DeferredOpPhi(Id result_type, std::span<const Id> blocks) {
    const Id result = NextResultId();
    Words words{result_type.value, result.value};
    for (const Id block : blocks) {
        // Zero is not a valid id; it only holds the value's place until PatchDeferredPhi
        // overwrites it.
        words.push_back(0);
        words.push_back(block.value);
    }
    EmitCode(spv::Op::OpPhi, View(words));
    // The operands are the last words written, so counting back finds the first: two blocks make
    // an instruction of 3 + 4 = 7 words, and if code then holds 107 words the offset is 103. An
    // offset is kept, not a pointer, because later code may reallocate the vector.
    deferred_phis.push_back({code.size() - blocks.size() * 2, blocks.size()});
    return result;
}

// The index restarts at 0 for each phi, so the callback has to track by itself which phi it is
// serving. It may declare constants but must not emit code or add deferred phis: pair points into
// code, and the loop is walking deferred_phis.
void ModuleBuilder::PatchDeferredPhi(
    const std::function<PhiOperand(size_t index, Id label)>& callback) {
    for (const DeferredPhi& phi : deferred_phis) {
        for (size_t i = 0; i < phi.count; ++i) {
            u32* const pair = &code[phi.offset + i * 2];
            const PhiOperand operand = callback(i, Id{pair[1]});
            pair[0] = operand.value.value;
            pair[1] = operand.label.value;
        }
    }
    deferred_phis.clear();
}

Id ModuleBuilder::ExtInstImport(std::string_view set_name) {
    for (const auto& [name, id] : ext_imports) {
        if (name == set_name) {
            return id;
        }
    }
    // Like OpLabel, this leaves a pending id alone, so an import cannot take the id meant for the
    // ExtInst that needs it.
    const Id id = Id{next_id++};
    ext_imports.emplace_back(std::string(set_name), id);
    return id;
}

Id ModuleBuilder::ExtInst(Id result_type, Id set, u32 instruction,
                          std::span<const u32> operands) {
    const Id result = NextResultId();
    Words words{result_type.value, result.value, set.value, instruction};
    words.insert(words.end(), operands.begin(), operands.end());
    EmitCode(spv::Op::OpExtInst, View(words));
    return result;
}

std::vector<u32> ModuleBuilder::Assemble() const {
    ASSERT_MSG(deferred_phis.empty(), "Deferred phi nodes were not patched");
    // The fourth header word is the bound, one above the highest id handed out; the last is the
    // reserved schema word.
    std::vector<u32> out{spv::MagicNumber, version, GeneratorMagic, next_id, 0};
    for (const spv::Capability capability : capabilities) {
        const std::array<u32, 1> words{static_cast<u32>(capability)};
        Append(out, spv::Op::OpCapability, words);
    }
    for (const std::string& extension : extensions) {
        Words words;
        AppendString(words, extension);
        Append(out, spv::Op::OpExtension, View(words));
    }
    for (const auto& [name, id] : ext_imports) {
        Words words{id.value};
        AppendString(words, name);
        Append(out, spv::Op::OpExtInstImport, View(words));
    }
    const auto add = [&out](const std::vector<u32>& section) {
        out.insert(out.end(), section.begin(), section.end());
    };
    // The SPIR-V module layout fixes this order. Names and annotations may refer to ids defined
    // further down, while declarations have to precede the function bodies that use them.
    add(memory_model);
    add(entry_points);
    add(execution_modes);
    add(debug_strings);
    add(debug_names);
    add(annotations);
    add(declarations);
    add(code);
    return out;
}

} // namespace Shader::Backend::SPIRV
