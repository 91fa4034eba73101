// FSR 1's filters in half precision, shared by the compute and the fragment form of the pass:
// Filter(pos) gives the colour of output pixel pos, EASU (edge-adaptive upsampling) when built
// with EASU defined, RCAS (contrast-adaptive sharpening) when built with RCAS defined.

layout(set = 0, binding = 0) uniform texture2D InputTexture;
layout(set = 0, binding = 2) uniform sampler InputSampler;

layout(push_constant) uniform const_buffer {
    uvec4 Const0;
    uvec4 Const1;
    uvec4 Const2;
    uvec4 Const3;
    uvec4 Sample;
};

// FSR_FLOAT32: the same arithmetic in single precision.
#ifdef FSR_FLOAT32
#define f16 float
#define half2 vec2
#define half3 vec3
#define half4 vec4
#else
#define f16 float16_t
#define half2 f16vec2
#define half3 f16vec3
#define half4 f16vec4
#endif
#define INPUT sampler2D(InputTexture, InputSampler)

#ifdef EASU

// Neighbourhood around the quad f g / j k that holds the output position:
//      b c
//    e f g h
//    i j k l
//      n o
const int TapCount = 12;
const vec2 TapOffset[TapCount] = vec2[](
    vec2(0, -1), vec2(1, -1),
    vec2(-1, 0), vec2(0, 0), vec2(1, 0), vec2(2, 0),
    vec2(-1, 1), vec2(0, 1), vec2(1, 1), vec2(2, 1),
    vec2(0, 2), vec2(1, 2));
const int B = 0, C = 1, E = 2, F = 3, G = 4, H = 5, I = 6, J = 7, K = 8, L = 9, N = 10, O = 11;

f16 Luma(half3 c) {
    return c.g + f16(0.5) * (c.r + c.b);
}

// One texel of the quad, seen as the centre of a '+' of lumas (up, left, centre, right, down):
// adds its gradient to the direction and its edge strength to the length, weighted by its
// bilinear weight. A reversal of the gradient across the centre gives no edge.
void AddEdge(inout half2 dir, inout f16 len, f16 w, f16 up, f16 left, f16 centre, f16 right,
             f16 down) {
    const f16 MinRange = f16(1.0 / 16384.0);
    const f16 dx = right - left;
    const f16 rx = max(abs(right - centre), abs(centre - left));
    f16 sx = clamp(abs(dx) / max(rx, MinRange), f16(0), f16(1));
    const f16 dy = down - up;
    const f16 ry = max(abs(down - centre), abs(centre - up));
    f16 sy = clamp(abs(dy) / max(ry, MinRange), f16(0), f16(1));
    dir += half2(dx, dy) * w;
    len += (sx * sx + sy * sy) * w;
}

half3 Filter(uvec2 pos) {
    // Input position of the output pixel's centre, with texel centres on integers.
    const vec2 pp = vec2(pos) * uintBitsToFloat(Const0.xy) + uintBitsToFloat(Const0.zw);
    const vec2 fp = floor(pp);
    const half2 t = half2(pp - fp);

    // Four gathers, each around the corner shared by a 2 x 2 block: {. . / b c}, {e f / i j},
    // {g h / k l}, {n o / . .}. Gather order is (bottom left, bottom right, top right, top left).
    const vec2 p0 = fp * uintBitsToFloat(Const1.xy) + uintBitsToFloat(Const1.zw);
    const vec2 gather_at[4] = vec2[](p0, p0 + uintBitsToFloat(Const2.xy),
                                     p0 + uintBitsToFloat(Const2.zw),
                                     p0 + uintBitsToFloat(Const3.xy));
    half4 red[4], green[4], blue[4];
    [[unroll]] for (int i = 0; i < 4; ++i) {
        red[i] = half4(textureGather(INPUT, gather_at[i], 0));
        green[i] = half4(textureGather(INPUT, gather_at[i], 1));
        blue[i] = half4(textureGather(INPUT, gather_at[i], 2));
    }
    half3 tap[TapCount];
#define TAP(name, g, lane) tap[name] = half3(red[g].lane, green[g].lane, blue[g].lane)
    TAP(B, 0, x); TAP(C, 0, y);
    TAP(I, 1, x); TAP(J, 1, y); TAP(F, 1, z); TAP(E, 1, w);
    TAP(K, 2, x); TAP(L, 2, y); TAP(H, 2, z); TAP(G, 2, w);
    TAP(O, 3, z); TAP(N, 3, w);
#undef TAP
    f16 l[TapCount];
    [[unroll]] for (int i = 0; i < TapCount; ++i) {
        l[i] = Luma(tap[i]);
    }

    // Edge direction and strength, interpolated bilinearly over the quad.
    half2 dir = half2(0);
    f16 len = f16(0);
    const f16 s = t.x, u = t.y;
    AddEdge(dir, len, (f16(1) - s) * (f16(1) - u), l[B], l[E], l[F], l[G], l[J]);
    AddEdge(dir, len, s * (f16(1) - u), l[C], l[F], l[G], l[H], l[K]);
    AddEdge(dir, len, (f16(1) - s) * u, l[F], l[I], l[J], l[K], l[N]);
    AddEdge(dir, len, s * u, l[G], l[J], l[K], l[L], l[O]);

    const f16 dir2 = dot(dir, dir);
    if (dir2 < f16(1.0 / 16384.0)) {
        dir = half2(1, 0);
    } else {
        dir *= inversesqrt(dir2);
    }
    // Edge strength from {0..2} to {0..1}, shaped.
    len *= f16(0.5);
    len *= len;
    // The kernel stretches along the edge (up to sqrt(2) on diagonals) and shrinks across it,
    // and its window narrows from 2 towards sqrt(2) as the edge gets stronger.
    const f16 stretch = f16(1) / max(abs(dir.x), abs(dir.y));
    const half2 scale = half2(f16(1) + (stretch - f16(1)) * len, f16(1) - f16(0.5) * len);
    const f16 lobe = f16(0.5) + f16(0.25 - 0.04 - 0.5) * len;
    const f16 clip = f16(1) / lobe;

    half3 sum = half3(0);
    f16 weight_sum = f16(0);
    [[unroll]] for (int i = 0; i < TapCount; ++i) {
        const half2 off = half2(TapOffset[i]) - t;
        const half2 v = half2(off.x * dir.x + off.y * dir.y, off.y * dir.x - off.x * dir.y) *
                          scale;
        const f16 d2 = min(dot(v, v), clip);
        // Lanczos-2 without trigonometry: a polynomial base times a polynomial window.
        f16 base = f16(0.4) * d2 - f16(1);
        f16 window = lobe * d2 - f16(1);
        base = f16(25.0 / 16.0) * base * base - f16(25.0 / 16.0 - 1.0);
        const f16 w = base * window * window;
        sum += tap[i] * w;
        weight_sum += w;
    }
    // No ringing beyond the four nearest texels.
    const half3 lo = min(min(tap[F], tap[G]), min(tap[J], tap[K]));
    const half3 hi = max(max(tap[F], tap[G]), max(tap[J], tap[K]));
    return clamp(sum / weight_sum, lo, hi);
}

#endif

#ifdef RCAS

// Reads past the border repeat the edge texel.
half3 Load(ivec2 p) {
    const ivec2 last = textureSize(INPUT, 0) - 1;
    return half3(texelFetch(INPUT, clamp(p, ivec2(0), last), 0).rgb);
}

#define RCAS_T f16
#define RCAS_V3 half3
#define RCAS_LOAD(p) Load(p)
#include "rcas.glsl"

half3 Filter(uvec2 pos) {
#ifdef FSR_FLOAT32
    return RcasFilter(ivec2(pos), uintBitsToFloat(Const0.x));
#else
    return RcasFilter(ivec2(pos), uint16BitsToHalf(uint16_t(Const0.y & 0xFFFFu)));
#endif
}

#endif
