#pragma once

#include <sys/mman.h>

#include <initializer_list>
#include <span>
#include <vector>

#include "video_core/amdgpu/pm4_cmds.h"

// Command buffers for tests, packet by packet.
namespace Pm4Test {

using Packet = std::vector<u32>;

inline Packet SetReg(AmdGpu::PM4ItOpcode opcode, u32 offset_word, std::vector<u32> values) {
    Packet packet{AmdGpu::PM4Type3Header(opcode, static_cast<u32>(values.size())), offset_word};
    packet.insert(packet.end(), values.begin(), values.end());
    return packet;
}

// A type-3 packet with these body dwords (d1 onward).
inline Packet Type3(AmdGpu::PM4ItOpcode opcode, std::vector<u32> body) {
    Packet packet{AmdGpu::PM4Type3Header(opcode, static_cast<u32>(body.size()) - 1)};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

inline u32 Lo(const void* pointer) {
    return static_cast<u32>(reinterpret_cast<u64>(pointer));
}
inline u32 Hi(const void* pointer) {
    return static_cast<u32>(reinterpret_cast<u64>(pointer) >> 32);
}

// Zeroed memory in the low 2 GiB, for packets whose addresses have fewer than 48 bits (a
// semaphore's has 40). Never freed.
template <typename T>
T* LowMemory(std::size_t count = 1) {
    void* memory = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<T*>(memory);
}

// A command buffer that stays where it is once built.
struct Buffer {
    std::vector<u32> words;

    Buffer& Add(const Packet& packet) {
        words.insert(words.end(), packet.begin(), packet.end());
        return *this;
    }
    Buffer& Add(std::initializer_list<Packet> packets) {
        for (const Packet& packet : packets) {
            Add(packet);
        }
        return *this;
    }
    std::span<const u32> Span() const {
        return {words.data(), words.size()};
    }
};

} // namespace Pm4Test
