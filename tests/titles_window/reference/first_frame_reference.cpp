// The frame that the first_frame title's window must show, drawn without any of our code: the
// title's triangle on a black 1280 x 720 B8G8R8A8_UNORM image, through the Vulkan loader and
// shaders of its own. Checks that no pixel centre lies on an edge and that exactly the pixels
// whose centres lie inside the triangle are covered, in its colour; then writes the frame as a
// binary PPM (R, G, B).
//
//   first_frame_reference <out.ppm>
//
// Exit status: 0 pass, 1 usage or Vulkan failure, 2 a vertex off the grid or a pixel centre on
// an edge, 3 wrong coverage, 4 a covered pixel of another colour, 5 the frame not written.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "first_frame_scene.h"

#include "first_frame_frag.h"
#include "first_frame_vert.h"
#include "offscreen_frame.h"

namespace {

constexpr uint32_t Width = FIRST_FRAME_WIDTH;
constexpr uint32_t Height = FIRST_FRAME_HEIGHT;
// Fixes the byte order of the readback: CheckFrame compares blue, green, red. UNORM applies no
// sRGB encoding, so the shader's colour is stored without a transfer curve.
constexpr VkFormat Format = VK_FORMAT_B8G8R8A8_UNORM;
// The pipeline borrows its fixed state from OffscreenFrame, so the build stops if the size of one
// target changes without the other.
static_assert(Width == Reference::OffscreenFrame::Width &&
              Height == Reference::OffscreenFrame::Height);

using Reference::Check;
using Reference::CreateModule;
using Reference::Failure;
using Reference::OffscreenFrame;

// Every Vulkan object of the run, destroyed in reverse order of creation.
struct Context {
    // The helpers in Reference are handed this struct as well as OffscreenFrame, so they reach the
    // members by name. Renaming a member such as device or physical breaks those calls.
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // The queue family that the command pool is created for; it has to be the one that queue
    // belongs to.
    uint32_t family = 0;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory image_memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkBuffer vertices = VK_NULL_HANDLE;
    VkDeviceMemory vertex_memory = VK_NULL_HANDLE;
    VkBuffer readback = VK_NULL_HANDLE;
    VkDeviceMemory readback_memory = VK_NULL_HANDLE;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkShaderModule vert = VK_NULL_HANDLE;
    VkShaderModule frag = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    // Handles still null after an early failure are ignored by the destroy calls. The device and
    // the instance are tested separately, because the instance can exist when no device was
    // created.
    ~Context() {
        if (device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(device);
            vkDestroyFence(device, fence, nullptr);
            // Frees the command buffer of Draw too, which is why that handle is not kept here.
            vkDestroyCommandPool(device, pool, nullptr);
            vkDestroyPipeline(device, pipeline, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyShaderModule(device, frag, nullptr);
            vkDestroyShaderModule(device, vert, nullptr);
            vkDestroyFramebuffer(device, framebuffer, nullptr);
            vkDestroyRenderPass(device, render_pass, nullptr);
            vkDestroyBuffer(device, readback, nullptr);
            // Main leaves this memory mapped while it reads the frame; freeing the memory also
            // ends the mapping.
            vkFreeMemory(device, readback_memory, nullptr);
            vkDestroyBuffer(device, vertices, nullptr);
            vkFreeMemory(device, vertex_memory, nullptr);
            // The view goes before its image, and the image before the memory it is bound to.
            vkDestroyImageView(device, view, nullptr);
            vkDestroyImage(device, image, nullptr);
            vkFreeMemory(device, image_memory, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }
};

// The instance has to come first and the physical device second, since the logical device is
// created from it. The device name is printed so that a failing run shows which driver drew the
// frame.
void CreateDevice(Context& c) {
    c.instance = Reference::CreateInstance("first_frame_reference");
    Reference::PickDevice(c);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(c.physical, &properties);
    std::printf("first_frame_reference: device %s\n", properties.deviceName);
    // The empty create info asks for no features or extensions beyond what the helper adds itself.
    Reference::CreateDevice(c, VkDeviceCreateInfo{});
}

// Makes a single colour attachment without depth. The framebuffer needs both the view and the
// render pass, so it is created last.
void CreateTarget(Context& c) {
    Reference::CreateImage(c, Format, Width, Height,
                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT, c.image, c.image_memory, c.view);

    // VK_FORMAT_UNDEFINED stands in the place of a depth format. Draw records no barrier of its
    // own between the pass and the copy, so their ordering rests on what is passed here and on the
    // copy helper.
    c.render_pass = Reference::CreateRenderPass(c.device, Format, VK_FORMAT_UNDEFINED,
                                                &Reference::CopyAfterPass, 1);
    c.framebuffer =
        Reference::CreateFramebuffer(c.device, c.render_pass, &c.view, 1, Width, Height);
}

// Needs the render pass of CreateTarget. The modules are stored in the context rather than in
// locals, so a failure further down still releases them.
void CreatePipeline(Context& c) {
    c.vert = CreateModule(c, FIRST_FRAME_VERT, sizeof(FIRST_FRAME_VERT));
    c.frag = CreateModule(c, FIRST_FRAME_FRAG, sizeof(FIRST_FRAME_FRAG));
    const VkShaderModule modules[2] = {c.vert, c.frag};
    const VkShaderStageFlagBits kinds[2] = {VK_SHADER_STAGE_VERTEX_BIT,
                                            VK_SHADER_STAGE_FRAGMENT_BIT};
    VkPipelineShaderStageCreateInfo stages[2];
    OffscreenFrame::Stages(modules, kinds, 2, stages);
    // The vertex layout is shared with the other reference, so a vertex of this title has to keep
    // the same 32 bytes.
    static_assert(sizeof(first_frame_vertices[0]) == 32);
    const OffscreenFrame::ColouredVertices vertices;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // The vertices are in clip space; the target has no depth, so the depth state goes unread.
    OffscreenFrame::FixedState fixed;
    // Maps clip space onto the whole target, with y pointing down as Vulkan has it: clip (-1, -1)
    // is the top left corner and (0, 0) lands at pixel position (640, 360). OnGrid undoes the same
    // mapping.
    fixed.viewport = {0.0f, 0.0f, float(Width), float(Height), 0.0f, 1.0f};

    // Left without descriptor sets or push constants, as the shaders get their input from the
    // vertex buffer alone.
    VkPipelineLayoutCreateInfo layout{};

    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    Check(vkCreatePipelineLayout(c.device, &layout, nullptr, &c.layout), "vkCreatePipelineLayout");
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertices.input;
    info.pInputAssemblyState = &assembly;
    // The create info refers to its state blocks by pointer, so fixed has to live until the
    // pipeline has been created.
    fixed.Into(info);
    info.layout = c.layout;
    info.renderPass = c.render_pass;
    Check(vkCreateGraphicsPipelines(c.device, VK_NULL_HANDLE, 1, &info, nullptr, &c.pipeline),
          "vkCreateGraphicsPipelines");
}

// Clears the target to black, draws the triangle and copies the target into the readback
// buffer (B, G, R, A bytes, rows without padding).
void Draw(Context& c) {
    c.vertices = Reference::CreateHostBuffer(c, sizeof(first_frame_vertices),
                                             VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, c.vertex_memory);
    void* mapped = nullptr;
    Check(vkMapMemory(c.device, c.vertex_memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
    // The vertices are copied byte for byte. No flush follows, so the memory from CreateHostBuffer
    // has to be host-coherent.
    std::memcpy(mapped, first_frame_vertices, sizeof(first_frame_vertices));
    vkUnmapMemory(c.device, c.vertex_memory);
    // Four bytes per pixel give 1280 * 720 * 4 = 3686400 bytes. Starting with VkDeviceSize makes
    // the whole product 64-bit.
    c.readback = Reference::CreateHostBuffer(c, VkDeviceSize{Width} * Height * 4,
                                             VK_BUFFER_USAGE_TRANSFER_DST_BIT, c.readback_memory);

    VkCommandPoolCreateInfo pool{};

    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool.queueFamilyIndex = c.family;
    Check(vkCreateCommandPool(c.device, &pool, nullptr, &c.pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = c.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    Check(vkAllocateCommandBuffers(c.device, &allocate, &cmd), "vkAllocateCommandBuffers");

    VkCommandBufferBeginInfo begin{};

    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    // All zero is black with alpha 0. CheckFrame looks at three bytes per pixel, so the alpha does
    // not matter.
    VkClearValue black{};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = c.render_pass;
    pass.framebuffer = c.framebuffer;
    pass.renderArea = {{0, 0}, {Width, Height}};
    pass.clearValueCount = 1;
    pass.pClearValues = &black;
    vkCmdBeginRenderPass(cmd, &pass, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, c.pipeline);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &c.vertices, &offset);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRenderPass(cmd);
    // Copy commands are not allowed inside a render pass, so this comes after its end.
    Reference::CopyToHost(cmd, c.image, c.readback, Width, Height);
    Check(vkEndCommandBuffer(cmd), "vkEndCommandBuffer");

    VkFenceCreateInfo fence{};

    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    Check(vkCreateFence(c.device, &fence, nullptr, &c.fence), "vkCreateFence");
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    Check(vkQueueSubmit(c.queue, 1, &submit, c.fence), "vkQueueSubmit");
    // Waits without a practical time limit. Main may map and read the buffer only once the copy
    // has finished.
    Check(vkWaitForFences(c.device, 1, &c.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
}

// Whether the clip-space vertices map back onto the 1/16-pixel grid exactly.
bool OnGrid() {
    // The corners in sixteenths of a pixel, the integers that the clip-space vertices are checked
    // against.
    const int grid[3][2] = {{FIRST_FRAME_X0, FIRST_FRAME_Y0},
                            {FIRST_FRAME_X1, FIRST_FRAME_Y1},
                            {FIRST_FRAME_X2, FIRST_FRAME_Y2}};
    for (int i = 0; i < 3; ++i) {
        // The width of 1280 pixels is 20480 sixteenths and spans clip -1 to 1, so one clip unit is
        // 10240; for the height it is 720 * 16 / 2 = 5760. A grid x of 5120 is clip -0.5, and
        // (-0.5 + 1) * 10240 gives 5120 again. The comparison is exact on purpose: a rounded
        // vertex would move the edges away from those the integer edge functions describe.
        if ((first_frame_vertices[i][0] + 1.0f) * 10240.0f != float(grid[i][0]) ||
            (first_frame_vertices[i][1] + 1.0f) * 5760.0f != float(grid[i][1])) {
            std::printf("first_frame_reference: vertex %d is off the 1/16-pixel grid\n", i);
            return false;
        }
    }
    return true;
}

// Finds the first pixel centre that lies on an edge.
bool CentreOnEdge(int& x, int& y) {
    // The output parameters are the loop counters themselves, so on a hit they still hold the
    // pixel. When nothing is found they end at Width and Height and mean nothing.
    for (y = 0; y < int(Height); ++y) {
        for (x = 0; x < int(Width); ++x) {
            for (int edge = 0; edge < 3; ++edge) {
                // Zero means that the centre lies on the line through the edge. There the
                // rasteriser's tie-breaking rule would decide coverage, and the plain inside test
                // of CheckFrame could not predict it.
                if (first_frame_edge(edge, x, y) == 0) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Compares the frame (B, G, R, A) with the pixel centres inside the edge functions; returns the
// exit status.
int CheckFrame(const uint8_t* frame) {
    // In the byte order of the image: blue first, red last.
    const uint8_t colour[3] = {FIRST_FRAME_B, FIRST_FRAME_G, FIRST_FRAME_R};
    const uint8_t black[3] = {0, 0, 0};
    uint64_t inside = 0;
    uint64_t covered = 0;
    int status = 0;
    int reported = 0;
    for (uint32_t y = 0; y < Height; ++y) {
        for (uint32_t x = 0; x < Width; ++x) {
            // Rows follow each other without padding: pixel 2 of row 1 starts at byte (1280 + 2) *
            // 4 = 5128.
            const uint8_t* pixel = frame + (uint64_t{y} * Width + x) * 4;
            const bool want = first_frame_inside(int(x), int(y));
            // Compares three bytes and leaves out the alpha. Any pixel that is not black counts as
            // covered, which works only as long as the triangle's own colour is not black.
            const bool is_black = std::memcmp(pixel, black, 3) == 0;
            inside += want;
            covered += !is_black;
            int problem = 0;
            // Equality catches both kinds of wrong coverage: a pixel inside that stayed black, and
            // one outside that was drawn. The colour is compared only for pixels that are inside
            // and covered.
            if (want == is_black) {
                problem = 3;
            } else if (want && std::memcmp(pixel, colour, 3) != 0) {
                problem = 4;
            }
            if (problem != 0) {
                // Prints the first eight bad pixels only, so a wholly wrong frame does not flood
                // the output. Counting and checking go on for the rest.
                if (reported++ < 8) {
                    std::printf("first_frame_reference: pixel %u,%u is R=%u G=%u B=%u, expected "
                                "%s\n",
                                x, y, pixel[2], pixel[1], pixel[0], want ? "the colour" : "black");
                }
                // Keeps the first problem in row order: a wrong colour (4) followed by wrong
                // coverage (3) still returns 4.
                status = status == 0 ? problem : status;
            }
        }
    }
    std::printf("first_frame_reference: %llu pixel centres inside, %llu pixels covered\n",
                static_cast<unsigned long long>(inside), static_cast<unsigned long long>(covered));
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.ppm>\n", argv[0]);
        return 1;
    }
    // The two geometry checks need no Vulkan, so they run before any device is created. If either
    // failed, the coverage comparison would have no firm expectation to test against.
    if (!OnGrid()) {
        return 2;
    }
    int x = 0;
    int y = 0;
    if (CentreOnEdge(x, y)) {
        std::printf("first_frame_reference: the centre of pixel %d,%d lies on an edge\n", x, y);
        return 2;
    }
    try {
        // Lives inside the try block, so everything is destroyed before the handler prints. The
        // four calls below depend on each other in this order.
        Context c;
        CreateDevice(c);
        CreateTarget(c);
        CreatePipeline(c);
        Draw(c);
        void* mapped = nullptr;
        Check(vkMapMemory(c.device, c.readback_memory, 0, VK_WHOLE_SIZE, 0, &mapped),
              "vkMapMemory");
        const auto* frame = static_cast<const uint8_t*>(mapped);
        // The status is kept instead of returned at once, so the frame is written even when the
        // check fails and can be looked at. If writing fails too, 5 replaces the status of the
        // check.
        const int status = CheckFrame(frame);
        if (!Reference::WritePpm(argv[1], frame, Width, Height)) {
            std::printf("first_frame_reference: cannot write %s\n", argv[1]);
            return 5;
        }
        return status;
    } catch (const Failure& failure) {
        std::printf("first_frame_reference: %s failed (%d)\n", failure.what, failure.result);
        return 1;
    }
}
