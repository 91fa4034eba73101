// Reprojection of one scene-depth pixel into the previous frame, shared by the motion pass and
// its debug view.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(push_constant) uniform Constants {
    vec4 reproject[3]; // current view space to previous view space
    vec4 proj;         // P00, P11, P22, P23
    vec4 prev_proj;
    vec2 size;
    vec2 jitter;
    vec2 previous_jitter;
    uint mode;
};

struct Reprojection {
    vec2 uv;
    vec2 motion;
    float z;
    bool sky;
};

Reprojection Reproject(ivec2 p, float depth) {
    Reprojection r;
    r.uv = (vec2(p) + 0.5) / size;
    const vec2 scene_uv = r.uv - jitter / size;
    const vec2 ndc = vec2(2.0 * scene_uv.x - 1.0, 1.0 - 2.0 * scene_uv.y);
    r.sky = depth >= 1.0;
    const float denom = min(depth - proj.z, -1e-8);
    r.z = r.sky ? 1.0 : proj.w / denom;
    // Sky is a direction: only the camera's rotation moves it.
    const vec4 view = vec4(ndc.x * r.z / proj.x, ndc.y * r.z / proj.y, r.z, r.sky ? 0.0 : 1.0);
    const vec3 prev_view =
        vec3(dot(reproject[0], view), dot(reproject[1], view), dot(reproject[2], view));
    const vec2 prev_ndc = prev_view.xy * prev_proj.xy / max(prev_view.z, 1e-4);
    const vec2 prev_uv = vec2(0.5 + 0.5 * prev_ndc.x, 0.5 - 0.5 * prev_ndc.y);
    r.motion = (prev_uv - scene_uv) * size;
    return r;
}
