/*
 * Exercises the kernel Thread wrapper: how it starts, joins, stops and is destroyed. The file
 * defines the runtime's attach hook itself, and both the hook and the thread bodies add to one
 * mutex-guarded event list through Note. The fixture rebinds the runtime and clears the list
 * before each test; TakeEvents then drains it for checking.
 */
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/kernel/thread.h"
#include "gpu/shim/base/runtime_imports.h"

namespace {

struct Event {
    std::string what;
    std::thread::id thread;
};

std::mutex g_events_mutex;
std::vector<Event> g_events;

void Note(std::string what) {
    std::scoped_lock lock{g_events_mutex};
    g_events.push_back({std::move(what), std::this_thread::get_id()});
}

std::vector<Event> TakeEvents() {
    std::scoped_lock lock{g_events_mutex};
    // The exchange empties the list in the same locked step that hands it out, so a second call
    // returns only later events.
    return std::exchange(g_events, {});
}

} // namespace

extern "C" __attribute__((visibility("default"))) void runtime_thread_attach_host(const char* name) {
    Note(std::string{"attach "} + name);
}

namespace {

using Libraries::Kernel::Thread;

class HleThread : public ::testing::Test {
protected:
    void SetUp() override {
        VelmoraRuntime::Rebind();
        // The list is global, so events from an earlier test would otherwise be counted here.
        TakeEvents();
    }
};

TEST_F(HleThread, AttachesToTheRuntimeBeforeTheBody) {
    {
        Thread thread;
        thread.Run([](std::stop_token) { Note("body"); });
    }
    // The inner scope has ended and its destructor has joined the thread, so both events are in.
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "attach velmoraport:hle");
    EXPECT_EQ(events[1].what, "body");
    EXPECT_EQ(events[0].thread, events[1].thread);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
}

TEST_F(HleThread, JoinFromItsOwnBodyDetaches) {
    Thread thread;
    std::promise<bool> joined;
    // The detached body outlives this test's locals: what it waits on is shared.
    auto finish = std::make_shared<std::promise<void>>();
    thread.Run([&joined, &thread, finished = finish->get_future().share()](std::stop_token) {
        thread.Join();
        // A thread cannot wait for its own end, so Join must come back here with the thread no
        // longer joinable.
        joined.set_value(thread.Joinable());
        finished.wait();
    });
    EXPECT_FALSE(joined.get_future().get());
    finish->set_value();
}

TEST_F(HleThread, DestructionStopsAndJoinsARunningBody) {
    std::atomic<bool> saw_stop{false};
    std::promise<void> started;
    {
        Thread thread;
        thread.Run([&](std::stop_token stop) {
            // Lets the test wait until the body runs; otherwise destruction might come before the
            // loop is reached.
            started.set_value();
            while (!stop.stop_requested()) {
                std::this_thread::yield();
            }
            saw_stop = true;
        });
        started.get_future().wait();
    }
    EXPECT_TRUE(saw_stop);
}

TEST_F(HleThread, FinishedOrNeverStartedThreadsAreDestroyedAtOnce) {
    {
        Thread never_started;
        EXPECT_FALSE(never_started.Joinable());
    }
    EXPECT_TRUE(TakeEvents().empty());

    std::promise<void> ran;
    {
        Thread thread;
        thread.Run([&](std::stop_token) { ran.set_value(); });
        ran.get_future().wait();
        // A finished body leaves the thread joinable until someone joins it; here the destructor
        // does.
        EXPECT_TRUE(thread.Joinable());
    }
    // The one event is the attach; this body notes nothing.
    EXPECT_EQ(TakeEvents().size(), 1u);
}

TEST_F(HleThread, RunAgainStopsAndJoinsTheEarlierThread) {
    Thread thread;
    std::atomic<bool> first_stopped{false};
    std::promise<void> first_started;
    thread.Run([&](std::stop_token stop) {
        first_started.set_value();
        while (!stop.stop_requested()) {
            std::this_thread::yield();
        }
        first_stopped = true;
    });
    first_started.get_future().wait();
    // The new body finds first_stopped set only if Run joined the earlier thread before starting
    // this one.
    thread.Run([&](std::stop_token) { EXPECT_TRUE(first_stopped.load()); });
    thread.Join();
    EXPECT_TRUE(first_stopped);
    EXPECT_FALSE(thread.Joinable());
}

} // namespace
