/*
 * Stores and restores a shader's recorded resource information as bytes, rebuilds its flattened
 * user data, and resolves buffer, image and sampler descriptors from that data. RefreshFlatBuf has
 * to run before descriptors are resolved from the object's own flat buffer, or they see stale
 * words. The Active accessors prefer a snapshot registered on the current thread over the object's
 * own members, and the descriptor code reads through them. Serialize and Deserialize must keep the
 * same order: persistent info, dword count, flat dwords, SRT record, walker bytes.
 */
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt.h"

namespace Shader {

// Being thread-local, a snapshot is visible just on the thread that set it; another thread sees
// the members of the Info itself.
thread_local std::array<UdSnapshot, Info::MAX_UD_SNAPSHOTS> Info::ud_snapshots{};
thread_local u32 Info::num_ud_snapshots{};

namespace {

// Copies the object's memory as it stands, padding included, so T must be trivially copyable and
// the caller clears the gaps afterwards.
template <typename T>
void Append(std::vector<u8>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const u8*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Reads from a byte span without ever passing its end.
class Reader {
public:
    explicit Reader(std::span<const u8> bytes_) : bytes{bytes_} {}

    template <typename T>
    bool Read(T& value) {
        return ReadBytes(&value, sizeof(T));
    }
    bool ReadBytes(void* dest, size_t size) {
        // pos never exceeds the size, so this subtraction cannot wrap, whereas pos + size could
        // overflow with a huge size from the input. A failed read leaves pos where it was.
        if (size > bytes.size() - pos) {
            return false;
        }
        // An empty vector may hand in a null pointer, which memcpy does not accept even for zero
        // bytes.
        if (size != 0) {
            std::memcpy(dest, bytes.data() + pos, size);
        }
        pos += size;
        return true;
    }
    // An empty result can mean a shortage or a request for zero bytes, so a caller that must tell
    // them apart checks Remaining first.
    std::span<const u8> Take(size_t size) {
        if (size > bytes.size() - pos) {
            return {};
        }
        const auto result = bytes.subspan(pos, size);
        pos += size;
        return result;
    }
    size_t Remaining() const {
        return bytes.size() - pos;
    }
    size_t Position() const {
        return pos;
    }

private:
    std::span<const u8> bytes;
    size_t pos{};
};

// The count comes from the input, and a value above N would let later loops run past the list's
// storage.
template <typename T, size_t N>
bool CountFits(const ResourceList<T, N>& list) {
    return list.count <= N;
}

void ZeroGap(u8* image, size_t begin, size_t end) {
    std::memset(image + begin, 0, end - begin);
}

// The bytes the compiler leaves between and after members hold whatever the memory held: they
// are stored as zeros, so one record always has one byte image.
void ZeroPersistentGaps(u8* image) {
    // Covers the full capacity, since the whole array is written and not just the entries in use.
    // The offsets follow the present member order: adding, moving or resizing a member next to a
    // gap means changing these ranges, or real data could be zeroed.
    for (size_t i = 0; i < decltype(PersistentInfo::buffers)::capacity(); ++i) {
        u8* item = image + offsetof(PersistentInfo, buffers) + i * sizeof(BufferResource);
        ZeroGap(item, offsetof(BufferResource, location_mask) + 1,
                offsetof(BufferResource, used_types));
    }
    for (size_t i = 0; i < decltype(PersistentInfo::images)::capacity(); ++i) {
        u8* item = image + offsetof(PersistentInfo, images) + i * sizeof(ImageResource);
        ZeroGap(item, offsetof(ImageResource, constant_mip_level) + 1,
                offsetof(ImageResource, mip_mode));
        ZeroGap(item, offsetof(ImageResource, patch_kind) + 1, sizeof(ImageResource));
    }
    for (size_t i = 0; i < decltype(PersistentInfo::samplers)::capacity(); ++i) {
        u8* item = image + offsetof(PersistentInfo, samplers) + i * sizeof(SamplerResource);
        ZeroGap(item, offsetof(SamplerResource, fixup_kind) + 1,
                offsetof(SamplerResource, fixup_location));
        ZeroGap(item, offsetof(SamplerResource, depth_flag) + 1, sizeof(SamplerResource));
    }
    ZeroGap(image, offsetof(PersistentInfo, extra_shared_memory_size) + sizeof(u32),
            offsetof(PersistentInfo, pgm_hash));
    ZeroGap(image, offsetof(PersistentInfo, uses_dma) + 1, sizeof(PersistentInfo));
}

} // Anonymous namespace

void Info::Serialize(std::vector<u8>& out) const {
    const size_t start = out.size();
    Append(out, static_cast<const PersistentInfo&>(*this));
    // The position is kept as an offset because Append may reallocate the vector, which would
    // leave an earlier pointer dangling.
    ZeroPersistentGaps(out.data() + start);
    Append(out, static_cast<u64>(flattened_ud_buf.size()));
    const auto* ud_bytes = reinterpret_cast<const u8*>(flattened_ud_buf.data());
    out.insert(out.end(), ud_bytes, ud_bytes + flattened_ud_buf.size() * sizeof(u32));
    // A generated walker is stored as its program, never as code.
    const auto* entry = reinterpret_cast<const u8*>(srt_info.walker_func);
    std::vector<u8> stored;
    PersistentSrtInfo record = srt_info;
    // A host address means nothing in another process.
    record.walker_func = nullptr;
    // With a stored form, walker_func_size becomes the length of that form. Otherwise the
    // walker_func_size bytes at the entry are copied as they are. In both cases the field tells
    // Deserialize how many bytes follow the record.
    if (WalkerStoredForm(entry, stored)) {
        record.walker_func_size = stored.size();
    } else if (srt_info.walker_func_size != 0) {
        stored.assign(entry, entry + srt_info.walker_func_size);
    }
    const size_t record_start = out.size();
    Append(out, record);
    ZeroGap(out.data() + record_start, offsetof(PersistentSrtInfo, flattened_bufsize_dw) + sizeof(u32),
            sizeof(PersistentSrtInfo));
    out.insert(out.end(), stored.begin(), stored.end());
}

bool Info::Deserialize(std::span<const u8>& in, const WalkerInstaller& install_walker) {
    Reader reader{in};
    PersistentInfo persistent;
    if (!reader.Read(persistent)) {
        return false;
    }
    // The lists arrive as raw bytes, so their counts are checked before anything can iterate over
    // them.
    if (!CountFits(persistent.buffers) || !CountFits(persistent.images) ||
        !CountFits(persistent.samplers) || !CountFits(persistent.fmasks)) {
        return false;
    }
    u64 num_ud_dwords{};
    // Dividing the remaining bytes avoids the overflow that multiplying an untested count by four
    // could cause, and it limits the allocation below to what the input can fill.
    if (!reader.Read(num_ud_dwords) || num_ud_dwords > reader.Remaining() / sizeof(u32)) {
        return false;
    }
    std::vector<u32> flat(static_cast<size_t>(num_ud_dwords));
    if (!reader.ReadBytes(flat.data(), flat.size() * sizeof(u32))) {
        return false;
    }
    PersistentSrtInfo srt;
    if (!reader.Read(srt)) {
        return false;
    }
    if (srt.walker_func_size != 0) {
        if (srt.walker_func_size > reader.Remaining()) {
            return false;
        }
        const auto code = reader.Take(static_cast<size_t>(srt.walker_func_size));
        // A given install_walker replaces RegisterWalkerCode; a null entry from either rejects the
        // record.
        const u8* entry = install_walker ? install_walker(code.data(), code.size())
                                         : RegisterWalkerCode(code.data(), code.size());
        if (!entry) {
            return false;
        }
        if (const u64 code_size = WalkerCodeSize(entry)) {
            // The walker writes every slot it names: they must lie inside the flat buffer.
            if (WalkerFlatDwords(entry) > srt.flattened_bufsize_dw) {
                return false;
            }
            // In the record this field was the length of the stored bytes; in memory it is the
            // size of the installed code.
            srt.walker_func_size = code_size;
        }
        srt.walker_func = reinterpret_cast<PersistentSrtInfo::Walker>(const_cast<u8*>(entry));
    } else {
        srt.walker_func = nullptr;
    }
    // Nothing is assigned to the object or to in until the checks have passed, so a failed call
    // leaves both as they were. On success in starts right after this record.
    static_cast<PersistentInfo&>(*this) = persistent;
    flattened_ud_buf = std::move(flat);
    srt_info = srt;
    in = in.subspan(reader.Position());
    return true;
}

void Info::RefreshFlatBuf() {
    const auto ud = ActiveUserData();
    ASSERT(ud.size() <= NUM_USER_DATA_REGS);
    // The walker receives bare pointers without a length, so the buffer must have its final size
    // before the call. The larger of the two sizes leaves room for both the copied registers and
    // the walker's slots. Resizing can move the storage, which invalidates spans taken from it
    // earlier.
    flattened_ud_buf.resize(std::max<size_t>(srt_info.flattened_bufsize_dw, ud.size()));
    std::ranges::copy(ud, flattened_ud_buf.begin());
    if (srt_info.walker_func) {
        RunSrtWalker(srt_info.walker_func, ud.data(), flattened_ud_buf.data());
    }
}

// Matches by the address of the Info and returns the first hit, or null if this thread has no
// snapshot for it.
const UdSnapshot* Info::FindSnapshot() const {
    for (u32 i = 0; i < num_ud_snapshots && i < MAX_UD_SNAPSHOTS; ++i) {
        if (ud_snapshots[i].info == this) {
            return &ud_snapshots[i];
        }
    }
    return nullptr;
}

std::span<const u32> Info::ActiveUserData() const {
    const UdSnapshot* snapshot = FindSnapshot();
    return snapshot ? snapshot->user_data : user_data;
}

std::span<const u32> Info::ActiveFlatBuf() const {
    const UdSnapshot* snapshot = FindSnapshot();
    if (snapshot && snapshot->flattened_ud_buf) {
        // The snapshot holds just a pointer, so the length comes from the object's own buffer; the
        // snapshot's buffer must be at least that long.
        return {snapshot->flattened_ud_buf, flattened_ud_buf.size()};
    }
    return flattened_ud_buf;
}

u64 Info::ActivePgmBase() const {
    const UdSnapshot* snapshot = FindSnapshot();
    return snapshot ? snapshot->pgm_base : pgm_base;
}

void Info::PushUd(Backend::Bindings& bindings, PushData& push) const {
    const auto ud = ActiveUserData();
    // Clearing the lowest set bit on each pass visits the registers in ascending order and packs
    // them without holes. A mask of 0b10010 puts registers 1 and 4 in two neighbouring slots,
    // starting at the current bindings.user_data.
    for (u32 mask = ud_mask; mask != 0; mask &= mask - 1) {
        const u32 n = static_cast<u32>(std::countr_zero(mask));
        ASSERT(bindings.user_data <= 15 && n < NUM_USER_DATA_REGS);
        // A register beyond the supplied data still takes a slot, filled with 0, so the ones after
        // it keep their positions.
        push.ud_regs[bindings.user_data++] = n < ud.size() ? ud[n] : 0;
    }
}

void Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& out) const {
    ASSERT(tess_consts_dword_offset >= 0);
    const auto ud = ActiveUserData();
    const u32 offset = static_cast<u32>(tess_consts_dword_offset);
    std::array<u32, 4> sharp{};
    // The four descriptor words are either read through a pointer held in user data or lie
    // directly in user data at the offset.
    if (tess_consts_ptr_base != TESS_CONSTS_IN_USER_DATA) {
        sharp = ReadUdReg<std::array<u32, 4>>(tess_consts_ptr_base, offset);
    } else {
        ASSERT(offset + 4 <= ud.size());
        std::copy_n(ud.begin() + offset, 4, sharp.begin());
    }
    // The address has 48 bits, the upper 16 from the low half of word 1: 0x00100012 and 0x34560000
    // give 0x1234560000. It is read directly as host memory, so sizeof(out) bytes must be mapped
    // there.
    const u64 base = (static_cast<u64>(sharp[1] & 0xFFFF) << 32) | sharp[0];
    std::memcpy(&out, reinterpret_cast<const void*>(base), sizeof(out));
}

// The evaluation stage needs just the output control point stride, the control stage also its
// input stride and output base. For other stages runtime_info is left alone.
void ApplyTessConstants(const TessellationDataConstantBuffer& constants, SwStage stage,
                        RuntimeInfo& runtime_info) {
    if (stage == SwStage::TessellationEval) {
        runtime_info.te_info.output_cp_stride = constants.hs_cp_stride;
    } else if (stage == SwStage::TessellationControl) {
        runtime_info.hs_info.output_cp_stride = constants.hs_cp_stride;
        runtime_info.hs_info.input_cp_stride = constants.ls_stride;
        runtime_info.hs_info.output_cp_base = constants.hs_output_base;
    }
}

namespace {

// Reads the words named by the mask from the flattened user data, the others from the record.
template <size_t N>
bool ResolveWords(const Info& info, const std::array<u32, N>& constants,
                  const std::array<u16, N>& locations, u8 mask, size_t count,
                  std::array<u32, N>& words) {
    const auto flat = info.ActiveFlatBuf();
    // Starting from the constants means that words with a clear mask bit are already right. On a
    // false return the array may be half filled, so callers must discard it.
    words = constants;
    for (size_t i = 0; i < count; ++i) {
        if ((mask & (1u << i)) == 0) {
            continue;
        }
        if (locations[i] == UNKNOWN_LOCATION || locations[i] >= flat.size()) {
            return false;
        }
        words[i] = flat[locations[i]];
    }
    return true;
}

} // Anonymous namespace

// One unknown location makes the whole descriptor unresolved, even for a word the mask would take
// from the record, and the fixed fallback {1, 0, 0, 0} is returned.
std::array<u32, 4> BufferResource::GetSharp(const Info& info) const {
    std::array<u32, 4> words{};
    if (std::ranges::find(locations, UNKNOWN_LOCATION) != locations.end() ||
        !ResolveWords(info, descriptor_words, locations, location_mask, 4, words)) {
        return {1, 0, 0, 0};
    }
    if (patch_kind == 2) {
        // The base is relative to the program, so the active program base is added and the sum
        // wraps at 40 bits. Words 0xFFFFFF00 and 0x00100001 with a program base of 0x200 become
        // 0x00000100 and 0x00100002: the carry reaches the low byte of word 1 and its other bits
        // stay.
        const u64 base = (static_cast<u64>(words[1] & 0xFF) << 32) | words[0];
        const u64 patched = (base + info.ActivePgmBase()) & 0xFFFFFFFFFFULL;
        words[0] = static_cast<u32>(patched);
        words[1] = (words[1] & ~0xFFu) | static_cast<u32>(patched >> 32);
    } else if (patch_kind == 1) {
        words[1] |= patch_value;
    }
    // Nonzero type bits mean that this is not a buffer descriptor; words 2 and 3 are cleared while
    // the address words stay.
    if ((words[3] >> 30) != 0) {
        words[2] = 0;
        words[3] = 0;
    }
    return words;
}

std::array<u32, 8> ImageResource::GetSharp(const Info& info) const {
    const std::array<u32, 8> null_color{0, 0x00A00000, 0, 0x90D00FAC, 0, 0, 0, 0};
    std::array<u32, 8> null_image = null_color;
    if (is_depth) {
        null_image[1] = 0x1C400000;
    }
    const size_t count = is_128bit ? 4 : 8;
    std::array<u32, 8> words{};
    bool known = true;
    // Just the words in use are checked, so a 128-bit descriptor may have unknown locations in its
    // upper four.
    for (size_t i = 0; i < count; ++i) {
        known &= locations[i] != UNKNOWN_LOCATION;
    }
    if (!known || !ResolveWords(info, descriptor_words, locations, location_mask, count, words)) {
        return null_image;
    }
    if (is_128bit) {
        // Word 4 is rebuilt from the low 14 bits of word 2, moved to bits 13 to 26: 0x77F becomes
        // 0xEFE000. This must come before the cube patch, which edits the low 13 bits of the same
        // word.
        words[4] = (words[2] << 13) & 0x7FFE000;
        words[5] = words[6] = words[7] = 0;
    }
    if (patch_kind == 3) {
        // A cube read as a 2D array: six layers per cube.
        words[3] = (words[3] & ~(0xFu << 28)) | (13u << 28);
        // The field stores the count minus one: two cubes are stored as 1 and become 6 * 2 - 1 =
        // 11, meaning twelve layers.
        const u32 depth = words[4] & 0x1FFF;
        words[4] = (words[4] & ~0x1FFFu) | ((6 * (depth + 1) - 1) & 0x1FFF);
    } else if ((words[3] >> 31) == 0) {
        return null_image;
    }
    if (is_depth) {
        // A depth image must have one of these two data formats; others get the depth variant of
        // the null image.
        const u32 data_format = (words[1] >> 20) & 0x3F;
        if (data_format != 2 && data_format != 4) {
            return null_image;
        }
    }
    return words;
}

// An unresolved sampler starts from zero words instead of returning early, so the fixups below
// still apply to it.
std::array<u32, 4> SamplerResource::GetSharp(const Info& info) const {
    std::array<u32, 4> words{};
    if (std::ranges::find(locations, UNKNOWN_LOCATION) != locations.end() ||
        !ResolveWords(info, descriptor_words, locations, location_mask, 4, words)) {
        words = {};
    }
    switch (fixup_kind) {
    case 4: {
        const auto flat = info.ActiveFlatBuf();
        // Bits 9 to 11 survive only if bits 12 to 19 of the word at fixup_location are not all
        // zero. A location that is unknown or out of range counts as zero, so the bits are
        // cleared.
        const bool keep = fixup_location != UNKNOWN_LOCATION && fixup_location < flat.size() &&
                          ((flat[fixup_location] >> 12) & 0xFF) != 0;
        if (!keep) {
            words[0] &= ~(0x7u << 9);
        }
        break;
    }
    case 5:
        words[0] &= ~0x1FFu;
        break;
    case 6:
        // Replaces the low nine bits as a whole; 18 is binary 000 010 010, so the lower two
        // three-bit groups become 2 and the third 0.
        words[0] = (words[0] & ~0x1FFu) | 18u;
        break;
    case 7:
        words[0] &= ~((0x7u << 9) | (0x7u << 16));
        break;
    default:
        break;
    }
    return words;
}

} // namespace Shader
