#include "scene_title.h"
#include "geometry_scene.h"
#include "tests/geometry_programs.h"

// Frames drawn through the geometry path the way a game's driver sets it up: two tiled 1280 x 720
// display buffers flipped in turn, a tiled depth target, and per frame a clear drawn with a plain
// vertex shader, then one draw through an export shader (which moves the vertices by the frame's
// constants), a geometry shader that reads its triangle from the ES-GS ring and emits it twice,
// once moved, and the copy shader that reads the GS-VS ring. The rings are direct memory whose
// sizes and item sizes the title sets in the registers. 8 frames by default (see scene_title.h).
// The variant "instanced" emits the two copies from two instances of the geometry shader.

#define NAME "geometry_scene"
#define VERTICES SCENE_DATA
#define ESGS_RING (SCENE_DATA + 0x10000)
#define GSVS_RING (SCENE_DATA + 0x50000)
#define RING_BYTES 0x40000

#define STAGES_ES_GS_COPY 0xB0 // ES on, GS on, VS runs the copy shader
#define ITEM_DWORDS 8          // a vertex in either ring: position and colour

int sceGnmSetEsShader(unsigned* cmd, unsigned size, const unsigned* record, unsigned modifier);
int sceGnmSetGsShader(unsigned* cmd, unsigned size, const unsigned* record);

static const unsigned char* es_program;
static const unsigned char* gs_program;
static const unsigned char* copy_program;
static unsigned variant;

// The rings as the driver sets them up for the geometry path: their sizes, the ES-GS item, the
// GS-VS item (for each of the 6 vertices a primitive emits) and the geometry shader's mode and
// vertex count.
static void write_rings(struct Pm4* cmd) {
    pm4_uconfig1(cmd, 0x240, RING_BYTES >> 8);   // VGT_ESGS_RING_SIZE
    pm4_uconfig1(cmd, 0x241, RING_BYTES >> 8);   // VGT_GSVS_RING_SIZE
    pm4_context1(cmd, 0x2AB, ITEM_DWORDS);       // VGT_ESGS_RING_ITEMSIZE
    const unsigned gsvs_item = ITEM_DWORDS * GEO_OUTPUT_VERTICES;
    pm4_context1(cmd, 0x2AC, gsvs_item);         // VGT_GSVS_RING_ITEMSIZE
    const unsigned stream_offsets[3] = {gsvs_item, gsvs_item, gsvs_item};
    pm4_context(cmd, 0x298, stream_offsets, 3);  // VGT_GSVS_RING_OFFSET_1..3
    const unsigned vert_itemsizes[4] = {ITEM_DWORDS, 0, 0, 0};
    pm4_context(cmd, 0x2D7, vert_itemsizes, 4);  // VGT_GS_VERT_ITEMSIZE, _1.._3
    pm4_context1(cmd, 0x2CE, GEO_OUTPUT_VERTICES); // VGT_GS_MAX_VERT_OUT
    pm4_context1(cmd, 0x290, 3);                 // VGT_GS_MODE: scenario G, rings off chip
}

static void write_geometry_draw(struct Pm4* cmd, const struct SceneTitle* s, unsigned frame) {
    pm4_context1(cmd, 0x200, 2 | 4 | 3u << 4); // DB_DEPTH_CONTROL: less or equal, write
    pm4_context1(cmd, 0x2D5, STAGES_ES_GS_COPY); // VGT_SHADER_STAGES_EN
    write_rings(cmd);

    unsigned es_record[4];
    scene_shader_record(es_record, es_program, 16, 16);
    sceGnmSetEsShader(cmd->at, 20, es_record, 0);
    cmd->at += 20;
    unsigned gs_record[7];
    scene_shader_record(gs_record, gs_program, 64, 8);
    gs_record[4] = 0; // VGT_STRMOUT_CONFIG: no stream-out
    gs_record[5] = 2; // VGT_GS_OUT_PRIM_TYPE: triangle strips
    // VGT_GS_INSTANCE_CNT: one instance, or two (enabled, count in bits 2-8)
    gs_record[6] = variant == GEO_INSTANCED ? 1u | 2u << 2 : 0;
    sceGnmSetGsShader(cmd->at, 29, gs_record);
    cmd->at += 29;
    scene_last_vs(cmd, copy_program, 16);

    unsigned es_data[16];
    gpu_vertex_user_data(es_data, s->fetch, s->memory + VERTICES, GEO_VERTICES);
    scene_constants_sharp(es_data + 8, s, frame);
    gpu_buffer_sharp(es_data + 12, s->memory + ESGS_RING, RING_BYTES);
    pm4_sh(cmd, 0x0CC, es_data, 16, 0); // SPI_SHADER_USER_DATA_ES_0
    unsigned gs_data[8];
    gpu_buffer_sharp(gs_data, s->memory + ESGS_RING, RING_BYTES);
    gpu_buffer_sharp(gs_data + 4, s->memory + GSVS_RING, RING_BYTES);
    pm4_sh(cmd, 0x08C, gs_data, 8, 0);     // SPI_SHADER_USER_DATA_GS_0
    pm4_sh(cmd, 0x04C, gs_data + 4, 4, 0); // SPI_SHADER_USER_DATA_VS_0: the copy shader's ring

    sceGnmDrawIndexAuto(cmd->at, 7, GEO_VERTICES, 0);
    cmd->at += 7;
    pm4_context1(cmd, 0x2D5, 0); // back to vertex and pixel shaders
    pm4_context1(cmd, 0x290, 0); // VGT_GS_MODE: off
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)exit_callback;
    unsigned frames = 0;
    unsigned hold = 0;
    variant = scene_variant_argument(params, &frames, &hold, geo_variants, GEO_VARIANT_COUNT);
    struct SceneTitle scene;
    long queue = 0;
    scene_open(&scene, &queue, NAME);
    scene_clear_colour(&scene, GEO_CLEAR_R, GEO_CLEAR_G, GEO_CLEAR_B);
    scene_vertices(&scene, GEO_VERTICES, geo_vertex);
    unsigned char* at = scene.programs_end;
    es_program = gpu_program(&at, gcn_es_offset, sizeof(gcn_es_offset));
    gs_program = variant == GEO_INSTANCED
                     ? gpu_program(&at, gcn_gs_instanced, sizeof(gcn_gs_instanced))
                     : gpu_program(&at, gcn_gs_twice, sizeof(gcn_gs_twice));
    copy_program = gpu_program(&at, gcn_vs_copy, sizeof(gcn_vs_copy));
    scene_run(&scene, queue, NAME, frames, hold, geo_offset, write_geometry_draw);
    exit(0);
}
