/*
 * Calls the service functions the way a guest program reaches them: a readable name is turned into
 * its import string, a resolver turns that into a function pointer, and the test calls it through
 * the matching signature. Two tables are covered, one for general services and one for offline
 * replies, each with its own resolver. Ids, the network error number and the queue of user events
 * persist between calls, so the fixture resets both sides before a test and the order of calls
 * within a test matters. Return codes are compared as unsigned values because the error codes have
 * the top bit set.
 */
#include <algorithm>
#include <chrono>
#include <ctime>
#include <span>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/imports.h"
#include "runtime/services/network.h"
#include "runtime/services/system.h"

namespace {

using namespace std::chrono;

// The import ("NID#library") whose readable name is `name`, or null.
const char* import_of(const char* name) {
    // A linear search in which the first entry with the name wins. The resolvers take the import
    // string, not the readable name, so this lookup has to come first.
    for (std::size_t i = 0; i < import_name_count; ++i) {
        if (std::strcmp(import_names[i].name, name) == 0) {
            return import_names[i].import;
        }
    }
    return nullptr;
}

// F is a function type such as s32(s32*), so the result is a plain function pointer. An unknown
// name records a failure without ending the test and gives null, without calling the resolver;
// callers therefore assert their pointers before using them.
template <typename F>
F* resolve(void* (*resolver)(const char*), const char* name) {
    const char* import = import_of(name);
    EXPECT_NE(import, nullptr) << name;
    return import != nullptr ? reinterpret_cast<F*>(resolver(import)) : nullptr;
}

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        // Both resets are needed: later tests expect the first ids to be 1 and 256, the network
        // error number to be 0 and the login events to be unread.
        services::reset_for_test();
        offline::reset_for_test();
        unsetenv("VELMORA_AVPLAYER_TRACE");
        unsetenv("VELMORA_AUDIO_DEBUG");
    }
};

TEST_F(Services, EveryRowResolvesThroughItsTable) {
    // One export table with the resolver that serves it. The row count is a fixed number, so
    // adding or removing a row means changing it here as well.
    struct Table {
        const char* what;
        std::span<const ExportRows> runs;
        void* (*resolve)(const char*);
        std::size_t expected_rows;
    };
    const Table tables[] = {
        {"services", services::table(), runtime_services_resolve, 250},
        {"offline", offline::table(), runtime_offline_resolve, 128},
    };
    // These rows have no entry in the import-name table.
    const std::vector<std::string> unnamed = {"sceKernelPollEventFlag", "sceKernelClearEventFlag",
                                              "sceMsgDialogGetStatus"};
    for (const Table& t : tables) {
        std::size_t rows = 0;
        for (const ExportRows& run : t.runs) {
            // Rows are counted in the loop header, so the ones skipped by the continue below still
            // count towards the expected total.
            for (std::size_t i = 0; i < run.count; ++i, ++rows) {
                const ExportEntry& row = run.rows[i];
                const char* import = import_of(row.name);
                if (import == nullptr) {
                    // A row without an import name passes only if it is on the list above. It has
                    // no import string, so it cannot be tried through the resolver.
                    EXPECT_NE(std::find(unnamed.begin(), unnamed.end(), row.name), unnamed.end())
                        << t.what << ": " << row.name;
                    continue;
                }
                // The resolver must return this row's own function. Two rows that shared an import
                // but had different functions would fail here for one of them.
                EXPECT_EQ(t.resolve(import), row.function) << t.what << ": " << row.name;
            }
        }
        EXPECT_EQ(rows, t.expected_rows) << t.what;
    }
}

TEST_F(Services, UsersAndTheirEvents) {
    auto* name = resolve<s32(s32, char*, u64)>(runtime_services_resolve, "sceUserServiceGetUserName");
    auto* event = resolve<s32(services::UserEvent*)>(runtime_services_resolve, "sceUserServiceGetEvent");
    auto* list = resolve<s32(s32*)>(runtime_services_resolve, "sceUserServiceGetLoginUserIdList");
    ASSERT_TRUE(name && event && list);

    char buffer[16];
    // The size has to include the terminator: "Player 2" is 8 characters, so 8 is refused and 9 is
    // enough. "Player" likewise fits in exactly 7.
    EXPECT_EQ(static_cast<u32>(name(2, buffer, 8)), 0x8096000Au);
    ASSERT_EQ(name(2, buffer, 9), 0);
    EXPECT_STREQ(buffer, "Player 2");
    ASSERT_EQ(name(1, buffer, 7), 0);
    EXPECT_STREQ(buffer, "Player");
    EXPECT_EQ(static_cast<u32>(name(3, buffer, 16)), 0x80960005u);
    EXPECT_EQ(static_cast<u32>(name(1, nullptr, 16)), 0x80960005u);

    // Unused slots are filled with -1. Starting from zeros shows that the call wrote the last slot
    // itself.
    s32 users[4] = {};
    ASSERT_EQ(list(users), 0);
    EXPECT_EQ(users[0], 1);
    EXPECT_EQ(users[1], 2);
    EXPECT_EQ(users[3], -1);

    services::UserEvent e{};
    // Each read takes one event off the queue: user 1, then user 2, then the code for an empty
    // queue. A null pointer gives its own code even when the queue is empty, so it is checked
    // first.
    ASSERT_EQ(event(&e), 0);
    EXPECT_EQ(e.type, 0);
    EXPECT_EQ(e.user, 1);
    ASSERT_EQ(event(&e), 0);
    EXPECT_EQ(e.user, 2);
    EXPECT_EQ(static_cast<u32>(event(&e)), 0x80960007u);
    EXPECT_EQ(static_cast<u32>(event(nullptr)), 0x80960005u);
}

TEST_F(Services, SystemParameters) {
    auto* get = resolve<s32(s32, s32*)>(runtime_services_resolve, "sceSystemServiceParamGetInt");
    ASSERT_NE(get, nullptr);
    struct Case {
        const char* language; // null: unset
        s32 expected;
    };
    // Values that name no language are named once and give the unset default.
    for (const Case& c : {Case{"9", 9}, Case{nullptr, 1}, Case{"0", 0}, Case{"30", 30},
                          Case{"word", 1}, Case{"12abc", 1}, Case{"", 1}, Case{"-1", 1},
                          Case{"31", 1}, Case{"99999999999", 1}}) {
        const std::string shown = c.language ? c.language : "unset";
        if (c.language != nullptr) {
            setenv("VELMORA_LANGUAGE", c.language, 1);
        } else {
            unsetenv("VELMORA_LANGUAGE");
        }
        testing::internal::CaptureStdout();
        s32 value = -1;
        ASSERT_EQ(get(1, &value), 0);
        // The second call must print nothing more, since the captured output is compared whole.
        // Nothing is reset between cases, so the notice has to come again for a new bad value.
        ASSERT_EQ(get(1, &value), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(value, c.expected) << shown;
        const std::string line = "Runtime: VELMORA_LANGUAGE '" + shown +
                                 "' is not a system language number (0 to 30); language 1 is "
                                 "used\n";
        // A value counts as refused here when it is set and the result is 1. A case with a valid
        // "1" would therefore be expected to print the notice and cannot join the list as it
        // stands.
        EXPECT_EQ(printed, c.expected == 1 && c.language != nullptr ? line : "") << shown;
    }
    unsetenv("VELMORA_LANGUAGE");
    for (const auto& [id, expected] : {std::pair{2, 1}, {3, 1}, {1000, 1}, {5, 0}, {7, 0}}) {
        s32 value = -1;
        ASSERT_EQ(get(id, &value), 0);
        EXPECT_EQ(value, expected) << id;
    }
    s32 offset = 0;
    ASSERT_EQ(get(4, &offset), 0);
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds east of UTC and includes daylight saving time, while the parameter
    // is in minutes: two hours ahead is 7200 seconds, which gives 120.
    EXPECT_EQ(offset, local.tm_gmtoff / 60);
    EXPECT_EQ(static_cast<u32>(get(1, nullptr)), 0x80A10003u);
}

// EXPECT_EXIT runs the call in a child process, so the exit with code 21 does not end the test
// run. The text is matched against what the child wrote to stderr.
TEST(ServicesDeathTest, UnknownSystemParameterStops) {
    s32 value = 0;
    EXPECT_EXIT(services::param_get_int(6, &value), ::testing::ExitedWithCode(21),
                "STOP: unsupported system parameter 6");
}

TEST_F(Services, ReplyKindsAndIds) {
    using Fn = s32();
    auto* pool = resolve<Fn>(runtime_services_resolve, "sceNetPoolCreate");
    auto* request = resolve<Fn>(runtime_offline_resolve, "sceNpCreateRequest");
    auto* socket = resolve<Fn>(runtime_services_resolve, "sceNetSocket");
    auto* online_id = resolve<Fn>(runtime_services_resolve, "sceNpGetOnlineId");
    auto* http = resolve<Fn>(runtime_services_resolve, "sceHttpSendRequest");
    auto* audio_in = resolve<Fn>(runtime_services_resolve, "sceAudioInOpen");
    auto* disc = resolve<Fn>(runtime_services_resolve, "sceDiscMapIsRequestOnHDD");
    auto* poll = resolve<s32(s32, s32*)>(runtime_services_resolve, "sceNpPollAsync");
    auto* errno_loc = resolve<s32*()>(runtime_services_resolve, "sceNetErrnoLoc");
    auto* epoll = resolve<s32(s32, u64*)>(runtime_services_resolve, "sceHttpCreateEpoll");
    auto* qos = resolve<s32(s32*)>(runtime_offline_resolve, "sceVoiceQoSCreateLocalEndpoint");
    ASSERT_TRUE(pool && request && socket && online_id && http && audio_in && disc && poll &&
                errno_loc && epoll && qos);

    // The order of these calls fixes the numbers. One counter starts at 1 and gives the pools 1
    // and 2; the other starts at 256 and gives the request 256. The epoll takes 3 from the first
    // and adds 256, making 259, so the endpoint still gets 257 from the second.
    EXPECT_EQ(pool(), 1);
    EXPECT_EQ(pool(), 2);
    EXPECT_EQ(request(), 256);
    u64 epoll_id = 0;
    ASSERT_EQ(epoll(0, &epoll_id), 0);
    EXPECT_EQ(epoll_id, 3u + 256);
    EXPECT_EQ(static_cast<u32>(epoll(0, nullptr)), 0x80431077u);
    s32 endpoint = 0;
    ASSERT_EQ(qos(&endpoint), 0);
    EXPECT_EQ(endpoint, 257);

    EXPECT_EQ(*errno_loc(), 0);
    EXPECT_EQ(static_cast<u32>(socket()), 0x80410133u);
    // The failing socket call also sets the error number: 51 is 0x33, the low byte of the code it
    // returned.
    EXPECT_EQ(*errno_loc(), 51);
    EXPECT_EQ(static_cast<u32>(online_id()), 0x80550006u);
    EXPECT_EQ(static_cast<u32>(http()), 0x80431063u);
    EXPECT_EQ(static_cast<u32>(audio_in()), 0x80260109u);
    EXPECT_EQ(static_cast<u32>(disc()), 0x81100004u);
    s32 result = 0;
    // The poll itself succeeds and hands the error over through its second argument. A null there
    // is accepted.
    EXPECT_EQ(poll(1, &result), 0);
    EXPECT_EQ(static_cast<u32>(result), 0x80550006u);
    EXPECT_EQ(poll(1, nullptr), 0);
}

TEST_F(Services, AddressesAndIdentifiers) {
    auto* pton = resolve<s32(s32, const char*, void*)>(runtime_services_resolve, "sceNetInetPton");
    auto* ntop =
        resolve<const char*(s32, const void*, char*, u32)>(runtime_services_resolve, "sceNetInetNtop");
    auto* htons = resolve<u16(u16)>(runtime_services_resolve, "sceNetHtons");
    auto* htonl = resolve<u32(u32)>(runtime_services_resolve, "sceNetHtonl");
    auto* cmp = resolve<s32(const void*, const void*)>(runtime_services_resolve, "sceNpCmpNpId");
    auto* mac = resolve<s32(u8*, s32)>(runtime_offline_resolve, "sceNetGetMacAddress");
    ASSERT_TRUE(pton && ntop && htons && htonl && cmp && mac);
    s32* net_errno = offline::net_errno();

    u8 address[4] = {};
    EXPECT_EQ(pton(2, "10.0.0.1", address), 1);
    EXPECT_EQ(address[0], 10);
    EXPECT_EQ(address[3], 1);
    EXPECT_EQ(pton(2, "not an address", address), 0);
    EXPECT_EQ(static_cast<u32>(pton(28, "::1", address)), 0x80410116u);
    EXPECT_EQ(*net_errno, 47);
    // A refused family and a null pointer return the same code, so the error number is what tells
    // them apart: 47 or 22. It is cleared in each round so that a 22 left by the round before
    // cannot pass.
    for (const auto& [text, out] : {std::pair<const char*, void*>{nullptr, address}, {"10.0.0.1", nullptr}}) {
        *net_errno = 0;
        EXPECT_EQ(static_cast<u32>(pton(2, text, out)), 0x80410116u);
        EXPECT_EQ(*net_errno, 22);
    }

    char text[16];
    EXPECT_STREQ(ntop(2, address, text, sizeof(text)), "10.0.0.1");
    EXPECT_EQ(ntop(2, address, text, 4), nullptr);
    EXPECT_EQ(ntop(28, address, text, sizeof(text)), nullptr);
    EXPECT_EQ(*net_errno, 47);
    EXPECT_EQ(ntop(2, nullptr, text, sizeof(text)), nullptr);
    EXPECT_EQ(ntop(2, address, nullptr, sizeof(text)), nullptr);
    EXPECT_EQ(*net_errno, 22);

    // The swapped results assume a little-endian host.
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(htonl(0x12345678u), 0x78563412u);

    u8 a[36] = {1, 2, 3};
    u8 b[36] = {1, 2, 3};
    b[20] = 9;
    EXPECT_EQ(cmp(a, b), 0) << "only the first 16 bytes count";
    // Byte 15 is the last one that counts, so a difference there must be noticed, unlike the one
    // at byte 20.
    b[15] = 1;
    EXPECT_EQ(static_cast<u32>(cmp(a, b)), 0x80550609u);
    EXPECT_EQ(static_cast<u32>(cmp(nullptr, b)), 0x80550003u);

    u8 out[6] = {};
    ASSERT_EQ(mac(out, 0), 0);
    // 0x02 in the first byte marks a locally administered address.
    const u8 expected[6] = {0x02, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(std::memcmp(out, expected, 6), 0);
    EXPECT_EQ(static_cast<u32>(mac(nullptr, 0)), 0x80410116u);
}

TEST_F(Services, HttpWaitSleepsForItsTimeout) {
    auto* wait = resolve<s32(s32, void*, s32, s64)>(runtime_services_resolve, "sceHttpWaitRequest");
    ASSERT_NE(wait, nullptr);
    const auto start = steady_clock::now();
    // The timeout is in microseconds, so 500000 is half a second. The upper limit is loose to
    // leave room for a busy machine.
    EXPECT_EQ(wait(1, nullptr, 0, 500000), 0);
    const auto slept = steady_clock::now() - start;
    EXPECT_GE(slept, milliseconds(500));
    EXPECT_LT(slept, milliseconds(3000));
}

// Stand-ins for the movie player's functions.
s32 fake_add_source(void*, const char* path) {
    return path != nullptr ? 0 : static_cast<s32>(0x806A0001);
}
s32 fake_enable_stream(void*, u32 index) {
    return static_cast<s32>(index);
}
s32 fake_stream_count(void*) {
    return 3;
}
// Reports a frame exactly when it is given a pointer, so the test chooses the result of a call by
// passing a frame or null.
bool fake_get_audio_data(void*, void* frame) {
    return frame != nullptr;
}

TEST_F(Services, MoviePlayerTraceWrappersPassThroughAndReport) {
    offline::set_trace_targets_for_test(
        {fake_add_source, fake_enable_stream, fake_stream_count, fake_get_audio_data});
    testing::internal::CaptureStdout();
    EXPECT_EQ(offline::trace_add_source(nullptr, "/app0/movie/a.mp4"), 0);
    EXPECT_EQ(static_cast<u32>(offline::trace_add_source(nullptr, nullptr)), 0x806A0001u);
    EXPECT_EQ(offline::trace_enable_stream(nullptr, 2), 2);
    EXPECT_EQ(offline::trace_stream_count(nullptr), 3);
    u8 frame[40] = {};
    const u16 channels = 2;
    const u32 rate = 48000;
    const u32 size = 4096;
    // The trace reads the channel count at byte 24, the sample rate at 28 and the size at 32. The
    // values are copied in because the frame is a plain byte array.
    std::memcpy(frame + 24, &channels, 2);
    std::memcpy(frame + 28, &rate, 4);
    std::memcpy(frame + 32, &size, 4);
    int reported = 0;
    for (int call = 1; call <= 4000; ++call) {
        // Frames on calls 3, 4 and 10 to 14 only.
        const bool deliver = call == 3 || call == 4 || (call >= 10 && call <= 14);
        EXPECT_EQ(offline::trace_get_audio_data(nullptr, deliver ? frame : nullptr), deliver);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // Moving one past each match lets the next search find the following line instead of the same
    // one.
    for (std::size_t at = 0; (at = out.find("GetAudioData #", at)) != std::string::npos; ++at) {
        ++reported;
    }
    EXPECT_NE(out.find("AvPlayer trace: AddSource(/app0/movie/a.mp4) = 0\n"), std::string::npos);
    EXPECT_NE(out.find("AvPlayer trace: AddSource((null)) = 0x806a0001\n"), std::string::npos);
    EXPECT_NE(out.find("AvPlayer trace: EnableStream(2) = 0x2\n"), std::string::npos);
    EXPECT_NE(out.find("AvPlayer trace: StreamCount = 3\n"), std::string::npos);
    EXPECT_NE(out.find("AvPlayer trace: GetAudioData #3 -> 1 (1 frames so far; 2 ch, 48000 Hz, 4096 bytes)\n"),
              std::string::npos);
    EXPECT_NE(out.find("AvPlayer trace: GetAudioData #1 -> 0 (0 frames so far; 0 ch, 0 Hz, 0 bytes)\n"),
              std::string::npos);
    // Calls 1-5, the frames up to the fifth (10, 11, 12), and calls 2000 and 4000.
    EXPECT_EQ(reported, 5 + 3 + 2);
    // Calls 3, 4, 10, 11 and 12 bring the five frames that are reported. Call 13 brings the sixth
    // and is silent; the space after its number keeps a longer number from matching.
    EXPECT_NE(out.find("GetAudioData #12 -> 1 (5 frames so far"), std::string::npos);
    EXPECT_EQ(out.find("GetAudioData #13 "), std::string::npos);
}

} // namespace
