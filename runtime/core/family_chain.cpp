#include "runtime/core/family_chain.h"

#include "runtime/core/clocks.h"
#include "runtime/core/kernel.h"
#include "runtime/core/memory.h"
#include "runtime/core/mutex.h"
#include "runtime/core/rtc.h"
#include "runtime/core/sync_objects.h"
#include "runtime/core/thread.h"

// A family joins by adding its function at its place in these orders:
// resolvers: mutex, thread, content, time, sema, rwlock, memory, kernel, services, offline, ajm,
//            videodec, audio, pad, rtc, savedata, file;
// reports:   thread, mutex, rwlock, sema, content, memory, ajm, audio, pad, savedata, file.

const FamilyResolveFn family_resolvers[] = {
    runtime_mutex_resolve,
    runtime_thread_resolve,
    runtime_time_resolve,
    runtime_sema_resolve,
    runtime_rwlock_resolve,
    runtime_memory_resolve,
    runtime_kernel_resolve,
    runtime_rtc_resolve,
    nullptr,
};

const FamilyReportFn family_reports[] = {
    runtime_thread_report,
    runtime_mutex_report,
    runtime_rwlock_report,
    runtime_sema_report,
    runtime_memory_report,
    nullptr,
};
