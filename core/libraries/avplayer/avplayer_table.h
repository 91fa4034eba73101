#pragma once

// Every entry point of the movie player as the game imports it: X(name, NID), in registration
// order.
#define AVPLAYER_ROWS(X) \
    X(sceAvPlayerAddSource, "KMcEa+rHsIo") \
    X(sceAvPlayerAddSourceEx, "x8uvuFOPZhU") \
    X(sceAvPlayerChangeStream, "buMCiJftcfw") \
    X(sceAvPlayerClose, "NkJwDzKmIlw") \
    X(sceAvPlayerCurrentTime, "wwM99gjFf1Y") \
    X(sceAvPlayerDisableStream, "BOVKAzRmuTQ") \
    X(sceAvPlayerEnableStream, "ODJK2sn9w4A") \
    X(sceAvPlayerGetAudioData, "Wnp1OVcrZgk") \
    X(sceAvPlayerGetStreamInfo, "d8FcbzfAdQw") \
    X(sceAvPlayerGetVideoData, "o3+RWnHViSg") \
    X(sceAvPlayerGetVideoDataEx, "JdksQu8pNdQ") \
    X(sceAvPlayerInit, "aS66RI0gGgo") \
    X(sceAvPlayerInitEx, "o9eWRkSL+M4") \
    X(sceAvPlayerIsActive, "UbQoYawOsfY") \
    X(sceAvPlayerJumpToTime, "XC9wM+xULz8") \
    X(sceAvPlayerPause, "9y5v+fGN4Wk") \
    X(sceAvPlayerPostInit, "HD1YKVU26-M") \
    X(sceAvPlayerResume, "w5moABNwnRY") \
    X(sceAvPlayerSetAvSyncMode, "k-q+xOxdc3E") \
    X(sceAvPlayerSetLogCallback, "eBTreZ84JFY") \
    X(sceAvPlayerSetLooping, "OVths0xGfho") \
    X(sceAvPlayerSetTrickSpeed, "av8Z++94rs0") \
    X(sceAvPlayerStart, "ET4Gr-Uu07s") \
    X(sceAvPlayerStop, "ZC17w3vB5Lo") \
    X(sceAvPlayerStreamCount, "hdTyRzCXQeQ") \
    X(sceAvPlayerVprintf, "yN7Jhuv8g24") \

