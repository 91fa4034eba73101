/*
 * Builds the byte chains that voices are controlled with, and gives sound-graph tests helpers that
 * make racks, fetch voices and send them parameters. Helpers such as event, connect and set_blocks
 * each build one Chain and hand it to control, which passes its bytes to ngs2_voice_control and
 * asserts success. The shared state is process-wide: environment switches, the test kit and clock,
 * and the audio log, so clean runs both before the system is created and after it is destroyed.
 */
#pragma once

// Sound-graph tests: parameter chains as the game writes them, and a fixture that starts every
// test from a clean process state with one system.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "runtime/services/audio_log.h"
#include "runtime/services/ngs2.h"
#include "tests/support/atrac9_fake.h"
#include "tests/support/temp_dir.h"

namespace ngs2_test {

// A chain of parameter blocks {u16 size, i16 next, u32 id, fields}; each block's next leads to
// the one after it, the last one's is 0.
class Chain {
public:
    // Fields are packed in argument order without padding, so each argument's C++ type fixes the
    // layout. add(2, 0u, 0.5f) gives 8 header bytes plus 4 plus 4, a size of 16. A plain 2 is
    // written as a signed 32-bit value, and a handle must be a u64.
    template <typename... Fields>
    Chain& add(u32 id, Fields... fields) {
        const std::size_t start = bytes_.size();
        bytes_.resize(start + 8);
        (append(fields), ...);
        finish(start, id, static_cast<u16>(bytes_.size() - start));
        return *this;
    }
    // A block of a given size whose fields are zero.
    Chain& raw(u32 id, u16 size) {
        // At least the 8 header bytes are stored even when the stated size is smaller. With size 6
        // the header says 6, but the following block starts 8 bytes on and the link says 8.
        const std::size_t start = bytes_.size();
        bytes_.resize(start + std::max<u16>(size, 8));
        finish(start, id, size);
        return *this;
    }
    // Needs at least one block, and belongs at the end of the building: with a single block in the
    // chain, a later add would write the link again. The later blocks stay in memory, only
    // unreachable.
    Chain& end_after_first() {
        s16 zero = 0;
        std::memcpy(bytes_.data() + 2, &zero, 2);
        return *this;
    }
    const void* data() const {
        return bytes_.data();
    }

private:
    template <typename T>
    void append(T value) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + sizeof(T));
        std::memcpy(bytes_.data() + at, &value, sizeof(T));
    }
    void finish(std::size_t start, u32 id, u16 size) {
        std::memcpy(bytes_.data() + start, &size, 2);
        const s16 none = 0;
        std::memcpy(bytes_.data() + start + 2, &none, 2);
        std::memcpy(bytes_.data() + start + 4, &id, 4);
        if (last_ != SIZE_MAX) {
            // The link is relative to the start of the previous block, so it equals that block's
            // stored length, and it must fit in a signed 16-bit value.
            const s16 next = static_cast<s16>(start - last_);
            std::memcpy(bytes_.data() + last_ + 2, &next, 2);
        }
        last_ = start;
    }
    std::vector<u8> bytes_;
    std::size_t last_ = SIZE_MAX;
};

namespace fake_kit = atrac9_fake;

// Bytes that end exactly where a page that cannot be read begins.
class GuardedBytes {
public:
    // The input may be at most one page long, because the copy is placed backwards from the page
    // boundary. With 4096-byte pages, 100 bytes start at offset 3996, and reading byte 100 faults
    // at once.
    explicit GuardedBytes(const std::vector<u8>& bytes) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        memory_ = static_cast<u8*>(
            mmap(nullptr, page_ * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(memory_ + page_, page_, PROT_NONE);
        data_ = memory_ + page_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() {
        munmap(memory_, page_ * 2);
    }
    const u8* data() const {
        return data_;
    }

private:
    std::size_t page_;
    u8* memory_;
    u8* data_;
};

inline u64 address(const void* p) {
    return reinterpret_cast<u64>(p);
}

constexpr const char* kSwitches[] = {
    "VELMORA_NGS2_TRACE",           "VELMORA_NGS2_PLAY_RESTARTS",  "VELMORA_NGS2_EVENT1_PAUSES",
    "VELMORA_NGS2_AUTOPLAY_BLOCKS", "VELMORA_NGS2_NO_LOOP_BLOCKS", "VELMORA_AUDIO_WAV_DIR",
    "VELMORA_AUDIO_WAV_CH",         "VELMORA_AUDIO_DEBUG",
};

class Ngs2Test : public ::testing::Test {
protected:
    TestSupport::TempDir temp{"ngs2"};
    Ngs2System* system = nullptr;

    void SetUp() override {
        clean();
        ASSERT_EQ(ngs2_system_create(nullptr, nullptr, &system), 0);
    }
    void TearDown() override {
        if (system != nullptr) {
            ngs2_system_destroy(system, nullptr);
        }
        clean();
    }
    static void clean() {
        // The variables go first, so that nothing the resets below read again can come from an
        // earlier test.
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
        ngs2::reset_for_test();
        ngs2::set_atrac9_kit_for_test(nullptr);
        ngs2::set_clock_for_test(nullptr);
        audio_log::ResetForTest(nullptr);
    }
    // Turns the audio event log on into the temporary folder.
    std::string log_on() {
        const std::string path = (temp.path() / "audio.log").string();
        setenv("VELMORA_AUDIO_DEBUG", path.c_str(), 1);
        // The reset comes after setenv so that a log state settled under the old environment does
        // not stay. The call below is made for its effect, its result being dropped.
        audio_log::ResetForTest(nullptr);
        runtime_audio_log_enabled();
        return path;
    }
    static std::string read_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Ngs2Rack* rack(u32 id, u32 voices = 1) {
        u8 options[64] = {};
        // The voice count sits at byte 32 of the options. This helper and voice() return a value,
        // so they use EXPECT: the ASSERT macros compile only in functions returning void.
        std::memcpy(options + 32, &voices, 4);
        Ngs2Rack* r = nullptr;
        EXPECT_EQ(ngs2_rack_create(system, id, options, nullptr, &r), 0);
        return r;
    }
    static Ngs2Voice* voice(Ngs2Rack* r, u32 index = 0) {
        Ngs2Voice* v = nullptr;
        EXPECT_EQ(ngs2_rack_voice(r, index, &v), 0);
        return v;
    }
    // A failed ASSERT here leaves only this helper, and the test goes on. A Chain built in the
    // argument lives until the call has returned, which keeps data() valid.
    static void control(Ngs2Voice* v, const Chain& chain) {
        ASSERT_EQ(ngs2_voice_control(v, chain.data()), 0);
    }
    static void event(Ngs2Voice* v, u32 e) {
        control(v, Chain{}.add(6, e));
    }
    static void connect(Ngs2Voice* from, u32 port, Ngs2Voice* to) {
        control(from, Chain{}.add(5, port, 0u, address(to)));
    }
    static void sampler_setup(Ngs2Voice* v, u32 type, u32 channels, u32 rate, u32 config = 0) {
        control(v, Chain{}.add(0x10000000, type, channels, rate, config));
    }
    // The wave data must outlive every render that plays it. A braced block list lives only until
    // this call ends.
    static void set_blocks(Ngs2Voice* v, const void* data, u32 flags, const std::vector<Ngs2Block>& blocks) {
        control(v, Chain{}.add(0x10000001, address(data), flags, static_cast<u32>(blocks.size()),
                               address(blocks.data())));
    }
};

} // namespace ngs2_test
