/*
 * Answers a game's network, HTTP, NP, voice, capture and sharing imports with fixed offline
 * replies. Row tables pair import names with small reply functions: many names share one reply,
 * and a function with an output checks the game's memory before writing it. The services rows
 * leave through accessor functions, while runtime_offline_resolve searches the runs that table()
 * lists. When tracing is on, that resolver first offers wrappers for four movie-player functions,
 * which forward to the GPU library's own functions and report the results. The replies share the
 * network errno and an id counter; the wrappers share their targets and two audio counters.
 */
#include "runtime/services/network.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <arpa/inet.h>
#include <time.h>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/imports.h"
#include "runtime/core/rtc.h"
#include "runtime/core/sync_objects.h"
#include "runtime/core/thread.h"
#include "runtime/services/audio_log.h"
#include "runtime/services/content.h"
#include "runtime/services/dialog.h"
#include "runtime/services/ngs2.h"
#include "runtime/services/system.h"

#include "common/switches.h"

namespace offline {
namespace {

// Codes with the top bit set do not fit a positive s32, so each is cast and reaches the game as a
// negative number: 0x80550006 becomes -2141913082.
constexpr s32 kSignedOut = static_cast<s32>(0x80550006);
constexpr s32 kHttpFailure = static_cast<s32>(0x80431063);
constexpr s32 kNoNetwork = static_cast<s32>(0x80410133);
constexpr s32 kNetInvalid = static_cast<s32>(0x80410116);
constexpr s32 kAudioInFailure = static_cast<s32>(0x80260109);
constexpr s32 kNpInvalid = static_cast<s32>(0x80550003);
constexpr s32 kNpIdMismatch = static_cast<s32>(0x80550609);
constexpr s32 kNetCtlInvalid = static_cast<s32>(0x80412107);
constexpr s32 kNetCtlNotConnected = static_cast<s32>(0x80412108);
constexpr s32 kHttpInvalid = static_cast<s32>(0x80431077);
constexpr s32 kVoiceInvalid = static_cast<s32>(0x8029000B);
constexpr s32 kQosInvalid = static_cast<s32>(0x80A20001);
// Errno numbers are positive and go into network_errno, while the codes above are return values.
// They are written as literals because the host's own errno macros may have other values.
constexpr s32 kNetEafnosupport = 47;
constexpr s32 kNetEnetdown = 51;

// The offline lock guards the offline counter.
std::mutex offline_lock;
// The next id to hand out. The delete and abort replies release nothing, so an id does not come
// round again until the counter wraps.
u32 offline_counter = 256;

// One value for the whole process, not one per thread. The game is given its address, so it must
// stay in static storage. Replies that succeed leave the last error standing.
s32 network_errno = 0;

// The read and the increment happen under one lock, so two threads cannot draw the same id. The
// first call returns 256 and the next 257.
u32 new_offline_id() {
    std::lock_guard lock{offline_lock};
    return offline_counter++;
}

// Reply kinds.
s32 success() {
    return 0;
}
// Draws from the id source of the services namespace, not from the offline counter; the rows in
// service_rows use this one.
s32 new_service_id() {
    return static_cast<s32>(services::new_id());
}
// The counterpart of new_service_id for network_offline_rows, with ids from the offline counter.
s32 new_offline() {
    return static_cast<s32>(new_offline_id());
}
s32 signed_out() {
    return kSignedOut;
}
// Creating templates, connections and requests succeeds in the tables below, so a game first meets
// this failure when it sends a request or asks for its status, length or data.
s32 http_failure() {
    return kHttpFailure;
}
// Sets the errno as well as returning a code, so a game that reads sceNetErrnoLoc after a failed
// socket call finds a matching reason there.
s32 no_network() {
    network_errno = kNetEnetdown;
    return kNoNetwork;
}
// An output the game may leave out is written only where the game can be written; one it
// cannot reach counts as left out.
template <typename T>
void put_given(T* out, T value) {
    // A skipped write is not reported to the caller, so the replies built on this return 0 whether
    // or not the output was stored.
    if (guest_writes(out)) {
        *out = value;
    }
}

// Clears the whole record or nothing: if the full size cannot be written, the record stays as it
// was and the caller is not told.
void zero(void* record, std::size_t size) {
    if (guest_writable(record, size)) {
        std::memset(record, 0, size);
    }
}

// Two results travel separately: the returned 0 says the poll itself worked, and the signed-out
// code stored in result is the outcome of the request being polled.
s32 poll_signed_out(s32, s32* result) {
    put_given(result, kSignedOut);
    return 0;
}
s32 audio_in_failure() {
    return kAudioInFailure;
}

// Network library.
s32* errno_loc() {
    // The address is handed out instead of the value, so a pointer the game keeps goes on showing
    // later errors.
    return &network_errno;
}
// The operand is widened to int, so the cast is what drops the extra byte: 0x1234 gives 0x123400 |
// 0x12 = 0x123412, cut to 0x3412. Swapping twice restores the value, so one function serves both
// directions.
u16 swap16(u16 value) {
    return static_cast<u16>((value << 8) | (value >> 8));
}
// Reverses the four bytes, 0x01020304 to 0x04030201, and is its own inverse like swap16.
u32 swap32(u32 value) {
    return __builtin_bswap32(value);
}
// Turns address text into four bytes in network order, for AF_INET only. Family, text and output
// are checked in that order before the host function runs, and each refusal sets the errno.
s32 inet_pton_guest(s32 family, const char* text, void* out) {
    if (family != AF_INET) {
        network_errno = kNetEafnosupport;
        return kNetInvalid;
    }
    // The host reads the text to its end: it is converted from a copy, at most one longer than
    // the longest address.
    char copy[32];
    const s64 length = guest_string_length(text, sizeof(copy) - 1);
    if (length < 0 || !guest_writable(out, sizeof(in_addr))) {
        network_errno = 22;
        return kNetInvalid;
    }
    std::memcpy(copy, text, static_cast<std::size_t>(length));
    copy[length] = '\0';
    // The host's result is passed on: 1 for a converted address, 0 for text that is not one.
    // Neither case touches network_errno.
    return inet_pton(AF_INET, copy, out);
}
// Formats into a local buffer first, so the exact length is known before the game's buffer is
// touched and a failure leaves no partial text there. Success returns the game's own buffer
// pointer.
const char* inet_ntop_guest(s32 family, const void* address, char* buffer, u32 size) {
    if (family != AF_INET) {
        network_errno = kNetEafnosupport;
        return nullptr;
    }
    char text[INET_ADDRSTRLEN];
    // The output is only tested for null here, because how many bytes it must hold is not known
    // until the text exists.
    if (!guest_readable(address, sizeof(in_addr)) || buffer == nullptr) {
        network_errno = 22;
        return nullptr;
    }
    inet_ntop(AF_INET, address, text, sizeof(text));
    const std::size_t length = std::strlen(text) + 1;
    if (length > size) {
        network_errno = 28; // ENOSPC
        return nullptr;
    }
    // Checks the bytes that will be written, not the size the game stated, so an overstated size
    // does not make the call fail.
    if (!guest_writable(buffer, length)) {
        network_errno = 22;
        return nullptr;
    }
    std::memcpy(buffer, text, length);
    return buffer;
}
// Gives the same six bytes on each call, so anything a game derives from the address stays stable
// between runs. The second argument is ignored.
s32 mac_address(u8* address, s32) {
    if (!guest_writable(address, 6)) {
        return kNetInvalid;
    }
    static constexpr u8 kMac[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(address, kMac, sizeof(kMac));
    return 0;
}

// Network control.
s32 netctl_state(s32* out) {
    // Unlike the outputs handled by put_given, this one is required: without a place to write the
    // state the call fails.
    if (!guest_writes(out)) {
        return kNetCtlInvalid;
    }
    *out = 0;
    return 0;
}
s32 netctl_info() {
    return kNetCtlNotConnected;
}
// The callback and its argument are dropped. sceNetCtlCheckCallback maps to the plain success
// reply, so nothing here ever calls back; the id merely gives the game something to pass when it
// unregisters.
s32 netctl_register_callback(void*, void*, s32* id) {
    if (!guest_writes(id)) {
        return kNetCtlInvalid;
    }
    *id = static_cast<s32>(services::new_id());
    return 0;
}
// Fills bytes 4 to 15 of a 16-byte record and leaves the first four as the game set them. The
// copies go through memcpy, so the record needs no particular alignment.
s32 netctl_nat_info(u8* record) {
    if (!guest_writable(record, 16)) {
        return kNetCtlInvalid;
    }
    const s32 type = 3;
    const s32 zero_value = 0;
    std::memcpy(record + 4, &zero_value, 4);
    std::memcpy(record + 8, &type, 4);
    std::memcpy(record + 12, &zero_value, 4);
    return 0;
}
// The call itself succeeds; the not-connected code is delivered through the output, and matches
// what netctl_info returns directly.
s32 netctl_result(s32, s32* out) {
    if (!guest_writes(out)) {
        return kNetCtlInvalid;
    }
    *out = kNetCtlNotConnected;
    return 0;
}

// HTTP.
s32 http_create_epoll(s32, u64* out) {
    // The id is widened to 64 bits before 256 is added, so the sum cannot wrap: an id of 5 is
    // stored as 261.
    if (!guest_writes(out)) {
        return kHttpInvalid;
    }
    *out = static_cast<u64>(services::new_id()) + 256;
    return 0;
}
// No reply can arrive, so the call just lets the timeout, given in microseconds, run out and
// reports success. Zero or a negative timeout returns at once.
s32 http_wait_request(s32, void*, s32, s64 timeout) {
    if (timeout > 0) {
        // Splits the microseconds: 2500000 gives 2 seconds and 500000 * 1000 = 500000000
        // nanoseconds. The remainder keeps the second field below one full second, as nanosleep
        // requires.
        timespec ts{static_cast<time_t>(timeout / 1000000), static_cast<long>(timeout % 1000000) * 1000};
        // A signal can end the sleep early. The time left is written back into ts, so the loop
        // sleeps only the rest instead of starting the full wait again.
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    return 0;
}
s32 https_ssl_error(s32, s32* error, u32* detail) {
    put_given(error, 0);
    // The suffix matters: put_given deduces one type from both arguments, and a plain 0 would be
    // an s32 that conflicts with the u32 pointer.
    put_given(detail, 0u);
    return 0;
}
s32 http_last_errno(s32, s32* out) {
    put_given(out, 0);
    return 0;
}

// NP.
s32 np_state(s32, s32* out) {
    if (!guest_writes(out)) {
        return kNpInvalid;
    }
    *out = 1;
    return 0;
}
// Serves both the NP id and the online id import by comparing the first 16 bytes. memcmp does not
// stop at a zero byte, so differing bytes after a terminator count as a mismatch.
s32 np_compare(const void* a, const void* b) {
    if (!guest_readable(a, 16) || !guest_readable(b, 16)) {
        return kNpInvalid;
    }
    return std::memcmp(a, b, 16) == 0 ? 0 : kNpIdMismatch;
}
s32 np_has_signed_up(s32, bool* out) {
    if (!guest_writes(out)) {
        return kNpInvalid;
    }
    *out = false;
    return 0;
}

// Voice and audio input.
s32 voice_create_port(u32, s32* port) {
    if (!guest_writes(port)) {
        return kVoiceInvalid;
    }
    *port = static_cast<s32>(services::new_id());
    return 0;
}
s32 voice_port_info(u32, void* record) {
    if (!guest_writable(record, 40)) {
        return kVoiceInvalid;
    }
    zero(record, 40);
    return 0;
}
// Reports zero bytes read and leaves the data buffer alone, so the size is the only thing that
// tells the game there is no audio.
s32 voice_read(u32, void*, u32* size) {
    put_given(size, 0u);
    return 0;
}
// Local endpoints, remote endpoints and connections all get their ids here, from one counter, so
// an endpoint and a connection do not share a number.
s32 qos_create(s32* out) {
    if (!guest_writes(out)) {
        return kQosInvalid;
    }
    *out = static_cast<s32>(new_offline_id());
    return 0;
}
// Sizes from 1 to 256 clear the buffer. With 0 or 257 it is left untouched, and the call still
// returns success.
s32 qos_local_attribute(s32, s32, void* buffer, u32 size) {
    if (size >= 1 && size <= 256) {
        zero(buffer, size);
    }
    return 0;
}
s32 qos_read_packet(s32, s32, u32* size) {
    put_given(size, 0u);
    return 0;
}

// Streaming, capture and sharing.
s32 live_status(void* record) {
    zero(record, 72);
    return 0;
}
// The count of zero belongs with the row for sceGameLiveStreamingGetSocialFeedbackMessages, which
// succeeds without writing anything: the game is told there are no messages to read.
s32 feedback_count(s32* out) {
    put_given(out, 0);
    return 0;
}
s32 share_play_info(void* record) {
    zero(record, 56);
    return 0;
}

// export_fn turns functions of differing signatures into one pointer type, so the compiler cannot
// check a reply against the arguments the game passes. Whoever adds a row must match them; the
// argument-free replies simply ignore what was passed.
#define ROW(name, fn) {name, export_fn(fn)}

// The pattern to keep when adding rows: calls that set up an object give an id or success, deletes
// and aborts on the HTTP and NP side succeed, and calls that need a peer or an account fail.
const ExportEntry service_rows[] = {
    // Network library.
    ROW("sceNetInit", success), ROW("sceNetTerm", success), ROW("sceNetPoolDestroy", success),
    ROW("sceNetEpollDestroy", success), ROW("sceNetResolverDestroy", success),
    ROW("sceNetErrnoLoc", errno_loc), ROW("sceNetPoolCreate", new_service_id),
    ROW("sceNetEpollCreate", new_service_id), ROW("sceNetResolverCreate", new_service_id),
    ROW("sceNetHtons", swap16), ROW("sceNetNtohs", swap16), ROW("sceNetHtonl", swap32),
    ROW("sceNetNtohl", swap32), ROW("sceNetInetPton", inet_pton_guest),
    ROW("sceNetInetNtop", inet_ntop_guest), ROW("sceNetSocket", no_network),
    ROW("sceNetConnect", no_network), ROW("sceNetBind", no_network), ROW("sceNetListen", no_network),
    ROW("sceNetAccept", no_network), ROW("sceNetSend", no_network), ROW("sceNetSendto", no_network),
    ROW("sceNetRecv", no_network), ROW("sceNetRecvfrom", no_network),
    ROW("sceNetSetsockopt", no_network), ROW("sceNetGetsockopt", no_network),
    ROW("sceNetGetsockname", no_network), ROW("sceNetShutdown", no_network),
    ROW("sceNetSocketClose", no_network), ROW("sceNetSocketAbort", no_network),
    ROW("sceNetEpollControl", no_network), ROW("sceNetEpollWait", no_network),
    ROW("sceNetEpollAbort", no_network), ROW("sceNetResolverStartNtoa", no_network),
    ROW("sceNetResolverStartAton", no_network),
    // Network control.
    ROW("sceNetCtlGetState", netctl_state), ROW("sceNetCtlGetInfo", netctl_info),
    ROW("sceNetCtlRegisterCallback", netctl_register_callback),
    ROW("sceNetCtlCheckCallback", success), ROW("sceNetCtlUnregisterCallback", success),
    ROW("sceNetCtlGetNatInfo", netctl_nat_info),
    // SSL and HTTP.
    ROW("sceSslInit", new_service_id), ROW("sceHttpInit", new_service_id),
    ROW("sceHttpCreateTemplate", new_service_id), ROW("sceHttpCreateConnectionWithURL", new_service_id),
    ROW("sceHttpCreateRequestWithURL", new_service_id), ROW("sceSslTerm", success),
    ROW("sceHttpTerm", success), ROW("sceHttpDeleteTemplate", success),
    ROW("sceHttpSetNonblock", success), ROW("sceHttpSetConnectTimeOut", success),
    ROW("sceHttpsEnableOption", success), ROW("sceHttpsDisableOption", success),
    ROW("sceHttpAddRequestHeader", success), ROW("sceHttpSetRequestContentLength", success),
    ROW("sceHttpDeleteConnection", success), ROW("sceHttpDeleteRequest", success),
    ROW("sceHttpAbortWaitRequest", success), ROW("sceHttpDestroyEpoll", success),
    ROW("sceHttpSetEpoll", success), ROW("sceHttpUnsetEpoll", success),
    ROW("sceHttpSendRequest", http_failure), ROW("sceHttpGetStatusCode", http_failure),
    ROW("sceHttpGetResponseContentLength", http_failure), ROW("sceHttpReadData", http_failure),
    ROW("sceHttpCreateEpoll", http_create_epoll), ROW("sceHttpWaitRequest", http_wait_request),
    // NP.
    ROW("sceNpGetState", np_state), ROW("sceNpGetOnlineId", signed_out),
    ROW("sceNpGetNpId", signed_out), ROW("sceNpCheckNpAvailability", signed_out),
    ROW("sceNpGetParentalControlInfo", signed_out), ROW("sceNpCheckPlus", signed_out),
    ROW("sceNpGetGamePresenceStatus", signed_out), ROW("sceNpAuthGetAuthorizationCode", signed_out),
    ROW("sceNpLookupNpId", signed_out), ROW("sceNpWebApiCreateContext", signed_out),
    ROW("sceNpWebApiCreateRequest", signed_out), ROW("sceNpWebApiSendRequest", signed_out),
    ROW("sceNpWebApiReadData", signed_out), ROW("sceNpWebApiGetHttpStatusCode", signed_out),
    ROW("sceNpWebApiGetHttpResponseHeaderValue", signed_out),
    ROW("sceNpWebApiGetHttpResponseHeaderValueLength", signed_out),
    ROW("sceNpWebApiCreatePushEventFilter", signed_out),
    ROW("sceNpWebApiRegisterPushEventCallback", signed_out),
    ROW("sceNpWebApiUtilityParseNpId", signed_out), ROW("sceNpMatching2ContextStart", signed_out),
    ROW("sceNpMatching2CreateJoinRoom", signed_out), ROW("sceNpMatching2JoinRoom", signed_out),
    ROW("sceNpMatching2LeaveRoom", signed_out), ROW("sceNpMatching2SearchRoom", signed_out),
    ROW("sceNpMatching2GetServerId", signed_out), ROW("sceNpMatching2GetWorldInfoList", signed_out),
    ROW("sceNpMatching2GetLobbyInfoList", signed_out), ROW("sceNpMatching2JoinLobby", signed_out),
    ROW("sceNpMatching2LeaveLobby", signed_out), ROW("sceNpMatching2GrantRoomOwner", signed_out),
    ROW("sceNpMatching2KickoutRoomMember", signed_out),
    ROW("sceNpMatching2SetRoomDataExternal", signed_out),
    ROW("sceNpMatching2SetRoomDataInternal", signed_out),
    ROW("sceNpMatching2SetRoomMemberDataInternal", signed_out),
    ROW("sceNpMatching2SignalingGetConnectionStatus", signed_out),
    ROW("sceNpMatching2SignalingGetPingInfo", signed_out),
    ROW("sceNpSignalingActivateConnection", signed_out),
    ROW("sceNpSignalingGetConnectionStatus", signed_out), ROW("sceNpScoreCensorComment", signed_out),
    ROW("sceNpScoreSanitizeComment", signed_out), ROW("sceNpScoreGetBoardInfo", signed_out),
    ROW("sceNpScoreGetGameData", signed_out), ROW("sceNpScoreGetRankingByNpIdPcId", signed_out),
    ROW("sceNpScoreGetRankingByRange", signed_out), ROW("sceNpScoreRecordGameData", signed_out),
    ROW("sceNpScoreRecordScore", signed_out), ROW("sceNpRegisterStateCallback", new_service_id),
    ROW("sceNpRegisterPlusEventCallback", new_service_id),
    ROW("sceNpCreateAsyncRequest", new_service_id), ROW("sceNpAuthCreateAsyncRequest", new_service_id),
    ROW("sceNpLookupCreateTitleCtx", new_service_id),
    ROW("sceNpLookupCreateAsyncRequest", new_service_id),
    ROW("sceNpScoreCreateNpTitleCtx", new_service_id), ROW("sceNpScoreCreateRequest", new_service_id),
    ROW("sceNpWebApiInitialize", new_service_id), ROW("sceNpRegisterGamePresenceCallback", success),
    ROW("sceNpUnregisterStateCallback", success), ROW("sceNpUnregisterPlusEventCallback", success),
    ROW("sceNpCheckCallback", success), ROW("sceNpSetNpTitleId", success),
    ROW("sceNpNotifyPlusFeature", success), ROW("sceNpSetContentRestriction", success),
    ROW("sceNpDeleteRequest", success), ROW("sceNpAbortRequest", success),
    ROW("sceNpAuthDeleteRequest", success), ROW("sceNpLookupDeleteTitleCtx", success),
    ROW("sceNpLookupDeleteRequest", success), ROW("sceNpLookupAbortRequest", success),
    ROW("sceNpScoreDeleteNpTitleCtx", success), ROW("sceNpScoreDeleteRequest", success),
    ROW("sceNpScoreAbortRequest", success), ROW("sceNpScoreSetPlayerCharacterId", success),
    ROW("sceNpWebApiTerminate", success), ROW("sceNpWebApiDeleteRequest", success),
    ROW("sceNpWebApiAbortRequest", success), ROW("sceNpWebApiDeleteContext", success),
    ROW("sceNpWebApiDeletePushEventFilter", success),
    ROW("sceNpWebApiUnregisterPushEventCallback", success),
    ROW("sceNpMatching2ContextStop", success), ROW("sceNpMatching2DestroyContext", success),
    ROW("sceNpMatching2RegisterContextCallback", success),
    ROW("sceNpMatching2RegisterLobbyEventCallback", success),
    ROW("sceNpMatching2RegisterRoomEventCallback", success),
    ROW("sceNpMatching2RegisterSignalingCallback", success),
    ROW("sceNpMatching2SetDefaultRequestOptParam", success),
    ROW("sceNpSignalingDeleteContext", success), ROW("sceNpSignalingDeactivateConnection", success),
    ROW("sceNpPollAsync", poll_signed_out), ROW("sceNpAuthPollAsync", poll_signed_out),
    ROW("sceNpLookupPollAsync", poll_signed_out), ROW("sceNpCmpNpId", np_compare),
    ROW("sceNpCmpOnlineId", np_compare),
    // Voice and audio input.
    ROW("sceVoiceCreatePort", voice_create_port), ROW("sceVoiceDeletePort", success),
    ROW("sceVoiceConnectIPortToOPort", success), ROW("sceVoiceDisconnectIPortFromOPort", success),
    ROW("sceVoiceStart", success), ROW("sceVoiceStop", success), ROW("sceVoiceWriteToIPort", success),
    ROW("sceVoiceGetPortInfo", voice_port_info), ROW("sceVoiceReadFromOPort", voice_read),
    ROW("sceAudioInInput", audio_in_failure), ROW("sceAudioInClose", audio_in_failure),
    // Matching and signaling set-up.
    ROW("sceNpMatching2Initialize", success), ROW("sceNpMatching2Terminate", success),
    ROW("sceNpSignalingInitialize", success), ROW("sceNpSignalingTerminate", success),
    ROW("sceNpMatching2CreateContext", signed_out), ROW("sceNpSignalingCreateContext", signed_out),
};

// A run of its own because the services table places it apart from service_rows.
const ExportEntry audio_in_open_row[] = {
    ROW("sceAudioInOpen", audio_in_failure),
};

const ExportEntry voice_init_row[] = {
    ROW("sceVoiceInit", success),
    ROW("sceVoiceEnd", success),
};

// These rows are reached through table(), not through network_service_rows. Replies are shared
// with the services rows, but the ids created here come from the offline counter.
const ExportEntry network_offline_rows[] = {
    // Network control, network and HTTP.
    ROW("sceNetGetMacAddress", mac_address), ROW("sceNetCtlGetResult", netctl_result),
    ROW("sceHttpsLoadCert", success), ROW("sceHttpSetAutoRedirect", success),
    ROW("sceHttpSetCookieEnabled", success), ROW("sceHttpSetSendTimeOut", success),
    ROW("sceHttpSetRecvTimeOut", success), ROW("sceHttpsGetSslError", https_ssl_error),
    ROW("sceHttpGetLastErrno", http_last_errno), ROW("sceHttpGetAllResponseHeaders", http_failure),
    ROW("sceHttpParseResponseHeader", http_failure),
    // NP, party, score, title user storage and web API.
    ROW("sceNpCreateRequest", new_offline), ROW("sceNpTusCreateNpTitleCtx", new_offline),
    ROW("sceNpTssCreateNpTitleCtx", new_offline), ROW("sceNpTusCreateRequest", new_offline),
    ROW("sceNpWebApiCreateHandle", new_offline), ROW("sceNpHasSignedUp", np_has_signed_up),
    ROW("sceNpGetAccountCountry", signed_out), ROW("sceNpPartyGetId", signed_out),
    ROW("sceNpScoreRecordGameDataAsync", signed_out), ROW("sceNpScoreRecordScoreAsync", signed_out),
    ROW("sceNpScoreGetRankingByRangeAsync", signed_out),
    ROW("sceNpScoreGetRankingByNpIdAsync", signed_out), ROW("sceNpScoreGetGameDataAsync", signed_out),
    ROW("sceNpTssGetDataAsync", signed_out), ROW("sceNpTusDeleteMultiSlotDataAsync", signed_out),
    ROW("sceNpTusSetDataAsync", signed_out), ROW("sceNpTusGetDataAsync", signed_out),
    ROW("sceNpWebApiCreateServicePushEventFilter", signed_out),
    ROW("sceNpWebApiRegisterServicePushEventCallback", signed_out),
    ROW("sceNpScorePollAsync", poll_signed_out), ROW("sceNpTusPollAsync", poll_signed_out),
    ROW("sceNpAuthAbortRequest", success), ROW("sceNpPartyInitialize", success),
    ROW("sceNpPartyTerminate", success), ROW("sceNpPartyRegisterHandler", success),
    ROW("sceNpPartyCheckCallback", success), ROW("sceNpTusDeleteNpTitleCtx", success),
    ROW("sceNpTusDeleteRequest", success), ROW("sceNpTusAbortRequest", success),
    ROW("sceNpWebApiDeleteHandle", success), ROW("sceNpWebApiGetErrorCode", success),
    ROW("sceNpWebApiDeleteServicePushEventFilter", success),
    ROW("sceNpWebApiUnregisterServicePushEventCallback", success),
    // Voice quality of service.
    ROW("sceVoiceQoSInit", success), ROW("sceVoiceQoSEnd", success),
    ROW("sceVoiceQoSDeleteLocalEndpoint", success), ROW("sceVoiceQoSDeleteRemoteEndpoint", success),
    ROW("sceVoiceQoSDisconnect", success), ROW("sceVoiceQoSSetLocalEndpointAttribute", success),
    ROW("sceVoiceQoSSetConnectionAttribute", success), ROW("sceVoiceQoSWritePacket", success),
    ROW("sceVoiceQoSCreateLocalEndpoint", qos_create), ROW("sceVoiceQoSCreateRemoteEndpoint", qos_create),
    ROW("sceVoiceQoSConnect", qos_create), ROW("sceVoiceQoSGetLocalEndpointAttribute", qos_local_attribute),
    ROW("sceVoiceQoSReadPacket", qos_read_packet),
};

// Set-up and control calls just succeed. The three rows with their own functions hand the game
// zeroed records or a zero count, which stands for nothing connected or waiting.
const ExportEntry capture_offline_rows[] = {
    // Live streaming.
    ROW("sceGameLiveStreamingInitialize", success), ROW("sceGameLiveStreamingTerminate", success),
    ROW("sceGameLiveStreamingEnableLiveStreaming", success),
    ROW("sceGameLiveStreamingPermitServerSideRecording", success),
    ROW("sceGameLiveStreamingSetPresetSocialFeedbackCommandsDescription", success),
    ROW("sceGameLiveStreamingSetPresetSocialFeedbackCommands", success),
    ROW("sceGameLiveStreamingGetSocialFeedbackMessages", success),
    ROW("sceGameLiveStreamingGetCurrentStatus", live_status),
    ROW("sceGameLiveStreamingGetSocialFeedbackMessagesCount", feedback_count),
    // Remote play, screenshots, share play, video recording.
    ROW("sceRemoteplayInitialize", success), ROW("sceRemoteplayTerminate", success),
    ROW("sceRemoteplayApprove", success), ROW("sceRemoteplayProhibit", success),
    ROW("sceScreenShotEnable", success), ROW("sceScreenShotDisable", success),
    ROW("sceScreenShotSetOverlayImage", success), ROW("sceScreenShotSetParam", success),
    ROW("sceSharePlayInitialize", success), ROW("sceSharePlayTerminate", success),
    ROW("sceSharePlaySetProhibition", success),
    ROW("sceSharePlayGetCurrentConnectionInfo", share_play_info),
    ROW("sceVideoRecordingOpen", success), ROW("sceVideoRecordingClose", success),
    ROW("sceVideoRecordingStart", success), ROW("sceVideoRecordingStop", success),
    ROW("sceVideoRecordingQueryMemSize", success), ROW("sceVideoRecordingGetStatus", success),
    ROW("sceVideoRecordingSetInfo", success),
};

// These are not offline replies: the rows forward to the event-flag and thread functions of the
// runtime's core.
const ExportEntry kernel_offline_rows[] = {
    ROW("sceKernelCreateEventFlag", evf::evf_create), ROW("sceKernelDeleteEventFlag", evf::evf_delete),
    ROW("sceKernelSetEventFlag", evf::evf_set), ROW("sceKernelWaitEventFlag", evf::evf_wait),
    ROW("sceKernelPollEventFlag", evf::evf_poll), ROW("sceKernelClearEventFlag", evf::evf_clear_bits),
    ROW("sceKernelCancelEventFlag", evf::evf_cancel), ROW("scePthreadCancel", thread::pthread_cancel_guest),
};

const ExportEntry user_offline_rows[] = {
    ROW("sceRtcParseRFC3339", rtc::rtc_parse_rfc3339),
    ROW("sceUserServiceGetUserColor", services::user_color),
    ROW("sceSystemServiceReenableMusicPlayer", services::music_player_toggle),
};

#undef ROW


// The movie player's audio-path trace.
enum class Trace { Undecided, Off, On };
// Undecided lets the switches be read at first use instead of during static initialisation.
std::atomic<Trace> trace{Trace::Undecided};
// trace_wrapper fills a slot before it hands out the matching wrapper. The wrappers call through
// these pointers without a null test, so that order must be kept.
TraceTargets targets{};
// Atomic because the game may ask for audio from more than one thread. One counts calls, the other
// counts the calls that delivered a frame.
std::atomic<u32> audio_calls{0};
std::atomic<u32> audio_frames{0};

// The answer is kept after the first call, so later changes to the switches have no effect until
// reset_for_test. Two threads arriving together may both work it out, and then each stores its own
// finding.
bool trace_on() {
    Trace t = trace.load(std::memory_order_acquire);
    if (t == Trace::Undecided) {
        const bool on = Common::Switches::Flag("VELMORA_AVPLAYER_TRACE") ||
                        runtime_audio_log_enabled();
        t = on ? Trace::On : Trace::Off;
        trace.store(t, std::memory_order_release);
    }
    return t == Trace::On;
}

// The wrapper for a movie-player import the GPU library serves, or null.
void* trace_wrapper(const char* import) {
    // The import is translated to a readable name for the comparison only; the GPU library is
    // asked with the import as it was given.
    const char* name = runtime_symbol(import);
    if (name == nullptr) {
        return nullptr;
    }
    // Ties a function name to the slot that holds the real function and to the wrapper that calls
    // it.
    struct Wrapped {
        const char* name;
        void** slot;
        void* wrapper;
    };
    // The slots are viewed as void pointers so that one loop can fill four fields of different
    // function types. A fifth traced function needs an entry here, a field in TraceTargets and a
    // wrapper.
    const Wrapped wrapped[] = {
        {"sceAvPlayerAddSource", reinterpret_cast<void**>(&targets.add_source), export_fn(trace_add_source)},
        {"sceAvPlayerEnableStream", reinterpret_cast<void**>(&targets.enable_stream),
         export_fn(trace_enable_stream)},
        {"sceAvPlayerStreamCount", reinterpret_cast<void**>(&targets.stream_count),
         export_fn(trace_stream_count)},
        {"sceAvPlayerGetAudioData", reinterpret_cast<void**>(&targets.get_audio_data),
         export_fn(trace_get_audio_data)},
    };
    for (const Wrapped& w : wrapped) {
        if (std::strcmp(name, w.name) != 0) {
            continue;
        }
        // If the GPU library does not serve the function, null is returned and the slot keeps its
        // old value; the caller then goes on to the ordinary tables.
        const void* target = velmoraportgpu_resolve(import);
        if (target == nullptr) {
            return nullptr;
        }
        *w.slot = const_cast<void*>(target);
        return w.wrapper;
    }
    return nullptr;
}

} // namespace

// The array is static because the returned span only points at it. It is built on the first call.
std::span<const ExportRows> table() {
    // In the table's order.
    static const ExportRows offline_table[] = {
        export_rows(kernel_offline_rows),  {content_offline_exports, content_offline_export_count},
        export_rows(user_offline_rows),    export_rows(network_offline_rows),
        dialog::offline_rows(),            export_rows(capture_offline_rows),
        ngs2::rows(),
    };
    return offline_table;
}

ExportRows network_service_rows() {
    return export_rows(service_rows);
}
ExportRows audio_in_open_rows() {
    return export_rows(audio_in_open_row);
}
ExportRows voice_init_rows() {
    return export_rows(voice_init_row);
}

// The same address errno_loc gives the game, so a write through it is seen by the game as well.
s32* net_errno() {
    return &network_errno;
}

// Ids start again at 256, so numbers given out earlier repeat. The targets are cleared too, so a
// test must set them after this call and before it runs a wrapper.
void reset_for_test() {
    {
        std::lock_guard lock{offline_lock};
        offline_counter = 256;
    }
    network_errno = 0;
    trace.store(Trace::Undecided);
    targets = {};
    audio_calls = 0;
    audio_frames = 0;
}

// Replaces all four targets at once, which lets a test drive the wrappers without the GPU library.
void set_trace_targets_for_test(const TraceTargets& t) {
    targets = t;
}

// The real function runs first, so the report can show its result, which is returned unchanged. A
// null path is printed as a fixed word, because a null argument for %s is not allowed.
s32 trace_add_source(void* handle, const char* path) {
    const s32 result = targets.add_source(handle, path);
    const char* shown = path != nullptr ? path : "(null)";
    // The cast suits %#x and shows an error code in its usual form: -1 prints as 0xffffffff.
    std::printf("AvPlayer trace: AddSource(%s) = %#x\n", shown, static_cast<u32>(result));
    runtime_audio_log("avplayer.add_source path=%s result=%#x", shown, static_cast<u32>(result));
    return result;
}

s32 trace_enable_stream(void* handle, u32 index) {
    const s32 result = targets.enable_stream(handle, index);
    std::printf("AvPlayer trace: EnableStream(%u) = %#x\n", index, static_cast<u32>(result));
    runtime_audio_log("avplayer.enable_stream index=%u result=%#x", index, static_cast<u32>(result));
    return result;
}

s32 trace_stream_count(void* handle) {
    const s32 count = targets.stream_count(handle);
    std::printf("AvPlayer trace: StreamCount = %d\n", count);
    runtime_audio_log("avplayer.stream_count count=%d", count);
    return count;
}

// Forwards the request and counts it, but reports only a sample of the calls, since a player asks
// for audio continually. The result goes back to the game unchanged.
bool trace_get_audio_data(void* handle, void* frame) {
    const bool got = targets.get_audio_data(handle, frame);
    // The value comes from the increment itself, so each call gets its own number even when
    // threads overlap.
    const u32 call = ++audio_calls;
    const u32 frames = got ? ++audio_frames : audio_frames.load();
    // Passes the first five calls, each 2000th call and the first five frames. If 100 calls bring
    // nothing and the next one succeeds, call is 101 and frames is 1, so that first frame is still
    // reported.
    if (call <= 5 || call % 2000 == 0 || (got && frames <= 5)) {
        u16 channels = 0;
        u32 rate = 0;
        u32 size = 0;
        // The fields are copied out of the raw record by byte offset. They are read after a failed
        // call too, so in that case they show whatever the frame already held.
        if (frame != nullptr) {
            const auto* bytes = static_cast<const u8*>(frame);
            std::memcpy(&channels, bytes + 24, sizeof(channels));
            std::memcpy(&rate, bytes + 28, sizeof(rate));
            std::memcpy(&size, bytes + 32, sizeof(size));
        }
        std::printf("AvPlayer trace: GetAudioData #%u -> %u (%u frames so far; %u ch, %u Hz, %u bytes)\n",
                    call, got ? 1u : 0u, frames, static_cast<u32>(channels), rate, size);
        runtime_audio_log("avplayer.audio_data calls=%u got=%u frames=%u channels=%u rate=%u bytes=%u",
                          call, got ? 1u : 0u, frames, static_cast<u32>(channels), rate, size);
    }
    return got;
}

} // namespace offline

// The trace gets the first say, because a wrapper must take the place of the function the game
// would otherwise receive. Without a wrapper the search goes on through the offline runs.
void* runtime_offline_resolve(const char* import) {
    if (offline::trace_on()) {
        if (void* wrapper = offline::trace_wrapper(import)) {
            return wrapper;
        }
    }
    const std::span<const ExportRows> runs = offline::table();
    return runtime_lookup_runs(runs.data(), runs.size(), import);
}
