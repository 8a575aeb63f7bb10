// The client context: one connected client as the rest of the server sees it.
//
// Its parts, each in its own file:
// - the identity (client_identity.h): a value record the handshake fills and
//   everybody else only reads, through Identity();
// - the handshake (client_handshake.cpp): the check of the connect string,
//   the refusal and the positive answer;
// - the client commands (client_commands.cpp): each handler checks one
//   command line and turns it into a record on the server queue; the context
//   never touches a network or another client itself;
// - this file and client_context.cpp: the status word, the state its network
//   keeps in it (through the accessors below), the attribute check, the list
//   records, the sends and the log texts.
// The queued-output operations are implemented by every client context (TCP
// session, parrot).
//
// Command records: nqr_Context = this client, nqr_GlobalKey = its key,
// nqr_ReceiverObj = its network; nqr_DataS1 the target client ID, the
// recipient, the e-mail, the notice or the audio block; nqr_DataS2 the
// version-0 message or the UTF-8 e-mail; nqr_DataS3 the version-1 message;
// nqr_DataI0 the duration in seconds or the visible status.
//
// Thread contract: owned by the service; while on a worker everything belongs
// to the serving worker's thread, before and after to the service's timer
// thread (the network's state accessors are timer-thread calls). Other threads
// call only the vSendBytes operations, ClientTerminateSignal and WakeUpWorker,
// read the identity once the handshake is done, and may set bits of the status
// word (SetCtxFlagBits: an atomic word).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "clients/client_identity.h"
#include "foundation/fast_string_a.h"
#include "net/send_batch.h"
#include "net/shared_buffer.h"
#include "net/work_context.h"
#include "protocol/connect_string.h"
#include "protocol/server_commands.h"
#include "protocol/server_enums.h"

namespace plx {

class TPLXServNetwork;
class TPLXSVCContext;
struct TPLXSVCNetQueueRecord;

// The talk approval sent to clients without the one-byte form: marker 1,
// then the client's index in its network, most significant byte first.
struct TPLXTxApprovalV0_1 {
    std::uint8_t Marker = 1;
    std::uint16_t SI = 0;
};

// Longest text of a client message and of a network notice, in bytes (ANSI)
// or characters (UTF-8).
inline constexpr std::size_t kPLXMessageLimit = 500;
// Most tagged elements read from the parameters of a client command.
inline constexpr std::size_t kPLXCommandMaxFields = 10;
// Audio block sizes behind the 3-byte relay header.
inline constexpr std::size_t kPLXSoundHeader = 3;
inline constexpr std::size_t kPLXSoundLong = 325;
inline constexpr std::size_t kPLXSoundShort = 65;
// Slots of a network's client-record cache; CtxCacheArray has one bit each.
inline constexpr int kPLXCacheSlots = 32;

// Bits of the status word (CtxFlags) the session and the log description read.
inline constexpr std::uint32_t ctxf_VisibleStatusMask = 0x3;
inline constexpr std::uint32_t ctxf_ListenOnly = 0x4;
inline constexpr std::uint32_t ctxf_Muted = 0x8;
inline constexpr std::uint32_t ctxf_ClientTypeMask = 0x30;
inline constexpr std::uint32_t ctxf_Utf8 = 0x80;
inline constexpr std::uint32_t ctxf_ListFormatMask = 0x300;
inline constexpr std::uint32_t ctxf_Protected = 0x400;
inline constexpr std::uint32_t ctxf_Speaker = 0x1000;
inline constexpr std::uint32_t ctxf_SoundAck = 0x2000;
inline constexpr std::uint32_t ctxf_ShortFrames = 0x4000;
inline constexpr std::uint32_t ctxf_PrivilegeMask = 0x60000;
inline constexpr std::uint32_t ctxf_PrivilegeOwner = 0x40000; // network or server owner
inline constexpr std::uint32_t ctxf_NotAttached = 0x400000;
inline constexpr std::uint32_t ctxf_NotWork = 0x800000;
inline constexpr std::uint32_t ctxf_CompressList = 0x1000000;
inline constexpr std::uint32_t ctxf_SpeakerInfo = 0x2000000;
inline constexpr std::uint32_t ctxf_CacheList = 0x4000000;
inline constexpr std::uint32_t ctxf_ListChanged = 0x40000000;

// The status word of a new context.
inline constexpr std::uint32_t kCtxFlagsAtCreation = 0x700820;

// Extension flags granted in the handshake (AnswExtFlags) that the log
// description names.
inline constexpr std::uint32_t aef_ListFormatMask = 0x3;
inline constexpr std::uint32_t aef_TempMuteBlock = 0x100;
inline constexpr std::uint32_t aef_NetChangeInfo = 0x200;
inline constexpr std::uint32_t aef_MoveClient = 0x400;
inline constexpr std::uint32_t aef_CacheList = 0x800;

// Size of the audio buffer: a long block of 325 bytes behind the 3-byte
// relay header (marker, line end or index).
inline constexpr std::size_t kPLXSoundBufferSize = kPLXSoundHeader + kPLXSoundLong;

// What the attribute check needs to know of the client's network.
struct TPLXCtxAttributeInput {
    std::string ServerOwnerId;       // the server owner's client ID; empty when none
    std::string NetworkNameANSI;     // for the system managers' connect string
    bool UsesSystemManagers = false; // the network's manager mode is not stand-alone
    bool AllowShortFrames = false;   // short audio frames allowed
    bool TempMuteBlockEnabled = false;
    bool AdminsMayMoveClients = false;
};

// The look-ups of the attribute check in the network's owner, administrator,
// block, mute and rights indexes. The defaults find nothing: no owner, no
// administrator, nobody blocked or muted, everybody may connect and talk.
// The network passes the object that answers from its lists; timer thread.
class TPLXCtxListLookups {
public:
    virtual ~TPLXCtxListLookups() = default;
    virtual bool IsNetworkOwner(const TPLXSVCContext& aCtx) const {
        (void)aCtx;
        return false;
    }
    // True for an administrator; rDiffers when the stored record differs
    // from the client's data.
    virtual bool FindAdmin(const TPLXSVCContext& aCtx, bool& rDiffers) const {
        (void)aCtx, (void)rDiffers;
        return false;
    }
    virtual bool IsBlocked(const TPLXSVCContext& aCtx) const {
        (void)aCtx;
        return false;
    }
    virtual bool IsMuted(const TPLXSVCContext& aCtx) const {
        (void)aCtx;
        return false;
    }
    virtual bool RightsLetConnect(const TPLXSVCContext& aCtx) const {
        (void)aCtx;
        return true;
    }
    virtual bool RightsLetTalk(const TPLXSVCContext& aCtx) const {
        (void)aCtx;
        return true;
    }
};

class TPLXSVCContext : public TPLXSVCWrkCtx {
public:
    TPLXSVCContext(TPLXSVCContextHost* aPLXService, TSocketHandle aSocket,
                   std::string_view aPeerAddr, int aPeerPort, int aPeerSinType);
    ~TPLXSVCContext() override;

    // --- queued output (any thread) -------------------------------------
    // Queues bytes and wakes the worker; dropped once the connection ends.
    virtual void vSendBytes(std::string_view aBuffer) = 0;
    // The same without the wake-up, for callers that wake the worker later.
    virtual void vSendBytesDontWakeWorker(std::string_view aBuffer) = 0;
    // Queues a buffer that many clients receive alike, by reference where the
    // context has a socket writer (a copy of its bytes otherwise), and wakes
    // the worker when aWakeWorker is set.
    virtual void vSendShared(const TSharedBuffer& aBuffer, bool aWakeWorker) {
        if (aWakeWorker)
            vSendBytes(aBuffer.View());
        else
            vSendBytesDontWakeWorker(aBuffer.View());
    }
    // The same as vSendShared with a wake-up, but always left to the worker,
    // never sent at once on the calling thread: for the receivers of a large
    // fan-out beyond the first, so that the workers send in parallel.
    virtual void vSendSharedByWorker(const TSharedBuffer& aBuffer) { vSendShared(aBuffer, true); }
    // The same as vSendShared with a wake-up, where a send at once may join
    // aBatch, the relaying thread's one submission for all the listeners of
    // a frame. A context without a socket writer sends as vSendShared does.
    virtual void vSendSharedBatched(const TSharedBuffer& aBuffer, TFrameSendBatch& aBatch) {
        (void)aBatch;
        vSendShared(aBuffer, true);
    }
    // Queues a client list many clients receive alike, a whole list or a
    // difference (aKind): like vSendShared with a wake-up, and where the
    // context has a socket writer the lists it makes obsolete that have not
    // begun to go out are dropped (see TSharedKind).
    virtual void vSendSharedState(const TSharedBuffer& aBuffer, TSharedKind aKind) {
        (void)aKind;
        vSendShared(aBuffer, true);
    }
    // Queues the positive handshake answer (also after a terminate request).
    virtual void vSendBytesAnswerOK(std::string_view aBuffer) = 0;
    // Queues a final answer; the connection closes once it is sent.
    virtual void vSendBytesFlushAndTerm(std::string_view aBuffer) = 0;
    // True when more than aLimit bytes were left unsent after the last flush.
    // A context without a socket writer never lags behind.
    virtual bool vOutputBufferLimit(std::int32_t aLimit) {
        (void)aLimit;
        return false;
    }

    std::uint32_t vAnswExtFlags() const override { return f_AnswExtFlags; }

    // --- handshake (serving worker, or timer thread for the answers) ------
    // Checks the connect string (the bytes after "CT:") and stores what it
    // decides: identity, flags, the chosen network and ClientError(). Sets
    // the disconnect cause of an unusable string and logs the parse's lines.
    void TCP_PLX_ParseClientConnectStr(std::string_view aLine);
    // Refuses the client by its verdict: sets the cause, builds the negative
    // answer in FastC() and queues it as snc_HandshakeError; the service hands
    // it back to HandshakeError. A client its network refuses (already marked
    // as ending, timer thread) gets the answer sent at once instead. Raises
    // for cet_OK and unknown verdicts.
    void M2_PLX_Process_ClientError();
    // The service's part of a refusal: send the answer, then close.
    void HandshakeError(std::string_view aAnswer);
    // Builds the handshake answer in FastC() (two lines, see
    // PrepareHandshakeAnswer of the connect string). Timer thread.
    void PrepareHandshakeAnswer(bool aPositive, std::string_view aAccessLevel);
    // Builds and queues the positive answer with the client's access word.
    void SendHandshakeAnswerOK();
    // Asks the network to attach the approved client (snc_AttachNetwork).
    void M2_PLX_NetQueueAttachNetwork();
    // Asks the network to rebuild its client list at once.
    void M2_PLX_RebuildClientListNow();

    // --- client commands (serving worker) -----------------------------------
    // Runs the handler of one command line of the working state. TX1 and
    // TX8 set f_SoundFlag: the caller reads the audio block next. False ends
    // the connection (cause set, or fsdc_ClientWrongCommand by the caller);
    // an unknown word keeps the line in CmdErr().
    bool M2_PLX_ProcessCommandLine(std::string_view aLine);
    bool M2_PLX_Process_Tx_Request();
    bool M2_PLX_Process_Rx_Request();
    bool M2_PLX_Process_Sound_Frame_Long();
    bool M2_PLX_Process_Sound_Frame_Short();
    bool M2_PLX_Process_Message_Base(std::string_view aLine);
    bool M2_PLX_Process_MessageV1_Base(std::string_view aLine);
    bool M2_PLX_Process_MoveClient_Base(std::string_view aLine);
    bool M2_PLX_Process_Visible_Status_Base(std::string_view aLine);
    bool M2_PLX_Process_Mute_Client_Base(std::string_view aLine);
    bool M2_PLX_Process_UnMute_Client_Base(std::string_view aLine);
    bool M2_PLX_Process_Block_Client_Base(std::string_view aLine);
    bool M2_PLX_Process_UnBlock_Client_Base(std::string_view aLine);
    bool M2_PLX_Process_MakeAdmin_Base(std::string_view aLine);
    bool M2_PLX_Process_DeleteAdmin_Base(std::string_view aLine);
    bool M2_PLX_Process_AccessListEnable_Base();
    bool M2_PLX_Process_AccessListDisable_Base();
    bool M2_PLX_Process_AccessMarkedEnable_Base();
    bool M2_PLX_Process_AccessMarkedDisable_Base();
    bool M2_PLX_Process_NetworkNotice_Base(std::string_view aLine);
    bool M2_PLX_Process_NetworkNoticeExt_Base(std::string_view aLine);
    bool M2_PLX_Process_AccessAddClient_Base(std::string_view aLine);
    bool M2_PLX_Process_AccessDelClient_Base(std::string_view aLine);
    bool M2_PLX_Process_AccessEnableTX_Base(std::string_view aLine);
    bool M2_PLX_Process_AccessDisableTX_Base(std::string_view aLine);

    // --- network bookkeeping (timer thread) --------------------------------
    // Checks the client against its network when it joins or arrives by a
    // move: privilege, block, rights, mute and talk right, the extensions
    // the network grants, the managers' connect string. Returns the verdict
    // (cet_OK or cet_BLOCK with its cause), also kept in ClientError().
    TClientErrorType tmProcessAttributes(const TPLXCtxAttributeInput& aNet,
                                         const TPLXCtxListLookups& aLookups,
                                         TPLXSVCClientHandshakeType aHandshake_Type);
    // Approval by the system managers. aEffManagerMask: bit i for manager i
    // in use by the network. True when one of them approved the client;
    // otherwise rErrorByManagers is the most telling answer (DUPL, WRONG,
    // BLOCK, ERROR, else NONE). Raises for a stand-alone network.
    bool CheckApproved(TPLXSystemManagerMode aManagerMode, std::uint32_t aEffManagerMask,
                       TClientErrorType& rErrorByManagers) const;
    // Forgets what one manager (or every manager) was asked and answered.
    void ClearTheManagerInfo(int aManagerIndex);
    void ClearAllManagersInfo();
    // Rebuilds the client's three list records from its data and flags.
    void RebuildClientListItems();

    // --- sending to the client (any thread) -------------------------------
    void SendKA();
    void SendAbortTX();
    void SendTXAPPROVAL();
    void SendString(std::string_view aText) { vSendBytes(aText); }
    void SendStringDontWakeWorker(std::string_view aText) { vSendBytesDontWakeWorker(aText); }
    // The message telling a moved client where it is now; empty without a
    // network. Timer thread.
    void PrepareNetChangeInfo(std::string& aBuffer);

    // --- status setters (timer thread) ----------------------------------
    // Each returns whether anything changed and marks the shown data as
    // changed. aMuteProtectedAllowed: the network lets protected clients be
    // muted.
    bool SetMuted(bool aMuted, bool aMuteProtectedAllowed = false);
    bool SetVisibleStatus(TPLXVisibleStatus aVisSt);
    bool SetTalkEnabled(bool aTalkEnabled);
    void SetFlagsTalkEnable(bool aTalkEnable);
    void ClearClientListChanges() { f_CtxFlags.fetch_and(~ctxf_ListChanged); }
    void ClearNewbieFlag() { f_CtxFlags.fetch_and(~ctxf_NotAttached); }
    void SetAsSpeaker() { f_CtxFlags.fetch_or(ctxf_Speaker); }
    void SetAsNotSpeaker() { f_CtxFlags.fetch_and(~ctxf_Speaker); }
    void SetAsNotWork() { f_CtxFlags.fetch_or(ctxf_NotWork); }
    // After a change of the shown data: the list records follow; the network
    // patches its pre-built lists from them.
    virtual void RefreshStatusInfo() { RebuildClientListItems(); }

    // --- log texts (timer thread, after the worker let the context go) ----
    // Every value a client or a manager chose is escaped (PLXLogEscape), so
    // that these lines hold no control byte and no invalid UTF-8.
    // The client's description: the client string, then each known value as
    // ` Name=`value`` and the words of the set flags.
    std::string ClientLogDescription() const;
    // The disconnection line: client string, cause word, the refused command
    // and the internal error text when kept, then the description's values.
    std::string DisconnectLogLine() const;
    // The disconnection line of a context that never finished its handshake:
    // DisconnectLogLine, then ": " and what it sent as connect string, if any.
    std::string UndefinedDisconnectLogLine() const;

    // --- identity (read by any thread once the handshake is done) ----------
    // What the connect string says about the client; see client_identity.h.
    const TPLXClientIdentity& Identity() const { return f_Identity; }
    // The identity to fill for a context that has no handshake (the parrot, a
    // test fixture), before the context is shared; timer thread.
    TPLXClientIdentity& IdentityToSetUp() { return f_Identity; }

    // --- handshake results (serving worker, then timer thread) ------------
    TClientErrorType ClientError() const { return f_ClientError; }
    // The network's verdict on the client (a refused or duplicate client).
    void SetClientError(TClientErrorType aError) { f_ClientError = aError; }
    // "CT:" + connect string (or the first bytes of a foreign protocol) as the
    // log shows it: passwords masked, control bytes escaped (PLXLogTaggedText).
    const std::string& ClientHandshakeString() const { return f_ClientHandshakeString; }
    void SetClientHandshakeString(std::string aText) { f_ClientHandshakeString = std::move(aText); }
    // The last refused command, for the log.
    const std::string& CmdErr() const { return f_CmdErr; }
    void SetCmdErr(std::string aText) { f_CmdErr = std::move(aText); }
    // The answer or message last built (the handshake answer, a message).
    const FastStringA& FastC() const { return f_FastC; }
    TPLXProtocolStatus PLXProtoStatus() const { return f_PLXProtoStatus; }
    void SetPLXProtoStatus(TPLXProtocolStatus aStatus) { f_PLXProtoStatus = aStatus; }
    TServProtocol CtxProtocol() const { return f_CtxProtocol; }
    void SetCtxProtocol(TServProtocol aProtocol) { f_CtxProtocol = aProtocol; }
    // Whether an audio block follows the current line (TX1 and TX8 set it),
    // and the block with its 3-byte relay header that the next
    // M2_PLX_Process_Sound_Frame_* relays. Serving worker: the TCP session
    // reads into it; a replay of the session's reading fills it the same way.
    TSoundFrameType SoundFlag() const { return f_SoundFlag; }
    void SetSoundFlag(TSoundFrameType aFlag) { f_SoundFlag = aFlag; }
    std::string& SoundBlock() { return f_Sound; }

    // --- status word (any thread; an atomic word) -------------------------
    // The ctxf_ bits (and the network's names for the same bits). Other
    // threads only set bits (the connection is ending).
    std::uint32_t CtxFlags(std::memory_order aOrder = std::memory_order_seq_cst) const {
        return f_CtxFlags.load(aOrder);
    }
    // Sets aBits; returns the word before.
    std::uint32_t SetCtxFlagBits(std::uint32_t aBits,
                                 std::memory_order aOrder = std::memory_order_seq_cst) {
        return f_CtxFlags.fetch_or(aBits, aOrder);
    }
    // Clears aBits; returns the word before.
    std::uint32_t ClearCtxFlagBits(std::uint32_t aBits,
                                   std::memory_order aOrder = std::memory_order_seq_cst) {
        return f_CtxFlags.fetch_and(~aBits, aOrder);
    }
    // Replaces the whole word: when the word is first set up (the parrot, the
    // attribute check) on the timer thread.
    void StoreCtxFlags(std::uint32_t aFlags, std::memory_order aOrder = std::memory_order_seq_cst) {
        f_CtxFlags.store(aFlags, aOrder);
    }
    // One step of a read-modify-write loop (compare_exchange_weak).
    bool CompareExchangeCtxFlags(std::uint32_t& rExpected, std::uint32_t aDesired) {
        return f_CtxFlags.compare_exchange_weak(rExpected, aDesired);
    }
    // The extensions granted in the handshake; rewritten by the attribute
    // check of a move while the worker serves (an atomic word).
    std::uint32_t AnswExtFlags() const { return f_AnswExtFlags; }
    void SetAnswExtFlags(std::uint32_t aFlags) { f_AnswExtFlags = aFlags; }
    // Written on the timer thread when the client joins or arrives by a move
    // while its worker may read it (atomic).
    TPLXClientPrivilege CliPrivilege() const { return f_CliPrivilege; }
    void SetCliPrivilege(TPLXClientPrivilege aPrivilege) { f_CliPrivilege = aPrivilege; }
    // Counts the changes of the shown data (the client's list record).
    std::int32_t ModifyCounter() const { return f_ModifyCounter; }
    std::int32_t CountShownDataChange() { return ++f_ModifyCounter; }

    // --- the client's records in its network's lists (timer thread) -------
    const std::string& ClientListItemV0() const { return f_ClientListItemV0; }
    const std::string& ClientListItemV1A() const { return f_ClientListItemV1A; }
    const std::string& ClientListItemV1U() const { return f_ClientListItemV1U; }
    // A record set by hand (a fixture, a pseudo-client); normally built by
    // RebuildClientListItems.
    void SetClientListItemV0(std::string aItem) { f_ClientListItemV0 = std::move(aItem); }
    void SetClientListItemV1A(std::string aItem) { f_ClientListItemV1A = std::move(aItem); }
    void SetClientListItemV1U(std::string aItem) { f_ClientListItemV1U = std::move(aItem); }
    // The managers' connect string built by the attribute check.
    const std::string& SysmanConnectStrV0() const { return f_Sysman_ConnectStrV0; }

    // --- membership of its network (timer thread) -------------------------
    // The client's network. A move changes it while the worker serves, which
    // reads it atomically (MakeRecord): use MoveToNetwork then.
    TPLXServNetwork* Network() const { return f_Network; }
    void SetNetwork(TPLXServNetwork* aNetwork) { f_Network = aNetwork; }
    void MoveToNetwork(TPLXServNetwork* aNetwork) {
        std::atomic_ref<TPLXServNetwork*>(f_Network).store(aNetwork);
    }
    // The client's index in its network (the talk approval, the audio relay).
    std::uint16_t PLXNetworkIndex() const { return f_PLXNetworkIndex; }
    void SetPLXNetworkIndex(std::uint16_t aIndex) { f_PLXNetworkIndex = aIndex; }
    TPLXSVCContextPlace Place() const { return f_Place; }
    void SetPlace(TPLXSVCContextPlace aPlace) { f_Place = aPlace; }
    // Listed in the network's duplicate indexes (e-mail, callsign).
    bool InDupl() const { return f_InDupl; }
    void SetInDupl(bool aInDupl) { f_InDupl = aInDupl; }
    const std::string& VisualSortKey() const { return f_VisualSortKey; }
    void SetVisualSortKey(std::string aKey) { f_VisualSortKey = std::move(aKey); }
    TTick32 SessionStartTick() const { return f_SessionStartTick; }
    void SetSessionStartTick(TTick32 aTick) { f_SessionStartTick = aTick; }
    std::int32_t SessionLifeTime() const { return f_SessionLifeTime; }
    void SetSessionLifeTime(std::int32_t aSeconds) { f_SessionLifeTime = aSeconds; }
    // One second less; returns what is left.
    std::int32_t CountDownSessionLifeTime() { return --f_SessionLifeTime; }
    TTick32 QuarantineStartTick() const { return f_QuarantineStartTick; }
    void SetQuarantineStartTick(TTick32 aTick) { f_QuarantineStartTick = aTick; }
    TTick32 LastClientActivity() const { return f_LastClientActivity; }
    void SetLastClientActivity(TTick32 aTick) { f_LastClientActivity = aTick; }
    // The talk floor's ticks of the client's current transmission.
    TTick32 CliTxStartTick() const { return f_CliTxStartTick; }
    void SetCliTxStartTick(TTick32 aTick) { f_CliTxStartTick = aTick; }
    TTick32 CliLastTxTick() const { return f_CliLastTxTick; }
    void SetCliLastTxTick(TTick32 aTick) { f_CliLastTxTick = aTick; }
    // The network's lists hold a record of the client that differs from its
    // present data (refreshed when it leaves).
    bool CliDiffersWithBlocks() const { return f_CliDiffersWithBlocks; }
    void SetCliDiffersWithBlocks(bool aDiffers) { f_CliDiffersWithBlocks = aDiffers; }
    bool CliDiffersWithMutes() const { return f_CliDiffersWithMutes; }
    void SetCliDiffersWithMutes(bool aDiffers) { f_CliDiffersWithMutes = aDiffers; }
    bool CliDiffersWithAdmins() const { return f_CliDiffersWithAdmins; }
    void SetCliDiffersWithAdmins(bool aDiffers) { f_CliDiffersWithAdmins = aDiffers; }
    bool CliDiffersWithRights() const { return f_CliDiffersWithRights; }
    void SetCliDiffersWithRights(bool aDiffers) { f_CliDiffersWithRights = aDiffers; }
    bool CliDiffersWithServOwner() const { return f_CliDiffersWithServOwner; }
    void SetCliDiffersWithServOwner(bool aDiffers) { f_CliDiffersWithServOwner = aDiffers; }
    // Where the client's records sit in the network's pre-built lists.
    std::int32_t OffsetInClientsListV0() const { return f_OffsetInClientsListV0; }
    void SetOffsetInClientsListV0(std::int32_t aOffset) { f_OffsetInClientsListV0 = aOffset; }
    std::int32_t OffsetInClientsListV1FU() const { return f_OffsetInClientsListV1FU; }
    void SetOffsetInClientsListV1FU(std::int32_t aOffset) { f_OffsetInClientsListV1FU = aOffset; }
    FastStringA* NetworkClientsListV0() const { return f_NetworkClientsListV0; }
    FastStringA* NetworkClientsListV1FU() const { return f_NetworkClientsListV1FU; }
    FastStringA* NetworkClientsListV1DU() const { return f_NetworkClientsListV1DU; }
    // The network's pre-built lists the client's records go to (null: none).
    void SetNetworkClientsLists(FastStringA* aV0, FastStringA* aV1FU, FastStringA* aV1DU) {
        f_NetworkClientsListV0 = aV0;
        f_NetworkClientsListV1FU = aV1FU;
        f_NetworkClientsListV1DU = aV1DU;
    }
    // A move between networks: under way, where from, how long it lasts.
    bool CtxMovingFromNetToNet() const { return f_CtxMovingFromNetToNet; }
    void SetCtxMovingFromNetToNet(bool aMoving) { f_CtxMovingFromNetToNet = aMoving; }
    TPLXServNetwork* CtxMovedFromNetwork() const { return f_CtxMovedFromNetwork; }
    void SetCtxMovedFromNetwork(TPLXServNetwork* aNetwork) { f_CtxMovedFromNetwork = aNetwork; }
    std::int32_t CtxMovedTime() const { return f_CtxMovedTime; }
    void SetCtxMovedTime(std::int32_t aTime) { f_CtxMovedTime = aTime; }
    // One unit less; returns what is left.
    std::int32_t CountDownMovedTime() { return --f_CtxMovedTime; }
    // What each system manager was asked and answered about the client.
    const std::array<TPLXSVCContextManagerInfo, kPLXManagerCount>& CliManagersInfo() const {
        return f_CliManagersInfo;
    }
    std::array<TPLXSVCContextManagerInfo, kPLXManagerCount>& CliManagersInfoToUpdate() {
        return f_CliManagersInfo;
    }
    std::int32_t CliManagersAnswerCount() const { return f_CliManagersAnswerCount; }
    void SetCliManagersAnswerCount(std::int32_t aCount) { f_CliManagersAnswerCount = aCount; }
    // One more manager answered; returns the count.
    std::int32_t CountManagerAnswer() { return ++f_CliManagersAnswerCount; }

    // The network's client-record cache as this client knows it, kept by the
    // talk floor on the timer thread: the client's own slot (-1: none), one
    // bit per slot whose record the client already holds, and the slots last
    // announced to it as speaker and as message sender (-1: none). Cleared
    // when the client leaves its network.
    std::int32_t CtxCacheIndex() const { return f_CtxCacheIndex; }
    void SetCtxCacheIndex(std::int32_t aSlot) { f_CtxCacheIndex = aSlot; }
    std::uint32_t CtxCacheArray() const { return f_CtxCacheArray; }
    void SetCtxCacheArray(std::uint32_t aBits) { f_CtxCacheArray = aBits; }
    std::int32_t CtxCacheLastSpeakerIndex() const { return f_CtxCacheLastSpeakerIndex; }
    void SetCtxCacheLastSpeakerIndex(std::int32_t aSlot) { f_CtxCacheLastSpeakerIndex = aSlot; }
    std::int32_t CtxCacheLastMessengerIndex() const { return f_CtxCacheLastMessengerIndex; }
    void SetCtxCacheLastMessengerIndex(std::int32_t aSlot) { f_CtxCacheLastMessengerIndex = aSlot; }
    // Key and change count of the last speaker and the last message sender
    // whose records were sent to this client (key 0: none yet).
    TPLXSVCGlobalKey CtxSpeakerInfoLastGlobalKey() const { return f_CtxSpeakerInfoLastGlobalKey; }
    void SetCtxSpeakerInfoLastGlobalKey(TPLXSVCGlobalKey aKey) {
        f_CtxSpeakerInfoLastGlobalKey = aKey;
    }
    std::int32_t CtxSpeakerInfoLastModifyCount() const { return f_CtxSpeakerInfoLastModifyCount; }
    void SetCtxSpeakerInfoLastModifyCount(std::int32_t aCount) {
        f_CtxSpeakerInfoLastModifyCount = aCount;
    }
    TPLXSVCGlobalKey CtxMessengerInfoLastGlobalKey() const {
        return f_CtxMessengerInfoLastGlobalKey;
    }
    void SetCtxMessengerInfoLastGlobalKey(TPLXSVCGlobalKey aKey) {
        f_CtxMessengerInfoLastGlobalKey = aKey;
    }
    std::int32_t CtxMessengerInfoLastModifyCount() const {
        return f_CtxMessengerInfoLastModifyCount;
    }
    void SetCtxMessengerInfoLastModifyCount(std::int32_t aCount) {
        f_CtxMessengerInfoLastModifyCount = aCount;
    }

protected:
    // The network's name for the log description; empty without a network.
    std::string NetworkLogName() const;

    // Reading state of the TCP session (serving worker): the line being read,
    // the audio block with its 3-byte relay header and whether one follows
    // (TX1 and TX8 set it), the protocol and its state, the last activity.
    FastStringA f_Cmd;
    std::string f_Sound;
    TSoundFrameType f_SoundFlag = SoundFrameNone;
    TPLXProtocolStatus f_PLXProtoStatus = PLX_PS_WAIT_CONNECT_STR;
    TServProtocol f_CtxProtocol = PROTO_UNKNOWN;
    TTick32 f_LastClientActivity = 0;
    std::string f_ClientHandshakeString;

private:
    TPLXClientIdentity f_Identity;
    TPLXServNetwork* f_Network = nullptr;
    TClientErrorType f_ClientError = cet_NONE;
    // Status bits; other threads may set bits (the connection is ending).
    std::atomic<std::uint32_t> f_CtxFlags{kCtxFlagsAtCreation};
    std::uint32_t f_CtxFlags2 = 0;
    std::atomic<std::uint32_t> f_AnswExtFlags{0};
    std::atomic<TPLXClientPrivilege> f_CliPrivilege{clpr_USER};
    std::int32_t f_ModifyCounter = 0;
    std::string f_CmdErr;
    FastStringA f_FastC; // answers and messages being built
    std::int32_t f_ActLikeServerVersion = kPLXActLikeServerVersion;

    std::string f_VisualSortKey;
    std::string f_Sysman_ConnectStrV0, f_Sysman_ConnectStrUTF8;
    std::string f_ClientListItemV0, f_ClientListItemV1A, f_ClientListItemV1U;
    TPLXTxApprovalV0_1 f_TxApprovalV0_1;
    std::uint16_t f_PLXNetworkIndex = 0;
    bool f_InDupl = false;
    std::int32_t f_CtxCacheSize = kPLXCacheSlots; // bits in CtxCacheArray
    std::int32_t f_SessionLifeTime = 0;
    TTick32 f_SessionStartTick = 0;
    TTick32 f_CliTxStartTick = 0;
    TTick32 f_CliLastTxTick = 0;
    TTick32 f_QuarantineStartTick = 0;
    bool f_CliDiffersWithBlocks = false;
    bool f_CliDiffersWithMutes = false;
    bool f_CliDiffersWithAdmins = false;
    bool f_CliDiffersWithRights = false;
    bool f_CliDiffersWithServOwner = false;
    std::int32_t f_OffsetInClientsListV0 = -1;
    std::int32_t f_OffsetInClientsListV1FU = -1;
    FastStringA* f_NetworkClientsListV0 = nullptr;
    FastStringA* f_NetworkClientsListV1FU = nullptr;
    FastStringA* f_NetworkClientsListV1DU = nullptr;
    std::int32_t f_CliManagersAnswerCount = 0;
    bool f_CtxMovingFromNetToNet = false;
    TPLXServNetwork* f_CtxMovedFromNetwork = nullptr;
    std::int32_t f_CtxMovedTime = 0;
    TPLXSVCContextPlace f_Place = fscp_Attach;
    std::int32_t f_CtxCacheIndex = -1;
    std::uint32_t f_CtxCacheArray = 0;
    std::int32_t f_CtxCacheLastSpeakerIndex = -1;
    std::int32_t f_CtxCacheLastMessengerIndex = -1;
    TPLXSVCGlobalKey f_CtxSpeakerInfoLastGlobalKey = 0;
    std::int32_t f_CtxSpeakerInfoLastModifyCount = 0;
    TPLXSVCGlobalKey f_CtxMessengerInfoLastGlobalKey = 0;
    std::int32_t f_CtxMessengerInfoLastModifyCount = 0;
    std::array<TPLXSVCContextManagerInfo, kPLXManagerCount> f_CliManagersInfo{};

    // The description's part after the client string.
    std::string LogDescriptionValues() const;
    // Copies what the connect-string check decided into the fields.
    void ApplyConnectStr(const TPLXConnectStrResult& aResult);
    // A record about this client for its network.
    std::unique_ptr<TPLXSVCNetQueueRecord> MakeRecord(TPLXServNetworkCommand aCmd) const;
    void Queue(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord);
    void QueueSimple(TPLXServNetworkCommand aCmd);
    // Keeps a refusal for the log and sets its cause; always false.
    bool Refuse(TPLXSVCDisconnectCause aCause, std::string aText);
    // Privilege checks; on failure they refuse with their text.
    bool HasRight(std::uint32_t aRight, std::string_view aWord);
    bool IsNetworkOwner();
    // The shared body of MC/UM/BC/UC/AA/DA: right, "IP", optional duration.
    bool ProcessTargetCommand(std::string_view aLine, std::string_view aWord, std::uint32_t aRight,
                              bool aWithDuration, TPLXServNetworkCommand aCmd);
    // The shared body of AT/DT/ETX/RTX: owner, "EA", "EAU".
    bool ProcessAccessCommand(std::string_view aLine, std::string_view aWord,
                              TPLXServNetworkCommand aCmd);
    bool ProcessOwnerSwitch(TPLXServNetworkCommand aCmd);
    bool ProcessSoundFrame(TPLXServNetworkCommand aCmd, std::size_t aSize);
    // A text message to all or one member: 0x04 or 0x85, "3", the sender's
    // ID, the text, "P" or "A", each line ended with CR LF.
    std::string BuildMessage(char aMarker, std::string_view aText, bool aPrivate) const;
    // Marks the shown data as changed and refreshes them.
    void ShownDataChanged();
};

} // namespace plx
