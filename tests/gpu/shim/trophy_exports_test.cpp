/*
 * Tests the exported C trophy functions by defining the overlay's SetupTrophies and ToastTrophy
 * here and recording what reaches them in file-level variables. Setup takes effect once per
 * process, so its refused, successful and repeated calls have to stay in one test and in that
 * order.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/neighbours.h"
#include "gpu/shim/velmoraportgpu.h"

// Test doubles for the overlay's trophy entry points.
namespace {
int setups = 0;
std::vector<std::string> labels;
std::vector<VelmoraOverlay::Trophy> trophies;
const u32* mask = nullptr;
std::vector<std::string> toasts;
std::vector<u8> toast_icon;
} // namespace

namespace VelmoraOverlay {
void SetupTrophies(std::vector<std::string> texts, std::vector<Trophy> list,
                   const u32* unlock_mask) {
    ++setups;
    labels = std::move(texts);
    trophies = std::move(list);
    mask = unlock_mask;
}
void ToastTrophy(const std::string& title, const std::string& detail, std::vector<u8> icon_png) {
    // Joined with a bar so that one comparison covers both title and detail.
    toasts.push_back(title + "|" + detail);
    toast_icon = std::move(icon_png);
}
} // namespace VelmoraOverlay

namespace {

TEST(TrophyExports, SetupActsOnceAndCopies) {
    char name[] = "First";
    u8 icon[] = {1, 2, 3};
    VelmoraTrophyItem items[] = {{0, name, nullptr, icon, sizeof(icon)},
                                 {3, "Third", "detail", nullptr, 0}};
    const u32 unlock_mask[4] = {1, 0, 0, 0};
    // A null list and a count of zero are both refused, and neither uses up the one setup: the
    // full call below still takes effect.
    velmoraportgpu_trophy_setup(nullptr, nullptr, 2, unlock_mask);
    velmoraportgpu_trophy_setup(nullptr, items, 0, unlock_mask);
    EXPECT_EQ(setups, 0) << "no items: nothing happens";

    // There are nine label slots; a null one arrives as an empty string.
    const char* texts[9] = {"Heading", nullptr, "", nullptr, nullptr, nullptr, nullptr, nullptr,
                            "Hint"};
    velmoraportgpu_trophy_setup(texts, items, 2, unlock_mask);
    // The caller's buffers are overwritten after the call, so "First" and {1, 2, 3} can only come
    // from copies. "Gone!" has the same length and fits the array.
    std::strcpy(name, "Gone!");
    icon[0] = 9;
    ASSERT_EQ(setups, 1);
    EXPECT_EQ(labels, (std::vector<std::string>{"Heading", "", "", "", "", "", "", "", "Hint"}));
    ASSERT_EQ(trophies.size(), 2u);
    EXPECT_EQ(trophies[0].name, "First");
    EXPECT_EQ(trophies[0].detail, "");
    EXPECT_EQ(trophies[0].icon_png, (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(trophies[1].id, 3);
    EXPECT_EQ(trophies[1].detail, "detail");
    EXPECT_TRUE(trophies[1].icon_png.empty());
    // The mask is handed on as the same pointer, not copied, so the caller has to keep the array
    // alive.
    EXPECT_EQ(mask, unlock_mask);

    velmoraportgpu_trophy_setup(texts, items, 2, unlock_mask);
    EXPECT_EQ(setups, 1) << "later calls do nothing";
}

TEST(TrophyExports, ToastNeedsATitle) {
    const u8 png[] = {0x89, 'P'};
    // A null or empty title drops the toast. A null detail does not: it becomes empty, giving
    // "Sword Master|".
    velmoraportgpu_toast_trophy(nullptr, "x", nullptr, 0);
    velmoraportgpu_toast_trophy("", "x", nullptr, 0);
    EXPECT_TRUE(toasts.empty());
    velmoraportgpu_toast_trophy("Sword Master", nullptr, png, sizeof(png));
    EXPECT_EQ(toasts, (std::vector<std::string>{"Sword Master|"}));
    EXPECT_EQ(toast_icon, (std::vector<u8>{0x89, 'P'}));
}

} // namespace
