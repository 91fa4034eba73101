/* Pixel shaders of the texture_sampling title, compiled for the guest by tools/gcn_c_fixtures.py into
   texture_sampling_programs.s. Each takes the texture's T# and S# as user data, the primitive mask
   after them, and the perspective-centre barycentrics (the perspective-sample pair before them is
   not read); it reads parameter 0's x and y, the texture coordinates, and exports one colour to
   target 0. Remake the fixture with
     tools/gcn_c_fixtures.py clang-15 llc-15 texture_sampling_programs.c texture_sampling_programs.s \
       --pixel --frame 0x7478726400000001 */

typedef unsigned int u32;
typedef int v8i __attribute__((ext_vector_type(8)));
typedef int v4i __attribute__((ext_vector_type(4)));
typedef float v2f __attribute__((ext_vector_type(2)));
typedef float v4f __attribute__((ext_vector_type(4)));

float interp_p1(float i, u32 channel, u32 attribute, u32 m0) __asm("llvm.amdgcn.interp.p1");
float interp_p2(float p1, float j, u32 channel, u32 attribute, u32 m0)
    __asm("llvm.amdgcn.interp.p2");
void export_colour(int target, int mask, float r, float g, float b, float a, _Bool done,
                   _Bool vm) __asm("llvm.amdgcn.exp.f32");
v2f get_lod(int dmask, float s, float t, v8i rsrc, v4i samp, _Bool unorm, int tfe, int cache)
    __asm("llvm.amdgcn.image.getlod.2d.v2f32.f32");
v4f sample_offset(int dmask, u32 offset, float s, float t, v8i rsrc, v4i samp, _Bool unorm,
                  int tfe, int cache) __asm("llvm.amdgcn.image.sample.o.2d.v4f32.f32");
v4f gather_lod(int dmask, float s, float t, float lod, v8i rsrc, v4i samp, _Bool unorm, int tfe,
               int cache) __asm("llvm.amdgcn.image.gather4.l.2d.v4f32.f32");
v4f gather(int dmask, float s, float t, v8i rsrc, v4i samp, _Bool unorm, int tfe, int cache)
    __asm("llvm.amdgcn.image.gather4.2d.v4f32.f32");
v4f load(int dmask, int s, int t, v8i rsrc, int tfe, int cache)
    __asm("llvm.amdgcn.image.load.2d.v4f32.i32");

#define U(prim, ij) interp_p2(interp_p1((ij).x, 0, 0, prim), (ij).y, 0, 0, prim)
#define V(prim, ij) interp_p2(interp_p1((ij).x, 1, 0, prim), (ij).y, 1, 0, prim)
#define EXPORT(c) export_colour(0, 15, (c).x, (c).y, (c).z, (c).w, 1, 1)

/* The level of detail at 8 times the coordinates: (clamped, unclamped) / 8 in red and green. */
void k_get_lod(v8i t, v4i s, u32 prim, v2f sample, v2f ij) {
    const v2f lod = get_lod(3, U(prim, ij) * 8.0f, V(prim, ij) * 8.0f, t, s, 0, 0, 0);
    export_colour(0, 15, lod.x / 8.0f, lod.y / 8.0f, 0.0f, 1.0f, 1, 1);
}

/* A sample moved by an offset that each pixel computes from its position on a 64-pixel target:
   x by (x & 3) - 2, y by ((y >> 2) & 3) - 1. */
void k_sample_offset(v8i t, v4i s, u32 prim, v2f sample, v2f ij) {
    const float u = U(prim, ij);
    const float v = V(prim, ij);
    const int x = (int)(u * 64.0f);
    const int y = (int)(v * 64.0f);
    const u32 offset = (u32)(((x & 3) - 2) & 63) | (u32)((((y >> 2) & 3) - 1) & 63) << 8;
    EXPORT(sample_offset(15, offset, u, v, t, s, 0, 0, 0));
}

/* The red texels of the footprint at level 2, named. */
void k_gather_lod(v8i t, v4i s, u32 prim, v2f sample, v2f ij) {
    EXPORT(gather_lod(1, U(prim, ij), V(prim, ij), 2.0f, t, s, 0, 0, 0));
}

/* The red texels of the footprint at the level the derivatives give: 8 times the coordinates,
   moved a quarter of a level-2 texel. */
void k_gather(v8i t, v4i s, u32 prim, v2f sample, v2f ij) {
    const float u = U(prim, ij) * 8.0f + 1.0f / 32.0f;
    const float v = V(prim, ij) * 8.0f + 1.0f / 32.0f;
    EXPORT(gather(1, u, v, t, s, 0, 0, 0));
}

/* The texel under the pixel of a 64-pixel target. */
void k_load(v8i t, v4i s, u32 prim, v2f sample, v2f ij) {
    EXPORT(load(15, (int)(U(prim, ij) * 64.0f), (int)(V(prim, ij) * 64.0f), t, 0, 0));
}
