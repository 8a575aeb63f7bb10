// The talk floor of one network and the relay of what its speaker and its
// writers send: who holds the floor, the speech pause after a release, the
// speaker's timing, the long and short sound frames with their silence
// padding, the speaker and messenger information, the 32-slot cache of client
// records, the text messages, the keep-alive and silence traffic, and the
// output-buffer limit that drops listeners who cannot keep up.
//
// The network owns one TPLXNetTalkFloor and reaches it from its command
// handlers and heartbeat; the floor reaches the network only through
// TPLXNetTalkHost.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_context.h"
#include "networks/last_heard.h"
#include "networks/network_options.h"
#include "platform/clock.h"
#include "protocol/client_lists.h"
#include "protocol/server_commands.h"
#include "protocol/server_enums.h"
#include "protocol/sound_tap.h"

namespace plx {

// An inconsistency inside the floor's client-information cache. The network
// heartbeat's caller logs the text.
class EPLXNetTalkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A sound frame as relayed: type byte, speaker index (two bytes), GSM data.
inline constexpr std::size_t kPLXGsmBlockSize = 65;
inline constexpr std::size_t kPLXSoundHeaderSize = 3;
inline constexpr std::size_t kPLXLongFrameSize = kPLXSoundHeaderSize + 5 * kPLXGsmBlockSize; // 328
inline constexpr std::size_t kPLXShortFrameSize = kPLXSoundHeaderSize + kPLXGsmBlockSize;    // 68

// Message type bytes of the floor and the relay.
enum : std::uint8_t {
    tlk_KeepAlive = 0x00,      // keep-alive; also: the floor is free
    tlk_TxApproval = 0x01,     // talk approval
    tlk_SoundLong = 0x02,      // five GSM blocks
    tlk_SoundShort = 0x81,     // one GSM block
    tlk_KeepAliveExt = 0x89,   // extended keep-alive while somebody speaks
    tlk_SpeakerInfo = 0x8E,    // the speaker's version-1 record
    tlk_MessengerInfo = 0x8F,  // the message sender's version-1 record
    tlk_CacheSet = 0x91,       // store a record in a cache slot
    tlk_CacheSpeaker = 0x92,   // the speaker is the client in a slot
    tlk_CacheMessenger = 0x93, // the message sender is the client in a slot
};

// Bits of the context's status word (CtxFlags) the floor reads beyond those the
// context names.
inline constexpr std::uint32_t nctf_Parrot = 0x400;        // the network's parrot
inline constexpr std::uint32_t nctf_TxAllowed = 0x800;     // needed, with 0x1000, to send audio
inline constexpr std::uint32_t nctf_SpeakerFloor = 0x1000; // holds the talk floor
inline constexpr std::uint32_t nctf_Newbie = 0x400000;     // has not yet received its first lists

// Bit of f_NetFlags that is set while somebody holds the floor.
inline constexpr std::uint32_t kNetFlagFloorHeld = 0x800;

// The 65-byte GSM block of silence that fills the silence frames and pads a
// partly assembled long frame.
extern const std::array<std::uint8_t, kPLXGsmBlockSize> kPLXSilenceGsmBlock;

// ---------------------------------------------------------------------------
// The client's bits of CtxCacheArray: whether it already holds the record of
// cache slot aSlot (0 to kPLXCacheSlots - 1). Holder of the service's pass
// lock only (the timer thread, or a worker relaying a frame).
namespace nettalk_ctx {

bool CacheBitTest(const TPLXSVCContext& aContext, int aSlot);
void CacheBitSet(TPLXSVCContext& aContext, int aSlot);
void CacheBitClear(TPLXSVCContext& aContext, int aSlot);

} // namespace nettalk_ctx

// ---------------------------------------------------------------------------
// What the floor needs from its network. Every call comes from the floor
// inside a network command or heartbeat, on the holder of the service's pass
// lock (the timer thread, or a worker relaying a frame at once).
class TPLXNetTalkHost {
public:
    virtual ~TPLXNetTalkHost() = default;

    // The visible clients in the order of f_VisualOper, first to last. The
    // floor does not keep the span across calls to the host.
    virtual std::span<TPLXSVCContext* const> tmTalkVisibleClients() = 0;
    // The joined client with this client ID (f_EMailHash), or null.
    virtual TPLXSVCContext* tmTalkFindClient(std::string_view aClientId) = 0;
    // f_HeartBeatTick: the tick of the heartbeat in progress.
    virtual TTick32 tmTalkHeartBeatTick() const = 0;
    // The network's options (no_MaxSpeechTicks, no_SpeechPauseTicks,
    // no_SpeechLimit, no_ShortFrames, no_OutputBufferFactor).
    virtual const TPLXSVCNetworkOptions& tmTalkOptions() const = 0;
    // The server's client activity time-out in seconds and in milliseconds.
    virtual std::int32_t tmTalkActivityTimeout() const = 0;
    virtual TTick32 tmTalkActivityTimeoutTicks() const = 0;
    // Disconnects a visible client with the cause (extra delete). The network
    // may call tmClientLeaving from inside.
    virtual void tmTalkExtraDeleteClient(TPLXSVCContext* aContext,
                                         TPLXSVCDisconnectCause aCause) = 0;
    // A client's visible status changed: the patched lists go out at the end
    // of the heartbeat (f_NetResults 0x2).
    virtual void tmTalkStatusChanged() = 0;

    // --- last heard -------------------------------------------------------
    // The network's name in UTF-8, written into its transmissions.
    virtual std::string tmTalkNetworkName() const { return {}; }
    // The wall clock in Unix milliseconds: when a transmission began.
    virtual std::int64_t tmTalkUnixMs() const { return plxUnixTimeMsNow(); }
    // A transmission ended (it is already in the floor's own list); the
    // network passes it on to the server-wide list.
    virtual void tmTalkHeard(const TPLXHeardEntry& aEntry) { (void)aEntry; }
};

// ---------------------------------------------------------------------------
// The talk floor of one network.
//
// Thread contract: owned by its TPLXServNetwork and used only by the holder
// of the service's pass lock (the timer thread, or a worker relaying a frame
// at once); it holds no lock of its own. A relayed frame is one shared
// buffer queued by reference in every listener's writer, so relaying costs
// no copy per listener; the listeners sent to at once get it in one batched
// submission of the relaying thread, which ends before SendSound returns.
//
// The network must call tmClientLeaving for every context that leaves it
// (gone, moved, refused, disposed) before the context is freed; for a
// context that never held the floor or a cache slot it does nothing. A
// visible client that is dropped (extra delete) leaves the cache at once
// through tmClientDropped and the floor when it is gone.
class TPLXNetTalkFloor {
public:
    explicit TPLXNetTalkFloor(TPLXNetTalkHost& aHost);
    TPLXNetTalkFloor(const TPLXNetTalkFloor&) = delete;
    TPLXNetTalkFloor& operator=(const TPLXNetTalkFloor&) = delete;

    // --- the floor ------------------------------------------------------
    // Grants the floor when nobody holds it and no speech pause runs; the
    // transmission goes on air in the floor's log.
    bool AcquireTX(TPLXSVCContext* aContext);
    // Releases the floor when aContext holds it; waiting short frames are
    // flushed first and the speech pause starts. The transmission ends in
    // the log as aEnd (with the disconnect cause when aEnd is Disconnected).
    bool ReleaseTX_IfEqual(TPLXSVCContext* aContext, TPLXTxEnd aEnd = TPLXTxEnd::Released,
                           TPLXSVCDisconnectCause aCause = fsdc_DisconnectWithoutAuth);
    // Releases the floor of that client and, when it held it, sends the
    // keep-alive to every working client.
    void TXStop(TPLXSVCContext* aSpeakingContext, TPLXTxEnd aEnd = TPLXTxEnd::Released,
                TPLXSVCDisconnectCause aCause = fsdc_DisconnectWithoutAuth);
    // Sends 0x00 to every working visible client except that one.
    void SendKAToAll(TPLXSVCContext* aExceptContext);
    // Pads the assembled long frame with silence and sends it to the
    // long-frame listeners.
    void FlushShortBuffersToLongClients();
    // The talk approval: 0x01 for clients with protocol flag 2, else 0x01 and
    // the client's index (f_TxApprovalV0_1); only for clients of the PLX
    // protocol. Also used by the network when a newbie that holds the floor
    // completes.
    static void SendTXAPPROVAL(TPLXSVCContext& aContext);

    // --- commands -------------------------------------------------------
    // Executes the seven floor commands (snc_TxRequest, snc_RxRequest,
    // snc_TxSoundLong, snc_TxSoundShort, snc_MessageV0, snc_MessageV1,
    // snc_VisibleStatus); false for any other command. The sound commands
    // rewrite the header bytes of nqr_DataS1 in place.
    bool tmExecuteCommand(TPLXSVCNetQueueRecord& aRecord);

    void tmCmdTxRequest(TPLXSVCContext* aContext);
    void tmCmdRxRequest(TPLXSVCContext* aContext);
    void tmCmdTxSoundLong(TPLXSVCContext* aContext, std::string& aFrame);
    void tmCmdTxSoundShort(TPLXSVCContext* aContext, std::string& aFrame);
    // aTargetId empty: to all. aTextV1 is only used for version 1.
    void tmCmdMessage(TPLXSVCContext* aSender, bool aVersion1, std::string_view aTargetId,
                      std::string_view aTextV0, std::string_view aTextV1);
    void tmCmdVisibleStatus(TPLXSVCContext* aContext, std::int32_t aStatus);

    // --- heartbeat ------------------------------------------------------
    // Pre-heartbeat step: ends the speech pause once its time has passed.
    void tmPrevHeartBeat(TTick32 aTick);
    // The ping work: the speaker's timing, the extended keep-alive and the
    // silence frames while somebody speaks, the keep-alive while nobody does,
    // then the output-buffer limit.
    void tmPingHeartBeat();
    // A client leaves the network: it leaves the cache and, if it held the
    // floor, the floor is released and the others get the keep-alive; its
    // transmission ends as aEnd (Disconnected: with the context's disconnect
    // cause). What the client knew of this network's cache is cleared from
    // its context.
    void tmClientLeaving(TPLXSVCContext* aContext, TPLXTxEnd aEnd = TPLXTxEnd::Disconnected);
    // A visible client is being disconnected (extra delete): it leaves the
    // cache at once; if it speaks it keeps the floor until its disconnection
    // is processed (tmClientLeaving).
    void tmClientDropped(TPLXSVCContext* aContext);
    // After each rebuild of the full lists: the dynamic output limit follows
    // the length of the version-0 list.
    void tmClientListRebuilt(std::size_t aClientsV0Length);

    // --- state ----------------------------------------------------------
    TPLXSVCContext* SpeakingContext() const { return e_SpeakingContext; }
    // The network's flags word: all bits except bit 11 while the floor is
    // free, all bits while somebody holds it. SendData of the network ANDs it
    // with every client's flags.
    std::uint32_t NetFlags() const { return f_NetFlags; }
    // The speaker's index for the list headers, 0 when nobody speaks.
    std::uint16_t SpeakerIndex() const;
    // True while a speech pause runs, which the 100 ms step ends.
    bool SpeechPauseRunning() const { return f_SpeechPauseFlag; }
    std::int32_t OutputBufferLimitEffective() const { return f_OutputBufferLimitDynamicEffective; }
    bool OutputBufferLimitLow() const { return f_OutputBufferLimitDynamicLow; }
    // The cache slot held by a client, -1 for none.
    static int CacheSlotOf(const TPLXSVCContext& aContext);
    // The transmission on air, the last ones heard and the counts of how
    // transmissions ended.
    const TPLXTransmissionLog& Transmissions() const { return f_TxLog; }
    // The size of the network's last-heard list.
    void SetLastHeardCapacity(std::size_t aCapacity) { f_TxLog.SetCapacity(aCapacity); }

    static constexpr std::uint8_t GLV0_KA_L = 0;

    // Who hears copies of the frames this floor relays (the browser
    // listeners), and the network's channel there; none by default. Set
    // before the timer thread runs; the tap outlives the floor.
    void SetSoundTap(TPLXSoundTap* aTap, std::size_t aChannel) {
        e_SoundTap = aTap;
        f_SoundChannel = aChannel;
    }

    // The clock of the relay's time budget (microseconds of a monotonic
    // clock): the steady clock unless a test sets its own. Set before the
    // timer thread runs.
    using TRelayClock = std::uint64_t (*)();
    void SetRelayClock(TRelayClock aClock) { f_RelayClock = aClock; }
    // How long the relaying thread writes one frame to listeners itself
    // before it hands the rest to their workers; kRelayNoBudget: never hand
    // over (a process confined to one processor, where a woken worker would
    // only run after the relaying thread anyway). Set before the timer
    // thread runs.
    static constexpr std::uint64_t kRelayBudgetMicros = 20000;
    static constexpr std::uint64_t kRelayNoBudget = UINT64_MAX;
    void SetRelayBudget(std::uint64_t aMicros) { f_RelayBudgetMicros = aMicros; }
    // Listeners between two looks at the clock (and two submissions).
    static constexpr int kRelayBudgetStride = 256;

private:
    struct TSoundMasks {
        std::uint32_t InfoMask, InfoValue;
        std::uint32_t CacheMask, CacheValue;
        std::uint32_t FrameMask, FrameValue;
    };
    static const TSoundMasks kLongMasks, kShortMasks, kFlushedMasks;

    std::uint32_t ClientFlags(const TPLXSVCContext& aContext) const;
    void SendMasked(TPLXSVCContext* aExcept, std::string_view aData, std::uint32_t aMask,
                    std::uint32_t aValue);
    void SendSound(std::string_view aFrame, const TSoundMasks& aMasks);
    // Hands the GSM blocks of a relayed frame to the sound tap when anyone
    // listens there.
    void TapSound(std::string_view aFrame);
    void SendMessage(TPLXSVCContext* aSender, bool aVersion1, std::string_view aTextV0,
                     std::string_view aTextV1);
    void SendPrivateMessage(TPLXSVCContext* aSender, TPLXSVCContext* aTarget, bool aVersion1,
                            std::string_view aTextV0, std::string_view aTextV1);
    void CheckTxTiming();
    void SendSilence(TTick32 aNow);
    void CheckOutputLimit(TTick32 aNow);
    bool IsVisible(const TPLXSVCContext* aContext);
    bool AcceptFrame(TPLXSVCContext* aContext, const std::string& aFrame, std::size_t aSize,
                     std::uint32_t aMask, std::uint32_t aValue);
    void StampFrame(std::string& aFrame, std::uint8_t aType);
    void PrepareSpeakerCache();

    // Cache of client records.
    void ActivateCacheContext(TPLXSVCContext* aContext);
    void DeactivateCacheContext(TPLXSVCContext* aContext);
    void EvictLeastRecentlyUsed();
    void ClearSlotEverywhere(int aSlot);
    void BuildCacheSetCmd(TPLXSVCContext* aContext);
    void BuildSpeakerIndexCmd(int aSlot);
    void BuildMessengerIndexCmd(int aSlot);
    void SendCacheRecord(TPLXSVCContext& aListener, int aSlot);
    // Clears the client's cache bits and its last speaker and messenger.
    static void ForgetClientCache(TPLXSVCContext& aContext);

    TPLXNetTalkHost& e_Host;
    TPLXSoundTap* e_SoundTap = nullptr;
    std::size_t f_SoundChannel = 0;
    TRelayClock f_RelayClock;
    std::uint64_t f_RelayBudgetMicros = kRelayBudgetMicros;

    TPLXSVCContext* e_SpeakingContext = nullptr;
    std::uint32_t f_NetFlags = ~kNetFlagFloorHeld;
    TTick32 f_LastTxSoundFrameTick = 0;
    // Set once silence has started for a quiet speaker; cleared by its next
    // frame. From then on every ping sends silence: the pings keep an exact
    // 500 ms rhythm while the ticks they run at do not, so comparing ping
    // ticks against 500 ms would drop every other silence frame on a late
    // ping.
    bool f_SilenceRunning = false;
    bool f_SpeechPauseFlag = false;
    TTick32 f_SpeechPauseStartTick = 0;

    std::string f_ZeroLong;
    std::string f_ZeroShort;
    std::string f_ShortBufferDemfer;
    int f_ShortBufferCount = 0;

    std::string f_SpeakerInfoUTF8;
    std::string f_MessengerInfoUTF8;
    TPLXSVCGlobalKey f_SpeakerInfoLastGlobalKey = 0;
    std::int32_t f_SpeakerInfoLastModifyCounter = 0;
    TPLXSVCGlobalKey f_MessengerInfoLastGlobalKey = 0;
    std::int32_t f_MessengerInfoLastModifyCounter = 0;

    struct TCachePair {
        TPLXSVCContext* Context = nullptr;
        int Slot = -1;
    };
    // Slots whose bit some client may hold.
    std::uint32_t f_CacheListNetMasks = 0;
    std::array<int, kPLXCacheSlots> f_CacheListFreeArray{};
    int f_CacheListFreeCount = 0;
    std::array<TCachePair, kPLXCacheSlots> f_CacheListSortArray{};
    int f_CacheListSortCount = 0;
    int f_CacheSetLastIndex = -1;
    TPLXSVCGlobalKey f_CacheSetLastGlobalKey = 0;
    std::int32_t f_CacheSetLastModifyCounter = 0;
    std::string f_CacheSetCmd;
    int f_CacheSpeakerIndexLastIndex = -1;
    std::string f_CacheSpeakerIndexCmd;
    int f_CacheMessengerIndexLastIndex = -1;
    std::string f_CacheMessengerIndexCmd;

    std::int32_t f_OutputBufferLimitDynamicEffective = 0; // 0: no list built yet
    std::int32_t f_OutputBufferLimitDynamicLastRebuild = 0;
    bool f_OutputBufferLimitDynamicLow = false;
    TTick32 f_OutputBufferLimitDynamicLowTick = 0;

    // Scratch list of the clients over the output limit (kept to reuse its
    // storage from one ping to the next).
    std::vector<TPLXSVCContext*> f_OverLimit;

    TPLXTransmissionLog f_TxLog;
};

} // namespace plx
