#pragma once

// Small symbols drawn with ImGui's draw list, one per platform symbol the views name.

#include <imgui.h>

namespace Launcher::Interface {

enum class Icon {
    none,
    flame,              // flame.fill
    play,               // play.fill
    gears,              // gearshape.2.fill
    stop,               // stop.fill
    xmarkOctagon,       // xmark.octagon.fill
    globe,              // globe
    checkmark,          // checkmark
    cpu,                // cpu
    sparkles,           // sparkles
    shippingbox,        // shippingbox.fill
    opticalDisc,        // opticaldiscdrive.fill
    display,            // display
    gameController,     // gamecontroller.fill
    keyboard,           // keyboard / keyboard.fill
    exclamationCircle,  // exclamationmark.circle.fill
    checkmarkCircle,    // checkmark.circle.fill
    clockArrow,         // clock.arrow.circlepath
    folder,             // the folder chooser's rows
    exclamationTriangle, // exclamationmark.triangle(.fill)
    lightbulb,          // lightbulb.fill
    infoCircle,         // info.circle
};

// Draws `icon` in a square of `size` pixels whose top-left corner is `pos`.
void drawIcon(ImDrawList* list, Icon icon, ImVec2 pos, float size, ImU32 color);

} // namespace Launcher::Interface
