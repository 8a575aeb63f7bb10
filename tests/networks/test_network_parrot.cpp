// The parrot of a network, driven with the manual tick source: its place in
// the visible list, recording a transmission, waiting its pause, taking the
// floor and playing the frames back in order at 200 ms each, the recording
// limits, a member who speaks first, "start" and "stop", the greeting, the
// parrot never keeping the floor from a member beyond its playback, and a
// login with the parrot's own address.
#include <functional>

#include "networks/parrot.h"
#include "protocol/client_id.h"
#include "test_network_fixture.h"
#include "test_parrot_frames.h"
#include "test_queue_host.h"

namespace plx::test {
namespace {

// Builds the network options for every parrot fixture: the parrot and its start/stop commands are
// on by default, and aChange may then alter any parrot option, so a derived fixture can switch one
// of them off again.
TPLXSVCNetworkOptions ParrotOptions(const std::function<void(TPLXSVCParrotOptions&)>& aChange) {
    TPLXSVCNetworkOptions o;
    o.no_Parrot.ParrotEnable = true;
    o.no_Parrot.ParrotStartStopEnable = true;
    if (aChange) {
        aChange(o.no_Parrot);
    }
    return o;
}

// Builds a text message as a member's client sends it: the type byte the tests look for with
// SentOfType('\x04'), then fields each ended by CRLF, among them the sender's ID and the text;
// HasText finds the text by the CRLF on both sides.
std::string TextMessage(const std::string& aSenderId, const std::string& aText) {
    return "\x04"
           "3\r\n" +
           aSenderId + "\r\n" + aText + "\r\nA\r\n";
}

class ParrotTest : public TParrotNetworkTest<NetworkTest> {
protected:
    explicit ParrotTest(const std::function<void(TPLXSVCParrotOptions&)>& aChange = {})
        : TParrotNetworkTest<NetworkTest>(ParrotOptions(aChange)) {}

    // A PLX client with the full list flags, not yet joined; aId, when given, sets its client ID,
    // which the duplicate-login test relies on.
    TRecordingContext* Member(const std::string& aName, const std::string& aId = {}) {
        TRecordingContext* ctx = NewClient(aName, kListFull, aId);
        ctx->SetCtxProtocol(PROTO_PLX);
        return ctx;
    }

    // Joins and checks that the member became visible, so every later expectation starts from a
    // member the parrot can hear and answer.
    TRecordingContext* JoinedMember(const std::string& aName) {
        TRecordingContext* ctx = Member(aName);
        Join(ctx);
        EXPECT_EQ(ctx->Place(), fscp_Visual);
        return ctx;
    }

    static std::string Frame(char aFill) { return ParrotTestFrame(aFill); }

    // Two steps are needed because the answer is produced one step after the message; a single
    // step would leave the parrot's reply unseen by HasText.
    void Say(TRecordingContext* aMember, const std::string& aText) {
        PushRecord(snc_MessageV0, aMember, "", TextMessage(aMember->Identity().CliHashA, aText));
        Step(); // the member's message reaches the parrot
        Step(); // the parrot's answer reaches the members
    }

    // Reads only the frames sent after index aFrom of the listener's Sent list, so a test
    // snapshots Sent.size() before the playback and compares just the replayed fills.
    static std::string Fills(const TRecordingContext* aListener, std::size_t aFrom = 0) {
        return ParrotTestFills(aListener, aFrom);
    }

    static bool HasText(const TRecordingContext* aMember, const std::string& aText) {
        for (const std::string& s : aMember->SentOfType('\x04')) {
            if (s.find("\r\n" + aText + "\r\n") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// The visible list holds two entries, the parrot at index 0 and the member after it, and the
// member's own copy of the full list has the parrot's name in it.
TEST_F(ParrotTest, StandsFirstInTheVisibleListWithItsIdentity) {
    TRecordingContext* a = JoinedMember("alice");
    ASSERT_EQ(Net().Visible().Count(), 2);
    EXPECT_EQ(Net().Visible().GetObject(0), &Parrot());
    EXPECT_EQ(Parrot().Identity().CliHashA, "PARROTHASH");
    EXPECT_EQ(Parrot().CtxFlags(), kPLXParrotFlags);
    EXPECT_NE(Parrot().ClientListItemV1U().find("The Parrot"), std::string::npos);
    EXPECT_NE(Parrot().ClientListItemV1U().find("Talkative bird"), std::string::npos);
    // The full list the member received names the parrot.
    bool listed = false;
    for (const std::string& s : a->SentOfType(kPLXListTypeV0)) {
        listed = listed || s.find("The Parrot") != std::string::npos;
    }
    EXPECT_TRUE(listed);
}

TEST_F(ParrotTest, PlaysTheTransmissionBackFrameByFrameAfterThePause) {
    TRecordingContext* a = JoinedMember("alice");
    TRecordingContext* b = JoinedMember("bob");
    // Each fill letter is one frame of 200 ms, so 15 frames make 15 × 200 = 3000 ticks, which
    // UsedTicks must show right after the transmission.
    const std::string fills = "ABCDEFGHIJKLMNO"; // 15 frames, 3 s
    Transmit(a, fills);
    EXPECT_EQ(Parrot().State(), sps_WAIT_PAUSE);
    EXPECT_EQ(Parrot().UsedFrames(), 15);
    EXPECT_EQ(Parrot().UsedTicks(), 3000u);
    const std::size_t aFrom = a->Sent.size();
    const std::size_t bFrom = b->Sent.size();
    // At 1800 ms the pause has not yet run out; the further 5000 ms cover the rest of the pause
    // plus the 3000 ms of playback, after which the recording is emptied and the floor given back.
    RunFor(1800);
    EXPECT_EQ(Fills(a, aFrom), "") << "nothing before the pause is over";
    RunFor(5000);
    EXPECT_EQ(Fills(a, aFrom), fills);
    EXPECT_EQ(Fills(b, bFrom), fills);
    EXPECT_EQ(Parrot().State(), sps_IDLE);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr) << "the floor is free again";
    EXPECT_EQ(Parrot().UsedFrames(), 0);
}

TEST_F(ParrotTest, PlaybackIsPacedAtOneFrameEach200Ms) {
    TRecordingContext* a = JoinedMember("alice");
    Transmit(a, "ABCDEFGHIJ");
    const std::size_t from = a->Sent.size();
    // After 2000 ms the 25 steps of 100 ms span 2500 ms, more than the 10 × 200 = 2000 ms of
    // playback; at 200 ms per frame no 100 ms step may carry more than one frame.
    RunFor(2000);
    std::vector<std::size_t> perStep;
    for (int i = 0; i < 25; ++i) {
        const std::size_t before = Fills(a, from).size();
        Step(100);
        perStep.push_back(Fills(a, from).size() - before);
    }
    EXPECT_EQ(Fills(a, from), "ABCDEFGHIJ");
    for (std::size_t n : perStep) {
        EXPECT_LE(n, 1u) << "never a burst at the real rate";
    }
}

class ParrotRepeatTest : public ParrotTest {
protected:
    ParrotRepeatTest() : ParrotTest([](TPLXSVCParrotOptions& p) { p.ParrotRepeatCount = 3; }) {}
};

TEST_F(ParrotRepeatTest, PlaysTheRecordingThreeTimesBackToBack) {
    TRecordingContext* a = JoinedMember("alice");
    // Three frames replayed three times are nine frames, 9 × 200 = 1800 ms, which together with
    // the pause fits in the 6000 ms run.
    Transmit(a, "XYZ");
    const std::size_t from = a->Sent.size();
    RunFor(6000);
    EXPECT_EQ(Fills(a, from), "XYZXYZXYZ");
    EXPECT_EQ(Parrot().State(), sps_IDLE);
}

class ParrotLimitTest : public ParrotTest {
protected:
    ParrotLimitTest()
        : ParrotTest([](TPLXSVCParrotOptions& p) { p.ParrotMaxRecordTicks = 1000; }) {}
};

TEST_F(ParrotLimitTest, RecordsOnlyUpToItsTimeLimit) {
    TRecordingContext* a = JoinedMember("alice");
    // A 1000-tick limit holds 1000 / 200 = 5 frames, so of the ten fills only "ABCDE" is kept and
    // replayed.
    Transmit(a, "ABCDEFGHIJ"); // 2 s against a 1 s limit
    EXPECT_EQ(Parrot().UsedFrames(), 5);
    const std::size_t from = a->Sent.size();
    RunFor(5000);
    EXPECT_EQ(Fills(a, from), "ABCDE");
}

class ParrotFrameLimitTest : public ParrotTest {
protected:
    // The time limit is set so high that 4000 frames, 4000 × 200 = 800 000 ticks, stay under it,
    // leaving the frame count as the only bound.
    ParrotFrameLimitTest()
        : ParrotTest([](TPLXSVCParrotOptions& p) { p.ParrotMaxRecordTicks = 1000000; }) {}
};

TEST_F(ParrotFrameLimitTest, ThousandsOfFramesStayWithinTheFrameLimit) {
    JoinedMember("alice");
    // The frames go straight to the parrot: only the bound matters here.
    for (int i = 0; i < 4000; ++i) {
        std::string frame = Frame(static_cast<char>('a' + i % 26));
        // The first byte is set to the long-frame type so that the parrot takes every frame as a
        // recordable one; vSendBytes hands it to the parrot the way the network sends frames to a
        // member.
        frame[0] = static_cast<char>(tlk_SoundLong);
        Parrot().vSendBytes(frame);
    }
    // 4000 frames exceed the limit, so the count stops at kPLXParrotMaxFrames and the ticks at
    // that count times 200.
    EXPECT_EQ(Parrot().UsedFrames(), kPLXParrotMaxFrames);
    EXPECT_EQ(Parrot().UsedTicks(), static_cast<TTick32>(kPLXParrotMaxFrames) * 200u);
}

TEST_F(ParrotTest, IgnoresFramesOfAnyOtherSizeAndUnknownBytes) {
    JoinedMember("alice");
    // Frames of 10 and 400 bytes, a frame with an unknown first byte and an empty string are all
    // dropped without recording anything.
    Parrot().vSendBytes(std::string(10, '\x02'));
    Parrot().vSendBytes(std::string(400, '\x02'));
    Parrot().vSendBytes("\x07garbage");
    Parrot().vSendBytes("");
    EXPECT_EQ(Parrot().UsedFrames(), 0);
    // A single zero byte is the release; with no frames recorded it leaves the parrot idle instead
    // of starting a pause.
    Parrot().vSendBytes(std::string(1, '\0'));
    EXPECT_EQ(Parrot().State(), sps_IDLE) << "a release with nothing recorded";
}

TEST_F(ParrotTest, ASpeakerWhoDisconnectsMidTransmissionIsStillPlayedBack) {
    TRecordingContext* a = JoinedMember("alice");
    TRecordingContext* b = JoinedMember("bob");
    Transmit(a, "ABCD", false);
    // The speaker leaves while its transmission is still open; the frames already recorded are
    // kept and the parrot goes to its pause as after a release.
    PushRecord(snc_ClientDisconnected, a);
    Step();
    EXPECT_EQ(Parrot().State(), sps_WAIT_PAUSE);
    const std::size_t from = b->Sent.size();
    RunFor(4000);
    EXPECT_EQ(Fills(b, from), "ABCD");
}

TEST_F(ParrotTest, AMemberWhoSpeaksDuringThePauseExtendsTheRecording) {
    TRecordingContext* a = JoinedMember("alice");
    TRecordingContext* b = JoinedMember("bob");
    Transmit(a, "ABC");
    // Bob transmits 500 ms into the pause; his two frames join Alice's three, 5 in all, and the
    // playback gives all five in order.
    RunFor(500);
    Transmit(b, "DE");
    EXPECT_EQ(Parrot().UsedFrames(), 5);
    const std::size_t from = a->Sent.size();
    RunFor(5000);
    EXPECT_EQ(Fills(a, from), "ABCDE");
}

TEST_F(ParrotTest, AMemberCannotTakeTheFloorWhileThePlaybackRunsOnlyAfterIt) {
    TRecordingContext* a = JoinedMember("alice");
    TRecordingContext* b = JoinedMember("bob");
    Transmit(a, "ABCDE");
    // Five frames take 1000 ms to replay; at 2400 ms the playback runs and Bob's request leaves
    // the floor with the parrot, while 2000 ms later the playback is over and the same request is
    // granted.
    RunFor(2400);
    ASSERT_EQ(Parrot().State(), sps_TX);
    PushRecord(snc_TxRequest, b);
    Step();
    EXPECT_EQ(Net().Talk().SpeakingContext(), &Parrot());
    RunFor(2000);
    ASSERT_EQ(Parrot().State(), sps_IDLE);
    PushRecord(snc_TxRequest, b);
    Step();
    EXPECT_EQ(Net().Talk().SpeakingContext(), b);
}

TEST_F(ParrotTest, StopSilencesTheParrotAndStartBringsItBack) {
    TRecordingContext* a = JoinedMember("alice");
    // The spaces and mixed case in " stop ", "Stop" and "START" show that the words are matched
    // without regard to case or surrounding spaces.
    Say(a, " stop ");
    EXPECT_FALSE(Parrot().Started());
    EXPECT_TRUE(HasText(a, "Parrot is stopped. Type message \"start\" to start parrot."));
    EXPECT_NE(Parrot().ClientListItemV1U().find("Silent bird"), std::string::npos);
    // While stopped the parrot records nothing and so replays nothing; each answer differs with
    // whether the state changed or was already so.
    Transmit(a, "ABC");
    EXPECT_EQ(Parrot().UsedFrames(), 0);
    std::size_t from = a->Sent.size();
    RunFor(4000);
    EXPECT_EQ(Fills(a, from), "");
    Say(a, "Stop");
    EXPECT_TRUE(HasText(a, "Parrot is stopped already. Type message \"start\" to start parrot."));
    Say(a, "START");
    EXPECT_TRUE(Parrot().Started());
    EXPECT_TRUE(HasText(a, "Parrot is started. Type message \"stop\" to stop parrot."));
    Say(a, "start");
    EXPECT_TRUE(HasText(a, "Parrot is started already. Type message \"stop\" to stop parrot."));
    Transmit(a, "XY");
    from = a->Sent.size();
    RunFor(4000);
    EXPECT_EQ(Fills(a, from), "XY");
}

TEST_F(ParrotTest, StopDuringThePlaybackReleasesTheFloor) {
    TRecordingContext* a = JoinedMember("alice");
    Transmit(a, "ABCDEFGHIJ");
    RunFor(2400);
    ASSERT_EQ(Parrot().State(), sps_TX);
    Say(a, "stop");
    // The extra step lets the stop take effect: the playback is cut and the floor is free at once
    // rather than at the end of the frames.
    Step();
    EXPECT_EQ(Parrot().State(), sps_IDLE);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
}

TEST_F(ParrotTest, OtherWordsAreNotAnswered) {
    TRecordingContext* a = JoinedMember("alice");
    const std::size_t before = a->SentOfType('\x04').size();
    Say(a, "hello parrot");
    // The count grows by one, the member's own message coming back to it, with no answer from the
    // parrot.
    EXPECT_EQ(a->SentOfType('\x04').size(), before + 1) << "only the member's own message";
    EXPECT_TRUE(Parrot().Started());
}

TEST_F(ParrotTest, NewMembersAreGreetedWithTheStartStopHint) {
    TRecordingContext* a = JoinedMember("alice");
    EXPECT_TRUE(HasText(a, "Parrot is started. Type message \"stop\" to stop parrot."));
    // The greeting is the first text message the member receives, and it equals
    // GetParrotDirectMessage.
    EXPECT_EQ(a->SentOfType('\x04').front(), Parrot().GetParrotDirectMessage());
}

class ParrotFixedTest : public ParrotTest {
protected:
    ParrotFixedTest()
        : ParrotTest([](TPLXSVCParrotOptions& p) { p.ParrotStartStopEnable = false; }) {}
};

TEST_F(ParrotFixedTest, StopIsRefusedWhereNotAllowedAndTheParrotKeepsWorking) {
    TRecordingContext* a = JoinedMember("alice");
    EXPECT_TRUE(HasText(a, "Parrot is started."));
    // With start/stop disabled the refusal and the answers carry no hint about the commands, and
    // the parrot keeps recording and replaying.
    Say(a, "stop");
    EXPECT_TRUE(HasText(a, "Parrot can not be stopped."));
    Say(a, "start");
    EXPECT_TRUE(HasText(a, "Parrot is started already."));
    EXPECT_TRUE(Parrot().Started());
    Transmit(a, "AB");
    const std::size_t from = a->Sent.size();
    RunFor(4000);
    EXPECT_EQ(Fills(a, from), "AB");
}

class ParrotQuietTest : public ParrotTest {
protected:
    ParrotQuietTest()
        : ParrotTest([](TPLXSVCParrotOptions& p) { p.ParrotMessageDisable = true; }) {}
};

TEST_F(ParrotQuietTest, NeitherGreetsNorAnswersButStillObeys) {
    TRecordingContext* a = JoinedMember("alice");
    // With messages disabled no greeting is sent; the stop still works, and the only text message
    // the member gets is its own.
    EXPECT_TRUE(a->SentOfType('\x04').empty());
    Say(a, "stop");
    EXPECT_FALSE(Parrot().Started());
    EXPECT_EQ(a->SentOfType('\x04').size(), 1u) << "only the member's own message";
}

// The parrot with the client ID the service gives it.
class ParrotRealIdTest : public ParrotTest {
protected:
    // The parrot takes the client ID derived from its fixed address, so a client logging in with
    // that address collides with it.
    ParrotRealIdTest() { f_Host.ParrotId = PLXParrotHash(); }
};

TEST_F(ParrotRealIdTest, ALoginWithTheParrotsAddressIsRefusedAsADuplicate) {
    TRecordingContext* a = JoinedMember("alice");
    ASSERT_EQ(Parrot().Identity().CliHashA, PLXParrotHash());
    // The connect string's client ID is the one of the e-mail address as
    // given.
    TRecordingContext* fake = Member("fake", MakeClientIdFromEMail("parrot@plxserver.invalid"));
    Push(snc_HandshakeClient, fake);
    Push(snc_AttachNetwork, fake);
    // One cycle for the handshake and attach, then 500 ms more so the refusal is settled before it
    // is checked.
    Cycle();
    Cycle(500);
    EXPECT_EQ(fake->ClientError(), cet_DUPL);
    EXPECT_EQ(fake->DisconnectCauseRL(), fsdc_ServerDuplicate);
    EXPECT_NE(fake->Place(), fscp_Visual);
    ASSERT_EQ(Net().Visible().Count(), 2);
    EXPECT_EQ(Net().Visible().GetObject(0), &Parrot());
    EXPECT_EQ(Net().Visible().GetObject(1), a);
    // Only the refused client is freed; the parrot keeps its place at the head of the list.
    Push(snc_ClientDisconnected, fake);
    Cycle(500);
    EXPECT_EQ(f_Host.Freed, std::vector<std::string>{"fake"});
    EXPECT_EQ(Net().Visible().GetObject(0), &Parrot()) << "the parrot stays";
}

TEST(ParrotHash, IsTheClientIdOfTheFixedAddress) {
    EXPECT_EQ(PLXParrotHash(), MakeClientIdFromEMail("parrot@plxserver.invalid"));
    EXPECT_TRUE(IsValidClientId(PLXParrotHash()));
}

TEST(ParrotNetwork, ANetworkWithoutTheOptionHasNoParrot) {
    TRecordingNetHost host;
    TPLXServNetworkRec rec;
    rec.NetworkNameUCS2 = u"Plain";
    TPLXServNetwork net(&host, rec);
    // Asking twice shows that the call does not create a parrot on demand; without ParrotEnable
    // the network also starts with an empty visible list.
    EXPECT_EQ(net.Parrot(), nullptr);
    EXPECT_EQ(net.Parrot(), nullptr);
    EXPECT_EQ(net.Visible().Count(), 0);
}

} // namespace
} // namespace plx::test
