// The talk floor, the audio relay and the text messages against the real
// binary over loopback sockets: the talk approval and the relay of long and
// short frames to long-frame and short-frame listeners, the release, the
// speech pause and the speech-time limit, the silence frames while the
// speaker is quiet and its disconnection when it stays quiet too long, text
// messages to all and to one member in both versions, and the listener that
// stops reading and is dropped while the others keep up.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
#include "protocol/client_id.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::HexLength;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerMessage;
using plxtest::TServerProcess;

using Clock = std::chrono::steady_clock;

constexpr int kCefShortFrames = 0x10;
// Member count lists with UTF-8 (list format 2 and flag 8).
constexpr int kCefUtf8Count = 0x0A;

// The 65-byte GSM block of silence that pads and fills silence frames.
const std::string kSilenceBlock = [] {
    const std::array<unsigned char, 65> bytes = {
        0x20, 0x48, 0x17, 0xD6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02,
        0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89,
        0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x09, 0x82, 0x74, 0x61, 0x4D, 0x28, 0x00,
        0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28,
        0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92};
    return std::string(bytes.begin(), bytes.end());
}();

// A GSM block that differs from silence and from every other one: numbered
// bytes, line feeds and carriage returns included, since audio is not text.
std::string Block(int aNumber) {
    std::string b(65, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<char>((aNumber * 31 + static_cast<int>(i) * 7) & 0xFF);
    }
    b[0] = static_cast<char>(aNumber & 0xFF);
    b[1] = static_cast<char>((aNumber >> 8) & 0xFF);
    b[2] = '\n';
    b[3] = '\r';
    return b;
}

std::string LongPayload(int aNumber) {
    std::string p;
    for (int i = 0; i < 5; ++i) {
        p += Block(aNumber * 5 + i);
    }
    return p;
}

// The number of a frame built by LongPayload.
int FrameNumber(const TServerMessage& aFrame) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(aFrame.Bytes[i]); };
    return (byte(3) | byte(4) << 8) / 5;
}

bool IsSilence(const TServerMessage& aFrame) {
    const std::string payload = aFrame.Bytes.substr(3);
    for (std::size_t pos = 0; pos < payload.size(); pos += kSilenceBlock.size()) {
        if (payload.compare(pos, kSilenceBlock.size(), kSilenceBlock) != 0) {
            return false;
        }
    }
    return true;
}

void WriteNetworks(const TServerProcess& aServer, const std::string& aText) {
    std::ofstream(aServer.Dir() + "/networks.cfg", std::ios::binary) << aText;
}

TConnectFields Fields(const std::string& aName, int aCef = -1, bool aUtf8 = false) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Net01";
    f.Cef = aCef;
    f.Utf8 = aUtf8;
    return f;
}

// A logged-in member and the client ID its answer gave it.
struct TMember {
    std::unique_ptr<TPlxTestClient> Client;
    std::string Id;
    TPlxTestClient* operator->() const { return Client.get(); }
};

// Logs in and sends "RX0" at once, as deployed clients do.
TMember LogIn(const TServerProcess& aServer, const TConnectFields& aFields,
              int aReceiveBuffer = 0) {
    TMember m;
    m.Client = std::make_unique<TPlxTestClient>(aServer.ClientPort(), aReceiveBuffer);
    std::string version;
    std::string tagged;
    EXPECT_TRUE(m.Client->Login(aFields, version, tagged)) << aServer.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "OK") << tagged;
    m.Id = TagValue(tagged, "ID").value_or("");
    m.Client->SendLine("RX0");
    return m;
}

// Waits until a member's list (full, version-1 or member count) shows
// aCount members: from then on it is visible and receives the relay.
bool WaitMembers(TMember& aMember, int aCount) {
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        std::optional<TServerMessage> m = aMember->Next(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (!m) {
            return false;
        }
        const bool list = m->Type == 0x03 || m->Type == 0x83 || m->Type == 0x82;
        if (list && m->Lines.front() == std::to_string(aCount)) {
            return true;
        }
    }
    return false;
}

// The next sound frame of aType that is not silence; a keep-alive (the
// floor was released) or anything else that is not a list or a silence
// frame fails the wait.
std::optional<TServerMessage> NextAudio(TMember& aMember, std::uint8_t aType,
                                        std::chrono::milliseconds aDeadline = 3s) {
    const auto until = Clock::now() + aDeadline;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() < 0) {
            return std::nullopt;
        }
        std::optional<TServerMessage> m = aMember->Next(left);
        if (!m) {
            return std::nullopt;
        }
        if ((m->Type == 0x02 || m->Type == 0x81) && IsSilence(*m)) {
            continue;
        }
        if (m->Type == 0x03 || m->Type == 0x05 || m->Type == 0x82 || m->Type == 0x83) {
            continue;
        }
        if (m->Type != aType) {
            ADD_FAILURE() << "unexpected message type " << int(m->Type) << " while waiting for "
                          << int(aType);
            return std::nullopt;
        }
        return m;
    }
}

// Counts the messages of a kind over a window, silence frames left out.
int CountAudio(TMember& aMember, std::uint8_t aType, std::chrono::milliseconds aWindow) {
    int n = 0;
    for (const TServerMessage& m : aMember->Collect(aType, aWindow)) {
        n += IsSilence(m) ? 0 : 1;
    }
    return n;
}

bool SendLong(TMember& aSpeaker, const std::string& aPayload) {
    return aSpeaker->SendRaw("TX1\r\n" + aPayload);
}

bool SendShort(TMember& aSpeaker, const std::string& aBlock) {
    return aSpeaker->SendRaw("TX8\r\n" + aBlock);
}

// Requests the floor and returns the speaker's index from the approval.
std::optional<std::string> Acquire(TMember& aSpeaker) {
    if (!aSpeaker->SendLine("TX0")) {
        return std::nullopt;
    }
    std::optional<TServerMessage> a = aSpeaker->WaitFor(0x01, 3s);
    if (!a) {
        return std::nullopt;
    }
    return a->Bytes.substr(1, 2);
}

std::string TextMessage(const std::string& aText, const std::string& aTo = "") {
    std::string line = "TM:";
    if (!aTo.empty()) {
        line += "<ID>" + aTo + "</ID>";
    }
    return line + "<MS>" + aText + "</MS>";
}

std::string TextMessageV1(const std::string& aAnsi, const std::string& aUtf8,
                          const std::string& aTo = "") {
    return "TME:" + HexLength(aTo.size()) + aTo + HexLength(aAnsi.size()) + aAnsi +
           HexLength(aUtf8.size()) + aUtf8;
}

class Talk : public ::testing::Test {
protected:
    void TearDown() override {
        if (f_Started) {
            EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
        }
    }
    void Start(const std::string& aNetworks) {
        WriteNetworks(f_Server, aNetworks);
        f_Started = f_Server.Start();
        ASSERT_TRUE(f_Started) << f_Server.Log();
    }
    // Logs in the members one after the other and waits until each sees all.
    std::vector<TMember> Members(const std::vector<TConnectFields>& aFields) {
        std::vector<TMember> out;
        for (const TConnectFields& f : aFields) {
            out.push_back(LogIn(f_Server, f));
        }
        for (TMember& m : out) {
            EXPECT_TRUE(WaitMembers(m, static_cast<int>(aFields.size()))) << f_Server.Log();
        }
        return out;
    }

    TServerProcess f_Server;
    bool f_Started = false;
};

TEST_F(Talk, SpeakerIsApprovedAndEveryFrameReachesTheListenersUnchangedAndInOrder) {
    Start("Net01\n");
    std::vector<TMember> m =
        Members({Fields("alpha"), Fields("bravo"), Fields("charlie", kCefShortFrames)});
    TMember& speaker = m[0];
    TMember& listener = m[1];
    TMember& shortListener = m[2];

    ASSERT_TRUE(speaker->SendLine("TX0"));
    std::optional<TServerMessage> approval = speaker->WaitFor(0x01, 3s);
    ASSERT_TRUE(approval) << f_Server.Log();
    ASSERT_EQ(approval->Bytes.size(), 3u);
    const std::string index = approval->Bytes.substr(1, 2);

    // A second member asking while the floor is held is not approved.
    ASSERT_TRUE(listener->SendLine("TX0"));
    EXPECT_EQ(listener->Collect(0x01, 400ms).size(), 0u);

    constexpr int kFrames = 12;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(SendLong(speaker, LongPayload(i)));
        std::this_thread::sleep_for(20ms); // pacing of a sender, not a wait
    }
    // A short-frame listener receives the long frames of a long-frame
    // speaker as they are.
    for (TMember* l : {&listener, &shortListener}) {
        for (int i = 0; i < kFrames; ++i) {
            std::optional<TServerMessage> f = NextAudio(*l, 0x02);
            ASSERT_TRUE(f) << "frame " << i << "\n" << f_Server.Log();
            EXPECT_EQ(f->Bytes, "\x02" + index + LongPayload(i)) << "frame " << i;
        }
    }
    // The speaker does not hear itself.
    EXPECT_EQ(CountAudio(speaker, 0x02, 200ms), 0);

    // The release reaches everybody, and the floor is free again.
    ASSERT_TRUE(speaker->SendLine("RX0"));
    for (TMember* c : {&speaker, &listener, &shortListener}) {
        EXPECT_TRUE((*c)->WaitFor(0x00, 2s)) << f_Server.Log();
    }
    std::optional<std::string> next = Acquire(listener);
    ASSERT_TRUE(next) << f_Server.Log();
    EXPECT_NE(*next, index);
}

// A speaker that does not wait for the approval: the talk request, two
// frames and the release arrive in one write. The frames must not overtake
// the request on their way to the network (they would be dropped as frames
// of a member without the floor), nor the release overtake them. Whether a
// frame would overtake depends on the timing of the two threads, so this
// shows the fault in some runs only; the network's own test of the rule is
// exact.
TEST_F(Talk, FramesSentRightBehindTheTalkRequestAreRelayedInOrderBeforeTheRelease) {
    Start("Net01\n");
    std::vector<TMember> m = Members({Fields("alpha"), Fields("bravo")});
    TMember& speaker = m[0];
    TMember& listener = m[1];
    // A first approval shows that the speaker has left the newbie state, in
    // which its frames would be dropped; the floor is then free again.
    ASSERT_TRUE(Acquire(speaker)) << f_Server.Log();
    ASSERT_TRUE(speaker->SendLine("RX0"));

    ASSERT_TRUE(speaker->SendRaw("TX0\r\nTX1\r\n" + LongPayload(1) + "TX1\r\n" + LongPayload(2) +
                                 "RX0\r\n"));
    // Keep-alives of the free floor may come before the frames; the one of
    // the second release must come after them.
    std::vector<std::string> frames;
    bool releasedAfter = false;
    const auto until = Clock::now() + 5s;
    while (!releasedAfter && Clock::now() < until) {
        std::optional<TServerMessage> msg = listener->Next(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (!msg) {
            break;
        }
        if (msg->Type == 0x02 && !IsSilence(*msg)) {
            frames.push_back(msg->Bytes.substr(3));
        } else if (msg->Type == 0x00 && frames.size() == 2) {
            releasedAfter = true;
        }
    }
    EXPECT_EQ(frames, (std::vector<std::string>{LongPayload(1), LongPayload(2)})) << f_Server.Log();
    EXPECT_TRUE(releasedAfter) << "the release follows the frames";
}

TEST_F(Talk, ShortFramesGoAsTheyAreToShortListenersAndPaddedToLongListeners) {
    Start("Net01|ShortFrames=Yes\n");
    std::vector<TMember> m = Members(
        {Fields("alpha", kCefShortFrames), Fields("bravo"), Fields("charlie", kCefShortFrames)});
    TMember& speaker = m[0];
    TMember& longListener = m[1];
    TMember& shortListener = m[2];
    const std::optional<std::string> index = Acquire(speaker);
    ASSERT_TRUE(index) << f_Server.Log();

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SendShort(speaker, Block(100 + i)));
    }
    for (int i = 0; i < 3; ++i) {
        std::optional<TServerMessage> f = NextAudio(shortListener, 0x81);
        ASSERT_TRUE(f) << "short frame " << i << "\n" << f_Server.Log();
        EXPECT_EQ(f->Bytes, "\x81" + *index + Block(100 + i));
    }
    // Nothing reaches the long-frame listener before the frame is complete.
    EXPECT_EQ(CountAudio(longListener, 0x02, 300ms), 0);

    ASSERT_TRUE(speaker->SendLine("RX0"));
    std::optional<TServerMessage> flushed = NextAudio(longListener, 0x02);
    ASSERT_TRUE(flushed) << f_Server.Log();
    EXPECT_EQ(flushed->Bytes, "\x02" + *index + Block(100) + Block(101) + Block(102) +
                                  kSilenceBlock + kSilenceBlock);
    EXPECT_TRUE(longListener->WaitFor(0x00, 2s));
    // The short-frame listener gets no flushed frame and no short frame more.
    EXPECT_EQ(CountAudio(shortListener, 0x02, 300ms), 0);
    EXPECT_EQ(CountAudio(longListener, 0x81, 100ms), 0);
}

TEST_F(Talk, SpeechPauseKeepsTheFloorFreeForItsTime) {
    Start("Net01|SpeechPause=1000\n");
    std::vector<TMember> m = Members({Fields("alpha"), Fields("bravo")});
    ASSERT_TRUE(Acquire(m[0])) << f_Server.Log();
    ASSERT_TRUE(m[0]->SendLine("RX0"));
    std::optional<TServerMessage> released = m[1]->WaitFor(0x00, 2s);
    ASSERT_TRUE(released) << f_Server.Log();

    std::this_thread::sleep_until(released->Received + 500ms);
    ASSERT_TRUE(m[1]->SendLine("TX0"));
    // Ignored, not postponed: no approval comes when the pause ends either.
    EXPECT_EQ(m[1]->Collect(0x01, 700ms).size(), 0u);

    // The pause ends on the 100 ms grid of the network's pre-heartbeat step.
    std::this_thread::sleep_until(released->Received + 1150ms);
    ASSERT_TRUE(m[1]->SendLine("TX0"));
    EXPECT_TRUE(m[1]->WaitFor(0x01, 1s)) << f_Server.Log();
}

// The shortest speech time the options allow is 10 s.
TEST_F(Talk, SpeakerThatKeepsSendingIsCutOffAtTheSpeechTimeLimit) {
    Start("Net01|MaxSpeechTime=10; SpeechLimit=Yes\n");
    std::vector<TMember> m = Members({Fields("alpha"), Fields("bravo")});
    m[1]->KeepAliveEvery = 1s;
    const std::optional<std::string> index = Acquire(m[0]);
    ASSERT_TRUE(index) << f_Server.Log();
    const auto granted = Clock::now();

    // A frame every 200 ms, as long as a frame lasts, until a second past
    // the cut (bounded by 2 s past the limit).
    int sent = 0;
    int received = 0;
    int afterCut = 0;
    std::optional<Clock::time_point> cut;
    while (Clock::now() < granted + 12s && !(cut && Clock::now() >= *cut + 1s)) {
        ASSERT_TRUE(SendLong(m[0], LongPayload(sent++)));
        const auto next = Clock::now() + 200ms;
        while (std::optional<TServerMessage> msg = m[1]->Next(
                   std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()))) {
            if (msg->Type == 0x00 && !cut) {
                cut = msg->Received;
            }
            if (msg->Type == 0x02 && !IsSilence(*msg)) {
                ++(cut ? afterCut : received);
            }
            if (Clock::now() >= next) {
                break;
            }
        }
    }
    ASSERT_TRUE(cut) << f_Server.Log();
    EXPECT_GE(*cut - granted, 9500ms);
    EXPECT_LE(*cut - granted, 11000ms);
    EXPECT_GE(received, 40);
    EXPECT_EQ(afterCut, 0);
    // The speaker stays connected and may ask again.
    EXPECT_TRUE(Acquire(m[0])) << f_Server.Log();
    EXPECT_EQ(f_Server.CountOf(f_Server.Log(), "DISCONNECT_"), 0) << f_Server.Log();
}

TEST_F(Talk, QuietSpeakerGetsSilenceSentForItThenIsDisconnected) {
    f_Server.Set("Server", "ClientActivityTimeout", "3");
    Start("Net01\n");
    std::vector<TMember> m = Members({Fields("alpha"), Fields("bravo")});
    m[0]->KeepAliveEvery = 1s;
    m[1]->KeepAliveEvery = 1s;
    const std::optional<std::string> index = Acquire(m[0]);
    ASSERT_TRUE(index) << f_Server.Log();
    ASSERT_TRUE(SendLong(m[0], LongPayload(1)));
    std::optional<TServerMessage> last = NextAudio(m[1], 0x02);
    ASSERT_TRUE(last) << f_Server.Log();

    // The speaker only keeps its session alive; the listener hears silence
    // in the speaker's name every 500 ms until the floor is free.
    std::vector<Clock::time_point> silence;
    std::optional<TServerMessage> msg;
    while ((msg = m[1]->Next(3s)) && msg->Type != 0x00) {
        if (msg->Type == 0x02) {
            ASSERT_TRUE(IsSilence(*msg));
            EXPECT_EQ(msg->Bytes.substr(1, 2), *index);
            silence.push_back(msg->Received);
        }
        m[0]->Next(0ms); // the speaker reads and keeps sending "P"
    }
    ASSERT_TRUE(msg) << f_Server.Log();
    const auto freed = msg->Received - last->Received;
    // Activity time-out 3 s plus 2 s, found at a 500 ms ping.
    EXPECT_GE(freed, 4900ms);
    EXPECT_LE(freed, 6000ms);
    ASSERT_GE(silence.size(), 8u)
        << "freed after " << std::chrono::duration_cast<std::chrono::milliseconds>(freed).count()
        << " ms, first silence after "
        << (silence.empty() ? -1
                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  silence.front() - last->Received)
                                  .count());
    for (std::size_t i = 1; i < silence.size(); ++i) {
        const auto gap = silence[i] - silence[i - 1];
        EXPECT_GE(gap, 300ms) << i;
        EXPECT_LE(gap, 700ms) << i;
    }
    EXPECT_TRUE(m[0]->WaitClosed(2s));
    EXPECT_TRUE(f_Server.WaitForLog(" DISCONNECT_TX_TEMP_VIOLATION", 2s)) << f_Server.Log();
}

TEST_F(Talk, MessagesReachAllOrTheAddressedMemberInTheirVersion) {
    Start("Net01\n");
    std::vector<TMember> m =
        Members({Fields("alpha"), Fields("bravo"), Fields("unicode", kCefUtf8Count, true)});
    TMember& alpha = m[0];
    TMember& bravo = m[1];
    TMember& uni = m[2];
    const auto lines = [](const std::string& aFrom, const std::string& aText, const char* aTo) {
        return std::vector<std::string>{"3", aFrom, aText, aTo};
    };

    // To all, version 0: every member, the sender too.
    ASSERT_TRUE(alpha->SendLine(TextMessage("hello all")));
    for (TMember* c : {&alpha, &bravo, &uni}) {
        std::optional<TServerMessage> t = (*c)->WaitFor(0x04, 2s);
        ASSERT_TRUE(t) << f_Server.Log();
        EXPECT_EQ(t->Lines, lines(alpha.Id, "hello all", "A"));
    }

    // To one member: only that one.
    ASSERT_TRUE(alpha->SendLine(TextMessage("psst", bravo.Id)));
    std::optional<TServerMessage> priv = bravo->WaitFor(0x04, 2s);
    ASSERT_TRUE(priv) << f_Server.Log();
    EXPECT_EQ(priv->Lines, lines(alpha.Id, "psst", "P"));

    // To all, version 1: UTF-8 to the UTF-8 client, the 8-bit text to others.
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F"
                             "e";
    ASSERT_TRUE(uni->SendLine(TextMessageV1("Gruesse", utf8)));
    std::optional<TServerMessage> v1 = uni->WaitFor(0x85, 2s);
    ASSERT_TRUE(v1) << f_Server.Log();
    EXPECT_EQ(v1->Lines, lines(uni.Id, utf8, "A"));
    for (TMember* c : {&alpha, &bravo}) {
        std::optional<TServerMessage> t = (*c)->WaitFor(0x04, 2s);
        ASSERT_TRUE(t) << f_Server.Log();
        EXPECT_EQ(t->Lines, lines(uni.Id, "Gruesse", "A"));
    }

    // Version 1 to one member, in the target's version.
    ASSERT_TRUE(bravo->SendLine(TextMessageV1("to you", "to you \xE2\x9C\x93", uni.Id)));
    v1 = uni->WaitFor(0x85, 2s);
    ASSERT_TRUE(v1) << f_Server.Log();
    EXPECT_EQ(v1->Lines, lines(bravo.Id, "to you \xE2\x9C\x93", "P"));
    ASSERT_TRUE(uni->SendLine(TextMessageV1("back", "back \xE2\x9C\x93", alpha.Id)));
    priv = alpha->WaitFor(0x04, 2s);
    ASSERT_TRUE(priv) << f_Server.Log();
    EXPECT_EQ(priv->Lines, lines(uni.Id, "back", "P"));

    // To an ID nobody has: dropped without a word to the sender.
    const std::string nobody = plx::MakeClientIdFromEMail("nobody@example.org");
    ASSERT_TRUE(plx::IsValidClientId(nobody)) << nobody;
    ASSERT_TRUE(bravo->SendLine(TextMessage("anyone?", nobody)));

    // Nobody received more than the above.
    EXPECT_EQ(alpha->Collect(0x04, 400ms).size(), 0u);
    EXPECT_EQ(bravo->Collect(0x04, 100ms).size(), 0u);
    EXPECT_EQ(uni->Collect(0x04, 100ms).size() + uni->Collect(0x85, 100ms).size(), 0u);
    EXPECT_EQ(f_Server.CountOf(f_Server.Log(), "DISCONNECT_"), 0) << f_Server.Log();
}

TEST_F(Talk, ListenerThatStopsReadingIsDroppedWhileTheOthersKeepUp) {
    f_Server.Set("Server", "ClientActivityTimeout", "3");
    Start("Net01|OutputBufferLimit=4096; OutputBufferFactor=1\n");
    std::vector<TMember> m = Members({Fields("alpha"), Fields("bravo")});
    TMember stuck = LogIn(f_Server, Fields("stuck"), 2048);
    for (TMember& c : m) {
        ASSERT_TRUE(WaitMembers(c, 3)) << f_Server.Log();
    }
    m[1]->KeepAliveEvery = 1s;
    const std::optional<std::string> index = Acquire(m[0]);
    ASSERT_TRUE(index) << f_Server.Log();

    // Frames every 10 ms, 20 times faster than speech, until the stuck
    // listener is dropped (bounded).
    std::vector<Clock::time_point> sentAt;
    int received = 0;
    const auto start = Clock::now();
    auto lastP = start;
    bool dropped = false;
    bool renumbered = false;
    std::string speakerIndex = *index;
    while (Clock::now() < start + 10s &&
           !(dropped && received == static_cast<int>(sentAt.size()))) {
        if (sentAt.size() < 1500 && !dropped) {
            ASSERT_TRUE(SendLong(m[0], LongPayload(static_cast<int>(sentAt.size()))));
            sentAt.push_back(Clock::now());
        }
        if (Clock::now() - lastP >= 1s) {
            stuck->SendLine("P"); // alive, but never reading
            lastP = Clock::now();
        }
        while (std::optional<TServerMessage> f =
                   m[1]->Next(received < static_cast<int>(sentAt.size()) ? 10ms : 0ms)) {
            if (f->Type != 0x02 || IsSilence(*f)) {
                continue;
            }
            ASSERT_LT(received, static_cast<int>(sentAt.size()));
            ASSERT_EQ(f->Bytes.substr(3), LongPayload(received))
                << "frame " << received << " of " << sentAt.size() << ", got frame "
                << FrameNumber(*f);
            // The members are renumbered once the stuck one has left the
            // list, so the speaker's index may change once, never back.
            ASSERT_EQ(f->Bytes[0], '\x02') << "frame " << received;
            if (f->Bytes.substr(1, 2) != speakerIndex) {
                ASSERT_FALSE(renumbered) << "frame " << received << ": index changed twice";
                renumbered = true;
                speakerIndex = f->Bytes.substr(1, 2);
            }
            EXPECT_LE(f->Received - sentAt[received], 500ms) << "frame " << received;
            ++received;
        }
        dropped = dropped || f_Server.CountOf(f_Server.Log(), " DISCONNECT_BANDWIDTH") > 0;
    }
    ASSERT_TRUE(dropped) << "sent " << sentAt.size() << " received " << received;
    EXPECT_EQ(received, static_cast<int>(sentAt.size()));
    EXPECT_EQ(f_Server.CountOf(f_Server.Log(), " DISCONNECT_BANDWIDTH"), 1) << f_Server.Log();
    EXPECT_NE(f_Server.Log().find("`stuck`"), std::string::npos);
    EXPECT_TRUE(stuck->WaitClosed(3s));
    // The others are still served.
    ASSERT_TRUE(SendLong(m[0], LongPayload(9999)));
    std::optional<TServerMessage> f = NextAudio(m[1], 0x02);
    ASSERT_TRUE(f) << f_Server.Log();
    // The renumbering after the stuck member left may reach this frame.
    EXPECT_EQ(f->Bytes[0], '\x02');
    EXPECT_EQ(f->Bytes.substr(3), LongPayload(9999));
}

} // namespace
