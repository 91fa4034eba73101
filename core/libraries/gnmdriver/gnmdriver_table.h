/*
 * Describes the library's exported entry points as data, so that registration and canned replies
 * can come from one list. Each row of GNMDRIVER_ROWS ties a function name to its import id, its
 * library and a Family, and the X passed in decides what a row expands to. For a row that only
 * answers, the Family goes through AnswerOf, which gives the log level, log text, return value and
 * whether there is a return value. Nothing here holds state at run time. An expansion that defines
 * one function per row has to allow for the names listed under two libraries, or it defines the
 * same function twice.
 */
#pragma once

#include "common/logging/log.h"
#include "common/types.h"

namespace Libraries::GnmDriver {

// How an entry point that only answers behaves; Own rows do more.
enum class Family { Own, A, B, C, D, E, F, G, H, I, J, K, L };

// One canned reply in full: what to log and what to hand back. It is a plain aggregate that
// AnswerOf fills by position, so the order of the members is part of the contract: level, text,
// result, returns. Moving a member means changing each braced list below. It owns nothing and can
// be copied freely, also during compilation.
struct FixedAnswerOf {
    // Family A is the one answer at err; the others use trace. With trace filtered out of the log,
    // calls to A rows can still be seen while the rest go quiet.
    Common::Log::Level level;
    // Points to a string literal, which lives as long as the program, so there is nothing to free.
    // The text doesn't name the function called; code that logs it has to supply the name if the
    // log is to tell rows apart.
    const char* text;
    // Kept unsigned because several answers have the top bit set. A literal such as 0x80D13FFF
    // doesn't fit s32, and putting it in a signed member through these braces would be a narrowing
    // error. Read as s32, those answers are negative: 0x80000000 becomes -2147483648. The codes in
    // gnmdriver.h are cast to s32 for the same reason.
    u32 result;
    // When this is false, result is only a filler 0 and has no meaning. Test this member before
    // using result, since a 0 there looks just like the real 0 of families A and C.
    bool returns; // J and K return nothing
};

// Maps a family to its reply by a plain switch, with no state and no side effects; logging and
// returning are left to the caller. Being constexpr, it can be evaluated while compiling, so the
// returns member can choose between a void and a value-returning function. It is also implicitly
// inline, so several source files can include this header. For example, AnswerOf(Family::H) gives
// trace, "called", 0xFFFFFFFF and true.
constexpr FixedAnswerOf AnswerOf(Family family) {
    using Level = Common::Log::Level;
    // There is no default label, so a compiler with switch warnings on can point out a family that
    // was added to the enum but not here. Without a case, a new family falls to the last return
    // and answers 0, just like C. An answer belongs to the whole family: changing it changes each
    // row with that letter, so to alter one entry point, change the letter in its row instead.
    switch (family) {
    // The game gets the same 0 as from family C, and only the log tells them apart. Each Func_
    // row, known by number rather than by name, is in this family, next to named ones such as
    // sceGnmDrawOpaqueAuto and sceGnmRequestFlipAndSubmitDone. The 0 doesn't mean that any work
    // was done: sceGnmComputeWaitSemaphore, for one, answers 0 and leaves the command buffer
    // untouched.
    case Family::A:
        return {Level::err, "(STUBBED) called", 0, true};
    // The largest group after A and Own includes the Debugger, Sdma, Spm and Sqtt rows and most of
    // the resource registration ones. The value equals ErrorUnknownShader in gnmdriver.h, but it
    // is written out here, so changing one doesn't change the other. As s32 it is -1897004801, so
    // a game that tests for a negative result sees a failure.
    case Family::B:
        return {Level::trace, "called", 0x8EEE00FF, true};
    // Used by the rows that begin with sceGnmDriverInternalRetrieveGnmInterface. The value is the
    // top bit alone, the lowest number an s32 can hold. A caller gets a failure and no interface,
    // as nothing is written through its arguments.
    case Family::D:
        return {Level::trace, "called", 0x80000000, true};
    // Covers validation calls that would check buffers, deliver diagnostics or register a
    // callback. Two related rows are in family C instead: sceGnmValidateOnSubmitEnabled and
    // sceGnmValidateGetVersion answer 0. A game that asks first is thus told that validation on
    // submit is off, and one that calls the validator anyway gets this code.
    case Family::E:
        return {Level::trace, "called", 0x80D13FFF, true};
    // The four sceRazorCapture rows. This agrees with sceRazorIsLoaded, a family C row that
    // answers 0: the tool is reported as not loaded, and a capture asked for anyway is refused.
    // Keep the two in step if either changes.
    case Family::F:
        return {Level::trace, "called", 0x80D1500F, true};
    // Only sceGnmDriverTriggerCapture uses this. Its code differs from that of family F in the
    // last byte alone, 01 against 0F, so the two are easy to mix up when editing.
    case Family::G:
        return {Level::trace, "called", 0x80D15001, true};
    // Only sceGnmGetDbgGcHandle uses this. All bits are set, so the game reads -1 as s32, a value
    // it can tell apart from a handle of 0.
    case Family::H:
        return {Level::trace, "called", 0xFFFFFFFF, true};
    // A real quantity rather than a status, for sceGnmGetOffChipTessellationBufferSize. 0x00800000
    // is 8 * 1024 * 1024 = 8388608. The top bit is clear, so it stays positive as s32 and can't be
    // taken for an error.
    case Family::I:
        return {Level::trace, "called", 0x00800000, true};
    // For entry points without a return value: sceGnmGpuPaDebugEnter, sceGnmGpuPaDebugLeave and
    // sceGnmRegisterGnmLiveCallbackConfig. The call is logged and has no other effect that the
    // game could notice from its result.
    case Family::J:
        return {Level::trace, "called", 0, false};
    // Differs from J only in the log text, and from A in its level and in returning nothing. The
    // one row is sceGnmFlushGarlic. A log search for the stubbed text finds both A and K, but K
    // only when trace is logged.
    case Family::K:
        return {Level::trace, "(STUBBED) called", 0, false};
    // Serves sceGnmGetGpuCoreClockFrequency, which is listed under two libraries, so both imports
    // report the same rate. The rate is fixed at 800 MHz whatever the host GPU runs at, and a game
    // that turns GPU clock ticks into time with it counts 800000 ticks as one millisecond. It fits
    // in s32, whose largest value is 2147483647.
    case Family::L:
        // The GPU core clock in Hz.
        return {Level::trace, "called", 800000000, true};
    // Many of these rows are questions, such as sceGnmDriverCaptureInProgress,
    // sceGnmDriverTraceInProgress and sceGnmIsUserPaEnabled, where 0 reads as no. For the others,
    // such as sceGnmPaHeartbeat, it reads as success.
    case Family::C:
    // Listed so that the switch names each family. The reply it leads to is a placeholder that
    // can't be told from that of C, so check for Own before using an answer: a canned 0 in place
    // of the function in gnmdriver.h would report success without doing the work. A row that moves
    // to Own needs a function of the same name there.
    case Family::Own:
        break;
    }
    // Reached through the break above and by a value outside the enum, so each path through the
    // function returns something. Keep it even if each family gets its own return in the switch:
    // an enum class can still hold a value without a name, and running off the end would be
    // undefined behaviour.
    return {Level::trace, "called", 0, true};
}

} // namespace Libraries::GnmDriver

// Every entry point of the library as the game imports it: X(name, NID, library, family), in
// registration order. Family Own rows are served by functions of gnmdriver.h; the others only
// answer (fixed_answers.cpp). Three NIDs appear twice, under two libraries, for one function.
#define GNMDRIVER_ROWS(X) \
    X(sceGnmAddEqEvent, "b0xyllnVY-I", "libSceGnmDriver", Own) \
    X(sceGnmAreSubmitsAllowed, "b08AgtPlHPg", "libSceGnmDriver", Own) \
    X(sceGnmBeginWorkload, "ihxrbsoSKWc", "libSceGnmDriver", Own) \
    X(sceGnmComputeWaitOnAddress, "ffrNQOshows", "libSceGnmDriver", Own) \
    X(sceGnmComputeWaitSemaphore, "EJapNl2+pgU", "libSceGnmDriver", A) \
    X(sceGnmCreateWorkloadStream, "5udAm+6boVg", "libSceGnmDriver", Own) \
    X(sceGnmDebuggerGetAddressWatch, "jwCEzr7uEP4", "libSceGnmDriver", B) \
    X(sceGnmDebuggerHaltWavefront, "PNf0G7gvFHQ", "libSceGnmDriver", B) \
    X(sceGnmDebuggerReadGds, "nO-tMnaxJiE", "libSceGnmDriver", B) \
    X(sceGnmDebuggerReadSqIndirectRegister, "t0HIQWnvK9E", "libSceGnmDriver", B) \
    X(sceGnmDebuggerResumeWavefront, "HsLtF4jKe48", "libSceGnmDriver", B) \
    X(sceGnmDebuggerResumeWavefrontCreation, "JRKSSV0YzwA", "libSceGnmDriver", B) \
    X(sceGnmDebuggerSetAddressWatch, "jpTMyYB8UBI", "libSceGnmDriver", B) \
    X(sceGnmDebuggerWriteGds, "MJG69Q7ti+s", "libSceGnmDriver", B) \
    X(sceGnmDebuggerWriteSqIndirectRegister, "PaFw9w6f808", "libSceGnmDriver", B) \
    X(sceGnmDebugHardwareStatus, "qpGITzPE+Zc", "libSceGnmDriver", A) \
    X(sceGnmDeleteEqEvent, "PVT+fuoS9gU", "libSceGnmDriver", Own) \
    X(sceGnmDestroyWorkloadStream, "UtObDRQiGbs", "libSceGnmDriver", Own) \
    X(sceGnmDingDong, "bX5IbRvECXk", "libSceGnmDriver", Own) \
    X(sceGnmDingDongForWorkload, "byXlqupd8cE", "libSceGnmDriver", Own) \
    X(sceGnmDisableMipStatsReport, "HHo1BAljZO8", "libSceGnmDriver", A) \
    X(sceGnmDispatchDirect, "0BzLGljcwBo", "libSceGnmDriver", Own) \
    X(sceGnmDispatchIndirect, "Z43vKp5k7r0", "libSceGnmDriver", Own) \
    X(sceGnmDispatchIndirectOnMec, "wED4ZXCFJT0", "libSceGnmDriver", Own) \
    X(sceGnmDispatchInitDefaultHardwareState, "nF6bFRUBRAU", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndex, "HlTPoZ-oY7Y", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndexAuto, "GGsn7jMTxw4", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndexIndirect, "ED9-Fjr8Ta4", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndexIndirectCountMulti, "thbPcG7E7qk", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndexIndirectMulti, "5q95ravnueg", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndexMultiInstanced, "jHdPvIzlpKc", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndexOffset, "oYM+YzfCm2Y", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndirect, "4v+otIIdjqg", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndirectCountMulti, "cUCo8OvArrw", "libSceGnmDriver", Own) \
    X(sceGnmDrawIndirectMulti, "f5QQLp9rzGk", "libSceGnmDriver", Own) \
    X(sceGnmDrawInitDefaultHardwareState, "Idffwf3yh8s", "libSceGnmDriver", Own) \
    X(sceGnmDrawInitDefaultHardwareState175, "QhnyReteJ1M", "libSceGnmDriver", Own) \
    X(sceGnmDrawInitDefaultHardwareState200, "0H2vBYbTLHI", "libSceGnmDriver", Own) \
    X(sceGnmDrawInitDefaultHardwareState350, "yb2cRhagD1I", "libSceGnmDriver", Own) \
    X(sceGnmDrawInitToDefaultContextState, "8lH54sfjfmU", "libSceGnmDriver", Own) \
    X(sceGnmDrawInitToDefaultContextState400, "im2ZuItabu4", "libSceGnmDriver", Own) \
    X(sceGnmDrawOpaqueAuto, "stDSYW2SBVM", "libSceGnmDriver", A) \
    X(sceGnmDriverCaptureInProgress, "TLV4mswiZ4A", "libSceGnmDriver", C) \
    X(sceGnmDriverInternalRetrieveGnmInterface, "ODEeJ1GfDtE", "libSceGnmDriver", D) \
    X(sceGnmDriverInternalRetrieveGnmInterfaceForGpuDebugger, "4LSXsEKPTsE", "libSceGnmDriver", D) \
    X(sceGnmDriverInternalRetrieveGnmInterfaceForGpuException, "MpncRjHNYRE", "libSceGnmDriver", D) \
    X(sceGnmDriverInternalRetrieveGnmInterfaceForHDRScopes, "EwjWGcIOgeM", "libSceGnmDriver", D) \
    X(sceGnmDriverInternalRetrieveGnmInterfaceForReplay, "3EXdrVC7WFk", "libSceGnmDriver", D) \
    X(sceGnmDriverInternalRetrieveGnmInterfaceForResourceRegistration, "P9iKqxAGeck", "libSceGnmDriver", D) \
    X(sceGnmDriverInternalRetrieveGnmInterfaceForValidation, "t-vIc5cTEzg", "libSceGnmDriver", D) \
    X(sceGnmDriverInternalVirtualQuery, "BvvO8Up88Zc", "libSceGnmDriver", C) \
    X(sceGnmDriverTraceInProgress, "R6z1xM3pW-w", "libSceGnmDriver", C) \
    X(sceGnmDriverTriggerCapture, "d88anrgNoKY", "libSceGnmDriver", G) \
    X(sceGnmEndWorkload, "Fa3x75OOLRA", "libSceGnmDriver", Own) \
    X(sceGnmFindResourcesPublic, "4Mv9OXypBG8", "libSceGnmDriver", B) \
    X(sceGnmFlushGarlic, "iBt3Oe00Kvc", "libSceGnmDriver", K) \
    X(sceGnmGetCoredumpAddress, "GviyYfFQIkc", "libSceGnmDriver", A) \
    X(sceGnmGetCoredumpMode, "meiO-5ZCVIE", "libSceGnmDriver", A) \
    X(sceGnmGetCoredumpProtectionFaultTimestamp, "O-7nHKgcNSQ", "libSceGnmDriver", A) \
    X(sceGnmGetDbgGcHandle, "bSJFzejYrJI", "libSceGnmDriver", H) \
    X(sceGnmGetDebugTimestamp, "pd4C7da6sEg", "libSceGnmDriver", A) \
    X(sceGnmGetEqEventType, "UoYY0DWMC0U", "libSceGnmDriver", Own) \
    X(sceGnmGetEqTimeStamp, "H7-fgvEutM0", "libSceGnmDriver", A) \
    X(sceGnmGetGpuBlockStatus, "oL4hGI1PMpw", "libSceGnmDriver", C) \
    X(sceGnmGetGpuCoreClockFrequency, "Fwvh++m9IQI", "libSceGnmDriver", L) \
    X(sceGnmGetGpuInfoStatus, "tZCSL5ulnB4", "libSceGnmDriver", C) \
    X(sceGnmGetLastWaitedAddress, "iFirFzgYsvw", "libSceGnmDriver", C) \
    X(sceGnmGetNumTcaUnits, "KnldROUkWJY", "libSceGnmDriver", A) \
    X(sceGnmGetOffChipTessellationBufferSize, "FFVZcCu3zWU", "libSceGnmDriver", I) \
    X(sceGnmGetOwnerName, "QJjPjlmPAL0", "libSceGnmDriver", B) \
    X(sceGnmGetPhysicalCounterFromVirtualized, "dewXw5roLs0", "libSceGnmDriver", B) \
    X(sceGnmGetProtectionFaultTimeStamp, "fzJdEihTFV4", "libSceGnmDriver", C) \
    X(sceGnmGetResourceBaseAddressAndSizeInBytes, "4PKnYXOhcx4", "libSceGnmDriver", B) \
    X(sceGnmGetResourceName, "O0S96YnD04U", "libSceGnmDriver", B) \
    X(sceGnmGetResourceShaderGuid, "UBv7FkVfzcQ", "libSceGnmDriver", B) \
    X(sceGnmGetResourceType, "bdqdvIkLPIU", "libSceGnmDriver", B) \
    X(sceGnmGetResourceUserData, "UoBuWAhKk7U", "libSceGnmDriver", B) \
    X(sceGnmGetShaderProgramBaseAddress, "nEyFbYUloIM", "libSceGnmDriver", C) \
    X(sceGnmGetShaderStatus, "k7iGTvDQPLQ", "libSceGnmDriver", C) \
    X(sceGnmGetTheTessellationFactorRingBufferBaseAddress, "ln33zjBrfjk", "libSceGnmDriver", Own) \
    X(sceGnmGpuPaDebugEnter, "QLdG7G-PBZo", "libSceGnmDriver", J) \
    X(sceGnmGpuPaDebugLeave, "tVEdZe3wlbY", "libSceGnmDriver", J) \
    X(sceGnmInsertDingDongMarker, "NfvOrNzy6sk", "libSceGnmDriver", Own) \
    X(sceGnmInsertPopMarker, "7qZVNgEu+SY", "libSceGnmDriver", Own) \
    X(sceGnmInsertPushColorMarker, "aPIZJTXC+cU", "libSceGnmDriver", Own) \
    X(sceGnmInsertPushMarker, "W1Etj-jlW7Y", "libSceGnmDriver", Own) \
    X(sceGnmInsertSetColorMarker, "aj3L-iaFmyk", "libSceGnmDriver", Own) \
    X(sceGnmInsertSetMarker, "jiItzS6+22g", "libSceGnmDriver", Own) \
    X(sceGnmInsertThreadTraceMarker, "URDgJcXhQOs", "libSceGnmDriver", Own) \
    X(sceGnmInsertWaitFlipDone, "1qXLHIpROPE", "libSceGnmDriver", Own) \
    X(sceGnmIsCoredumpValid, "HRyNHoAjb6E", "libSceGnmDriver", A) \
    X(sceGnmIsUserPaEnabled, "jg33rEKLfVs", "libSceGnmDriver", C) \
    X(sceGnmLogicalCuIndexToPhysicalCuIndex, "26PM5Mzl8zc", "libSceGnmDriver", C) \
    X(sceGnmLogicalCuMaskToPhysicalCuMask, "RU74kek-N0c", "libSceGnmDriver", Own) \
    X(sceGnmLogicalTcaUnitToPhysical, "Kl0Z3LH07QI", "libSceGnmDriver", A) \
    X(sceGnmMapComputeQueue, "29oKvKXzEZo", "libSceGnmDriver", Own) \
    X(sceGnmMapComputeQueueWithPriority, "A+uGq+3KFtQ", "libSceGnmDriver", Own) \
    X(sceGnmPaDisableFlipCallbacks, "+N+wrSYBLIw", "libSceGnmDriver", C) \
    X(sceGnmPaEnableFlipCallbacks, "8WDA9RiXLaw", "libSceGnmDriver", C) \
    X(sceGnmPaHeartbeat, "tNuT48mApTc", "libSceGnmDriver", C) \
    X(sceGnmQueryResourceRegistrationUserMemoryRequirements, "6IMbpR7nTzA", "libSceGnmDriver", B) \
    X(sceGnmRaiseUserExceptionEvent, "+rJnw2e9O+0", "libSceGnmDriver", C) \
    X(sceGnmRegisterGdsResource, "9Mv61HaMhfA", "libSceGnmDriver", B) \
    X(sceGnmRegisterGnmLiveCallbackConfig, "t7-VbMosbR4", "libSceGnmDriver", J) \
    X(sceGnmRegisterOwner, "ZFqKFl23aMc", "libSceGnmDriver", B) \
    X(sceGnmRegisterResource, "nvEwfYAImTs", "libSceGnmDriver", B) \
    X(sceGnmRequestFlipAndSubmitDone, "gObODli-OH8", "libSceGnmDriver", A) \
    X(sceGnmRequestFlipAndSubmitDoneForWorkload, "6YRHhh5mHCs", "libSceGnmDriver", A) \
    X(sceGnmRequestMipStatsReportAndReset, "f85orjx7qts", "libSceGnmDriver", A) \
    X(sceGnmResetVgtControl, "MYRtYhojKdA", "libSceGnmDriver", Own) \
    X(sceGnmSdmaClose, "hS0MKPRdNr0", "libSceGnmDriver", B) \
    X(sceGnmSdmaConstFill, "31G6PB2oRYQ", "libSceGnmDriver", B) \
    X(sceGnmSdmaCopyLinear, "Lg2isla2XeQ", "libSceGnmDriver", B) \
    X(sceGnmSdmaCopyTiled, "-Se2FY+UTsI", "libSceGnmDriver", B) \
    X(sceGnmSdmaCopyWindow, "OlFgKnBsALE", "libSceGnmDriver", B) \
    X(sceGnmSdmaFlush, "LQQN0SwQv8c", "libSceGnmDriver", B) \
    X(sceGnmSdmaGetMinCmdSize, "suUlSjWr7CE", "libSceGnmDriver", B) \
    X(sceGnmSdmaOpen, "5AtqyMgO7fM", "libSceGnmDriver", B) \
    X(sceGnmSetCsShader, "KXltnCwEJHQ", "libSceGnmDriver", Own) \
    X(sceGnmSetCsShaderWithModifier, "Kx-h-nWQJ8A", "libSceGnmDriver", Own) \
    X(sceGnmSetEmbeddedPsShader, "X9Omw9dwv5M", "libSceGnmDriver", Own) \
    X(sceGnmSetEmbeddedVsShader, "+AFvOEXrKJk", "libSceGnmDriver", Own) \
    X(sceGnmSetEsShader, "FUHG8sQ3R58", "libSceGnmDriver", Own) \
    X(sceGnmSetGsRingSizes, "jtkqXpAOY6w", "libSceGnmDriver", Own) \
    X(sceGnmSetGsShader, "UJwNuMBcUAk", "libSceGnmDriver", Own) \
    X(sceGnmSetHsShader, "VJNjFtqiF5w", "libSceGnmDriver", Own) \
    X(sceGnmSetLsShader, "vckdzbQ46SI", "libSceGnmDriver", Own) \
    X(sceGnmSetPsShader, "bQVd5YzCal0", "libSceGnmDriver", Own) \
    X(sceGnmSetPsShader350, "5uFKckiJYRM", "libSceGnmDriver", Own) \
    X(sceGnmSetResourceRegistrationUserMemory, "q-qhDxP67Hg", "libSceGnmDriver", B) \
    X(sceGnmSetResourceUserData, "K3BKBBYKUSE", "libSceGnmDriver", B) \
    X(sceGnmSetSpiEnableSqCounters, "0O3xxFaiObw", "libSceGnmDriver", B) \
    X(sceGnmSetSpiEnableSqCountersForUnitInstance, "lN7Gk-p9u78", "libSceGnmDriver", B) \
    X(sceGnmSetupMipStatsReport, "+xuDhxlWRPg", "libSceGnmDriver", A) \
    X(sceGnmSetVgtControl, "cFCp0NX8wf0", "libSceGnmDriver", Own) \
    X(sceGnmSetVsShader, "gAhCn6UiU4Y", "libSceGnmDriver", Own) \
    X(sceGnmSetWaveLimitMultiplier, "y+iI2lkX+qI", "libSceGnmDriver", A) \
    X(sceGnmSetWaveLimitMultipliers, "XiyzNZ9J4nQ", "libSceGnmDriver", A) \
    X(sceGnmSpmEndSpm, "kkn+iy-mhyg", "libSceGnmDriver", B) \
    X(sceGnmSpmInit, "aqhuK2Mj4X4", "libSceGnmDriver", B) \
    X(sceGnmSpmInit2, "KHpZ9hJo1c0", "libSceGnmDriver", B) \
    X(sceGnmSpmSetDelay, "QEsMC+M3yjE", "libSceGnmDriver", B) \
    X(sceGnmSpmSetMuxRam, "hljMAxTLNF0", "libSceGnmDriver", B) \
    X(sceGnmSpmSetMuxRam2, "bioGsp74SLM", "libSceGnmDriver", B) \
    X(sceGnmSpmSetSelectCounter, "cMWWYeqQQlM", "libSceGnmDriver", B) \
    X(sceGnmSpmSetSpmSelects, "-zJi8Vb4Du4", "libSceGnmDriver", B) \
    X(sceGnmSpmSetSpmSelects2, "xTsOqp-1bE4", "libSceGnmDriver", B) \
    X(sceGnmSpmStartSpm, "AmmYLcJGTl0", "libSceGnmDriver", B) \
    X(sceGnmSqttFini, "UHDiSFDxNao", "libSceGnmDriver", B) \
    X(sceGnmSqttFinishTrace, "a3tLC56vwug", "libSceGnmDriver", B) \
    X(sceGnmSqttGetBcInfo, "L-owl1dSKKg", "libSceGnmDriver", B) \
    X(sceGnmSqttGetGpuClocks, "LQtzqghKQm4", "libSceGnmDriver", B) \
    X(sceGnmSqttGetHiWater, "wYN5mmv6Ya8", "libSceGnmDriver", B) \
    X(sceGnmSqttGetStatus, "9X4SkENMS0M", "libSceGnmDriver", B) \
    X(sceGnmSqttGetTraceCounter, "lbMccQM2iqc", "libSceGnmDriver", B) \
    X(sceGnmSqttGetTraceWptr, "DYAC6JUeZvM", "libSceGnmDriver", B) \
    X(sceGnmSqttGetWrapCounts, "pS2tjBxzJr4", "libSceGnmDriver", B) \
    X(sceGnmSqttGetWrapCounts2, "rXV8az6X+fM", "libSceGnmDriver", B) \
    X(sceGnmSqttGetWritebackLabels, "ARS+TNLopyk", "libSceGnmDriver", B) \
    X(sceGnmSqttInit, "X6yCBYPP7HA", "libSceGnmDriver", B) \
    X(sceGnmSqttSelectMode, "2IJhUyK8moE", "libSceGnmDriver", B) \
    X(sceGnmSqttSelectTarget, "QA5h6Gh3r60", "libSceGnmDriver", B) \
    X(sceGnmSqttSelectTokens, "F5XJY1XHa3Y", "libSceGnmDriver", B) \
    X(sceGnmSqttSetCuPerfMask, "wJtaTpNZfH4", "libSceGnmDriver", B) \
    X(sceGnmSqttSetDceEventWrite, "kY4dsQh+SH4", "libSceGnmDriver", B) \
    X(sceGnmSqttSetHiWater, "7XRH1CIfNpI", "libSceGnmDriver", B) \
    X(sceGnmSqttSetTraceBuffer2, "05YzC2r3hHo", "libSceGnmDriver", B) \
    X(sceGnmSqttSetTraceBuffers, "ASUric-2EnI", "libSceGnmDriver", B) \
    X(sceGnmSqttSetUserData, "gPxYzPp2wlo", "libSceGnmDriver", B) \
    X(sceGnmSqttSetUserdataTimer, "d-YcZX7SIQA", "libSceGnmDriver", B) \
    X(sceGnmSqttStartTrace, "ru8cb4he6O8", "libSceGnmDriver", B) \
    X(sceGnmSqttStopTrace, "gVuGo1nBnG8", "libSceGnmDriver", B) \
    X(sceGnmSqttSwitchTraceBuffer, "OpyolX6RwS0", "libSceGnmDriver", B) \
    X(sceGnmSqttSwitchTraceBuffer2, "dl5u5eGBgNk", "libSceGnmDriver", B) \
    X(sceGnmSqttWaitForEvent, "QLzOwOF0t+A", "libSceGnmDriver", B) \
    X(sceGnmSubmitAndFlipCommandBuffers, "xbxNatawohc", "libSceGnmDriver", Own) \
    X(sceGnmSubmitAndFlipCommandBuffersForWorkload, "Ga6r7H6Y0RI", "libSceGnmDriver", Own) \
    X(sceGnmSubmitCommandBuffers, "zwY0YV91TTI", "libSceGnmDriver", Own) \
    X(sceGnmSubmitCommandBuffersForWorkload, "jRcI8VcgTz4", "libSceGnmDriver", Own) \
    X(sceGnmSubmitDone, "yvZ73uQUqrk", "libSceGnmDriver", Own) \
    X(sceGnmUnmapComputeQueue, "ArSg-TGinhk", "libSceGnmDriver", Own) \
    X(sceGnmUnregisterAllResourcesForOwner, "yhFCnaz5daw", "libSceGnmDriver", B) \
    X(sceGnmUnregisterOwnerAndResources, "fhKwCVVj9nk", "libSceGnmDriver", B) \
    X(sceGnmUnregisterResource, "k8EXkhIP+lM", "libSceGnmDriver", B) \
    X(sceGnmUpdateGsShader, "nLM2i2+65hA", "libSceGnmDriver", Own) \
    X(sceGnmUpdateHsShader, "GNlx+y7xPdE", "libSceGnmDriver", Own) \
    X(sceGnmUpdatePsShader, "4MgRw-bVNQU", "libSceGnmDriver", Own) \
    X(sceGnmUpdatePsShader350, "mLVL7N7BVBg", "libSceGnmDriver", Own) \
    X(sceGnmUpdateVsShader, "V31V01UiScY", "libSceGnmDriver", Own) \
    X(sceGnmValidateCommandBuffers, "iCO804ZgzdA", "libSceGnmDriver", E) \
    X(sceGnmValidateDisableDiagnostics, "SXw4dZEkgpA", "libSceGnmDriver", E) \
    X(sceGnmValidateDisableDiagnostics2, "BgM3t3LvcNk", "libSceGnmDriver", E) \
    X(sceGnmValidateDispatchCommandBuffers, "qGP74T5OWJc", "libSceGnmDriver", E) \
    X(sceGnmValidateDrawCommandBuffers, "hsZPf1lON7E", "libSceGnmDriver", E) \
    X(sceGnmValidateGetDiagnosticInfo, "RX7XCNSaL6I", "libSceGnmDriver", E) \
    X(sceGnmValidateGetDiagnostics, "5SHGNwLXBV4", "libSceGnmDriver", E) \
    X(sceGnmValidateGetVersion, "HzMN7ANqYEc", "libSceGnmDriver", C) \
    X(sceGnmValidateOnSubmitEnabled, "rTIV11nMQuM", "libSceGnmDriver", C) \
    X(sceGnmValidateResetState, "MBMa6EFu4Ko", "libSceGnmDriver", E) \
    X(sceGnmValidationRegisterMemoryCheckCallback, "Q7t4VEYLafI", "libSceGnmDriver", E) \
    X(sceRazorCaptureCommandBuffersOnlyImmediate, "xeTLfxVIQO4", "libSceGnmDriver", F) \
    X(sceRazorCaptureCommandBuffersOnlySinceLastFlip, "9thMn+uB1is", "libSceGnmDriver", F) \
    X(sceRazorCaptureImmediate, "u9YKpRRHe-M", "libSceGnmDriver", F) \
    X(sceRazorCaptureSinceLastFlip, "4UFagYlfuAM", "libSceGnmDriver", F) \
    X(sceRazorIsLoaded, "f33OrruQYbM", "libSceGnmDriver", C) \
    X(Func_063D065A2D6359C3, "Bj0GWi1jWcM", "libSceGnmDriver", A) \
    X(Func_0CABACAFB258429D, "DKusr7JYQp0", "libSceGnmDriver", A) \
    X(Func_150CF336FC2E99A3, "FQzzNvwumaM", "libSceGnmDriver", A) \
    X(Func_17CA687F9EE52D49, "F8pof57lLUk", "libSceGnmDriver", A) \
    X(Func_1870B89F759C6B45, "GHC4n3Wca0U", "libSceGnmDriver", A) \
    X(Func_26F9029EF68A955E, "JvkCnvaKlV4", "libSceGnmDriver", A) \
    X(Func_301E3DBBAB092DB0, "MB49u6sJLbA", "libSceGnmDriver", A) \
    X(Func_30BAFE172AF17FEF, "MLr+Fyrxf+8", "libSceGnmDriver", A) \
    X(Func_3E6A3E8203D95317, "Pmo+ggPZUxc", "libSceGnmDriver", A) \
    X(Func_40FEEF0C6534C434, "QP7vDGU0xDQ", "libSceGnmDriver", A) \
    X(Func_416B9079DE4CBACE, "QWuQed5Mus4", "libSceGnmDriver", A) \
    X(Func_4774D83BB4DDBF9A, "R3TYO7Tdv5o", "libSceGnmDriver", A) \
    X(Func_50678F1CCEEB9A00, "UGePHM7rmgA", "libSceGnmDriver", A) \
    X(Func_54A2EC5FA4C62413, "VKLsX6TGJBM", "libSceGnmDriver", A) \
    X(Func_5A9C52C83138AE6B, "WpxSyDE4rms", "libSceGnmDriver", A) \
    X(Func_5D22193A31EA1142, "XSIZOjHqEUI", "libSceGnmDriver", A) \
    X(Func_725A36DEBB60948D, "clo23rtglI0", "libSceGnmDriver", A) \
    X(Func_8021A502FA61B9BB, "gCGlAvphubs", "libSceGnmDriver", A) \
    X(Func_9D002FE0FA40F0E6, "nQAv4PpA8OY", "libSceGnmDriver", A) \
    X(Func_9D297F36A7028B71, "nSl-NqcCi3E", "libSceGnmDriver", A) \
    X(Func_A2D7EC7A7BCF79B3, "otfsenvPebM", "libSceGnmDriver", A) \
    X(Func_AA12A3CB8990854A, "qhKjy4mQhUo", "libSceGnmDriver", A) \
    X(Func_ADC8DDC005020BC6, "rcjdwAUCC8Y", "libSceGnmDriver", A) \
    X(Func_B0A8688B679CB42D, "sKhoi2ectC0", "libSceGnmDriver", A) \
    X(Func_B489020B5157A5FF, "tIkCC1FXpf8", "libSceGnmDriver", A) \
    X(Func_BADE7B4C199140DD, "ut57TBmRQN0", "libSceGnmDriver", A) \
    X(Func_D1511B9DCFFB3DD9, "0VEbnc-7Pdk", "libSceGnmDriver", A) \
    X(Func_D53446649B02E58E, "1TRGZJsC5Y4", "libSceGnmDriver", A) \
    X(Func_D8B6E8E28E1EF0A3, "2Lbo4o4e8KM", "libSceGnmDriver", A) \
    X(Func_D93D733A19DD7454, "2T1zOhnddFQ", "libSceGnmDriver", A) \
    X(Func_DE995443BC2A8317, "3plUQ7wqgxc", "libSceGnmDriver", A) \
    X(Func_DF6E9528150C23FF, "326VKBUMI-8", "libSceGnmDriver", A) \
    X(Func_ECB4C6BA41FE3350, "7LTGukH+M1A", "libSceGnmDriver", A) \
    X(sceGnmDebugModuleReset, "dqPBvjFVpTA", "libSceGnmDebugModuleReset", B) \
    X(Func_C4C328B7CF3B4171, "xMMot887QXE", "libSceGnmDebugReset", A) \
    X(sceGnmDebugReset, "RNPAItiMLIg", "libSceGnmDebugReset", B) \
    X(sceGnmDrawInitToDefaultContextStateInternalCommand, "pF1HQjbmQJ0", "libSceGnmDriverCompat", Own) \
    X(sceGnmDrawInitToDefaultContextStateInternalSize, "jajhf-Gi3AI", "libSceGnmDriverCompat", Own) \
    X(Func_1C43886B16EE5530, "HEOIaxbuVTA", "libSceGnmDriverResourceRegistration", A) \
    X(Func_81037019ECCD0E01, "gQNwGezNDgE", "libSceGnmDriverResourceRegistration", A) \
    X(Func_BFB41C057478F0BF, "v7QcBXR48L8", "libSceGnmDriverResourceRegistration", A) \
    X(Func_E51D44DB8151238C, "5R1E24FRI4w", "libSceGnmDriverResourceRegistration", A) \
    X(Func_F916890425496553, "+RaJBCVJZVM", "libSceGnmDriverResourceRegistration", A) \
    X(sceGnmFindResources, "vbcR4Ken6AA", "libSceGnmDriverResourceRegistration", B) \
    X(sceGnmGetResourceRegistrationBuffers, "eLQbNsKeTkU", "libSceGnmDriverResourceRegistration", B) \
    X(sceGnmRegisterOwnerForSystem, "j6mSQs3UgaY", "libSceGnmDriverResourceRegistration", B) \
    X(sceGnmGetGpuCoreClockFrequency, "Fwvh++m9IQI", "libSceGnmGetGpuCoreClockFrequency", L) \
    X(Func_4774D83BB4DDBF9A, "R3TYO7Tdv5o", "libSceGnmWaitFreeSubmit", A) \
    X(Func_BADE7B4C199140DD, "ut57TBmRQN0", "libSceGnmWaitFreeSubmit", A)
