/*
 * Feeds a pad read with test input and captures live input, all on one State shared under the pad
 * lock. Each read first lets F9 start or stop a recording, which gets a line when the values
 * change, then checks the pad file for a new modification time. The words of that file start a
 * replay and set the injected buttons and stick overrides. A running replay replaces the pad data
 * with the sample now due, and the overrides go on top. The switches are read on first use, and
 * the replay file is loaded when a replay first runs.
 */
#include "runtime/services/pad_test_inputs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include <SDL.h>
#include <sys/stat.h>

#include "common/regular_file.h"
#include "common/switches.h"
#include "runtime/services/pad_map.h"

namespace pad::test_inputs {
namespace {

constexpr u64 kPadFileCheckUs = 20'000;
// The pad file holds a few words; a replay an hour of changes at 60 per second.
constexpr std::size_t kPadFileLimit = std::size_t{64} << 10;
constexpr std::size_t kReplayLimit = std::size_t{16} << 20;
// How long the last sample stays in force past its own time before the replay ends.
constexpr u32 kReplayTailMs = 500;

struct Sample {
    u32 time_ms;
    u32 buttons;
    u8 sticks[4];
    u8 l2;
    u8 r2;
    u16 reserved;
};
static_assert(sizeof(Sample) == 16);

// What decides whether a read is worth a line: the time is left out, so equal values at a later
// time write nothing.
struct Values {
    u32 buttons;
    u8 sticks[4];
    u8 l2;
    u8 r2;

    bool operator==(const Values&) const = default;
};

Values values_of(const PadData& d) {
    return {d.buttons, {d.left_x, d.left_y, d.right_x, d.right_y}, d.l2, d.r2};
}

enum class Replay { Idle, Running, Finished };

// Guarded by the pad lock.
struct State {
    bool configured = false;
    const char* record_path = nullptr;
    const char* pad_file_path = nullptr;
    const char* replay_path = nullptr;

    std::FILE* recording = nullptr;
    u64 record_start = 0;
    // False until the current recording has a line, so its first read is written even if it equals
    // last_written from an earlier recording.
    bool written = false;
    Values last_written{};
    bool f9_was_down = false;

    Replay replay = Replay::Idle;
    // Set even when loading fails; a restarted replay uses the same samples and does not read the
    // file again.
    bool replay_loaded = false;
    Sample* samples = nullptr;
    std::size_t sample_count = 0;
    u64 replay_start = 0;
    // Index of the first sample not yet due; the one in force is next_sample - 1.
    std::size_t next_sample = 0;

    bool pad_file_checked = false;
    u64 last_check = 0;
    timespec modified{};
    u32 injected = 0;
    s32 overrides[4] = {-1, -1, -1, -1};
};
State state;

void configure() {
    state.configured = true;
    state.record_path = Common::Switches::Text("VELMORA_PAD_RECORD");
    state.pad_file_path = Common::Switches::Text("VELMORA_PAD_FILE");
    state.replay_path = Common::Switches::Text("VELMORA_PAD_REPLAY");
}

u8 clamp_byte(long value) {
    return static_cast<u8>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// A file named by the user, opened only when it is a regular file, so that a FIFO never blocks
// the game and a device is never read for ever.
std::FILE* open_user_file(const char* what, const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    Common::FS::OpenResult result;
    std::FILE* file = Common::FS::OpenRegularFile(path, &result);
    if (file == nullptr && result != Common::FS::OpenResult::Missing) {
        std::printf("Runtime: %s %s is not a regular file\n", what, path);
    }
    return file;
}

// The whole file, or none (with a line naming it) when it holds more than `limit` bytes: a file
// that never ends, such as one of /proc, is read no further than that.
std::optional<std::string> read_bounded(const char* what, const char* path, std::FILE* file,
                                        std::size_t limit) {
    std::string bytes;
    char chunk[4096];
    std::size_t n = 0;
    // A file of exactly limit bytes still passes: the loop asks once more and gets nothing. One
    // byte more ends the loop and fails the check below.
    while (bytes.size() <= limit && (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes.append(chunk, n);
    }
    if (bytes.size() > limit) {
        std::printf("Runtime: %s %s is larger than %zu bytes; not read\n", what, path, limit);
        return std::nullopt;
    }
    return bytes;
}

void load_replay() {
    // Set before the open, so a file that cannot be read is reported once and not tried again on
    // later reads.
    state.replay_loaded = true;
    std::FILE* file = open_user_file("pad replay", state.replay_path);
    std::optional<std::string> text;
    if (file != nullptr) {
        text = read_bounded("pad replay", state.replay_path, file, kReplayLimit);
        std::fclose(file);
    }
    if (text) {
        std::size_t capacity = 0;
        for (std::size_t start = 0; start < text->size();) {
            std::size_t end = text->find('\n', start);
            end = end == std::string::npos ? text->size() : end;
            const std::string line = text->substr(start, end - start);
            start = end + 1;
            unsigned v[8];
            // A line without eight leading numbers is skipped, so the file may hold blank lines.
            if (std::sscanf(line.c_str(), "%u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3],
                            &v[4], &v[5], &v[6], &v[7]) != 8) {
                continue;
            }
            if (state.sample_count == capacity) {
                const std::size_t grown = capacity == 0 ? 1024 : capacity * 2;
                void* bigger = std::realloc(state.samples, grown * sizeof(Sample));
                // A failed realloc leaves the old block valid, so the samples read so far are
                // still played.
                if (bigger == nullptr) {
                    break;
                }
                state.samples = static_cast<Sample*>(bigger);
                capacity = grown;
            }
            state.samples[state.sample_count++] = {
                v[0], v[1], {clamp_byte(v[2]), clamp_byte(v[3]), clamp_byte(v[4]), clamp_byte(v[5])},
                clamp_byte(v[6]), clamp_byte(v[7]), 0};
        }
    }
    std::printf("Runtime: pad replay of %zu samples from %s\n", state.sample_count,
                state.replay_path != nullptr ? state.replay_path : "(unset)");
}

// Words of the pad file: "replay", button names, and lx=N, ly=N, rx=N, ry=N.
void read_pad_file(const std::string& text, u64 now) {
    // Both start empty and replace the stored ones below, so a word taken out of the file releases
    // its button or stick.
    u32 buttons = 0;
    s32 overrides[4] = {-1, -1, -1, -1};
    static constexpr const char* kSticks[4] = {"lx", "ly", "rx", "ry"};
    static constexpr const char* kBlanks = " \t\n\v\f\r";
    char word[64];
    for (std::size_t at = text.find_first_not_of(kBlanks); at != std::string::npos;
         at = text.find_first_not_of(kBlanks, at)) {
        // Words of up to 63 characters; a longer one is taken in pieces.
        const std::size_t n =
            std::min<std::size_t>({text.find_first_of(kBlanks, at) - at, text.size() - at, 63});
        // For the last word find_first_of returns npos, and npos - at is larger than the text
        // left, so text.size() - at bounds the copy.
        std::memcpy(word, text.data() + at, n);
        word[n] = '\0';
        at += n;
        if (std::strcmp(word, "replay") == 0) {
            // A pad file edited during a replay may still hold the word; the running replay then
            // goes on. Once finished, it starts again from the first sample.
            if (state.replay != Replay::Running) {
                state.replay = Replay::Running;
                state.replay_start = now;
                state.next_sample = 0;
            }
            continue;
        }
        if (const u32 bits = button_bits_exact(word); bits != 0) {
            buttons |= bits;
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            if (std::strncmp(word, kSticks[i], 2) == 0 && word[2] == '=') {
                char* end = nullptr;
                const long n = std::strtol(word + 3, &end, 10);
                // "lx=300" gives 255 and "lx=-5" gives 0, while "lx=" and "lx=12a" change nothing.
                if (end != word + 3 && *end == '\0') {
                    overrides[i] = n < 1 ? 0 : n > 255 ? 255 : static_cast<s32>(n);
                }
            }
        }
    }
    state.injected = buttons;
    std::memcpy(state.overrides, overrides, sizeof(overrides));
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", buttons, overrides[0],
                overrides[1], overrides[2], overrides[3]);
}

} // namespace

// As the first step it sees the live data, before a replay or the pad file has changed it.
void record(const ReadContext& context, const PadData& data) {
    if (!state.configured) {
        configure();
    }
    const bool f9 = context.key(SDL_SCANCODE_F9);
    // Only the change from up to down counts, so holding F9 over many reads toggles once.
    const bool pressed = f9 && !state.f9_was_down;
    state.f9_was_down = f9;
    if (pressed && state.record_path != nullptr) {
        if (state.recording != nullptr) {
            std::fclose(state.recording);
            state.recording = nullptr;
            std::printf("Runtime: pad recording stopped (%s)\n", state.record_path);
        } else if ((state.recording = std::fopen(state.record_path, "w")) != nullptr) {
            state.record_start = context.now;
            state.written = false;
            std::printf("Runtime: pad recording started (%s, F9 stops)\n", state.record_path);
        }
    }
    if (state.recording == nullptr) {
        return;
    }
    const Values now = values_of(data);
    if (state.written && now == state.last_written) {
        return;
    }
    // Milliseconds since the start: 1234567 microseconds are written as 1234.
    std::fprintf(state.recording, "%u %u %u %u %u %u %u %u\n",
                 static_cast<u32>((context.now - state.record_start) / 1000), now.buttons,
                 now.sticks[0], now.sticks[1], now.sticks[2], now.sticks[3], now.l2, now.r2);
    // Lines reach the file at once, so a process that is killed keeps what was recorded.
    std::fflush(state.recording);
    state.written = true;
    state.last_written = now;
}

void check_pad_file(const ReadContext& context) {
    if (!state.configured) {
        configure();
    }
    if (state.pad_file_path == nullptr ||
        (state.pad_file_checked && context.now - state.last_check < kPadFileCheckUs)) {
        return;
    }
    state.pad_file_checked = true;
    state.last_check = context.now;
    struct stat info{};
    // A file that is gone also leaves the last injected values in force; saving it empty clears
    // them.
    if (stat(state.pad_file_path, &info) != 0 ||
        (info.st_mtim.tv_sec == state.modified.tv_sec &&
         info.st_mtim.tv_nsec == state.modified.tv_nsec)) {
        return;
    }
    state.modified = info.st_mtim;
    std::FILE* file = open_user_file("pad file", state.pad_file_path);
    if (file == nullptr) {
        return;
    }
    const std::optional<std::string> text =
        read_bounded("pad file", state.pad_file_path, file, kPadFileLimit);
    std::fclose(file);
    if (text) {
        read_pad_file(*text, context.now);
    }
}

void replay(const ReadContext& context, PadData& data) {
    if (state.replay != Replay::Running) {
        return;
    }
    if (!state.replay_loaded) {
        load_replay();
    }
    const u64 elapsed = (context.now - state.replay_start) / 1000;
    // With a last sample at 2000 ms the replay runs through 2500 and ends at 2501; that read keeps
    // its live data.
    if (state.sample_count == 0 ||
        elapsed > u64{state.samples[state.sample_count - 1].time_ms} + kReplayTailMs) {
        state.replay = Replay::Finished;
        std::printf("Runtime: pad replay finished\n");
        return;
    }
    // Reads come at their own pace, so several samples may fall due at once; the latest of them
    // wins.
    while (state.next_sample < state.sample_count &&
           state.samples[state.next_sample].time_ms <= elapsed) {
        ++state.next_sample;
    }
    if (state.next_sample == 0) {
        return;
    }
    const Sample& s = state.samples[state.next_sample - 1];
    data.buttons = s.buttons;
    data.left_x = s.sticks[0];
    data.left_y = s.sticks[1];
    data.right_x = s.sticks[2];
    data.right_y = s.sticks[3];
    data.l2 = s.l2;
    data.r2 = s.r2;
}

void apply_overrides(PadData& data) {
    data.buttons |= state.injected;
    // The analog value follows the button, as the pad file has no word for a trigger's travel.
    if ((state.injected & button::kL2) != 0) {
        data.l2 = 255;
    }
    if ((state.injected & button::kR2) != 0) {
        data.r2 = 255;
    }
    u8* sticks[4] = {&data.left_x, &data.left_y, &data.right_x, &data.right_y};
    for (int i = 0; i < 4; ++i) {
        if (state.overrides[i] >= 0) {
            *sticks[i] = static_cast<u8>(state.overrides[i]);
        }
    }
}

void reset_for_test() {
    if (state.recording != nullptr) {
        std::fclose(state.recording);
    }
    // State frees nothing itself, so the samples must go before the pointer is overwritten.
    std::free(state.samples);
    state = State{};
}

} // namespace pad::test_inputs
