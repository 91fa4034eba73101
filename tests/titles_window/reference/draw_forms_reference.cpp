// The frame of the draw_forms title drawn without any of our code, through the Vulkan loader and
// shaders of its own: each form's draw or dispatch as the matching Vulkan call over the same
// vertices, indices, argument records and counts (draw_forms.h), the dispatches copying bars
// into vertex buffers before the pass. Writes the frame as a binary PPM (R, G, B).
//
//   draw_forms_reference <out.ppm>
//
// Exit status: 0 done, 1 usage or Vulkan failure, 5 the frame not written.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>

#include "draw_forms.h"

#include "draw_forms_comp.h"
#include "draw_forms_vert.h"
#include "offscreen_frame.h"
#include "scene_colour_frag.h"

namespace {

using Reference::Check;
using Reference::CreateModule;
using Reference::Failure;
using Reference::OffscreenFrame;

// One bar is six vertices of 32 bytes, so 192 bytes. The 32 matches the eight floats per vertex
// that CreateBuffers writes, and the six matches the vertex counts in DrawForms.
constexpr VkDeviceSize BarBytes = 6 * 32;
// The size of each copy buffer and also the range of both storage descriptors. DrawForms later
// reads DF_BARS * 6 vertices from a copy, which is exactly this many bytes.
constexpr VkDeviceSize CopyBytes = DF_BARS * BarBytes;

// Owns what this title needs beyond the shared frame. The frame holds the device and is a member,
// so it is destroyed after the body of ~Scene has run, while the handles below are destroyed
// inside that body.
struct Scene {
    OffscreenFrame frame;
    VkBuffer buffers[6]{}; // vertices, indices, arguments, counts, the two copies
    VkDeviceMemory memory[6]{};
    // Vertex, fragment and compute shader, in that order. CreatePipelines passes the array to
    // Stages with a count of two, so the compute module has to stay last.
    VkShaderModule modules[3]{};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout compute_layout = VK_NULL_HANDLE;
    VkPipeline compute = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // Allocated from the pool and freed with it, which is why the destructor has no call for them.
    VkDescriptorSet sets[2]{};

    // Names for the first four slots of the array. Assigning through one of them fills the array,
    // so the destructor's loop finds the buffer without further bookkeeping.
    VkBuffer& vertices = buffers[0];
    VkBuffer& indices = buffers[1];
    VkBuffer& arguments = buffers[2];
    VkBuffer& counts = buffers[3];

    // Also runs when a Failure leaves the setup half done. Handles not yet created are still
    // VK_NULL_HANDLE, which the Vulkan destroy and free calls ignore, so only the device itself
    // needs a test.
    ~Scene() {
        const VkDevice device = frame.device;
        if (device == VK_NULL_HANDLE) {
            return;
        }
        // Objects may not be destroyed while submitted work still uses them, and a failure can
        // arrive at any stage.
        vkDeviceWaitIdle(device);
        vkDestroyDescriptorPool(device, pool, nullptr);
        vkDestroyPipeline(device, compute, nullptr);
        vkDestroyPipelineLayout(device, compute_layout, nullptr);
        vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        for (VkShaderModule module : modules) {
            vkDestroyShaderModule(device, module, nullptr);
        }
        // Each buffer goes before the memory with the same index, since it is bound to that
        // memory.
        for (int i = 0; i < 6; ++i) {
            vkDestroyBuffer(device, buffers[i], nullptr);
            vkFreeMemory(device, memory[i], nullptr);
        }
    }
};

// Fills buffers and memory index by index. The callbacks receive the contents as floats, so those
// that write integers reinterpret the pointer first. Needs a created frame, and has to run before
// CreatePipelines, which puts the vertex and copy buffers into descriptors.
void CreateBuffers(Scene& s) {
    OffscreenFrame& f = s.frame;
    // Storage usage comes on top of vertex usage because the compute shader reads its bars from
    // this same buffer.
    s.vertices = f.FilledBuffer(DF_VERTICES * 32,
                                VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
                                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                s.memory[0], [](float* out) {
                                    for (unsigned i = 0; i < DF_VERTICES; ++i) {
                                        // Eight floats per vertex: vertex 3 starts at float 24,
                                        // which is byte 96.
                                        df_vertex(i, out + i * 8);
                                    }
                                });
    // Two bytes per index, which has to agree with the VK_INDEX_TYPE_UINT16 bound in DrawForms.
    s.indices = f.FilledBuffer(DF_INDEX_COUNT * 2, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, s.memory[1],
                               [](float* out) {
                                   auto* indices = reinterpret_cast<uint16_t*>(out);
                                   for (unsigned i = 0; i < DF_INDEX_COUNT; ++i) {
                                       indices[i] = df_index(i);
                                   }
                               });
    // One buffer holds the records of the indirect draws and of the indirect dispatch. The
    // DF_ARGS_ offsets count dwords, so the commands multiply them by 4 to get bytes.
    s.arguments = f.FilledBuffer(DF_ARGS_DWORDS * 4, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
                                 s.memory[2], [](float* out) {
                                     df_arguments(reinterpret_cast<unsigned*>(out));
                                 });
    // One 32-bit count for each of the three counted draws, which read them at bytes 0, 4 and 8.
    s.counts = f.FilledBuffer(sizeof(df_count_values), VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT,
                              s.memory[3], [](float* out) {
                                  auto* counts = reinterpret_cast<unsigned*>(out);
                                  for (unsigned i = 0; i < 3; ++i) {
                                      counts[i] = df_count_values[i];
                                  }
                              });
    // The copies are written by the compute shader and then read as vertices, hence both usages.
    // Filling them with zeros gives them defined contents before the dispatches run.
    for (int i = 4; i < 6; ++i) {
        s.buffers[i] = f.FilledBuffer(
            CopyBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            s.memory[i], [](float* out) {
                for (VkDeviceSize j = 0; j < CopyBytes / 4; ++j) {
                    out[j] = 0.0f;
                }
            });
    }
}

// Builds the graphics pipeline, then the compute pipeline with one descriptor set per dispatch.
// The set layout has to exist before both the compute pipeline layout and the allocation of the
// sets, and the buffers before the descriptor writes at the end.
void CreatePipelines(Scene& s) {
    OffscreenFrame& f = s.frame;
    s.modules[0] = CreateModule(f, DRAW_FORMS_VERT, sizeof(DRAW_FORMS_VERT));
    s.modules[1] = CreateModule(f, SCENE_COLOUR_FRAG, sizeof(SCENE_COLOUR_FRAG));
    s.modules[2] = CreateModule(f, DRAW_FORMS_COMP, sizeof(DRAW_FORMS_COMP));
    const VkShaderStageFlagBits kinds[2] = {VK_SHADER_STAGE_VERTEX_BIT,
                                            VK_SHADER_STAGE_FRAGMENT_BIT};
    VkPipelineShaderStageCreateInfo stages[3];
    OffscreenFrame::Stages(s.modules, kinds, 2, stages);
    const OffscreenFrame::ColouredVertices vertices;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    s.layout = f.CreateLayout(4, VK_NULL_HANDLE);
    // Only the stages, vertex input, topology and layout are chosen here. The structure type,
    // render pass and remaining fixed state are left to CreatePipeline of the frame.
    VkGraphicsPipelineCreateInfo info{};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertices.input;
    info.pInputAssemblyState = &assembly;
    info.layout = s.layout;
    s.pipeline = f.CreatePipeline(info);

    VkDescriptorSetLayoutBinding bindings[2]{};
    // Binding 0 is the source and binding 1 the destination, the order in which the infos are
    // written below.
    for (uint32_t i = 0; i < 2; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = 2;
    set_info.pBindings = bindings;
    Check(vkCreateDescriptorSetLayout(f.device, &set_info, nullptr, &s.set_layout),
          "vkCreateDescriptorSetLayout");
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &s.set_layout;
    Check(vkCreatePipelineLayout(f.device, &layout_info, nullptr, &s.compute_layout),
          "vkCreatePipelineLayout");
    VkComputePipelineCreateInfo compute_info{};
    compute_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    compute_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    compute_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    compute_info.stage.module = s.modules[2];
    compute_info.stage.pName = "main";
    compute_info.layout = s.compute_layout;
    Check(vkCreateComputePipelines(f.device, VK_NULL_HANDLE, 1, &compute_info, nullptr,
                                   &s.compute),
          "vkCreateComputePipelines");

    // Two sets with two storage buffers each make four descriptors.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 2;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    Check(vkCreateDescriptorPool(f.device, &pool_info, nullptr, &s.pool),
          "vkCreateDescriptorPool");
    // The allocation takes one layout per set, so the shared layout is listed twice.
    const VkDescriptorSetLayout layouts[2] = {s.set_layout, s.set_layout};
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = s.pool;
    allocate.descriptorSetCount = 2;
    allocate.pSetLayouts = layouts;
    Check(vkAllocateDescriptorSets(f.device, &allocate, s.sets), "vkAllocateDescriptorSets");
    // Dispatch i copies the bars of its form's slots into copy buffer i.
    for (uint32_t i = 0; i < 2; ++i) {
        // The source starts at the form's first slot: slot 7 would give byte 7 * 192 = 1344. A
        // single range covers all DF_BARS bars, so the form's slots have to be consecutive, and
        // adding i needs the indirect dispatch form to be numbered directly after the direct one.
        // Vulkan also requires the offset to be a multiple of the device's
        // minStorageBufferOffsetAlignment.
        const VkDescriptorBufferInfo infos[2] = {
            {s.vertices, df_slot(DF_DISPATCH_DIRECT + i, 0) * BarBytes, CopyBytes},
            {s.buffers[4 + i], 0, CopyBytes}};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = s.sets[i];
        // Binding 0 holds one descriptor, so the second info carries on into binding 1. Vulkan
        // allows this because both bindings have the same type and stage flags.
        write.descriptorCount = 2;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = infos;
        vkUpdateDescriptorSets(f.device, 1, &write, 0, nullptr);
    }
}

// The dispatches, then the copies made visible to the draws that read them as vertices.
void Dispatch(const Scene& s, VkCommandBuffer cmd) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.compute);
    for (uint32_t i = 0; i < 2; ++i) {
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.compute_layout, 0, 1,
                                &s.sets[i], 0, nullptr);
        // Both dispatches run the same pipeline and differ only in where the group counts come
        // from: the command itself, or a record in the argument buffer. They write separate copy
        // buffers, so no barrier stands between them.
        if (i == 0) {
            vkCmdDispatch(cmd, DF_DISPATCH_GROUPS, 1, 1);
        } else {
            vkCmdDispatchIndirect(cmd, s.arguments, DF_ARGS_DISPATCH * 4);
        }
    }
    // A global memory barrier covers both copy buffers at once. Without it the vertex fetch could
    // read a copy before the shader's writes had reached it.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 1, &barrier, 0, nullptr, 0,
                         nullptr);
}

// Recorded inside the render pass, after the copies have been made. The first part draws from the
// shared vertex buffer and the last loop from the copies, so that loop rebinds binding 0 and has
// to stay at the end.
void DrawForms(const Scene& s, VkCommandBuffer cmd) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline);
    const VkDeviceSize start = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertices, &start);
    vkCmdBindIndexBuffer(cmd, s.indices, 0, VK_INDEX_TYPE_UINT16);
    // The region of the form is passed as the first index, with no vertex offset and instances
    // counted from 0.
    vkCmdDrawIndexed(cmd, 6, DF_DIRECT_INSTANCES, df_region(DF_INDEX_2, 0), 0, 0);
    vkCmdDrawIndexed(cmd, 6, DF_DIRECT_INSTANCES, df_region(DF_INDEX_OFFSET_2, 0), 0, 0);
    // Without indices the slot becomes a first vertex, six per bar: slot 5 would start at vertex
    // 30.
    vkCmdDraw(cmd, 6, DF_DIRECT_INSTANCES, df_slot(DF_INDEX_AUTO, 0) * 6, 0);
    // The strides are the record sizes: 16 bytes for the four dwords of VkDrawIndirectCommand, 20
    // for the five of VkDrawIndexedIndirectCommand.
    vkCmdDrawIndirect(cmd, s.arguments, DF_ARGS_INDIRECT * 4, 1, 16);
    vkCmdDrawIndexedIndirect(cmd, s.arguments, DF_ARGS_INDEX_INDIRECT * 4, 1, 20);
    // Two records lie back to back here. A draw count above one needs the multiDrawIndirect
    // feature that main enables.
    vkCmdDrawIndirect(cmd, s.arguments, DF_ARGS_INDIRECT_MULTI * 4, 2, 16);
    vkCmdDrawIndexedIndirect(cmd, s.arguments, DF_ARGS_INDEX_INDIRECT_MULTI * 4, 2, 20);
    const unsigned counted[3] = {DF_ARGS_COUNT_BELOW, DF_ARGS_COUNT_EQUAL, DF_ARGS_COUNT_ABOVE};
    for (unsigned i = 0; i < 3; ++i) {
        // The number of draws is the smaller of the count in the buffer and DF_COUNT_MAX. With a
        // maximum of 2, for example, a stored 1 draws one record and a stored 3 draws two.
        vkCmdDrawIndexedIndirectCount(cmd, s.arguments, counted[i] * 4, s.counts, 4 * i,
                                      DF_COUNT_MAX, 20);
    }
    // Each copy holds only its own form's bars, so drawing starts at vertex 0 instead of at the
    // slot's vertex.
    for (int i = 4; i < 6; ++i) {
        vkCmdBindVertexBuffers(cmd, 0, 1, &s.buffers[i], &start);
        vkCmdDraw(cmd, DF_BARS * 6, 1, 0, 0);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.ppm>\n", argv[0]);
        return 1;
    }
    try {
        // Declared inside the try block, so that its destructor has released everything by the
        // time the handler reports the failure.
        Scene s;
        VkPhysicalDeviceFeatures features{};
        features.multiDrawIndirect = VK_TRUE;
        // Lets the indirect records carry a first instance other than zero.
        features.drawIndirectFirstInstance = VK_TRUE;
        // The compute shader's group size is a LocalSizeId, which takes maintenance4.
        VkPhysicalDeviceVulkan13Features features13{};
        features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        features13.maintenance4 = VK_TRUE;
        VkPhysicalDeviceVulkan12Features features12{};
        features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
        // The 1.2 structure heads the chain and links to the 1.3 one, so passing its address to
        // Create hands over both.
        features12.pNext = &features13;
        // Needed by vkCmdDrawIndexedIndirectCount.
        features12.drawIndirectCount = VK_TRUE;
        s.frame.Create("draw_forms_reference", features, &features12);
        CreateBuffers(s);
        CreatePipelines(s);
        const uint8_t clear[3] = {DF_CLEAR_R, DF_CLEAR_G, DF_CLEAR_B};
        // The first callback records the draws inside the pass. The second records the dispatches
        // before it, since vkCmdDispatch is not allowed within a render pass.
        s.frame.Draw(
            clear, [&](VkCommandBuffer cmd) { DrawForms(s, cmd); },
            [&](VkCommandBuffer cmd) { Dispatch(s, cmd); });
        if (!s.frame.Write(argv[1])) {
            std::printf("draw_forms_reference: cannot write %s\n", argv[1]);
            return 5;
        }
        return 0;
    } catch (const Failure& failure) {
        std::printf("draw_forms_reference: %s failed (%d)\n", failure.what, failure.result);
        return 1;
    }
}
