/*
 * Drives one queue through register, wait, trigger, unregister and destroy, checking each answer
 * before the next step relies on it. Both interfaces act on the same kind of handle: the queue
 * made by the POSIX call is destroyed with the kernel call. The checks depend on their order,
 * since each wait expects just what the earlier steps left pending.
 */
#include "title.h"
#include "tests/equeue_nids.h"

// Creates a kernel event queue, adds a user and a timer event, waits, triggers, deletes, then
// does the same through the POSIX queue calls; exits 53 when every answer was as expected, else
// with the number of the first check that failed.

struct Timespec {
    long sec;
    long nsec;
};

#define FILTER_TIMER (-7)
#define FILTER_USER (-11)
#define TIMED_OUT 0x8002003C
#define BAD_HANDLE 0x80020009

int sceKernelDeleteEqueue(long handle);
int sceKernelAddUserEvent(long handle, int id) IMPORT_sceKernelAddUserEvent;
int sceKernelTriggerUserEvent(long handle, int id, void* udata) IMPORT_sceKernelTriggerUserEvent;
int sceKernelDeleteUserEvent(long handle, int id) IMPORT_sceKernelDeleteUserEvent;
int sceKernelAddTimerEvent(long handle, int id, unsigned microseconds, void* udata)
    IMPORT_sceKernelAddTimerEvent;
int sceKernelDeleteTimerEvent(long handle, int id) IMPORT_sceKernelDeleteTimerEvent;
int sceKernelGetEventFilter(const struct Event* event) IMPORT_sceKernelGetEventFilter;
unsigned long sceKernelGetEventData(const struct Event* event) IMPORT_sceKernelGetEventData;
void* sceKernelGetEventUserData(const struct Event* event) IMPORT_sceKernelGetEventUserData;
int posix_kqueue(void) IMPORT_kqueue;
int posix_kevent(int handle, const struct Event* changes, unsigned long change_count,
                 struct Event* events, unsigned long capacity, const struct Timespec* timeout)
    IMPORT_kevent;

// The index of the record with this ident and filter, or -1.
static int find(const struct Event* events, int count, unsigned long ident, int filter) {
    // A wait may return several records, so the wanted one is searched for by both keys instead of
    // being assumed first.
    for (int i = 0; i < count; ++i) {
        if (events[i].ident == ident && sceKernelGetEventFilter(&events[i]) == filter) {
            return i;
        }
    }
    return -1;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    // Only the addresses of these two marks matter: they show which registration or trigger a
    // returned record came from.
    static int timer_mark;
    static int user_mark;
    struct Event events[4];
    int count = -1;
    long queue = 0;
    expect(sceKernelCreateEqueue(&queue, "title queue") == 0 && queue >= 0x40000);
    expect(sceKernelAddUserEvent(queue, 1) == 0);
    expect(sceKernelAddTimerEvent(queue, 2, 5000, &timer_mark) == 0);

    // Only the timer is due.
    expect(sceKernelWaitEqueue(queue, events, 4, &count, 0) == 0 && count == 1);
    expect(events[0].ident == 2 && sceKernelGetEventFilter(&events[0]) == FILTER_TIMER);
    expect(sceKernelGetEventData(&events[0]) >= 1 &&
           sceKernelGetEventUserData(&events[0]) == &timer_mark);

    expect(sceKernelTriggerUserEvent(queue, 1, &user_mark) == 0);
    unsigned timeout = 1000000;
    // The timer is still registered and may have fired again, so its record can accompany the user
    // event and the count is only bounded from below.
    expect(sceKernelWaitEqueue(queue, events, 4, &count, &timeout) == 0 && count >= 1);
    const int user = find(events, count, 1, FILTER_USER);
    expect(user >= 0 && sceKernelGetEventUserData(&events[user]) == &user_mark);

    // With both sources gone nothing can become pending, so the zero timeout below must report a
    // time-out and set count to 0.
    expect(sceKernelDeleteTimerEvent(queue, 2) == 0 && sceKernelDeleteUserEvent(queue, 1) == 0);
    timeout = 0;
    expect((unsigned)sceKernelWaitEqueue(queue, events, 4, &count, &timeout) == TIMED_OUT &&
           count == 0);
    expect(sceKernelDeleteEqueue(queue) == 0);
    expect((unsigned)sceKernelDeleteEqueue(queue) == BAD_HANDLE);

    const int kq = posix_kqueue();
    // The new handle must follow the deleted one, so handles come from one sequence and are not
    // reused.
    expect(kq == queue + 1);
    // Both records name ident 7: the first registers the event, the second fires it with
    // user_mark. One call applies them in order and then collects the single resulting event.
    const struct Event changes[2] = {{7, FILTER_USER, 0x0001, 0, 0, 0},
                                     {7, FILTER_USER, 0, 0x01000000, 0, &user_mark}};
    const struct Timespec limit = {1, 0};
    expect(posix_kevent(kq, changes, 2, events, 4, &limit) == 1);
    expect(events[0].ident == 7 && events[0].udata == &user_mark);
    expect(sceKernelDeleteEqueue(kq) == 0);
    // On the deleted handle the POSIX call answers -1, not a kernel error code.
    expect(posix_kevent(kq, 0, 0, events, 4, &limit) == -1);
    exit(53);
}
