#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <x86intrin.h>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/draw/vk_bind_helper.h"

namespace {

using namespace std::chrono_literals;
using Vulkan::BindHelper;

// Shared between the test thread and the helper, so it must outlive the Join that follows its
// Submit. The test changes work and finished only between a Join and the next Submit.
struct Task {
    BindHelper* helper = nullptr;
    std::atomic<u32> runs{0};
    std::atomic<bool> finished{false};
    std::chrono::milliseconds work{0};
    bool on_helper = false;
};

void RunTask(void* argument) {
    Task& task = *static_cast<Task*>(argument);
    task.on_helper = BindHelper::on_helper;
    std::this_thread::sleep_for(task.work);
    // The transfer runtime's hook, reached from the helper's own work, does not wait for itself.
    task.helper->Join();
    // Counted before finished is set, so a thread that sees finished as true also sees this run in
    // the count.
    task.runs.fetch_add(1);
    task.finished.store(true);
}

// Polls about every millisecond for up to five seconds. The predicate is tested before the clock,
// so a condition that turns true during the last sleep still counts as success.
template <typename Predicate>
bool WaitFor(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(BindHelper, JoinWaitsForTheTaskHandedOverAndRunsEachOnce) {
    BindHelper helper{true};
    ASSERT_TRUE(helper.Enabled());
    Task task{&helper};
    // Long enough that a Join returning without waiting would find finished still false.
    task.work = 20ms;
    helper.Submit(&RunTask, &task);
    helper.Join();
    EXPECT_TRUE(task.finished.load());
    EXPECT_TRUE(task.on_helper);
    EXPECT_FALSE(BindHelper::on_helper);
    helper.Join(); // nothing pending
    EXPECT_EQ(task.runs.load(), 1u);

    // Hand-overs after the helper went to sleep wake it.
    ASSERT_TRUE(WaitFor([&] { return helper.Sleeping(); }));
    task.work = 0ms;
    for (u32 i = 0; i < 100; ++i) {
        // Cleared before the hand-over, so a true value after Join can only come from this round's
        // task.
        task.finished = false;
        helper.Submit(&RunTask, &task);
        helper.Join();
        ASSERT_TRUE(task.finished.load()) << i;
    }
    // One run from the first hand-over plus 100 from the loop; the extra Join added none.
    EXPECT_EQ(task.runs.load(), 101u);
    EXPECT_EQ(helper.Submitted(), 101u);
    EXPECT_GT(helper.TakeTaskCycles(), 0u);
    // Taking the cycles resets them, and no task ran between the two calls.
    EXPECT_EQ(helper.TakeTaskCycles(), 0u);
}

// The transfer runtime's hook joins from other threads too. Such a join, ending after the
// recording thread handed over its next task, must not end the recording thread's own wait for it.
TEST(BindHelper, JoinsFromAnotherThreadLeaveTheNextHandOverPending) {
    BindHelper helper{true};
    std::atomic<u32> runs{0};
    std::atomic<bool> stop{false};
    // Declared last, so it is joined before the helper and the atomics it uses are destroyed.
    std::jthread other([&] {
        while (!stop.load()) {
            helper.Join();
            std::this_thread::yield();
        }
    });
    constexpr u32 HandOvers = 2000;
    u32 early = 0;
    for (u32 i = 0; i < HandOvers; ++i) {
        helper.Submit(
            [](void* argument) {
                // Stretches the task so that a Join ending too soon returns before the increment.
                for (u32 spin = 0; spin < 64; ++spin) {
                    _mm_pause();
                }
                static_cast<std::atomic<u32>*>(argument)->fetch_add(1);
            },
            &runs);
        helper.Join();
        // After round i the count must be i + 1: the first round expects 1, the last 2000.
        early += runs.load() != i + 1 ? 1 : 0;
        // Lets a late task finish, so one early return is counted once and does not spill into the
        // next round.
        while (runs.load() != i + 1) {
            _mm_pause();
        }
    }
    // The loop watches only this flag, so the thread's join at scope end would hang without it.
    stop.store(true);
    EXPECT_EQ(early, 0u);
}

// The kernel's state letter of one of this process's threads ('R' running, 'S' sleeping).
char ThreadState(pid_t tid) {
    std::ifstream stat{"/proc/self/task/" + std::to_string(tid) + "/stat"};
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}

// A join of a long task sleeps after a short spin: on one core a joiner that spun would hold
// the core the helper needs to finish. The task ends once the joiner is seen asleep (or after 5 s).
TEST(BindHelper, AJoinOfALongTaskSleeps) {
    BindHelper helper{true};
    struct LongTask {
        std::atomic<pid_t> joiner{0};
        std::atomic<bool> joiner_slept{false};
    } task;
    helper.Submit(
        [](void* argument) {
            auto& t = *static_cast<LongTask*>(argument);
            t.joiner_slept = WaitFor(
                [&] { return t.joiner.load() != 0 && ThreadState(t.joiner.load()) == 'S'; });
        },
        &task);
    std::thread joiner{[&] {
        task.joiner = static_cast<pid_t>(syscall(SYS_gettid));
        helper.Join();
    }};
    joiner.join();
    EXPECT_TRUE(task.joiner_slept.load());
}

TEST(BindHelper, NotWantedStartsNoThread) {
    BindHelper helper{false};
    EXPECT_FALSE(helper.Enabled());
    // With no thread to wait for, this has to return at once.
    helper.Join();
}

TEST(BindHelper, DestructionWhileItSleepsWakesAndJoinsItWithoutATask) {
    // No task function is set: a task run on the wake-up would crash.
    auto helper = std::make_unique<BindHelper>(true);
    // Only a helper already asleep makes the destructor depend on its wake-up.
    ASSERT_TRUE(WaitFor([&] { return helper->Sleeping(); }));
    const auto start = std::chrono::steady_clock::now();
    helper.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(BindHelperEligibility, StagesAndSwitches) {
    Shader::Info plain{};
    Shader::Info fallback{};
    Shader::ImageResource level_image{};
    level_image.mip_mode = 1;
    fallback.images.push_back(level_image);
    Shader::Info written_guest{};
    Shader::BufferResource buffer{};
    buffer.buffer_kind = Shader::BufferType::Guest;
    buffer.is_written = 1;
    written_guest.buffers.push_back(buffer);
    Shader::Info written_flat{};
    // is_written is still 1 from above, so only the kind differs from the written guest buffer.
    buffer.buffer_kind = Shader::BufferType::Flatbuf;
    written_flat.buffers.push_back(buffer);
    Shader::Info read_guest{};
    buffer.buffer_kind = Shader::BufferType::Guest;
    buffer.is_written = 0;
    read_guest.buffers.push_back(buffer);

    using Stages = std::array<const Shader::Info*, 6>;
    // Stage lists shorter than six leave the remaining slots null. The compute stage sits in slot
    // 5: a mip fallback there leaves a graphics draw eligible, while the same stage in slot 3
    // refuses it.
    struct Case {
        const char* name;
        Stages stages;
        bool compute;
        bool enabled;
        u64 disabled;
        bool eligible;
    };
    const Case cases[] = {
        {"plain draw", {&plain, nullptr, nullptr, &read_guest}, false, true, 0, true},
        {"written non-guest buffer", {&written_flat}, false, true, 0, true},
        {"unrelated switch", {&plain}, false, true, u64{1} << 35, true},
        {"compute", {nullptr, nullptr, nullptr, nullptr, nullptr, &plain}, true, true, 0, false},
        {"helper not running", {&plain}, false, false, 0, false},
        {"bit 10", {&plain}, false, true, u64{1} << 10, false},
        {"bit 30", {&plain}, false, true, u64{1} << 30, false},
        {"bit 34", {&plain}, false, true, u64{1} << 34, false},
        {"mip fallback in a later stage", {&plain, nullptr, nullptr, &fallback}, false, true, 0,
         false},
        {"written guest buffer", {nullptr, nullptr, nullptr, &written_guest}, false, true, 0,
         false},
        {"compute slot ignored", {&plain, nullptr, nullptr, nullptr, nullptr, &fallback}, false,
         true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Vulkan::HelperStagesEligible(c.stages, c.compute, c.enabled, c.disabled),
                  c.eligible);
    }
}

} // namespace
