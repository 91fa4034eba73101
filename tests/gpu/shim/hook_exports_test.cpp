/*
 * Checks the functions that the game's hooks call to read settings and to report which hooks are
 * in place. Some hand out the address of a setting, so a later change is seen without another
 * call; others set a status bit or flag. The settings object is shared by the whole process, so
 * the tests put back what they change where later tests depend on it.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "gpu/shim/base/settings.h"
#include "gpu/shim/velmoraportgpu.h"

namespace {

// The export reads the current amount from byte 488 of the object it is given, so a zeroed block
// with that one field filled is enough.
f32 gain(f32 current, f32 new_amount) {
    alignas(8) u8 object[512] = {};
    std::memcpy(object + 488, &current, sizeof(current));
    return velmoraport_orbs_gain(object, new_amount);
}

TEST(HookExports, CheatFlagsAndStatus) {
    auto& v = *VelmoraSettings::Get();
    EXPECT_EQ(velmoraport_cheat_flag(7), nullptr);
    for (u32 i = 0; i < 7; ++i) {
        // The pointer leads to the setting itself: it is taken once, and both later assignments
        // are read through it.
        u8* flag = velmoraport_cheat_flag(i);
        ASSERT_NE(flag, nullptr);
        v.cheats[i] = true;
        EXPECT_EQ(*flag, 1) << i;
        v.cheats[i] = false;
        EXPECT_EQ(*flag, 0) << i;
    }
    v.cheat_hooks = 0;
    // Valid indices are 0 to 6. Both 7 and 32 must leave the bits alone; 32 would also be too
    // large a shift for a 32-bit value.
    velmoraport_cheat_status(7);
    velmoraport_cheat_status(32);
    EXPECT_EQ(v.cheat_hooks.load(), 0u);
    velmoraport_cheat_status(2);
    velmoraport_cheat_status(6);
    // Bit 2 is 0x04 and bit 6 is 0x40, together 0x44.
    EXPECT_EQ(v.cheat_hooks.load(), 0x44u);
    v.cheat_hooks = 0;
}

TEST(HookExports, OrbGainScalesOnlyGains) {
    auto& v = *VelmoraSettings::Get();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    struct Case {
        f32 multiplier, current, new_amount, expected;
    };
    // A rise is multiplied, a fall is not: 100 to 150 at 2 gives 100 + 50 * 2 = 200, while 100 to
    // 80 stays 80. A multiplier of 1000 acts as 100 and one of 0 acts as 0.1, so 0 to 100 gives
    // 10. With a multiplier or current amount that is not finite, the new amount passes unchanged.
    const Case cases[] = {
        {2.0f, 100.0f, 150.0f, 200.0f},  {2.0f, 100.0f, 80.0f, 80.0f},
        {2.0f, 100.0f, 100.0f, 100.0f},  {1000.0f, 0.0f, 1.0f, 100.0f},
        {0.0f, 0.0f, 100.0f, 10.0f},     {nan, 10.0f, 20.0f, 20.0f},
        {inf, 10.0f, 20.0f, 20.0f},      {2.0f, inf, 20.0f, 20.0f},
    };
    for (const Case& c : cases) {
        v.red_orb_multiplier = c.multiplier;
        EXPECT_EQ(gain(c.current, c.new_amount), c.expected)
            << c.multiplier << " " << c.current << " -> " << c.new_amount;
    }
    v.red_orb_multiplier = 2.0f;
    EXPECT_TRUE(std::isnan(gain(1.0f, nan)));

    // The orbs cheat, installed and on, keeps the game's own value.
    v.cheats[4] = true;
    // The cheat needs both its switch and status bit 4 before it turns the scaling off. Either one
    // alone leaves the result at 200.
    EXPECT_EQ(gain(100.0f, 150.0f), 200.0f); // on but not installed
    velmoraport_cheat_status(4);
    EXPECT_EQ(gain(100.0f, 150.0f), 150.0f);
    v.cheats[4] = false;
    EXPECT_EQ(gain(100.0f, 150.0f), 200.0f);
    v.cheat_hooks = 0;
    v.red_orb_multiplier = 1.0f;
}

TEST(HookExports, AddressesAndStatusFlags) {
    auto& v = *VelmoraSettings::Get();
    EXPECT_EQ(velmoraport_damage_multiplier(false), reinterpret_cast<f32*>(&v.damage_dealt));
    EXPECT_EQ(velmoraport_damage_multiplier(true), reinterpret_cast<f32*>(&v.damage_taken));
    EXPECT_EQ(velmoraport_orb_pickup_multiplier(0), reinterpret_cast<f32*>(&v.green_orb_multiplier));
    EXPECT_EQ(velmoraport_orb_pickup_multiplier(1), reinterpret_cast<f32*>(&v.blue_orb_multiplier));
    EXPECT_EQ(velmoraport_orb_pickup_multiplier(2), reinterpret_cast<f32*>(&v.gold_orb_multiplier));
    // An index other than 0 and 1 falls to gold, here 2 and -1.
    EXPECT_EQ(velmoraport_orb_pickup_multiplier(-1), reinterpret_cast<f32*>(&v.gold_orb_multiplier));
    v.damage_taken = 3.5f;
    EXPECT_EQ(*velmoraport_damage_multiplier(true), 3.5f);
    v.damage_taken = 1.0f;
    EXPECT_EQ(*velmoraport_auto_qte_flag(), false);
    v.auto_qte = true;
    EXPECT_EQ(*velmoraport_auto_qte_flag(), true);
    v.auto_qte = false;

    EXPECT_EQ(velmoraport_actor_slots_address(), velmoraport_actor_slots);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(velmoraport_actor_slots) % 8, 0u);

    velmoraport_orbs_status(true);
    // The first argument is the damage hook and the second the pickup hook. Giving them different
    // values would expose a swap.
    velmoraport_stat_multipliers_status(false, true);
    velmoraport_actor_status(true);
    velmoraport_qte_status(true);
    EXPECT_TRUE(v.orbs_hook && !v.damage_hook && v.pickup_hook && v.actor_hook && v.qte_hook);
    velmoraport_orbs_status(false);
    velmoraport_stat_multipliers_status(false, false);
    velmoraport_actor_status(false);
    velmoraport_qte_status(false);
}

TEST(HookExports, EngineFpsGlobalsFollowTheChosenRate) {
    auto& v = *VelmoraSettings::Get();
    f32 target = 30.0f;
    s32 rate = 30;
    velmoraport_engine_fps_globals(&target, &rate);
    EXPECT_EQ(v.game_fps_target.load(), &target);
    EXPECT_EQ(v.game_fps_rate.load(), &rate);
    v.engine_fps_cap = 120;
    // Choosing 60 stores 59.94 in the float target but the whole number 60 in the rate.
    v.engine_fps = 60;
    VelmoraSettings::SyncEngineFps();
    EXPECT_EQ(target, 59.94f);
    EXPECT_EQ(rate, 60);
    // The two variables end with this test, so their addresses are withdrawn first.
    velmoraport_engine_fps_globals(nullptr, nullptr);
    v.engine_fps = 120;
}

} // namespace
