/*
 * Computes on the CPU what the two FSR 1 passes should give, so that GPU output can be compared
 * with it. EasuModel finds one output pixel by measuring edge direction and strength over twelve
 * input texels, then summing them under a kernel turned and stretched to that edge; its picture
 * form calls it for each output pixel. RcasModel sharpens a picture at its own size from a cross
 * of five texels. Both read through Picture::At, so borders repeat the edge texels.
 */
#include "fsr_model.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "video_core/renderer_vulkan/present/host_passes/fsr_pass.h"

namespace HostPassTest {

namespace {

using Rgb = std::array<float, 3>;

float F(u32 bits) {
    return std::bit_cast<float>(bits);
}

Rgb ToRgb(const Rgba& c) {
    return {c[0], c[1], c[2]};
}

float Luma(const Rgb& c) {
    return c[1] + 0.5f * (c[0] + c[2]);
}

// Adds one plus-shaped neighbourhood, weighted by w, to the shared direction and length. A ramp
// counts fully and a one-texel line not at all: 0, 0.5, 1 gives 1 / 0.5, clamped to 1, while 0, 1,
// 0 gives 0. MinRange keeps a flat neighbourhood from dividing by zero.
void AddEdge(float dir[2], float& len, float w, float up, float left, float centre, float right,
             float down) {
    constexpr float MinRange = 1.0f / 16384.0f;
    const float dx = right - left;
    const float rx = std::max(std::fabs(right - centre), std::fabs(centre - left));
    const float sx = std::clamp(std::fabs(dx) / std::max(rx, MinRange), 0.0f, 1.0f);
    const float dy = down - up;
    const float ry = std::max(std::fabs(down - centre), std::fabs(centre - up));
    const float sy = std::clamp(std::fabs(dy) / std::max(ry, MinRange), 0.0f, 1.0f);
    dir[0] += dx * w;
    dir[1] += dy * w;
    len += (sx * sx + sy * sy) * w;
}

} // namespace

// Needs a picture at least one texel wide and high, since clamp requires a lower bound no greater
// than the upper.
const Rgba& Picture::At(int x, int y) const {
    x = std::clamp(x, 0, static_cast<int>(width) - 1);
    y = std::clamp(y, 0, static_cast<int>(height) - 1);
    return texels[static_cast<u32>(y) * width + static_cast<u32>(x)];
}

EasuPixel EasuModel(const Picture& input, u32 out_width, u32 out_height, u32 x, u32 y) {
    const auto k = Vulkan::HostPasses::EasuConstants(input.width, input.height, out_width,
                                                      out_height, false);
    const float ppx = float(x) * F(k.const0[0]) + F(k.const0[2]);
    const float ppy = float(y) * F(k.const0[1]) + F(k.const0[3]);
    const float fx = std::floor(ppx);
    const float fy = std::floor(ppy);
    const float s = ppx - fx;
    const float u = ppy - fy;
    // b c / e f g h / i j k l / n o
    constexpr int Offsets[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                    {-1, 1}, {0, 1},  {1, 1},  {2, 1}, {0, 2}, {1, 2}};
    enum { B, C, E, Fi, G, H, I, J, K, L, N, O };
    Rgb tap[12];
    float l[12];
    for (int i = 0; i < 12; ++i) {
        tap[i] = ToRgb(input.At(int(fx) + Offsets[i][0], int(fy) + Offsets[i][1]));
        l[i] = Luma(tap[i]);
    }
    float dir[2] = {0.0f, 0.0f};
    float len = 0.0f;
    // The four weights are bilinear and add up to 1: s = 0.25 and u = 0.5 give 0.375, 0.125, 0.375
    // and 0.125.
    AddEdge(dir, len, (1 - s) * (1 - u), l[B], l[E], l[Fi], l[G], l[J]);
    AddEdge(dir, len, s * (1 - u), l[C], l[Fi], l[G], l[H], l[K]);
    AddEdge(dir, len, (1 - s) * u, l[Fi], l[I], l[J], l[K], l[N]);
    AddEdge(dir, len, s * u, l[G], l[J], l[K], l[L], l[O]);
    const float dir2 = dir[0] * dir[0] + dir[1] * dir[1];
    if (dir2 < 1.0f / 16384.0f) {
        dir[0] = 1.0f;
        dir[1] = 0.0f;
    } else {
        dir[0] /= std::sqrt(dir2);
        dir[1] /= std::sqrt(dir2);
    }
    // Each call added at most 2 * w, so len is at most 2 here and halving brings it into 0..1.
    len *= 0.5f;
    len *= len;
    const float stretch = 1.0f / std::max(std::fabs(dir[0]), std::fabs(dir[1]));
    // The first axis follows the gradient and the second the edge; halving distances on the second
    // at len 1 makes the kernel reach farther along the edge.
    const float scale[2] = {1.0f + (stretch - 1.0f) * len, 1.0f - 0.5f * len};
    const float lobe = 0.5f + (0.25f - 0.04f - 0.5f) * len;
    const float clip = 1.0f / lobe;
    Rgb sum{};
    float weight_sum = 0.0f;
    for (int i = 0; i < 12; ++i) {
        const float ox = float(Offsets[i][0]) - s;
        const float oy = float(Offsets[i][1]) - u;
        const float vx = (ox * dir[0] + oy * dir[1]) * scale[0];
        const float vy = (oy * dir[0] - ox * dir[1]) * scale[1];
        const float d2 = std::min(vx * vx + vy * vy, clip);
        float base = 0.4f * d2 - 1.0f;
        // The window reaches 0 exactly at clip, so clipped taps get no weight: with len 0, lobe is
        // 0.5, clip is 2 and 0.5 * 2 - 1 = 0.
        float window = lobe * d2 - 1.0f;
        base = 25.0f / 16.0f * base * base - (25.0f / 16.0f - 1.0f);
        const float w = base * window * window;
        for (int c = 0; c < 3; ++c) {
            sum[c] += tap[i][c] * w;
        }
        weight_sum += w;
    }
    EasuPixel pixel{};
    for (int c = 0; c < 3; ++c) {
        pixel.lo[c] = std::min({tap[Fi][c], tap[G][c], tap[J][c], tap[K][c]});
        pixel.hi[c] = std::max({tap[Fi][c], tap[G][c], tap[J][c], tap[K][c]});
        pixel.color[c] = std::clamp(sum[c] / weight_sum, pixel.lo[c], pixel.hi[c]);
    }
    pixel.color[3] = pixel.lo[3] = pixel.hi[3] = 1.0f;
    return pixel;
}

Picture EasuModel(const Picture& input, u32 out_width, u32 out_height) {
    Picture out{out_width, out_height, {}};
    out.texels.reserve(u64{out_width} * out_height);
    for (u32 y = 0; y < out_height; ++y) {
        for (u32 x = 0; x < out_width; ++x) {
            out.texels.push_back(EasuModel(input, out_width, out_height, x, y).color);
        }
    }
    return out;
}

Picture RcasModel(const Picture& input, float attenuation) {
    constexpr float LobeLimit = 0.25f - 1.0f / 16.0f;
    constexpr float Tiny = 1.0f / 16384.0f;
    const float sharpness = std::exp2(-attenuation);
    Picture out{input.width, input.height, {}};
    for (int y = 0; y < int(input.height); ++y) {
        for (int x = 0; x < int(input.width); ++x) {
            const Rgba& b = input.At(x, y - 1);
            const Rgba& d = input.At(x - 1, y);
            const Rgba& e = input.At(x, y);
            const Rgba& f = input.At(x + 1, y);
            const Rgba& h = input.At(x, y + 1);
            float lobe = -1e30f;
            for (int c = 0; c < 3; ++c) {
                const float ring_min = std::min({b[c], d[c], f[c], h[c]});
                const float ring_max = std::max({b[c], d[c], f[c], h[c]});
                const float lo = std::min(ring_min, e[c]);
                const float hi = std::max(ring_max, e[c]);
                const float to_zero = lo / std::max(4.0f * ring_max, Tiny);
                const float to_one = (1.0f - hi) / std::min(4.0f * ring_min - 4.0f, -Tiny);
                // For inputs in 0..1 both candidates are at most 0, so the largest is the mildest
                // lobe that any channel demands. A centre of 0.5 among 0.4s gives -0.25 and about
                // -0.208; LobeLimit then makes it -0.1875, and at full sharpness the result is
                // (0.5 - 0.3) / 0.25 = 0.8.
                lobe = std::max(lobe, std::max(-to_zero, to_one));
            }
            lobe = std::max(-LobeLimit, std::min(lobe, 0.0f)) * sharpness;
            Rgba color{0.0f, 0.0f, 0.0f, 1.0f};
            for (int c = 0; c < 3; ++c) {
                color[c] = (e[c] + lobe * (b[c] + d[c] + f[c] + h[c])) / (4.0f * lobe + 1.0f);
            }
            out.texels.push_back(color);
        }
    }
    return out;
}

} // namespace HostPassTest
