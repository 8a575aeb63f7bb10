// The parrot and moving clients against the real binary over loopback: a
// member in the "Test" network transmits numbered frames and hears the
// parrot play them back in order after its pause, "stop" silences the parrot
// and "start" brings it back; the server owner moves a member to another
// network with the client's move command, the member is told its new network,
// gets the target's list and can talk there while both networks' members see
// it leave and arrive, and a temporary move brings it back by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/plx_test_client.h"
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

// The move extensions are granted with difference lists (which bring UTF-8
// with them): network change information and client moves.
constexpr int kCefNetChangeInfo = 0x200 | 0x3;
constexpr int kCefMoveClient = 0x400 | 0x3;

// 325 bytes of GSM data that differ from frame to frame (and from silence).
std::string Payload(int aNumber) {
    std::string p(325, '\0');
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<char>((aNumber * 13 + static_cast<int>(i) * 3 + 1) & 0xFF);
    }
    p[0] = static_cast<char>(0xA0 + aNumber);
    return p;
}

bool IsOurs(const TServerMessage& aFrame) {
    return aFrame.Type == 0x02 && aFrame.Bytes.size() == plxtest::kLongFrameBytes &&
           static_cast<unsigned char>(aFrame.Bytes[3]) >= 0xA0;
}

struct TMember {
    std::unique_ptr<TPlxTestClient> Client;
    std::string Id;
    TPlxTestClient* operator->() const { return Client.get(); }
};

class ParrotMoveE2E : public ::testing::Test {
protected:
    void StartWith(const std::string& aNetworks) {
        std::ofstream(f_Server.Dir() + "/networks.cfg", std::ios::binary) << aNetworks;
        ASSERT_TRUE(f_Server.Start()) << f_Server.Log();
    }

    TMember Join(const std::string& aName, const std::string& aNetwork, int aCef = -1) {
        TConnectFields f;
        f.EA = aName + "@example.org";
        f.ON = aName;
        f.NT = aNetwork;
        f.Cef = aCef;
        f.Utf8 = aCef >= 0;
        TMember m;
        m.Client = std::make_unique<TPlxTestClient>(f_Server.ClientPort());
        std::string version;
        std::string tagged;
        EXPECT_TRUE(m.Client->Login(f, version, tagged)) << f_Server.Log();
        m.Id = TagValue(tagged, "ID").value_or("");
        m.Client->SendLine("RX0");
        return m;
    }

    // Waits for a message that aMatch accepts, reading everything before.
    template <typename F>
    static std::optional<TServerMessage> Await(TMember& aMember, F&& aMatch,
                                               std::chrono::milliseconds aDeadline = 10s) {
        const auto until = Clock::now() + aDeadline;
        while (Clock::now() < until) {
            auto m = aMember->Next(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!m) {
                return std::nullopt;
            }
            if (aMatch(*m)) {
                return m;
            }
        }
        return std::nullopt;
    }

    static std::optional<TServerMessage> AwaitNetChange(TMember& aMember,
                                                        std::chrono::milliseconds aDeadline = 10s) {
        return Await(
            aMember, [](const TServerMessage& m) { return m.Type == 0x90; }, aDeadline);
    }

    // Net01 with the server owner, an observer and alice, who asks for the
    // network change message; Net02 is served too.
    void StartWithOwnerObserverAndAlice() {
        StartWith("Net01\r\nNet02\r\n");
        f_Owner = Join("owner", "Net01", kCefMoveClient);
        f_Bob = Join("bob", "Net01");
        f_Alice = Join("alice", "Net01", kCefNetChangeInfo);
        ASSERT_TRUE(AwaitList(f_Bob, 3, "alice")) << f_Server.Log();
    }

    // A full member list (version 0 or 1) whose lines name aText, with
    // aCount members.
    static bool AwaitList(TMember& aMember, int aCount, const std::string& aText = {}) {
        return Await(aMember,
                     [&](const TServerMessage& m) {
                         return (m.Type == 0x03 || m.Type == 0x83) &&
                                m.Lines.front() == std::to_string(aCount) &&
                                m.Bytes.find(aText) != std::string::npos;
                     })
            .has_value();
    }

    static bool AwaitText(TMember& aMember, const std::string& aText) {
        return Await(aMember,
                     [&](const TServerMessage& m) {
                         return m.Type == 0x04 && m.Bytes.find(aText) != std::string::npos;
                     })
            .has_value();
    }

    static void Say(TMember& aMember, const std::string& aText) {
        ASSERT_TRUE(aMember->SendLine("TM:<MS>" + aText + "</MS>"));
    }

    // Takes the floor, sends the numbered frames in real time and releases.
    static void Transmit(TMember& aMember, int aFirst, int aCount) {
        ASSERT_TRUE(aMember->SendLine("TX0"));
        ASSERT_TRUE(aMember->WaitFor(0x01, 5s));
        for (int n = aFirst; n < aFirst + aCount; ++n) {
            ASSERT_TRUE(aMember->SendRaw("TX1\r\n" + Payload(n)));
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(aMember->SendLine("RX0"));
    }

    // The numbered frames heard within the window, in order.
    static std::vector<int> Heard(TMember& aMember, std::size_t aExpected,
                                  std::chrono::milliseconds aWindow) {
        std::vector<int> out;
        const auto until = Clock::now() + aWindow;
        while (out.size() < aExpected && Clock::now() < until) {
            auto m = aMember->Next(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!m) {
                break;
            }
            if (!IsOurs(*m)) {
                continue;
            }
            const int n = static_cast<unsigned char>(m->Bytes[3]) - 0xA0;
            EXPECT_EQ(m->Bytes.substr(3), Payload(n)) << "frame " << n;
            out.push_back(n);
        }
        return out;
    }

    // The server owner's move command: target ID, network, seconds.
    static std::string MoveCommand(const std::string& aId, const std::string& aNetwork,
                                   int aSeconds) {
        return "MVU:" + HexLength(aId.size()) + aId + HexLength(aNetwork.size()) + aNetwork +
               std::to_string(aSeconds);
    }

    TServerProcess f_Server;
    TMember f_Owner, f_Bob, f_Alice;
};

// The shortest pause the options allow (100 ms); the pacing and the order of
// long recordings are the parrot's unit tests'.
TEST_F(ParrotMoveE2E, TheParrotPlaysTheTransmissionBackAndObeysStopAndStart) {
    StartWith("Test|ParrotEnable=Yes; ParrotStartStopEnable=Yes; ParrotPause=100\r\nNet01\r\n");
    TMember a = Join("alice", "Test");
    ASSERT_TRUE(AwaitList(a, 2, "The Parrot")) << f_Server.Log();
    ASSERT_TRUE(AwaitText(a, "Parrot is started. Type message \"stop\" to stop parrot."));

    Transmit(a, 0, 5);
    EXPECT_EQ(Heard(a, 5, 10s), (std::vector<int>{0, 1, 2, 3, 4})) << f_Server.Log();

    Say(a, "stop");
    ASSERT_TRUE(AwaitText(a, "Parrot is stopped. Type message \"start\" to start parrot."));
    Transmit(a, 20, 2);
    // A started parrot would begin within its pause and a 100 ms step.
    EXPECT_TRUE(Heard(a, 1, 1500ms).empty()) << "the stopped parrot stays silent";

    Say(a, "start");
    ASSERT_TRUE(AwaitText(a, "Parrot is started. Type message \"stop\" to stop parrot."));
    Transmit(a, 30, 3);
    EXPECT_EQ(Heard(a, 3, 10s), (std::vector<int>{30, 31, 32})) << f_Server.Log();
}

TEST_F(ParrotMoveE2E, AMovedClientIsToldItsNetworkGetsItsListsAndTalksThere) {
    StartWithOwnerObserverAndAlice();
    TMember c = Join("carol", "Net02");
    ASSERT_TRUE(AwaitList(c, 1, "carol"));

    ASSERT_TRUE(f_Owner->SendLine(MoveCommand(f_Alice.Id, "Net02", 0)));
    auto info = AwaitNetChange(f_Alice);
    ASSERT_TRUE(info) << f_Server.Log();
    EXPECT_EQ(TagValue(info->Bytes, "NT"), "Net02");
    EXPECT_EQ(TagValue(info->Bytes, "ID"), f_Alice.Id);
    EXPECT_TRUE(AwaitList(f_Alice, 2, "carol")) << "the target's list";
    EXPECT_TRUE(AwaitList(f_Bob, 2)) << "the source's members see it leave";
    EXPECT_TRUE(AwaitList(c, 2, "alice")) << "the target's members see it join";
    EXPECT_TRUE(f_Server.WaitForLog("MOVE NetTo=`Net02`", 5s)) << f_Server.Log();
    EXPECT_TRUE(f_Server.WaitForLog("MOVED NetFrom=`Net01`", 5s)) << f_Server.Log();

    Transmit(f_Alice, 0, 2);
    EXPECT_EQ(Heard(c, 2, 5s), (std::vector<int>{0, 1}));
}

// The shortest stay: it ends at the next of the once-a-second passes.
TEST_F(ParrotMoveE2E, ATemporaryMoveBringsTheClientBackByItself) {
    StartWithOwnerObserverAndAlice();

    ASSERT_TRUE(f_Owner->SendLine(MoveCommand(f_Alice.Id, "Net02", 1)));
    auto there = AwaitNetChange(f_Alice);
    ASSERT_TRUE(there) << f_Server.Log();
    EXPECT_EQ(TagValue(there->Bytes, "NT"), "Net02");
    EXPECT_TRUE(f_Server.WaitForLog("MOVE_TEMP Time=`1` NetTo=`Net02`", 5s));
    auto back = AwaitNetChange(f_Alice, 20s);
    ASSERT_TRUE(back) << f_Server.Log();
    EXPECT_EQ(TagValue(back->Bytes, "NT"), "Net01");
    EXPECT_TRUE(f_Server.WaitForLog("MOVE_AUTO_BACK NetTo=`Net01`", 5s));
    EXPECT_TRUE(AwaitList(f_Bob, 3, "alice")) << "home again";
}

// True once the log holds a disconnection line of the client with aEMail,
// whatever its cause.
bool AwaitDisconnectLine(const TServerProcess& aServer, const std::string& aEMail,
                         std::chrono::milliseconds aDeadline) {
    const std::string who = "EMail=`" + aEMail + "`";
    const auto until = Clock::now() + aDeadline;
    for (;;) {
        std::istringstream lines(aServer.Log());
        for (std::string line; std::getline(lines, line);)
            if (line.find(" DISCONNECT_") != std::string::npos &&
                line.find(who) != std::string::npos)
                return true;
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Alice's stay of two seconds (one at least) ends at a once-a-second pass;
// bob, moved for as long after alice has gone, comes back at that pass or a
// later one, so once bob is home again alice's stay is over too.
TEST_F(ParrotMoveE2E, AClientThatLeavesDuringItsStayIsForgotten) {
    StartWithOwnerObserverAndAlice();
    ASSERT_TRUE(f_Owner->SendLine(MoveCommand(f_Alice.Id, "Net02", 2)));
    ASSERT_TRUE(AwaitNetChange(f_Alice));
    // Alice closes with the rest of the move's output unread, so the server
    // may meet a reset on its next write before it reads the end: either
    // way she is gone, which is all this test needs.
    f_Alice->Close();
    ASSERT_TRUE(AwaitDisconnectLine(f_Server, "alice@example.org", 10s)) << f_Server.Log();
    ASSERT_TRUE(f_Owner->SendLine(MoveCommand(f_Bob.Id, "Net02", 2)));
    ASSERT_TRUE(f_Server.WaitForLog("MOVE_AUTO_BACK NetTo=`Net01` EMail=`bob@example.org`", 10s))
        << f_Server.Log();
    // The server still serves: a new member joins and is listed with bob
    // and the owner. Alice's return, had it been queued at bob's pass, would
    // be in the log before that list.
    TMember d = Join("dora", "Net01");
    EXPECT_TRUE(AwaitList(f_Bob, 3, "dora")) << f_Server.Log();
    EXPECT_EQ(TServerProcess::CountOf(f_Server.Log(), "MOVE_AUTO_BACK"), 1) << f_Server.Log();
}

} // namespace
