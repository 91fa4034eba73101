#include "runtime/core/family_chain.h"

#include "runtime/core/clocks.h"
#include "runtime/core/kernel.h"
#include "runtime/core/memory.h"
#include "runtime/core/mutex.h"
#include "runtime/core/rtc.h"
#include "runtime/core/sync_objects.h"
#include "runtime/core/thread.h"
#include "runtime/services/ajm.h"
#include "runtime/services/audio_out.h"
#include "runtime/services/content.h"
#include "runtime/services/file.h"
#include "runtime/services/network.h"
#include "runtime/services/pad.h"
#include "runtime/services/savedata.h"
#include "runtime/services/system.h"
#include "runtime/services/videodec.h"

// A family joins by adding its function at its place in these orders:
// resolvers: mutex, thread, content, time, sema, rwlock, memory, kernel, services, offline, ajm,
//            videodec, audio, pad, rtc, savedata, file;
// reports:   thread, mutex, rwlock, sema, content, memory, ajm, audio, pad, savedata, file.

const FamilyResolveFn family_resolvers[] = {
    runtime_mutex_resolve,
    runtime_thread_resolve,
    runtime_content_resolve,
    runtime_time_resolve,
    runtime_sema_resolve,
    runtime_rwlock_resolve,
    runtime_memory_resolve,
    runtime_kernel_resolve,
    runtime_services_resolve,
    runtime_offline_resolve,
    runtime_ajm_resolve,
    runtime_videodec_resolve,
    runtime_audio_resolve,
    runtime_pad_resolve,
    runtime_rtc_resolve,
    runtime_savedata_resolve,
    runtime_file_resolve,
    nullptr,
};

const FamilyReportFn family_reports[] = {
    runtime_thread_report,
    runtime_mutex_report,
    runtime_rwlock_report,
    runtime_sema_report,
    runtime_content_report,
    runtime_memory_report,
    runtime_ajm_report,
    runtime_audio_report,
    runtime_pad_report,
    runtime_savedata_report,
    runtime_file_report,
    nullptr,
};
