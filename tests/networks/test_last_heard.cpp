// Last heard: the bounded ring (size, order, resizing), a network's
// transmission log (duration across the tick wrap, frames, counts by the way
// a transmission ended), and real networks feeding their own lists and the
// server-wide one, with every way a transmission can end: released, cut off
// by the speech limit, by a mute, by the loss of the talk right, by a block,
// by the speaker's own disconnection, and the parrot's playback marked as
// the parrot's. Ticks come from a manual source, never from sleeping.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/ansi_unicode_converter.h"
#include "networks/last_heard.h"
#include "networks/parrot.h"
#include "protocol/client_id.h"
#include "test_network_fixture.h"
#include "test_parrot_frames.h"

namespace plx::test {
namespace {

// Only the callsign is set. The ring tests compare callsigns alone, so every other field keeps its
// default.
TPLXHeardEntry Entry(const std::string& aCallsign) {
    TPLXHeardEntry e;
    e.Callsign = aCallsign;
    return e;
}

// Keeps the entries' order, so a list read newest first can be compared with a single vector
// literal.
std::vector<std::string> Callsigns(const std::vector<TPLXHeardEntry>& aEntries) {
    std::vector<std::string> out;
    for (const TPLXHeardEntry& e : aEntries)
        out.push_back(e.Callsign);
    return out;
}

// --- the ring ------------------------------------------------------------------

struct TRingCase {
    // Used only as the SCOPED_TRACE label, so a failing case names itself.
    const char* Name;
    std::size_t Capacity;
    // The case adds entries C1 to C<Added> in this order, so the highest number is always the
    // newest.
    int Added;
    // The expected ring contents after all adds, newest first. Its size is also the expected
    // Size().
    std::vector<std::string> NewestFirst;
};

// Each case fills a fresh ring. For example, capacity 3 with 5 adds leaves C5 C4 C3, because C1
// and C2 were overwritten. Added() still counts all five. A ring with no slot keeps nothing but
// still counts its adds.
TEST(LastHeardRing, KeepsTheNewestUpToItsCapacityNewestFirst) {
    const TRingCase cases[] = {
        {"empty", 3, 0, {}},
        {"filling", 3, 2, {"C2", "C1"}},
        {"exactly full", 3, 3, {"C3", "C2", "C1"}},
        {"wrapped once", 3, 5, {"C5", "C4", "C3"}},
        {"wrapped many times", 3, 11, {"C11", "C10", "C9"}},
        {"one slot", 1, 4, {"C4"}},
        {"no slot keeps nothing", 0, 4, {}},
    };
    for (const TRingCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TPLXLastHeard ring(c.Capacity);
        for (int i = 1; i <= c.Added; ++i)
            ring.Add(Entry("C" + std::to_string(i)));
        EXPECT_EQ(Callsigns(ring.NewestFirst()), c.NewestFirst);
        EXPECT_EQ(ring.Size(), c.NewestFirst.size());
        EXPECT_LE(ring.Size(), ring.Capacity());
        EXPECT_EQ(ring.Added(), static_cast<std::uint64_t>(c.Added)) << "dropped ones counted";
    }
}

// Six adds into four slots leave C6 to C3. Shrinking to 2 keeps the two newest. Growing to 3 does
// not bring back dropped entries, so C7 fills the free slot and C8 then pushes out C5.
TEST(LastHeardRing, ResizingKeepsTheNewestAndTheOrder) {
    TPLXLastHeard ring(4);
    for (int i = 1; i <= 6; ++i)
        ring.Add(Entry("C" + std::to_string(i)));
    ring.SetCapacity(2);
    EXPECT_EQ(Callsigns(ring.NewestFirst()), (std::vector<std::string>{"C6", "C5"}));
    ring.SetCapacity(3);
    ring.Add(Entry("C7"));
    ring.Add(Entry("C8"));
    EXPECT_EQ(Callsigns(ring.NewestFirst()), (std::vector<std::string>{"C8", "C7", "C6"}));
    // The capacity is clamped to kPLXLastHeardMax. The clamp must leave the three held entries and
    // their order untouched.
    ring.SetCapacity(kPLXLastHeardMax + 5);
    EXPECT_EQ(ring.Capacity(), kPLXLastHeardMax) << "capped";
    EXPECT_EQ(Callsigns(ring.NewestFirst()), (std::vector<std::string>{"C8", "C7", "C6"}));
}

// --- a network's log ---------------------------------------------------------

TEST(TransmissionLog, DurationFramesAndCountsOfEachEndAcrossTheTickWrap) {
    // The manual source starts 0x1000 ticks below the 32-bit wrap. After Advance(0x2000) the tick
    // reads 0x1000, and End must still report 0x2000 elapsed rather than a near-maximal unsigned
    // difference.
    TManualTickSource ticks(0xFFFFF000u);
    TPLXTransmissionLog log(2);
    // An End with nothing on air is not counted either: EndedTotal is 2 at the end, from the two
    // real ends only.
    EXPECT_EQ(log.End(TPLXTxEnd::Released, fsdc_DisconnectWithoutAuth, ticks.Now()), nullptr)
        << "nothing on air";

    // The last argument is copied unchanged into StartUnixMs. It is independent of the tick, which
    // the log uses only for duration.
    log.Begin("ALPHA", "ID-A", "Net", false, ticks.Now(), 1'700'000'000'000);
    log.Frame();
    log.Frame();
    EXPECT_TRUE(log.OnAir());
    EXPECT_EQ(log.Current().Frames, 2u);
    ticks.Advance(0x2000); // past the wrap
    // The cause passed here is discarded because a speech-limit end is not a disconnection.
    const TPLXHeardEntry* first =
        log.End(TPLXTxEnd::SpeechLimit, fsdc_GracefullDisconnect, ticks.Now());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->DurationMs, 0x2000u);
    EXPECT_EQ(first->Frames, 2u);
    EXPECT_EQ(first->StartUnixMs, 1'700'000'000'000);
    EXPECT_EQ(first->Cause, fsdc_DisconnectWithoutAuth) << "a cause only for a disconnection";
    EXPECT_FALSE(log.OnAir());
    log.Frame(); // off air: not counted anywhere

    log.Begin("BRAVO", "ID-B", "Net", false, ticks.Now(), 0);
    ticks.Advance(300);
    const TPLXHeardEntry* second =
        log.End(TPLXTxEnd::Disconnected, fsdc_TxTempViolation, ticks.Now());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Cause, fsdc_TxTempViolation);
    // Zero frames shows that the Frame() call made while off air was not carried into BRAVO's
    // transmission.
    EXPECT_EQ(second->Frames, 0u);

    EXPECT_EQ(log.EndedTotal(), 2u);
    EXPECT_EQ(log.Ended(TPLXTxEnd::SpeechLimit), 1u);
    EXPECT_EQ(log.Ended(TPLXTxEnd::Disconnected), 1u);
    EXPECT_EQ(log.Ended(TPLXTxEnd::Released), 0u);
    // Airtime sums the durations of both ended transmissions: 0x2000 + 300 = 8492 ms.
    EXPECT_EQ(log.AirtimeMs(), 0x2000u + 300u);
    // BRAVO ended last, so it comes first.
    EXPECT_EQ(Callsigns(log.LastHeard().NewestFirst()),
              (std::vector<std::string>{"BRAVO", "ALPHA"}));
}

// The loop casts every index below kPLXTxEndCount to an end. The expected vector therefore pins
// both the number of ends and their order in the enum, and every end except Released must count as
// a cut-off.
TEST(TransmissionLog, OnlyReleasedIsNotACutOffAndEveryEndHasAName) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kPLXTxEndCount; ++i) {
        const auto end = static_cast<TPLXTxEnd>(i);
        names.emplace_back(PLXTxEndName(end));
        EXPECT_EQ(PLXTxEndIsCutOff(end), end != TPLXTxEnd::Released) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"released", "speech_limit", "muted", "talk_right",
                                               "disconnected", "moved"}));
}

// --- networks ------------------------------------------------------------------

constexpr TTick32 kSpeechLimitMs = 10000;

// Speeches are limited to kSpeechLimitMs ticks, and there is no pause between speeches, so each
// speaker can take the floor right after the previous one ends.
class LastHeardNetwork : public NetworkTest {
protected:
    LastHeardNetwork() : NetworkTest(Options()) {}
    static TPLXSVCNetworkOptions Options() {
        TPLXSVCNetworkOptions o;
        // Owner() derives its client id from this same e-mail, which is what makes that member an
        // owner of the network.
        o.no_NetOwnersEMails = {"owner@example.org"};
        o.no_SpeechLimit = true;
        o.no_MaxSpeechTicks = kSpeechLimitMs;
        o.no_SpeechPauseTicks = 0;
        return o;
    }

    // The callsign is set before Join, so heard entries carry the member's name. The end test
    // expects ID-<name> as the client id of members made without an id.
    TRecordingContext* Member(const std::string& aName, const std::string& aId = {}) {
        TRecordingContext* ctx = NewClient(aName, kListFull, aId);
        ctx->SetCtxProtocol(PROTO_PLX);
        ctx->IdentityToSetUp().CallsignOpnameUCS2 = Utf8ToUnicode(aName);
        Join(ctx);
        return ctx;
    }
    TRecordingContext* Owner() {
        return Member("OWNER", MakeClientIdFromEMail("owner@example.org"));
    }
    // The record is only queued; the network acts on it during the next Cycle. A null context gets
    // global key 0.
    void Record(TPLXServNetworkCommand aCmd, TPLXSVCContext* aCtx, const std::string& aS1 = {}) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aCmd;
        rec->nqr_Context = aCtx;
        rec->nqr_GlobalKey = aCtx != nullptr ? aCtx->GlobalKey() : 0;
        rec->nqr_ReceiverObj = &Net();
        rec->nqr_DataS1 = aS1;
        Net().NetQueuePush(std::move(rec));
    }
    // One long sound frame of filler bytes, which the transmission log counts as one frame.
    void Frame(TPLXSVCContext* aSpeaker) {
        Record(snc_TxSoundLong, aSpeaker, std::string(kPLXLongFrameSize, 'g'));
    }
    // The speaker takes the floor and sends aFrames frames, aGapMs apart.
    void Talk(TRecordingContext* aSpeaker, int aFrames, TTick32 aGapMs = 200) {
        Record(snc_TxRequest, aSpeaker);
        // The request is granted during this 100 ms cycle. The grant tick is therefore the tick
        // after it, which the end test reconstructs.
        Cycle(100);
        ASSERT_EQ(Net().Talk().SpeakingContext(), aSpeaker);
        // Each frame is followed by a gap, so the last frame is sent aFrames * aGapMs after the
        // grant.
        for (int i = 0; i < aFrames; ++i) {
            Frame(aSpeaker);
            Cycle(aGapMs);
        }
    }
    // Only this network's own ring; the server-wide list lives on the host.
    std::vector<TPLXHeardEntry> NetworkHeard() {
        return Net().Talk().Transmissions().LastHeard().NewestFirst();
    }
};

// Re-exposes the protected helpers so the case lambdas can drive the fixture through the reference
// they are handed.
class LastHeardEnds : public LastHeardNetwork {
public:
    using LastHeardNetwork::Cycle;
    using LastHeardNetwork::Frame;
    using LastHeardNetwork::Record;
};

struct TEndCase {
    const char* Name;
    // Ends the transmission of aSpeaker; aOwner may moderate.
    std::function<void(LastHeardEnds&, TRecordingContext* aSpeaker, TRecordingContext* aOwner)> Cut;
    // The end the newest network entry must report.
    TPLXTxEnd End;
    // The cause the entry must report. It is fsdc_DisconnectWithoutAuth wherever the end is not a
    // disconnection.
    TPLXSVCDisconnectCause Cause;
};

// One owner stays joined through all cases and moderates. Each case brings in a new speaker who
// talks three frames, is cut, and must then be the newest entry of the network's own list.
TEST_F(LastHeardEnds, EveryWayATransmissionEndsIsRecordedWithItsFlags) {
    const TEndCase cases[] = {
        {"released",
         [](auto& t, auto* s, auto*) {
             t.Record(snc_RxRequest, s);
             t.Cycle(100);
         },
         TPLXTxEnd::Released, fsdc_DisconnectWithoutAuth},
        {"speech limit",
         [](auto& t, auto*, auto*) {
             // The grant was 600 ms earlier, so 10600 ms have passed at the check, which is beyond
             // kSpeechLimitMs.
             t.Cycle(kSpeechLimitMs); // the ping finds the time up
         },
         TPLXTxEnd::SpeechLimit, fsdc_DisconnectWithoutAuth},
        {"mute",
         [](auto& t, auto* s, auto* o) {
             // The owner mutes the speaker by its client hash.
             t.Record(snc_MuteClient, o, s->Identity().CliHashA);
             t.Cycle(100);
         },
         TPLXTxEnd::Muted, fsdc_DisconnectWithoutAuth},
        {"block",
         [](auto& t, auto* s, auto* o) {
             // A block ends the transmission as a disconnection whose cause is fsdc_ServerBlock.
             t.Record(snc_BlockClient, o, s->Identity().CliHashA);
             t.Cycle(100);
         },
         TPLXTxEnd::Disconnected, fsdc_ServerBlock},
        {"speaker gone",
         [](auto& t, auto* s, auto*) {
             // The speaker leaving on its own gives the graceful cause.
             t.Record(snc_ClientDisconnected, s);
             t.Cycle(100);
         },
         TPLXTxEnd::Disconnected, fsdc_GracefullDisconnect},
        // Last: from here on only marked members may talk.
        {"talk right",
         [](auto& t, auto*, auto* o) {
             t.Record(snc_RightsEnableTalkMarkedOnly, o);
             t.Cycle(100);
         },
         TPLXTxEnd::TalkRight, fsdc_DisconnectWithoutAuth},
    };
    // A single owner serves as moderator for every case. It is never cut, so it never takes the
    // floor.
    TRecordingContext* owner = Owner();
    int n = 0;
    for (const TEndCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A distinct name per case (SPEAKER1, SPEAKER2 and so on) makes the newest entry
        // attributable to this case alone.
        const std::string name = "SPEAKER" + std::to_string(++n);
        TRecordingContext* speaker = Member(name);
        Talk(speaker, 3);
        // Talk ran three Cycle(200) calls after the grant, so this is the grant tick. For the
        // released case the expected duration is 600 + 100 = 700 ms; for the speech limit it is
        // 10600 ms.
        const TTick32 granted = f_Tick.Now() - 3 * 200;
        // A speaker that leaves is freed by the cut: nothing of it is read
        // after it.
        c.Cut(*this, speaker, owner);
        // Every kind of cut must free the floor.
        ASSERT_EQ(Net().Talk().SpeakingContext(), nullptr);
        const std::vector<TPLXHeardEntry> heard = NetworkHeard();
        ASSERT_FALSE(heard.empty());
        const TPLXHeardEntry& e = heard.front();
        EXPECT_EQ(e.Callsign, name);
        EXPECT_EQ(e.ClientId, "ID-" + name);
        EXPECT_EQ(e.Network, "Test Net");
        EXPECT_EQ(e.End, c.End);
        EXPECT_EQ(PLXTxEndIsCutOff(e.End), c.End != TPLXTxEnd::Released);
        EXPECT_EQ(e.Cause, c.Cause);
        EXPECT_EQ(e.Frames, 3u);
        EXPECT_EQ(e.DurationMs, TickElapsed(f_Tick.Now(), granted));
        // The host's clock is in seconds, and the entry stores milliseconds.
        EXPECT_EQ(e.StartUnixMs, f_Host.UnixNow * 1000);
        EXPECT_FALSE(e.Parrot);
    }
    const TPLXTransmissionLog& log = Net().Talk().Transmissions();
    // One end per case, six in total. The two disconnections are the block and the speaker
    // leaving.
    EXPECT_EQ(log.EndedTotal(), std::size(cases));
    EXPECT_EQ(log.Ended(TPLXTxEnd::Disconnected), 2u);
    EXPECT_EQ(log.Ended(TPLXTxEnd::Released), 1u);
}

TEST_F(LastHeardNetwork, EachNetworkKeepsItsOwnListAndTheServerListHasThemAllInOrder) {
    // A second network on the same host: its transmissions go to the same
    // server-wide list.
    TPLXServNetworkRec rec;
    // A second network on the same host with the same options, so it shares the fixture's tick
    // source and the server-wide list.
    rec.NetworkNameUCS2 = u"Other";
    rec.NetworkOptions = Options();
    TPLXServNetwork other(&f_Host, rec);
    auto* guest = NewClient("GUEST");
    guest->SetCtxProtocol(PROTO_PLX);
    guest->IdentityToSetUp().CallsignOpnameUCS2 = u"GUEST";
    // The guest's commands go to the other network's queue, so Cycle, which drives only Net(),
    // never processes them.
    auto push = [&](TPLXServNetworkCommand aCmd) {
        auto r = std::make_unique<TPLXSVCNetQueueRecord>();
        r->nqr_Cmd = aCmd;
        r->nqr_Context = guest;
        r->nqr_ReceiverObj = &other;
        other.NetQueuePush(std::move(r));
    };
    // Advances the shared manual tick and runs the other network's heartbeat pair, previous beat
    // first, with the new tick.
    auto cycleOther = [&](TTick32 aMs) {
        f_Tick.Advance(aMs);
        const TTick32 now = plxGetTick32();
        other.PrevNetHeartBeat(now);
        other.NetHeartBeat(true);
    };
    push(snc_HandshakeClient);
    push(snc_AttachNetwork);
    cycleOther(0);
    cycleOther(500);
    // The guest must reach the visual place before its talk requests can be granted.
    ASSERT_EQ(guest->Place(), fscp_Visual);

    TRecordingContext* a = Member("ALPHA");
    // Six transmissions in total: four by ALPHA and two by GUEST. This is more than either
    // per-network ring or the server ring keeps.
    const std::vector<std::string> order = {"ALPHA", "GUEST", "ALPHA", "ALPHA", "GUEST", "ALPHA"};
    for (const std::string& who : order) {
        if (who == "ALPHA") {
            Talk(a, 1);
            // ALPHA releases the floor 100 ms after its single frame, so each transmission ends
            // before the next speaker begins.
            Record(snc_RxRequest, a);
            Cycle(100);
        } else {
            // GUEST sends no frames, so its transmissions are just a grant and a release.
            push(snc_TxRequest);
            cycleOther(100);
            push(snc_RxRequest);
            cycleOther(100);
        }
    }
    // Each network's own list holds at most 3, the server's at most 4
    // (the host's sizes); all newest first.
    EXPECT_EQ(Callsigns(NetworkHeard()), (std::vector<std::string>{"ALPHA", "ALPHA", "ALPHA"}));
    EXPECT_EQ(Callsigns(other.Talk().Transmissions().LastHeard().NewestFirst()),
              (std::vector<std::string>{"GUEST", "GUEST"}));
    const std::vector<TPLXHeardEntry> server = f_Host.ServerHeard.NewestFirst();
    // The four newest of the six, newest first: positions 5, 4, 3 and 2 of the order vector.
    EXPECT_EQ(Callsigns(server), (std::vector<std::string>{"ALPHA", "GUEST", "ALPHA", "ALPHA"}));
    // The newest entry is ALPHA's on the fixture network, whose name is Test Net.
    EXPECT_EQ(server[0].Network, "Test Net");
    EXPECT_EQ(server[1].Network, "Other");
    // Added counts all six transmissions, although the server ring keeps only four.
    EXPECT_EQ(f_Host.ServerHeard.Added(), order.size());
    // The network counts all four of ALPHA's ends, although its own ring shows only three.
    EXPECT_EQ(Net().Talk().Transmissions().EndedTotal(), 4u);
    EXPECT_EQ(other.Talk().Transmissions().EndedTotal(), 2u);
    push(snc_ClientDisconnected);
    cycleOther(500);
    cycleOther(500);
}

// The parrot waits 100 ticks after a transmission before playing it back, and there is no speech
// pause to delay its taking the floor.
TPLXSVCNetworkOptions WithParrot() {
    TPLXSVCNetworkOptions o;
    o.no_Parrot.ParrotEnable = true;
    o.no_Parrot.ParrotPauseTicks = 100;
    o.no_SpeechPauseTicks = 0;
    return o;
}

class LastHeardParrot : public TParrotNetworkTest<NetworkTest> {
protected:
    LastHeardParrot() : TParrotNetworkTest<NetworkTest>(WithParrot()) {}
};

TEST_F(LastHeardParrot, ThePlaybackIsMarkedAsTheParrots) {
    TRecordingContext* a = NewClient("ALPHA");
    a->SetCtxProtocol(PROTO_PLX);
    a->IdentityToSetUp().CallsignOpnameUCS2 = u"ALPHA";
    Join(a);
    // ALPHA takes the floor, sends two frames and releases the floor.
    Transmit(a, "XY");
    // The parrot waits for its pause, takes the floor and plays 2 frames.
    RunFor(2000);
    const std::vector<TPLXHeardEntry> heard =
        Net().Talk().Transmissions().LastHeard().NewestFirst();
    // Exactly two entries: ALPHA's transmission, then the parrot's playback of it, which is newer
    // and therefore first.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].Parrot);
    // The parrot's client id comes from the host, not from a joined member.
    EXPECT_EQ(heard[0].ClientId, f_Host.ParrotId);
    EXPECT_EQ(heard[0].Callsign, "The Parrot");
    EXPECT_EQ(heard[0].End, TPLXTxEnd::Released);
    // The playback has as many frames as were recorded from ALPHA.
    EXPECT_EQ(heard[0].Frames, 2u);
    EXPECT_FALSE(heard[1].Parrot);
    EXPECT_EQ(heard[1].Callsign, "ALPHA");
    EXPECT_EQ(heard[1].Frames, 2u);
}

} // namespace
} // namespace plx::test
