/*
 * Builds a small set of pipelines, stores their records and checks that a later warm-up brings
 * them back in its blocking, parallel and background forms. FirstRun describes the pipelines; the
 * WarmupTest fixture draws and records them, closes the store and hands its own program and
 * pipeline maps to a PipelineWarmup, which fills them. The tests then compare the maps, the
 * printed text, the files left in the store folder and, in some cases, the drawn frames. The
 * store, the game serial, the environment variables, the injected faults and the Vulkan dispatcher
 * belong to the whole process, so tests put them back and close the store before another serial is
 * used. The last tests drive WarmupPool, the thread pool behind the jobs, by itself.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "gpu/shim/overlay/velmoraport_overlay.h"
#include "graphics_programs.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "tests/support/temp_dir.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipelines/vk_compile_faults.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_warmup.h"

namespace {

std::mutex loading_mutex;
std::vector<std::pair<u32, u32>> loading_calls; // guarded by loading_mutex

// The overlay's background progress (done, shown total).
std::pair<u32, u32> BackgroundShown() {
    const VelmoraOverlay::Snapshot status = VelmoraOverlay::CurrentSnapshot();
    return {status.background_done, status.background_total};
}

// Takes the snapshot under the lock and appends it, so the samples stay in the order they were
// taken. SetUp empties the list for each test of the WarmupTest family.
void SampleBackgroundShown() {
    std::scoped_lock lock{loading_mutex};
    loading_calls.push_back(BackgroundShown());
}

} // namespace

namespace {

using namespace Vulkan;
using namespace PipelineTest;
namespace fs = std::filesystem;

// Set only for the child process. Its value is the parent's temporary directory, so its presence
// selects the test to run and its content says which store to read.
constexpr const char* ChildVariable = "VELMORA_WARMUP_CHILD";
// The three hashes must equal the pgm_hash of the stages that FirstRun records, since the keys
// name stages by these constants while Record takes the hash from the stage. This one is 0xE2E3,
// which shows up as "vs_e2e3" in a warning checked below.
constexpr u64 VsHash = 0xE2E0 + 3;
constexpr u64 PsHash = 0xE2E0 + 0;
constexpr u64 CsHash = 0xE2E0 + 5;

// One instance for the whole process. It has to be closed before the serial changes or a folder is
// examined, or it would still be working on the earlier one.
Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// The serial names the store's folder below the cache directory, so a test moves to another copy
// of the store by changing it.
void SetSerial(const std::string& serial) {
    auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    info->initialized = true;
    info->serial = serial;
}

// Reads all bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// against it fails instead of throwing.
std::string ReadText(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the function returns.
void WriteText(const fs::path& path, const std::string& bytes) {
    std::ofstream{path, std::ios::binary | std::ios::trunc} << bytes;
}

// Raw buffer descriptors of the arithmetic kernel's input and output.
std::vector<u32> ArithUserData() {
    return {0x10000, 0, 256, 0x00027FAC, 0x20000, 0, 512, 0x00027FAC};
}

// One pipeline of the first run: what it was drawn with and what it drew.
struct StoredGraphics {
    GraphicsPipelineKey key;
    // eUndefined means the pipeline has no colour target; Kept then drops the colour part of the
    // frame.
    vk::Format color_format;
    std::vector<Vertex> vertices;
};

// The first run's pipelines: three graphics pipelines over two permutations of one vertex
// shader (the third without a fragment shader, through the discard stage) and two compute
// permutations of one kernel.
struct FirstRun {
    explicit FirstRun(const Shader::Profile& profile)
        : programs{DataFormat8888, profile},
          cs64{"arith", HwStage::Compute, SwStage::Compute, ArithUserData(), profile},
          cs32{"arith", HwStage::Compute, SwStage::Compute, ArithUserData(), profile} {
        // The workgroup size is all that separates the two kernels, which are otherwise made from
        // the same arguments. It is set before either is translated.
        cs64.runtime.cs_info.workgroup_size = {64, 1, 1};
        cs32.runtime.cs_info.workgroup_size = {32, 1, 1};
        Shader::Backend::Bindings bindings{};
        cs64.Translate(bindings);
        // The second translation starts from empty bindings as the first did, so it does not
        // depend on what the first left in them.
        bindings = {};
        cs32.Translate(bindings);

        // A copy of the vertex stage's runtime info that differs only in the mapping of output 0.
        // That difference is what makes it a second permutation with a specialization of its own.
        vs1_runtime = programs.vs.runtime;
        vs1_runtime.vs_info.outputs[0] = {Shader::Output::ClipDist0, Shader::Output::None,
                                          Shader::Output::None, Shader::Output::None};
        const std::array<f32, 4> color{0.2f, 0.4f, 0.6f, 0.8f};
        GraphicsPipelineKey triangle = BaseKey(DataFormat8888, NumFormatUnorm);
        triangle.stage_ids[Index(SwStage::Vertex)] = StageId(VsHash, 0);
        triangle.stage_ids[Index(SwStage::Fragment)] = StageId(PsHash, 0);
        graphics.push_back({triangle, vk::Format::eR8G8B8A8Unorm,
                            {{Ndc(0), Ndc(0), color}, {Ndc(16), Ndc(0), color},
                             {Ndc(0), Ndc(15), color}}});
        // Only the primitive type changes, so the rectangle list shares the vertex and fragment
        // permutations of the triangle. Losing one of those shaders therefore costs both
        // pipelines.
        GraphicsPipelineKey rect = triangle;
        rect.raster.prim_type = 0x11;
        graphics.push_back({rect, vk::Format::eR8G8B8A8Unorm, RectCorners(3, 5, 12, 10, color)});
        // Uses vertex permutation 1 and no fragment shader. The attachment count and write mask
        // are cleared along with the fragment stage so that the key describes a draw without
        // colour output.
        GraphicsPipelineKey discard = triangle;
        discard.stage_ids[Index(SwStage::Vertex)] = StageId(VsHash, 1);
        discard.stage_ids[Index(SwStage::Fragment)] = 0;
        discard.num_color_attachments = 0;
        discard.write_masks[0] = 0;
        // One triangle reaching to 3 on both axes covers the whole -1 to 1 square. The first
        // colour component repeats the vertex's x, so its interpolated value is negative left of
        // the centre and positive right of it.
        graphics.push_back({discard, vk::Format::eUndefined,
                            {{-1.0f, -1.0f, {-1.0f, 0, 0, 1}},
                             {3.0f, -1.0f, {3.0f, 0, 0, 1}},
                             {-1.0f, 3.0f, {-1.0f, 0, 0, 1}}}});
        // The permutation numbers match those Record gives the kernels: 0 is the 64-wide one and 1
        // the 32-wide one.
        compute = {ComputePipelineKey{StageId(CsHash, 0)}, ComputePipelineKey{StageId(CsHash, 1)}};
    }

    // The stages a key names, as the lookups hand them to the pipeline.
    bool Discards(const StoredGraphics& g) const {
        // A zero fragment stage id is the mark that Runtimes, Infos and Modules share; all three
        // have to agree on it, or the pipeline would be built from stages that do not belong
        // together.
        return g.key.stage_ids[Index(SwStage::Fragment)] == 0;
    }
    GraphicsPipeline::RuntimeInfos Runtimes(const StoredGraphics& g) const {
        GraphicsPipeline::RuntimeInfos runtimes = programs.Runtimes();
        if (Discards(g)) {
            // The key names vertex permutation 1 here, so the runtime info of permutation 0 that
            // programs returned must be replaced.
            runtimes[Index(SwStage::Vertex)] = vs1_runtime;
            // No guest fragment shader supplies this runtime info, so it is made from scratch with
            // emulation of one clip distance, matching the single ClipDist0 that the vertex
            // permutation writes.
            runtimes[Index(SwStage::Fragment)] =
                Shader::RuntimeInfo{SwStage::Fragment, HwStage::Fragment};
            runtimes[Index(SwStage::Fragment)].fs_info.clip_distance_emulation = 1;
        }
        return runtimes;
    }
    GraphicsPipeline::StageInfos Infos(const StoredGraphics& g) const {
        GraphicsPipeline::StageInfos infos = programs.Infos();
        if (Discards(g)) {
            infos[Index(SwStage::Fragment)] = nullptr;
        }
        return infos;
    }
    GraphicsPipeline::StageModules Modules(const StoredGraphics& g) const {
        GraphicsPipeline::StageModules modules = programs.Modules();
        if (Discards(g)) {
            modules[Index(SwStage::Fragment)] = vk::ShaderModule{};
        }
        return modules;
    }

    // Records every shader permutation and pipeline as the lookups would.
    void Record(const Shader::Profile& profile,
                const std::vector<GraphicsPipeline::SerializationSupport>& support) const {
        // Writes one permutation as two blobs: the meta record with the specialization, and the
        // SPIR-V. The seal inside the meta record covers the SPIR-V words, so changing one blob
        // without the other is noticed when they are loaded.
        const auto meta = [&](const GuestStage& stage, const Shader::RuntimeInfo& runtime,
                              u64 perm) {
            const Shader::StageSpecialization spec{stage.info, runtime, profile, {}};
            RegisterShaderMeta(stage.info, spec.fetch_shader_data, spec,
                               StageId(stage.info.pgm_hash, perm), perm,
                               SealModule({stage.info.stage, stage.info.pgm_hash, perm},
                                          stage.spirv));
            // Passes a copy, since the stage is const here and its words are needed again: the
            // vertex stage is recorded twice.
            RegisterShaderBinary(std::vector<u32>{stage.spirv}, stage.info.pgm_hash, perm);
        };
        meta(programs.vs, programs.vs.runtime, 0);
        // Both vertex permutations are stored with the same SPIR-V words; only the runtime info in
        // the specialization and the index differ.
        meta(programs.vs, vs1_runtime, 1);
        meta(programs.ps, programs.ps.runtime, 0);
        meta(cs64, cs64.runtime, 0);
        meta(cs32, cs32.runtime, 1);
        for (size_t i = 0; i < graphics.size(); ++i) {
            // support[i] must be what Build filled in for graphics[i], so the caller passes a
            // vector at least as long as graphics and in the same order.
            RegisterPipelineData(graphics[i].key, graphics[i].key.Hash(), support[i]);
        }
        for (const ComputePipelineKey& key : compute) {
            RegisterPipelineData(key, ComputePipeline::SerializationSupport{});
        }
    }

    // Gives 3 + 2 = 5 here, the total that the warm-up messages are checked against.
    u32 Count() const {
        return static_cast<u32>(graphics.size() + compute.size());
    }

    Programs programs;
    GuestStage cs64;
    GuestStage cs32;
    Shader::RuntimeInfo vs1_runtime;
    // The order is triangle, rectangle list, discard. The tests refer to these pipelines by index
    // 0, 1 and 2.
    std::vector<StoredGraphics> graphics;
    std::vector<ComputePipelineKey> compute;
};

// A frame drawn without a colour target keeps its depth only.
Frame Kept(Frame frame, vk::Format color_format) {
    if (color_format == vk::Format::eUndefined) {
        frame.color.clear();
    }
    return frame;
}

// Joins colour and then depth of each frame, at four bytes per depth value. No sizes or separators
// are written, so two results are equal only if the frames' bytes match in sequence; a cleared
// colour part adds nothing.
std::string Serialize(const std::vector<Frame>& frames) {
    std::string bytes;
    for (const Frame& frame : frames) {
        bytes.append(reinterpret_cast<const char*>(frame.color.data()), frame.color.size());
        bytes.append(reinterpret_cast<const char*>(frame.depth.data()), frame.depth.size() * 4);
    }
    return bytes;
}

// Threads of this process whose name starts with `prefix`.
int ThreadsNamed(const std::string& prefix) {
    // Linux keeps at most 15 characters of a thread's name in comm, so a longer prefix would never
    // match. "VelmoraPort:Sha" is exactly 15 long.
    int count = 0;
    for (const auto& task : fs::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        // A thread that ends between the listing and this read leaves the name empty, and it is
        // then not counted for a non-empty prefix.
        std::getline(comm, name);
        count += name.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

// Owns everything a warm-up writes to, so a test can look at the maps after the warm-up returns.
// Tests that warm up several stores clear the maps in between.
class WarmupTest : public GraphicsDrawTest {
protected:
    void SetUp() override {
        GraphicsDrawTest::SetUp();
        const char* child = std::getenv(ChildVariable);
        // In the child process the parent's directory is used in place of its own, which leads it
        // to the parent's store and frames.bin.
        root = child != nullptr ? fs::path{child} : temp.path();
        fs::create_directories(root / "cache");
        // The cache directory is redirected before anything opens the store, which keeps the test
        // out of the user's own cache.
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, root / "cache");
        SetSerial("CUSA00042");
        // A new, empty driver cache for each test, so that no test gains from pipelines another
        // one compiled.
        main_cache = Device().GetDevice().createPipelineCacheUnique({}).value;
        std::scoped_lock lock{loading_mutex};
        loading_calls.clear();
    }
    void TearDown() override {
        // The fixture's members outlive TearDown, so the temporary directory still exists while
        // the store is closed.
        Store().Close();
        GraphicsDrawTest::TearDown();
    }

    // The target refers to the fixture's own maps and mutex, not to copies, which is how the tests
    // see the results. A PipelineWarmup made from it must not outlive the fixture.
    WarmupTarget Target() {
        return WarmupTarget{
            .instance = Device(),
            .scheduler = scheduler,
            .desc_heap = heap,
            .profile = profile,
            .main_cache = *main_cache,
            .programs = programs,
            .programs_mutex = programs_mutex,
            .graphics = graphics,
            .compute = compute,
        };
    }

    fs::path GameFolder() const {
        return root / "cache" / "CUSA00042";
    }

    // Builds, draws and records the first run's pipelines into an empty store.
    std::vector<Frame> MakeFirstRun(const FirstRun& run) {
        // The first check of a new store returns false. After this function has run, the same call
        // returns true, and tests use it that way to open the store again before adding records.
        EXPECT_FALSE(CheckStoreProfile(profile)); // a new store
        // One entry for each graphics pipeline. Build fills it with the data that Record later
        // stores beside the key.
        std::vector<GraphicsPipeline::SerializationSupport> support(run.graphics.size());
        std::vector<Frame> frames;
        for (size_t i = 0; i < run.graphics.size(); ++i) {
            const StoredGraphics& g = run.graphics[i];
            const auto pipeline = Build(g.key, run.Infos(g), run.Runtimes(g), run.programs.fetch,
                                        run.Modules(g), support[i], false);
            EXPECT_TRUE(pipeline->Handle());
            frames.push_back(Kept(Draw(g.color_format, 4, {std::array<f32, 4>{0, 0, 0, 0}},
                                       {{pipeline->Handle(), pipeline.get(), g.vertices}}),
                                  g.color_format));
        }
        // Recording waits until every pipeline is built, since it reads the support data of all of
        // them.
        run.Record(profile, support);
        // Closed because the callers go on to copy or change the folder, or start another process
        // that reads it.
        Store().Close();
        return frames;
    }

    // What WarmUp wrote to standard output and standard error.
    std::string WarmUp(PipelineWarmup& warmup, const PipelineWarmup::Progress& progress = {}) {
        // GoogleTest allows one capture of each stream at a time, so the fixture's capture has to
        // end before the ones below begin, and starts again only after both have been collected.
        EndCapture();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        warmup.WarmUp(progress);
        std::string out = testing::internal::GetCapturedStdout();
        // Standard error is appended after all of standard output, so the string does not show how
        // the two were interleaved.
        out += testing::internal::GetCapturedStderr();
        StartCapture();
        return out;
    }

    // Draws the first run's pipelines with the preloaded ones; the vertex program gets its user
    // data back as a lookup would give it.
    std::vector<Frame> DrawPreloaded(const FirstRun& run) {
        const std::vector<u32> user_data = Programs::VertexUserData();
        // The stored records do not bring the user data back, so it is supplied here. at() throws
        // if the vertex program was not preloaded.
        programs.at(VsHash)->info.user_data = user_data;
        std::vector<Frame> frames;
        for (const StoredGraphics& g : run.graphics) {
            const auto it = graphics.find(g.key);
            // A null entry counts as missing as well. The frame is then left out, so the caller's
            // comparison of the serialized frames fails too.
            if (it == graphics.end() || !it->second || !it->second->Handle()) {
                ADD_FAILURE() << "graphics pipeline " << std::hex << g.key.Hash() << " missing";
                continue;
            }
            frames.push_back(Kept(Draw(g.color_format, 4, {std::array<f32, 4>{0, 0, 0, 0}},
                                       {{it->second->Handle(), it->second.get(), g.vertices}}),
                                  g.color_format));
        }
        // Emptied again before the local vector goes out of scope, so the program keeps nothing
        // that belongs to this call.
        programs.at(VsHash)->info.user_data = {};
        return frames;
    }

    // Declared first among the members, so it is destroyed last, after the pipelines, programs and
    // driver cache.
    TestSupport::TempDir temp{"velmora-warmup"};
    fs::path root;
    vk::UniquePipelineCache main_cache;
    // Declared ahead of the pipeline maps, so the pipelines are destroyed before the programs they
    // were built from.
    ProgramMap programs;
    std::shared_mutex programs_mutex;
    GraphicsPipelineMap graphics;
    ComputePipelineMap compute;
};

// The second run, in a process of its own: everything stored is preloaded and draws as the
// first run did. Skipped unless the first run's test started it.
TEST_F(WarmupTest, SecondRunInItsOwnProcess) {
    if (std::getenv(ChildVariable) == nullptr) {
        GTEST_SKIP() << "started by FirstRunThenSecondRunsInOtherProcesses";
    }
    // Made again only for its keys, vertices and counts; this process records nothing. The keys
    // come out the same as the parent's because they are built from constants.
    FirstRun run{profile};
    // Works out the expected thread count from the same core count and variable the parent passed
    // down, so the test holds for each mode the parent tries.
    const u32 threads = BlockingWarmupWorkers(
        Common::UsableCores(), ParallelWarmupWanted(std::getenv("VELMORA_PARALLEL_WARMUP")));
    std::vector<std::pair<u32, u32>> progress;
    PipelineWarmup warmup{Target()};
    const std::string out =
        WarmUp(warmup, [&](u32 done, u32 total) { progress.emplace_back(done, total); });
    // Sent on to standard error, which the parent reads through the pipe and prints if this
    // process fails.
    std::fprintf(stderr, "%s", out.c_str());
    const std::string line = fmt::format("Pipeline warm-up: {} of {} pipelines in ", run.Count(),
                                         run.Count());
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format(" s ({} threads)\n", threads)), std::string::npos) << out;
    EXPECT_EQ(out.find("stale"), std::string::npos) << out;
    // Without this, the loop below would pass when no progress was reported at all.
    ASSERT_FALSE(progress.empty());
    for (const auto& [done, total] : progress) {
        EXPECT_LE(done, total);
        EXPECT_EQ(total, run.Count());
    }

    EXPECT_EQ(graphics.size(), run.graphics.size());
    EXPECT_EQ(compute.size(), run.compute.size());
    for (const ComputePipelineKey& key : run.compute) {
        ASSERT_TRUE(compute.contains(key));
        EXPECT_TRUE(compute.at(key) && compute.at(key)->Handle());
    }
    // One program per shader; the vertex shader's two permutations at their stored indices.
    ASSERT_EQ(programs.size(), 3u);
    ASSERT_EQ(programs.at(VsHash)->modules.size(), 2u);
    // Shows that the permutation with the clip distance came back at index 1, the number its key
    // uses, and not just in the order of loading.
    EXPECT_EQ(programs.at(VsHash)->modules[1].spec.runtime_info.vs_info.outputs[0][0],
              Shader::Output::ClipDist0);
    EXPECT_EQ(programs.at(CsHash)->modules.size(), 2u);

    const std::vector<Frame> frames = DrawPreloaded(run);
    // The comparison is byte for byte against what the first process drew, so a preloaded pipeline
    // that renders differently is caught even though it was created without error.
    EXPECT_EQ(Serialize(frames), ReadText(root / "frames.bin"));
}

TEST_F(WarmupTest, FirstRunThenSecondRunsInOtherProcesses) {
    // Keeps a child process from starting children of its own if it ever runs this test.
    if (std::getenv(ChildVariable) != nullptr) {
        GTEST_SKIP();
    }
    FirstRun run{profile};
    WriteText(temp.path() / "frames.bin", Serialize(MakeFirstRun(run)));
    // A null entry leaves the variable unset, while the last one sets it to an empty value. The
    // child decides what each of them means for the thread count.
    const char* modes[] = {nullptr, "1", "0", ""};
    for (const char* mode : modes) {
        // For mode "1" the command reads: child variable, then VELMORA_PARALLEL_WARMUP='1', then
        // the quoted path of this test program with its filter. Both assignments apply to that one
        // command only.
        std::string command = fmt::format("{}='{}' ", ChildVariable, temp.path().string());
        if (mode != nullptr) {
            command += fmt::format("VELMORA_PARALLEL_WARMUP='{}' ", mode);
        } else {
            // Removes a value inherited from the parent's environment, which would otherwise make
            // the unset case depend on how the tests were started.
            command += "env -u VELMORA_PARALLEL_WARMUP ";
        }
        // The link is resolved here, in this process. Left as it is, /proc/self/exe would name
        // whichever program of the command looked at it. Standard error is joined in so that a
        // failure shows everything.
        command += fmt::format("'{}' --gtest_filter=WarmupTest.SecondRunInItsOwnProcess 2>&1",
                               fs::read_symlink("/proc/self/exe").string());
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        std::array<char, 4096> buffer;
        // Read to the end before pclose, so the child cannot block on a full pipe while this
        // process waits for it.
        while (const size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
            out.append(buffer.data(), n);
        }
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (mode ? mode : "(unset)") << "\n" << out;
        // The exit status is not enough, because a skipped test also ends with 0. The line counts
        // passed tests only, so it shows that the child really ran.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    }
}

// Copies of the first run's store, each damaged one way: the second run preloads what still
// holds, warns about the rest and leaves it to be built again on demand. With workers, whose
// threads check the stored modules ahead of the loads, the same is preloaded and warned about
// as often.
TEST_F(WarmupTest, DamagedStoresCostRebuildsOnly) {
    FirstRun run{profile};
    MakeFirstRun(run);
    const fs::path original = GameFolder();
    const auto file = [](const fs::path& folder, const std::string& name) {
        return folder / name;
    };
    const std::string ps_spv = ShaderBinaryName(PsHash, 0) + ".spv";
    const std::string cs0_spv = ShaderBinaryName(CsHash, 0) + ".spv";
    const std::string vs1_spv = ShaderBinaryName(VsHash, 1) + ".spv";
    const std::string vs1_meta = ShaderMetaName(StageId(VsHash, 1)) + ".meta";
    const std::string cs1_meta = ShaderMetaName(StageId(CsHash, 1)) + ".meta";
    const auto key_file = [&](size_t i) {
        return GraphicsRecordName(run.graphics[i].key.Hash()) + ".key";
    };
    // Overwrites bytes in place and keeps the file size. It does not renew the checksum, so a row
    // that wants to reach a later check calls reseal afterwards.
    const auto patch = [](const fs::path& path, size_t offset, const void* bytes, size_t size) {
        std::string data = ReadText(path);
        ASSERT_LE(offset + size, data.size());
        std::memcpy(data.data() + offset, bytes, size);
        WriteText(path, data);
    };
    // The record's checksum made again over its changed bytes.
    const auto reseal = [](const fs::path& path) {
        // The last 8 bytes are the old checksum. They are cut off and SealRecord adds a new one
        // over the rest.
        const std::string data = ReadText(path);
        std::vector<u8> record(data.begin(), data.end() - 8);
        SealRecord(record);
        WriteText(path, std::string(record.begin(), record.end()));
    };
    const std::string ps_meta = ShaderMetaName(StageId(PsHash, 0)) + ".meta";
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> damage;
        // The summary line must read "loaded of seen", and seen minus loaded is the number of
        // stale pipelines reported.
        u32 loaded;
        u32 seen;
        // Indices into run.graphics; lost_compute does the same for run.compute. Everything not
        // listed must have been preloaded.
        std::vector<size_t> lost_graphics;
        std::vector<size_t> lost_compute;
        const char* warning;
        // Refused blobs leave the store, so that what the lookups rebuild replaces them; blobs
        // of other versions stay.
        std::vector<std::string> removed;
        std::vector<std::string> kept;
    };
    const u32 n = run.Count();
    // The first row removes the fragment module that pipelines 0 and 1 share, so 3 of 5 load, and
    // their keys go together with the shader's meta record. The discard pipeline has no fragment
    // shader and survives. The second row cuts only the discard pipeline's key, so the vertex meta
    // record it names stays.
    const Row rows[] = {
        {"missing .spv", [&](const fs::path& f) { fs::remove(file(f, ps_spv)); }, n - 2, n,
         {0, 1}, {}, "Failed to open the file", {ps_meta, key_file(0), key_file(1)}, {}},
        {"truncated .key",
         [&](const fs::path& f) { fs::resize_file(file(f, key_file(2)), 100); }, n - 1, n, {2},
         {}, "skipped: record checksum does not match", {key_file(2)}, {vs1_meta}},
        {"flipped .meta version",
         [&](const fs::path& f) {
             // 7 ^ 0xFF is 248, the version named in the expected warning. The checksum is not
             // renewed, yet the version is what gets reported, so the version is looked at before
             // the checksum.
             const u8 flipped = 7 ^ 0xFF;
             patch(file(f, vs1_meta), 0, &flipped, 1);
         },
         n - 1, n, {2}, {}, "shader meta version 248", {}, {vs1_meta, key_file(2)}},
        {"flipped .meta byte",
         [&](const fs::path& f) {
             // The version is left intact and the checksum is not renewed, so this change is
             // caught by the checksum. Only the discard pipeline uses this permutation, and its
             // key leaves the store with it.
             const u8 flipped = 0x5A;
             patch(file(f, vs1_meta), 100, &flipped, 1);
         },
         n - 1, n, {2}, {}, "skipped: record checksum does not match", {vs1_meta, key_file(2)},
         {}},
        {"index 2^40",
         [&](const fs::path& f) {
             // 2^40 is the 1099511627776 in the expected warning. The index takes 8 bytes at
             // offset 16 of the meta record.
             const u64 index = u64{1} << 40;
             patch(file(f, cs1_meta), 16, &index, 8);
             // Without a new checksum the record would be refused for that reason and the index
             // check would not be reached.
             reseal(file(f, cs1_meta));
         },
         n - 1, n, {}, {1}, "permutation index 1099511627776", {cs1_meta}, {}},
        {"bad SPIR-V magic",
         [&](const fs::path& f) {
             // The SPIR-V magic number with its bytes in reverse order. The meta record's checksum
             // over the module differs first, so the warning is about that and not about the
             // magic.
             const u32 magic = 0x03022307;
             patch(file(f, cs0_spv), 0, &magic, 4);
         },
         n - 1, n, {}, {0}, "module checksum does not match its meta record", {cs0_spv}, {}},
        {"duplicate key file",
         [&](const fs::path& f) {
             // A valid record under a name that does not belong to its key. Six records are seen
             // and five loaded; the copy is removed while the properly named file stays.
             fs::copy_file(file(f, key_file(0)), file(f, "g_0x0000000000000001.key"));
         },
         n, n + 1, {}, {}, "name does not match the key", {"g_0x0000000000000001.key"},
         {key_file(0)}},
        {"version-4 record",
         [&](const fs::path& f) {
             // Written without renewing the checksum, as with the meta version above. A record of
             // another version is passed over but left in the folder.
             const u32 version = 4;
             patch(file(f, key_file(1)), 0, &version, 4);
         },
         n - 1, n, {1}, {}, "pipeline record version 4", {}, {key_file(1)}},
        // A valid pixel module in the record of a vertex stage that one pipeline uses, its
        // checksum in the seal and no tag.
        {"pixel module in a vertex record",
         [&](const fs::path& f) {
             const std::string ps = ReadText(file(f, ps_spv));
             WriteText(file(f, vs1_spv), ps);
             const std::string meta = ReadText(file(f, vs1_meta));
             // Two 8-byte values: the checksum of the fragment module now in the file, and a zero
             // tag.
             const u64 seal[2] = {ModuleChecksum(std::span<const u32>{
                                      reinterpret_cast<const u32*>(ps.data()), ps.size() / 4}),
                                  0};
             // The seal's 16 bytes lie just before the record's 8-byte checksum, hence 24 bytes
             // from the end. With the seal and then the checksum renewed, the entry point is what
             // gives the module away; execution model 4 is Fragment in SPIR-V.
             patch(file(f, vs1_meta), meta.size() - 24, seal, sizeof(seal));
             reseal(file(f, vs1_meta));
         },
         n - 1, n, {2}, {}, "skipped: SPIR-V entry point of execution model 4",
         {vs1_spv, key_file(2)}, {ps_spv}},
    };
    const auto occurrences = [](const std::string& text, std::string_view what) {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++count;
        }
        return count;
    };
    u32 index = 0;
    // Filled during the first round of rows and read by row number in the second, so the rounds
    // cannot be swapped.
    std::vector<size_t> warnings_alone;
    // Every row alone, then every row with workers.
    for (size_t pass = 0; pass < 2 * std::size(rows); ++pass) {
        // With nine rows, passes 0 to 8 run without workers and 9 to 17 with them; pass 10 is row
        // 1 again.
        const bool parallel = pass >= std::size(rows);
        const size_t r = pass % std::size(rows);
        const Row& row = rows[r];
        SCOPED_TRACE(fmt::format("{}{}", row.what, parallel ? ", with workers" : ""));
        const std::string serial = fmt::format("ROW{:05}", index++);
        const fs::path folder = root / "cache" / serial;
        // Each pass needs a fresh copy, because the warm-up itself deletes refused blobs from the
        // folder. The original is not touched.
        fs::copy(original, folder);
        row.damage(folder);
        SetSerial(serial);
        // Pipelines left from the previous row would hide losses in this one.
        graphics.clear();
        compute.clear();
        programs.clear();
        PipelineWarmup warmup{Target()};
        if (parallel) {
            setenv("VELMORA_PARALLEL_WARMUP", "1", 1);
        }
        const std::string out = WarmUp(warmup);
        // Cleared straight after the call so that neither the next pass nor a later test inherits
        // the workers.
        unsetenv("VELMORA_PARALLEL_WARMUP");
        Store().Close();
        if (parallel) {
            EXPECT_EQ(occurrences(out, row.warning), warnings_alone[r]) << out;
        } else {
            warnings_alone.push_back(occurrences(out, row.warning));
        }
        EXPECT_NE(out.find(fmt::format("Pipeline warm-up: {} of {} pipelines in ", row.loaded,
                                       row.seen)),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(fmt::format("{} stale pipelines were found", row.seen - row.loaded)),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(row.warning), std::string::npos) << out;
        for (size_t i = 0; i < run.graphics.size(); ++i) {
            const bool lost = std::ranges::count(row.lost_graphics, i) != 0;
            const auto it = graphics.find(run.graphics[i].key);
            EXPECT_EQ(it == graphics.end(), lost) << "graphics " << i;
            // For a lost pipeline the iterator is the end of the map, so lost is tested before the
            // iterator is used.
            EXPECT_TRUE(lost || (it->second && it->second->Handle())) << "graphics " << i;
        }
        for (size_t i = 0; i < run.compute.size(); ++i) {
            const bool lost = std::ranges::count(row.lost_compute, i) != 0;
            EXPECT_EQ(!compute.contains(run.compute[i]), lost) << "compute " << i;
        }
        for (const std::string& name : row.removed) {
            EXPECT_FALSE(fs::exists(folder / name)) << name;
        }
        for (const std::string& name : row.kept) {
            EXPECT_TRUE(fs::exists(folder / name)) << name;
        }
    }

    // A profile record of the wrong size empties the store: nothing is preloaded.
    const fs::path folder = root / "cache" / "PROFILE63";
    fs::copy(original, folder);
    // One byte short of the 64 a profile record has, which gives the "63 != 64" in the expected
    // message.
    fs::resize_file(folder / "profile.bin", 63);
    SetSerial("PROFILE63");
    graphics.clear();
    compute.clear();
    programs.clear();
    PipelineWarmup warmup{Target()};
    const std::string out = WarmUp(warmup);
    Store().Close();
    // No summary is printed when the profile check fails, not even one that says 0 of 0.
    EXPECT_EQ(out.find("Pipeline warm-up:"), std::string::npos) << out;
    EXPECT_NE(out.find("Pipeline cache profile has unexpected size (63 != 64)"),
              std::string::npos)
        << out;
    EXPECT_TRUE(graphics.empty());
    EXPECT_TRUE(compute.empty());
    // The store wrote a new profile record of full size, while the old key records are gone.
    EXPECT_EQ(ReadText(folder / "profile.bin").size(), 64u);
    EXPECT_FALSE(fs::exists(folder / key_file(0)));
}

// Pipelines the driver refuses at warm-up, in each way of warming up: their records leave the
// store and their permutations leave the programs, so that the lookups compile them again from
// the guest code and store them anew; the stored modules stay for other pipelines.
TEST_F(WarmupTest, DriverRefusalsDropTheRecordsAndThePermutations) {
    // The first run is built before any fault is injected, since it needs real pipelines to
    // record.
    FirstRun run{profile};
    MakeFirstRun(run);
    const fs::path original = GameFolder();
    struct Mode {
        const char* name;
        bool parallel;
        bool background;
    };
    for (const Mode mode : {Mode{"blocking", false, false}, Mode{"parallel", true, false},
                            Mode{"background", false, true}}) {
        SCOPED_TRACE(mode.name);
        const std::string serial = fmt::format("REFUSED_{}", mode.name);
        const fs::path folder = root / "cache" / serial;
        fs::copy(original, folder);
        SetSerial(serial);
        graphics.clear();
        compute.clear();
        programs.clear();
        // From here until the faults are reset, pipeline creation in this process reports an
        // initialization failure.
        InjectedFaults().create = [] { return vk::Result::eErrorInitializationFailed; };
        {
            PipelineWarmup warmup{Target()};
            if (mode.background) {
                // Same capture steps as in WarmUp, repeated here because the background form is
                // started and pumped and not finished in one call.
                EndCapture();
                testing::internal::CaptureStdout();
                testing::internal::CaptureStderr();
                ASSERT_TRUE(warmup.StartBackgroundWarmUp());
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
                // This warm-up has no test clock, so the loop lets real time pass between pumps.
                // The deadline turns a hang into a failed check of the summary line.
                while (!warmup.Background()->finished &&
                       std::chrono::steady_clock::now() < deadline) {
                    warmup.PumpWarmUp();
                    std::this_thread::sleep_for(std::chrono::milliseconds{2});
                }
                std::string out = testing::internal::GetCapturedStdout();
                out += testing::internal::GetCapturedStderr();
                StartCapture();
                EXPECT_NE(out.find(fmt::format("Pipeline warm-up: 0 of {} pipelines in ",
                                               run.Count())),
                          std::string::npos)
                    << out;
            } else {
                if (mode.parallel) {
                    setenv("VELMORA_PARALLEL_WARMUP", "1", 1);
                }
                const std::string out = WarmUp(warmup);
                unsetenv("VELMORA_PARALLEL_WARMUP");
                EXPECT_NE(out.find(fmt::format("Pipeline warm-up: 0 of {} pipelines in ",
                                               run.Count())),
                          std::string::npos)
                    << out;
            }
            InjectedFaults() = {};
            EXPECT_TRUE(graphics.empty());
            EXPECT_TRUE(compute.empty());
            // The three programs remain, but each of their slots has an empty module, so no
            // permutation counts as ready to use.
            EXPECT_EQ(programs.size(), 3u);
            for (const auto& [hash, program] : programs) {
                for (const Program::Module& slot : program->modules) {
                    EXPECT_FALSE(slot.module) << std::hex << hash;
                }
            }
        }
        // Reached after the block above has destroyed the warm-up, so the files are checked with
        // nothing left that could still change them.
        Store().Close();
        for (const StoredGraphics& g : run.graphics) {
            EXPECT_FALSE(fs::exists(folder / (GraphicsRecordName(g.key.Hash()) + ".key")));
        }
        for (const ComputePipelineKey& key : run.compute) {
            EXPECT_FALSE(fs::exists(folder / (ComputeRecordName(key) + ".key")));
        }
        // The refusal concerned the pipelines, so the shader blobs are kept although the key
        // records are gone.
        EXPECT_TRUE(fs::exists(folder / (ShaderBinaryName(PsHash, 0) + ".spv")));
        EXPECT_TRUE(fs::exists(folder / (ShaderMetaName(StageId(VsHash, 1)) + ".meta")));
    }
}

// Atomic so that calls from several threads are all counted.
std::atomic<u32> module_creations{0};
PFN_vkCreateShaderModule real_create_module = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CountingCreateModule(VkDevice device,
                                                    const VkShaderModuleCreateInfo* info,
                                                    const VkAllocationCallbacks* allocator,
                                                    VkShaderModule* module) {
    // Counts the call before it is forwarded, so a failed creation would count as well.
    module_creations.fetch_add(1);
    return real_create_module(device, info, allocator, module);
}

// The vertex permutation that two stored pipelines share is made into a module once.
TEST_F(WarmupTest, SharedPermutationMakesItsModuleOnce) {
    FirstRun run{profile};
    MakeFirstRun(run);
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Taken before the entry is replaced, as the counting function forwards to this pointer. The
    // first run has already made its modules and is not counted.
    real_create_module = dispatcher.vkCreateShaderModule;
    module_creations = 0;
    dispatcher.vkCreateShaderModule = CountingCreateModule;
    PipelineWarmup warmup{Target()};
    const std::string out = WarmUp(warmup);
    // Put back at once; the dispatcher is shared with the tests that follow.
    dispatcher.vkCreateShaderModule = real_create_module;
    EXPECT_NE(out.find(fmt::format("{} of {} pipelines", run.Count(), run.Count())),
              std::string::npos)
        << out;
    // Five stored permutations, the rectangle list's two tessellation stages and the discard
    // stage.
    EXPECT_EQ(module_creations.load(), 5u + 2u + 1u);
}

// A stored permutation equal to one the program already holds at another index is a conflict:
// warned about, and its pipeline is left to be built on demand.
TEST_F(WarmupTest, ConflictingPermutationIndexIsNotPreloaded) {
    FirstRun run{profile};
    MakeFirstRun(run);
    ASSERT_TRUE(CheckStoreProfile(profile));
    // The vertex shader's first permutation stored again as its second.
    const Shader::StageSpecialization spec{run.programs.vs.info, run.programs.vs.runtime, profile,
                                           {}};
    // Replaces the stored record of permutation 1 with one whose specialization is that of
    // permutation 0. The seal is made for the new index, so the record itself is valid and only
    // the clash is wrong.
    Store().Save(Storage::BlobType::ShaderMeta, ShaderMetaName(StageId(VsHash, 1)),
                 ShaderMetaRecord(run.programs.vs.info, spec, StageId(VsHash, 1), 1,
                                  SealModule({run.programs.vs.info.stage, VsHash, 1},
                                             run.programs.vs.spirv)));
    Store().Close();
    ASSERT_TRUE(CheckStoreProfile(profile));
    // Reads one key record straight from the store, so the test can choose the order of the two
    // loads.
    const auto stored = [&](size_t i) {
        const std::string name = GraphicsRecordName(run.graphics[i].key.Hash());
        std::vector<u8> record;
        Store().Load(Storage::BlobType::PipelineKey, name, record);
        return ReadPipelineRecord(record, name);
    };
    PipelineWarmup warmup{Target()};
    const auto triangle = stored(0);
    const auto discard = stored(2);
    ASSERT_TRUE(triangle && discard);
    // Has to come first: it puts the specialization at index 0, which the discard pipeline's
    // record then meets when it asks for index 1.
    EXPECT_TRUE(warmup.LoadGraphicsPipeline(*triangle));
    // The result is dropped on purpose; the next check is about what the second load writes.
    Logged();
    EXPECT_FALSE(warmup.LoadGraphicsPipeline(*discard));
    ExpectOnce(Logged(),
               "Cached permutation 1 of vs_e2e3 conflicts with index 0, skipping preload");
    EXPECT_TRUE(graphics.contains(run.graphics[0].key));
    EXPECT_FALSE(graphics.contains(run.graphics[2].key));
    // The refused permutation left no slot behind.
    EXPECT_EQ(programs.at(VsHash)->modules.size(), 1u);
}

// Keys that differ only in state the stored programs do not see: many pipelines, two shaders.
std::vector<GraphicsPipelineKey> ManyKeys(const GraphicsPipelineKey& base, u32 count) {
    std::vector<GraphicsPipelineKey> keys;
    // Each mask gives 33 keys, for 0 to 32 control points. A count of 130 uses masks 1 to 3 in
    // full, 99 keys, and mask 4 with 0 to 30 points. Both loops test the size, so exactly count
    // keys are made.
    for (u32 mask = 1; keys.size() < count; ++mask) {
        for (u32 points = 0; points <= 32 && keys.size() < count; ++points) {
            GraphicsPipelineKey key = base;
            key.write_masks[0] = mask;
            key.patch_control_points = points;
            keys.push_back(key);
        }
    }
    return keys;
}

// More records than the workers check at a time: every batch's pipelines are preloaded.
TEST_F(WarmupTest, WorkersCheckManyRecordsInBatches) {
    FirstRun run{profile};
    MakeFirstRun(run);
    ASSERT_TRUE(CheckStoreProfile(profile));
    // One pipeline is really built, and its support data is stored under every extra key, which
    // spares building each of them here.
    GraphicsPipeline::SerializationSupport sdata;
    const auto first = Build(run.graphics[0].key, run.Infos(run.graphics[0]),
                             run.Runtimes(run.graphics[0]), run.programs.fetch,
                             run.Modules(run.graphics[0]), sdata, false);
    const std::vector<GraphicsPipelineKey> extra =
        ManyKeys(run.graphics[0].key, PipelineWarmup::CheckedPerBatch + 40);
    for (const GraphicsPipelineKey& key : extra) {
        RegisterPipelineData(key, key.Hash(), sdata);
    }
    Store().Close();
    graphics.clear();
    compute.clear();
    programs.clear();
    const u32 total = run.Count() + static_cast<u32>(extra.size());

    PipelineWarmup warmup{Target()};
    setenv("VELMORA_PARALLEL_WARMUP", "1", 1);
    const std::string out = WarmUp(warmup);
    unsetenv("VELMORA_PARALLEL_WARMUP");
    EXPECT_NE(out.find(fmt::format("Pipeline warm-up: {} of {} pipelines in ", total, total)),
              std::string::npos)
        << out;
    for (const GraphicsPipelineKey& key : extra) {
        const auto it = graphics.find(key);
        ASSERT_NE(it, graphics.end());
        EXPECT_TRUE(it->second && it->second->Handle());
    }
}

// Runs the background form with a clock the test moves by hand, so batch timing does not depend on
// the machine. It also holds the output capture for the whole test, because text is written
// between calls.
class BackgroundTest : public WarmupTest {
protected:
    void SetUp() override {
        WarmupTest::SetUp();
        // The capture started by the base fixture must end before these begin; TearDown undoes
        // this in the reverse order.
        EndCapture();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        const std::string out = Collect();
        if (HasFailure()) {
            // Failure messages went into the capture too and would otherwise be lost.
            std::fputs(out.c_str(), stdout);
        }
        StartCapture();
        WarmupTest::TearDown();
    }
    // What was written since the last call; echoed once a check has failed, since the failure
    // messages are among it.
    std::string Output() {
        std::string out = Collect();
        if (HasFailure()) {
            std::fputs(out.c_str(), stdout);
        }
        // Capturing goes on, so the next call returns only what is written after this one.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        return out;
    }
    static std::string Collect() {
        std::string out = testing::internal::GetCapturedStdout();
        out += testing::internal::GetCapturedStderr();
        // The base fixture's capture is off during these tests, so validation messages are looked
        // for here.
        EXPECT_FALSE(VulkanTest::HasValidationMessage(out)) << out;
        return out;
    }
    // Pumps as the lookups would, the clock advancing `step` each time, until `done` holds.
    void PumpUntil(PipelineWarmup& warmup, u64 step, const std::function<bool()>& done) {
        // The deadline uses real time, not the test clock, which may stand still when step is 0.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            now += step;
            warmup.PumpWarmUp();
            SampleBackgroundShown();
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        ASSERT_TRUE(done());
    }
    // The progress the overlay showed after each pump, then what it shows now.
    static std::vector<std::pair<u32, u32>> LoadingCalls() {
        // Sampled before the lock is taken, because SampleBackgroundShown locks the same mutex,
        // which is not recursive.
        SampleBackgroundShown();
        std::scoped_lock lock{loading_mutex};
        return loading_calls;
    }

    // Nanoseconds. Starts above zero and moves only when a test adds to it.
    u64 now = 1'000'000'000;
    PipelineWarmup::Clock clock = [this] { return now; };
};

TEST_F(BackgroundTest, EmptyStoreFinishesWithZeroOfZero) {
    EXPECT_FALSE(CheckStoreProfile(profile));
    Store().Close();
    PipelineWarmup warmup{Target(), clock};
    EXPECT_TRUE(warmup.StartBackgroundWarmUp());
    const u32 threads = BackgroundWarmupThreadCount(Common::UsableCores());
    EXPECT_NE(Output().find(fmt::format("Pipeline warm-up: loading in the background ({} "
                                        "threads)\n",
                                        threads)),
              std::string::npos);
    PumpUntil(warmup, PipelineWarmup::BatchIntervalNs,
              [&] { return warmup.Background()->finished; });
    // Holds only the text since the first Output call, so the starting line is not in it.
    const std::string out = Output();
    EXPECT_NE(out.find("Pipeline warm-up: 0 of 0 pipelines in "), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("s in the background ({} threads)\n", threads)),
              std::string::npos)
        << out;
    for (const char* line : {"Warm-up profile: reader wall ", "Pipeline binary profile: keys ",
                             "Pipeline build time: ", "Pipeline binary cache: "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // After finishing, the overlay shows no background progress any more.
    EXPECT_EQ(LoadingCalls().back(), (std::pair<u32, u32>{0, 0}));
}

TEST_F(BackgroundTest, MergesBoundedBatchesAndSkipsWhatTheGameBuilt) {
    FirstRun run{profile};
    const std::vector<Frame> first_frames = MakeFirstRun(run);
    // Many more pipelines over the first run's programs.
    ASSERT_TRUE(CheckStoreProfile(profile));
    GraphicsPipeline::SerializationSupport sdata;
    const auto first = Build(run.graphics[0].key, run.Infos(run.graphics[0]),
                             run.Runtimes(run.graphics[0]), run.programs.fetch,
                             run.Modules(run.graphics[0]), sdata, false);
    // Together with the first run's five this makes 135 records, enough for more than two pumps of
    // 64.
    const std::vector<GraphicsPipelineKey> extra = ManyKeys(run.graphics[0].key, 130);
    for (const GraphicsPipelineKey& key : extra) {
        RegisterPipelineData(key, key.Hash(), sdata);
    }
    Store().Close();
    const u32 total = run.Count() + static_cast<u32>(extra.size());

    PipelineWarmup warmup{Target(), clock};
    ASSERT_TRUE(warmup.StartBackgroundWarmUp());
    // Refers to state owned by the warm-up and is valid only while the background run exists.
    const BackgroundWarmup& state = *warmup.Background();
    // The game builds one of them first.
    graphics.emplace(extra[5], nullptr);
    // The null entry above stands for a pipeline the game made. With a step of 0 the clock does
    // not move, so pumping while the reader works can start only the first batch.
    PumpUntil(warmup, 0, [&] { return !state.reading.load(); });
    EXPECT_EQ(state.total.load(), total);
    EXPECT_EQ(state.batches, 1u);
    // The workers wait at a gate until every entry is queued, so that the built pipelines pile
    // up for the bounded pump below however slowly the machine builds them.
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    for (u32 i = 0; i < state.pool->NumThreads(); ++i) {
        state.pool->Queue([opened] {
            opened.wait();
            return true;
        });
    }

    // Batches run only 4 ms apart.
    for (u32 i = 0; i < 3; ++i) {
        // Three steps of 1 ms stay below the interval. The fourth, after the loop, reaches 4 ms
        // and lets the second batch run.
        now += 1'000'000;
        warmup.PumpWarmUp();
    }
    EXPECT_EQ(state.batches, 1u);
    now += 1'000'000;
    warmup.PumpWarmUp();
    EXPECT_EQ(state.batches, 2u);
    PumpUntil(warmup, PipelineWarmup::BatchIntervalNs, [&] { return state.entries.Empty(); });
    gate.set_value();
    // Waits without pumping, so that all built pipelines collect in the queue that the next pump
    // is measured against.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!state.pool->Idle() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }

    // A pump takes at most 64 built pipelines.
    const size_t before = graphics.size() + compute.size();
    const u32 preloaded = state.preloaded;
    now += 1'000'000;
    warmup.PumpWarmUp();
    EXPECT_EQ(graphics.size() + compute.size() - before, PipelineWarmup::BuiltPerPump);
    EXPECT_EQ(state.preloaded - preloaded, PipelineWarmup::BuiltPerPump);

    PumpUntil(warmup, PipelineWarmup::BatchIntervalNs, [&] { return state.finished; });
    const std::string out = Output();
    // 134 of 135: the key the game already held is not counted as preloaded, though done below
    // still reaches the full total.
    EXPECT_NE(out.find(fmt::format("Pipeline warm-up: {} of {} pipelines in ", total - 1, total)),
              std::string::npos)
        << out;
    EXPECT_EQ(state.done.load(), total);
    // The game's entry is still null, so the warm-up did not put its own pipeline over it.
    EXPECT_FALSE(graphics.at(extra[5]));
    for (const GraphicsPipelineKey& key : extra) {
        ASSERT_TRUE(graphics.contains(key));
    }
    for (const ComputePipelineKey& key : run.compute) {
        ASSERT_TRUE(compute.contains(key));
        EXPECT_TRUE(compute.at(key)->Handle());
    }
    // The stages were read once and merged into one program per shader.
    EXPECT_EQ(state.modules_created.load(), 5u);
    EXPECT_EQ(programs.size(), 3u);
    EXPECT_EQ(programs.at(VsHash)->modules.size(), 2u);
    const auto calls = LoadingCalls();
    ASSERT_GE(calls.size(), 2u);
    for (const auto& [done, shown] : calls) {
        EXPECT_LE(done, shown);
    }
    EXPECT_EQ(calls.back(), (std::pair<u32, u32>{0, 0}));

    // Preloaded pipelines draw as the first run's did.
    EXPECT_EQ(Serialize(DrawPreloaded(run)), Serialize(first_frames));
}

TEST_F(BackgroundTest, StopLeavesNoJobAndClearsTheProgress) {
    FirstRun run{profile};
    MakeFirstRun(run);
    PipelineWarmup warmup{Target(), clock};
    ASSERT_TRUE(warmup.StartBackgroundWarmUp());
    // One pump may put jobs on the pool, so the stop that follows can meet work in progress.
    warmup.PumpWarmUp();
    warmup.StopWarmUp();
    EXPECT_EQ(warmup.Background(), nullptr);
    // No pool thread is left once StopWarmUp has returned.
    EXPECT_EQ(ThreadsNamed("VelmoraPort:Sha"), 0);
    EXPECT_EQ(LoadingCalls().back(), (std::pair<u32, u32>{0, 0}));
    // Pumping after a stop must neither fail nor start the run again.
    warmup.PumpWarmUp();
    EXPECT_EQ(warmup.Background(), nullptr);
}

// Pool behaviour on the device the jobs would build with.
class WarmupPoolTest : public VulkanTest::LoggedDeviceTest {
protected:
    void SetUp() override {
        StartCapture();
    }
    void TearDown() override {
        EndCapture();
    }
};

TEST_F(WarmupPoolTest, DrainDropsQueuedJobsAndWaitsForTheRunningOne) {
    // A single worker, so the second job stays queued as long as the first one holds it.
    WarmupPool pool{Device().GetDevice(), 1, false};
    pool.Drain(); // idle: returns at once
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::atomic<bool> second_ran{false};
    pool.Queue([&] {
        started = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return true;
    });
    pool.Queue([&] {
        second_ran = true;
        return true;
    });
    // Waits until the first job is running. Drained earlier, it would still be queued and would be
    // dropped like the second.
    while (!started) {
        std::this_thread::yield();
    }
    // Frees the running job from another thread, since this one is about to block in Drain.
    std::thread releaser{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{30});
        release = true;
    }};
    pool.Drain();
    // True only if Drain waited for the running job, which cannot end before release is set.
    EXPECT_TRUE(release.load());
    releaser.join();
    EXPECT_TRUE(pool.Idle());
    EXPECT_EQ(pool.Completed(), 1u);
    EXPECT_FALSE(second_ran.load());
}

TEST_F(WarmupPoolTest, FailuresAndExceptionsCountAsFailedAndWaitTicks) {
    WarmupPool pool{Device().GetDevice(), 2, false};
    pool.Queue([] { return true; });
    pool.Queue([] { return false; });
    pool.Queue([]() -> bool { throw std::runtime_error{"boom"}; });
    // Not a std::exception, so there is no text to report and the message ends after "failed".
    pool.Queue([]() -> bool { throw 7; });
    // Long enough to keep Wait going for several of its intervals, so the tick callback runs more
    // than once.
    pool.Queue([] {
        std::this_thread::sleep_for(std::chrono::milliseconds{120});
        return true;
    });
    u32 ticks = 0;
    pool.Wait([&] { ++ticks; });
    EXPECT_GE(ticks, 2u);
    // Two completed and three failed account for all five jobs: returning false and both kinds of
    // exception count as failures.
    EXPECT_EQ(pool.Completed(), 2u);
    EXPECT_EQ(pool.Failed(), 3u);
    const std::string log = Logged();
    ExpectOnce(log, "velmoraport: warm-up pipeline failed: boom");
    // The line end tells this message from the one with "boom". It appears once, so the job that
    // merely returned false does not log it.
    ExpectOnce(log, "velmoraport: warm-up pipeline failed\n");
}

TEST_F(WarmupPoolTest, EachWorkerBuildsWithItsOwnCache) {
    // Lives outside the block so that the handles can still be compared as plain values after the
    // pool is gone.
    std::vector<vk::PipelineCache> seen(3);
    {
        WarmupPool pool{Device().GetDevice(), 3, true};
        EXPECT_EQ(pool.NumThreads(), 3u);
        // The calling thread is not a worker and gets a null cache.
        EXPECT_FALSE(pool.WorkerCache());
        std::atomic<u32> arrived{0};
        for (u32 i = 0; i < 3; ++i) {
            pool.Queue([&] {
                // Every worker takes one job.
                arrived.fetch_add(1);
                // No job finishes before all three have begun, so no worker can take two and leave
                // another without any.
                while (arrived.load() < 3) {
                    std::this_thread::yield();
                }
                // Each job writes the slot of its own worker, so the writes do not overlap and
                // need no lock.
                seen[WarmupPool::worker_index] = pool.WorkerCache();
                return true;
            });
        }
        pool.Wait({});
        // Waiting for the jobs does not end the threads; they go with the pool, as the check after
        // the block shows.
        EXPECT_EQ(ThreadsNamed("VelmoraPort:Sha"), 3);
        vk::UniquePipelineCache target = Device().GetDevice().createPipelineCacheUnique({}).value;
        // Merged while the pool is alive, since it owns the workers' caches.
        pool.MergeInto(Device().GetDevice(), *target);
    }
    EXPECT_EQ(ThreadsNamed("VelmoraPort:Sha"), 0);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_TRUE(seen[i]) << i;
        for (u32 j = 0; j < i; ++j) {
            EXPECT_NE(seen[i], seen[j]);
        }
    }
}

} // namespace
