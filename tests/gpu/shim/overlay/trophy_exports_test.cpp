/*
 * Drives the exported trophy and toast functions and reads the overlay's shared state to see what
 * they did. Trophy setup finishes in the background, so its test waits for a ready flag before it
 * locks and inspects the rows. Toasts are checked in their queue as soon as the calls return. The
 * last test covers the plain helpers that read the unlock mask, filter the rows and fill in the
 * count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gpu/shim/overlay/overlay_state.h"
#include "gpu/shim/overlay/velmoraport_trophies.h"
#include "gpu/shim/velmoraportgpu.h"
#include "tests/support/png_file.h"

namespace {

// A small grey RGB picture.
std::vector<u8> Png(u32 width, u32 height) {
    // Three bytes a pixel, all 0x80, which the setup test looks for after decoding.
    return TestSupport::encodePng(width, height, PNG_COLOR_TYPE_RGB, 8,
                                  {std::vector<u8>(width * 3, 0x80)});
}

bool WaitForList() {
    // Waits at most 500 times 10 ms, about five seconds, and then reports the flag as it stands.
    for (int i = 0; i < 500 && !VelmoraOverlay::trophy_ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return VelmoraOverlay::trophy_ready;
}

// Flattens each toast to title|subtitle|width x height, so one comparison covers content and
// order; 0x0 means no picture.
std::vector<std::string> QueuedToasts() {
    std::scoped_lock lock{VelmoraOverlay::toast_mutex};
    std::vector<std::string> out;
    for (const VelmoraOverlay::Toast& toast : VelmoraOverlay::toasts) {
        out.push_back(toast.title + "|" + toast.subtitle + "|" + std::to_string(toast.width) +
                      "x" + std::to_string(toast.height));
    }
    return out;
}

TEST(TrophyExports, SetupActsOnceAndCopies) {
    char name[] = "First";
    std::vector<u8> icon = Png(4, 3);
    const u8 broken[] = {0x89, 'P', 'N', 'G'};
    const VelmoraTrophyItem items[] = {{0, name, nullptr, icon.data(), icon.size()},
                                       {3, "Third", "detail", nullptr, 0},
                                       {5, nullptr, nullptr, broken, sizeof(broken)}};
    const u32 unlock_mask[4] = {1, 0, 0, 0};
    // Neither call has both items and a count, so neither may use up the one setup that takes
    // effect.
    velmoraportgpu_trophy_setup(nullptr, nullptr, 2, unlock_mask);
    velmoraportgpu_trophy_setup(nullptr, items, 0, unlock_mask);
    // Setup works in the background, so a wrongly accepted call needs a moment to show.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(VelmoraOverlay::trophy_ready) << "no items: nothing happens";

    const char* texts[9] = {"Heading", nullptr, "", nullptr, nullptr, nullptr, nullptr, "",
                            "Hint"};
    velmoraportgpu_trophy_setup(texts, items, 3, unlock_mask);
    // The caller's name and icon are overwritten right after the call, perhaps while the list is
    // still being prepared. Only copies made during the call can still give "First" and 0x80
    // below.
    std::strcpy(name, "Gone!");
    icon.assign(icon.size(), 0);
    const VelmoraTrophyItem other[] = {{9, "Other", nullptr, nullptr, 0}};
    const u32 other_mask[4] = {};
    velmoraportgpu_trophy_setup(nullptr, other, 1, other_mask);
    ASSERT_TRUE(WaitForList());

    std::scoped_lock lock{VelmoraOverlay::imgui_mutex};
    const auto& labels = VelmoraOverlay::trophy_labels.text;
    EXPECT_EQ(labels[0], "Heading");
    EXPECT_EQ(labels[2], "UNLOCKED") << "an empty label keeps the default";
    EXPECT_EQ(labels[7], "{} of {} unlocked");
    EXPECT_EQ(labels[8], "Hint");
    const auto& rows = VelmoraOverlay::trophy_rows;
    ASSERT_EQ(rows.size(), 3u) << "the later setup changed the list";
    EXPECT_EQ(rows[0].name, "First");
    EXPECT_EQ(rows[0].detail, "");
    EXPECT_EQ(std::tie(rows[0].width, rows[0].height), std::make_tuple(4u, 3u));
    EXPECT_EQ(rows[0].pixels.size(), 4u * 3u * 4u);
    EXPECT_EQ(rows[0].pixels[0], 0x80) << "decoded from the copy";
    EXPECT_EQ(rows[1].id, 3);
    EXPECT_EQ(rows[1].detail, "detail");
    EXPECT_TRUE(rows[1].pixels.empty());
    EXPECT_EQ(rows[2].name, "");
    EXPECT_TRUE(rows[2].pixels.empty()) << "an undecodable icon leaves an empty cell";
    // Compares addresses: the mask stays the caller's own array, unlike the copied names and
    // icons.
    EXPECT_EQ(VelmoraOverlay::trophy_flags, unlock_mask);
}

TEST(TrophyExports, ToastsNeedATitle) {
    const std::vector<u8> icon = Png(2, 2);
    velmoraportgpu_toast_trophy(nullptr, "x", nullptr, 0);
    velmoraportgpu_toast_trophy("", "x", icon.data(), icon.size());
    velmoraportgpu_toast_icon("", icon.data(), icon.size());
    velmoraportgpu_toast(nullptr);
    EXPECT_TRUE(QueuedToasts().empty());
    EXPECT_FALSE(VelmoraOverlay::toast_active);

    velmoraportgpu_toast_trophy("Sword Master", nullptr, icon.data(), icon.size());
    // Five bytes are too few for a picture; the toast is still queued, just without one.
    velmoraportgpu_toast_trophy("Collector", "All orbs", icon.data(), 5);
    velmoraportgpu_toast_icon("Pictured", icon.data(), icon.size());
    velmoraportgpu_toast("Text only");
    EXPECT_EQ(QueuedToasts(), (std::vector<std::string>{"Sword Master||2x2", "Collector|All orbs|0x0",
                                                       "Pictured||2x2", "Text only||0x0"}));
    EXPECT_TRUE(VelmoraOverlay::toast_active);
}

TEST(TrophyList, UnlockedStateAndFilters) {
    // Each word holds 32 trophies: 0b1011 unlocks 0, 1 and 3, and the top bit of the fourth word
    // is 3 * 32 + 31 = 127. An id outside 0 to 127 counts as locked, and so does every id when
    // there is no mask.
    const u32 mask[4] = {0b1011, 0, 0, 0x80000000u};
    const std::tuple<s32, const u32*, bool> states[] = {
        {0, mask, true},   {2, mask, false},    {127, mask, true}, {128, mask, false},
        {200, mask, false}, {-1, mask, false}, {-32, mask, false}, {0, nullptr, false},
    };
    for (const auto& [id, flags, unlocked] : states) {
        EXPECT_EQ(VelmoraOverlay::TrophyUnlocked(id, flags), unlocked) << id;
    }

    std::vector<VelmoraOverlay::TrophyRow> rows(5);
    const s32 ids[] = {0, 1, 2, 200, -1};
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].id = ids[i];
    }
    using Shown = std::vector<size_t>;
    // Filter 0 shows all rows, 1 the unlocked and 2 the locked. The results are positions in the
    // list, not ids: 3 stands for the row with id 200.
    EXPECT_EQ(VelmoraOverlay::ShownTrophies(rows, mask, 0), (Shown{0, 1, 2, 3, 4}));
    EXPECT_EQ(VelmoraOverlay::ShownTrophies(rows, mask, 1), (Shown{0, 1}));
    EXPECT_EQ(VelmoraOverlay::ShownTrophies(rows, mask, 2), (Shown{2, 3, 4}));
    const u32 all[4] = {~0u, ~0u, ~0u, ~0u};
    rows.resize(3);
    EXPECT_EQ(VelmoraOverlay::ShownTrophies(rows, all, 2), Shown{});

    EXPECT_EQ(VelmoraOverlay::TrophyCount("{} of {} unlocked", 3, 3), "3 of 3 unlocked");
    // Only the first two placeholders are filled in; a third stays in the text as it is.
    EXPECT_EQ(VelmoraOverlay::TrophyCount("{}/{} ({})", 1, 7), "1/7 ({})");
    EXPECT_EQ(VelmoraOverlay::TrophyCount("none", 1, 7), "none");
}

} // namespace
