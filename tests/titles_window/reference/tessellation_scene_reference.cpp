// The last frame of the tessellation_scene title drawn without any of our code, through the
// Vulkan loader and shaders of its own: the cleared frame, then the quad patches through a vertex
// shader that moves their control points by the frame's offset, a control shader that takes each
// patch's factors from the table, and an evaluation shader that places and shades the domain
// points. A variant (see tessellation_scene.h) tessellates into points, hands the control
// shader the factors as the title's tessellator draws them, or, for lines, draws the clear
// alone. Writes the frame as a binary PPM
// (R, G, B).
//
//   tessellation_scene_reference <frames> <out.ppm> [variant]
//
// Exit status: 0 done, 1 usage or Vulkan failure, 5 the frame not written.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessellation_scene.h"

#include "offscreen_frame.h"
#include "scene_colour_frag.h"
#include "tessellation_scene_tesc.h"
#include "tessellation_scene_tese.h"
#include "tessellation_scene_tese_points.h"
#include "tessellation_scene_vert.h"

namespace {

using Reference::Check;
using Reference::CreateModule;
using Reference::Failure;
using Reference::OffscreenFrame;

// Draws one frame of patches offscreen on the device and target that OffscreenFrame sets up. main
// creates the frame, fills the vertex buffer and the factor table, and only then calls
// CreateDescriptors, which points the set at the table, and CreatePipeline, which needs the set
// layout made there. The draw is a callback handed to OffscreenFrame::Draw, and the motion reaches
// the vertex shader as a push constant. Earlier frames need not be drawn, as the offset is
// computed from the frame's number alone.
constexpr VkDeviceSize TableBytes = sizeof(float) * 8 * TESS_PATCHES;

// Holds the frame together with the objects made from its device. Handles start null, so a set-up
// that fails halfway can still be torn down.
struct Scene {
    OffscreenFrame frame;
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory vertex_memory = VK_NULL_HANDLE;
    VkBuffer table = VK_NULL_HANDLE;
    VkDeviceMemory table_memory = VK_NULL_HANDLE;
    VkShaderModule modules[4]{};
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;

    // The body runs before frame's own destructor, while the device can still be used to release
    // what was made from it. The descriptor set has no call of its own, since it goes with its
    // pool.
    ~Scene() {
        if (frame.device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(frame.device);
            vkDestroyPipeline(frame.device, pipeline, nullptr);
            vkDestroyPipelineLayout(frame.device, layout, nullptr);
            vkDestroyDescriptorPool(frame.device, pool, nullptr);
            vkDestroyDescriptorSetLayout(frame.device, set_layout, nullptr);
            for (VkShaderModule module : modules) {
                vkDestroyShaderModule(frame.device, module, nullptr);
            }
            vkDestroyBuffer(frame.device, table, nullptr);
            vkFreeMemory(frame.device, table_memory, nullptr);
            vkDestroyBuffer(frame.device, vertices, nullptr);
            vkFreeMemory(frame.device, vertex_memory, nullptr);
        }
    }
};

// Gives the control shader the factor table as a storage buffer at binding 0. s.table must exist
// before the call, because its handle is written into the set here.
void CreateDescriptors(Scene& s) {
    const VkDevice device = s.frame.device;
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                               VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                               nullptr};
    VkDescriptorSetLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout.bindingCount = 1;
    layout.pBindings = &binding;
    Check(vkCreateDescriptorSetLayout(device, &layout, nullptr, &s.set_layout),
          "vkCreateDescriptorSetLayout");
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Room for exactly the one set and one storage buffer descriptor used below; a second set
    // would need a larger pool.
    pool.maxSets = 1;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    Check(vkCreateDescriptorPool(device, &pool, nullptr, &s.pool), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = s.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &s.set_layout;
    Check(vkAllocateDescriptorSets(device, &allocate, &s.set), "vkAllocateDescriptorSets");
    const VkDescriptorBufferInfo info{s.table, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = s.set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// Builds the four-stage pipeline. It must follow CreateDescriptors, as the pipeline layout takes
// s.set_layout. The variant affects only the choice of evaluation module; its factors come through
// the table.
void CreatePipeline(Scene& s, unsigned variant) {
    const OffscreenFrame& f = s.frame;
    s.modules[0] = CreateModule(f, TESSELLATION_SCENE_VERT, sizeof(TESSELLATION_SCENE_VERT));
    s.modules[1] = CreateModule(f, TESSELLATION_SCENE_TESC, sizeof(TESSELLATION_SCENE_TESC));
    // Point output is declared in the evaluation shader itself and not in the pipeline state, so
    // the points variant needs a module of its own.
    s.modules[2] = variant == TESS_POINTS ? CreateModule(f, TESSELLATION_SCENE_TESE_POINTS,
                                                         sizeof(TESSELLATION_SCENE_TESE_POINTS))
                                          : CreateModule(f, TESSELLATION_SCENE_TESE,
                                                         sizeof(TESSELLATION_SCENE_TESE));
    s.modules[3] = CreateModule(f, SCENE_COLOUR_FRAG, sizeof(SCENE_COLOUR_FRAG));
    const VkShaderStageFlagBits kinds[4] = {
        VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
        VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, VK_SHADER_STAGE_FRAGMENT_BIT};
    VkPipelineShaderStageCreateInfo stages[4];
    OffscreenFrame::Stages(s.modules, kinds, 4, stages);
    const OffscreenFrame::ColouredVertices vertices;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    // Tessellation stages accept no topology but patch lists. Each run of TESS_CONTROL_POINTS
    // vertices forms one patch, and patches share no vertices.
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    VkPipelineTessellationStateCreateInfo tessellation{};
    tessellation.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
    tessellation.patchControlPoints = TESS_CONTROL_POINTS;
    // The push constants are two floats, 8 bytes, the size of the offset array that main pushes.
    s.layout = f.CreateLayout(sizeof(float) * 2, s.set_layout);
    VkGraphicsPipelineCreateInfo info{};
    info.stageCount = 4;
    info.pStages = stages;
    info.pVertexInputState = &vertices.input;
    info.pInputAssemblyState = &assembly;
    info.pTessellationState = &tessellation;
    info.layout = s.layout;
    s.pipeline = f.CreatePipeline(info);
}

} // namespace

int main(int argc, char** argv) {
    unsigned variant = TESS_VARIANT_COUNT;
    for (unsigned i = 0; i < TESS_VARIANT_COUNT; ++i) {
        // The variant is optional: without it an empty name is looked up, and argv[3] is read only
        // when it was given. TESS_VARIANT_COUNT is left when no entry matches.
        if (std::strcmp(argc == 4 ? argv[3] : "", tess_variants[i]) == 0) {
            variant = i;
        }
    }
    // atoi gives 0 for text that is not a number, so such a count is refused along with zero and
    // negative ones. This also keeps the subtraction below from wrapping.
    if (argc < 3 || argc > 4 || std::atoi(argv[1]) <= 0 || variant == TESS_VARIANT_COUNT) {
        std::fprintf(stderr, "usage: %s <frames> <out.ppm> [points|clamp|pow2|lines]\n", argv[0]);
        return 1;
    }
    // Frames are numbered from 0, so a count of 60 draws frame 59.
    const unsigned last = static_cast<unsigned>(std::atoi(argv[1])) - 1;
    try {
        Scene s;
        VkPhysicalDeviceFeatures features{};
        // Tessellation is an optional device feature, and its shader stages may not be used unless
        // it is enabled here.
        features.tessellationShader = VK_TRUE;
        s.frame.Create("tessellation_scene_reference", features);
        // Each vertex takes 8 floats, so vertex 3 begins at float 24, byte 96. The vertices are
        // stored unmoved; the offset is added later in the vertex shader.
        s.vertices = s.frame.FilledBuffer(sizeof(float) * 8 * TESS_VERTICES,
                                          VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, s.vertex_memory,
                                          [](float* out) {
                                              for (unsigned i = 0; i < TESS_VERTICES; ++i) {
                                                  tess_vertex(i, out + i * 8);
                                              }
                                          });
        // Each patch has a row of 8 floats, so patch 2 begins at float 16, byte 64. The row is
        // computed on the CPU for the chosen variant.
        s.table = s.frame.FilledBuffer(TableBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                       s.table_memory, [variant](float* out) {
                                           for (unsigned p = 0; p < TESS_PATCHES; ++p) {
                                               tess_drawn_patch(p, variant, out + p * 8);
                                           }
                                       });
        CreateDescriptors(s);
        CreatePipeline(s, variant);
        float offset[2];
        tess_offset(last, offset);
        const uint8_t clear[3] = {TESS_CLEAR_R, TESS_CLEAR_G, TESS_CLEAR_B};
        s.frame.Draw(clear, [&](VkCommandBuffer cmd) {
            // Returning before anything is recorded leaves just the cleared frame for both line
            // variants.
            if (variant == TESS_LINES || variant == TESS_TRI_LINES) {
                return;
            }
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline);
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout, 0, 1, &s.set,
                                    0, nullptr);
            const VkDeviceSize start = 0;
            vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertices, &start);
            // The stage flags and size have to agree with the push constant range in the pipeline
            // layout.
            vkCmdPushConstants(cmd, s.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(offset),
                               offset);
            vkCmdDraw(cmd, TESS_VERTICES, 1, 0, 0);
        });
        // Returning from inside the try block still destroys the Scene, whichever status is given.
        if (!s.frame.Write(argv[2])) {
            std::printf("tessellation_scene_reference: cannot write %s\n", argv[2]);
            return 5;
        }
        return 0;
    } catch (const Failure& failure) {
        std::printf("tessellation_scene_reference: %s failed (%d)\n", failure.what,
                    failure.result);
        return 1;
    }
}
