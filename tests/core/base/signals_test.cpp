/*
 * Checks that an access fault is offered to handlers from the lowest priority number up, until one
 * returns true. The handlers log their calls in a shared list, which is cleared before each case.
 */
#include <vector>

#include <gtest/gtest.h>

#include "core/base/signals.h"

namespace {

std::vector<int> g_calls;

bool First(void*, void* address) {
    g_calls.push_back(1);
    return address == reinterpret_cast<void*>(1);
}
bool Second(void*, void* address) {
    g_calls.push_back(2);
    return address == reinterpret_cast<void*>(2);
}
// Would resolve any fault, so the unresolved case for address 3 proves it was dropped.
bool SamePriority(void*, void*) {
    g_calls.push_back(3);
    return true;
}

TEST(SignalDispatch, OffersFaultsInPriorityOrder) {
    auto* dispatch = Core::SignalDispatch::Instance();
    // With no handler the fault stays unresolved. This has to come first, since the dispatcher is
    // a process-wide instance and keeps what is registered below.
    EXPECT_FALSE(dispatch->DispatchAccessViolation(nullptr, nullptr));

    dispatch->RegisterAccessFaultHandler(Second, 1);
    dispatch->RegisterAccessFaultHandler(First, 0);
    dispatch->RegisterAccessFaultHandler(SamePriority, 1); // dropped: priority 1 is taken

    struct Case {
        uintptr_t address;
        bool resolved;
        std::vector<int> calls;
    };
    const Case cases[] = {
        {1, true, {1}},
        {2, true, {1, 2}},
        {3, false, {1, 2}},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        EXPECT_EQ(dispatch->DispatchAccessViolation(nullptr, reinterpret_cast<void*>(c.address)),
                  c.resolved);
        EXPECT_EQ(g_calls, c.calls) << c.address;
    }
}

} // namespace
