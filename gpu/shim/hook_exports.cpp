// Where the runtime's game hooks find the live switches and multipliers, and what they report
// back as installed. Generated code reads these fields raw through the returned addresses.

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/export.h"
#include "gpu/shim/base/settings.h"
#include "gpu/shim/velmoraportgpu.h"

// The addresses returned below are cast to plain byte, bool and float pointers, which needs
// atomics that hold the bare value and no lock.
static_assert(sizeof(std::atomic<bool>) == 1 && std::atomic<bool>::is_always_lock_free,
              "hooks read switch bytes raw");
static_assert(sizeof(std::atomic<f32>) == 4 && std::atomic<f32>::is_always_lock_free,
              "hooks read multiplier floats raw");

namespace {

constexpr u32 kCheatCount = 7;
constexpr u32 kOrbsCheat = 4;
// Byte offset of the current amount, an f32, inside the object passed to velmoraport_orbs_gain.
constexpr u64 kOrbCountOffset = 488;

VelmoraSettings::Values& values() {
    return *VelmoraSettings::Get();
}

} // namespace

alignas(32) u8 velmoraport_actor_slots[64] = {};

VELMORA_EXPORT u8* velmoraport_cheat_flag(u32 index) {
    if (index >= kCheatCount) {
        return nullptr;
    }
    return reinterpret_cast<u8*>(&values().cheats[index]);
}

VELMORA_EXPORT void velmoraport_cheat_status(u32 index) {
    if (index < kCheatCount) {
        // Sets one bit and keeps the rest, so hooks can report in any order. Index 4 sets 0x10,
        // the bit velmoraport_orbs_gain tests.
        values().cheat_hooks.fetch_or(1u << index);
    }
}

VELMORA_EXPORT void velmoraport_orbs_status(bool installed) {
    values().orbs_hook.exchange(installed);
}

// Returns the amount to store. It must run before the game stores new_amount, because the gain is
// measured against the amount still in the object.
VELMORA_EXPORT f32 velmoraport_orbs_gain(void* game_object, f32 new_amount) {
    VelmoraSettings::Values& v = values();
    f32 current;
    std::memcpy(&current, static_cast<const u8*>(game_object) + kOrbCountOffset, sizeof(current));
    // With the orbs cheat both installed and switched on, the amount passes through unscaled.
    if ((v.cheat_hooks.load() & (1u << kOrbsCheat)) != 0 && v.cheats[kOrbsCheat].load()) {
        return new_amount;
    }
    // Only increases are scaled; spending, an unchanged amount and non-finite values pass through.
    if (!std::isfinite(current) || !std::isfinite(new_amount) || !(new_amount > current)) {
        return new_amount;
    }
    f32 m = v.red_orb_multiplier.load();
    m = std::isfinite(m) ? std::clamp(m, 0.1f, 100.0f) : 1.0f;
    const double gain = static_cast<double>(new_amount) - static_cast<double>(current);
    // Scales the gain, not the total: from 100 to 150 with a multiplier of 2 gives 200.
    return static_cast<f32>(static_cast<double>(current) + gain * static_cast<double>(m));
}

VELMORA_EXPORT f32* velmoraport_damage_multiplier(bool taken) {
    return reinterpret_cast<f32*>(taken ? &values().damage_taken : &values().damage_dealt);
}

// Any kind other than 0 or 1 selects gold, so the result is not null.
VELMORA_EXPORT f32* velmoraport_orb_pickup_multiplier(int kind) {
    VelmoraSettings::Values& v = values();
    std::atomic<f32>* field = kind == 0   ? &v.green_orb_multiplier
                              : kind == 1 ? &v.blue_orb_multiplier
                                          : &v.gold_orb_multiplier;
    return reinterpret_cast<f32*>(field);
}

VELMORA_EXPORT void velmoraport_stat_multipliers_status(bool damage_hook, bool pickup_hook) {
    values().damage_hook.exchange(damage_hook);
    values().pickup_hook.exchange(pickup_hook);
}

VELMORA_EXPORT void* velmoraport_actor_slots_address() {
    return velmoraport_actor_slots;
}

VELMORA_EXPORT void velmoraport_actor_status(bool installed) {
    values().actor_hook.exchange(installed);
}

VELMORA_EXPORT bool* velmoraport_auto_qte_flag() {
    return reinterpret_cast<bool*>(&values().auto_qte);
}

VELMORA_EXPORT void velmoraport_qte_status(bool installed) {
    values().qte_hook.exchange(installed);
}

VELMORA_EXPORT void velmoraport_engine_fps_globals(f32* target, s32* rate) {
    // The rate pointer is published first, so a reader that sees the new target also finds the
    // rate.
    values().game_fps_rate.exchange(rate);
    values().game_fps_target.exchange(target);
}
