// The client context: one connected client as the rest of the server sees it.
//
// It holds the client's identity from the connect string, its protocol state,
// status and extension flags, the line being read, the texts kept for the
// disconnect log, and the queued-output operations that every client context
// (TCP session, parrot) implements. Its command handlers check one client
// command line each and turn it into a record on the server queue; the
// context never touches a network or another client itself.
//
// Command records: nqr_Context = this client, nqr_GlobalKey = its key,
// nqr_ReceiverObj = its network; nqr_DataS1 the target client ID, the
// recipient, the e-mail, the notice or the audio block; nqr_DataS2 the
// version-0 message or the UTF-8 e-mail; nqr_DataS3 the version-1 message;
// nqr_DataI0 the duration in seconds or the visible status.
//
// Thread contract: owned by the service; while on a worker everything belongs
// to the serving worker's thread, before and after to the service's timer
// thread. Other threads call only the vSendBytes operations, ClientTerminateSignal
// and WakeUpWorker, and may set bits in f_CtxFlags (an atomic word).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// Bits of f_CtxFlags the session and the log description read.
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

// Extension flags granted in the handshake (f_AnswExtFlags) that the log
// description names.
inline constexpr std::uint32_t aef_ListFormatMask = 0x3;
inline constexpr std::uint32_t aef_TempMuteBlock = 0x100;
inline constexpr std::uint32_t aef_NetChangeInfo = 0x200;
inline constexpr std::uint32_t aef_MoveClient = 0x400;
inline constexpr std::uint32_t aef_CacheList = 0x800;

// Versions reported at creation.
inline constexpr std::int32_t kPLXActLikeServerVersion = 2014004;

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
    // Queues a whole state many clients receive alike (a full list): like
    // vSendShared with a wake-up, and where the context has a socket writer
    // an older state of the same type it has not begun to send is dropped.
    virtual void vSendSharedState(const TSharedBuffer& aBuffer) { vSendShared(aBuffer, true); }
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
    // decides: identity, flags, the chosen network and f_ClientError. Sets
    // the disconnect cause of an unusable string and logs the parse's lines.
    void TCP_PLX_ParseClientConnectStr(std::string_view aLine);
    // Refuses the client by its verdict: sets the cause, builds the negative
    // answer in f_FastC and queues it as snc_HandshakeError; the service hands
    // it back to HandshakeError. A client its network refuses (already marked
    // as ending, timer thread) gets the answer sent at once instead. Raises
    // for cet_OK and unknown verdicts.
    void M2_PLX_Process_ClientError();
    // The service's part of a refusal: send the answer, then close.
    void HandshakeError(std::string_view aAnswer);
    // Builds the handshake answer in f_FastC (two lines, see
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
    // an unknown word keeps the line in f_CmdErr.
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
    // (cet_OK or cet_BLOCK with its cause), also kept in f_ClientError.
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

    // --- state (owner thread unless noted) -------------------------------
    TPLXServNetwork* f_Network = nullptr;
    TPLXClientType f_ClientType = clt_PC;
    TClientErrorType f_ClientError = cet_NONE;
    TSoundFrameType f_SoundFlag = SoundFrameNone;
    // Status bits; other threads may set bits (the connection is ending).
    std::atomic<std::uint32_t> f_CtxFlags{kCtxFlagsAtCreation};
    std::uint32_t f_CtxFlags2 = 0;
    // Rewritten by the attribute check of a move while the worker serves.
    std::atomic<std::uint32_t> f_AnswExtFlags{0};
    std::uint32_t f_RequestExtFlags = 0;
    std::int32_t f_ModifyCounter = 0;
    std::string f_CmdErr; // last refused command, for the log
    // "CT:" + connect string (or the first bytes of a foreign protocol) as the
    // log shows it: passwords masked, control bytes escaped (PLXLogTaggedText).
    std::string f_ClientHandshakeString;

    // Identity from the ANSI part of the connect string (UTF-16 forms).
    std::u16string f_EMailA2;
    std::u16string f_CallsignOpnameA2;
    std::u16string f_BandChannelA2;
    std::u16string f_CityCityPartA2;
    std::u16string f_DescriptionA2;
    std::u16string f_CountryA2;
    // Identity from the UTF-8 part, as received.
    std::string f_EMailUTF8;
    std::string f_CallsignOpnameUTF8;
    std::string f_BandChannelUTF8;
    std::string f_CityCityPartUTF8;
    std::string f_DescriptionUTF8;
    std::string f_CountryUTF8;
    std::string f_CliHashA; // client ID
    std::string f_EMailANSI, f_EMailSort, f_PasswordANSI, f_PasswordUTF8;
    std::string f_CallsignOpnameANSI, f_CallsignOpnameANSISort, f_BandChannelANSI;
    std::string f_CityCityPartANSI, f_CountryANSI, f_DescriptionANSI;
    std::string f_WishedNetworkA, f_WishedNetworkUTF8;
    std::u16string f_PasswordA2, f_WishedNetworkA2;
    std::u16string f_EMailUCS2, f_PasswordUCS2, f_CallsignOpnameUCS2, f_BandChannelUCS2;
    std::u16string f_CityCityPartUCS2, f_DescriptionUCS2, f_CountryUCS2, f_WishedNetworkUCS2;
    std::string f_ManagerUKeyANSI, f_ManagerUKeyUTF8;
    std::string f_VisualSortKey;
    std::string f_Sysman_ConnectStrV0, f_Sysman_ConnectStrUTF8;
    std::string f_ClientListItemV0, f_ClientListItemV1A, f_ClientListItemV1U;
    TPLXTxApprovalV0_1 f_TxApprovalV0_1;
    std::uint16_t f_PLXNetworkIndex = 0;
    bool InDupl = false;
    std::int32_t f_CtxCacheSize = kPLXCacheSlots; // bits in CtxCacheArray
    std::int32_t SessionLifeTime = 0;
    TTick32 CliTxStartTick = 0;
    TTick32 CliLastTxTick = 0;
    TTick32 QuarantineStartTick = 0;
    bool CliDiffersWithBlocks = false;
    bool CliDiffersWithMutes = false;
    bool CliDiffersWithAdmins = false;
    bool CliDiffersWithRights = false;
    bool CliDiffersWithServOwner = false;
    // Where the client's records sit in the network's pre-built lists.
    std::int32_t OffsetInClientsListV0 = -1;
    std::int32_t OffsetInClientsListV1FU = -1;
    FastStringA* pNetworkClientsListV0 = nullptr;
    FastStringA* pNetworkClientsListV1FU = nullptr;
    FastStringA* pNetworkClientsListV1DU = nullptr;
    std::int32_t CliManagersAnswerCount = 0;
    bool CtxMovingFromNetToNet = false;
    TPLXServNetwork* CtxMovedFromNetwork = nullptr;
    std::int32_t CtxMovedTime = 0;
    TPLXSVCContextPlace Place = fscp_Attach;
    // The network's client-record cache as this client knows it, kept by the
    // talk floor on the timer thread: the client's own slot (-1: none), one
    // bit per slot whose record the client already holds, and the slots last
    // announced to it as speaker and as message sender (-1: none). Cleared
    // when the client leaves its network.
    std::int32_t CtxCacheIndex = -1;
    std::uint32_t CtxCacheArray = 0;
    std::int32_t CtxCacheLastSpeakerIndex = -1;
    std::int32_t CtxCacheLastMessengerIndex = -1;
    // Key and change count of the last speaker and the last message sender
    // whose records were sent to this client (key 0: none yet).
    TPLXSVCGlobalKey CtxSpeakerInfoLastGlobalKey = 0;
    std::int32_t CtxSpeakerInfoLastModifyCount = 0;
    TPLXSVCGlobalKey CtxMessengerInfoLastGlobalKey = 0;
    std::int32_t CtxMessengerInfoLastModifyCount = 0;

    std::string pSound; // audio block with its 3-byte relay header
    std::uint32_t f_ProtocolFlags = 0;
    std::int32_t f_ActLikeServerVersion = kPLXActLikeServerVersion;
    std::int32_t f_LastClientVersion = kPLXActLikeServerVersion;
    bool f_CliUtf8 = false;
    FastStringA f_Cmd;   // the line being read
    FastStringA f_FastC; // answers and messages being built
    // Written on the timer thread when the client joins or arrives by a move
    // while its worker may read it: atomic, like f_AnswExtFlags.
    std::atomic<TPLXClientPrivilege> CliPrivilege{clpr_USER};
    std::int32_t CliVersion = 0;
    TTick32 SessionStartTick = 0;
    TTick32 Last_ClientActivity = 0;
    TPLXProtocolStatus PLXProtoStatus = PLX_PS_WAIT_CONNECT_STR;
    std::array<TPLXSVCContextManagerInfo, kPLXManagerCount> CliManagersInfo{};
    TServProtocol CtxProtocol = PROTO_UNKNOWN;

protected:
    // The network's name for the log description; empty without a network.
    std::string NetworkLogName() const;

private:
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
