#pragma once

// Every entry point of the video output library as the game imports it: X(name, NID), in
// registration order; three functions are bound to two NIDs each.
#define VIDEOOUT_ROWS(X) \
    X(sceVideoOutGetFlipStatus, "SbU3dwp80lQ") \
    X(sceVideoOutSubmitFlip, "U46NwOiJpys") \
    X(sceVideoOutRegisterBuffers, "w3BY+tAEiQY") \
    X(sceVideoOutAddFlipEvent, "HXzjK9yI30k") \
    X(sceVideoOutAddVblankEvent, "Xru92wHJRmg") \
    X(sceVideoOutSetFlipRate, "CBiu4mCE1DA") \
    X(sceVideoOutSetBufferAttribute, "i6-sR91Wt-4") \
    X(sceVideoOutGetResolutionStatus, "6kPnj51T62Y") \
    X(sceVideoOutGetResolutionStatus, "8XGijEoThE0") \
    X(sceVideoOutAddVblankEvent, "Ek+VR4lcJQI") \
    X(sceVideoOutOpen, "Up36PTk687E") \
    X(sceVideoOutIsFlipPending, "zgXifHT9ErY") \
    X(sceVideoOutUnregisterBuffers, "N5KDtkIjjJ4") \
    X(sceVideoOutGetBufferLabelAddress, "OcQybQejHEY") \
    X(sceVideoOutClose, "uquVH4-Du78") \
    X(sceVideoOutGetVblankStatus, "1FZBKy8HeNU") \
    X(sceVideoOutGetVblankStatus, "d1AjT2uZJn0") \
    X(sceVideoOutGetDeviceCapabilityInfo, "kGVLc3htQE8") \
    X(sceVideoOutWaitVblank, "j6RaAUlaLv0") \
    X(sceVideoOutGetEventId, "U2JJtSqNKZI") \
    X(sceVideoOutGetEventData, "rWUTcKdkUzQ") \
    X(sceVideoOutGetEventCount, "Mt4QHHkxkOc") \
    X(sceVideoOutColorSettingsSetGamma, "DYhhWbJSeRg") \
    X(sceVideoOutAdjustColor, "pv9CI5VC+R0") \
    X(sceVideoOutDeleteFlipEvent, "-Ozn0F1AFRg") \
    X(sceVideoOutDeleteVblankEvent, "oNOQn3knW6s") \
    X(sceVideoOutModeSetAny_, "pjkDsgxli6c") \
    X(sceVideoOutConfigureOutputMode_, "N1bEoJ4SRw4") \
    X(sceVideoOutSetWindowModeMargins, "MTxxrOCeSig") \
    X(sceVideoOutSubmitChangeBufferAttribute, "IOdgHlCGU-k") \

