// The talk floor of a network: approvals, relay of long and short frames,
// release, speech pause and limit, silence and keep-alive, messages, speaker
// and messenger information, the client-information cache and the output
// limit. Driven with fake clients that record every byte they are sent and a
// fake network whose heartbeat tick is injected.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "networks/talk_floor.h"
#include "platform/clock.h"

namespace plx {
namespace {

using namespace std::string_literals;

// A working, visible client of the version-0 protocol; tests add bits.
constexpr std::uint32_t kWorking = nctf_TxAllowed | 0x20;
// Version-1 client: with ctxf_Utf8 set, the floor sends it the third string of a snc_MessageV1
// record and not the version-0 second string, as MessagesToAllInBothVersions checks.
constexpr std::uint32_t kV1 = kWorking | ctxf_Utf8;

// Stands in for a session context. Every send path, including the one left to a worker, ends in
// vSendBytes, so Sent holds the exact frames in the order the floor sent them. The protocol exec
// hooks do nothing, so only the floor's behaviour is tested.
class TFakeClient : public TPLXSVCContext {
public:
    // No owner and an invalid socket: nothing here ever reaches a real connection. The key, id and
    // flags come from the fixture's Add, so client n has id "ID<n>".
    TFakeClient(TPLXSVCGlobalKey aKey, std::string aId, std::uint32_t aFlags)
        : TPLXSVCContext(nullptr, kInvalidSocket, "127.0.0.1", 40000, 4) {
        SetGlobalKey(aKey);
        IdentityToSetUp().CliHashA = std::move(aId);
        StoreCtxFlags(aFlags);
        SetCtxProtocol(PROTO_PLX);
        // The client-list record the floor sends for this client as speaker, messenger or cache
        // entry. For client 1 it is "RECID1\r\n", the text the cache and information tests expect
        // after their command byte.
        SetClientListItemV1U("REC" + Identity().CliHashA + "\r\n");
    }

    void vSendBytes(std::string_view aBuffer) override { Sent.emplace_back(aBuffer); }
    // Counts frames the relay handed to this client's worker, then records the bytes as any other
    // send does. The relay-budget test adds these counts across listeners.
    void vSendSharedByWorker(const TSharedBuffer& aBuffer) override {
        ++ByWorker;
        vSendBytes(aBuffer.View());
    }
    void vSendBytesDontWakeWorker(std::string_view aBuffer) override { vSendBytes(aBuffer); }
    void vSendBytesAnswerOK(std::string_view aBuffer) override { vSendBytes(aBuffer); }
    void vSendBytesFlushAndTerm(std::string_view aBuffer) override { vSendBytes(aBuffer); }
    // Over the limit only when strictly above it. A client whose Unsent equals the limit is kept,
    // as ListenerOverTheOutputLimitIsCutOthersKeepReceiving checks with Unsent set to exactly the
    // limit.
    bool vOutputBufferLimit(std::int32_t aLimit) override { return Unsent > aLimit; }
    void vExecStart(TPLXSVCStepParams&) override {}
    TPLXSVCWorkerExecResult vExecStep(TPLXSVCStepParams&) override { return wer_OK; }
    TPLXSVCWorkerExecResult vExecParameters(TPLXSVCStepParams&) override { return wer_OK; }
    bool vExecTimeout(TPLXSVCStepParams&) override { return false; }

    // Everything received, and forgets it.
    std::vector<std::string> Take() { return std::exchange(Sent, {}); }

    // Append-only until Take() swaps it out for an empty vector.
    std::vector<std::string> Sent;
    int ByWorker = 0; // frames left to the worker instead of sent at once
    // Bytes the test pretends are still queued. Only vOutputBufferLimit reads it, so it changes
    // nothing about what is recorded in Sent.
    std::int64_t Unsent = 0;
};

// 325 bytes of GSM data that differ per seed.
std::string Gsm(std::uint8_t aSeed, std::size_t aBlocks = 5) {
    // aBlocks whole GSM blocks of kPLXGsmBlockSize bytes. The char cast wraps modulo 256, so byte
    // i is (aSeed + 7*i) mod 256. Different seeds give frames that differ at every byte, which
    // lets order and identity be checked frame by frame.
    std::string gsm;
    for (std::size_t i = 0; i < aBlocks * kPLXGsmBlockSize; ++i)
        gsm += static_cast<char>(aSeed + i * 7);
    return gsm;
}

// A frame as the session hands it over: three header bytes to be overwritten.
std::string Incoming(const std::string& aGsm) {
    // The three 0xEE bytes are placeholders. The relay overwrites them in place with the frame
    // type and the speaker's index, so they never reach a listener, as
    // RelayedFrameIsBuiltOnceForAllListeners shows.
    return "\xEE\xEE\xEE"s + aGsm;
}

// Expected relayed frame: type byte, then the speaker's network index big-endian, then the GSM
// blocks. Index 2 gives the bytes 0x00 0x02, and index 258 would give 0x01 0x02.
std::string Relayed(std::uint8_t aType, std::uint16_t aIndex, const std::string& aGsm) {
    std::string frame;
    frame += static_cast<char>(aType);
    frame += static_cast<char>(aIndex >> 8);
    frame += static_cast<char>(aIndex & 0xFF);
    return frame + aGsm;
}

// aBlocks copies of the floor's silence block. Expected frames use it to show how a partial long
// frame is padded, or what is sent for a silent speaker.
std::string Silence(std::size_t aBlocks) {
    std::string gsm;
    for (std::size_t i = 0; i < aBlocks; ++i)
        gsm.append(reinterpret_cast<const char*>(kPLXSilenceGsmBlock.data()),
                   kPLXSilenceGsmBlock.size());
    return gsm;
}

// The s suffix keeps the NUL byte, so kKA has length 1. A plain string literal would convert to an
// empty std::string.
const std::string kKA = "\x00"s;
const std::string kKAExt = "\x89"s;

// The fixture is the floor's host. It answers the floor's questions from f_Clients, f_Visible,
// f_Options and the manual tick source, and it records the host callbacks the floor makes. Members
// are built in declaration order, so f_Floor, declared last, is constructed after everything it
// reads and destroyed first.
class NetTalk : public ::testing::Test, public TPLXNetTalkHost {
protected:
    // Speech pause is off unless a test sets it. Otherwise a release would block the next request
    // and upset tests that re-grant the floor.
    NetTalk() { f_Options.no_SpeechPauseTicks = 0; }

    // --- host -------------------------------------------------------------
    std::span<TPLXSVCContext* const> tmTalkVisibleClients() override { return f_Visible; }
    // Searches all clients, hidden ones included. Visibility is left to the floor, which drops
    // private messages to a hidden target.
    TPLXSVCContext* tmTalkFindClient(std::string_view aClientId) override {
        for (auto& client : f_Clients)
            if (client->Identity().CliHashA == aClientId)
                return client.get();
        return nullptr;
    }
    TTick32 tmTalkHeartBeatTick() const override { return f_Ticks.Now(); }
    const TPLXSVCNetworkOptions& tmTalkOptions() const override { return f_Options; }
    // Seconds and ticks of the same 60 s time-out. The silent-speaker cut at 62 s and the output
    // limit's 60 * 1700 term both depend on these values.
    std::int32_t tmTalkActivityTimeout() const override { return 60; }
    TTick32 tmTalkActivityTimeoutTicks() const override { return 60000; }
    // Mirrors what the real host does on a forced disconnection. It records the cause, marks the
    // context not working and removes it from the visible list, so later relays and pings skip the
    // client before tmClientLeaving is called.
    void tmTalkExtraDeleteClient(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) override {
        f_Deleted.emplace_back(aContext, aCause);
        aContext->SetCtxFlagBits(ctxf_NotWork);
        std::erase(f_Visible, aContext);
    }
    void tmTalkStatusChanged() override { ++f_StatusChanged; }

    // --- helpers ----------------------------------------------------------
    // A visible client with the next index.
    TFakeClient& Add(std::uint32_t aFlags) { return AddHidden(aFlags, true); }
    // Ids, keys and network indices come from the count of clients so far. The first client added
    // in a test is ID1 with index 1, the second ID2 with index 2, and so on. Hidden clients use up
    // an index too.
    TFakeClient& AddHidden(std::uint32_t aFlags, bool aVisible = false) {
        const auto n = static_cast<TPLXSVCGlobalKey>(f_Clients.size() + 1);
        auto client = std::make_unique<TFakeClient>(n, "ID" + std::to_string(n), aFlags);
        client->SetPLXNetworkIndex(static_cast<std::uint16_t>(n));
        TFakeClient& ref = *client;
        f_Clients.push_back(std::move(client));
        if (aVisible)
            f_Visible.push_back(&ref);
        return ref;
    }

    // Builds the queue record a session would post. S1 is the target id (empty means everyone), S2
    // the version-0 form and S3 the version-1 form. The floor must claim every command sent
    // through here, so an unhandled one fails the test.
    void Exec(TPLXServNetworkCommand aCmd, TFakeClient& aClient, std::string aS1 = {},
              std::string aS2 = {}, std::string aS3 = {}, std::int32_t aI0 = 0) {
        TPLXSVCNetQueueRecord record;
        record.nqr_Cmd = aCmd;
        record.nqr_Context = &aClient;
        record.nqr_DataS1 = std::move(aS1);
        record.nqr_DataS2 = std::move(aS2);
        record.nqr_DataS3 = std::move(aS3);
        record.nqr_DataI0 = aI0;
        ASSERT_TRUE(f_Floor.tmExecuteCommand(record));
    }
    void Tx(TFakeClient& aClient) { Exec(snc_TxRequest, aClient); }
    // A version-1 message to all, "msg<n>" in both forms.
    void MessageToAll(TFakeClient& aSender, int aN) {
        // The second string goes to version-0 clients and the third to UTF-8 clients. For aN = 3
        // those are "\x04msg3" and "\x85msg3".
        Exec(snc_MessageV1, aSender, "", "\x04msg" + std::to_string(aN),
             "\x85msg" + std::to_string(aN));
    }
    void Rx(TFakeClient& aClient) { Exec(snc_RxRequest, aClient); }
    void Long(TFakeClient& aClient, const std::string& aGsm) {
        // Long and short frames both arrive with the three placeholder header bytes in front of
        // the GSM data.
        Exec(snc_TxSoundLong, aClient, Incoming(aGsm));
    }
    void Short(TFakeClient& aClient, const std::string& aGsm) {
        Exec(snc_TxSoundShort, aClient, Incoming(aGsm));
    }
    // Grants the floor and forgets the approval and everything sent before.
    void Speak(TFakeClient& aSpeaker) {
        // Asserts the grant so that tests built on it stop early if the floor refused. ForgetAll
        // then drops the approval, so later expectations see only what follows.
        Tx(aSpeaker);
        ASSERT_EQ(f_Floor.SpeakingContext(), &aSpeaker);
        ForgetAll();
    }
    void ForgetAll() {
        for (auto& client : f_Clients)
            client->Take();
    }
    // One heartbeat 500 ms after the last: pre-heartbeat and ping work.
    void Ping(TTick32 aAdvance = 500) {
        // Advances the clock first, so both heartbeat stages see the new time. tmPrevHeartBeat
        // updates time-based state such as the speech pause and the output-limit hold.
        // tmPingHeartBeat sends keep-alives or silence and makes the disconnections.
        f_Ticks.Advance(aAdvance);
        f_Floor.tmPrevHeartBeat(f_Ticks.Now());
        f_Floor.tmPingHeartBeat();
    }

    // Starts 0x1000 ticks before the 32-bit wrap. Tests that run for more than 4096 ms, such as
    // the 62 s silent-speaker test, cross it, so the floor's elapsed-time sums are checked across
    // the wrap.
    mutable TManualTickSource f_Ticks{0xFFFFF000u}; // crosses the 32-bit wrap early on
    TScopedTickSource f_ScopedTicks{&f_Ticks};
    TPLXSVCNetworkOptions f_Options;
    std::vector<std::unique_ptr<TFakeClient>> f_Clients;
    std::vector<TPLXSVCContext*> f_Visible;
    std::vector<std::pair<TPLXSVCContext*, TPLXSVCDisconnectCause>> f_Deleted;
    int f_StatusChanged = 0;
    // Given the fixture as its host. Every callback above runs on this same object.
    TPLXNetTalkFloor f_Floor{*this};
};

// --- floor requests ----------------------------------------------------------

struct TApprovalCase {
    const char* name;
    std::uint32_t protocolFlags;
    std::string expected;
};

TEST_F(NetTalk, TalkRequestGivesTheApprovalOfTheClientsVersion) {
    // Protocol flag 2 marks a version-1 client, which gets the one-byte approval. Any other flags
    // give the three-byte form with its own index. For index 2 that is 0x01 0x00 0x02.
    const std::vector<TApprovalCase> cases = {
        {"version 1", 2, "\x01"s},
        {"version 0 with own index", 0, "\x01\x00\x02"s},
        {"version 0, other protocol flags", 1 | 4, "\x01\x00\x02"s},
    };
    // Each pass adds two fresh clients and forces index 2 on the second. Rx frees the floor for
    // the next case, and clearing f_Visible keeps earlier clients out of the next case's
    // keep-alives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFakeClient& other = Add(kWorking);
        TFakeClient& client = Add(kWorking);
        client.SetPLXNetworkIndex(2);
        client.IdentityToSetUp().ProtocolFlags = c.protocolFlags;
        Tx(client);
        EXPECT_EQ(client.Take(), std::vector<std::string>{c.expected});
        EXPECT_TRUE(other.Take().empty());
        EXPECT_EQ(f_Floor.SpeakingContext(), &client);
        EXPECT_TRUE(client.CtxFlags() & nctf_SpeakerFloor);
        // While the floor is held, NetFlags is all ones. After release it is ~kNetFlagFloorHeld,
        // as ReleaseSendsKeepAliveToEveryWorkingClient checks.
        EXPECT_EQ(f_Floor.NetFlags(), 0xFFFFFFFFu);
        EXPECT_EQ(f_Floor.SpeakerIndex(), 2);
        Rx(client);
        f_Visible.clear();
    }
}

TEST_F(NetTalk, HolderAskingAgainIsApprovedAgainOthersAreIgnored) {
    TFakeClient& speaker = Add(kWorking);
    TFakeClient& second = Add(kWorking);
    Speak(speaker);
    // A request from a second client while the floor is held is dropped silently: no approval, no
    // refusal, no flag.
    Tx(second);
    EXPECT_TRUE(second.Take().empty());
    EXPECT_EQ(f_Floor.SpeakingContext(), &speaker);
    EXPECT_FALSE(second.CtxFlags() & nctf_SpeakerFloor);
    // The holder asking again is approved again, with its own index 1 in the version-0 form.
    Tx(speaker);
    EXPECT_EQ(speaker.Take(), std::vector<std::string>{"\x01\x00\x01"s});
}

struct TRefusedCase {
    const char* name;
    std::uint32_t flags;
    bool visible;
    bool granted;
};

TEST_F(NetTalk, WhoMayTakeTheFloor) {
    const std::vector<TRefusedCase> cases = {
        {"muted", kWorking | ctxf_Muted, true, false},
        {"listen only", kWorking | ctxf_ListenOnly, true, false},
        {"not in the visible list", kWorking, false, false},
        // A newbie holds the floor but gets its approval on completion.
        {"newbie", kWorking | nctf_Newbie, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hidden case never enters f_Visible. The floor refuses it even though the client is
        // working.
        TFakeClient& client = c.visible ? Add(c.flags) : AddHidden(c.flags);
        Tx(client);
        EXPECT_TRUE(client.Take().empty());
        EXPECT_EQ(f_Floor.SpeakingContext() == &client, c.granted);
        // Frees the floor if the newbie case took it, so the next case starts with nobody
        // speaking.
        f_Floor.tmClientLeaving(&client);
        f_Visible.clear();
    }
}

TEST_F(NetTalk, ReleaseSendsKeepAliveToEveryWorkingClient) {
    TFakeClient& speaker = Add(kWorking);
    TFakeClient& listener = Add(kV1);
    TFakeClient& newbie = Add(kWorking | nctf_Newbie);
    TFakeClient& leaving = Add(kWorking | ctxf_NotWork);
    Speak(speaker);
    // A release from a client other than the holder is ignored. The holder keeps the floor and
    // nobody is sent anything.
    Rx(listener); // not the holder: nothing happens
    EXPECT_EQ(f_Floor.SpeakingContext(), &speaker);
    Rx(speaker);
    EXPECT_EQ(f_Floor.SpeakingContext(), nullptr);
    EXPECT_EQ(f_Floor.NetFlags(), ~kNetFlagFloorHeld);
    EXPECT_FALSE(speaker.CtxFlags() & nctf_SpeakerFloor);
    // Each working visible client gets one keep-alive, the releasing speaker and newbies included.
    // The client marked ctxf_NotWork gets none.
    EXPECT_EQ(speaker.Take(), std::vector<std::string>{kKA});
    EXPECT_EQ(listener.Take(), std::vector<std::string>{kKA});
    EXPECT_EQ(newbie.Take(), std::vector<std::string>{kKA});
    EXPECT_TRUE(leaving.Take().empty());
}

TEST_F(NetTalk, ReleaseByANewbieHolderIsIgnored) {
    TFakeClient& speaker = Add(kWorking | nctf_Newbie);
    // The newbie is granted the floor without an approval. Its release is then ignored, so it
    // stays the holder.
    Tx(speaker);
    Rx(speaker);
    EXPECT_EQ(f_Floor.SpeakingContext(), &speaker);
}

TEST_F(NetTalk, SpeechPauseHoldsTheFloorFreeForItsTime) {
    f_Options.no_SpeechPauseTicks = 1000;
    TFakeClient& first = Add(kWorking);
    TFakeClient& second = Add(kWorking);
    Speak(first);
    // Releasing starts the pause, which is measured from the heartbeat tick.
    Rx(first);
    EXPECT_TRUE(f_Floor.SpeechPauseRunning());
    Ping(500);
    Tx(second);
    EXPECT_EQ(f_Floor.SpeakingContext(), nullptr);
    EXPECT_TRUE(second.Take().empty() || second.Sent.empty());
    // 500 + 499 = 999 ticks since release, one short of the 1000-tick pause, so the request is
    // still refused.
    f_Ticks.Advance(499);
    f_Floor.tmPrevHeartBeat(f_Ticks.Now());
    Tx(second);
    EXPECT_EQ(f_Floor.SpeakingContext(), nullptr);
    // At exactly 1000 ticks tmPrevHeartBeat alone ends the pause, with no ping needed. The next
    // request is then approved with index 2.
    f_Ticks.Advance(1);
    f_Floor.tmPrevHeartBeat(f_Ticks.Now());
    EXPECT_FALSE(f_Floor.SpeechPauseRunning());
    second.Take();
    Tx(second);
    EXPECT_EQ(f_Floor.SpeakingContext(), &second);
    EXPECT_EQ(second.Take(), std::vector<std::string>{"\x01\x00\x02"s});
}

// --- long frames ---------------------------------------------------------------

TEST_F(NetTalk, LongFramesReachListenersUnchangedAndInOrder) {
    TFakeClient& listenerA = Add(kWorking);
    TFakeClient& speaker = Add(kWorking);
    TFakeClient& shortListener = Add(kV1 | ctxf_ShortFrames);
    TFakeClient& newbie = Add(kWorking | nctf_Newbie);
    Speak(speaker);
    std::vector<std::string> expected;
    // Four frames, each given a different seed, must arrive unchanged and in sending order. Each
    // is rebuilt as type 0x02 with the speaker's index 2.
    for (std::uint8_t seed = 1; seed <= 4; ++seed) {
        Long(speaker, Gsm(seed));
        expected.push_back(Relayed(0x02, 2, Gsm(seed)));
    }
    EXPECT_EQ(listenerA.Take(), expected);
    // A listener that takes short frames still receives long frames unchanged. The speaker gets no
    // echo of its own sound and the newbie gets no speech.
    EXPECT_EQ(shortListener.Take(), expected);
    EXPECT_TRUE(speaker.Take().empty());
    EXPECT_TRUE(newbie.Take().empty());
}

TEST_F(NetTalk, RelayedFrameIsBuiltOnceForAllListeners) {
    TFakeClient& speaker = Add(kWorking);
    for (int i = 0; i < 5; ++i)
        Add(kWorking);
    Speak(speaker);
    TPLXSVCNetQueueRecord record;
    record.nqr_Cmd = snc_TxSoundLong;
    record.nqr_Context = &speaker;
    record.nqr_DataS1 = Incoming(Gsm(9));
    // Saves the buffer address so the test can show the header was written into the incoming
    // string itself, with no copy made per listener.
    const char* storage = record.nqr_DataS1.data();
    ASSERT_TRUE(f_Floor.tmExecuteCommand(record));
    EXPECT_EQ(record.nqr_DataS1.data(), storage);
    EXPECT_EQ(record.nqr_DataS1, Relayed(0x02, 1, Gsm(9)));
}

// The relay's clock for the budget test: every reading is a fixed step
// later than the one before.
std::uint64_t g_RelayNow = 0;
std::uint64_t g_RelayStep = 0;
// Each call returns a reading aStep later than the last. A zero step never moves the clock,
// however many listeners are written.
std::uint64_t SteppingRelayClock() {
    return g_RelayNow += g_RelayStep;
}

struct TRelayBudgetCase {
    const char* name;
    int listeners;
    std::uint64_t clockStep; // microseconds between two readings
    std::uint64_t budget;
    int byWorker; // listeners left to their workers
};

// The relaying thread writes a frame to the listeners itself, looking at the
// clock every kRelayBudgetStride listeners; once the fan-out has used its
// budget, the listeners left are handed to their workers, and without a
// budget none ever is. Either way each listener gets the frame once,
// unchanged.
TEST_F(NetTalk, TheRelayingThreadHandsListenersToWorkersOnlyPastItsBudget) {
    // Worked cases. With 2*kStride listeners and a step of the whole budget, the second reading is
    // already at the budget, so the last kStride go to workers. With a half-budget step the third
    // reading reaches it after two strides, so (3*kStride + 10) - 2*kStride = kStride + 10 go to
    // workers.
    constexpr int kStride = TPLXNetTalkFloor::kRelayBudgetStride;
    constexpr std::uint64_t kBudget = TPLXNetTalkFloor::kRelayBudgetMicros;
    const std::vector<TRelayBudgetCase> cases = {
        {"a small network", 20, kBudget, kBudget, 0},
        {"past it at the first look", 2 * kStride, kBudget, kBudget, kStride},
        {"a large network within the budget", 3 * kStride + 10, 0, kBudget, 0},
        // Readings at the start, after one stride (half the budget) and after
        // two (the whole budget): the rest goes to the workers.
        {"a large network past the budget", 3 * kStride + 10, kBudget / 2, kBudget, kStride + 10},
        // One processor: however long it takes, nobody else could help.
        {"no budget", 3 * kStride + 10, kBudget, TPLXNetTalkFloor::kRelayNoBudget, 0},
    };
    f_Floor.SetRelayClock(SteppingRelayClock);
    TFakeClient& speaker = Add(kWorking);
    Speak(speaker);
    // Listeners are never removed and only added, so every case also re-checks the clients from
    // smaller cases.
    std::vector<TFakeClient*> all; // grows: the cases are by size
    for (const TRelayBudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        while (static_cast<int>(all.size()) < c.listeners)
            all.push_back(&Add(kWorking));
        // Clears the received frames and the worker counts left from the previous case, so each
        // case counts only its own frame.
        for (TFakeClient* client : all) {
            client->Take();
            client->ByWorker = 0;
        }
        g_RelayStep = c.clockStep;
        f_Floor.SetRelayBudget(c.budget);
        Long(speaker, Gsm(7));
        const std::vector<std::string> expected{Relayed(0x02, 1, Gsm(7))};
        int byWorker = 0;
        for (TFakeClient* client : all) {
            EXPECT_EQ(client->Take(), expected) << client->Identity().CliHashA;
            byWorker += client->ByWorker;
        }
        EXPECT_EQ(byWorker, c.byWorker);
    }
}

struct TDroppedCase {
    const char* name;
    std::uint32_t extraFlags;
    bool fromHolder;
};

TEST_F(NetTalk, FramesFromOthersMutedNewbiesOrBadSizesAreDropped) {
    const std::vector<TDroppedCase> cases = {
        {"not the holder", 0, false},
        {"muted holder", ctxf_Muted, true},
        {"listen-only holder", ctxf_ListenOnly, true},
        {"newbie holder", nctf_Newbie, true},
        {"holder being disconnected", ctxf_NotWork, true},
    };
    // f_Visible is cleared first, so only this case's three clients are listeners. The extra flag
    // is removed again and the speaker leaves, so the floor is free for the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f_Visible.clear();
        TFakeClient& speaker = Add(kWorking);
        TFakeClient& other = Add(kWorking);
        TFakeClient& listener = Add(kWorking);
        Speak(speaker);
        TFakeClient& sender = c.fromHolder ? speaker : other;
        sender.SetCtxFlagBits(c.extraFlags);
        // A long and a short frame are both tried. The sender lacks ctxf_ShortFrames, so the short
        // one is already refused on that ground alone.
        Long(sender, Gsm(3));
        Short(sender, Gsm(3, 1));
        EXPECT_TRUE(listener.Take().empty());
        sender.ClearCtxFlagBits(c.extraFlags);
        f_Floor.tmClientLeaving(&speaker);
    }
    TFakeClient& speaker = Add(kWorking);
    TFakeClient& listener = Add(kWorking);
    Speak(speaker);
    // A long frame must carry whole blocks, so five bytes of payload are dropped. A short frame
    // must be one block, so the two-block one is dropped too.
    Exec(snc_TxSoundLong, speaker, "\x02\x00\x01short");
    Exec(snc_TxSoundShort, speaker, Incoming(Gsm(1, 2)));
    EXPECT_TRUE(listener.Take().empty());
}

// --- short frames --------------------------------------------------------------

TEST_F(NetTalk, ThreeShortFramesThenReleaseGiveOnePaddedLongFrame) {
    TFakeClient& speaker = Add(kWorking | ctxf_ShortFrames);
    TFakeClient& longListener = Add(kWorking);
    TFakeClient& shortListener = Add(kWorking | ctxf_ShortFrames);
    Speak(speaker);
    std::vector<std::string> shortExpected;
    std::string gsm;
    // Each one-block short frame goes straight to short-frame listeners as type 0x81. Long
    // listeners get nothing until five blocks have collected or the floor is released.
    for (std::uint8_t seed = 1; seed <= 3; ++seed) {
        Short(speaker, Gsm(seed, 1));
        shortExpected.push_back(Relayed(0x81, 1, Gsm(seed, 1)));
        gsm += Gsm(seed, 1);
    }
    EXPECT_TRUE(longListener.Sent.empty());
    Rx(speaker);
    // On release the three buffered blocks are padded with two silence blocks to make one long
    // frame. That frame is sent before the keep-alive.
    EXPECT_EQ(longListener.Take(),
              (std::vector<std::string>{Relayed(0x02, 1, gsm + Silence(2)), kKA}));
    shortExpected.push_back(kKA);
    EXPECT_EQ(shortListener.Take(), shortExpected);
}

TEST_F(NetTalk, FiveShortFramesMakeALongFrameAtOnce) {
    TFakeClient& speaker = Add(kWorking | ctxf_ShortFrames);
    TFakeClient& longListener = Add(kWorking);
    Speak(speaker);
    std::string gsm;
    // Blocks 1 to 5 fill a long frame that is sent when the fifth arrives. Blocks 6 and 7 wait,
    // and the release pads them with three silence blocks.
    for (std::uint8_t seed = 1; seed <= 7; ++seed) {
        Short(speaker, Gsm(seed, 1));
        if (seed <= 5)
            gsm += Gsm(seed, 1);
    }
    EXPECT_EQ(longListener.Take(), std::vector<std::string>{Relayed(0x02, 1, gsm)});
    Rx(speaker);
    EXPECT_EQ(longListener.Take(), (std::vector<std::string>{
                                       Relayed(0x02, 1, Gsm(6, 1) + Gsm(7, 1) + Silence(3)), kKA}));
}

// A tap that records what it is handed while it says it is wanted.
struct TRecordingTap final : TPLXSoundTap {
    bool Listening = false;
    mutable int Asked = 0;
    std::vector<std::pair<std::size_t, std::string>> Frames;
    // Counts each time the floor asks whether the tap is wanted. Frame is only called when the
    // answer is true.
    bool Wanted(std::size_t) const override {
        ++Asked;
        return Listening;
    }
    void Frame(std::size_t aChannel, std::string_view aBlocks) override {
        Frames.emplace_back(aChannel, std::string(aBlocks));
    }
};

TEST_F(NetTalk, TheSoundTapGetsTheBlocksOfEachAcceptedFrameOnlyWhileWanted) {
    TRecordingTap tap;
    f_Floor.SetSoundTap(&tap, 7);
    TFakeClient& speaker = Add(kWorking | ctxf_ShortFrames);
    TFakeClient& other = Add(kWorking);
    Add(kWorking);
    Speak(speaker);
    Long(speaker, Gsm(1));
    // One accepted frame means one question. A frame that is not wanted is not handed over.
    EXPECT_EQ(tap.Asked, 1);
    EXPECT_TRUE(tap.Frames.empty());

    tap.Listening = true;
    Long(speaker, Gsm(2));
    Long(other, Gsm(3)); // not the speaker's: dropped, not heard
    for (std::uint8_t seed = 4; seed <= 8; ++seed)
        Short(speaker, Gsm(seed, 1)); // the fifth makes a long frame, heard once
    // Channel 7 is the value passed to SetSoundTap. The other client's long frame is absent. Each
    // short frame is handed over as its own block, and the long frame that the fifth block
    // completes is not handed over again.
    const std::vector<std::pair<std::size_t, std::string>> wanted = {
        {7, Gsm(2)},    {7, Gsm(4, 1)}, {7, Gsm(5, 1)},
        {7, Gsm(6, 1)}, {7, Gsm(7, 1)}, {7, Gsm(8, 1)}};
    EXPECT_EQ(tap.Frames, wanted);
}

TEST_F(NetTalk, ShortFramesNeedTheShortFrameBitOfTheSpeaker) {
    TFakeClient& speaker = Add(kWorking);
    TFakeClient& shortListener = Add(kWorking | ctxf_ShortFrames);
    Speak(speaker);
    Short(speaker, Gsm(1, 1));
    EXPECT_TRUE(shortListener.Take().empty());
}

// --- timing ----------------------------------------------------------------------

TEST_F(NetTalk, SpeechLimitCutsTheSpeakerAfterMaxSpeechTime) {
    f_Options.no_SpeechLimit = true;
    f_Options.no_MaxSpeechTicks = 10000;
    TFakeClient& speaker = Add(kWorking);
    TFakeClient& listener = Add(kWorking);
    Speak(speaker);
    int relayed = 0;
    // 200 ticks per frame. The frames at 200 to 9800 ticks are relayed and the one at 10000 is
    // not, so the floor ends at the limit itself. Later frames come from a client that no longer
    // holds it, and other bytes a listener receives must be the release keep-alive.
    for (int i = 0; i < 60; ++i) {
        f_Ticks.Advance(200);
        Long(speaker, Gsm(static_cast<std::uint8_t>(i)));
        for (const auto& bytes : listener.Take()) {
            if (bytes.size() == kPLXLongFrameSize)
                ++relayed;
            else
                EXPECT_EQ(bytes, kKA);
        }
    }
    EXPECT_EQ(relayed, 49); // frames at 200 .. 9800 ms
    EXPECT_EQ(f_Floor.SpeakingContext(), nullptr);
    // The limit frees the floor without disconnecting the speaker.
    EXPECT_TRUE(f_Deleted.empty());
}

TEST_F(NetTalk, SpeechLimitOffLetsTheSpeakerGoOn) {
    f_Options.no_SpeechLimit = false;
    f_Options.no_MaxSpeechTicks = 1000;
    TFakeClient& speaker = Add(kWorking);
    Speak(speaker);
    // Twenty frames at 200 ticks is 4000 ticks, four times no_MaxSpeechTicks. The speaker still
    // holds the floor because the limit is off.
    for (int i = 0; i < 20; ++i) {
        f_Ticks.Advance(200);
        Long(speaker, Gsm(1));
    }
    EXPECT_EQ(f_Floor.SpeakingContext(), &speaker);
}

TEST_F(NetTalk, SilentSpeakerGetsSilenceSentForItThenIsDisconnected) {
    TFakeClient& speaker = Add(kWorking | ctxf_SoundAck);
    TFakeClient& longListener = Add(kWorking);
    TFakeClient& shortListener = Add(kWorking | ctxf_ShortFrames);
    TFakeClient& ackListener = Add(kWorking | ctxf_SoundAck);
    TFakeClient& newbie = Add(kWorking | nctf_Newbie);
    Speak(speaker);
    Long(speaker, Gsm(1));
    ForgetAll();

    // ctxf_SoundAck on the speaker is why it gets 0x89 at every ping. Listeners get nothing until
    // 500 ticks have passed since the last frame.
    Ping(400); // less than 500 ms since the frame: only the speaker's 0x89
    EXPECT_EQ(speaker.Take(), std::vector<std::string>{kKAExt});
    EXPECT_TRUE(longListener.Take().empty());
    // At 500 ticks silence is sent in each listener's form: five blocks as a long frame, one block
    // as a short frame, or 0x89 for ctxf_SoundAck. Unlike speech, silence also reaches the newbie.
    Ping(100);
    EXPECT_EQ(speaker.Take(), std::vector<std::string>{kKAExt});
    EXPECT_EQ(longListener.Take(), std::vector<std::string>{Relayed(0x02, 1, Silence(5))});
    EXPECT_EQ(shortListener.Take(), std::vector<std::string>{Relayed(0x81, 1, Silence(1))});
    // A client that asked for the extended keep-alive gets it instead of silence.
    EXPECT_EQ(ackListener.Take(), std::vector<std::string>{kKAExt});
    EXPECT_EQ(newbie.Take(), std::vector<std::string>{Relayed(0x02, 1, Silence(5))});

    // Activity time-out 60 s plus 2 s since the last frame.
    TTick32 elapsed = 500;
    // Pings every 500 ticks until 62000 ticks since the frame, each giving long listeners one
    // silence frame, and the speaker is kept. The ping at 62500 disconnects it with
    // fsdc_TxTempViolation.
    while (elapsed + 500 <= 62000) {
        Ping();
        elapsed += 500;
        EXPECT_EQ(longListener.Take().size(), 1u);
    }
    EXPECT_TRUE(f_Deleted.empty());
    Ping();
    ASSERT_EQ(f_Deleted.size(), 1u);
    EXPECT_EQ(f_Deleted[0].first, &speaker);
    EXPECT_EQ(f_Deleted[0].second, fsdc_TxTempViolation);
    // The speaker still holds the floor until tmClientLeaving, but it is not reported a second
    // time.
    Ping();
    EXPECT_EQ(f_Deleted.size(), 1u) << "asked once while its disconnection is processed";
    f_Floor.tmClientLeaving(&speaker);
    EXPECT_EQ(f_Floor.SpeakingContext(), nullptr);
}

TEST_F(NetTalk, KeepAliveWhileNobodySpeaks) {
    TFakeClient& listener = Add(kWorking);
    TFakeClient& newbie = Add(kWorking | nctf_Newbie);
    TFakeClient& leaving = Add(kWorking | ctxf_NotWork);
    // With nobody speaking, a ping gives working visible clients a keep-alive. Newbies and clients
    // being disconnected get none.
    Ping();
    EXPECT_EQ(listener.Take(), std::vector<std::string>{kKA});
    EXPECT_TRUE(newbie.Take().empty());
    EXPECT_TRUE(leaving.Take().empty());
}

TEST_F(NetTalk, SpeakerLeavingFreesTheFloorAndTellsTheOthers) {
    TFakeClient& speaker = Add(kWorking | ctxf_ShortFrames);
    TFakeClient& listener = Add(kWorking);
    Speak(speaker);
    // The one buffered short block is padded with four silence blocks and sent before the
    // keep-alive when the speaker leaves. The leaving speaker itself gets nothing.
    Short(speaker, Gsm(1, 1));
    f_Floor.tmClientLeaving(&speaker);
    EXPECT_EQ(f_Floor.SpeakingContext(), nullptr);
    EXPECT_EQ(listener.Take(),
              (std::vector<std::string>{Relayed(0x02, 1, Gsm(1, 1) + Silence(4)), kKA}));
    EXPECT_TRUE(speaker.Take().empty());
}

// --- speaker information and cache ------------------------------------------------

TEST_F(NetTalk, SpeakerInformationGoesOncePerSpeakerChange) {
    TFakeClient& speaker = Add(kV1);
    TFakeClient& infoListener = Add(kV1 | ctxf_SpeakerInfo);
    TFakeClient& v0Listener = Add(kWorking | ctxf_SpeakerInfo);
    Speak(speaker);
    Long(speaker, Gsm(1));
    Long(speaker, Gsm(2));
    // 0x8E with the speaker's record goes once, before its first frame, and only to UTF-8
    // listeners with ctxf_SpeakerInfo. The version-0 listener with that bit gets the two frames
    // only.
    EXPECT_EQ(infoListener.Take(),
              (std::vector<std::string>{"\x8E"s + "RECID1\r\n", Relayed(0x02, 1, Gsm(1)),
                                        Relayed(0x02, 1, Gsm(2))}));
    EXPECT_EQ(v0Listener.Take().size(), 2u);
    Rx(speaker);
    // Taking the floor again with unchanged shown data sends no new record. After
    // CountShownDataChange the same speaker is announced again.
    Speak(speaker);
    Long(speaker, Gsm(3));
    EXPECT_EQ(infoListener.Take(), std::vector<std::string>{Relayed(0x02, 1, Gsm(3))});
    speaker.CountShownDataChange(); // its shown data changed
    Rx(speaker);
    Speak(speaker);
    Long(speaker, Gsm(4));
    EXPECT_EQ(infoListener.Take(),
              (std::vector<std::string>{"\x8E"s + "RECID1\r\n", Relayed(0x02, 1, Gsm(4))}));
}

TEST_F(NetTalk, CacheListenerGetsTheRecordOnceAndTheSpeakerSlot) {
    TFakeClient& speaker = Add(kV1);
    TFakeClient& cacheListener = Add(kV1 | ctxf_CacheList);
    Speak(speaker);
    Long(speaker, Gsm(1));
    Long(speaker, Gsm(2));
    // First frame: 0x91 gives slot 00 with the record, then 0x92 names slot 00 as the speaker. The
    // second frame needs neither because the listener's bit and last-speaker slot are already set.
    EXPECT_EQ(cacheListener.Take(),
              (std::vector<std::string>{"\x91"s + "00RECID1\r\n", "\x92"s + "00\r\n",
                                        Relayed(0x02, 1, Gsm(1)), Relayed(0x02, 1, Gsm(2))}));
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(speaker), 0);
}

TEST_F(NetTalk, ThirtyThirdClientEvictsTheLeastRecentlyUsedSlot) {
    TFakeClient& cacheListener = Add(kV1 | ctxf_CacheList);
    std::vector<TFakeClient*> senders;
    for (int i = 0; i < 33; ++i)
        senders.push_back(&Add(kV1));
    // Thirty-two senders fill slots 00 to 1F in order of first use. Sender 31 is 1F, the largest
    // two-digit form PLXHexNum gives.
    for (int i = 0; i < 32; ++i)
        MessageToAll(*senders[i], i);
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(*senders[0]), 0);
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(*senders[31]), 31);
    EXPECT_TRUE(nettalk_ctx::CacheBitTest(cacheListener, 0));
    cacheListener.Take();

    // The 33rd takes slot 0 from the first sender; the listener loses the bit
    // and is sent the new record before the message.
    MessageToAll(*senders[32], 32);
    // The slot freed from the least recently used sender goes to the newcomer. 0x93 names slot 00
    // as the messenger before the message itself.
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(*senders[0]), -1);
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(*senders[32]), 0);
    EXPECT_EQ(
        cacheListener.Take(),
        (std::vector<std::string>{"\x91"s + "00REC" + senders[32]->Identity().CliHashA + "\r\n",
                                  "\x93"s + "00\r\n", "\x85msg32"s}));

    // The first sender comes back and evicts the second one (slot 1).
    MessageToAll(*senders[0], 0);
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(*senders[1]), -1);
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(*senders[0]), 1);
    EXPECT_EQ(
        cacheListener.Take(),
        (std::vector<std::string>{"\x91"s + "01REC" + senders[0]->Identity().CliHashA + "\r\n",
                                  "\x93"s + "01\r\n", "\x85msg0"s}));
}

TEST_F(NetTalk, LeavingClientReturnsItsSlotAndListenersForgetIt) {
    TFakeClient& cacheListener = Add(kV1 | ctxf_CacheList);
    TFakeClient& first = Add(kV1);
    TFakeClient& second = Add(kV1);
    MessageToAll(first, 1);
    EXPECT_TRUE(nettalk_ctx::CacheBitTest(cacheListener, 0));
    // Leaving clears the slot's bit in every listener. The test then removes the client from
    // f_Visible as the host would, and the second sender gets slot 0 back.
    f_Floor.tmClientLeaving(&first);
    std::erase(f_Visible, &first);
    EXPECT_FALSE(nettalk_ctx::CacheBitTest(cacheListener, 0));
    MessageToAll(second, 2);
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(second), 0);
}

TEST_F(NetTalk, ClientThatLeftAndCameBackIsSentTheRecordsAgain) {
    TFakeClient& cacheListener = Add(kV1 | ctxf_CacheList);
    TFakeClient& sender = Add(kV1);
    MessageToAll(sender, 1);
    MessageToAll(sender, 2);
    EXPECT_EQ(cacheListener.Take(),
              (std::vector<std::string>{"\x91"s + "00RECID2\r\n", "\x93"s + "00\r\n", "\x85msg1"s,
                                        "\x85msg2"s}));

    f_Floor.tmClientLeaving(&cacheListener);
    // Leaving resets the client's own view of the cache: no bits, and no last messenger or speaker
    // slot. When it is visible again it must be sent the record and the slot command again.
    EXPECT_EQ(cacheListener.CtxCacheArray(), 0u);
    EXPECT_EQ(cacheListener.CtxCacheLastMessengerIndex(), -1);
    EXPECT_EQ(cacheListener.CtxCacheLastSpeakerIndex(), -1);
    std::erase(f_Visible, &cacheListener);
    f_Visible.push_back(&cacheListener);
    MessageToAll(sender, 3);
    EXPECT_EQ(cacheListener.Take(), (std::vector<std::string>{"\x91"s + "00RECID2\r\n",
                                                              "\x93"s + "00\r\n", "\x85msg3"s}));
}

TEST_F(NetTalk, CacheInconsistenciesAreInternalErrors) {
    TFakeClient& sender = Add(kV1);
    TFakeClient& stranger = Add(kV1);
    MessageToAll(sender, 1);
    // The sender really holds slot 0, so claiming slot 3 makes tmClientLeaving throw. The inner
    // catch checks the message and rethrows, so EXPECT_THROW still sees the exception.
    sender.SetCtxCacheIndex(3);
    EXPECT_THROW(
        {
            try {
                f_Floor.tmClientLeaving(&sender);
            } catch (const EPLXNetTalkError& e) {
                EXPECT_STREQ(e.what(), "Cache sort array element not synchonized");
                throw;
            }
        },
        EPLXNetTalkError);
    // A client that never had a slot claims slot 4, which it does not hold in the cache sort
    // array.
    stranger.SetCtxCacheIndex(4);
    EXPECT_THROW(
        {
            try {
                f_Floor.tmClientLeaving(&stranger);
            } catch (const EPLXNetTalkError& e) {
                EXPECT_STREQ(e.what(), "Context not found in the cache sort array");
                throw;
            }
        },
        EPLXNetTalkError);
}

TEST_F(NetTalk, ChangedRecordIsSentAgainInTheSameSlot) {
    TFakeClient& cacheListener = Add(kV1 | ctxf_CacheList);
    TFakeClient& sender = Add(kV1);
    MessageToAll(sender, 1);
    cacheListener.Take();
    // After CountShownDataChange the record goes out again under slot 00 with the new text. No
    // 0x93 follows because slot 00 is already the listener's last messenger.
    sender.CountShownDataChange();
    sender.SetClientListItemV1U("NEWREC\r\n");
    MessageToAll(sender, 2);
    EXPECT_EQ(cacheListener.Take(),
              (std::vector<std::string>{"\x91"s + "00NEWREC\r\n", "\x85msg2"s}));
}

TEST_F(NetTalk, SpeakerRecordIsSentEvenAfterAMessageRebuiltTheCacheCommand) {
    TFakeClient& speaker = Add(kV1);
    TFakeClient& writer = Add(kV1);
    TFakeClient& cacheListener = Add(kV1 | ctxf_CacheList);
    Speak(speaker);
    MessageToAll(writer, 1);
    cacheListener.Take();
    // The speaker's record goes out under slot 00 with its first frame, even though the writer's
    // message went out in between.
    Long(speaker, Gsm(1));
    EXPECT_EQ(cacheListener.Take(),
              (std::vector<std::string>{"\x91"s + "00RECID1\r\n", "\x92"s + "00\r\n",
                                        Relayed(0x02, 1, Gsm(1))}));
}

// --- messages ------------------------------------------------------------------

TEST_F(NetTalk, MessagesToAllInBothVersions) {
    TFakeClient& sender = Add(kV1);
    TFakeClient& v0 = Add(kWorking);
    TFakeClient& v1 = Add(kV1);
    TFakeClient& newbie = Add(kV1 | nctf_Newbie);
    TFakeClient& leaving = Add(kV1 | ctxf_NotWork);
    // Version 0 sends the second string to every working visible client, the sender and newbies
    // included.
    Exec(snc_MessageV0, sender, "", "\x04V0"s);
    for (TFakeClient* c : {&sender, &v0, &v1, &newbie})
        EXPECT_EQ(c->Take(), std::vector<std::string>{"\x04V0"s});
    // Version 1 gives UTF-8 clients the third string and others the second. The client being
    // disconnected gets neither.
    Exec(snc_MessageV1, sender, "", "\x04V0"s, "\x85V1"s);
    EXPECT_EQ(sender.Take(), std::vector<std::string>{"\x85V1"s});
    EXPECT_EQ(v0.Take(), std::vector<std::string>{"\x04V0"s});
    EXPECT_EQ(v1.Take(), std::vector<std::string>{"\x85V1"s});
    EXPECT_EQ(newbie.Take(), std::vector<std::string>{"\x85V1"s});
    EXPECT_TRUE(leaving.Take().empty());
}

TEST_F(NetTalk, MessengerInformationGoesOncePerSender) {
    TFakeClient& sender = Add(kV1);
    TFakeClient& info = Add(kV1 | ctxf_SpeakerInfo);
    Exec(snc_MessageV1, sender, "",
         "\x04"
         "a"s,
         "\x85"
         "a"s);
    Exec(snc_MessageV1, sender, "",
         "\x04"
         "b"s,
         "\x85"
         "b"s);
    // 0x8F with the sender's record precedes only the first of two messages from the same sender.
    EXPECT_EQ(info.Take(), (std::vector<std::string>{"\x8F"s + "RECID1\r\n",
                                                     "\x85"
                                                     "a"s,
                                                     "\x85"
                                                     "b"s}));
}

struct TPrivateCase {
    const char* name;
    TPLXServNetworkCommand cmd;
    std::uint32_t targetFlags;
    std::vector<std::string> expected;
};

TEST_F(NetTalk, PrivateMessagesReachOnlyTheTarget) {
    const std::vector<TPrivateCase> cases = {
        {"version 0", snc_MessageV0, kV1, {"\x04P"s}},
        {"version 1 to a UTF-8 client", snc_MessageV1, kV1, {"\x85P"s}},
        {"version 1 to a version-0 client", snc_MessageV1, kWorking, {"\x04P"s}},
        {"with speaker information",
         snc_MessageV1,
         kV1 | ctxf_SpeakerInfo,
         {"\x8F"s + "RECID1\r\n", "\x85P"s}},
        {"being disconnected", snc_MessageV1, kV1 | ctxf_NotWork, {}},
    };
    // The sender and bystander stay for all cases; each case adds a new target. Only the target
    // may receive anything, and the private message is not echoed to the sender.
    TFakeClient& sender = Add(kV1);
    TFakeClient& bystander = Add(kV1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFakeClient& target = Add(c.targetFlags);
        Exec(c.cmd, sender, target.Identity().CliHashA, "\x04P"s, "\x85P"s);
        EXPECT_EQ(target.Take(), c.expected);
        EXPECT_TRUE(sender.Take().empty());
        EXPECT_TRUE(bystander.Take().empty());
    }
}

TEST_F(NetTalk, PrivateMessageToAnUnknownOrInvisibleClientIsDropped) {
    TFakeClient& sender = Add(kV1);
    TFakeClient& other = Add(kV1);
    TFakeClient& waiting = AddHidden(kV1); // joined, not yet visible
    // An unknown id and a hidden target are both dropped without any reply.
    Exec(snc_MessageV1, sender, "NOSUCHID", "\x04P"s, "\x85P"s);
    Exec(snc_MessageV1, sender, waiting.Identity().CliHashA, "\x04P"s, "\x85P"s);
    EXPECT_TRUE(sender.Take().empty());
    EXPECT_TRUE(other.Take().empty());
    EXPECT_TRUE(waiting.Take().empty());
}

TEST_F(NetTalk, MessagesFromAClientNotYetVisibleAreDropped) {
    TFakeClient& listener = Add(kV1 | ctxf_CacheList);
    TFakeClient& waiting = AddHidden(kV1);
    // Messages to all and private messages from a hidden sender are both dropped, and no cache
    // slot is used for it.
    Exec(snc_MessageV1, waiting, "", "\x04P"s, "\x85P"s);
    Exec(snc_MessageV1, waiting, listener.Identity().CliHashA, "\x04P"s, "\x85P"s);
    EXPECT_TRUE(listener.Take().empty());
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(waiting), -1);
}

TEST_F(NetTalk, PrivateMessageUsesTheCachedSlotOfTheSender) {
    TFakeClient& sender = Add(kV1);
    TFakeClient& target = Add(kV1 | ctxf_CacheList | ctxf_SpeakerInfo);
    TFakeClient& other = Add(kV1);
    MessageToAll(sender, 1); // target now holds slot 0 with the sender
    MessageToAll(other, 2);  // its last messenger is slot 1
    target.Take();
    Exec(snc_MessageV1, sender, target.Identity().CliHashA, "\x04P"s, "\x85P"s);
    // Slot 00 is already cached but the last messenger was slot 01, so only 0x93 00 precedes the
    // message. The second private message needs nothing.
    EXPECT_EQ(target.Take(), (std::vector<std::string>{"\x93"s + "00\r\n", "\x85P"s}));
    Exec(snc_MessageV1, sender, target.Identity().CliHashA, "\x04Q"s, "\x85Q"s);
    EXPECT_EQ(target.Take(), std::vector<std::string>{"\x85Q"s});
}

TEST_F(NetTalk, PrivateInformationMakesTheNextSenderAnnounceItselfAgain) {
    TFakeClient& known = Add(kV1);
    TFakeClient& target = Add(kV1 | ctxf_SpeakerInfo);
    TFakeClient& stranger = Add(kV1);
    MessageToAll(known, 1);
    target.Take();
    Exec(snc_MessageV1, stranger, target.Identity().CliHashA, "\x04P"s, "\x85P"s);
    // The stranger's private 0x8F replaces the target's last messenger. A later message from the
    // known sender announces it again.
    EXPECT_EQ(target.Take(), (std::vector<std::string>{"\x8F"s + "RECID3\r\n", "\x85P"s}));
    MessageToAll(known, 2);
    EXPECT_EQ(target.Take(), (std::vector<std::string>{"\x8F"s + "RECID1\r\n", "\x85msg2"s}));
}

// --- status ----------------------------------------------------------------------

TEST_F(NetTalk, VisibleStatusChangesAreReportedOnce) {
    TFakeClient& client = Add(kWorking);
    // The fifth value is nqr_DataI0, the new status. A change is stored in ctxf_VisibleStatusMask
    // and reported to the host once.
    Exec(snc_VisibleStatus, client, "", "", "", 2);
    EXPECT_EQ(client.CtxFlags() & ctxf_VisibleStatusMask, 2u);
    EXPECT_EQ(f_StatusChanged, 1);
    // Repeating 2, or giving 7 or -1, leaves the status at 2 and reports nothing.
    Exec(snc_VisibleStatus, client, "", "", "", 2);
    Exec(snc_VisibleStatus, client, "", "", "", 7);
    Exec(snc_VisibleStatus, client, "", "", "", -1);
    EXPECT_EQ(f_StatusChanged, 1);
    EXPECT_EQ(client.CtxFlags() & ctxf_VisibleStatusMask, 2u);
}

TEST_F(NetTalk, OtherCommandsAreNotTheFloors) {
    TFakeClient& client = Add(kWorking);
    TPLXSVCNetQueueRecord record;
    record.nqr_Context = &client;
    record.nqr_Cmd = snc_MuteClient;
    // False tells the caller the command is not handled here. A TxRequest with no context is
    // claimed but changes nothing.
    EXPECT_FALSE(f_Floor.tmExecuteCommand(record));
    record.nqr_Cmd = snc_TxRequest;
    record.nqr_Context = nullptr;
    EXPECT_TRUE(f_Floor.tmExecuteCommand(record));
    EXPECT_EQ(f_Floor.SpeakingContext(), nullptr);
}

// --- output limit ------------------------------------------------------------------

TEST_F(NetTalk, ListenerOverTheOutputLimitIsCutOthersKeepReceiving) {
    f_Options.no_OutputBufferFactor = 3;
    TFakeClient& speaker = Add(kWorking);
    TFakeClient& slow = Add(kWorking);
    TFakeClient& fast = Add(kWorking);
    Ping();
    EXPECT_TRUE(f_Deleted.empty()) << "no limit before the first list";
    // Worked limit: 1000 * no_OutputBufferFactor 3 = 3000, plus 60 * 1700 = 102000, total 105000.
    // Before the first rebuild nobody is cut.
    f_Floor.tmClientListRebuilt(1000);
    const std::int32_t limit = 1000 * 3 + 60 * 1700;
    EXPECT_EQ(f_Floor.OutputBufferLimitEffective(), limit);
    Speak(speaker);
    slow.Unsent = limit; // exactly at the limit: kept
    Long(speaker, Gsm(1));
    Ping();
    EXPECT_TRUE(f_Deleted.empty());
    // The check is made on the ping. One byte over the limit gets fsdc_BandWidthLimit, and the
    // host removes the client from f_Visible, so the next frame reaches only the fast listener.
    slow.Unsent = limit + 1;
    Ping();
    ASSERT_EQ(f_Deleted.size(), 1u);
    EXPECT_EQ(f_Deleted[0].first, &slow);
    EXPECT_EQ(f_Deleted[0].second, fsdc_BandWidthLimit);
    ForgetAll();
    f_Ticks.Advance(100);
    Long(speaker, Gsm(2));
    EXPECT_EQ(fast.Take(), std::vector<std::string>{Relayed(0x02, 1, Gsm(2))});
    EXPECT_TRUE(slow.Take().empty());
}

TEST_F(NetTalk, ParrotIsNeverCutForItsOutput) {
    TFakeClient& parrot = Add(kWorking | nctf_Parrot);
    // 1 << 30 queued bytes is far over a limit of 10 * 3 + 102000, but nctf_Parrot exempts the
    // client.
    parrot.Unsent = 1 << 30;
    f_Floor.tmClientListRebuilt(10);
    Ping();
    EXPECT_TRUE(f_Deleted.empty());
}

TEST_F(NetTalk, OutputLimitRisesAtOnceAndFallsAfterAHold) {
    const std::int32_t base = 60 * 1700;
    // The default factor is 3 here, as 10000 gives 30000. A smaller list only marks the limit low;
    // the higher limit stays until the hold ends.
    f_Floor.tmClientListRebuilt(10000);
    EXPECT_EQ(f_Floor.OutputBufferLimitEffective(), 30000 + base);
    f_Floor.tmClientListRebuilt(100);
    EXPECT_TRUE(f_Floor.OutputBufferLimitLow());
    EXPECT_EQ(f_Floor.OutputBufferLimitEffective(), 30000 + base);
    // 29500 + 500 = 30000 ticks, half the 60000-tick activity time-out, ends the hold. The limit
    // falls to 100 * 3 = 300, and a later rise to 200 * 3 = 600 applies at once.
    Ping(29500);
    EXPECT_EQ(f_Floor.OutputBufferLimitEffective(), 30000 + base);
    Ping(500); // half the activity time-out
    EXPECT_FALSE(f_Floor.OutputBufferLimitLow());
    EXPECT_EQ(f_Floor.OutputBufferLimitEffective(), 300 + base);
    f_Floor.tmClientListRebuilt(200);
    EXPECT_EQ(f_Floor.OutputBufferLimitEffective(), 600 + base);
    EXPECT_FALSE(f_Floor.OutputBufferLimitLow());
}

TEST(NetTalkFormats, HexNumAndSilenceBlock) {
    // Values up to 31 are two hex digits. 200 is C8 and 300 is 012C, each written after a prefix
    // that grows with the number of bytes.
    EXPECT_EQ(PLXHexNum(0), "00");
    EXPECT_EQ(PLXHexNum(31), "1F");
    EXPECT_EQ(PLXHexNum(200), "81C8");
    EXPECT_EQ(PLXHexNum(300), "82012C");
    // Pins three bytes of the silence block so that a change to it shows up here as well as in the
    // padded-frame tests.
    EXPECT_EQ(kPLXSilenceGsmBlock.front(), 0x20);
    EXPECT_EQ(kPLXSilenceGsmBlock[32], 0x09);
    EXPECT_EQ(kPLXSilenceGsmBlock.back(), 0x92);
}

} // namespace
} // namespace plx
