/*
 * Turns each discovered resource access into one that names its descriptor by record index instead
 * of by descriptor words. The entry point at the bottom walks the discoveries twice. The first
 * walk deduplicates buffer, image and sampler descriptors into the lists of the shared info object
 * and stores the resulting index in argument 0. The second walk reads those records back through
 * that index to rewrite addresses and image arguments, and replaces data ring instructions with
 * ordinary buffer operations on a record of their own. Records are appended or merged but not
 * moved, so an index handed out early stays valid.
 */
#include <algorithm>
#include <bit>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/profile.h"
#include "video_core/amdgpu/guest/msaa.h"
#include "video_core/amdgpu/guest/pixel_format.h"
#include "video_core/amdgpu/guest/resource.h"

namespace Shader::Optimization {

namespace {

using IR::Opcode;

// IR::Type values are used as a bit mask here, so the results can be ORed together in a record's
// used_types.
constexpr u32 TypeBits(IR::Type type) {
    return static_cast<u32>(type);
}

// A range test over the opcode enum: it holds as long as the image atomics stay contiguous between
// these two enumerators.
bool IsImageAtomic(Opcode op) {
    return op >= Opcode::ImageAtomicIAdd32 && op <= Opcode::ImageAtomicCmpSwap32;
}

// Decides both the U64 bit in UsedTypes and the shift of 3 in CalculateBufferAddress, so an opcode
// added here changes the declared type and the address unit together.
bool Is64BitBufferOp(Opcode op) {
    switch (op) {
    case Opcode::LoadBufferU64:
    case Opcode::StoreBufferU64:
    case Opcode::BufferAtomicIAdd64:
    case Opcode::BufferAtomicSMin64:
    case Opcode::BufferAtomicUMin64:
    case Opcode::BufferAtomicSMax64:
    case Opcode::BufferAtomicUMax64:
        return true;
    default:
        return false;
    }
}

// Copies descriptor words (immediates) and locations (everything else) out of a reference.
template <size_t N>
void FillWords(const SharpReference& sharp, size_t count, std::array<u32, N>& words,
               std::array<u16, N>& locations, u8& mask) {
    // Stopping at the smaller of the two counts lets a short reference leave the remaining words
    // at their defaults. The mask has eight bits, so a reference can describe at most eight words.
    for (size_t i = 0; i < std::min<size_t>(count, sharp.num_sources); ++i) {
        const IR::Value& source = sharp.sources[i];
        if (source.IsImmediate()) {
            words[i] = source.Raw32();
        } else if (source.IsInst()) {
            // A set mask bit tells that word i is fetched from locations[i] rather than taken from
            // words[i]. With sources {GetUserData 4, GetUserData 5, immediate 16, immediate 0},
            // the mask becomes 0b0011, locations start {4, 5} and words[2] is 16.
            locations[i] = SharpLocationFromSource(*source.Inst());
            mask |= static_cast<u8>(1u << i);
        }
    }
}

// Adds records to the info's fixed-size lists; a full list refuses the record.
class Descriptors {
public:
    explicit Descriptors(Info& info_) : info{info_} {}

    // Two accesses share a record when words, locations, kind and patch all agree. How they use
    // the buffer is not compared but accumulated, so one record may serve a U8 load and a U32
    // store at the same time.
    std::optional<u32> Add(const BufferResource& desc) {
        for (u32 i = 0; i < info.buffers.size(); ++i) {
            BufferResource& b = info.buffers[i];
            if (b.descriptor_words == desc.descriptor_words && b.locations == desc.locations &&
                b.location_mask == desc.location_mask && b.buffer_kind == desc.buffer_kind &&
                b.patch_kind == desc.patch_kind && b.patch_value == desc.patch_value) {
                // The flags are ORed because the record must cover the needs of its earlier users
                // as well as the new one.
                b.used_types |= desc.used_types;
                b.is_written |= desc.is_written;
                b.is_formatted |= desc.is_formatted;
                return i;
            }
        }
        return Append(info.buffers, desc, "buffer");
    }

    // Array-ness, mip mode and constant level take part in the comparison, so writes to level 0
    // and level 1 of the same image get separate records.
    std::optional<u32> Add(const ImageResource& desc) {
        for (u32 i = 0; i < info.images.size(); ++i) {
            ImageResource& im = info.images[i];
            if (im.descriptor_words == desc.descriptor_words && im.locations == desc.locations &&
                im.location_mask == desc.location_mask && im.is_array == desc.is_array &&
                im.mip_mode == desc.mip_mode && im.constant_mip_level == desc.constant_mip_level &&
                im.patch_kind == desc.patch_kind) {
                im.is_atomic |= desc.is_atomic;
                im.is_written |= desc.is_written;
                im.sampling_flag |= desc.sampling_flag;
                return i;
            }
        }
        return Append(info.images, desc, "image");
    }

    std::optional<u32> Add(const SamplerResource& desc) {
        // A sampler shared by several images keeps the first one.
        for (u32 i = 0; i < info.samplers.size(); ++i) {
            // Copying the stored first_image into the candidate takes that field out of the
            // equality test; otherwise the same sampler used with two images would take up two
            // records.
            SamplerResource shared = desc;
            shared.first_image = info.samplers[i].first_image;
            if (info.samplers[i] == shared) {
                return i;
            }
        }
        return Append(info.samplers, desc, "sampler");
    }

    // Returns success rather than an index, since the caller has folded the instruction to
    // constants and needs no handle. Locations are unique in the list, so several unknown ones
    // share one record.
    bool AddFmask(u16 location) {
        for (const FMaskResource& f : info.fmasks) {
            if (f.location == location) {
                return true;
            }
        }
        return Append(info.fmasks, FMaskResource{location}, "FMask").has_value();
    }

private:
    template <typename List, typename T>
    std::optional<u32> Append(List& list, const T& desc, const char* kind) {
        // The capacity is fixed by the list type, so this check has to come before push_back. The
        // empty result travels up through the patch functions and makes ResourcePatchingPass
        // return false.
        if (list.size() == List::capacity()) {
            LOG_ERROR(Render_Recompiler, "Shader {:#018x} needs more than {} {} records",
                      info.pgm_hash, List::capacity(), kind);
            return std::nullopt;
        }
        list.push_back(desc);
        return static_cast<u32>(list.size() - 1);
    }

    Info& info;
};

// Picks the element types through which the buffer will be accessed. A formatted access claims
// four types because its raw replacement depends on the data format and may work in bytes,
// halfwords or words.
u32 UsedTypes(Opcode op, const Profile& profile) {
    switch (op) {
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        return TypeBits(IR::Type::U8);
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        return TypeBits(IR::Type::U16);
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32:
        return TypeBits(IR::Type::F32 | IR::Type::U32 | IR::Type::U16 | IR::Type::U8);
    case Opcode::BufferAtomicFMin32:
    case Opcode::BufferAtomicFMax32:
        // Without host float min/max atomics the buffer is declared with U32 elements for these
        // two operations instead of F32.
        return TypeBits(profile.supports_buffer_float_minmax_atomics ? IR::Type::F32
                                                                     : IR::Type::U32);
    default:
        return TypeBits(Is64BitBufferOp(op) ? IR::Type::U64 : IR::Type::U32);
    }
}

bool PatchBufferSharp(IR::Inst& inst, const SharpReference& sharp, Descriptors& descriptors,
                      const Profile& profile) {
    BufferResource desc{};
    FillWords(sharp, 4, desc.descriptor_words, desc.locations, desc.location_mask);
    const Opcode op = inst.GetOpcode();
    desc.used_types = UsedTypes(op, profile);
    desc.buffer_kind = BufferType::Guest;
    // Relies on the opcode enum keeping stores and atomics in one run from StoreBufferU8 to
    // BufferAtomicFCmpSwap32; an opcode placed outside that run would be recorded as read-only.
    desc.is_written = op >= Opcode::StoreBufferU8 && op <= Opcode::BufferAtomicFCmpSwap32;
    desc.is_formatted = op == Opcode::LoadBufferFormatF32 || op == Opcode::StoreBufferFormatF32;
    desc.patch_kind = sharp.patch_kind;
    // The value is kept for the stride patch alone. Add compares patch_value, so a leftover value
    // under another kind would needlessly split equal buffers into separate records.
    desc.patch_value = sharp.patch_kind == 1 ? sharp.patch_value : 0;
    const auto index = descriptors.Add(desc);
    if (!index) {
        return false;
    }
    inst.SetArg(0, IR::Value{*index});
    return true;
}

// View type after the cube, no-MSAA and non-array adjustments.
u32 StorageViewType(u32 type, bool is_array) {
    u32 v = type == 11 ? 13 : type;
    if (AmdGpu::no_msaa) {
        v = v == 14 ? 9 : (v == 15 ? 13 : v);
    }
    if (!is_array) {
        v = v == 12 ? 8 : (v == 13 ? 9 : (v == 15 ? 14 : v));
    }
    return v;
}

// Replaces reads and queries of an FMask image with constants, so such an access gets no image
// record. Writes and atomics cannot be expressed this way and stop at the assertion.
bool PatchFmask(IR::Inst& inst, const AmdGpu::Image& image, const SharpReference& sharp,
                Descriptors& descriptors) {
    const Opcode op = inst.GetOpcode();
    ASSERT_MSG(op != Opcode::ImageWrite && !IsImageAtomic(op),
               "FMask storage instructions are not supported");
    IR::IREmitter ir{inst};
    switch (op) {
    case Opcode::ImageSampleRaw:
    case Opcode::ImageRead:
        // Counted from the lowest hex digit across both words, digit n has the value n, which is
        // an identity mapping for 16 entries. The bit casts carry the patterns through as floats
        // without converting the number.
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(std::bit_cast<f32>(0x76543210u)),
                                                   ir.Imm32(std::bit_cast<f32>(0xFEDCBA98u))));
        return true;
    case Opcode::ImageQueryDimensions: {
        inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(image.width_field()),
                                                   ir.Imm32(image.height_field()), ir.Imm32(1u),
                                                   ir.Imm32(1u)));
        const IR::Inst* first = sharp.sources[0].InstOrNull();
        return descriptors.AddFmask(first ? SharpLocationFromSource(*first) : UNKNOWN_LOCATION);
    }
    case Opcode::ImageQueryLod:
        inst.ReplaceUsesWith(IR::Value{1u});
        return true;
    default:
        UNREACHABLE_MSG("Can't patch fmask instruction {}", op);
    }
}

// Builds the image record, settles how a storage access selects its mip level, and for sampling
// operations adds the sampler too. Returns false when a list is full.
bool PatchImageSharp(IR::Inst& inst, const ResourceDiscovery& discovery, Info& info,
                     Descriptors& descriptors, const Profile& profile) {
    const IR::TextureInstInfo t{inst.Flags<u32>()};
    const Opcode op = inst.GetOpcode();
    const bool is_atomic = IsImageAtomic(op);
    ImageResource desc{};
    // A 128-bit descriptor fills four words and leaves the upper four at their defaults, even if
    // the reference has more sources.
    const size_t num_words = t.descriptor_128 ? 4 : 8;
    FillWords(discovery.sharp, num_words, desc.descriptor_words, desc.locations,
              desc.location_mask);
    desc.is_depth = t.pcf;
    desc.is_atomic = is_atomic;
    desc.is_array = t.array;
    desc.is_written = op == Opcode::ImageWrite || is_atomic;
    desc.is_128bit = t.descriptor_128;
    const bool flag_from_unnorm =
        (op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod) && !t.offsets;
    desc.sampling_flag = flag_from_unnorm ? t.unnormalized : 1;
    desc.patch_kind = discovery.sharp.patch_kind;

    // The descriptor is resolved now, ahead of adding the record, because its type picks the
    // coordinate that holds the level and its format decides whether this is an FMask.
    const AmdGpu::Image image{desc.GetSharp(info)};
    ASSERT_MSG(image.type() != 0, "Image descriptor of type 0");

    if ((op == Opcode::ImageWrite || is_atomic) && t.lod &&
        !profile.supports_image_load_store_lod) {
        // For hosts whose storage image operations take no level operand, the level goes into the
        // record instead: mode 2 with a constant, mode 1 when it is known only at run time. This
        // must happen before Add, which compares both fields.
        const u32 v = StorageViewType(image.type(), t.array);
        u32 component;
        switch (v) {
        case 8:
            component = 1;
            break;
        case 9:
        case 12:
            component = 2;
            break;
        case 10:
        case 13:
            component = 3;
            break;
        default:
            UNREACHABLE_MSG("Invalid image type {}", v);
        }
        // The level follows the coordinates in the composite passed as argument 1, so its position
        // equals the coordinate count: type 8 has it at 1, type 9 at 2 and type 13 at 3. Argument
        // 1 must therefore be an instruction, not an immediate.
        const IR::Value level = inst.Arg(1).Inst()->Arg(component);
        if (level.IsImmediate()) {
            desc.mip_mode = 2;
            desc.constant_mip_level = static_cast<u8>(level.Raw32() & 0xFF);
        } else {
            desc.mip_mode = 1;
        }
    }

    // Has to precede Add, or a folded FMask access would still use up an image record.
    if (image.IsFmask()) {
        return PatchFmask(inst, image, discovery.sharp, descriptors);
    }

    const auto image_index = descriptors.Add(desc);
    if (!image_index) {
        return false;
    }
    u32 handle = *image_index;
    if (op == Opcode::ImageSampleRaw || op == Opcode::ImageQueryLod) {
        const SharpReference& sampler = discovery.sampler;
        SamplerResource sdesc{};
        FillWords(sampler, 4, sdesc.descriptor_words, sdesc.locations, sdesc.location_mask);
        sdesc.fixup_kind = sampler.patch_kind;
        const IR::Inst* tested = sampler.patch_source.InstOrNull();
        // The location of the word that a conditional sampler edit tests. Edits without such a
        // word store UNKNOWN_LOCATION, which also keeps the records comparable.
        sdesc.fixup_location = tested ? SharpLocationFromSource(*tested) : UNKNOWN_LOCATION;
        sdesc.depth_flag = t.pcf;
        // Stored one-based, so image 0 is written as 1. If an equal sampler already exists, Add
        // drops this value in favour of the stored one.
        sdesc.first_image = static_cast<u8>(*image_index + 1);
        const auto sampler_index = descriptors.Add(sdesc);
        if (!sampler_index) {
            return false;
        }
        // Argument 0 carries both indices, the image in the low 16 bits and the sampler in the
        // high 16. Image 3 with sampler 2 gives 0x20003.
        handle |= *sampler_index << 16;
    }
    inst.SetArg(0, IR::Value{handle});
    return true;
}

// Needs the record index that PatchBufferSharp left in argument 0, from which it recovers the
// descriptor and with it the stride and swizzle settings.
void PatchBufferArgs(IR::Inst& inst, Info& info) {
    const u32 index = inst.Arg(0).U32();
    const AmdGpu::Buffer buffer = AmdGpu::Buffer::FromWords(info.buffers[index].GetSharp(info));
    // A constant buffer read keeps its own offset operand; the record index is all it needed.
    if (inst.GetOpcode() == Opcode::ReadConstBuffer) {
        return;
    }
    IR::IREmitter ir{inst};
    inst.SetArg(1, CalculateBufferAddress(ir, inst, info, buffer, buffer.stride()));
}

// The guest adds the number of active lanes below this one to the wave's single append; the
// host appends once per invocation, so that count must be zero.
void RemoveAppendBufferLaneOffset(IR::Inst& append) {
    const bool consume = append.GetOpcode() == Opcode::DataConsume;
    // Argument 1 is the exec mask. The lane counts below must be taken over this same mask, or
    // they would not be the offset that belongs to this append.
    const IR::Value exec = append.Arg(1);
    const auto uses = append.Uses();
    for (const IR::Use& use : uses) {
        IR::Inst* user = use.user;
        const Opcode op = user->GetOpcode();
        // First shape: the lane count is the other operand of an add or subtract with the append
        // result on the right. Replacing the count by 0 turns count + result into 0 + result.
        if ((op == Opcode::IAdd32 || op == Opcode::ISub32) && use.operand == 1) {
            IR::Value other = user->Arg(0);
            // A constant may be applied first, as in (1 + result) + count. The count then sits one
            // instruction further on, so the search moves to the single user of the sum and takes
            // whichever operand is not that sum.
            if (other.IsImmediate()) {
                const u32 expected = consume ? static_cast<u32>(-1) : 1u;
                ASSERT_MSG(other.U32() == 1 || other.U32() == expected,
                           "Unexpected constant offset {} to DataConsume result",
                           static_cast<s32>(other.U32()));
                ASSERT(user->UseCount() == 1);
                IR::Inst* next = user->Uses().front().user;
                ASSERT(next->GetOpcode() == Opcode::IAdd32 || next->GetOpcode() == Opcode::ISub32);
                user = next;
                other = user->Arg(0) == IR::Value{use.user} ? user->Arg(1) : user->Arg(0);
            }
            // The count is a nested pair: the low-half instruction takes the high-half one as its
            // addend, and the innermost addend must be 0. Any other addend would be lost when the
            // pair is replaced by 0.
            const auto addend = IsMbcntWithExec(other, false, exec);
            ASSERT(addend.has_value());
            const auto high_addend = IsMbcntWithExec(*addend, true, exec);
            ASSERT(high_addend.has_value() && high_addend->IsImmediate() &&
                   high_addend->U32() == 0);
            other.Inst()->ReplaceUsesWith(IR::Value{0u});
        } else if (op == Opcode::MaskedBitCount32) {
            ASSERT(!consume);
            ASSERT(IsMbcntWithExec(IR::Value{user}, true, exec) == IR::Value{&append});
            ASSERT(user->UseCount() == 1);
            IR::Inst* low = user->Uses().front().user;
            ASSERT(low->GetOpcode() == Opcode::MaskedBitCount32);
            ASSERT(IsMbcntWithExec(IR::Value{low}, false, exec) == IR::Value{user});
            low->ReplaceUsesWith(IR::Value{&append});
        }
    }
}

// Replaces a data ring instruction with buffer operations on the GDS record. The descriptor fields
// stay at their defaults, so repeated calls find the same record, and buffer_kind keeps it apart
// from guest buffers.
bool PatchGlobalDataShareAccess(IR::Inst& inst, Descriptors& descriptors, Info& info) {
    BufferResource desc{};
    desc.used_types = TypeBits(IR::Type::U32);
    desc.buffer_kind = BufferType::GdsBuffer;
    desc.is_written = 1;
    const auto index = descriptors.Add(desc);
    if (!index) {
        return false;
    }
    // This reference holds because nothing below adds another buffer; the cases use it to widen
    // used_types beyond U32.
    BufferResource& record = info.buffers[*index];
    IR::IREmitter ir{inst};
    const IR::Value handle = ir.Imm32(*index);
    const Opcode op = inst.GetOpcode();
    if (op == Opcode::DataAppend || op == Opcode::DataConsume) {
        // Must run before the result is replaced, since it finds the lane arithmetic by walking
        // the uses of the original instruction.
        RemoveAppendBufferLaneOffset(inst);
        IR::IREmitter at{inst};
        const IR::Value address = inst.Arg(0);
        const IR::Value result = op == Opcode::DataAppend
                                     ? at.BufferAtomicIAdd(handle, address, at.Imm32(1u), 0)
                                     : at.BufferAtomicISub(handle, address, at.Imm32(1u), 0);
        inst.ReplaceUsesWith(result);
        return true;
    }
    const IR::U32 a{inst.Arg(0)};
    // Turns the byte address into an element index for the access width. Byte address 24 becomes
    // element 12 for U16, 6 for U32 and 3 for U64.
    const auto shifted = [&](u32 shift) {
        return ir.ShiftRightLogical(a, ir.Imm32(shift));
    };
    IR::Value result;
    bool is_store = false;
    switch (op) {
    case Opcode::LoadSharedU16:
        result = ir.LoadBufferU16(handle, shifted(1), 0);
        record.used_types |= TypeBits(IR::Type::U16);
        break;
    case Opcode::LoadSharedU32:
        result = ir.LoadBufferU32(1, handle, shifted(2), 0);
        break;
    case Opcode::LoadSharedU64:
        result = ir.LoadBufferU64(handle, shifted(3), 0);
        record.used_types |= TypeBits(IR::Type::U64);
        break;
    case Opcode::WriteSharedU16:
        ir.StoreBufferU16(handle, shifted(1), IR::U16{inst.Arg(1)}, 0);
        record.used_types |= TypeBits(IR::Type::U16);
        is_store = true;
        break;
    case Opcode::WriteSharedU32:
        ir.StoreBufferU32(1, handle, shifted(2), inst.Arg(1), 0);
        is_store = true;
        break;
    case Opcode::WriteSharedU64:
        ir.StoreBufferU64(handle, shifted(3), IR::U64{inst.Arg(1)}, 0);
        record.used_types |= TypeBits(IR::Type::U64);
        is_store = true;
        break;
    case Opcode::SharedAtomicIAdd32:
        result = ir.BufferAtomicIAdd(handle, shifted(2), inst.Arg(1), 0);
        break;
    case Opcode::SharedAtomicIAdd64:
        result = ir.BufferAtomicIAdd(handle, shifted(3), inst.Arg(1), 0);
        break;
    case Opcode::SharedAtomicISub32:
        result = ir.BufferAtomicISub(handle, shifted(2), inst.Arg(1), 0);
        break;
    case Opcode::SharedAtomicSMin32:
    case Opcode::SharedAtomicUMin32:
        result = ir.BufferAtomicIMin(handle, shifted(2), inst.Arg(1),
                                     op == Opcode::SharedAtomicSMin32, 0);
        break;
    case Opcode::SharedAtomicSMax32:
    case Opcode::SharedAtomicUMax32:
        result = ir.BufferAtomicIMax(handle, shifted(2), inst.Arg(1),
                                     op == Opcode::SharedAtomicSMax32, 0);
        break;
    case Opcode::SharedAtomicInc32:
        result = ir.BufferAtomicInc(handle, shifted(2), inst.Arg(1), 0);
        break;
    case Opcode::SharedAtomicDec32:
        result = ir.BufferAtomicDec(handle, shifted(2), inst.Arg(1), 0);
        break;
    case Opcode::SharedAtomicAnd32:
        result = ir.BufferAtomicAnd(handle, shifted(2), inst.Arg(1), 0);
        break;
    case Opcode::SharedAtomicOr32:
        result = ir.BufferAtomicOr(handle, shifted(2), inst.Arg(1), 0);
        break;
    case Opcode::SharedAtomicXor32:
        result = ir.BufferAtomicXor(handle, shifted(2), inst.Arg(1), 0);
        break;
    case Opcode::SharedAtomicCmpSwap32:
        result = ir.BufferAtomicCmpSwap(handle, shifted(2), inst.Arg(1), inst.Arg(2), 0);
        break;
    default:
        UNREACHABLE_MSG("Unexpected opcode {}", op);
    }
    // A store produces no value, so the old instruction is simply invalidated; the others hand
    // their uses over to the new result.
    if (is_store) {
        inst.Invalidate();
    } else {
        inst.ReplaceUsesWith(result);
    }
    return true;
}

} // Anonymous namespace

// Register numbers and flat-buffer slots share one u16 location space. Slots have to be assigned
// before this is called: a constant read without one yields UNKNOWN_LOCATION and a warning, while
// any other kind of source is treated as unreachable.
u16 SharpLocationFromSource(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::GetUserData:
        return static_cast<u16>(inst.Arg(0).ScalarReg());
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
        if (const u16 slot = IR::GetFlatbufOffset(inst); slot != 0) {
            return slot;
        }
        LOG_WARNING(Render_Recompiler, "Sharp source was not flatenned");
        return UNKNOWN_LOCATION;
    default:
        UNREACHABLE_MSG("Descriptor word from {}", inst.GetOpcode());
    }
}

// Emits the address in units of the accessed element, not in bytes, except for byte-sized
// accesses, ReadConstBuffer and formats that need byte granularity. The low bits of an unaligned
// address are dropped by the final shift.
IR::U32 CalculateBufferAddress(IR::IREmitter& ir, const IR::Inst& inst, const Info& info,
                               const AmdGpu::Buffer& buffer, u32 stride) {
    const IR::BufferInstInfo binfo{inst.Flags<u32>()};
    const Opcode op = inst.GetOpcode();
    u32 shift = 2;
    bool bytes = false;
    switch (op) {
    case Opcode::ReadConstBuffer:
    case Opcode::LoadBufferU8:
    case Opcode::StoreBufferU8:
        bytes = true;
        shift = 0;
        break;
    case Opcode::LoadBufferU16:
    case Opcode::StoreBufferU16:
        shift = 1;
        break;
    case Opcode::LoadBufferFormatF32:
    case Opcode::StoreBufferFormatF32: {
        // The instruction's own format wins; 0 means the one in the descriptor is used. Formats
        // outside 2 to 14 fall back to byte addressing.
        const u32 format = binfo.dfmt != 0 ? binfo.dfmt : buffer.data_format();
        if (format == 2 || format == 3) {
            shift = 1;
        } else if (format >= 4 && format <= 14) {
            shift = 2;
        } else {
            bytes = true;
            shift = 0;
        }
        break;
    }
    default:
        shift = Is64BitBufferOp(op) ? 3 : 2;
        break;
    }
    const IR::Value soffset = IR::GetBufferAddressComponent(inst, 2);
    const u32 inst_offset = binfo.imm_offset;
    const u32 align = (1u << shift) - 1;
    // Shortcut for a plain indexed access: when the stride and the constant offset are both
    // multiples of the element size, the division can be done on the constants now. With stride
    // 16, offsets 4 and 8 and shift 2 it emits index * 4 + 3, so index 5 gives 23, the same as (5
    // * 16 + 12) >> 2. The general path below would need a run-time shift.
    if (binfo.index_enable && !binfo.offset_enable && soffset.IsImmediate() &&
        !buffer.swizzle_enable() && !buffer.add_tid_enable() && (stride & align) == 0 &&
        ((soffset.U32() + inst_offset) & align) == 0) {
        const IR::U32 index{IR::GetBufferAddressComponent(inst, 0)};
        return IR::U32{ir.IAdd(ir.IMul(index, ir.Imm32(stride >> shift)),
                               ir.Imm32((soffset.U32() + inst_offset) >> shift))};
    }
    IR::U32 index = ir.Imm32(0u);
    if (binfo.index_enable) {
        index = IR::U32{ir.IAdd(ir.Imm32(0u), IR::U32{IR::GetBufferAddressComponent(inst, 0)})};
    }
    // The lane number is added even when the instruction supplies no index, which is why index
    // starts at 0 rather than being optional.
    if (buffer.add_tid_enable()) {
        ASSERT_MSG(info.l_stage == SwStage::Compute,
                   "Thread ID buffer addressing is not supported outside of compute.");
        index = IR::U32{ir.IAdd(index, ir.LaneId())};
    }
    IR::U32 offset{ir.IAdd(ir.Imm32(inst_offset), IR::U32{soffset})};
    if (binfo.offset_enable) {
        offset = IR::U32{ir.IAdd(offset, IR::U32{IR::GetBufferAddressComponent(inst, 1)})};
    }
    IR::U32 byte_offset;
    // Swizzled layout: records are grouped by index_stride, and within a group the same element of
    // neighbouring records lies together. Take stride 16, index stride 8, element size 4, index 10
    // and offset 6. The index splits into 1 and 2, the offset into 1 and 2, block is 1 * 16 + 1 *
    // 4 = 20, and the address is 20 * 8 + 2 * 4 + 2 = 170.
    if (buffer.swizzle_enable()) {
        const IR::U32 index_stride = ir.Imm32(buffer.index_stride());
        const IR::U32 element_size = ir.Imm32(buffer.element_size_bytes());
        const IR::U32 index_msb = ir.IDiv(index, index_stride);
        const IR::U32 index_lsb = ir.IMod(index, index_stride);
        const IR::U32 offset_msb = ir.IDiv(offset, element_size);
        const IR::U32 offset_lsb = ir.IMod(offset, element_size);
        const IR::U32 block{
            ir.IAdd(ir.IMul(index_msb, ir.Imm32(stride)), ir.IMul(offset_msb, element_size))};
        byte_offset = IR::U32{ir.IAdd(
            ir.IAdd(ir.IMul(block, index_stride), ir.IMul(index_lsb, element_size)), offset_lsb)};
    } else {
        byte_offset = IR::U32{ir.IAdd(ir.IMul(index, ir.Imm32(stride)), offset)};
    }
    if (bytes) {
        return byte_offset;
    }
    return IR::U32{ir.ShiftRightLogical(byte_offset, ir.Imm32(shift))};
}

bool ResourcePatchingPass(Info& info, const ResourceDiscoveries& discoveries,
                          const Profile& profile) {
    Descriptors descriptors{info};
    // Data ring accesses match neither branch and wait for the second loop, so the GDS record is
    // placed after the guest buffers.
    for (const ResourceDiscovery& discovery : discoveries) {
        IR::Inst& inst = *discovery.inst;
        bool ok = true;
        if (IsBufferInstruction(inst)) {
            ok = PatchBufferSharp(inst, discovery.sharp, descriptors, profile);
        } else if (IsImageInstruction(inst)) {
            ok = PatchImageSharp(inst, discovery, info, descriptors, profile);
        }
        if (!ok) {
            return false;
        }
    }
    // Runs separately so that merged records have collected the flags of all their guest accesses
    // before arguments are patched against them.
    for (const ResourceDiscovery& discovery : discoveries) {
        IR::Inst& inst = *discovery.inst;
        // An access folded away in the first loop may be Void by now and would have no record
        // index to read.
        if (inst.GetOpcode() == Opcode::Void) {
            continue;
        }
        if (IsBufferInstruction(inst)) {
            PatchBufferArgs(inst, info);
        } else if (IsImageInstruction(inst)) {
            PatchImageArgs(inst, info, profile);
        } else if (IsDataRingInstruction(inst)) {
            if (!PatchGlobalDataShareAccess(inst, descriptors, info)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace Shader::Optimization
