#include "runtime/services/pad.h"

#include <cstdio>

#include <SDL.h>

namespace {

struct FaceLabels {
    const char* south;
    const char* east;
    const char* west;
    const char* north;
};

// SDL2 has no face-button label query; the labels follow from the controller family.
FaceLabels face_labels(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return {"cross", "circle", "square", "triangle"};
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return {"b", "a", "y", "x"};
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE:
    case SDL_CONTROLLER_TYPE_VIRTUAL:
    case SDL_CONTROLLER_TYPE_AMAZON_LUNA:
    case SDL_CONTROLLER_TYPE_GOOGLE_STADIA:
    case SDL_CONTROLLER_TYPE_NVIDIA_SHIELD:
        return {"a", "b", "x", "y"};
    default:
        return {"unknown", "unknown", "unknown", "unknown"};
    }
}

const char* type_name(SDL_GameControllerType type) {
    switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360:
        return "xbox360";
    case SDL_CONTROLLER_TYPE_XBOXONE:
        return "xboxone";
    case SDL_CONTROLLER_TYPE_PS3:
        return "ps3";
    case SDL_CONTROLLER_TYPE_PS4:
        return "ps4";
    case SDL_CONTROLLER_TYPE_PS5:
        return "ps5";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
        return "switchpro";
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return "joyconpair";
    case SDL_CONTROLLER_TYPE_VIRTUAL:
        return "virtual";
    case SDL_CONTROLLER_TYPE_AMAZON_LUNA:
        return "amazonluna";
    case SDL_CONTROLLER_TYPE_GOOGLE_STADIA:
        return "stadia";
    case SDL_CONTROLLER_TYPE_NVIDIA_SHIELD:
        return "shield";
    default:
        return "unknown";
    }
}

SDL_GameController* first_gamepad() {
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_IsGameController(i)) {
            if (SDL_GameController* pad = SDL_GameControllerOpen(i)) {
                return pad;
            }
        }
    }
    return nullptr;
}

} // namespace

extern "C" int runtime_pad_describe() {
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        std::printf("Gamepad: none\n");
        return 0;
    }
    SDL_GameController* pad = nullptr;
    for (int attempt = 0; attempt < 30 && pad == nullptr; ++attempt) {
        SDL_GameControllerUpdate();
        pad = first_gamepad();
        if (pad == nullptr) {
            SDL_Delay(10);
        }
    }
    int found = 0;
    if (pad != nullptr) {
        const SDL_GameControllerType type = SDL_GameControllerGetType(pad);
        const FaceLabels labels = face_labels(type);
        const char* name = SDL_GameControllerName(pad);
        std::printf("Gamepad: type=%s south=%s east=%s west=%s north=%s name=%s\n",
                    type_name(type), labels.south, labels.east, labels.west, labels.north,
                    name ? name : "");
        SDL_GameControllerClose(pad);
        found = 1;
    } else {
        std::printf("Gamepad: none\n");
    }
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    return found;
}
