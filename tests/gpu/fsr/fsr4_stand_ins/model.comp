#version 450
// Stand-in model pass PASS: counts its work groups into the scratch buffer, stamps its place in
// the frame's order and copies the first initializer word.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer ScratchIn { uint words[]; } scratch_in;
layout(set = 0, binding = 1) readonly buffer Init { uint words[]; } init;
layout(set = 0, binding = 2) buffer ScratchOut { uint words[]; } scratch_out;
layout(set = 0, binding = 3) buffer ScratchOut2 { uint words[]; } scratch_out2;
#ifdef SAMPLED
layout(set = 0, binding = 4) uniform texture2D forbidden;
#endif
void main() {
    if (gl_LocalInvocationIndex != 0) {
        return;
    }
    atomicAdd(scratch_out.words[PASS], 1u);
    if (gl_WorkGroupID == uvec3(0)) {
        scratch_out2.words[17 + PASS] = atomicAdd(scratch_in.words[16], 1u) + 1u;
        scratch_out.words[40 + PASS] = init.words[0];
    }
}
