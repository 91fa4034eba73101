/*
 * Draws small rectangles, runs one compute dispatch and issues indirect draws through the Vulkan
 * rasterizer, then compares the resulting pixels with a picture built on the CPU. A test sets
 * registers, vertices and guest memory first, records the work, and reads the target back last.
 * Where a test draws over its own earlier results, the want picture receives the same fills in the
 * same order, so the two stay in step. The later tests also watch how the work is recorded: how
 * often a pipeline is bound, and whether direct and chunked recording agree.
 */
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "runtime/core/memory.h"

namespace DrawTest {
namespace {

using R = AmdGpu::Regs;

// Indices into the register array. The bottom-right corner of each scissor is the register after
// its top-left one, which the cases below reach with + 1.
constexpr u32 PaScWindowOffset = 0xA080;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScGenericScissorTl = 0xA090;

// The shift binds tighter than the or, so Corner(12, 6) is 0x0006000C. x is not masked and must
// stay below 65536, or it would spill into y.
u32 Corner(u32 x, u32 y) {
    return x | y << 16;
}

using Draws = TargetFixture;

TEST_F(Draws, RectangleIntoALinearTarget) {
    SetVertices(Rect(8, 4, 40, 20, Red));
    Draw(6);
    want.Fill(8, 4, 40, 20, Red);
    EXPECT_TRUE(SamePixels(Frame(), want));

    // A second draw lands on the first one's result.
    SetVertices(Rect(32, 16, 64, 32, Teal));
    Draw(6);
    // The rectangles overlap at x 32-39, y 16-19, where the later fill wins just as the later draw
    // must.
    want.Fill(32, 16, 64, 32, Teal);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

TEST_F(Draws, RectangleIntoATiledTarget) {
    SetDrawState(target, Width, Height, Thin1D);
    // The starting picture is written in tiled form, so the comparison also covers the pixels the
    // rectangle leaves alone.
    const std::vector<u8> pattern = Tiled(want);
    std::memcpy(reinterpret_cast<void*>(target), pattern.data(), pattern.size());
    SetVertices(Rect(5, 3, 61, 30, Olive));
    Draw(6);
    want.Fill(5, 3, 61, 30, Olive);
    // Reads back as many bytes as the tiled pattern took, not a size worked out from Width and
    // Height.
    const std::vector<u8> surface = DownloadedImage(target, pattern.size());
    EXPECT_TRUE(SamePixels(Untiled(surface, Width, Height).Bytes(), want));
}

// A rectangle over the whole target, cut by the scissors or placed by the viewport.
TEST_F(Draws, ScissorsViewportAndWindowOffsetPlaceThePixels) {
    // The set function changes registers on top of the common draw state; x0, y0, x1, y1 bound the
    // pixels that should survive, with the right and bottom edges exclusive.
    struct Case {
        const char* name;
        std::function<void(AmdGpu::Regs&)> set;
        u32 x0, y0, x1, y1;
    };
    const Case cases[] = {
        {"generic scissor",
         [](AmdGpu::Regs& regs) {
             // Bit 31 of a top-left register switches the window offset off for that scissor.
             regs[PaScGenericScissorTl] = 0x80000000u | Corner(12, 6);
             regs[PaScGenericScissorTl + 1] = Corner(50, 27);
         },
         12, 6, 50, 27},
        {"window scissor",
         [](AmdGpu::Regs& regs) { regs[PaScWindowScissorTl + 1] = Corner(20, 9); }, 0, 0, 20,
         9},
        {"viewport",
         [this](AmdGpu::Regs&) { SetViewport(16, 8, 32, 16); }, 16, 8, 48, 24},
        {"window offset moves the window scissor",
         [](AmdGpu::Regs& regs) {
             // The offset moves both corners of the scissor: 0, 0 to 16, 8 becomes 8, 4 to 24, 12.
             regs[PaScWindowOffset] = Corner(8, 4);
             regs[PaScWindowScissorTl] = Corner(0, 0); // offset on
             regs[PaScWindowScissorTl + 1] = Corner(16, 8);
         },
         8, 4, 24, 12},
        {"window offset off",
         [](AmdGpu::Regs& regs) {
             regs[PaScWindowOffset] = Corner(8, 4);
             // The top-left register keeps what SetDrawState left there, so the offset of 8, 4 has
             // no effect on this scissor.
             regs[PaScWindowScissorTl + 1] = Corner(16, 8);
         },
         0, 0, 16, 8},
    };
    SetVertices(Rect(0, 0, Width, Height, Red));
    // Grows by 40 per case, from 40 to 200 over the five cases, so it fits a byte and no case can
    // pass on the pixels of an earlier one.
    u32 colour = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the case's own register writes, which build on this state and would
        // otherwise be overwritten.
        SetDrawState(target, Width, Height);
        c.set(Regs());
        // Each case draws in its own colour over the previous ones.
        const u32 texel = Rgba(255, colour += 40, 0, 255);
        SetVertices(Rect(0, 0, Width, Height, texel));
        Draw(6);
        want.Fill(c.x0, c.y0, c.x1, c.y1, texel);
        EXPECT_TRUE(SamePixels(Frame(), want));
    }
}

TEST_F(Draws, ZeroInstancesDrawOne) {
    Regs()[R::VgtNumInstances] = 0;
    SetVertices(Rect(4, 4, 12, 28, Teal));
    Draw(6);
    want.Fill(4, 4, 12, 28, Teal);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

// Indices 0-2 name a decoy rectangle's vertices; the draw starts at index 3.
TEST_F(Draws, IndexedDrawStartsAtItsIndexOffset) {
    std::vector<Vertex> vertices = Rect(10, 2, 30, 30, Red);
    const std::vector<Vertex> decoy = Rect(40, 0, 64, 32, Teal);
    vertices.insert(vertices.end(), decoy.begin(), decoy.end());
    // Starting at index 0 instead of 3 would read 6, 7, 8, 0, 1, 2: one decoy triangle and only
    // half of the red rectangle.
    const u16 narrow[] = {6, 7, 8, 0, 1, 2, 3, 4, 5};
    const u32 wide[] = {6, 7, 8, 0, 1, 2, 3, 4, 5};
    for (const bool is_wide : {false, true}) {
        SCOPED_TRACE(is_wide ? "32-bit indices" : "16-bit indices");
        SetVertices(Rect(0, 0, Width, Height, Olive)); // covers the previous case
        Draw(6);
        SetVertices(vertices);
        if (is_wide) {
            SetIndices(std::span<const u32>{wide});
        } else {
            SetIndices(std::span<const u16>{narrow});
        }
        // Six indices from position 3 on, which are 0 to 5, the red rectangle.
        Draw(6, true, 3);
        Picture expected{Width, Height, Olive};
        expected.Fill(10, 2, 30, 30, Red);
        EXPECT_TRUE(SamePixels(Frame(), expected));
    }
}

// Position and parameter from two V#s over the same interleaved vertices.
TEST_F(Draws, TwoInterleavedVertexStreams) {
    const std::vector<Vertex> vertices = Rect(3, 5, 47, 29, Olive);
    const VAddr at = SetVertices(vertices);
    // Builds a four-word buffer descriptor: the low address half, address bits 32-47 with the
    // stride of 32 bytes above them, the record count, and a format word that both streams share.
    const auto sharp = [&](VAddr address) {
        return std::array<u32, 4>{static_cast<u32>(address),
                                  static_cast<u32>(address >> 32 & 0xFFFF) | 32u << 16,
                                  static_cast<u32>(vertices.size()), 0xFAC | 7u << 12 | 14u << 15};
    };
    const std::array<u32, 4> position = sharp(at);
    // Starts 16 bytes into the first vertex; with the same stride of 32, each record then lands on
    // the param half of its vertex.
    const std::array<u32, 4> param = sharp(at + 16);
    // Words 0-1 hold the address of the fetch shader, words 4-7 the position descriptor and words
    // 8-11 the parameter descriptor; the two zeros keep the descriptors at those places.
    const u32 user_data[12] = {static_cast<u32>(fetch_two_streams),
                               static_cast<u32>(fetch_two_streams >> 32),
                               0,
                               0,
                               position[0],
                               position[1],
                               position[2],
                               position[3],
                               param[0],
                               param[1],
                               param[2],
                               param[3]};
    SetVertexUserData(user_data);
    Draw(6);
    want.Fill(3, 5, 47, 29, Olive);
    EXPECT_TRUE(SamePixels(Frame(), want));
}

} // namespace
} // namespace DrawTest

namespace DrawTest {
namespace {

// Argument records of indirect draws in guest memory, each case over an olive target: the
// first and the second rectangle are vertices 0-5 and 6-11, indices 0-11 name them in order.
class IndirectDraws : public TargetFixture {
protected:
    struct Case {
        const char* name;
        u32 stride;
        u32 max_count;
        std::vector<u32> words; // the argument records
        u32 count;              // at the count address when not 0
        bool first, second;     // the rectangles drawn
    };

    // Covers the target in olive with a direct draw first, so nothing left by the previous case
    // can pass for this one's result. Both rectangles are uploaded each time, and the argument
    // records alone decide which of them appear.
    void Run(const Case& c, bool indexed) {
        SCOPED_TRACE(c.name);
        SetVertices(Rect(0, 0, Width, Height, Olive));
        Draw(6);
        std::vector<Vertex> vertices = Rect(2, 2, 20, 14, Red);
        const std::vector<Vertex> second = Rect(30, 10, 60, 30, Teal);
        vertices.insert(vertices.end(), second.begin(), second.end());
        SetVertices(vertices);
        const u16 identity[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        SetIndices(std::span<const u16>{identity});
        // The indices an indirect draw may read are the index buffer's size, not the count
        // the last direct draw left.
        Regs()[R::VgtNumIndices] = 3;
        const VAddr arguments = base + ArgumentsOffset;
        // Lies 0x400 bytes after the records, so a case may hold at most 256 argument words before
        // the count would overwrite them.
        const VAddr count = arguments + 0x400;
        std::memcpy(reinterpret_cast<void*>(arguments), c.words.data(), c.words.size() * 4);
        std::memcpy(reinterpret_cast<void*>(count), &c.count, 4);
        Entry([&] {
            // A case without a count passes address 0, which leaves max_count to set the number of
            // draws.
            rasterizer->DrawIndirect(indexed, arguments, 0, c.stride, c.max_count,
                                     c.count != 0 ? count : 0, 0, 0);
        });
        Picture expected{Width, Height, Olive};
        if (c.first) {
            expected.Fill(2, 2, 20, 14, Red);
        }
        if (c.second) {
            expected.Fill(30, 10, 60, 30, Teal);
        }
        EXPECT_TRUE(SamePixels(Frame(), expected));
    }
};

TEST_F(IndirectDraws, NonIndexed) {
    // A record is vertex count, instance count, first vertex, first instance, so {6, 1, 6, 0}
    // draws vertices 6-11, the second rectangle. With stride 32 the next record starts at word 8,
    // after four words of padding. The counted case has two valid records but a count of 1, so
    // only the first may draw.
    const Case cases[] = {
        {"one draw, stride 16", 16, 1, {6, 1, 6, 0}, 0, false, true},
        {"two draws, stride 32", 32, 2, {6, 1, 0, 0, 0, 0, 0, 0, 6, 1, 6, 0}, 0, true, true},
        {"counted: one of two", 16, 2, {6, 1, 0, 0, 6, 1, 6, 0}, 1, true, false},
    };
    for (const Case& c : cases) {
        Run(c, false);
    }
}

TEST_F(IndirectDraws, Indexed) {
    // Indexed records have five words, hence 20 bytes: index count, instance count, first index,
    // vertex offset, first instance. The two-draw case names the second rectangle first.
    const Case cases[] = {
        {"one draw, stride 20", 20, 1, {6, 1, 0, 0, 0}, 0, true, false},
        {"two draws, stride 20", 20, 2, {6, 1, 6, 0, 0, 6, 1, 0, 0, 0}, 0, true, true},
    };
    for (const Case& c : cases) {
        Run(c, true);
    }
}

TEST_F(Draws, IndirectMultiDrawWithAStrideVulkanCannotTakeIsRefused) {
    SetVertices(Rect(0, 0, Width, Height, Olive));
    Draw(6);
    SetVertices(Rect(2, 2, 20, 14, Red));
    const u32 words[] = {6, 1, 0, 0, 6, 1, 0, 0};
    const VAddr arguments = base + ArgumentsOffset;
    std::memcpy(reinterpret_cast<void*>(arguments), words, sizeof(words));
    // 12 is smaller than a 16-byte record and 18 is not a multiple of 4. Vulkan restricts the
    // stride only when more than one draw is asked for, so max_count is 2 here.
    for (const u32 stride : {12u, 18u}) {
        SCOPED_TRACE(stride);
        const std::string err = Stderr([&] {
            Entry([&] {
                rasterizer->DrawIndirect(false, arguments, 0, stride, 2, 0, 0, 0);
            });
        });
        EXPECT_NE(err.find("Indirect draw refused"), std::string::npos) << err;
        EXPECT_TRUE(SamePixels(Frame(), Picture{Width, Height, Olive}));
    }
}

// cs_store_coords over 2 x 2 groups of 8 x 8 into a 32 x 16 integer storage image.
TEST_F(Draws, DispatchWritesAStorageImage) {
    constexpr u32 ImageWidth = 32;
    constexpr u32 ImageHeight = 16;
    const VAddr image = base + SecondTargetOffset;
    // The groups cover 16 x 16 texels, the left half of the image; the right half must still show
    // this pattern afterwards.
    Picture expected = Picture::Pattern(ImageWidth, ImageHeight);
    const std::vector<u8> pattern = expected.Bytes();
    std::memcpy(reinterpret_cast<void*>(image), pattern.data(), pattern.size());

    SetStoreDispatch(image, ImageWidth, ImageHeight);
    Dispatch([&] { rasterizer->DispatchDirect(); });

    for (u32 y = 0; y < 16; ++y) {
        for (u32 x = 0; x < 16; ++x) {
            expected.Fill(x, y, x + 1, y + 1, Rgba(x, y, 7, 255));
        }
    }
    EXPECT_TRUE(SamePixels(Downloaded(image, ImageWidth * ImageHeight * 4), expected));
}

} // namespace
} // namespace DrawTest

namespace DrawTest {
namespace {

// Counts the graphics pipeline binds recorded while it lives.
class GraphicsBinds {
public:
    // Count forwards through next, so next is set before Count is installed. Only one object may
    // live at a time: a second would save Count itself as next and the forwarding would never end.
    GraphicsBinds() : original{VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline} {
        next = original;
        count = 0;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline = &Count;
    }
    ~GraphicsBinds() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdBindPipeline = original;
    }
    // Reads and resets in one atomic step.
    static u32 Taken() {
        return count.exchange(0);
    }

private:
    // A Vulkan function pointer carries no user data, so the counter and the forwarding pointer
    // are static. Compute binds pass through uncounted.
    static void VKAPI_CALL Count(VkCommandBuffer cmdbuf, VkPipelineBindPoint point,
                                 VkPipeline pipeline) {
        if (point == VK_PIPELINE_BIND_POINT_GRAPHICS) {
            ++count;
        }
        next(cmdbuf, point, pipeline);
    }
    static inline PFN_vkCmdBindPipeline next = nullptr;
    static inline std::atomic<u32> count{0};
    const PFN_vkCmdBindPipeline original;
};

// Draws of one pipeline bind it once; after anything that may leave another pipeline bound, or
// a new command buffer, the next draw binds it again.
TEST_F(Draws, OnePipelineIsBoundOnceUntilAnotherMayBeBound) {
    struct Case {
        const char* between;
        std::function<void()> run;
        u32 binds;
    };
    const Case cases[] = {
        {"nothing", [] {}, 1},
        {"a submission", [this] { scheduler.Flush(); }, 2},
        {"a host pass's own state", [this] { scheduler.GetDynamicState().MakeAllDirty(); }, 2},
        {"direct recording", [this] { scheduler.CommandBuffer(); }, 2},
    };
    // Eight draws at 30 apiece end at 240, still within a byte.
    u32 colour = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.between);
        // Pushes out earlier work before counting starts, so the first draw below has to bind its
        // pipeline in a new command buffer.
        Inspect([this] { scheduler.Finish(); });
        const GraphicsBinds binds;
        for (const u32 x : {0u, 32u}) {
            const u32 texel = Rgba(255, colour += 30, 0, 255);
            SetVertices(Rect(x, 0, x + 32, Height, texel));
            want.Fill(x, 0, x + 32, Height, texel);
            Draw(6);
            if (x == 0) {
                Inspect(c.run);
            }
        }
        // The draws must have been recorded before the count is read, and the count is read before
        // Frame() can add work of its own.
        Inspect([this] { scheduler.Finish(); });
        EXPECT_EQ(GraphicsBinds::Taken(), c.binds);
        EXPECT_TRUE(SamePixels(Frame(), want));
    }
}

// The same draws recorded into the scheduler's chunks and, with bit 4 set, straight into the
// command buffer.
TEST_F(Draws, DirectAndChunkedRecordingGiveTheSamePixels) {
    std::vector<Vertex> vertices;
    for (u32 i = 0; i < 4; ++i) {
        // Neighbours overlap by 8 x 4 pixels, so the order of the draws shows in the result. The
        // colour 0 is replaced before each upload.
        const std::vector<Vertex> rect = Rect(i * 12, i * 6, i * 12 + 20, i * 6 + 10, 0);
        vertices.insert(vertices.end(), rect.begin(), rect.end());
    }
    for (const u64 bits : {u64{0}, u64{1} << 4}) {
        SCOPED_TRACE(bits);
        runtime_disabled_optimizations = bits;
        // Each rectangle in a colour of its own, drawn through its vertex offset.
        for (u32 i = 0; i < 4; ++i) {
            // Green differs between the two passes, so the second cannot pass on the pixels of the
            // first.
            const u32 texel = Rgba(60 * i, bits ? 200 : 100, 255 - 60 * i, 255);
            const std::array<f32, 4> param = Param(texel);
            for (u32 v = 0; v < 6; ++v) {
                vertices[i * 6 + v].param = param;
            }
            want.Fill(i * 12, i * 6, i * 12 + 20, i * 6 + 10, texel);
        }
        SetVertices(vertices);
        for (u32 i = 0; i < 4; ++i) {
            // Added to the vertex index, so one upload serves all four draws: i = 2 starts at
            // vertex 12.
            Regs()[VgtIndxOffset] = i * 6;
            Draw(6);
        }
        EXPECT_TRUE(SamePixels(Frame(), want));
    }
}

} // namespace
} // namespace DrawTest
