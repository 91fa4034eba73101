#pragma once

// Every entry point of the kernel event queues as the game imports it: X(name, NID, library), in
// registration order.
#define EQUEUE_ROWS(X) \
    X(posix_kqueue, "nh2IFMgKTv8", "libScePosix") \
    X(posix_kevent, "RW-GEfpnsqg", "libScePosix") \
    X(sceKernelCreateEqueue, "D0OdFMjp46I", "libkernel") \
    X(sceKernelDeleteEqueue, "jpFjmgAC5AE", "libkernel") \
    X(sceKernelWaitEqueue, "fzyMKs9kim0", "libkernel") \
    X(sceKernelGetEventUserData, "vz+pg2zdopI", "libkernel") \
    X(sceKernelAddUserEvent, "4R6-OvI2cEA", "libkernel") \
    X(sceKernelAddUserEventEdge, "WDszmSbWuDk", "libkernel") \
    X(sceKernelAddHRTimerEvent, "R74tt43xP6k", "libkernel") \
    X(sceKernelDeleteHRTimerEvent, "J+LF6LwObXU", "libkernel") \
    X(sceKernelAddTimerEvent, "57ZK+ODEXWY", "libkernel") \
    X(sceKernelDeleteTimerEvent, "YWQFUyXIVdU", "libkernel") \
    X(sceKernelTriggerUserEvent, "F6e0kwo4cnk", "libkernel") \
    X(sceKernelDeleteUserEvent, "LJDwdSNTnDg", "libkernel") \
    X(sceKernelGetEventId, "mJ7aghmgvfc", "libkernel") \
    X(sceKernelGetEventFilter, "23CPPI1tyBY", "libkernel") \
    X(sceKernelGetEventData, "kwGyyjohI50", "libkernel") \

