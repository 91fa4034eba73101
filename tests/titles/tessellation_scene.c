#include "scene_title.h"
#include "tessellation_scene.h"
#include "tests/tessellation_programs.h"

// Frames drawn through the tessellation path the way a game's driver sets it up: two tiled
// 1280 x 720 display buffers flipped in turn, a tiled depth target, and per frame a clear drawn
// with a plain vertex shader, then one draw of quad patches through a local shader (which moves
// the control points by the frame's constants), a hull shader that takes each patch's factors
// and constants from a table and a domain shader that places and shades the domain points. The
// factors go to the tessellation factor ring the driver names; the stages meet in LDS as the
// tessellation constants lay it out. 8 frames by default (see scene_title.h). Its variants (see
// tessellation_scene.h) change only the tessellator's registers and the factors.

#define NAME "tessellation_scene"
#define VERTICES SCENE_DATA
#define PATCH_TABLE (SCENE_DATA + 0x1000)
#define TESS_CONSTANTS (SCENE_DATA + 0x2000)

#define STAGES_LS_HS_DS 0x45 // LS on, HS on, VS runs the domain shader
#define POINT_BYTES 32       // a control point in LDS: position and colour
#define PATCH_CONSTANT_BYTES 16
#define FACTOR_RING_BYTES 0x4000

int sceGnmSetLsShader(unsigned* cmd, unsigned size, const unsigned* record, unsigned modifier);
int sceGnmSetHsShader(unsigned* cmd, unsigned size, const unsigned* record, unsigned config);
unsigned long sceGnmGetTheTessellationFactorRingBufferBaseAddress(void);

static const unsigned char* ls_program;
static const unsigned char* hs_program;
static const unsigned char* ds_program;
static unsigned long factor_ring;
static unsigned variant;

// The constants the driver computes for one patch a thread group: the control point strides,
// the patch count, where the output control points and the patch constants begin, the patch
// constants' size, a patch's output size, the factor threshold and the first edge factor.
static void write_tess_constants(unsigned* words) {
    const unsigned inputs = TESS_CONTROL_POINTS * POINT_BYTES;
    const unsigned outputs = TESS_CONTROL_POINTS * POINT_BYTES;
    words[0] = POINT_BYTES;
    words[1] = POINT_BYTES;
    words[2] = 1;
    words[3] = inputs;
    words[4] = PATCH_CONSTANT_BYTES;
    words[5] = inputs + outputs;
    words[6] = outputs + PATCH_CONSTANT_BYTES;
    words[7] = pm4_float(1.0f);
    words[8] = 0;
}

static void write_tessellation_draw(struct Pm4* cmd, const struct SceneTitle* s,
                                    unsigned frame) {
    pm4_context1(cmd, 0x200, 2 | 4 | 3u << 4);   // DB_DEPTH_CONTROL: less or equal, write
    pm4_context1(cmd, 0x2D5, STAGES_LS_HS_DS);   // VGT_SHADER_STAGES_EN
    pm4_uconfig1(cmd, 0x242, 9);                 // VGT_PRIMITIVE_TYPE: patches
    pm4_uconfig1(cmd, 0x250, (unsigned)(factor_ring >> 8)); // VGT_TF_MEMORY_BASE
    pm4_uconfig1(cmd, 0x24E, FACTOR_RING_BYTES / 4);        // VGT_TF_RING_SIZE

    unsigned ls_record[4];
    scene_shader_record(ls_record, ls_program, 16, 12);
    ls_record[2] |= 1u << 24; // VGPR_COMP_CNT: the vertex's place in its patch in v1
    sceGnmSetLsShader(cmd->at, 23, ls_record, 0);
    cmd->at += 23;
    unsigned hs_record[7];
    scene_shader_record(hs_record, hs_program, 32, 12);
    // VGT_TF_PARAM: quads (triangles in a variant), integer factors (pow2 in its variant),
    // clockwise triangles (points or lines in their variants).
    const unsigned domain = variant == TESS_TRI_LINES ? 1 : 2;
    const unsigned partitioning = variant == TESS_POW2 ? 1 : 0;
    const unsigned lines = variant == TESS_LINES || variant == TESS_TRI_LINES;
    const unsigned topology = variant == TESS_POINTS ? 0 : lines ? 1 : 2;
    hs_record[4] = domain | partitioning << 2 | topology << 5;
    const int clamped = variant == TESS_CLAMP;
    hs_record[5] = pm4_float(clamped ? TESS_CLAMP_MAX : 64.0f); // VGT_HOS_MAX_TESS_LEVEL
    hs_record[6] = pm4_float(clamped ? TESS_CLAMP_MIN : 0.0f);  // VGT_HOS_MIN_TESS_LEVEL
    // VGT_LS_HS_CONFIG: one patch a group, four input and four output control points.
    const unsigned config = 1 | TESS_CONTROL_POINTS << 8 | TESS_CONTROL_POINTS << 14;
    sceGnmSetHsShader(cmd->at, 30, hs_record, config);
    cmd->at += 30;
    scene_last_vs(cmd, ds_program, 64);

    unsigned ls_data[12];
    gpu_vertex_user_data(ls_data, s->fetch, s->memory + VERTICES, TESS_VERTICES);
    scene_constants_sharp(ls_data + 8, s, frame);
    pm4_sh(cmd, 0x14C, ls_data, 12, 0); // SPI_SHADER_USER_DATA_LS_0
    unsigned hs_data[12];
    gpu_buffer_sharp(hs_data, s->memory + TESS_CONSTANTS, 36);
    gpu_buffer_sharp(hs_data + 4, (const void*)factor_ring, FACTOR_RING_BYTES);
    gpu_buffer_sharp(hs_data + 8, s->memory + PATCH_TABLE, TESS_PATCHES * 32);
    pm4_sh(cmd, 0x10C, hs_data, 12, 0); // SPI_SHADER_USER_DATA_HS_0
    pm4_sh(cmd, 0x04C, hs_data, 4, 0);  // SPI_SHADER_USER_DATA_VS_0: the constants

    sceGnmDrawIndexAuto(cmd->at, 7, TESS_VERTICES, 0);
    cmd->at += 7;
    pm4_context1(cmd, 0x2D5, 0); // back to vertex and pixel shaders
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)exit_callback;
    unsigned frames = 0;
    unsigned hold = 0;
    variant = scene_variant_argument(params, &frames, &hold, tess_variants, TESS_VARIANT_COUNT);
    struct SceneTitle scene;
    long queue = 0;
    scene_open(&scene, &queue, NAME);
    scene_clear_colour(&scene, TESS_CLEAR_R, TESS_CLEAR_G, TESS_CLEAR_B);
    scene_vertices(&scene, TESS_VERTICES, tess_vertex);
    float* table = (float*)(scene.memory + PATCH_TABLE);
    for (unsigned p = 0; p < TESS_PATCHES; ++p) {
        tess_patch(p, variant, table + p * 8);
    }
    write_tess_constants((unsigned*)(scene.memory + TESS_CONSTANTS));
    factor_ring = sceGnmGetTheTessellationFactorRingBufferBaseAddress();
    expect(factor_ring != 0);
    unsigned char* at = scene.programs_end;
    ls_program = gpu_program(&at, gcn_ls_offset, sizeof(gcn_ls_offset));
    hs_program = gpu_program(&at, gcn_hs_levels, sizeof(gcn_hs_levels));
    ds_program = gpu_program(&at, gcn_ds_quad, sizeof(gcn_ds_quad));
    scene_run(&scene, queue, NAME, frames, hold, tess_offset, write_tessellation_draw);
    exit(0);
}
