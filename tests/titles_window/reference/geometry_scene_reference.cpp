// The last frame of the geometry_scene title drawn without any of our code, through the Vulkan
// loader and shaders of its own: the cleared frame, then the triangles through a vertex shader
// that moves them by the frame's offset and a geometry shader that emits each twice (in the
// variant "instanced", two invocations of it, one copy each). Writes the frame as a binary PPM
// (R, G, B).
//
//   geometry_scene_reference <frames> <out.ppm> [variant]
//
// Exit status: 0 done, 1 usage or Vulkan failure, 5 the frame not written.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "geometry_scene.h"

#include "geometry_scene_geom.h"
#include "geometry_scene_geom_instanced.h"
#include "geometry_scene_vert.h"
#include "offscreen_frame.h"
#include "scene_colour_frag.h"

namespace {

using Reference::Check;
using Reference::CreateModule;
using Reference::Failure;
using Reference::OffscreenFrame;

// Owns what the title adds to the offscreen frame: the vertex buffer, three shader modules, the
// pipeline layout and the pipeline. Each handle starts null and is stored here once it is created,
// so a Failure thrown halfway through setup still releases what exists by then.
struct Scene {
    OffscreenFrame frame;
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory vertex_memory = VK_NULL_HANDLE;
    VkShaderModule modules[3]{};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;

    // This body runs before the destructor of `frame`, so the device is still alive while its
    // children are destroyed. With no device nothing else can have been created, and handles that
    // are still null are ignored by the Vulkan destroy and free calls.
    ~Scene() {
        if (frame.device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(frame.device);
            vkDestroyPipeline(frame.device, pipeline, nullptr);
            vkDestroyPipelineLayout(frame.device, layout, nullptr);
            for (VkShaderModule module : modules) {
                vkDestroyShaderModule(frame.device, module, nullptr);
            }
            vkDestroyBuffer(frame.device, vertices, nullptr);
            vkFreeMemory(frame.device, vertex_memory, nullptr);
        }
    }
};

void CreatePipeline(Scene& s, unsigned variant) {
    const OffscreenFrame& f = s.frame;
    // The sizes are taken with sizeof on the shader arrays themselves, which gives bytes, as
    // CreateModule expects.
    s.modules[0] = CreateModule(f, GEOMETRY_SCENE_VERT, sizeof(GEOMETRY_SCENE_VERT));
    s.modules[1] =
        variant == GEO_INSTANCED
            ? CreateModule(f, GEOMETRY_SCENE_GEOM_INSTANCED, sizeof(GEOMETRY_SCENE_GEOM_INSTANCED))
            : CreateModule(f, GEOMETRY_SCENE_GEOM, sizeof(GEOMETRY_SCENE_GEOM));
    s.modules[2] = CreateModule(f, SCENE_COLOUR_FRAG, sizeof(SCENE_COLOUR_FRAG));
    const VkShaderStageFlagBits kinds[3] = {VK_SHADER_STAGE_VERTEX_BIT,
                                            VK_SHADER_STAGE_GEOMETRY_BIT,
                                            VK_SHADER_STAGE_FRAGMENT_BIT};
    VkPipelineShaderStageCreateInfo stages[3];
    OffscreenFrame::Stages(s.modules, kinds, 3, stages);
    // `input` points into this object, so it has to live until CreatePipeline returns.
    const OffscreenFrame::ColouredVertices vertices;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Two floats, 8 bytes, hold the frame's x and y offset; the push in main has to match this
    // size and the vertex stage.
    s.layout = f.CreateLayout(sizeof(float) * 2, VK_NULL_HANDLE);
    VkGraphicsPipelineCreateInfo info{};
    info.stageCount = 3;
    info.pStages = stages;
    info.pVertexInputState = &vertices.input;
    info.pInputAssemblyState = &assembly;
    info.layout = s.layout;
    s.pipeline = f.CreatePipeline(info);
}

} // namespace

int main(int argc, char** argv) {
    // GEO_VARIANT_COUNT stands for "no match". Without a third argument the empty string is looked
    // up like any other name, and a name that is not in the table leaves the count in place and
    // leads to the usage message.
    unsigned variant = GEO_VARIANT_COUNT;
    for (unsigned i = 0; i < GEO_VARIANT_COUNT; ++i) {
        if (std::strcmp(argc == 4 ? argv[3] : "", geo_variants[i]) == 0) {
            variant = i;
        }
    }
    // The argument count is tested first, so argv[1] is read only when it exists. atoi gives 0 for
    // text that is not a number, which is refused together with zero and negative counts.
    if (argc < 3 || argc > 4 || std::atoi(argv[1]) <= 0 || variant == GEO_VARIANT_COUNT) {
        std::fprintf(stderr, "usage: %s <frames> <out.ppm> [instanced]\n", argv[0]);
        return 1;
    }
    // Frames count from 0: with 3 frames the last one is frame 2, and its offset is the one drawn.
    const unsigned last = static_cast<unsigned>(std::atoi(argv[1])) - 1;
    try {
        // Declared inside the try block, so its handles are released before the handler below
        // runs.
        Scene s;
        VkPhysicalDeviceFeatures features{};
        features.geometryShader = VK_TRUE;
        s.frame.Create("geometry_scene_reference", features);
        s.vertices = s.frame.FilledBuffer(sizeof(float) * 8 * GEO_VERTICES,
                                          VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, s.vertex_memory,
                                          [](float* out) {
                                              for (unsigned i = 0; i < GEO_VERTICES; ++i) {
                                                  // Each vertex takes 8 floats, the 32-byte stride of
                                                  // ColouredVertices: vertex 2 starts at float 16,
                                                  // byte 64.
                                                  geo_vertex(i, out + i * 8);
                                              }
                                          });
        CreatePipeline(s, variant);
        float offset[2];
        geo_offset(last, offset);
        const uint8_t clear[3] = {GEO_CLEAR_R, GEO_CLEAR_G, GEO_CLEAR_B};
        s.frame.Draw(clear, [&](VkCommandBuffer cmd) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline);
            const VkDeviceSize start = 0;
            vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertices, &start);
            vkCmdPushConstants(cmd, s.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(offset),
                               offset);
            vkCmdDraw(cmd, GEO_VERTICES, 1, 0, 0);
        });
        if (!s.frame.Write(argv[2])) {
            std::printf("geometry_scene_reference: cannot write %s\n", argv[2]);
            return 5;
        }
        return 0;
    } catch (const Failure& failure) {
        std::printf("geometry_scene_reference: %s failed (%d)\n", failure.what, failure.result);
        return 1;
    }
}
