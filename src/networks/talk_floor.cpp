// The talk floor and the audio and message relay of one network (see
// talk_floor.h).
#include "networks/talk_floor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "net/status_counters.h"

namespace plx {

// The silence block that MakeSilenceFrame appends and that FlushShortBuffersToLongClients copies
// over the parts no short frame filled; it must hold exactly kPLXGsmBlockSize bytes, because both
// copy that many.
const std::array<std::uint8_t, kPLXGsmBlockSize> kPLXSilenceGsmBlock = {
    0x20, 0x48, 0x17, 0xD6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02,
    0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89,
    0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x09, 0x82, 0x74, 0x61, 0x4D, 0x28, 0x00,
    0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28,
    0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92};

// --- per-client cache bits ---------------------------------------------------

namespace nettalk_ctx {

namespace {

// Returns 0 for a slot outside 0..kPLXCacheSlots-1, such as -1 for a context without a slot, so
// the helpers below test false and set or clear nothing instead of shifting by a bad amount.
// Example: slot 3 gives 0x8; slot -1 gives 0.
std::uint32_t SlotBit(int aSlot) {
    return aSlot >= 0 && aSlot < kPLXCacheSlots ? std::uint32_t{1} << aSlot : 0;
}

} // namespace

// True when the listener's bitmap records that it already got the cache record of this slot, so
// SendCacheRecord does not send it again.
bool CacheBitTest(const TPLXSVCContext& aContext, int aSlot) {
    return (aContext.CtxCacheArray() & SlotBit(aSlot)) != 0;
}

// SendCacheRecord sets the bit just before it sends the record, so each listener gets the record
// of a slot once until ClearSlotEverywhere clears it.
void CacheBitSet(TPLXSVCContext& aContext, int aSlot) {
    aContext.SetCtxCacheArray(aContext.CtxCacheArray() | SlotBit(aSlot));
}

// Cleared when a slot is freed or its record changes, so the next sound or message sends the new
// record to this listener.
void CacheBitClear(TPLXSVCContext& aContext, int aSlot) {
    aContext.SetCtxCacheArray(aContext.CtxCacheArray() & ~SlotBit(aSlot));
}

} // namespace nettalk_ctx

using namespace nettalk_ctx;

namespace {

// The default relay clock for the fan-out budget in SendSound; it uses a steady clock so changes
// to the wall clock cannot distort the elapsed time.
std::uint64_t SteadyMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Each mask and value pair below is tested as (network flags & client flags & mask) == value, so a
// bit counts only when it is set in both flag words.
constexpr std::uint32_t kMaskAcceptLong = 0xC0180C;
constexpr std::uint32_t kValueAcceptLong = 0x1800;
constexpr std::uint32_t kMaskAcceptShort = 0xC0580C;
constexpr std::uint32_t kValueAcceptShort = 0x5800;
// With this mask and a value of 0, keep-alives go only to clients whose ctxf_NotWork bit is clear.
constexpr std::uint32_t kMaskWorking = ctxf_NotWork;
constexpr std::uint32_t kMaskIdleKeepAlive = 0xC00800;
constexpr std::uint32_t kMaskExtKeepAlive = 0x803400;
constexpr std::uint32_t kMaskSilence = 0x807400;
constexpr std::uint32_t kMaskMsgInfo = 0x2800080;
constexpr std::uint32_t kValueMsgInfo = 0x2000080;
constexpr std::uint32_t kMaskMsgCache = 0x4800080;
constexpr std::uint32_t kValueMsgCache = 0x4000080;
constexpr std::uint32_t kMaskMsgUtf8 = 0x800080;
// Once this many ticks pass without a sound frame from the speaker, SendSilence starts sending
// silence frames to the listeners.
constexpr TTick32 kSilenceIntervalTicks = 500;
// Added to the activity timeout before a silent speaker is disconnected in CheckTxTiming.
constexpr TTick32 kTxGraceTicks = 2000;
// The share of the output limit that each second of the activity timeout adds in
// tmClientListRebuilt.
constexpr std::int64_t kOutputLimitPerTimeoutSecond = 1700;

// Ends each slot command built by MakeSlotCommand.
const char kCRLF[] = "\r\n";
// One-byte keep-alive frames; they are sent as string_views of length 1.
const char kKeepAlive[1] = {static_cast<char>(tlk_KeepAlive)};
const char kKeepAliveExt[1] = {static_cast<char>(tlk_KeepAliveExt)};

// Builds a zeroed header of kPLXSoundHeaderSize bytes with the type in byte 0, followed by aBlocks
// silence blocks. The constructor builds a long frame of 5 blocks and a short frame of 1; PutIndex
// fills bytes 1 and 2 later.
std::string MakeSilenceFrame(std::uint8_t aType, int aBlocks) {
    std::string frame(kPLXSoundHeaderSize, '\0');
    frame[0] = static_cast<char>(aType);
    for (int i = 0; i < aBlocks; ++i)
        frame.append(reinterpret_cast<const char*>(kPLXSilenceGsmBlock.data()),
                     kPLXSilenceGsmBlock.size());
    return frame;
}

// Writes the index big-endian into bytes 1 and 2, so the frame must be at least 3 bytes long.
// Example: index 0x0105 gives byte 1 = 0x01 and byte 2 = 0x05.
void PutIndex(std::string& aFrame, std::uint16_t aIndex) {
    aFrame[1] = static_cast<char>(aIndex >> 8);
    aFrame[2] = static_cast<char>(aIndex & 0xFF);
}

// 0x92 / 0x93 with the slot and CR LF.
std::string MakeSlotCommand(std::uint8_t aType, int aSlot) {
    // The slot is written as hex through PLXHexNum after an unsigned cast; callers pass a slot
    // that has been taken, 0 or more.
    std::string cmd(1, static_cast<char>(aType));
    cmd += PLXHexNum(static_cast<std::uint32_t>(aSlot));
    cmd += kCRLF;
    return cmd;
}

// One type byte followed by the client's list item text; it is used for both speaker info and
// messenger info.
std::string MakeInfo(std::uint8_t aType, TPLXSVCContext& aContext) {
    std::string info(1, static_cast<char>(aType));
    info += aContext.ClientListItemV1U();
    return info;
}

// The context's own approval sender when it has one.
template <class C> void SendApprovalOf(C& aContext) {
    // The branch is chosen at compile time: the context's own member is used when it exists,
    // otherwise the fallback below builds the approval frame.
    if constexpr (requires { aContext.SendTXAPPROVAL(); }) {
        aContext.SendTXAPPROVAL();
    } else {
        // Only PROTO_PLX clients get an approval frame from the fallback.
        if (aContext.CtxProtocol() != PROTO_PLX)
            return;
        // When bit 2 of the protocol flags is set, the approval is the single type byte. Otherwise
        // two index bytes follow it, big-endian: index 0x0105 gives tlk_TxApproval, 0x01, 0x05.
        if (aContext.Identity().ProtocolFlags & 2u) {
            const char approval[1] = {static_cast<char>(tlk_TxApproval)};
            aContext.vSendBytes(std::string_view(approval, 1));
            return;
        }
        const std::uint16_t index = aContext.PLXNetworkIndex();
        const char approval[3] = {static_cast<char>(tlk_TxApproval), static_cast<char>(index >> 8),
                                  static_cast<char>(index & 0xFF)};
        aContext.vSendBytes(std::string_view(approval, 3));
    }
}

// The context's own status setter when it has one; true when the status
// changed.
template <class C> bool SetVisibleStatusOf(C& aContext, std::uint32_t aStatus) {
    // The choice is made at compile time, as in SendApprovalOf.
    if constexpr (requires { aContext.SetVisibleStatus(TPLXVisibleStatus{}); }) {
        return aContext.SetVisibleStatus(static_cast<TPLXVisibleStatus>(aStatus));
    } else {
        // Returns false without writing when the status bits already match. Otherwise it swaps in
        // the new status together with ctxf_ListChanged, and retries while the compare-exchange
        // fails because another thread changed the flags in between.
        std::uint32_t cur = aContext.CtxFlags();
        if ((cur & ctxf_VisibleStatusMask) == aStatus)
            return false;
        std::uint32_t next;
        do {
            next = (cur & ~ctxf_VisibleStatusMask) | aStatus | ctxf_ListChanged;
        } while (!aContext.CompareExchangeCtxFlags(cur, next));
        return true;
    }
}

// A client record counts as the same only when both its global key and its modify counter match; a
// change to either forces cached info to be rebuilt.
bool SameRecord(TPLXSVCGlobalKey aKey1, std::int32_t aCount1, TPLXSVCGlobalKey aKey2,
                std::int32_t aCount2) {
    return aKey1 == aKey2 && aCount1 == aCount2;
}

} // namespace

// The mask and value pairs with which SendSound decides, per listener, whether it gets the speaker
// info, the cache record and index, and the frame. kLongMasks is used for long frames and
// kShortMasks for short frames.
const TPLXNetTalkFloor::TSoundMasks TPLXNetTalkFloor::kLongMasks = {0x2C00080, 0x2000080, 0x4C00080,
                                                                    0x4000080, 0xC00000,  0};
const TPLXNetTalkFloor::TSoundMasks TPLXNetTalkFloor::kShortMasks = {
    0x2C04080, 0x2004080, 0x4C04080, 0x4004080, 0xC04000, 0x4000};
// Used for the long frames that FlushShortBuffersToLongClients assembles from short blocks; these
// go out with their own pairs rather than kLongMasks.
const TPLXNetTalkFloor::TSoundMasks TPLXNetTalkFloor::kFlushedMasks = {
    0x2C04080, 0x2000080, 0x4C04080, 0x4000080, 0xC04000, 0};

// The relay clock defaults to SteadyMicros. f_ShortBufferDemfer starts as a full long silence
// frame, so a flush always has a valid header and five blocks to send.
TPLXNetTalkFloor::TPLXNetTalkFloor(TPLXNetTalkHost& aHost)
    : e_Host(aHost), f_RelayClock(SteadyMicros), f_ZeroLong(MakeSilenceFrame(tlk_SoundLong, 5)),
      f_ZeroShort(MakeSilenceFrame(tlk_SoundShort, 1)),
      f_ShortBufferDemfer(MakeSilenceFrame(tlk_SoundLong, 5)) {
    // Free slots as a stack holding 31 down to 0: slot 0 is taken first.
    for (int i = 0; i < kPLXCacheSlots; ++i)
        f_CacheListFreeArray[i] = kPLXCacheSlots - 1 - i;
    // Every slot is free at start; f_CacheListFreeCount is the height of the free stack.
    f_CacheListFreeCount = kPLXCacheSlots;
}

// --- helpers -----------------------------------------------------------------

std::uint32_t TPLXNetTalkFloor::ClientFlags(const TPLXSVCContext& aContext) const {
    // A relaxed load gives only a snapshot: another thread may change the flags, so a decision
    // made on them can be stale for the current pass.
    return aContext.CtxFlags(std::memory_order_relaxed);
}

std::uint16_t TPLXNetTalkFloor::SpeakerIndex() const {
    // Gives 0 when nobody holds the floor.
    return e_SpeakingContext ? e_SpeakingContext->PLXNetworkIndex() : 0;
}

int TPLXNetTalkFloor::CacheSlotOf(const TPLXSVCContext& aContext) {
    // A negative value means the context has no cache slot; every caller tests for slot < 0.
    return aContext.CtxCacheIndex();
}

// Walks the visible list from last to first and skips aExcept. The shared buffer is filled on
// first use and reused for every matching client, so the data is copied once.
void TPLXNetTalkFloor::SendMasked(TPLXSVCContext* aExcept, std::string_view aData,
                                  std::uint32_t aMask, std::uint32_t aValue) {
    TSharedBuffer shared;
    const auto clients = e_Host.tmTalkVisibleClients();
    for (std::size_t i = clients.size(); i-- > 0;) {
        TPLXSVCContext* client = clients[i];
        if (client == aExcept)
            continue;
        if ((f_NetFlags & ClientFlags(*client) & aMask) != aValue)
            continue;
        client->vSendShared(SharedOnce(shared, aData), true);
    }
}

// A linear search over the current visible list.
bool TPLXNetTalkFloor::IsVisible(const TPLXSVCContext* aContext) {
    const auto clients = e_Host.tmTalkVisibleClients();
    return std::find(clients.begin(), clients.end(), aContext) != clients.end();
}

// Sends a keep-alive to every working visible client except aExceptContext; it is called after the
// floor is released.
void TPLXNetTalkFloor::SendKAToAll(TPLXSVCContext* aExceptContext) {
    SendMasked(aExceptContext, std::string_view(kKeepAlive, 1), kMaskWorking, 0);
}

// Uses the context's own sender when it has one, otherwise the PLX fallback in SendApprovalOf.
void TPLXNetTalkFloor::SendTXAPPROVAL(TPLXSVCContext& aContext) {
    SendApprovalOf(aContext);
}

// --- the floor ---------------------------------------------------------------

bool TPLXNetTalkFloor::AcquireTX(TPLXSVCContext* aContext) {
    // Fails when there is no context, when anyone already holds the floor, or while the speech
    // pause after the last release still runs.
    if (!aContext || e_SpeakingContext || f_SpeechPauseFlag)
        return false;
    e_SpeakingContext = aContext;
    // Starts the new transmission with an empty short-frame buffer.
    f_ShortBufferCount = 0;
    aContext->SetCtxFlagBits(ctxf_Speaker);

    // Gives the speaker a cache slot, evicting the least recently used one when none is free, or
    // marks its slot as the most recent. The speaker index command is then built for that slot.
    ActivateCacheContext(aContext);
    BuildSpeakerIndexCmd(CacheSlotOf(*aContext));

    // Both ticks start at now: CheckTxTiming measures the speech limit from the start tick and
    // inactivity from the last tick.
    const TTick32 tick = e_Host.tmTalkHeartBeatTick();
    aContext->SetCliTxStartTick(tick);
    aContext->SetCliLastTxTick(tick);

    // The speaker info text is rebuilt only for a different or changed record, so an unchanged
    // client that speaks again reuses the text.
    if (!SameRecord(aContext->GlobalKey(), aContext->ModifyCounter(), f_SpeakerInfoLastGlobalKey,
                    f_SpeakerInfoLastModifyCounter)) {
        f_SpeakerInfoLastGlobalKey = aContext->GlobalKey();
        f_SpeakerInfoLastModifyCounter = aContext->ModifyCounter();
        f_SpeakerInfoUTF8 = MakeInfo(tlk_SpeakerInfo, *aContext);
    }
    // f_NetFlags is ANDed with each client's flags in every mask test, so this bit changes which
    // listeners match while the floor is held.
    f_NetFlags |= kNetFlagFloorHeld;
    // Opens the transmission log entry, noting whether the speaker is a parrot; ReleaseTX_IfEqual
    // closes it.
    f_TxLog.Begin(PLXIdentityCallsignUtf8(aContext->Identity()), aContext->Identity().CliHashA,
                  e_Host.tmTalkNetworkName(), (ClientFlags(*aContext) & nctf_Parrot) != 0, tick,
                  e_Host.tmTalkUnixMs());
    return true;
}

bool TPLXNetTalkFloor::ReleaseTX_IfEqual(TPLXSVCContext* aContext, TPLXTxEnd aEnd,
                                         TPLXSVCDisconnectCause aCause) {
    // Only the current speaker can release the floor; any other context leaves it untouched and
    // gets false.
    if (!aContext || aContext != e_SpeakingContext)
        return false;
    // Buffered short blocks are flushed before e_SpeakingContext is cleared, so they still carry
    // this speaker's index, padded with silence.
    if (f_ShortBufferCount > 0)
        FlushShortBuffersToLongClients();
    // The host is told of the transmission only when the log returns an entry.
    if (const TPLXHeardEntry* heard = f_TxLog.End(aEnd, aCause, e_Host.tmTalkHeartBeatTick()))
        e_Host.tmTalkHeard(*heard);
    aContext->ClearCtxFlagBits(static_cast<std::uint32_t>(ctxf_Speaker));
    f_NetFlags &= ~kNetFlagFloorHeld;
    e_SpeakingContext = nullptr;
    // A pause starts only when it is set above zero; AcquireTX refuses the floor until
    // tmPrevHeartBeat clears the flag.
    if (e_Host.tmTalkOptions().no_SpeechPauseTicks > 0) {
        f_SpeechPauseFlag = true;
        f_SpeechPauseStartTick = e_Host.tmTalkHeartBeatTick();
    }
    return true;
}

// Keep-alives go to everyone, the old speaker included, and only when the floor was actually
// released.
void TPLXNetTalkFloor::TXStop(TPLXSVCContext* aSpeakingContext, TPLXTxEnd aEnd,
                              TPLXSVCDisconnectCause aCause) {
    if (ReleaseTX_IfEqual(aSpeakingContext, aEnd, aCause))
        SendKAToAll(nullptr);
}

// Pads the parts that no short frame filled with silence. Example: with 2 blocks buffered, parts
// 2, 3 and 4 become silence. The frame is then stamped as long with the current speaker index.
void TPLXNetTalkFloor::FlushShortBuffersToLongClients() {
    for (int part = f_ShortBufferCount; part < 5; ++part)
        std::memcpy(f_ShortBufferDemfer.data() + kPLXSoundHeaderSize + part * kPLXGsmBlockSize,
                    kPLXSilenceGsmBlock.data(), kPLXGsmBlockSize);
    f_ShortBufferCount = 0;
    StampFrame(f_ShortBufferDemfer, tlk_SoundLong);
    SendSound(f_ShortBufferDemfer, kFlushedMasks);
}

// Overwrites the type and index in the incoming frame, so listeners see the index the server
// assigned rather than what the client sent.
void TPLXNetTalkFloor::StampFrame(std::string& aFrame, std::uint8_t aType) {
    aFrame[0] = static_cast<char>(aType);
    PutIndex(aFrame, SpeakerIndex());
}

// --- commands ----------------------------------------------------------------

bool TPLXNetTalkFloor::tmExecuteCommand(TPLXSVCNetQueueRecord& aRecord) {
    // The cast gives null for a record whose context is not a TPLXSVCContext, and every handler
    // returns at once on null. Commands not handled here return false.
    auto* context = dynamic_cast<TPLXSVCContext*>(aRecord.nqr_Context);
    switch (aRecord.nqr_Cmd) {
    case snc_TxRequest:
        tmCmdTxRequest(context);
        return true;
    case snc_RxRequest:
        tmCmdRxRequest(context);
        return true;
    case snc_TxSoundLong:
        tmCmdTxSoundLong(context, aRecord.nqr_DataS1);
        return true;
    case snc_TxSoundShort:
        tmCmdTxSoundShort(context, aRecord.nqr_DataS1);
        return true;
    case snc_MessageV0:
        tmCmdMessage(context, false, aRecord.nqr_DataS1, aRecord.nqr_DataS2, {});
        return true;
    case snc_MessageV1:
        tmCmdMessage(context, true, aRecord.nqr_DataS1, aRecord.nqr_DataS2, aRecord.nqr_DataS3);
        return true;
    case snc_VisibleStatus:
        tmCmdVisibleStatus(context, aRecord.nqr_DataI0);
        return true;
    default:
        return false;
    }
}

// A speaker asking again only gets the approval again. Any other client must be unmuted, not
// listen-only and visible, and must win AcquireTX. A newbie or a client that is not working can
// take the floor but gets no approval.
void TPLXNetTalkFloor::tmCmdTxRequest(TPLXSVCContext* aContext) {
    if (!aContext)
        return;
    const std::uint32_t flags = ClientFlags(*aContext);
    if (aContext != e_SpeakingContext) {
        if (flags & (ctxf_Muted | ctxf_ListenOnly))
            return;
        // Only a member of the visible list may take the floor: a client still
        // waiting out its quarantine would hold it unseen and unapproved.
        if (!IsVisible(aContext) || !AcquireTX(aContext))
            return;
    }
    if (flags & (nctf_Newbie | ctxf_NotWork))
        return;
    SendTXAPPROVAL(*aContext);
}

// Only the speaker may give the floor back, and requests from newbies or clients that are not
// working are ignored.
void TPLXNetTalkFloor::tmCmdRxRequest(TPLXSVCContext* aContext) {
    if (!aContext || aContext != e_SpeakingContext)
        return;
    if (ClientFlags(*aContext) & (nctf_Newbie | ctxf_NotWork))
        return;
    TXStop(aContext);
}

// The frame must come from the speaker, have exactly aSize bytes and pass the client-flag mask
// test; a frame of any other size is dropped.
bool TPLXNetTalkFloor::AcceptFrame(TPLXSVCContext* aContext, const std::string& aFrame,
                                   std::size_t aSize, std::uint32_t aMask, std::uint32_t aValue) {
    if (!aContext || aContext != e_SpeakingContext || aFrame.size() != aSize)
        return false;
    if ((ClientFlags(*aContext) & aMask) != aValue)
        return false;
    CheckTxTiming();
    // CheckTxTiming may have ended the transmission, for example at the speech limit; the frame is
    // then dropped.
    if (aContext != e_SpeakingContext)
        return false;
    const TTick32 tick = e_Host.tmTalkHeartBeatTick();
    f_LastTxSoundFrameTick = tick;
    // A real frame stops the silence run, so SendSilence waits a full interval again.
    f_SilenceRunning = false;
    aContext->SetCliLastTxTick(tick);
    PrepareSpeakerCache();
    f_TxLog.Frame();
    return true;
}

// Relayed only after AcceptFrame; the tap gets the same stamped frame.
void TPLXNetTalkFloor::tmCmdTxSoundLong(TPLXSVCContext* aContext, std::string& aFrame) {
    if (!AcceptFrame(aContext, aFrame, kPLXLongFrameSize, kMaskAcceptLong, kValueAcceptLong))
        return;
    StampFrame(aFrame, tlk_SoundLong);
    SendSound(aFrame, kLongMasks);
    TapSound(aFrame);
}

// Short frames go out at once to short-frame listeners, and their blocks are also collected five
// at a time into one long frame for long-frame listeners.
void TPLXNetTalkFloor::tmCmdTxSoundShort(TPLXSVCContext* aContext, std::string& aFrame) {
    if (!AcceptFrame(aContext, aFrame, kPLXShortFrameSize, kMaskAcceptShort, kValueAcceptShort))
        return;
    StampFrame(aFrame, tlk_SoundShort);
    SendSound(aFrame, kShortMasks);
    TapSound(aFrame);
    // Keeps the copy below within the five blocks the buffer holds.
    if (f_ShortBufferCount >= 5)
        FlushShortBuffersToLongClients();
    // Copies only the block after the header. Example: with 2 blocks buffered it lands at header +
    // 2 × kPLXGsmBlockSize.
    std::memcpy(f_ShortBufferDemfer.data() + kPLXSoundHeaderSize +
                    f_ShortBufferCount * kPLXGsmBlockSize,
                aFrame.data() + kPLXSoundHeaderSize, kPLXGsmBlockSize);
    if (++f_ShortBufferCount == 5)
        FlushShortBuffersToLongClients();
}

// Statuses outside vs_Available..vs_Absent are ignored, and the host is told only when the status
// really changed.
void TPLXNetTalkFloor::tmCmdVisibleStatus(TPLXSVCContext* aContext, std::int32_t aStatus) {
    if (!aContext || aStatus < vs_Available || aStatus > vs_Absent)
        return;
    if (SetVisibleStatusOf(*aContext, static_cast<std::uint32_t>(aStatus)))
        e_Host.tmTalkStatusChanged();
}

// --- relay -------------------------------------------------------------------

void TPLXNetTalkFloor::TapSound(std::string_view aFrame) {
    // The tap receives the frame without its header, and only when one is set and wants this
    // channel.
    if (e_SoundTap != nullptr && e_SoundTap->Wanted(f_SoundChannel))
        e_SoundTap->Frame(f_SoundChannel, aFrame.substr(kPLXSoundHeaderSize));
}

void TPLXNetTalkFloor::PrepareSpeakerCache() {
    // Messages may have rebuilt the cache commands for their senders, or
    // evicted the speaker, since the floor was granted.
    TPLXSVCContext* speaker = e_SpeakingContext;
    // Without a slot the speaker is activated, which also builds its set command. Otherwise only
    // the set command is rebuilt, which does nothing for an unchanged record.
    if (CacheSlotOf(*speaker) < 0)
        ActivateCacheContext(speaker);
    else
        BuildCacheSetCmd(speaker);
    BuildSpeakerIndexCmd(CacheSlotOf(*speaker));
}

void TPLXNetTalkFloor::SendSound(std::string_view aFrame, const TSoundMasks& aMasks) {
    PLXCountFrameRelayed();
    TPLXSVCContext* speaker = e_SpeakingContext;
    // A slot of -1 turns off cache records and index commands for this frame.
    const int slot = speaker ? CacheSlotOf(*speaker) : -1;
    TSharedBuffer frame; // one copy of the frame for every listener
    // The relaying thread writes the frame to the listeners itself, in
    // submissions of up to kRelayBudgetStride sends, until the fan-out has
    // used its budget; the listeners left then are handed to their workers,
    // which write in parallel on the other processors. Waking a worker costs
    // tens of microseconds of CPU, a send a few, so handing over pays only
    // where one thread would hold the frame (and the service pass) for long.
    TFrameSendBatch batch;
    const auto clients = e_Host.tmTalkVisibleClients();
    // A network within one stride never looks at the clock, nor does a
    // relay without a budget.
    const bool budgeted =
        f_RelayBudgetMicros != kRelayNoBudget && clients.size() > kRelayBudgetStride;
    // The clock is read only when budgeted; otherwise the start stays 0 and is never used.
    const std::uint64_t start = budgeted ? f_RelayClock() : 0;
    int sinceCheck = 0;
    bool handOver = false;
    for (std::size_t i = clients.size(); i-- > 0;) {
        TPLXSVCContext& client = *clients[i];
        // The speaker never gets its own frame back.
        if (&client == speaker)
            continue;
        const std::uint32_t flags = f_NetFlags & ClientFlags(client);
        // Speaker info goes to a listener whose mask test passes and whose last speaker record
        // differs from the current one, so each listener gets it once per record.
        if ((flags & aMasks.InfoMask) == aMasks.InfoValue && !f_SpeakerInfoUTF8.empty() &&
            !SameRecord(client.CtxSpeakerInfoLastGlobalKey(),
                        client.CtxSpeakerInfoLastModifyCount(), f_SpeakerInfoLastGlobalKey,
                        f_SpeakerInfoLastModifyCounter)) {
            client.SetCtxSpeakerInfoLastGlobalKey(f_SpeakerInfoLastGlobalKey);
            client.SetCtxSpeakerInfoLastModifyCount(f_SpeakerInfoLastModifyCounter);
            client.vSendBytes(f_SpeakerInfoUTF8);
        }
        // The cache record goes once per slot, and the index command only when this listener's
        // last speaker slot differs.
        if ((flags & aMasks.CacheMask) == aMasks.CacheValue && slot >= 0) {
            SendCacheRecord(client, slot);
            if (client.CtxCacheLastSpeakerIndex() != slot) {
                client.SetCtxCacheLastSpeakerIndex(slot);
                client.vSendBytes(f_CacheSpeakerIndexCmd);
            }
        }
        if ((flags & aMasks.FrameMask) != aMasks.FrameValue)
            continue;
        // Each listener that gets the frame counts toward the stride. At the listener after a full
        // stride, the batch is submitted, the count restarts at 1, and the clock is read when
        // budgeted. Once the budget is used up, handOver stays true for every listener left.
        if (!handOver && ++sinceCheck > kRelayBudgetStride) {
            sinceCheck = 1;
            batch.Submit(); // before any listener is handed over
            handOver = budgeted && f_RelayClock() - start >= f_RelayBudgetMicros;
        }
        if (handOver)
            client.vSendSharedByWorker(SharedOnce(frame, aFrame));
        else
            client.vSendSharedBatched(SharedOnce(frame, aFrame), batch);
    }
}

// Sends the current set command once per listener and slot. The network mask bit tells
// ClearSlotEverywhere that some listener holds this slot, and f_CacheSetCmd must have been built
// for aSlot.
void TPLXNetTalkFloor::SendCacheRecord(TPLXSVCContext& aListener, int aSlot) {
    if (CacheBitTest(aListener, aSlot))
        return;
    CacheBitSet(aListener, aSlot);
    f_CacheListNetMasks |= 1u << aSlot;
    aListener.vSendBytes(f_CacheSetCmd);
}

// --- messages ----------------------------------------------------------------

void TPLXNetTalkFloor::tmCmdMessage(TPLXSVCContext* aSender, bool aVersion1,
                                    std::string_view aTargetId, std::string_view aTextV0,
                                    std::string_view aTextV1) {
    // A client still waiting out its quarantine is not known to the others
    // yet and must not take a cache slot.
    if (!aSender || !IsVisible(aSender))
        return;
    // A private message goes only to a target that is found, working and visible; otherwise it is
    // dropped without notice.
    if (!aTargetId.empty()) {
        TPLXSVCContext* target = e_Host.tmTalkFindClient(aTargetId);
        if (!target || (ClientFlags(*target) & ctxf_NotWork) || !IsVisible(target))
            return;
        SendPrivateMessage(aSender, target, aVersion1, aTextV0, aTextV1);
        return;
    }
    // A public message gives the sender a cache slot and refreshes its messenger info and index
    // command before the fan-out.
    ActivateCacheContext(aSender);
    if (!SameRecord(aSender->GlobalKey(), aSender->ModifyCounter(), f_MessengerInfoLastGlobalKey,
                    f_MessengerInfoLastModifyCounter)) {
        f_MessengerInfoLastGlobalKey = aSender->GlobalKey();
        f_MessengerInfoLastModifyCounter = aSender->ModifyCounter();
        f_MessengerInfoUTF8 = MakeInfo(tlk_MessengerInfo, *aSender);
    }
    BuildMessengerIndexCmd(CacheSlotOf(*aSender));
    SendMessage(aSender, aVersion1, aTextV0, aTextV1);
}

void TPLXNetTalkFloor::SendMessage(TPLXSVCContext* aSender, bool aVersion1,
                                   std::string_view aTextV0, std::string_view aTextV1) {
    // The loop does not skip the sender, so it gets its own message.
    const int slot = CacheSlotOf(*aSender);
    TSharedBuffer textV0, textV1; // one copy of each text for every receiver
    const auto clients = e_Host.tmTalkVisibleClients();
    for (std::size_t i = clients.size(); i-- > 0;) {
        TPLXSVCContext& client = *clients[i];
        const std::uint32_t flags = f_NetFlags & ClientFlags(client);
        if ((flags & kMaskMsgInfo) == kValueMsgInfo &&
            !SameRecord(client.CtxMessengerInfoLastGlobalKey(),
                        client.CtxMessengerInfoLastModifyCount(), f_MessengerInfoLastGlobalKey,
                        f_MessengerInfoLastModifyCounter)) {
            client.SetCtxMessengerInfoLastGlobalKey(f_MessengerInfoLastGlobalKey);
            client.SetCtxMessengerInfoLastModifyCount(f_MessengerInfoLastModifyCounter);
            client.vSendBytes(f_MessengerInfoUTF8);
        }
        if ((flags & kMaskMsgCache) == kValueMsgCache && slot >= 0) {
            SendCacheRecord(client, slot);
            if (client.CtxCacheLastMessengerIndex() != slot) {
                client.SetCtxCacheLastMessengerIndex(slot);
                client.vSendBytes(f_CacheMessengerIndexCmd);
            }
        }
        // Clients that are not working still get the info and cache updates above, but no text.
        if (flags & ctxf_NotWork)
            continue;
        // The V1 text goes only with a V1 message to a client whose masked bits equal ctxf_Utf8;
        // everyone else gets the V0 text.
        const bool utf8 = (flags & kMaskMsgUtf8) == ctxf_Utf8;
        if (aVersion1 && utf8)
            client.vSendShared(SharedOnce(textV1, aTextV1), true);
        else
            client.vSendShared(SharedOnce(textV0, aTextV0), true);
    }
}

void TPLXNetTalkFloor::SendPrivateMessage(TPLXSVCContext* aSender, TPLXSVCContext* aTarget,
                                          bool aVersion1, std::string_view aTextV0,
                                          std::string_view aTextV1) {
    TPLXSVCContext& target = *aTarget;
    const std::uint32_t flags = ClientFlags(target);
    const int slot = CacheSlotOf(*aSender);
    // When the target already holds the sender's record, only the messenger index is sent, and
    // only if it changed. The command built earlier is reused when it is for this slot; otherwise
    // one is built for this send.
    if ((flags & ctxf_CacheList) && slot >= 0 && CacheBitTest(target, slot)) {
        if (target.CtxCacheLastMessengerIndex() != slot) {
            target.SetCtxCacheLastMessengerIndex(slot);
            if (slot == f_CacheMessengerIndexLastIndex)
                target.vSendBytes(f_CacheMessengerIndexCmd);
            else
                target.vSendBytes(MakeSlotCommand(tlk_CacheMessenger, slot));
        }
    } else if (flags & (ctxf_SpeakerInfo | ctxf_CacheList)) {
        target.vSendBytes(MakeInfo(tlk_MessengerInfo, *aSender));
        // The target now takes the sender as its last messenger: a later
        // message from the one it knew before must announce it again.
        target.SetCtxCacheLastMessengerIndex(-1);
        target.SetCtxMessengerInfoLastGlobalKey(aSender->GlobalKey());
        target.SetCtxMessengerInfoLastModifyCount(aSender->ModifyCounter());
    }
    const bool utf8 = (flags & ctxf_Utf8) != 0;
    target.vSendBytes(aVersion1 && utf8 ? aTextV1 : aTextV0);
}

// --- heartbeat ---------------------------------------------------------------

void TPLXNetTalkFloor::tmPrevHeartBeat(TTick32 aTick) {
    // Clears the pause once it has lasted no_SpeechPauseTicks. Example: a pause of 1000 started at
    // 5000 ends at the heartbeat of tick 6000.
    if (!f_SpeechPauseFlag)
        return;
    if (TickElapsed(aTick, f_SpeechPauseStartTick) >= e_Host.tmTalkOptions().no_SpeechPauseTicks)
        f_SpeechPauseFlag = false;
}

void TPLXNetTalkFloor::CheckTxTiming() {
    TPLXSVCContext* speaker = e_SpeakingContext;
    // Parrots are exempt from both the speech limit and the inactivity check.
    if (!speaker || (ClientFlags(*speaker) & nctf_Parrot))
        return;
    const TTick32 now = e_Host.tmTalkHeartBeatTick();
    const TPLXSVCNetworkOptions& options = e_Host.tmTalkOptions();
    // Example: with the default limit of 300000 and a start at 1000, the floor is taken at tick
    // 301000 or later.
    if (options.no_SpeechLimit &&
        TickElapsed(now, speaker->CliTxStartTick()) >= options.no_MaxSpeechTicks) {
        TXStop(speaker, TPLXTxEnd::SpeechLimit);
        return;
    }
    // Summed in 64 bits so the timeout plus grace cannot wrap. Example: a timeout of 10000 ticks
    // allows 12000 ticks without a frame.
    const std::uint64_t allowed =
        static_cast<std::uint64_t>(e_Host.tmTalkActivityTimeoutTicks()) + kTxGraceTicks;
    if (TickElapsed(now, speaker->CliLastTxTick()) <= allowed)
        return;
    // It keeps the floor until its disconnection is processed; ask only once.
    if (ClientFlags(*speaker) & ctxf_NotWork)
        return;
    e_Host.tmTalkExtraDeleteClient(speaker, fsdc_TxTempViolation);
}

void TPLXNetTalkFloor::tmPingHeartBeat() {
    const TTick32 now = e_Host.tmTalkHeartBeatTick();
    // Timing is checked first because it may end the transmission; silence is sent only if the
    // speaker still holds the floor.
    if (e_SpeakingContext) {
        CheckTxTiming();
        if (e_SpeakingContext)
            SendSilence(now);
    } else {
        SendMasked(nullptr, std::string_view(kKeepAlive, 1), kMaskIdleKeepAlive, 0);
    }
    // Runs on every ping, with or without a speaker.
    CheckOutputLimit(now);
}

void TPLXNetTalkFloor::SendSilence(TTick32 aNow) {
    TPLXSVCContext* speaker = e_SpeakingContext;
    // A speaker that asks for sound acks and is working gets an extended keep-alive on every ping.
    if ((ClientFlags(*speaker) & (ctxf_SoundAck | ctxf_NotWork)) == ctxf_SoundAck)
        speaker->vSendBytes(std::string_view(kKeepAliveExt, 1));
    // Silence starts after 500 ticks without a frame. While it runs, one silence frame goes out on
    // each call until AcceptFrame stops it.
    if (!f_SilenceRunning && TickElapsed(aNow, f_LastTxSoundFrameTick) < kSilenceIntervalTicks)
        return;
    f_SilenceRunning = true;
    f_LastTxSoundFrameTick = aNow;
    const std::uint16_t index = SpeakerIndex();
    // The reused silence frames are stamped with the current speaker index before they are shared.
    PutIndex(f_ZeroLong, index);
    PutIndex(f_ZeroShort, index);
    TSharedBuffer keepAlive, zeroShort, zeroLong;
    const auto clients = e_Host.tmTalkVisibleClients();
    for (std::size_t i = clients.size(); i-- > 0;) {
        TPLXSVCContext& client = *clients[i];
        if (&client == speaker)
            continue;
        const std::uint32_t flags = f_NetFlags & ClientFlags(client);
        if ((flags & kMaskExtKeepAlive) == ctxf_SoundAck)
            client.vSendShared(SharedOnce(keepAlive, std::string_view(kKeepAliveExt, 1)), true);
        // Clients whose masked bits equal ctxf_ShortFrames get short silence, those with all
        // masked bits clear get long silence, and the rest get none.
        if ((flags & kMaskSilence) == ctxf_ShortFrames)
            client.vSendShared(SharedOnce(zeroShort, f_ZeroShort), true);
        else if ((flags & kMaskSilence) == 0)
            client.vSendShared(SharedOnce(zeroLong, f_ZeroLong), true);
    }
}

void TPLXNetTalkFloor::tmClientListRebuilt(std::size_t aClientsV0Length) {
    // The limit is the list length times the buffer factor plus 1700 per timeout second, clamped
    // to 1..INT32_MAX. Example: 20000 × 3 + 30 × 1700 = 111000.
    const std::int64_t limit =
        static_cast<std::int64_t>(aClientsV0Length) * e_Host.tmTalkOptions().no_OutputBufferFactor +
        static_cast<std::int64_t>(e_Host.tmTalkActivityTimeout()) * kOutputLimitPerTimeoutSecond;
    f_OutputBufferLimitDynamicLastRebuild = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(limit, 1, std::numeric_limits<std::int32_t>::max()));
    const std::int32_t target = f_OutputBufferLimitDynamicLastRebuild;
    // A higher limit applies at once. A lower one is only noted here, and CheckOutputLimit applies
    // it after half the activity timeout.
    if (f_OutputBufferLimitDynamicEffective < target) {
        f_OutputBufferLimitDynamicEffective = target;
        f_OutputBufferLimitDynamicLow = false;
    } else if (f_OutputBufferLimitDynamicEffective > target) {
        f_OutputBufferLimitDynamicLow = true;
        f_OutputBufferLimitDynamicLowTick = e_Host.tmTalkHeartBeatTick();
    }
}

void TPLXNetTalkFloor::CheckOutputLimit(TTick32 aNow) {
    // The lower limit from the last rebuild takes effect once half the activity timeout has passed
    // since it was noted.
    if (f_OutputBufferLimitDynamicLow && TickElapsed(aNow, f_OutputBufferLimitDynamicLowTick) >=
                                             e_Host.tmTalkActivityTimeoutTicks() / 2) {
        f_OutputBufferLimitDynamicLow = false;
        f_OutputBufferLimitDynamicEffective = f_OutputBufferLimitDynamicLastRebuild;
    }
    if (f_OutputBufferLimitDynamicEffective <= 0)
        return; // no list was built yet
    f_OverLimit.clear();
    const auto clients = e_Host.tmTalkVisibleClients();
    for (std::size_t i = clients.size(); i-- > 0;) {
        TPLXSVCContext* client = clients[i];
        // Parrots and clients that are not working are never dropped for output size.
        if (ClientFlags(*client) & (nctf_Parrot | ctxf_NotWork))
            continue;
        // Clients over the effective limit are collected first and deleted in the loop below.
        if (client->vOutputBufferLimit(f_OutputBufferLimitDynamicEffective))
            f_OverLimit.push_back(client);
    }
    // The host changes the visible list while disconnecting.
    for (TPLXSVCContext* client : f_OverLimit) {
        PLXCountOutputDrop();
        e_Host.tmTalkExtraDeleteClient(client, fsdc_BandWidthLimit);
    }
    f_OverLimit.clear();
}

void TPLXNetTalkFloor::tmClientLeaving(TPLXSVCContext* aContext, TPLXTxEnd aEnd) {
    if (!aContext)
        return;
    // The cache slot is freed first, so its record is cleared on the listeners before the floor is
    // released.
    DeactivateCacheContext(aContext);
    // Only a leaving speaker triggers keep-alives, and the leaving client does not get them.
    if (ReleaseTX_IfEqual(aContext, aEnd, aContext->DisconnectCauseRL()))
        SendKAToAll(aContext);
    // Resets every cached slot, index and info record of the context, so nothing cached for it
    // survives.
    ForgetClientCache(*aContext);
}

void TPLXNetTalkFloor::ForgetClientCache(TPLXSVCContext& aContext) {
    aContext.SetCtxCacheArray(0);
    aContext.SetCtxCacheLastSpeakerIndex(-1);
    aContext.SetCtxCacheLastMessengerIndex(-1);
    aContext.SetCtxSpeakerInfoLastGlobalKey(0);
    aContext.SetCtxSpeakerInfoLastModifyCount(0);
    aContext.SetCtxMessengerInfoLastGlobalKey(0);
    aContext.SetCtxMessengerInfoLastModifyCount(0);
}

void TPLXNetTalkFloor::tmClientDropped(TPLXSVCContext* aContext) {
    // Only the cache slot is freed here; the floor is not released.
    if (aContext)
        DeactivateCacheContext(aContext);
}

// --- cache -------------------------------------------------------------------

void TPLXNetTalkFloor::ActivateCacheContext(TPLXSVCContext* aContext) {
    const int slot = CacheSlotOf(*aContext);
    if (slot < 0) {
        if (f_CacheListFreeCount == 0)
            EvictLeastRecentlyUsed();
        const int taken = f_CacheListFreeArray[--f_CacheListFreeCount];
        aContext->SetCtxCacheIndex(taken);
        f_CacheListSortArray[f_CacheListSortCount++] = {aContext, taken};
    } else {
        auto begin = f_CacheListSortArray.begin();
        auto end = begin + f_CacheListSortCount;
        auto it = std::find_if(begin, end,
                               [aContext](const TCachePair& p) { return p.Context == aContext; });
        // Throws when the slot index and the sort array disagree, rather than going on with a
        // broken cache.
        if (it == end)
            throw EPLXNetTalkError("Context not found in the cache sort array");
        if (it->Slot != slot)
            throw EPLXNetTalkError("Cache sort array element not synchonized");
        std::rotate(it, it + 1, end);
    }
    BuildCacheSetCmd(aContext);
}

// Takes the front entry, which is the least recently used. Its context loses its index, and the
// slot is cleared on the listeners and pushed back for ActivateCacheContext to pop at once.
void TPLXNetTalkFloor::EvictLeastRecentlyUsed() {
    if (f_CacheListSortCount == 0)
        throw EPLXNetTalkError("Cache sort array is empty");
    const TCachePair oldest = f_CacheListSortArray[0];
    // Shifts the rest down one place, keeping their order.
    std::move(f_CacheListSortArray.begin() + 1, f_CacheListSortArray.begin() + f_CacheListSortCount,
              f_CacheListSortArray.begin());
    --f_CacheListSortCount;
    oldest.Context->SetCtxCacheIndex(-1);
    ClearSlotEverywhere(oldest.Slot);
    f_CacheListFreeArray[f_CacheListFreeCount++] = oldest.Slot;
}

// Removes the context and keeps the order of the rest. The slot goes back on the free stack and is
// cleared on every listener that holds it.
void TPLXNetTalkFloor::DeactivateCacheContext(TPLXSVCContext* aContext) {
    const int slot = CacheSlotOf(*aContext);
    if (slot < 0)
        return;
    auto begin = f_CacheListSortArray.begin();
    auto end = begin + f_CacheListSortCount;
    auto it =
        std::find_if(begin, end, [aContext](const TCachePair& p) { return p.Context == aContext; });
    if (it == end)
        throw EPLXNetTalkError("Context not found in the cache sort array");
    if (it->Slot != slot)
        throw EPLXNetTalkError("Cache sort array element not synchonized");
    std::move(it + 1, end, it);
    --f_CacheListSortCount;
    f_CacheListFreeArray[f_CacheListFreeCount++] = slot;
    ClearSlotEverywhere(slot);
    aContext->SetCtxCacheIndex(-1);
}

void TPLXNetTalkFloor::ClearSlotEverywhere(int aSlot) {
    // Forces BuildCacheSetCmd to rebuild the record for this slot's next owner.
    if (f_CacheSetLastIndex == aSlot)
        f_CacheSetLastIndex = -1; // the slot's next record is built afresh
    const std::uint32_t bit = 1u << aSlot;
    // Clients are scanned only when some listener was sent this slot's record; aSlot must be 0..31
    // for the shift.
    if (!(f_CacheListNetMasks & bit))
        return;
    f_CacheListNetMasks &= ~bit;
    for (TPLXSVCContext* client : e_Host.tmTalkVisibleClients())
        if (ClientFlags(*client) & ctxf_CacheList)
            CacheBitClear(*client, aSlot);
}

// Does nothing for the same slot, key and counter.
void TPLXNetTalkFloor::BuildCacheSetCmd(TPLXSVCContext* aContext) {
    const int slot = CacheSlotOf(*aContext);
    if (slot == f_CacheSetLastIndex && aContext->GlobalKey() == f_CacheSetLastGlobalKey &&
        aContext->ModifyCounter() == f_CacheSetLastModifyCounter)
        return;
    // The same client with a changed record: listeners holding the old one
    // must get the new one.
    if (slot == f_CacheSetLastIndex && aContext->GlobalKey() == f_CacheSetLastGlobalKey)
        ClearSlotEverywhere(slot);
    // The command is the tlk_CacheSet byte, the slot in hex, and the client's list item.
    f_CacheSetLastIndex = slot;
    f_CacheSetLastGlobalKey = aContext->GlobalKey();
    f_CacheSetLastModifyCounter = aContext->ModifyCounter();
    f_CacheSetCmd.assign(1, static_cast<char>(tlk_CacheSet));
    f_CacheSetCmd += PLXHexNum(static_cast<std::uint32_t>(slot));
    f_CacheSetCmd += aContext->ClientListItemV1U();
}

void TPLXNetTalkFloor::BuildSpeakerIndexCmd(int aSlot) {
    // The index command is rebuilt only when the speaker slot changes.
    if (aSlot == f_CacheSpeakerIndexLastIndex)
        return;
    f_CacheSpeakerIndexLastIndex = aSlot;
    f_CacheSpeakerIndexCmd = MakeSlotCommand(tlk_CacheSpeaker, aSlot);
}

void TPLXNetTalkFloor::BuildMessengerIndexCmd(int aSlot) {
    // The index command is rebuilt only when the messenger slot changes.
    if (aSlot == f_CacheMessengerIndexLastIndex)
        return;
    f_CacheMessengerIndexLastIndex = aSlot;
    f_CacheMessengerIndexCmd = MakeSlotCommand(tlk_CacheMessenger, aSlot);
}

} // namespace plx
