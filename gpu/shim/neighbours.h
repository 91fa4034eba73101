#pragma once

// Entry points of the renderer, overlay and HLE libraries that the shell calls. They are weak
// references: each is null until the library that owns it is linked in, and callers test for
// that, so the shell works on its own.

#include <string>
#include <vector>

#include "common/types.h"
#include "gpu/shim/velmoraport_png.h"


namespace VelmoraOverlay {
struct Trophy {
    s32 id = 0;
    std::string name;
    std::string detail;
    std::vector<u8> icon_png;
};
// texts: the nine trophy-list labels, an empty one keeps the built-in label.
void SetupTrophies(std::vector<std::string> texts, std::vector<Trophy> trophies,
                   const u32* unlock_mask) __attribute__((weak));
void ToastTrophy(const std::string& title, const std::string& detail, std::vector<u8> icon_png)
    __attribute__((weak));
} // namespace VelmoraOverlay
