#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Stand-in for replay pass PASS_INDEX: counts its work groups into the scratch buffer. The
// post pass and the sharpening pass copy the counts into the output's first row (green: their
// own pass number, blue: the exposure read).
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer ScratchBlock { uint words[]; } ScratchBuffer;
layout(set = 0, binding = 1) readonly buffer InitializerBlock { uint words[]; } InitializerBuffer;
layout(set = 0, binding = 2) uniform TensorBlock { uvec4 sizes[17]; } CsTensorSizes;

#if defined(PREPASS)
layout(set = 0, binding = 3) uniform texture2D r_input_color_1;
layout(set = 0, binding = 4) uniform texture2D r_depth;
layout(set = 0, binding = 4) uniform texture2D r_shadowed_by_depth;
layout(set = 0, binding = 5, rgba16f) uniform writeonly image2D rw_reprojected_color;
layout(set = 0, binding = 6) uniform MlsrBlock { uvec4 w[6]; uvec2 tail; } MLSR_Optimized_Constants;
#elif defined(SPD)
layout(set = 0, binding = 3) uniform texture2D r_input_color;
layout(set = 0, binding = 4, r32ui) uniform uimage2D rw_spd_global_atomic;
layout(set = 0, binding = 5, r32f) uniform writeonly image2D rw_autoexp_mip_5;
layout(set = 0, binding = 6, r32f) uniform writeonly image2D rw_auto_exposure_texture;
layout(set = 0, binding = 7) uniform SpdBlock { uvec4 a; vec4 b; } AutoExposureSPDConstants;
#elif defined(POSTPASS)
layout(set = 0, binding = 3) uniform texture2D r_auto_exposure_texture;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D rw_mlsr_output_color;
layout(set = 0, binding = 5, rgba16f) uniform image2D rw_history_color;
layout(set = 0, binding = 6) uniform sampler linear_clamp;
#elif defined(RCAS)
layout(set = 0, binding = 3) uniform texture2D r_rcas_input;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D rw_rcas_output;
layout(set = 0, binding = 5) uniform RcasBlock { vec4 a; vec4 b; } cbRCAS;
#elif defined(UNKNOWN)
layout(set = 0, binding = 3) uniform texture2D r_not_a_resource;
#else
layout(set = 0, binding = 3, rgba8) uniform image2D rw_recurrent_0;
#endif

void main() {
    if (gl_LocalInvocationIndex == 0) {
        atomicAdd(ScratchBuffer.words[PASS_INDEX], 1u);
    }
    uint x = gl_GlobalInvocationID.x;
    uint extra = InitializerBuffer.words[0] & 0u;
    extra += CsTensorSizes.sizes[0].x & 0u;
#if defined(PREPASS)
    extra += MLSR_Optimized_Constants.w[0].x & 0u;
    vec4 c = texelFetch(r_input_color_1, ivec2(0), 0) + 0.0 * texelFetch(r_depth, ivec2(0), 0) +
             0.0 * texelFetch(r_shadowed_by_depth, ivec2(0), 0);
    imageStore(rw_reprojected_color, ivec2(x, 0), c);
#elif defined(SPD)
    if (gl_LocalInvocationIndex == 0) {
        imageAtomicAdd(rw_spd_global_atomic, ivec2(0), 1u);
        imageStore(rw_autoexp_mip_5, ivec2(gl_WorkGroupID.xy), texelFetch(r_input_color, ivec2(0), 0));
    }
    if (gl_GlobalInvocationID == uvec3(0)) {
        imageStore(rw_auto_exposure_texture, ivec2(0), vec4(2.0 + float(AutoExposureSPDConstants.a.x & 0u)));
    }
#elif defined(POSTPASS)
    if (x < 27u && gl_GlobalInvocationID.y == 0u) {
        float exposure = texelFetch(r_auto_exposure_texture, ivec2(0), 0).r;
        vec4 value = vec4(float(ScratchBuffer.words[x] + extra), 27.0, exposure, 1.0);
        imageStore(rw_mlsr_output_color, ivec2(x, 0), value);
        imageStore(rw_history_color, ivec2(x, 0), value + 0.0 * texture(sampler2D(r_auto_exposure_texture, linear_clamp), vec2(0.5)));
    }
#elif defined(RCAS)
    if (x < 28u && gl_GlobalInvocationID.y == 0u) {
        vec4 value = texelFetch(r_rcas_input, ivec2(x, 0), 0);
        float count = x == 27u ? float(ScratchBuffer.words[27]) : value.r;
        imageStore(rw_rcas_output, ivec2(x, 0), vec4(count, 28.0, value.b, cbRCAS.a.x));
    }
#elif defined(UNKNOWN)
    extra += uint(texelFetch(r_not_a_resource, ivec2(0), 0).r) & 0u;
    ScratchBuffer.words[100] = extra;
#else
    vec4 r = imageLoad(rw_recurrent_0, ivec2(0));
    if (x == 0u && r.a > 2.0) {
        ScratchBuffer.words[100] = extra;
    }
#endif
}
