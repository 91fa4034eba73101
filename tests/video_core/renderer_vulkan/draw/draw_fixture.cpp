/*
 * Builds guest programs, buffers and register state in guest memory for draw tests, runs the draws
 * and reads the results back. SetUp places the shader programs and resets the registers; the
 * setters then write the shared register file, and SetDrawState comes before the calls that
 * replace parts of it. Draw hands that state straight to the rasterizer, while Submit turns its
 * difference from the last submission into command packets and waits for them to finish. Programs,
 * vertices and indices each have a cursor that moves on by 256-byte steps. Picture holds the
 * expected pixels, and Tiled and Untiled convert between it and the layout of a colour buffer.
 */
#include "draw_fixture.h"

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>

#include "draw_programs.h"
#include "gpu/shim/base/settings.h"
#include "gpu_programs.h"
#include "tests/support/shader_binary_info.h"
#include "tests/video_core/amdgpu/pm4_builder.h"
#include "tests/video_core/texture_cache/tiling/tiling_reference.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"
#include "video_core/texture_cache/image_info.h"

namespace DrawTest {

namespace {

using R = AmdGpu::Regs;

constexpr u32 SpiShaderPgmRsrc1 = 2; // after PGM_LO, PGM_HI
constexpr u32 SpiShaderPgmRsrc2 = 3;
constexpr u32 SpiShaderUserData = 4;
constexpr u32 VsStage = 1;
constexpr u32 PsStage = 0;

// Indices into the whole register file. For each scissor only the top left is named; its bottom
// right is the next register, written as the name plus one.
constexpr u32 PaScScreenScissorTl = 0xA00C;
constexpr u32 PaScWindowOffset = 0xA080;
constexpr u32 PaScWindowScissorTl = 0xA081;
constexpr u32 PaScGenericScissorTl = 0xA090;
constexpr u32 PaScVportScissor0Tl = 0xA094;
constexpr u32 PaScAaMask = 0xA30E;
constexpr u32 PaScVportZmin0 = 0xA0B4;
constexpr u32 CbTargetMask = 0xA08E;
constexpr u32 CbShaderMask = 0xA08F;
constexpr u32 PaClVportXscale = 0xA10F;
constexpr u32 SpiVsOutConfig = 0xA1B1;
constexpr u32 SpiShaderPosFormat = 0xA1C3;
constexpr u32 SpiShaderColFormat = 0xA1C5;
constexpr u32 CbColorControl = 0xA202;
constexpr u32 PaSuScModeCntl = 0xA205;
constexpr u32 PaClVteCntl = 0xA206;

// The first program register of a stage. The offsets above are added to it: the address takes the
// first two registers, then come the two resource words and the user data.
u32 Pgm(u32 stage) {
    return R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * stage;
}

u32 FloatBits(f32 value) {
    return std::bit_cast<u32>(value);
}

} // namespace

// The product is taken in 64 bits, so large sizes do not wrap before the vector is allocated.
Picture::Picture(u32 width_, u32 height_, u32 texel)
    : width{width_}, height{height_}, texels(u64{width_} * height_, texel) {}

Picture Picture::Pattern(u32 width, u32 height) {
    Picture picture{width, height};
    for (u32 i = 0; i < picture.texels.size(); ++i) {
        // The multiplication wraps at 32 bits. Its factor is odd, so no two texels of a picture
        // are equal and a misplaced pixel shows up as a difference. Texel 0 is 0x9E3779B9 ^
        // 0x5A5A5A5A = 0xC46D23E3.
        picture.texels[i] = 0x9E3779B9u * (i + 1) ^ 0x5A5A5A5Au;
    }
    return picture;
}

// Fills columns x0 to x1 - 1 of rows y0 to y1 - 1; an empty range changes nothing. Nothing is
// clipped: an x1 beyond the width runs into the next row, so the caller keeps the rectangle inside
// the picture.
void Picture::Fill(u32 x0, u32 y0, u32 x1, u32 y1, u32 texel) {
    for (u32 y = y0; y < y1; ++y) {
        for (u32 x = x0; x < x1; ++x) {
            texels[y * width + x] = texel;
        }
    }
}

// Rows follow each other without padding, four bytes per texel in the host's byte order.
std::vector<u8> Picture::Bytes() const {
    std::vector<u8> bytes(texels.size() * 4);
    std::memcpy(bytes.data(), texels.data(), bytes.size());
    return bytes;
}

// Compares rows packed at the picture's width. A frame that is too short fails before any read;
// bytes beyond the picture's size are ignored.
testing::AssertionResult SamePixels(std::span<const u8> frame, const Picture& picture) {
    if (frame.size() < picture.texels.size() * 4) {
        return testing::AssertionFailure() << "frame of " << frame.size() << " bytes";
    }
    std::ostringstream out;
    u32 differences = 0;
    for (u32 y = 0; y < picture.height; ++y) {
        for (u32 x = 0; x < picture.width; ++x) {
            u32 got = 0;
            std::memcpy(&got, frame.data() + (u64{y} * picture.width + x) * 4, 4);
            // The count goes up only for a differing pixel, as the left side is tested first.
            // Every difference is counted but only the first six are printed.
            if (got != picture.At(x, y) && ++differences <= 6) {
                out << "\n  pixel " << x << "," << y << ": " << std::hex << got << ", want "
                    << picture.At(x, y) << std::dec;
            }
        }
    }
    if (differences == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << differences << " pixels differ:" << out.str();
}

void DrawFixture::SetUpTestSuite() {
    RasterizerFixture::SetUpTestSuite();
}

namespace {

// Read at start-up: a rasterizer's set-up sets the variable, and a fixture that asks for the
// pipe may run first.
const bool pipe_run = [] {
    const char* value = std::getenv("VELMORA_DRAW_PIPE");
    return value != nullptr && value[0] == '1';
}();

} // namespace

bool DrawFixture::PipeRun() {
    return pipe_run;
}

void DrawFixture::SetUp() {
    // A fixture may ask for the pipe before calling this, and the environment can turn it on for
    // all of them. It is settled before the base set-up creates the rasterizer, and the assertion
    // below checks that the rasterizer agrees.
    draw_pipe = draw_pipe || PipeRun();
    RasterizerFixture::SetUp();
    ASSERT_EQ(rasterizer->HasDrawPipe(), draw_pipe);
    // Applies until TearDown, which sets it to true again.
    VelmoraSettings::Get()->async_shaders = false;
    // The stage programs carry binary information, which prepared draws need.
    vs = Place(::FindFixture(k_gpu_programs, "vs_position_param"), 0x64726177C5000002ull);
    // A hash of 0 makes Place leave out the binary information, so the fetch programs are stored
    // as bare code.
    fetch = Place(::FindFixture(k_gpu_programs, "fetch_position_param"), 0);
    fetch_two_streams = Place(::FindFixture(k_draw_programs, "fetch_two_streams"), 0);
    ps_colour = Place(::FindFixture(k_gpu_programs, "ps_colour"), 0x64726177C5000003ull);
    ps_texture = Place(::FindFixture(k_gpu_programs, "ps_texture"), 0x64726177C5000004ull);
    cs_store = Place(::FindFixture(k_draw_programs, "cs_store_coords"), 0x64726177C5000001ull);
    Regs().SetDefaults();
}

void DrawFixture::TearDown() {
    RasterizerFixture::TearDown();
    VelmoraSettings::Get()->async_shaders = true;
}

// Copies the code to the cursor, with the binary information directly behind it if there is a
// hash, and returns the guest address of the code.
VAddr DrawFixture::Place(std::span<const u32> code, u64 hash) {
    const VAddr at = base + next_program;
    std::memcpy(reinterpret_cast<void*>(at), code.data(), code.size_bytes());
    u64 end = next_program + code.size_bytes();
    if (hash != 0) {
        const AmdGpu::BinaryInfo info =
            TestSupport::MakeBinaryInfo(hash, static_cast<u32>(code.size_bytes()));
        std::memcpy(reinterpret_cast<void*>(base + end), &info, sizeof(info));
        end += sizeof(info);
    }
    // Program registers hold the address shifted right by 8, so each program has to start on a
    // multiple of 256. Code ending at 0x164 moves the cursor to 0x200.
    next_program = (end + 255) & ~u64{255};
    return at;
}

// The address must be a multiple of 256, as its low eight bits are dropped. Pitch counts blocks of
// 8 pixels and slice blocks of 64, both minus one: 64 x 32 gives 7 and 31, so the width has to be
// a multiple of 8.
void DrawFixture::SetColorBuffer(u32 index, VAddr address, u32 width, u32 height,
                                 u32 tile_index, u32 number_type) {
    AmdGpu::ColorBuffer& cb = Regs().color_buffers[index];
    // Clears everything an earlier call left, including what SetFastClear set.
    cb = {};
    cb.base_address = static_cast<u32>(address >> 8);
    cb.pitch = width / 8 - 1;
    cb.slice = width * height / 64 - 1;
    cb.info = Format8888 << 2 | number_type << 8;
    cb.attrib = tile_index;
}

// Call it after SetDrawState, which zeroes DbZInfo. DbDepthControl is not touched here and is
// still 0 from there, so the test sets it separately. Sizes are stored in blocks of 8 minus one:
// 64 x 32 packs to 7 | 3 << 11 = 0x1807, with a slice of 31.
void DrawFixture::SetDepthBuffer(VAddr read, VAddr write, u32 width, u32 height) {
    constexpr u32 DbDepthView = 0xA002;
    constexpr u32 DbZWriteBase = 0xA014;
    constexpr u32 DbDepthSize = 0xA016;
    constexpr u32 DbDepthSlice = 0xA017;
    AmdGpu::Regs& regs = Regs();
    regs[R::DbZInfo] = 3 | DepthThin1D << 20; // 32-bit float
    regs[R::DbStencilInfo] = 0;
    regs[R::DbZReadBase] = static_cast<u32>(read >> 8);
    regs[DbZWriteBase] = static_cast<u32>(write >> 8);
    regs[DbDepthSize] = (width / 8 - 1) | (height / 8 - 1) << 11;
    regs[DbDepthSlice] = width * height / 64 - 1;
    regs[DbDepthView] = 0;
}

void DrawFixture::SetViewport(f32 x, f32 y, f32 width, f32 height) {
    AmdGpu::Regs& regs = Regs();
    // Scale and offset for x, y and z in register order. A 64 x 32 viewport at the origin gives
    // 32, 32, 16, 16, 0.5, 0.5. The y scale is positive, so clip y of -1 is the top row, as Quad
    // assumes; its depth of 0.5 becomes 0.75.
    const f32 values[6] = {width / 2, x + width / 2, height / 2, y + height / 2, 0.5f, 0.5f};
    for (u32 i = 0; i < 6; ++i) {
        regs[PaClVportXscale + i] = FloatBits(values[i]);
    }
    regs[PaClVteCntl] = 0x43F;
}

// Sets up a plain colour draw over the whole target. It selects ps_colour and turns depth off, so
// another pixel program or a depth buffer is set after this call. The vertex program gets its user
// data only from SetVertices or SetVertexUserData.
void DrawFixture::SetDrawState(VAddr target, u32 width, u32 height, u32 tile_index) {
    AmdGpu::Regs& regs = Regs();
    regs[Pgm(VsStage)] = static_cast<u32>(vs >> 8);
    regs[Pgm(VsStage) + 1] = static_cast<u32>(vs >> 40);
    regs[Pgm(VsStage) + SpiShaderPgmRsrc1] = 3 | 2u << 6 | 1u << 21;
    regs[SpiVsOutConfig] = 0;     // one parameter
    regs[SpiShaderPosFormat] = 4; // position 0, four components
    SetPixelProgram(ps_colour, {});
    regs[R::SpiPsInputEna] = 0x2; // perspective centre
    regs[R::SpiPsInputAddr] = 0x2;
    regs[R::SpiPsInControl] = 1;
    regs[R::SpiPsInputCntl0] = 0;
    regs[SpiShaderColFormat] = 9; // 32_ABGR to target 0
    regs[CbShaderMask] = 0xF;
    regs[CbTargetMask] = 0xF;
    // The same layout as in SetMode, which replaces the mode in bits 4 and up.
    regs[CbColorControl] = 1u << 4 | 0xCCu << 16;
    regs[R::CbBlend0Control] = 0;
    regs[R::DbDepthControl] = 0;
    regs[R::DbZInfo] = 0;
    regs[R::VgtPrimitiveType] = 4; // triangle list
    regs[R::PaClClipCntl] = 1u << 19;
    regs[PaSuScModeCntl] = 0;
    regs[R::VgtNumInstances] = 1;
    SetColorBuffer(0, target, width, height, tile_index);
    SetViewport(0, 0, static_cast<f32>(width), static_cast<f32>(height));
    regs[PaScVportZmin0] = FloatBits(0.0f);
    regs[PaScVportZmin0 + 1] = FloatBits(1.0f);
    // The right and bottom bounds are exclusive: 64 x 32 packs to 0x200040. All four scissors get
    // it, so none of them cuts into the target.
    const u32 br = width | height << 16;
    regs[PaScScreenScissorTl] = 0;
    regs[PaScScreenScissorTl + 1] = br;
    regs[PaScWindowOffset] = 0;
    regs[PaScWindowScissorTl] = 0x80000000u; // window offset off
    regs[PaScWindowScissorTl + 1] = br;
    regs[PaScGenericScissorTl] = 0x80000000u;
    regs[PaScGenericScissorTl + 1] = br;
    regs[PaScVportScissor0Tl] = 0x80000000u;
    regs[PaScVportScissor0Tl + 1] = br;
    regs[PaScAaMask] = ~0u; // every sample, as the default hardware state has it
    regs[PaScAaMask + 1] = ~0u;
}

// The number of user words goes into the second resource word from bit 1 up: 8 words give 0x10.
// Registers beyond that number keep what an earlier draw put there.
void DrawFixture::SetVertexUserData(std::span<const u32> user_data) {
    AmdGpu::Regs& regs = Regs();
    regs[Pgm(VsStage) + SpiShaderPgmRsrc2] = static_cast<u32>(user_data.size()) << 1;
    for (u32 i = 0; i < user_data.size(); ++i) {
        regs[Pgm(VsStage) + SpiShaderUserData + i] = user_data[i];
    }
}

// The program must lie on a multiple of 256, as Place ensures. Code address, both resource words
// and user data change together, so the word count always fits the program; empty user data gives
// a count of 0.
void DrawFixture::SetPixelProgram(VAddr program, std::span<const u32> user_data) {
    AmdGpu::Regs& regs = Regs();
    regs[Pgm(PsStage)] = static_cast<u32>(program >> 8);
    regs[Pgm(PsStage) + 1] = static_cast<u32>(program >> 40);
    regs[Pgm(PsStage) + SpiShaderPgmRsrc1] = 3 | 2u << 6 | 1u << 21;
    regs[Pgm(PsStage) + SpiShaderPgmRsrc2] = static_cast<u32>(user_data.size()) << 1;
    for (u32 i = 0; i < user_data.size(); ++i) {
        regs[Pgm(PsStage) + SpiShaderUserData + i] = user_data[i];
    }
}

// Each call takes new space, so data that earlier draws refer to is not overwritten. From 0x1000,
// 200 bytes move the cursor to 0x1100. The end is the start of the next area.
VAddr DrawFixture::Append(u64& next, u64 end, const void* data, u64 bytes) {
    EXPECT_LE(next + bytes, end) << "the area is full";
    const VAddr at = base + next;
    std::memcpy(reinterpret_cast<void*>(at), data, bytes);
    next = (next + bytes + 255) & ~u64{255};
    return at;
}

VAddr DrawFixture::SetVertices(std::span<const Vertex> vertices) {
    const VAddr at =
        Append(next_vertices, IndicesOffset, vertices.data(), vertices.size_bytes());
    // Words 0 and 1 are the byte address of the fetch program, not shifted as in the program
    // registers. Words 4 to 7 describe the vertex buffer: address, a stride of 32 bytes (four
    // floats of position, four of parameter), the number of vertices and the format.
    const std::array<u32, 8> user_data{
        static_cast<u32>(fetch),
        static_cast<u32>(fetch >> 32),
        0,
        0,
        static_cast<u32>(at),
        static_cast<u32>(at >> 32 & 0xFFFF) | 32u << 16,
        static_cast<u32>(vertices.size()),
        0xFAC | 7u << 12 | 14u << 15, // x, y, z, w of 32_32_32_32 floats
    };
    SetVertexUserData(user_data);
    return at;
}

// The lowest byte becomes x and the highest w, each scaled to 0 to 1: 0xFF800000 gives 0, 0,
// 128/255 and 1.
std::array<f32, 4> DrawFixture::Param(u32 texel) {
    return {(texel & 0xFF) / 255.0f, (texel >> 8 & 0xFF) / 255.0f, (texel >> 16 & 0xFF) / 255.0f,
            (texel >> 24) / 255.0f};
}

// Two triangles that share a diagonal, covering pixels x0 to x1 - 1 and y0 to y1 - 1. Width and
// height are those of the viewport, which must start at the origin. The first vertex is the corner
// (x0, y0); TexturedQuad relies on that.
std::vector<Vertex> DrawFixture::Quad(u32 x0, u32 y0, u32 x1, u32 y1, u32 width, u32 height,
                                      u32 texel) {
    // Pixel edges map to clip space: of 64 pixels, 0 gives -1, 16 gives -0.5 and 64 gives 1. The
    // float factor comes first, so nothing is divided as integers.
    const auto clip = [](u32 pixel, u32 size) { return 2.0f * pixel / size - 1.0f; };
    const std::array<f32, 4> param = Param(texel);
    const auto at = [&](u32 x, u32 y) {
        return Vertex{{clip(x, width), clip(y, height), 0.5f, 1.0f}, param};
    };
    return {at(x0, y0), at(x1, y0), at(x0, y1), at(x1, y0), at(x1, y1), at(x0, y1)};
}

std::vector<Vertex> DrawFixture::TexturedQuad(u32 x0, u32 y0, u32 x1, u32 y1, u32 width,
                                              u32 height) {
    std::vector<Vertex> quad = Quad(x0, y0, x1, y1, width, height, 0);
    for (Vertex& vertex : quad) {
        // Exact comparison works because equal pixel coordinates went through the same
        // calculation. With 16 pixels across a texture 16 wide, each pixel centre falls on a texel
        // centre.
        const f32 u = vertex.position[0] == quad[0].position[0] ? 0.0f : 1.0f;
        const f32 v = vertex.position[1] == quad[0].position[1] ? 0.0f : 1.0f;
        vertex.param = {u, v, 0.0f, 1.0f};
    }
    return quad;
}

// A 2D image with linear rows whose pitch equals its width, so Picture::Bytes can be copied to the
// address as it is. Sizes are stored minus one: 16 x 16 packs to 15 | 15 << 14 = 0x3C00F. The
// address must be a multiple of 256.
std::array<u32, 8> DrawFixture::Tsharp(VAddr address, u32 width, u32 height, u32 data_format,
                                       u32 num_format) {
    std::array<u32, 8> words{};
    words[0] = static_cast<u32>(address >> 8);
    words[1] = static_cast<u32>(address >> 40) | data_format << 20 | num_format << 26;
    words[2] = (width - 1) | (height - 1) << 14;
    words[3] = 4 | 5u << 3 | 6u << 6 | 7u << 9 | LinearAligned << 20 | 9u << 28; // x y z w, 2D
    words[4] = (width - 1) << 13;                                                // pitch
    return words;
}

// Only prepares the compute state of queue 0; nothing is dispatched here. Two by two groups of 8 x
// 8 threads make 16 x 16 invocations, and the image descriptor fills the eight user words
// announced in settings2.
void DrawFixture::SetStoreDispatch(VAddr image, u32 width, u32 height) {
    AmdGpu::ComputeProgram& program = corvane->queues[0].compute_regs;
    program = {};
    program.dispatch_initiator = 1;
    program.dim_x = 2;
    program.dim_y = 2;
    program.dim_z = 1;
    program.num_thread_x = 8;
    program.num_thread_y = 8;
    program.num_thread_z = 1;
    program.address_lo = static_cast<u32>(cs_store >> 8);
    program.address_hi = static_cast<u32>(cs_store >> 40);
    program.settings1 = 3 | 2u << 6;
    program.settings2 = 8u << 1 | 1u << 7 | 1u << 8 | 1u << 11; // 8 user SGPRs, group x, y; tid y
    const std::array<u32, 8> sharp = Tsharp(image, width, height, Format8888, Uint);
    std::copy(sharp.begin(), sharp.end(), program.user_data.begin());
}

// Uses the registers as they stand, without any packets; Submit is the way through the command
// processor.
void DrawFixture::Draw(u32 count, bool indexed, u32 index_offset) {
    Regs()[R::VgtNumIndices] = count;
    Entry([&] { rasterizer->Draw(indexed, index_offset, nullptr); });
}

// Sends the registers changed since the last submission, then the draws, and returns once the GPU
// is idle. At least one draw is needed: the state expected at the end includes the count and
// initiator that the draw packets leave behind.
void DrawFixture::Submit(u32 count, u32 draws, bool race_workers) {
    using AmdGpu::PM4ItOpcode;
    // Compute program registers are not graphics state: they never differ here.
    constexpr u32 ComputeShBegin = 0x2E00;
    constexpr u32 ComputeShEnd = 0x2E51;
    struct Space {
        u32 base;
        u32 begin;
        u32 end;
        PM4ItOpcode opcode;
    };
    // Packets carry offsets from base, while begin and end bound the search. The part behind the
    // compute registers keeps base 0x2C00, so 0x2E51 is sent as 0x251. Registers below 0x2000 are
    // in no range: a change there is not sent and fails the final comparison.
    constexpr Space Spaces[] = {
        {0x2000, 0x2000, 0x2C00, PM4ItOpcode::SetConfigReg},
        {0x2C00, 0x2C00, ComputeShBegin, PM4ItOpcode::SetShReg},
        {0x2C00, ComputeShEnd, 0xA000, PM4ItOpcode::SetShReg},
        {0xA000, 0xA000, 0xC000, PM4ItOpcode::SetContextReg},
        {0xC000, 0xC000, R::NumRegs, PM4ItOpcode::SetUconfigReg},
    };
    // The first submission is compared with the defaults that SetUp loaded, so it carries whatever
    // the test has changed since.
    if (!submitted) {
        submitted = std::make_unique<AmdGpu::Regs>();
        submitted->SetDefaults();
    }
    AmdGpu::Regs& regs = Regs();
    // Taking over the current compute registers keeps them out of the comparison at the end as
    // well.
    std::copy(regs.reg_array.begin() + ComputeShBegin, regs.reg_array.begin() + ComputeShEnd,
              submitted->reg_array.begin() + ComputeShBegin);
    Pm4Test::Buffer dcb;
    for (const Space& space : Spaces) {
        u32 r = space.begin;
        while (r < space.end) {
            if (regs.reg_array[r] == submitted->reg_array[r]) {
                ++r;
                continue;
            }
            u32 end = r + 1;
            // A run ends at the first equal register, at the end of its space or at 0x3000
            // registers, which stays within the 14-bit count of a type-3 packet. The rest of a
            // longer run goes into the next packet.
            while (end < space.end && end - r < 0x3000 &&
                   regs.reg_array[end] != submitted->reg_array[end]) {
                ++end;
            }
            // One packet per run: if SetViewport changed all six scale and offset registers from
            // 0xA10F, they go out as offset 0x10F with six values.
            dcb.Add(Pm4Test::SetReg(space.opcode, r - space.base,
                                    {regs.reg_array.begin() + r, regs.reg_array.begin() + end}));
            r = end;
        }
    }
    for (u32 i = 0; i < draws; ++i) {
        dcb.Add(Pm4Test::Type3(PM4ItOpcode::DrawIndexAuto, {count, 2}));
    }
    // The command processor starts from the registers the last submission left.
    auto wanted = std::make_unique<AmdGpu::Regs>(regs);
    (*wanted)[R::VgtNumIndices] = count;
    (*wanted)[R::VgtDrawInitiator] = 2;
    // Without going back, the registers would already hold the new values and the final comparison
    // would pass even if a packet had no effect.
    OnCommandThread([&] { regs = *submitted; });
    submitted = std::move(wanted);

    // Draw preparation begins with the first submission's registers.
    std::binary_semaphore gate{0};
    // Holds the command thread so that the submission queues up behind it. The call must not wait
    // for its command, as the release comes later on this thread.
    corvane->SendCommand<false>([&gate] { gate.acquire(); });
    corvane->SubmitGfx(dcb.Span(), {});
    // The counter stands first so that it advances on every call. Waiting while the gate is closed
    // lets the workers finish before any draw runs; race_workers skips the wait, so they run
    // alongside the draws.
    if (submissions++ != 0 && rasterizer->HasDrawPreparation() && !race_workers) {
        rasterizer->GetDrawPreparation()->WaitIdle();
    }
    gate.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (!corvane->IsGpuIdle()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the submission did not finish";
        std::this_thread::sleep_for(std::chrono::microseconds{200});
    }
    // Covers the whole register file. It also confirms that submitted is a true starting point for
    // the next call's differences.
    ASSERT_EQ(std::memcmp(&regs, submitted.get(), sizeof(regs)), 0);
}

// The size is 4 for 32-bit indices; other values select 16-bit ones. VgtDmaMaxSize counts indices,
// so 12 bytes of size 2 give 6. Only an indexed Draw uses them, as Submit sends auto-index draws.
void DrawFixture::SetIndexBytes(const void* indices, u64 bytes, u32 index_size) {
    const VAddr at = Append(next_indices, ArgumentsOffset, indices, bytes);
    AmdGpu::Regs& regs = Regs();
    regs[R::VgtDmaBase] = static_cast<u32>(at);
    regs[R::VgtDmaBaseHi] = static_cast<u32>(at >> 32);
    regs[R::VgtDmaIndexType] = index_size == 4 ? 1 : 0;
    regs[R::VgtDmaMaxSize] = static_cast<u32>(bytes / index_size);
}

// Writes the image found in the range back to guest memory, then reads it there. If there is none
// the test fails, but the assertion leaves only the lambda and the guest bytes are still returned.
std::vector<u8> DrawFixture::DownloadedImage(VAddr address, u64 size) {
    Inspect([&] {
        const VideoCore::ImageId id = textures->FindImageFromRange(address, size);
        ASSERT_TRUE(id);
        textures->DownloadImageMemory(id, true);
    });
    return Guest(address, size);
}

// The layout comes from the colour buffer registers at index, so SetColorBuffer goes first and the
// picture must fit that surface. Bytes that no pixel maps to stay zero.
std::vector<u8> DrawFixture::Tiled(const Picture& picture, u32 index) {
    const VideoCore::ImageInfo info{Regs().color_buffers[index]};
    const TilingTest::Reference reference{info};
    std::vector<u8> bytes(info.guest_size);
    for (u32 y = 0; y < picture.height; ++y) {
        for (u32 x = 0; x < picture.width; ++x) {
            const u32 texel = picture.At(x, y);
            std::memcpy(bytes.data() + reference.ByteAddress(0, x, y, 0), &texel, 4);
        }
    }
    return bytes;
}

// The reverse of Tiled, with the same registers still in place. The surface has to reach the
// highest address the layout gives for the requested size.
Picture DrawFixture::Untiled(std::span<const u8> surface, u32 width, u32 height, u32 index) {
    const VideoCore::ImageInfo info{Regs().color_buffers[index]};
    const TilingTest::Reference reference{info};
    Picture picture{width, height};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            std::memcpy(&picture.texels[y * width + x],
                        surface.data() + reference.ByteAddress(0, x, y, 0), 4);
        }
    }
    return picture;
}

// Unlike DownloadedImage it picks no image: it lets the rasterizer process its own downloads, then
// reads guest memory.
std::vector<u8> DrawFixture::Downloaded(VAddr address, u64 size) {
    OnCommandThread([&] { rasterizer->ProcessDownloadImages(); });
    return Guest(address, size);
}

// The variables exist only while the set-up runs, so later fixtures do not inherit them.
void TargetFixture::SetUpPrepared(u32 workers, bool helper) {
    setenv("VELMORA_PREP_WORKERS", std::to_string(workers).c_str(), 1);
    setenv("VELMORA_TEXTURE_HELPER", helper ? "1" : "0", 1);
    // The qualified name matters: a virtual call would reach the derived SetUp, which may itself
    // have called this method, and recurse.
    TargetFixture::SetUp();
    unsetenv("VELMORA_PREP_WORKERS");
    unsetenv("VELMORA_TEXTURE_HELPER");
}

void TargetFixture::SetUp() {
    DrawFixture::SetUp();
    target = base + TargetOffset;
    // Needs the program addresses that DrawFixture::SetUp has just stored.
    SetDrawState(target, Width, Height);
    // The target starts out with the expected picture, so pixels that no draw touches still match
    // it.
    const std::vector<u8> pattern = want.Bytes();
    std::memcpy(reinterpret_cast<void*>(target), pattern.data(), pattern.size());
}

void TargetFixture::SetMode(u32 mode) {
    Regs()[CbColorControl] = mode << 4 | 0xCCu << 16;
}

// Call it after SetColorBuffer, which would clear these fields; the format bits already in info
// are kept. Only registers change, the memory at CMask() is not written.
void TargetFixture::SetFastClear(u32 texel) {
    AmdGpu::ColorBuffer& cb = Regs().color_buffers[0];
    cb.info |= 1u << 13; // FAST_CLEAR
    cb.cmask_base_address = static_cast<u32>(CMask() >> 8);
    cb.clear_word0 = texel;
}

} // namespace DrawTest
