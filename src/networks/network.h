// One network (room): its members, the places a client passes through from
// the handshake to the visible list and out again, the command array its
// heartbeat executes, and the client lists it keeps and sends.
//
// Places of a member: attach (waiting for the system managers), approved
// (waiting to be attached), quarantine, newbie (about to become visible),
// visible, extra delete (was visible, being disconnected), extra dispose
// (gone, still in the order last sent), delete (never visible, being
// disconnected) and dispose (freed at the end of the heartbeat). A context
// that left the visible list stays referenced by the order last sent until
// the next difference pass has told the others, so it is freed in two steps.
//
// Thread contract: a network lives on the service's timer thread. Every
// public method, the command handlers and both heartbeats run there only;
// nothing is locked. Workers, system-manager links and command sessions never
// call a network: they push records onto the service's server queue, and the
// service hands them over with NetQueuePush. The network does not own the
// client contexts; it reaches them through their send operations,
// ClientTerminateSignal and their fields, and hands disposed contexts back to
// the service (TPLXNetworkHost::FreeContext) at the end of a heartbeat.
//
// The talk floor, the relay of sound and messages, the client-information
// cache, the keep-alives and the output limit live in the network's
// TPLXNetTalkFloor; the network is its host (visible clients, look-up by
// client ID, heartbeat tick, options, dropping a client) and tells it about
// every client that leaves, so the floor never keeps a freed context.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "clients/client_context.h"
#include "foundation/classes.h"
#include "foundation/fast_string_a.h"
#include "networks/moderation.h"
#include "networks/network_move.h"
#include "networks/network_options.h"
#include "networks/talk_floor.h"
#include "platform/clock.h"
#include "protocol/client_lists.h"
#include "protocol/server_commands.h"
#include "protocol/server_enums.h"

namespace plx {

class TPLXServNetwork;
class TPLXNetworksList;
class TAnsiUnicodeConverter;
class TPLXSVCContextHost;
class TPLXSVCContextParrot;

// What a network needs from the service that owns it. Implemented by the
// service; every method is called on the timer thread.
class TPLXNetworkHost {
public:
    virtual ~TPLXNetworkHost() = default;

    // A finished log line (prefix included, no time stamp).
    virtual void NetLog(std::string_view aLine) = 0;
    // The server's client log level (the handshake line needs 5).
    virtual std::int32_t ServLogClientLevel() const = 0;
    // f_ClientActivityTimeout in seconds and in milliseconds.
    virtual std::int32_t ClientActivityTimeout() const = 0;
    virtual TTick32 ClientActivityTimeoutTicks() const = 0;
    // The ID of the server owner (empty when none) and the parrot's hash.
    virtual std::string ServerOwnerHash() const = 0;
    virtual std::string ParrotHash() const = 0;
    // Where the parrot's commands go (the server queue); nullptr: the parrot
    // records but cannot act.
    virtual TPLXSVCContextHost* ParrotContextHost() { return nullptr; }
    // The server's charset name (UTF-8), used when a network names none.
    virtual std::string ServerCharsetName() const = 0;
    // The network-name lists sent to new members: version 0 and version 1.
    virtual std::string NetsV0() const = 0;
    virtual std::string NetsV1U() const = 0;
    // The bits of the system managers configured for use (manager 1
    // is 1, manager 2 is 2, manager 3 is 4).
    virtual std::int32_t SysMansEnabledMask() const = 0;
    // Frees a disposed context and lowers the service's context count.
    virtual void FreeContext(TPLXSVCContext* aContext) = 0;
    // ORs bits into the results word of the current timer pass (0x10000:
    // networks had commands; list-changed bits become save requests).
    virtual void AddTimerResults(std::uint32_t aBits) = 0;

    // --- a client's handshake and approval --------------------------------
    // Builds and queues the positive handshake answer.
    virtual void SendHandshakeAnswerOK(TPLXSVCContext* aContext) = 0;
    // Builds and queues the refusal for the context's f_ClientError; the
    // connection closes once it is sent.
    virtual void SendHandshakeAnswerError(TPLXSVCContext* aContext) = 0;
    // Registers a client with the system managers of the network that are
    // online, or with one of them; unregisters it from all.
    virtual void Register_WithAllManagers(TPLXSVCContext* aContext, TPLXServNetwork* aNetwork) = 0;
    virtual void Register_WithTheManager(int aManagerIdx, TPLXSVCContext* aContext,
                                         TPLXServNetwork* aNetwork) = 0;
    virtual void UnregisterWithManagers(TPLXSVCContext* aContext, TPLXServNetwork* aNetwork) = 0;
    // Answers a command session (the record's context and key) with a text;
    // a session that is gone gets nothing.
    virtual void NetChannelAnswer(const TPLXSVCNetQueueRecord& aRec, std::string_view aText) {
        (void)aRec, (void)aText;
    }
    // Current Unix time in seconds (mutes, blocks, administrators).
    virtual std::int64_t NetUnixNow() const { return plxUnixTimeNow(); }
    // The server owner's callsign (owner file), for the channel's orders.
    virtual TPLXSVCOwnerInfo NetServerOwner() const { return {}; }
    // Rereads also update entries whose details differ.
    virtual bool RereadCompareAttr() const { return true; }
};

// An internal error of a network: a broken invariant of its places. Raised
// inside a heartbeat; the heartbeat's caller logs it.
class EPLXNetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Argument of SendData: the bytes go to every visible client except
// sp_ExceptContext for which (f_NetFlags AND flags AND sp_FlagsMask) equals
// sp_FlagsValue.
struct TPLXNetSendParams {
    TPLXSVCContext* sp_ExceptContext = nullptr;
    const char* sp_DataPtr = nullptr;
    std::int32_t sp_FlagsMask = 0;
    std::int32_t sp_FlagsValue = 0;
    std::int32_t sp_DataLen = 0;
    // A whole state (a full list): an older one a receiver has not begun to
    // receive is dropped in its favour.
    bool sp_State = false;
};

// Bits of f_NetResults: work left for the end of the heartbeat.
enum : std::uint32_t {
    fnr_Membership = 0x1,
    fnr_Status = 0x2,
    fnr_Record = 0x4,
    fnr_ListsMask = 0x7,
    fnr_Mutes = 0x18,
    fnr_Blocks = 0x60,
    fnr_Admins = 0x180,
    fnr_Modes = 0x600,
    fnr_Rights = 0x1800,
    fnr_Notices = 0x6000,
    fnr_Fast = 0x40000,
};

// Bits of a context's f_CtxFlags as the network reads them.
enum : std::uint32_t {
    ncf_ListFormatMask = 0x300,
    ncf_Utf8 = 0x80,
    ncf_Speaker = 0x1000,
    ncf_Privilege = 0x60000,
    ncf_PrivOwner = 0x40000,
    ncf_PrivAdmin = 0x20000,
    ncf_Newbie = 0x400000,
    ncf_NotWork = 0x800000,
    ncf_CompressList = 0x1000000,
    ncf_SpeakerInfo = 0x2000000,
    ncf_CacheList = 0x4000000,
    ncf_ListChanges = 0x60000000,
};

inline constexpr int kPLXNetCmdsCapacity = 33;
inline constexpr TTick32 kPLXNetPingPeriod = 500;

class TPLXServNetwork : public TPLXCtxListLookups,
                        private TPLXNetTalkHost,
                        private TPLXNetModerationHost {
public:
    // Create: names, owners, channel-list header, empty lists. aConverter is
    // the network's charset converter (nullptr: the low byte of each
    // character stands for it); the caller keeps it alive.
    TPLXServNetwork(TPLXNetworkHost* aPLXService, const TPLXServNetworkRec& aNetworkRec,
                    TAnsiUnicodeConverter* aConverter = nullptr,
                    TPLXNetworksList* aNetworksList = nullptr);
    ~TPLXServNetwork() override;
    TPLXServNetwork(const TPLXServNetwork&) = delete;
    TPLXServNetwork& operator=(const TPLXServNetwork&) = delete;

    // --- command array ------------------------------------------------------
    // Stores a record for the next heartbeat. At most 33 wait at a time (the
    // service hands over at most 32 per cycle); a record beyond that raises.
    void NetQueuePush(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord);
    void NetQueue_FastOn();
    void NetQueue_FastOff();
    void NetQueue_ManagerOnline(int aManagerIndex);
    void NetQueue_ManagerOffline(int aManagerIndex);
    void NetQueue_ServerStopDisconnectAll();
    void NetQueue_OwnerDisconnectAll();
    std::int32_t NetCmdsCount() const { return f_NetCmdsCount; }

    // --- heartbeats ---------------------------------------------------------
    // The light step of every 100 ms: ends a speech pause that is over.
    void PrevNetHeartBeat(TTick32 aTick);
    // Executes the pending commands, and with aPingTime the deferred work
    // (lists, timers, keep-alives, freeing). Raises on an unknown command or
    // a broken invariant; the caller logs "TPLXServNetwork.NetHeartBeat: "
    // and the text and goes on.
    void NetHeartBeat(bool aPingTime);
    // Executes one record at once, outside a heartbeat, as the heartbeat would
    // execute it; false (the record stays with the caller) while commands
    // wait in the array, which it must not overtake. Raises as NetHeartBeat;
    // the record is consumed then. The caller holds the service's timer-pass
    // lock.
    bool NetExecuteNow(std::unique_ptr<TPLXSVCNetQueueRecord>& aRecord);
    // True when tick aTick is 500 ms or more past the last ping.
    bool PingDue(TTick32 aTick) const {
        return TickElapsed(aTick, f_NetPingLastTick) >= kPLXNetPingPeriod;
    }

    // Stores the effective system managers the list computed (mask, count,
    // mode); the list logs the fall-back to stand-alone itself.
    void _set_EffectiveManagersMask(const TPLXEffectiveManagers& aEm);

    // --- members without a handshake ---------------------------------------
    // Puts a pseudo-client (the parrot) straight into the indexes and the
    // visible list; the next list pass announces it.
    void AddClient_Direct(TPLXSVCContext* aContext);
    // A member's shown data changed: its record goes out as a changed entry
    // and the full lists are rebuilt at the next list pass.
    void MarkAttrChangedSynch(TPLXSVCContext* aContext);
    // Tells a client that arrived from another network where it now is.
    void tmSendNetChangeInfo(TPLXSVCContext* aContext);

    // --- sending ------------------------------------------------------------
    void SendData(const TPLXNetSendParams& aParams);
    void SendDataDontWakeWorker(const TPLXNetSendParams& aParams);
    // Sends the list messages to the clients that asked for each form.
    void SendListOfClients_WOLock();
    // The command channel's member listing, one line per visible client.
    void PrepareChannelListInfo(std::string& aBuffer);
    // Writes a member's status into the full lists in place.
    void PatchClientStatus(TPLXSVCContext* aContext);

    // --- the parrot and moves (parrot, network_move) ------------
    // The network's parrot, or nullptr without ParrotEnable.
    TPLXSVCContextParrot* Parrot() const { return f_ParrotOwned.get(); }
    // A move's checks and steps on the source and the target network;
    // the answers are the channel's answer codes (network_move.h).
    bool MoveClient_IsOnline(TPLXSVCContext* aInitiatorContext, TPLXSVCGlobalKey aGlobalKey) const;
    std::uint8_t MoveClient_CanDetachFromSourceByID(std::string_view aClientID,
                                                    TPLXMoveClientCheckInfo& aInfo) const;
    std::uint8_t MoveClient_CanDetachFromSourceByCtx(TPLXSVCContext* aContext,
                                                     TPLXMoveClientCheckInfo& aInfo) const;
    bool MoveClient_CanAttachIntoTarget(TPLXSVCContext* aClientContext) const;
    void MoveClient_DetachFromSource(const TPLXMoveClientCheckInfo& aInfo);
    void MoveClient_AttachIntoTarget(TPLXSVCContext* aClientContext,
                                     TPLXSVCClientHandshakeType aHanshakeType,
                                     std::int32_t aMoveTime);

    // --- talk floor --------------------------------------------------------
    // The floor of this network: who speaks (SpeakingContext, SpeakerIndex),
    // the flags word every send is masked with (NetFlags), the relay, the
    // cache and the output limit. Timer thread only.
    TPLXNetTalkFloor& Talk() { return f_Talk; }
    const TPLXNetTalkFloor& Talk() const { return f_Talk; }

    // --- state (timer thread) ---------------------------------------------
    TPLXNetworkHost* e_PLXService;
    TPLXNetworksList* e_NetworksList;
    TPLXSVCContext* f_Parrot = nullptr;
    TPLXObjectList<TPLXSVCContext> f_VisualBias;
    TPLXSortedAnsiStringList<TPLXSVCContext> f_VisualOper{TPLXSortMode::psm_Ordered};
    TPLXSortedAnsiStringList<TPLXSVCContext> f_EMailHash;
    TPLXSortedAnsiStringList<TPLXSVCContext> f_Callsigns;
    TPLXSortedObjectList<TPLXSVCContext> f_AttachHold, f_ApprovedHold, f_NewbieHold,
        f_QuarantineHold, f_ExtraDelHold, f_ExtraDispHold, f_DelHold, f_DispHold, f_MovedHold;
    std::array<std::unique_ptr<TPLXSVCNetQueueRecord>, kPLXNetCmdsCapacity> f_NetCmds;
    std::int32_t f_NetCmdsCount = 0;
    TTick32 f_HeartBeatTick = 0;
    TTick32 f_NetPingLastTick = 0;
    std::uint32_t f_NetResults = 0;
    bool f_Fast = false;
    std::string f_FastS1, f_FastS2;
    FastStringA f_ClientsV0, f_ClientsV1FU, f_ClientsV1DU;
    std::int32_t f_CntrListCount = 0, f_CntrListExtUTF8 = 0, f_CntrListPLX = 0,
                 f_CntrListExtCompress = 0, f_CntrListExtSpeakerInfoU = 0, f_CntrCacheList = 0;
    std::u16string f_NetworkName_UCS2;
    std::string f_CountListCommand;
    std::string f_ChannelListHeader;
    std::string f_NetworkName_UTF8;
    std::string f_NetworkName_ANSI;
    TPLXSortedAnsiStringList<void> f_Owners;
    TPLXSVCNetworkOptions f_NetOpts;
    std::int32_t f_ClientsInTheList = 0;
    std::int32_t f_EffManagersMask = 0;
    std::int32_t f_EffManagersCount = 0;
    TPLXSystemManagerMode f_EffManagerMode = smm_Standalone;
    std::function<void(std::string_view)> OnNetInfo;
    std::function<void(std::string_view)> OnNetError;
    bool Terminated = false;
    std::int32_t NetOriginalIndex = 0;
    TAnsiUnicodeConverter* e_tmConverter;

    // The look-ups of the attribute check; nullptr: the network's own.
    const TPLXCtxListLookups* e_ListLookups = nullptr;

    // Whether this network holds the context (from its handshake until it is
    // freed). Takes any pointer: a record's context is looked up before it
    // is used as a client context at all, so a late record about a context
    // that was already freed is dropped without touching it.
    bool HoldsContext(const void* aContext) const { return f_Members.count(aContext) != 0; }

    // The network's answers to the attribute check: owners by client ID; the
    // administrator, block, mute and rights look-ups find nothing yet.
    bool IsNetworkOwner(const TPLXSVCContext& aCtx) const override;
    bool FindAdmin(const TPLXSVCContext& aCtx, bool& rDiffers) const override;
    bool IsBlocked(const TPLXSVCContext& aCtx) const override;
    bool IsMuted(const TPLXSVCContext& aCtx) const override;
    bool RightsLetConnect(const TPLXSVCContext& aCtx) const override;
    bool RightsLetTalk(const TPLXSVCContext& aCtx) const override;

    // --- moderation ----------------------------------------------------------
    // Administrators, mutes, blocks, rights, switches and notice of this
    // network. Timer thread only.
    TPLXNetModeration& Moderation() { return f_Moderation; }
    const TPLXNetModeration& Moderation() const { return f_Moderation; }
    // The access re-check after a rights or switch change: clients that may
    // no longer connect leave, the others' talk right follows the rights.
    void _process_access_modes();

private:
    void Create(const TPLXServNetworkRec& aNetworkRec);
    TPLXCtxAttributeInput AttributeInput() const;
    std::string ToANSI(std::u16string_view aText) const;
    void PushSimple(TPLXServNetworkCommand aCmd, std::int32_t aDataI0 = 0);

    // --- commands -----------------------------------------------------------
    void ExecuteCommands(std::span<std::unique_ptr<TPLXSVCNetQueueRecord>> aCmds, bool aPingTime);
    void DispatchCommand(TPLXSVCNetQueueRecord& aRec);
    // The context of a client record, or nullptr when this network does not
    // hold it (already freed) or the record is older than the context.
    TPLXSVCContext* RecordContext(const TPLXSVCNetQueueRecord& aRec) const;
    [[noreturn]] void UnknownCommand(const TPLXSVCNetQueueRecord& aRec);
    void CmdNetHandshakeClient(TPLXSVCContext* aContext);
    // The joining checks and the way to the visible list, for a new client
    // and for one that arrives by a move.
    void JoinClient(TPLXSVCContext* aContext, TPLXSVCClientHandshakeType aType);
    void CmdDisconnectClient(TPLXSVCContext* aContext);
    void CmdAttachNetwork(TPLXSVCContext* aContext);
    void CmdKP(TPLXSVCContext* aContext);
    void CmdManagerAnswer(const TPLXSVCNetQueueRecord& aRec);
    void CmdManagerOnline(int aManagerIdx);
    void CmdManagerOffline(int aManagerIdx);
    void CmdChannelManagerMode(const TPLXSVCNetQueueRecord& aRec);
    // --- system managers (network_managed.cpp) ------------------------------
    // A client that passed the local checks: held for the managers (PLX),
    // or approved at once and registered (LIGHT, NOTIFY), or approved
    // (stand-alone).
    void JoinByManagerMode(TPLXSVCContext* aContext);
    void AskManagers(TPLXSVCContext* aContext, std::int32_t aMask);
    // The managers' verdict on a client whose asked managers all answered.
    void ManagerVerdict(TPLXSVCContext* aContext, int aManagerIdx);
    // A held client goes on as approved.
    void ApproveAttached(TPLXSVCContext* aContext);
    // Every client held for the managers is approved at once (the network
    // works stand-alone now).
    void ReleaseAttachHold();
    void CmdDisconnectAll(TPLXSVCDisconnectCause aCause);
    // The talk floor, relay and status commands, executed by the floor. The
    // sound commands stamp their frame in place, so the record is not const.
    void CmdTxRequest(TPLXSVCNetQueueRecord& aRec);
    void CmdRxRequest(TPLXSVCNetQueueRecord& aRec);
    void CmdTxSoundLong(TPLXSVCNetQueueRecord& aRec);
    void CmdTxSoundShort(TPLXSVCNetQueueRecord& aRec);
    void CmdMessageV0(TPLXSVCNetQueueRecord& aRec);
    void CmdMessageV1(TPLXSVCNetQueueRecord& aRec);
    void CmdVisibleStatus(TPLXSVCNetQueueRecord& aRec);
    // Hands a floor command to the floor when its client is still this
    // network's; false when the record is stale.
    bool CmdTalkFloor(TPLXSVCNetQueueRecord& aRec);
    // The moderation commands (mutes, blocks, administrators, rights,
    // notices, list updates); handled by the moderation code.
    void CmdModeration(const TPLXSVCNetQueueRecord& aRec);

    // --- membership ---------------------------------------------------------
    // Accepted clients on their way to the visible list (attach, approved,
    // quarantine and newbie places).
    int PendingJoinCount() const;
    void RefuseClient(TPLXSVCContext* aContext, TClientErrorType aError,
                      TPLXSVCDisconnectCause aCause);
    void AddToHold(TPLXSortedObjectList<TPLXSVCContext>& aHold, TPLXSVCContext* aContext,
                   TPLXSVCContextPlace aPlace);
    void BecomeNewbie(TPLXSVCContext* aContext);
    std::string VisualKey(const TPLXSVCContext* aContext) const;
    // Takes a visible client out of f_VisualOper (f_NetResults 0x1); false
    // when it was not there.
    bool LeaveVisual(TPLXSVCContext* aContext);
    void DeleteMember(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause);
    void DeleteExtraMember(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause);
    void DisposeExtraMember(TPLXSVCContext* aContext);
    void DisposeMember(TPLXSVCContext* aContext);
    void ReleaseGoneHolders(const TPLXSVCContext* aContext);
    void CleanFromDuplicateIndexes(TPLXSVCContext* aContext);
    // A visible client is being disconnected: it leaves the cache at once; if
    // it speaks it keeps the floor until its disconnection is processed.
    void DeactivateCacheContext(TPLXSVCContext* aContext);
    // Raises (+1) or lowers (-1) the list-variant counters by the flags.
    void CountListVariants(std::uint32_t aFlags, int aDelta);

    // --- deferred work ----------------------------------------------------
    void DeferredWork(bool aPingTime);
    void _hb_SessionLimit();
    void _hb_Quarantine();
    void _hb_Injection();
    void _hb_DiffClientsList();
    void _hb_RebuildClientsList();
    // The floor's ping work; true when it dropped a visible client.
    bool _hb_Ping();
    void _hb_NewbieCompletion();
    void _hb_FreeDisposed();
    void SendParrotGreeting(TPLXSVCContext* aContext, const std::string& aGreeting);
    // Returns the number of clients the bytes were handed to.
    int SendDataBy(const TPLXNetSendParams& aParams, bool aWakeWorker);
    void SendToMatching(std::string_view aData, std::uint32_t aMask, std::uint32_t aValue,
                        bool aState = false);

    // --- what the floor needs from the network -----------------------------
    std::span<TPLXSVCContext* const> tmTalkVisibleClients() override;
    TPLXSVCContext* tmTalkFindClient(std::string_view aClientId) override;
    TTick32 tmTalkHeartBeatTick() const override { return f_HeartBeatTick; }
    const TPLXSVCNetworkOptions& tmTalkOptions() const override { return f_NetOpts; }
    std::int32_t tmTalkActivityTimeout() const override;
    TTick32 tmTalkActivityTimeoutTicks() const override;
    void tmTalkExtraDeleteClient(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) override;
    void tmTalkStatusChanged() override { f_NetResults |= fnr_Status; }

    // --- what the moderation needs from the network ------------------------
    std::span<TPLXSVCContext* const> tmModVisibleClients() override;
    std::span<TPLXSVCContext* const> tmModNewbies() override;
    TPLXSVCContext* tmModFindClient(std::string_view aClientId) override;
    bool tmModIsNetOwnerHash(std::string_view aHash) const override;
    std::string tmModServerOwnerHash() const override;
    TPLXSVCOwnerInfo tmModServerOwner() const override { return e_PLXService->NetServerOwner(); }
    // Notes where the client's stored mute, block and rights records differ
    // from its current details (refreshed when it becomes visible).
    void NoteListDifferences(TPLXSVCContext* aContext) const;
    const TPLXSVCContext* tmModParrot() const override { return f_Parrot; }
    const TPLXSVCNetworkOptions& tmModOptions() const override { return f_NetOpts; }
    const std::string& tmModNetworkNameUTF8() const override { return f_NetworkName_UTF8; }
    void tmModResults(std::uint32_t aNetBits, std::uint32_t aServiceBits) override;
    void tmModReleaseFloor(TPLXSVCContext* aContext) override { f_Talk.TXStop(aContext); }
    void tmModDisconnect(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) override;
    void tmModAccessRecheck() override { _process_access_modes(); }
    void tmModStatusChanged(TPLXSVCContext* aContext) override;
    void tmModLog(std::string_view aLine) override { e_PLXService->NetLog(aLine); }
    void tmModAnswerSession(const TPLXSVCNetQueueRecord& aRec, std::string_view aText) override {
        e_PLXService->NetChannelAnswer(aRec, aText);
    }
    std::int64_t tmModUnixNow() const override { return e_PLXService->NetUnixNow(); }
    // The verdict of the access re-check for one client: 0 nothing to do,
    // 1 its talk right changed, 2 it must leave.
    int AccessVerdict(TPLXSVCContext* aContext);
    void CmdDisconnectClientByOwner(const TPLXSVCNetQueueRecord& aRec);

    std::unordered_set<const void*> f_Members;
    std::unique_ptr<TPLXSVCContextParrot> f_ParrotOwned;
    TPLXNetTalkFloor f_Talk{*this};
    TPLXNetModeration f_Moderation{*this};
    std::vector<TPLXSVCContext*> f_ModScratch;
    // The visible clients in f_VisualOper order for the floor, refilled only
    // after f_VisualOper changed (f_TalkVisibleStale): a relayed frame reads
    // it without copying the list.
    std::vector<TPLXSVCContext*> f_TalkVisible;
    bool f_TalkVisibleStale = true;
    // Set when the floor drops a visible client; read after the ping step.
    bool f_TalkDropped = false;
};

} // namespace plx
