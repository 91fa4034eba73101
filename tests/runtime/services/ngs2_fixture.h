#pragma once

// Sound-graph tests: parameter chains as the game writes them, and a fixture that starts every
// test from a clean process state with one system.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/services/audio_log.h"
#include "runtime/services/ngs2.h"
#include "tests/support/temp_dir.h"

namespace ngs2_test {

// A chain of parameter blocks {u16 size, i16 next, u32 id, fields}; each block's next leads to
// the one after it, the last one's is 0.
class Chain {
public:
    template <typename... Fields>
    Chain& add(u32 id, Fields... fields) {
        const std::size_t start = bytes_.size();
        bytes_.resize(start + 8);
        (append(fields), ...);
        finish(start, id, static_cast<u16>(bytes_.size() - start));
        return *this;
    }
    // A block of a given size whose fields are zero.
    Chain& raw(u32 id, u16 size) {
        const std::size_t start = bytes_.size();
        bytes_.resize(start + std::max<u16>(size, 8));
        finish(start, id, size);
        return *this;
    }
    Chain& end_after_first() {
        s16 zero = 0;
        std::memcpy(bytes_.data() + 2, &zero, 2);
        return *this;
    }
    const void* data() const {
        return bytes_.data();
    }

private:
    template <typename T>
    void append(T value) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof(T));
        std::memcpy(bytes_.data() + at, &value, sizeof(T));
    }
    void finish(std::size_t start, u32 id, u16 size) {
        std::memcpy(bytes_.data() + start, &size, 2);
        const s16 none = 0;
        std::memcpy(bytes_.data() + start + 2, &none, 2);
        std::memcpy(bytes_.data() + start + 4, &id, 4);
        if (last_ != SIZE_MAX) {
            const s16 next = static_cast<s16>(start - last_);
            std::memcpy(bytes_.data() + last_ + 2, &next, 2);
        }
        last_ = start;
    }
    std::vector<u8> bytes_;
    std::size_t last_ = SIZE_MAX;
};

// A scripted ATRAC9 kit: two channels, 4 samples per frame, 4 frames of 8 bytes in a 40-byte
// superframe. A frame's samples are 100 x its first byte + 10 x sample + channel; a frame whose
// first byte is 0xEE fails with 0x1234. A configuration word is taken when its first byte is 0xFE.
namespace fake_kit {
inline int handles = 0;
inline int decodes = 0;
inline void* get_handle() {
    ++handles;
    return new int{0};
}
inline s32 init(void*, const u8* config) {
    return config[0] == 0xFE ? 0 : 1;
}
inline s32 codec_info(void*, Atrac9CodecInfo* info) {
    *info = {2, 2, 48000, 40, 4, 4, 0, {0xFE, 0, 0, 0}};
    return 0;
}
inline s32 decode(void*, const void* input, s16* pcm, s32* used) {
    ++decodes;
    const u8 id = *static_cast<const u8*>(input);
    if (id == 0xEE) {
        return 0x1234;
    }
    for (int s = 0; s < 4; ++s) {
        for (int c = 0; c < 2; ++c) {
            pcm[s * 2 + c] = static_cast<s16>(id * 100 + s * 10 + c);
        }
    }
    *used = 8;
    return 0;
}
inline s32 release(void* handle) {
    --handles;
    delete static_cast<int*>(handle);
    return 0;
}
inline const Atrac9Kit kit{get_handle, init, codec_info, decode, release};
// Superframes of frames numbered from `first`, each followed by 8 bytes of padding.
inline std::vector<u8> superframes(int count, int first = 1) {
    std::vector<u8> data;
    for (int s = 0; s < count; ++s) {
        for (int f = 0; f < 4; ++f) {
            std::vector<u8> frame(8, 0);
            frame[0] = static_cast<u8>(first + s * 4 + f);
            data.insert(data.end(), frame.begin(), frame.end());
        }
        data.insert(data.end(), 8, 0xCC);
    }
    return data;
}
// The sample of frame `id`, sample `s`, channel `c`, as the voice hands it out.
inline float sample(int id, int s, int c) {
    return static_cast<float>(id * 100 + s * 10 + c) * (1.0f / 32768.0f);
}
} // namespace fake_kit

inline u64 address(const void* p) {
    return reinterpret_cast<u64>(p);
}

constexpr const char* kSwitches[] = {
    "VELMORA_NGS2_TRACE",          "VELMORA_NGS2_PLAY_RESTARTS", "VELMORA_NGS2_EVENT1_PAUSES",
    "VELMORA_NGS2_AUTOPLAY_BLOCKS", "VELMORA_NGS2_NO_LOOP_BLOCKS", "VELMORA_AUDIO_WAV_DIR",
    "VELMORA_AUDIO_WAV_CH",        "VELMORA_AUDIO_DEBUG",
};

class Ngs2Test : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"ngs2"};
    Ngs2System* system = nullptr;

    void SetUp() override {
        clean();
        ASSERT_EQ(ngs2_system_create(nullptr, nullptr, &system), 0);
    }
    void TearDown() override {
        if (system != nullptr) {
            ngs2_system_destroy(system, nullptr);
        }
        clean();
    }
    static void clean() {
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
        ngs2::reset_for_test();
        ngs2::set_atrac9_kit_for_test(nullptr);
        ngs2::set_clock_for_test(nullptr);
        audio_log::ResetForTest(nullptr);
    }
    // Turns the audio event log on into the temporary folder.
    std::string log_on() {
        const std::string path = (temp.path() / "audio.log").string();
        setenv("VELMORA_AUDIO_DEBUG", path.c_str(), 1);
        audio_log::ResetForTest(nullptr);
        runtime_audio_log_enabled();
        return path;
    }
    static std::string read_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Ngs2Rack* rack(u32 id, u32 voices = 1) {
        u8 options[64] = {};
        std::memcpy(options + 32, &voices, 4);
        Ngs2Rack* r = nullptr;
        EXPECT_EQ(ngs2_rack_create(system, id, options, nullptr, &r), 0);
        return r;
    }
    static Ngs2Voice* voice(Ngs2Rack* r, u32 index = 0) {
        Ngs2Voice* v = nullptr;
        EXPECT_EQ(ngs2_rack_voice(r, index, &v), 0);
        return v;
    }
    static void control(Ngs2Voice* v, const Chain& chain) {
        ASSERT_EQ(ngs2_voice_control(v, chain.data()), 0);
    }
    static void event(Ngs2Voice* v, u32 e) {
        control(v, Chain{}.add(6, e));
    }
    static void connect(Ngs2Voice* from, u32 port, Ngs2Voice* to) {
        control(from, Chain{}.add(5, port, 0u, address(to)));
    }
    static void sampler_setup(Ngs2Voice* v, u32 type, u32 channels, u32 rate, u32 config = 0) {
        control(v, Chain{}.add(0x10000000, type, channels, rate, config));
    }
    static void set_blocks(Ngs2Voice* v, const void* data, u32 flags, const std::vector<Ngs2Block>& blocks) {
        control(v, Chain{}.add(0x10000001, address(data), flags, static_cast<u32>(blocks.size()),
                               address(blocks.data())));
    }
};

} // namespace ngs2_test
