// One network (room): its members, the places a client passes through from
// the handshake to the visible list and out again, the command array its
// heartbeat executes, and the client lists it keeps and sends.
//
// The class is implemented over one file per responsibility:
// - network.cpp: creation, the attribute check's look-ups, what the talk
//   floor and the moderation need from the network, the access re-check;
// - network_membership.cpp: the places, the holds and the duplicate indexes
//   (joining, approval, attaching, leaving, disposal);
// - network_commands.cpp: the command array and the command table, one
//   handler per command of the enumeration;
// - network_heartbeat.cpp: the heartbeats and their deferred-work steps;
// - network_lists.cpp: the difference pass, the full lists and the sending;
// - network_managed.cpp: the system managers' side of joining;
// - network_move.cpp: moving a client between networks.
// Its state is private: other code reads it through const accessors and
// changes it only through the methods below, on the timer thread.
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
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "clients/client_context.h"
#include "foundation/classes.h"
#include "foundation/fast_string_a.h"
#include "networks/moderation.h"
#include "networks/network_host.h"
#include "networks/network_move.h"
#include "networks/network_options.h"
#include "networks/talk_floor.h"
#include "platform/clock.h"
#include "protocol/client_lists.h"
#include "protocol/server_commands.h"
#include "protocol/server_enums.h"

namespace plx {

inline constexpr int kPLXNetCmdsCapacity = 33;
inline constexpr TTick32 kPLXNetPingPeriod = 500;
// The size of the command table: one entry per value of the enumeration.
inline constexpr std::size_t kPLXServNetworkCommandCount =
    static_cast<std::size_t>(snc_RebuildClientListNow) + 1;

class TPLXServNetwork : public TPLXCtxListLookups,
                        private TPLXNetTalkHost,
                        private TPLXNetModerationHost {
public:
    // A text event (information or error line) of the network.
    using TTextEvent = std::function<void(std::string_view)>;

    // Create: names, owners, channel-list header, empty lists. aConverter is
    // the network's charset converter (nullptr: the low byte of each
    // character stands for it); the caller keeps it alive.
    TPLXServNetwork(TPLXNetworkHost* aPLXService, const TPLXServNetworkRec& aNetworkRec,
                    TAnsiUnicodeConverter* aConverter = nullptr,
                    TPLXNetworksList* aNetworksList = nullptr);
    ~TPLXServNetwork() override;
    TPLXServNetwork(const TPLXServNetwork&) = delete;
    TPLXServNetwork& operator=(const TPLXServNetwork&) = delete;

    // --- identity and setup ------------------------------------------------
    // The name (blanks trimmed) in UTF-8 and in the network's charset.
    const std::string& NameUTF8() const { return f_NetworkName_UTF8; }
    const std::string& NameANSI() const { return f_NetworkName_ANSI; }
    // The first line of the command channel's listing of this network.
    const std::string& ChannelListHeader() const { return f_ChannelListHeader; }
    const TPLXSVCNetworkOptions& Options() const { return f_NetOpts; }
    // The list the network was read into, and its place in the file.
    TPLXNetworksList* NetworksList() const { return e_NetworksList; }
    std::int32_t OriginalIndex() const { return NetOriginalIndex; }
    void SetOriginalIndex(std::int32_t aIndex) { NetOriginalIndex = aIndex; }
    // Where the network's information and error lines go (none: dropped).
    void SetInfoHandler(TTextEvent aHandler) { OnNetInfo = std::move(aHandler); }
    void SetErrorHandler(TTextEvent aHandler) { OnNetError = std::move(aHandler); }
    // The look-ups of the attribute check; nullptr: the network's own.
    void SetListLookups(const TPLXCtxListLookups* aLookups) { e_ListLookups = aLookups; }
    // The tick of the last ping step: the service staggers the networks'
    // ping steps by it before the timer runs them.
    void SetLastPingTick(TTick32 aTick) { f_NetPingLastTick = aTick; }

    // --- system managers (network_managed.cpp) -----------------------------
    // The effective manager mode and the bits of the managers it uses.
    TPLXSystemManagerMode ManagerMode() const { return f_EffManagerMode; }
    std::int32_t ManagersMask() const { return f_EffManagersMask; }
    std::int32_t ManagersCount() const { return f_EffManagersCount; }
    // Stores the effective system managers the list computed (mask, count,
    // mode); the list logs the fall-back to stand-alone itself.
    void SetEffectiveManagers(const TPLXEffectiveManagers& aEm);

    // --- places (network_membership.cpp) ------------------------------------
    // The visible clients in list order, and the order last sent (a client
    // that left stays there until the next difference pass told the others).
    const TPLXSortedAnsiStringList<TPLXSVCContext>& Visible() const { return f_VisualOper; }
    const TPLXObjectList<TPLXSVCContext>& LastSentOrder() const { return f_VisualBias; }
    // The clients on their way to the visible list, place by place.
    const TPLXSortedObjectList<TPLXSVCContext>& AttachHold() const { return f_AttachHold; }
    const TPLXSortedObjectList<TPLXSVCContext>& ApprovedHold() const { return f_ApprovedHold; }
    const TPLXSortedObjectList<TPLXSVCContext>& QuarantineHold() const { return f_QuarantineHold; }
    const TPLXSortedObjectList<TPLXSVCContext>& NewbieHold() const { return f_NewbieHold; }
    // Accepted clients on their way to the visible list (the four holds).
    int PendingJoinCount() const;
    // Whether this network holds the context (from its handshake until it is
    // freed). Takes any pointer: a record's context is looked up before it
    // is used as a client context at all, so a late record about a context
    // that was already freed is dropped without touching it.
    bool HoldsContext(const void* aContext) const { return f_Members.count(aContext) != 0; }
    // Puts a pseudo-client (the parrot) straight into the indexes and the
    // visible list; the next list pass announces it.
    void AddClient_Direct(TPLXSVCContext* aContext);
    // A member's shown data changed: its record goes out as a changed entry
    // and the full lists are rebuilt at the next list pass.
    void MarkAttrChangedSynch(TPLXSVCContext* aContext);
    // Tells a client that arrived from another network where it now is.
    void tmSendNetChangeInfo(TPLXSVCContext* aContext);

    // --- command array (network_commands.cpp) -------------------------------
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
    // Executes one record at once, outside a heartbeat, as the heartbeat would
    // execute it; false (the record stays with the caller) while commands
    // wait in the array, which it must not overtake. Raises as NetHeartBeat;
    // the record is consumed then. The caller holds the service's timer-pass
    // lock.
    bool NetExecuteNow(std::unique_ptr<TPLXSVCNetQueueRecord>& aRecord);

    // --- heartbeats (network_heartbeat.cpp) ---------------------------------
    // The light step of every 100 ms: ends a speech pause that is over.
    void PrevNetHeartBeat(TTick32 aTick);
    // Executes the pending commands, and with aPingTime the deferred work
    // (lists, timers, keep-alives, freeing). Raises on an unknown command or
    // a broken invariant; the caller logs "TPLXServNetwork.NetHeartBeat: "
    // and the text and goes on.
    void NetHeartBeat(bool aPingTime);
    // True when tick aTick is 500 ms or more past the last ping.
    bool PingDue(TTick32 aTick) const {
        return TickElapsed(aTick, f_NetPingLastTick) >= kPLXNetPingPeriod;
    }
    // The tick at which the next ping is due.
    TTick32 NextPingTick() const { return f_NetPingLastTick + kPLXNetPingPeriod; }
    // True when no heartbeat has work before the next ping: no command
    // waits, no speech pause runs out and the parrot neither waits nor plays.
    bool IdleUntilPing() const;

    // --- lists and sending (network_lists.cpp) -------------------------------
    // The full lists as last built: version 0 and version 1 (UTF-8).
    const FastStringA& FullListV0() const { return f_ClientsV0; }
    const FastStringA& FullListV1() const { return f_ClientsV1FU; }
    void SendData(const TPLXNetSendParams& aParams);
    void SendDataDontWakeWorker(const TPLXNetSendParams& aParams);
    // Sends the list messages to the clients that asked for each form.
    void SendListOfClients_WOLock();
    // The command channel's member listing, one line per visible client.
    void PrepareChannelListInfo(std::string& aBuffer);
    // Writes a member's status into the full lists in place.
    void PatchClientStatus(TPLXSVCContext* aContext);

    // --- the parrot and moves (parrot, network_move.cpp) -------------------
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

    // --- talk floor ----------------------------------------------------------
    // The floor of this network: who speaks (SpeakingContext, SpeakerIndex),
    // the flags word every send is masked with (NetFlags), the relay, the
    // cache and the output limit. Timer thread only.
    TPLXNetTalkFloor& Talk() { return f_Talk; }
    const TPLXNetTalkFloor& Talk() const { return f_Talk; }

    // --- moderation and the attribute check (network.cpp) -------------------
    // Administrators, mutes, blocks, rights, switches and notice of this
    // network. Timer thread only.
    TPLXNetModeration& Moderation() { return f_Moderation; }
    const TPLXNetModeration& Moderation() const { return f_Moderation; }
    // The access re-check after a rights or switch change: clients that may
    // no longer connect leave, the others' talk right follows the rights.
    void ProcessAccessModes();
    // The network's answers to the attribute check: owners by client ID; the
    // administrator, block, mute and rights look-ups ask its moderation.
    bool IsNetworkOwner(const TPLXSVCContext& aCtx) const override;
    bool FindAdmin(const TPLXSVCContext& aCtx, bool& rDiffers) const override;
    bool IsBlocked(const TPLXSVCContext& aCtx) const override;
    bool IsMuted(const TPLXSVCContext& aCtx) const override;
    bool RightsLetConnect(const TPLXSVCContext& aCtx) const override;
    bool RightsLetTalk(const TPLXSVCContext& aCtx) const override;

private:
    // The unit tests reach the places and counters through it, to check them
    // and to break an invariant on purpose (tests/networks).
    friend struct TPLXServNetworkTestAccess;

    // A handler of the command table (network_commands.cpp).
    using TCommandHandler = void (*)(TPLXServNetwork&, TPLXSVCNetQueueRecord&);

    void Create(const TPLXServNetworkRec& aNetworkRec);
    TPLXCtxAttributeInput AttributeInput() const;
    std::string ToANSI(std::u16string_view aText) const;

    // --- commands (network_commands.cpp) -----------------------------------
    void PushSimple(TPLXServNetworkCommand aCmd, std::int32_t aDataI0 = 0);
    void ExecuteCommands(std::span<std::unique_ptr<TPLXSVCNetQueueRecord>> aCmds, bool aPingTime);
    // Runs a record through the table's handler for its command; a command
    // the table has no handler for raises.
    void DispatchCommand(TPLXSVCNetQueueRecord& aRec);
    static const std::array<TCommandHandler, kPLXServNetworkCommandCount>& CommandTable();
    // The context of a client record, or nullptr when this network does not
    // hold it (already freed) or the record is older than the context.
    TPLXSVCContext* RecordContext(const TPLXSVCNetQueueRecord& aRec) const;
    [[noreturn]] void UnknownCommand(const TPLXSVCNetQueueRecord& aRec);
    // Hands a floor command to the floor when its client is still this
    // network's; false when the record is stale. The sound commands stamp
    // their frame in place, so the record is not const.
    bool CmdTalkFloor(TPLXSVCNetQueueRecord& aRec);
    // The moderation commands, handled by the moderation code: a list update,
    // an order of the command channel, and a client's own command.
    void CmdUpdateList(const TPLXSVCNetQueueRecord& aRec);
    void CmdChannelModeration(const TPLXSVCNetQueueRecord& aRec);
    void CmdClientModeration(const TPLXSVCNetQueueRecord& aRec);
    void CmdDisconnectClientByOwner(const TPLXSVCNetQueueRecord& aRec);

    // --- joining and leaving (network_membership.cpp) ----------------------
    void CmdNetHandshakeClient(TPLXSVCContext* aContext);
    // The joining checks and the way to the visible list, for a new client
    // and for one that arrives by a move.
    void JoinClient(TPLXSVCContext* aContext, TPLXSVCClientHandshakeType aType);
    void CmdDisconnectClient(TPLXSVCContext* aContext);
    void CmdAttachNetwork(TPLXSVCContext* aContext);
    void CmdKP(TPLXSVCContext* aContext);
    void CmdDisconnectAll(TPLXSVCDisconnectCause aCause);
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

    // --- system managers (network_managed.cpp) -----------------------------
    void CmdManagerAnswer(const TPLXSVCNetQueueRecord& aRec);
    void CmdManagerOnline(int aManagerIdx);
    void CmdManagerOffline(int aManagerIdx);
    void CmdChannelManagerMode(const TPLXSVCNetQueueRecord& aRec);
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

    // --- deferred work (network_heartbeat.cpp) -------------------------------
    void DeferredWork(bool aPingTime);
    void hbSessionLimit();
    void hbQuarantine();
    void hbInjection();
    // The floor's ping work; true when it dropped a visible client.
    bool hbPing();
    void hbNewbieCompletion();
    void hbFreeDisposed();
    void SendParrotGreeting(TPLXSVCContext* aContext, const std::string& aGreeting);

    // --- list passes and sending (network_lists.cpp) -------------------------
    void hbDiffClientsList();
    void hbRebuildClientsList();
    // Returns the number of clients the bytes were handed to.
    int SendDataBy(const TPLXNetSendParams& aParams, bool aWakeWorker);
    void SendToMatching(std::string_view aData, std::uint32_t aMask, std::uint32_t aValue,
                        TSharedKind aKind = TSharedKind::sk_Plain);

    // --- what the floor needs from the network (network.cpp) -----------------
    std::span<TPLXSVCContext* const> tmTalkVisibleClients() override;
    TPLXSVCContext* tmTalkFindClient(std::string_view aClientId) override;
    TTick32 tmTalkHeartBeatTick() const override { return f_HeartBeatTick; }
    const TPLXSVCNetworkOptions& tmTalkOptions() const override { return f_NetOpts; }
    std::int32_t tmTalkActivityTimeout() const override;
    TTick32 tmTalkActivityTimeoutTicks() const override;
    void tmTalkExtraDeleteClient(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) override;
    void tmTalkStatusChanged() override { f_NetResults |= fnr_Status; }
    std::string tmTalkNetworkName() const override { return f_NetworkName_UTF8; }
    std::int64_t tmTalkUnixMs() const override;
    void tmTalkHeard(const TPLXHeardEntry& aEntry) override;

    // --- what the moderation needs from the network (network.cpp) ------------
    std::span<TPLXSVCContext* const> tmModVisibleClients() override;
    std::span<TPLXSVCContext* const> tmModNewbies() override;
    TPLXSVCContext* tmModFindClient(std::string_view aClientId) override;
    bool tmModIsNetOwnerHash(std::string_view aHash) const override;
    std::string tmModServerOwnerHash() const override;
    TPLXSVCOwnerInfo tmModServerOwner() const override { return f_Host->NetServerOwner(); }
    // Notes where the client's stored mute, block and rights records differ
    // from its current details (refreshed when it becomes visible).
    void NoteListDifferences(TPLXSVCContext* aContext) const;
    const TPLXSVCContext* tmModParrot() const override { return f_Parrot; }
    const TPLXSVCNetworkOptions& tmModOptions() const override { return f_NetOpts; }
    const std::string& tmModNetworkNameUTF8() const override { return f_NetworkName_UTF8; }
    void tmModResults(std::uint32_t aNetBits, std::uint32_t aServiceBits) override;
    void tmModReleaseFloor(TPLXSVCContext* aContext) override {
        f_Talk.TXStop(aContext, TPLXTxEnd::Muted);
    }
    void tmModDisconnect(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) override;
    void tmModAccessRecheck() override { ProcessAccessModes(); }
    void tmModStatusChanged(TPLXSVCContext* aContext) override;
    void tmModLog(std::string_view aLine) override { f_Host->NetLog(aLine); }
    void tmModAnswerSession(const TPLXSVCNetQueueRecord& aRec, std::string_view aText) override {
        f_Host->NetChannelAnswer(aRec, aText);
    }
    std::int64_t tmModUnixNow() const override { return f_Host->NetUnixNow(); }
    // The verdict of the access re-check for one client: 0 nothing to do,
    // 1 its talk right changed, 2 it must leave.
    int AccessVerdict(TPLXSVCContext* aContext);

    // --- state: identity and setup -------------------------------------------
    // All state below is the timer thread's; nothing of it is locked.
    TPLXNetworkHost* f_Host;
    TPLXNetworksList* e_NetworksList;
    TAnsiUnicodeConverter* e_tmConverter;
    const TPLXCtxListLookups* e_ListLookups = nullptr;
    std::u16string f_NetworkName_UCS2;
    std::string f_NetworkName_UTF8;
    std::string f_NetworkName_ANSI;
    std::string f_ChannelListHeader;
    TPLXSortedAnsiStringList<void> f_Owners;
    TPLXSVCNetworkOptions f_NetOpts;
    std::int32_t NetOriginalIndex = 0;
    TTextEvent OnNetInfo;
    TTextEvent OnNetError;
    std::int32_t f_EffManagersMask = 0;
    std::int32_t f_EffManagersCount = 0;
    TPLXSystemManagerMode f_EffManagerMode = smm_Standalone;

    // --- state: places (network_membership.cpp) ------------------------------
    // The parrot (a pseudo-client the network owns, see f_ParrotOwned).
    TPLXSVCContext* f_Parrot = nullptr;
    // The order last sent, and the visible list in its sort order.
    TPLXObjectList<TPLXSVCContext> f_VisualBias;
    TPLXSortedAnsiStringList<TPLXSVCContext> f_VisualOper{TPLXSortMode::psm_Ordered};
    // The duplicate indexes: client ID, and callsign when unique.
    TPLXSortedAnsiStringList<TPLXSVCContext> f_EMailHash;
    TPLXSortedAnsiStringList<TPLXSVCContext> f_Callsigns;
    TPLXSortedObjectList<TPLXSVCContext> f_AttachHold, f_ApprovedHold, f_NewbieHold,
        f_QuarantineHold, f_ExtraDelHold, f_ExtraDispHold, f_DelHold, f_DispHold, f_MovedHold;
    // How many members take each list variant.
    std::int32_t f_CntrListCount = 0, f_CntrListExtUTF8 = 0, f_CntrListPLX = 0,
                 f_CntrListExtCompress = 0, f_CntrListExtSpeakerInfoU = 0, f_CntrCacheList = 0;

    // --- state: command array and heartbeat ----------------------------------
    std::array<std::unique_ptr<TPLXSVCNetQueueRecord>, kPLXNetCmdsCapacity> f_NetCmds;
    std::int32_t f_NetCmdsCount = 0;
    TTick32 f_HeartBeatTick = 0;
    TTick32 f_NetPingLastTick = 0;
    // Work left for the end of the heartbeat (fnr_ bits).
    std::uint32_t f_NetResults = 0;
    bool f_Fast = false;

    // --- state: lists (network_lists.cpp) ------------------------------------
    FastStringA f_ClientsV0, f_ClientsV1FU, f_ClientsV1DU;
    std::int32_t f_ClientsInTheList = 0;
    std::string f_CountListCommand;

    // Every context the network holds, from its handshake until it is freed.
    std::unordered_set<const void*> f_Members;
    // Declared before the floor and the moderation, so freed after them.
    std::unique_ptr<TPLXSVCContextParrot> f_ParrotOwned;

    // --- state: the floor and the moderation ---------------------------------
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
