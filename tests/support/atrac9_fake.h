#pragma once

// A scripted ATRAC9 kit for the tests of the audio job manager and the sound graph.

#include <vector>

#include "runtime/services/atrac9.h"

// A scripted ATRAC9 kit: two channels, 4 samples per frame, 4 frames of 8 bytes in a 40-byte
// superframe. A frame's samples are 100 x its first byte + 10 x sample + channel; a frame whose
// first byte is 0xEE fails with 0x1234, and fewer than 8 input bytes fail as a short input. A
// configuration word is taken when its first byte is 0xFE.
namespace atrac9_fake {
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
inline s32 decode(void*, const void* input, u32 size, s16* pcm, s32* used) {
    ++decodes;
    if (size < 8) {
        return atrac9::kErrShortInput;
    }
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
inline std::vector<u8> superframes(int count, int first = 0) {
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
// The sample of frame `id`, sample `s`, channel `c`, as a float.
inline float sample(int id, int s, int c) {
    return static_cast<float>(id * 100 + s * 10 + c) * (1.0f / 32768.0f);
}
} // namespace atrac9_fake
