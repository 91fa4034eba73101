#include "runtime/core/family_chain.h"

#include "runtime/core/memory.h"
#include "runtime/core/thread.h"
#include "runtime/services/content.h"
#include "runtime/services/file.h"
#include "runtime/services/savedata.h"

// A family joins by adding its function at its place in these orders:
// resolvers: mutex, thread, content, time, sema, rwlock, memory, kernel, services, offline, ajm,
//            videodec, audio, pad, rtc, savedata, file;
// reports:   thread, mutex, rwlock, sema, content, memory, ajm, audio, pad, savedata, file.

const FamilyResolveFn family_resolvers[] = {
    runtime_thread_resolve,
    runtime_content_resolve,
    runtime_memory_resolve,
    runtime_savedata_resolve,
    runtime_file_resolve,
    nullptr,
};

const FamilyReportFn family_reports[] = {
    runtime_thread_report,
    runtime_content_report,
    runtime_memory_report,
    runtime_savedata_report,
    runtime_file_report,
    nullptr,
};
