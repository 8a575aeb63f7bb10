// The talk floor inside a real network: talk requests and releases arriving
// as network commands, long and short frames relayed to the members with the
// speaker's index, messages to all and to one, the ping traffic while the
// floor is held or free, visible status changes, and a speaker that leaves
// or is dropped never leaving the floor with a freed context.
#include <algorithm>

#include "test_network_fixture.h"

namespace plx::test {
namespace {

using namespace std::string_literals;

// Bits a member carries after its attribute check: it may send audio (bit
// 11, together with holding the floor).
constexpr std::uint32_t kMayTalk = nctf_TxAllowed;

// Wraps NetworkTest with helpers that build PLX members, push network commands straight into the
// network's queue and pick out the frames a member received by type and size.
class NetworkTalkWiringTest : public NetworkTest {
protected:
    NetworkTalkWiringTest() = default;
    explicit NetworkTalkWiringTest(TPLXSVCNetworkOptions aOptions) : NetworkTest(aOptions) {}

    // A client of the PLX protocol that asks for short frames when aShort.
    TRecordingContext* Member(const std::string& aName, bool aShort = false,
                              std::uint32_t aFlags = kListFull) {
        TRecordingContext* ctx = NewClient(aName, aFlags);
        ctx->SetCtxProtocol(PROTO_PLX);
        // The requested extended flags are set before the member joins, so a short-frame request
        // is granted at join time, as the short-frame test checks through ctxf_ShortFrames.
        ctx->IdentityToSetUp().RequestExtFlags =
            aShort ? static_cast<std::uint32_t>(ef_ShortFrames) : 0u;
        return ctx;
    }

    // Two members, visible and past their first ping.
    void JoinAll(std::initializer_list<TRecordingContext*> aMembers) {
        // The list may hold any number of members; all join first so each sees the others, then
        // every one must be visible and allowed to talk, and its Sent list is cleared so that
        // checks see only traffic after the join.
        for (TRecordingContext* ctx : aMembers) {
            Join(ctx);
        }
        for (TRecordingContext* ctx : aMembers) {
            ASSERT_EQ(ctx->Place(), fscp_Visual) << ctx->Name;
            ASSERT_NE(ctx->CtxFlags() & kMayTalk, 0u) << ctx->Name;
            ctx->Sent.clear();
        }
    }

    // Fills a queue record addressed to this network; the strings and the number carry each
    // command's data, such as frame bytes, the two message forms, a target ID or a status.
    void PushRecord(TPLXServNetworkCommand aCmd, TPLXSVCContext* aCtx, std::string aS1 = {},
                    std::string aS2 = {}, std::string aS3 = {}, int aI0 = 0) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aCmd;
        rec->nqr_Context = aCtx;
        rec->nqr_ReceiverObj = &Net();
        rec->nqr_DataS1 = std::move(aS1);
        rec->nqr_DataS2 = std::move(aS2);
        rec->nqr_DataS3 = std::move(aS3);
        rec->nqr_DataI0 = aI0;
        Net().NetQueuePush(std::move(rec));
    }

    // A frame as the client sends it: header bytes the network overwrites,
    // then GSM data filled with aFill.
    static std::string Frame(std::size_t aSize, char aFill) {
        // The header bytes are placeholders; the network replaces them with the type byte and the
        // speaker's two-byte index, so a relayed long frame equals Stamped(type, index, the 325
        // data bytes).
        return std::string(kPLXSoundHeaderSize, '?') +
               std::string(aSize - kPLXSoundHeaderSize, aFill);
    }

    static std::string Stamped(char aType, std::uint16_t aIndex, std::string_view aData) {
        // The index goes high byte first: index 0x0102 gives the bytes 0x01 and 0x02 after the
        // type.
        std::string out{aType, static_cast<char>(aIndex >> 8), static_cast<char>(aIndex & 0xFF)};
        out += aData;
        return out;
    }

    static std::string Silence(int aBlocks) {
        std::string out;
        for (int i = 0; i < aBlocks; ++i) {
            // Five silence blocks fill a long frame's data, as the padding test shows: three short
            // frames of 65 bytes plus two blocks make 325 bytes, so a block is 65 bytes.
            out.append(reinterpret_cast<const char*>(kPLXSilenceGsmBlock.data()), kPLXGsmBlockSize);
        }
        return out;
    }

    static std::vector<std::string> SentOfSize(const TRecordingContext* aCtx, char aType,
                                               std::size_t aSize) {
        std::vector<std::string> out;
        for (const std::string& s : aCtx->SentOfType(aType)) {
            if (s.size() == aSize) {
                out.push_back(s);
            }
        }
        return out;
    }

    static int Count(const TRecordingContext* aCtx, const std::string& aMessage) {
        // Counts exact matches only, so a message with extra bytes around the text is not counted.
        return static_cast<int>(std::count(aCtx->Sent.begin(), aCtx->Sent.end(), aMessage));
    }

    // Reads the floor bit of the network flags, which must follow SpeakingContext: set while
    // someone holds the floor, clear once it is free.
    bool FloorHeld() { return (Net().Talk().NetFlags() & kNetFlagFloorHeld) != 0; }
};

// The s suffix keeps the embedded zero byte, giving a one-byte string; the plain literal would
// convert to an empty std::string.
const std::string kKeepAlive = "\x00"s;

TEST_F(NetworkTalkWiringTest, TalkRequestLongFramesAndReleaseReachTheOtherMember) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO");
    JoinAll({a, b});
    const std::uint16_t index = a->PLXNetworkIndex();
    ASSERT_NE(index, 0);

    PushRecord(snc_TxRequest, a);
    Cycle(100);
    EXPECT_EQ(Net().Talk().SpeakingContext(), a);
    EXPECT_TRUE(FloorHeld());
    EXPECT_EQ(a->Sent, std::vector<std::string>{Stamped('\x01', index, "")})
        << "version-0 approval with the speaker's own index";

    const std::vector<char> fills = {'1', '2', '3'};
    for (char fill : fills) {
        // Three frames pushed together are executed in one cycle and must reach Bravo in the order
        // pushed.
        PushRecord(snc_TxSoundLong, a, Frame(kPLXLongFrameSize, fill));
    }
    Cycle(100);
    const auto frames = SentOfSize(b, tlk_SoundLong, kPLXLongFrameSize);
    ASSERT_EQ(frames.size(), fills.size());
    for (std::size_t i = 0; i < fills.size(); ++i) {
        EXPECT_EQ(frames[i], Stamped(tlk_SoundLong, index, std::string(325, fills[i])))
            << "frame " << i << " in order, with the speaker's index";
    }
    EXPECT_TRUE(a->SentOfType(tlk_SoundLong).empty()) << "the speaker hears nothing back";

    PushRecord(snc_RxRequest, a);
    Cycle(100);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
    EXPECT_FALSE(FloorHeld());
    EXPECT_EQ(a->CtxFlags() & nctf_SpeakerFloor, 0u);
    // After the release the last thing Bravo gets is the keep-alive, the same free-floor signal
    // the ping sends.
    EXPECT_EQ(b->Sent.back(), kKeepAlive) << "the floor is free";

    // A frame from a member who no longer holds the floor is dropped, so the count stays at three.
    PushRecord(snc_TxSoundLong, a, Frame(kPLXLongFrameSize, '4'));
    Cycle(100);
    EXPECT_EQ(SentOfSize(b, tlk_SoundLong, kPLXLongFrameSize).size(), fills.size())
        << "frames after the release are dropped";
}

// A frame relayed at once by the speaker's worker reaches the listener
// without a heartbeat, but never ahead of a command that still waits in the
// array: then the record stays with the caller, which queues it behind.
TEST_F(NetworkTalkWiringTest, FrameExecutedAtOnceNeverOvertakesAWaitingCommand) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO");
    JoinAll({a, b});
    const std::uint16_t index = a->PLXNetworkIndex();
    PushRecord(snc_TxRequest, a);
    Cycle(100);
    ASSERT_EQ(Net().Talk().SpeakingContext(), a);

    auto frame = [&](char aFill) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = snc_TxSoundLong;
        rec->nqr_Context = a;
        rec->nqr_DataS1 = Frame(kPLXLongFrameSize, aFill);
        return rec;
    };
    // With nothing queued, NetExecuteNow runs the record at once and takes ownership, leaving the
    // unique_ptr empty.
    auto first = frame('1');
    ASSERT_TRUE(Net().NetExecuteNow(first));
    EXPECT_EQ(first, nullptr) << "the record was consumed";
    EXPECT_EQ(SentOfSize(b, tlk_SoundLong, kPLXLongFrameSize),
              std::vector<std::string>{Stamped(tlk_SoundLong, index, std::string(325, '1'))})
        << "relayed with no heartbeat";

    // The release is queued but not executed, so running the frame now would let it overtake the
    // release; NetExecuteNow refuses and hands the record back.
    PushRecord(snc_RxRequest, a);
    auto second = frame('2');
    EXPECT_FALSE(Net().NetExecuteNow(second)) << "the release waits in the array";
    ASSERT_NE(second, nullptr) << "the record stays with the caller";
    EXPECT_EQ(SentOfSize(b, tlk_SoundLong, kPLXLongFrameSize).size(), 1u);
    EXPECT_EQ(Net().Talk().SpeakingContext(), a) << "nothing was executed";

    // The cycle runs the release; the frame executed afterwards finds the floor free and is
    // dropped, the same fate it would have had in the queue behind the release.
    Cycle(100);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
    ASSERT_TRUE(Net().NetExecuteNow(second));
    EXPECT_EQ(SentOfSize(b, tlk_SoundLong, kPLXLongFrameSize).size(), 1u)
        << "executed after the release, the frame is dropped as a queued one would be";
}

TEST_F(NetworkTalkWiringTest, ListsCarryTheSpeakersIndexWhileTheFloorIsHeld) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO");
    JoinAll({a, b});
    PushRecord(snc_TxRequest, a);
    Cycle(100);
    // Charlie joins while Alpha holds the floor, so the list sent to Bravo for the new member
    // carries Alpha's index in bytes 1 and 2, high byte first.
    TRecordingContext* c = Member("CHARLIE");
    Join(c);
    const auto lists = b->SentOfType(kPLXListTypeV0);
    ASSERT_FALSE(lists.empty());
    const std::string& list = lists.back();
    EXPECT_EQ(static_cast<std::uint8_t>(list[1]), a->PLXNetworkIndex() >> 8);
    EXPECT_EQ(static_cast<std::uint8_t>(list[2]), a->PLXNetworkIndex() & 0xFF);
}

TEST_F(NetworkTalkWiringTest, ShortFramesReachShortListenersAndArePaddedForLongOnes) {
    TRecordingContext* speaker = Member("ALPHA", true);
    TRecordingContext* longListener = Member("BRAVO");
    TRecordingContext* shortListener = Member("CHARLIE", true);
    JoinAll({speaker, longListener, shortListener});
    ASSERT_NE(speaker->CtxFlags() & ctxf_ShortFrames, 0u);
    const std::uint16_t index = speaker->PLXNetworkIndex();

    // Request and frames are queued together; the short-frame listener gets each short frame
    // relayed as is, while the long-frame listener waits until five shorts are gathered or the
    // speaker stops.
    PushRecord(snc_TxRequest, speaker);
    for (char fill : {'a', 'b', 'c'}) {
        PushRecord(snc_TxSoundShort, speaker, Frame(kPLXShortFrameSize, fill));
    }
    Cycle(100);
    EXPECT_TRUE(longListener->SentOfType(tlk_SoundLong).empty()) << "nothing until five or a stop";
    const auto shorts = SentOfSize(shortListener, tlk_SoundShort, kPLXShortFrameSize);
    ASSERT_EQ(shorts.size(), 3u);
    EXPECT_EQ(shorts[2], Stamped(tlk_SoundShort, index, std::string(65, 'c')));

    // The release flushes the three waiting shorts as one long frame padded with two silence
    // blocks: 3 × 65 + 2 × 65 = 325 data bytes, a long frame's data.
    PushRecord(snc_RxRequest, speaker);
    Cycle(100);
    const auto padded = SentOfSize(longListener, tlk_SoundLong, kPLXLongFrameSize);
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_EQ(padded[0], Stamped(tlk_SoundLong, index,
                                 std::string(65, 'a') + std::string(65, 'b') +
                                     std::string(65, 'c') + Silence(2)));
    EXPECT_TRUE(longListener->SentOfType(tlk_SoundShort).empty());
    EXPECT_TRUE(SentOfSize(shortListener, tlk_SoundLong, kPLXLongFrameSize).empty())
        << "a short-frame listener never gets the assembled frame";
    EXPECT_EQ(longListener->Sent.back(), kKeepAlive);
}

TEST_F(NetworkTalkWiringTest, MessagesToAllAndToOneMember) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO", false, kListFull | ncf_Utf8);
    TRecordingContext* c = Member("CHARLIE");
    JoinAll({a, b, c});

    // The empty first string sends the message to all; the second and third are the version-0 and
    // version-1 forms, chosen per member by its UTF-8 flag.
    PushRecord(snc_MessageV1, a, "", "TO-ALL-V0", "TO-ALL-V1");
    Cycle(100);
    EXPECT_EQ(Count(a, "TO-ALL-V0"), 1) << "the sender gets its own message";
    EXPECT_EQ(Count(b, "TO-ALL-V1"), 1) << "the UTF-8 member gets the version-1 form";
    EXPECT_EQ(Count(c, "TO-ALL-V0"), 1);

    // The first string is the target's client ID; an ID that matches nobody delivers nothing, not
    // even an echo to the sender.
    PushRecord(snc_MessageV0, a, b->Identity().CliHashA, "PRIVATE");
    PushRecord(snc_MessageV0, a, "ID-NOBODY", "LOST");
    Cycle(100);
    EXPECT_EQ(Count(b, "PRIVATE"), 1);
    EXPECT_EQ(Count(a, "PRIVATE") + Count(c, "PRIVATE"), 0) << "only the target";
    for (auto* ctx : {a, b, c}) {
        EXPECT_EQ(Count(ctx, "LOST"), 0) << "an unknown target gets nothing, nor does the sender";
    }
}

TEST_F(NetworkTalkWiringTest, PingSendsSilenceWhileTheHolderIsQuietAndKeepAlivesWhenFree) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO");
    JoinAll({a, b});
    // With the floor free, the 500 ms cycle brings each member exactly one keep-alive and nothing
    // else.
    ASSERT_TRUE(Cycle(500));
    EXPECT_EQ(b->Sent, std::vector<std::string>{kKeepAlive}) << "free floor: keep-alive";

    PushRecord(snc_TxRequest, a);
    Cycle(100);
    b->Sent.clear();
    ASSERT_TRUE(Cycle(400));
    // While the holder sends nothing, each ping sends the listeners a long frame of five silence
    // blocks stamped with the holder's index, in place of the keep-alive.
    const std::string silence = Stamped(tlk_SoundLong, a->PLXNetworkIndex(), Silence(5));
    EXPECT_EQ(b->Sent, std::vector<std::string>{silence}) << "silence with the speaker's index";
    ASSERT_TRUE(Cycle(500));
    // After the 400 ms and a further 500 ms the count is two, one silence frame per ping.
    EXPECT_EQ(Count(b, silence), 2);
    EXPECT_EQ(Count(b, kKeepAlive), 0) << "no idle keep-alive while somebody holds the floor";
}

TEST_F(NetworkTalkWiringTest, VisibleStatusIsPatchedIntoTheListsSentAtThePing) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO");
    JoinAll({a, b});
    // The number argument carries the new status 2, which the list shows as the character '2' at
    // the status offset of Alpha's item.
    PushRecord(snc_VisibleStatus, a, {}, {}, {}, 2);
    Cycle(100);
    // The change is not sent at once: it is written into the list sent at the next ping, 400 ms
    // later.
    EXPECT_TRUE(b->SentOfType(kPLXListTypeV0).empty()) << "batched until the ping";
    Cycle(400);
    const auto lists = b->SentOfType(kPLXListTypeV0);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_GE(a->OffsetInClientsListV0(), 0);
    EXPECT_EQ(
        lists[0][static_cast<std::size_t>(a->OffsetInClientsListV0()) + kPLXItemV0StatusOffset],
        '2');
}

TEST_F(NetworkTalkWiringTest, SpeakerThatLeavesReleasesTheFloorBeforeItIsFreed) {
    TRecordingContext* a = Member("ALPHA", true);
    TRecordingContext* b = Member("BRAVO");
    TRecordingContext* c = Member("CHARLIE");
    JoinAll({a, b, c});
    PushRecord(snc_TxRequest, a);
    // Alpha asks for short frames, so this one frame waits to be assembled; the disconnection must
    // flush it, padded, before the floor is freed.
    PushRecord(snc_TxSoundShort, a, Frame(kPLXShortFrameSize, 'z'));
    Cycle(100);
    ASSERT_EQ(Net().Talk().SpeakingContext(), a);

    PushRecord(snc_ClientDisconnected, a);
    Cycle(100);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
    EXPECT_FALSE(FloorHeld());
    EXPECT_EQ(SentOfSize(b, tlk_SoundLong, kPLXLongFrameSize).size(), 1u)
        << "the waiting short frame is flushed, padded";
    EXPECT_EQ(b->Sent.back(), kKeepAlive);

    // Freeing happens only after a further 400 ms, and only then is the context gone from the
    // host.
    Cycle(400);
    ASSERT_EQ(f_Host.Freed, std::vector<std::string>{"ALPHA"});
    // A late frame for the freed context is recognised as stale, and the
    // floor keeps working for the others.
    PushRecord(snc_TxSoundLong, a, Frame(kPLXLongFrameSize, 'x'));
    PushRecord(snc_TxRequest, b);
    PushRecord(snc_TxSoundLong, b, Frame(kPLXLongFrameSize, 'y'));
    Cycle(100);
    EXPECT_EQ(Net().Talk().SpeakingContext(), b);
    EXPECT_EQ(SentOfSize(c, tlk_SoundLong, kPLXLongFrameSize).back(),
              Stamped(tlk_SoundLong, b->PLXNetworkIndex(), std::string(325, 'y')));
    Cycle(500);
}

TEST_F(NetworkTalkWiringTest, QuietSpeakerIsDroppedAndKeepsTheFloorUntilItIsGone) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO");
    JoinAll({a, b});
    PushRecord(snc_TxRequest, a);
    // The message gives Alpha a slot in the cache, which CacheSlotOf must show removed after the
    // drop.
    PushRecord(snc_MessageV0, a, "", "HELLO"); // takes a cache slot
    Cycle(100);
    // Activity time-out 60 s plus 2 s of grace without a frame.
    for (int i = 0; i < 130 && !a->Terminated(); ++i) {
        // 130 cycles of 500 ms are 65 s, beyond the 62 s after which a speaker without frames is
        // dropped; the loop stops as soon as Alpha is terminated.
        Cycle(500);
    }
    ASSERT_TRUE(a->Terminated());
    EXPECT_EQ(a->DisconnectCauseRL(), fsdc_TxTempViolation);
    // The dropped client waits in the extra-delete place, and the floor stays with it until its
    // disconnection is processed, so the pings keep sending silence.
    EXPECT_EQ(a->Place(), fscp_ExtraDel);
    EXPECT_EQ(TPLXNetTalkFloor::CacheSlotOf(*a), -1) << "a dropped client leaves the cache";
    EXPECT_EQ(Net().Talk().SpeakingContext(), a) << "held until its disconnection is processed";
    b->Sent.clear();
    Cycle(500);
    EXPECT_EQ(b->SentOfType(tlk_SoundLong).size(), 1u) << "listeners still get silence";

    // Only the disconnection command releases the floor; the free follows another 400 ms later,
    // and later pings find nothing of Alpha to touch.
    PushRecord(snc_ClientDisconnected, a);
    Cycle(100);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
    EXPECT_EQ(b->Sent.back(), kKeepAlive);
    Cycle(400);
    EXPECT_EQ(f_Host.Freed, std::vector<std::string>{"ALPHA"});
    Cycle(500); // pings after the free touch nothing of it
    EXPECT_EQ(b->Sent.back(), kKeepAlive);
}

TEST_F(NetworkTalkWiringTest, DisconnectAllLeavesNoSpeakerBehind) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO");
    JoinAll({a, b});
    PushRecord(snc_TxRequest, a);
    Cycle(100);
    // Ending every client's connection terminates both members but does not free them; the floor
    // is released only when their disconnections are processed, here in reverse order of joining.
    Net().NetQueue_OwnerDisconnectAll();
    Cycle(100);
    EXPECT_TRUE(a->Terminated());
    EXPECT_TRUE(b->Terminated());
    PushRecord(snc_ClientDisconnected, b);
    PushRecord(snc_ClientDisconnected, a);
    Cycle(100);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
    Cycle(400);
    // Both contexts freed and the floor bit clear: nothing is left pointing at a freed speaker.
    EXPECT_EQ(f_Host.Freed.size(), 2u);
    EXPECT_FALSE(FloorHeld());
}

class NetworkTalkPauseTest : public NetworkTalkWiringTest {
protected:
    NetworkTalkPauseTest() : NetworkTalkWiringTest(Options()) {}
    static TPLXSVCNetworkOptions Options() {
        TPLXSVCNetworkOptions o;
        // A speech pause of 1000 ms after each release, during which no one may take the floor.
        o.no_SpeechPauseTicks = 1000;
        return o;
    }
};

TEST_F(NetworkTalkPauseTest, SpeechPauseEndsInThePreHeartbeatStep) {
    TRecordingContext* a = Member("ALPHA");
    TRecordingContext* b = Member("BRAVO");
    JoinAll({a, b});
    PushRecord(snc_TxRequest, a);
    Cycle(100);
    PushRecord(snc_RxRequest, a);
    Cycle(100);
    // This request arrives inside the pause and is refused; a later one is granted in the cycle
    // that reaches 1000 ms, so the pause must end before queued requests are handled in that
    // cycle.
    PushRecord(snc_TxRequest, b);
    Cycle(500);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr) << "500 ms into the pause";
    PushRecord(snc_TxRequest, b);
    Cycle(500);
    EXPECT_EQ(Net().Talk().SpeakingContext(), b) << "1000 ms after the release";
}

} // namespace
} // namespace plx::test
