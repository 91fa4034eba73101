/*
 * Recovers a vertex shader's attribute layout by decoding its fetch subroutine, and reads the
 * buffer descriptors those attributes use. ParseFetchShader answers from the thread's active
 * snapshot, then from a per-thread cache checked against the current code bytes, and otherwise
 * decodes afresh. VertexAttribute::GetSharp follows the same order: snapshot first, live guest
 * memory second. A compile on another thread therefore needs Capture to run first and a
 * ScopedFetchShaderSnapshot on the compiling thread. Snapshot, read log and cache are
 * thread-local, so none of them takes a lock.
 */
#include "shader_recompiler/frontend/fetch_shader.h"

#include <cstring>
#include <unordered_map>

#include "common/assert.h"
#include "common/serdes.h"
#include "common/velmora_stats.h"
#include "gpu/shim/runtime_imports.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/guest_read_log.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

// The field order is the stored format and must match the reads in Deserialize.
void FetchShaderData::Serialize(Serialization::Writer& writer) const {
    writer.Write(code_bytes);
    writer.Write(vertex_offset_reg);
    writer.Write(instance_offset_reg);
    writer.WriteList(std::span<const VertexAttribute>{attributes});
}

bool FetchShaderData::Deserialize(Serialization::Reader& reader) {
    // Reads go into a local that is moved into place at the end, so a failed read leaves the
    // object as it was.
    FetchShaderData data;
    u64 count{};
    // The count is read with MaxAttributes as its limit before the resize, so a stored number does
    // not size the vector unchecked.
    if (!reader.Read(data.code_bytes) || !reader.Read(data.vertex_offset_reg) ||
        !reader.Read(data.instance_offset_reg) ||
        !reader.ReadCount(count, sizeof(VertexAttribute), MaxAttributes)) {
        return false;
    }
    data.attributes.resize(static_cast<size_t>(count));
    if (!reader.Read(data.attributes.data(), data.attributes.size() * sizeof(VertexAttribute))) {
        return false;
    }
    *this = std::move(data);
    return true;
}

namespace {

thread_local const FetchShaderSnapshot* compiler_snapshot = nullptr;
thread_local GuestReadLog* read_log = nullptr;

// Does nothing unless a ScopedGuestReadLog is alive on this thread.
void NoteRead(const void* address, u64 bytes) {
    if (read_log != nullptr) {
        read_log->Note(reinterpret_cast<u64>(address), bytes);
    }
}

// A fetch subroutine is a few instructions per attribute; decoding stops here at the latest.
constexpr std::size_t kMaxCodeWords = 4096;
constexpr std::size_t kMaxCacheEntries = 4096;
constexpr u64 kNoParseCache = 1u << 1;

struct CachedParse {
    std::vector<u32> code;
    FetchShaderData data;
};

// Keyed by code address alone. Different code can later appear at the same address, so a hit
// counts only after its saved words are compared with memory.
std::unordered_map<const u32*, CachedParse>& Cache() {
    thread_local std::unordered_map<const u32*, CachedParse> cache = [] {
        std::unordered_map<const u32*, CachedParse> map;
        map.max_load_factor(1.0f);
        return map;
    }();
    return cache;
}

const FetchShaderSnapshot* SnapshotFor(const Info& info) {
    const FetchShaderSnapshot* snapshot = compiler_snapshot;
    // Matches by the address of the Info object, not its contents: a copy of the captured Info
    // does not match and falls through to live guest memory.
    return snapshot != nullptr && snapshot->info == &info ? snapshot : nullptr;
}

u64 ReadUserDataPair(std::span<const u32> user_data, u32 index) {
    // Both halves must exist: with 16 registers, index 14 is the last one accepted.
    ASSERT_MSG(index + 1 < user_data.size(), "User data register {} out of range", index);
    // Guest addresses are 48 bits; the pair's upper bits are not part of the address.
    return (u64{user_data[index]} | u64{user_data[index + 1]} << 32) & 0xFFFFFFFFFFFFull;
}

// Walks the subroutine in order, tracking which SGPRs were filled by loads, so that a buffer
// access can be traced back to the table slot its descriptor came from. The loop ends at
// S_SETPC_B64, the return to the caller.
FetchShaderData Parse(const u32* code) {
    struct Entry {
        u32 dword_offset;
        s32 table_register;
        bool loaded;
    };
    // Value-initialised, so a register starts as not loaded. An entry is made for the first
    // destination register of a load.
    std::array<Entry, 104> sgprs{};
    FetchShaderData data;
    u32 attribute_index = 0;
    GcnCodeSlice slice{code, code + kMaxCodeWords};
    GcnDecodeContext decoder;
    while (true) {
        const GcnInst inst = decoder.decodeInstruction(slice);
        // Added before the exit test, so the byte count includes the final S_SETPC_B64 and the
        // cache compares that word as well.
        data.code_bytes += inst.length;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            break;
        }
        if (inst.family == 50) { // scalar memory reads
            const u32 dst = inst.dst[0].code;
            if (dst < sgprs.size()) {
                // The scalar base is encoded in register pairs, hence the doubling: a code of 1
                // means the table address lies in s2 and s3.
                sgprs[dst] = {static_cast<u32>(inst.control.raw & 0xFF),
                              static_cast<s32>(inst.src[0].code * 2), true};
            }
            continue;
        }
        if (inst.opcode == Opcode::V_ADD_I32) {
            // The source is the SGPR holding the offset. A sum written to v0 is the vertex offset
            // and one written to v3 the instance offset; either register field stays 0xFF when its
            // addition is absent.
            const u8 reg = static_cast<u8>(inst.src[0].code);
            if (inst.dst[0].code == 3) {
                data.instance_offset_reg = reg;
            } else if (inst.dst[0].code == 0) {
                data.vertex_offset_reg = reg;
            } else {
                UNREACHABLE();
            }
            continue;
        }
        if (inst.family == 53) { // format buffer accesses
            // emplace_back zeroes the new attribute, so typed_dfmt stays 0 for untyped loads,
            // which GetSharp takes as "keep the descriptor's own format".
            VertexAttribute& attribute = data.attributes.emplace_back();
            attribute.attribute_index = static_cast<u8>(attribute_index++);
            attribute.first_vgpr = static_cast<u8>(inst.src[1].code);
            // Reading through mubuf also works for typed loads, because count occupies the same
            // bits in the mtbuf layout.
            attribute.component_count = static_cast<u8>(inst.control.mubuf.count);
            // Descriptor registers are encoded in groups of four: a code of 2 means s8 to s11. The
            // assertion admits codes up to 25, since 26 * 4 is already 104.
            const u32 sharp = inst.src[2].code * 4;
            ASSERT_MSG(sharp < sgprs.size(), "Fetch shader descriptor register {} out of range",
                       sharp);
            if (sgprs[sharp].loaded) {
                attribute.table_sgpr = static_cast<u8>(sgprs[sharp].table_register);
                attribute.table_dword = static_cast<u8>(sgprs[sharp].dword_offset);
            } else {
                // No load filled the register: the V# was handed in the user SGPRs themselves.
                attribute.table_sgpr = UserDataTable;
                attribute.table_dword = static_cast<u8>(sharp);
            }
            attribute.index_vgpr = static_cast<u8>(inst.src[0].code);
            attribute.byte_offset = static_cast<u8>(inst.control.raw & 0xFF);
            if (inst.opcode >= Opcode::TBUFFER_LOAD_FORMAT_X &&
                inst.opcode <= Opcode::TBUFFER_LOAD_FORMAT_XYZW) {
                attribute.typed_dfmt = static_cast<u8>(inst.control.mtbuf.dfmt);
                attribute.typed_nfmt = static_cast<u8>(inst.control.mtbuf.nfmt);
            }
        }
    }
    return data;
}

} // namespace

const u32* GetFetchShaderCode(const Info& info, u32 index) {
    // Instructions are fetched from whole dwords: the address's two low bits are not used.
    return reinterpret_cast<const u32*>(ReadUserDataPair(info.ActiveUserData(), index) & ~u64{3});
}

std::optional<FetchShaderData> ParseFetchShader(const Info& info) {
    // Tested before has_fetch_shader: a snapshot taken of a stage without a subroutine holds empty
    // data, and that is returned as it stands.
    if (const FetchShaderSnapshot* snapshot = SnapshotFor(info)) {
        return snapshot->data;
    }
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    const u32* const code = GetFetchShaderCode(info, info.fetch_shader_sgpr_base);
    auto& cache = Cache();
    if ((VelmoraRuntime::DisabledOptimizations() & kNoParseCache) == 0) {
        const auto it = cache.find(code);
        // Compares as many bytes as the earlier parse consumed. A mismatch falls through to a new
        // parse, which overwrites the entry at this address.
        if (it != cache.end() &&
            std::memcmp(code, it->second.code.data(), it->second.code.size() * 4) == 0) {
            // A hit logs the same range a fresh parse would, so the log does not depend on the
            // state of the cache.
            NoteRead(code, it->second.code.size() * 4);
            return it->second.data;
        }
    }
    FetchShaderData data = Parse(code);
    NoteRead(code, data.code_bytes);
    // Drops the whole cache at the limit instead of evicting single entries. Callers are
    // unaffected because results are returned by value.
    if (cache.size() >= kMaxCacheEntries) {
        cache.clear();
    }
    CachedParse& entry = cache[code];
    // code_bytes counts bytes and the vector holds words: a 40-byte subroutine is saved as 10
    // words.
    entry.code.assign(code, code + data.code_bytes / 4);
    entry.data = data;
    return data;
}

std::size_t FetchShaderCacheSize() {
    return Cache().size();
}

AmdGpu::Buffer VertexAttribute::GetSharp(const Info& info) const {
    if (const FetchShaderSnapshot* snapshot = SnapshotFor(info); snapshot && snapshot->data) {
        const auto& attributes = snapshot->data->attributes;
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            // Compares the first six fields, attribute_index to index_vgpr. Parse numbers
            // attributes in order, so the index tells apart loads that agree in the rest.
            // Reordering the struct changes what these bytes cover.
            if (std::memcmp(&attributes[i], this, 6) == 0) {
                // Returned untouched: Capture stored the result of GetSharp, so applying
                // byte_offset here would add it twice.
                return snapshot->sharps[i];
            }
        }
        UNREACHABLE_MSG("Fetch attribute missing from compiler snapshot");
    }
    const std::span<const u32> user_data = info.ActiveUserData();
    AmdGpu::Buffer sharp;
    if (table_sgpr == UserDataTable) {
        // A descriptor takes four registers: with 16 of them, table_dword 12 is accepted and 13 is
        // not.
        ASSERT_MSG(table_dword + 4u <= user_data.size(),
                   "Vertex buffer descriptor at user data {} out of range", table_dword);
        std::memcpy(sharp.raw.data(), user_data.data() + table_dword, sizeof(sharp.raw));
    } else {
        const u64 base = ReadUserDataPair(user_data, table_sgpr);
        // table_dword counts dwords while the pointer steps in bytes, so slot 8 lies 32 bytes into
        // the table.
        const u8* const words = reinterpret_cast<const u8*>(base) + 4u * table_dword;
        std::memcpy(sharp.raw.data(), words, sizeof(sharp.raw));
        NoteRead(words, sizeof(sharp.raw));
    }
    constexpr u64 kAddressMask = (u64{1} << 40) - 1;
    // The sum is masked again so that a carry out of the 40 address bits cannot reach the fields
    // above them. A base of 0x1000 with offset 12 becomes 0x100C.
    const u64 address = ((sharp.raw[0] & kAddressMask) + byte_offset) & kAddressMask;
    sharp.raw[0] = (sharp.raw[0] & ~kAddressMask) | address;
    if (typed_dfmt != 0) {
        // raw[1] holds descriptor dwords 2 and 3, so 32 + 12 is bit 12 of dword 3. The seven bits
        // are nfmt (3) below dfmt (4): nfmt 7 with dfmt 13 gives 7 | 13 << 3 = 0x6F.
        constexpr u64 kFormatMask = u64{0x7F} << (32 + 12);
        sharp.raw[1] = (sharp.raw[1] & ~kFormatMask) | (u64{typed_nfmt} & 7) << (32 + 12) |
                       (u64{typed_dfmt} & 0xF) << (32 + 15);
    }
    return sharp;
}

// Run this where guest memory may be read. The Info is kept by pointer and must outlive the
// snapshot. Do not capture into the snapshot active for the same Info, since GetSharp would then
// read the list being rebuilt.
void FetchShaderSnapshot::Capture(const Info& info_) {
    info = &info_;
    data = ParseFetchShader(info_);
    sharps.clear();
    if (data) {
        for (const VertexAttribute& attribute : data->attributes) {
            // Pushed in attribute order, because GetSharp uses one index for both lists.
            sharps.push_back(attribute.GetSharp(info_));
        }
    }
}

const FetchShaderSnapshot* ActiveFetchShaderSnapshot() {
    return compiler_snapshot;
}

// Saving the previous log lets guards nest; the inner log alone receives reads until its guard
// ends.
ScopedGuestReadLog::ScopedGuestReadLog(GuestReadLog& log) : previous{read_log} {
    read_log = &log;
}

ScopedGuestReadLog::~ScopedGuestReadLog() {
    read_log = previous;
}

ScopedFetchShaderSnapshot::ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot)
    : previous{compiler_snapshot} {
    // Keeps a pointer, so the snapshot must outlive the guard, and the guard must end on the
    // thread that made it.
    compiler_snapshot = &snapshot;
}

ScopedFetchShaderSnapshot::~ScopedFetchShaderSnapshot() {
    compiler_snapshot = previous;
}

} // namespace Shader::Gcn
