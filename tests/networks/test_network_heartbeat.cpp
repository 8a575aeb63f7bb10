// The network heartbeat: the ping rhythm with catch-up, keep-alives, batching
// of list changes outside fast mode, fast mode and the immediate rebuild,
// unknown commands, the session limit, the output limit and disconnect-all.
#include "test_network_fixture.h"

namespace plx::test {
namespace {

using namespace std::string_literals;

// Counts the messages that are exactly one zero byte, the keep-alive; the s suffix makes the
// literal a one-character std::string, since a plain "\x00" would become an empty string and never
// match.
int KeepAlives(const TRecordingContext* aCtx) {
    int n = 0;
    for (const auto& s : aCtx->Sent) {
        n += s == "\x00"s ? 1 : 0;
    }
    return n;
}

// The test reads Cycle's argument as milliseconds added before one pass and its result as whether
// that pass pinged: 100 and 400 ms give no ping, the 500 ms mark pings, 600 does not and 1000
// pings again.
TEST_F(NetworkTest, WithoutCommandsOnlyThePingRunsEvery500ms) {
    Net();
    EXPECT_FALSE(Cycle(100));
    EXPECT_FALSE(Cycle(300));
    EXPECT_EQ(f_Host.Results, 0u) << "no commands, no ping: nothing happens";
    EXPECT_TRUE(Cycle(100));
    EXPECT_FALSE(Cycle(100));
    EXPECT_TRUE(Cycle(400));
    EXPECT_EQ(f_Host.Results, 0u);
}

// Join leaves the clock at 1500 with a ping just done; jumping 2000 ms to 3500 leaves pings due at
// 2000, 2500, 3000 and 3500, one per pass, so three passes with no time added still ping and the
// fifth does not.
TEST_F(NetworkTest, StalledLoopCatchesUpWithBackToBackPings) {
    TRecordingContext* a = NewClient("ALPHA");
    Join(a); // visible at tick 1500
    const int before = KeepAlives(a);
    EXPECT_TRUE(Cycle(2000));
    EXPECT_TRUE(Cycle());
    EXPECT_TRUE(Cycle());
    EXPECT_TRUE(Cycle());
    EXPECT_FALSE(Cycle()) << "caught up after four pings";
    EXPECT_EQ(KeepAlives(a) - before, 4) << "one version-0 keep-alive per ping";
    EXPECT_TRUE(Cycle(500));
}

// The first Cycle(500) takes the watcher past its first ping, so it is no longer a newbie that
// gets the full list instead of differences; BRAVO's join then shows up at the ping, not after 100
// ms.
TEST_F(NetworkTest, ListChangesWaitForThePingOutsideFastMode) {
    TRecordingContext* watcher = NewClient("ALPHA", kListDiff | ncf_Utf8);
    Join(watcher);
    Cycle(500);
    TRecordingContext* b = NewClient("BRAVO");
    Push(snc_HandshakeClient, b);
    Push(snc_AttachNetwork, b);
    Cycle(100);
    EXPECT_TRUE(watcher->SentOfType(kPLXListTypeV1Diff).empty()) << "batched until the ping";
    Cycle(400);
    EXPECT_EQ(watcher->SentOfType(kPLXListTypeV1Diff).size(), 1u);
}

TEST_F(NetworkTest, FastModeSendsEachCommandsEffectsBeforeTheNext) {
    TRecordingContext* watcher = NewClient("ALPHA", kListDiff | ncf_Utf8);
    Join(watcher);
    Cycle(500);
    // Cycle(100) runs the queued fast-on before the joins arrive, and the 200 ms in all stays
    // short of the next ping.
    Net().NetQueue_FastOn();
    Cycle(100);
    TRecordingContext* b = NewClient("BRAVO");
    TRecordingContext* c = NewClient("CHARLIE");
    for (auto* ctx : {b, c}) {
        Push(snc_HandshakeClient, ctx);
        Push(snc_AttachNetwork, ctx);
    }
    Cycle(100);
    const auto diffs = watcher->SentOfType(kPLXListTypeV1Diff);
    ASSERT_EQ(diffs.size(), 2u) << "one difference list per join, no ping needed";
    // substr(11) skips the bytes ahead of the entries; ALPHA holds position 0000, so BRAVO enters
    // at 0001 and CHARLIE, joining after it, at 0002.
    EXPECT_EQ(diffs[0].substr(11), "0001+" + b->ClientListItemV1A());
    EXPECT_EQ(diffs[1].substr(11), "0002+" + c->ClientListItemV1A());

    Net().NetQueue_FastOff();
    Cycle(100);
    TRecordingContext* d = NewClient("DELTA");
    Push(snc_HandshakeClient, d);
    Push(snc_AttachNetwork, d);
    Cycle(100);
    EXPECT_EQ(watcher->SentOfType(kPLXListTypeV1Diff).size(), 2u) << "batched again";
}

// Five records run in one pass in push order: BRAVO's two, an immediate rebuild that sends the
// difference list outside fast mode, snc_RightsCopyToNet without a handler, and snc_FastOn; the
// error is raised only after the whole batch has run.
TEST_F(NetworkTest, RebuildNowSendsBeforeTheRestAndAnUnknownCommandDoesNotStopTheBatch) {
    TRecordingContext* watcher = NewClient("ALPHA", kListDiff | ncf_Utf8);
    Join(watcher);
    Cycle(500);
    TRecordingContext* b = NewClient("BRAVO");
    Push(snc_HandshakeClient, b);
    Push(snc_AttachNetwork, b);
    Push(snc_RebuildClientListNow);
    Push(snc_RightsCopyToNet);
    Push(snc_FastOn);
    try {
        Cycle(100);
        FAIL() << "an unknown command raises";
    } catch (const EPLXNetworkError& e) {
        EXPECT_STREQ(e.what(), "Unknown network command: 76");
    }
    EXPECT_EQ(watcher->SentOfType(kPLXListTypeV1Diff).size(), 1u) << "sent before the error";
    EXPECT_TRUE(NetAccess::Fast(Net())) << "records after the unknown one still run";
    EXPECT_EQ(Net().NetCmdsCount(), 0);
    // The next 400 ms reach the ping with an empty queue, so nothing is raised again.
    EXPECT_NO_THROW(Cycle(400)) << "the next heartbeat starts afresh";
}

// Covers commands handled elsewhere, one past snc_RebuildClientListNow, and 255; each must raise
// with its own number in the message and leave the queue empty.
TEST_F(NetworkTest, CommandsThatAreNotANetworksAndValuesBeyondTheEnumerationRaise) {
    for (int cmd : {static_cast<int>(snc_AdminsListChanged), static_cast<int>(snc_ChannelListNet),
                    static_cast<int>(snc_HandshakeError), static_cast<int>(snc_ServWorkerIdle),
                    static_cast<int>(snc_RebuildClientListNow) + 1, 255}) {
        SCOPED_TRACE(cmd);
        Push(static_cast<TPLXServNetworkCommand>(cmd));
        try {
            Cycle(100);
            FAIL() << "an unknown command raises";
        } catch (const EPLXNetworkError& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown network command: " + std::to_string(cmd));
        }
        EXPECT_EQ(Net().NetCmdsCount(), 0);
    }
}

// snc_ChannelListNet has no handler and is queued ahead of BRAVO's departure; the pass raises, yet
// the departure behind it still runs, and BRAVO is freed at the following ping like any visible
// client.
TEST_F(NetworkTest, AFailingCommandDoesNotLoseTheDisconnectionsBehindIt) {
    TRecordingContext* a = NewClient("ALPHA");
    TRecordingContext* b = NewClient("BRAVO");
    Join(a);
    Join(b);
    Cycle(500);
    ASSERT_TRUE(Net().HoldsContext(b));
    // A command without a handler ahead of a departure.
    Push(snc_ChannelListNet, a);
    Push(snc_ClientDisconnected, b);
    EXPECT_THROW(Cycle(100), EPLXNetworkError);
    Cycle(500);
    EXPECT_FALSE(Net().HoldsContext(b)) << "the departure was executed and the context freed";
}

TEST_F(NetworkTest, CommandsWithoutAHandlerTakeTheUnknownPath) {
    const std::vector<TPLXServNetworkCommand> commands = {
        snc_AdminsListChanged, snc_ChannelListNet, snc_ContextMoveClient,
        snc_ServConnectClient, snc_HandshakeError, snc_ServWorkerIdle};
    for (const auto cmd : commands) {
        SCOPED_TRACE(static_cast<int>(cmd));
        Push(cmd);
        EXPECT_THROW(Cycle(), EPLXNetworkError);
    }
}

// kPLXNetCmdsCapacity records fill the array; one more Push raises and leaves the count at
// capacity, and a single pass drains them all.
TEST_F(NetworkTest, CommandArrayHoldsThirtyThreeRecords) {
    for (int i = 0; i < kPLXNetCmdsCapacity; ++i) {
        Push(snc_FastOff);
    }
    EXPECT_THROW(Push(snc_FastOff), EPLXNetworkError);
    EXPECT_EQ(Net().NetCmdsCount(), kPLXNetCmdsCapacity);
    Cycle();
    EXPECT_EQ(Net().NetCmdsCount(), 0);
}

// In stand-alone mode neither ManagerOnline nor ManagerOffline registers anyone; after switching
// to PLX with em_Mask 2, the bit for manager index 1, ManagerOnline(1) registers ALPHA once.
TEST_F(NetworkTest, ManagerOnlineRegistersOnlyOutsideStandalone) {
    TRecordingContext* a = NewClient("ALPHA");
    Join(a);
    Net().NetQueue_ManagerOnline(1);
    Net().NetQueue_ManagerOffline(1);
    Cycle();
    EXPECT_EQ(f_Host.Registered, 0) << "stand-alone: nobody is registered";

    TPLXEffectiveManagers em;
    em.em_Mask = 2;
    em.em_Count = 1;
    em.em_Mode = smm_PLX;
    Net().SetEffectiveManagers(em);
    Net().NetQueue_ManagerOnline(1);
    Cycle();
    EXPECT_EQ(f_Host.Registered, 1) << "the visible client is registered";
}

// BRAVO's backlog is set one byte above the effective output limit; the ping terminates it with
// fsdc_BandWidthLimit, moves it to fscp_ExtraDel and drops it from the visible list at once, while
// ALPHA stays.
TEST_F(NetworkTest, OutputBacklogAboveTheLimitDropsTheClient) {
    TRecordingContext* a = NewClient("ALPHA");
    TRecordingContext* b = NewClient("BRAVO");
    Join(a);
    Join(b);
    ASSERT_GT(Net().Talk().OutputBufferLimitEffective(), 60 * 1700);
    b->Backlog = Net().Talk().OutputBufferLimitEffective() + 1;
    Cycle(500);
    EXPECT_TRUE(b->Terminated());
    EXPECT_EQ(b->DisconnectCauseRL(), fsdc_BandWidthLimit);
    EXPECT_EQ(b->Place(), fscp_ExtraDel);
    EXPECT_EQ(Net().Visible().Count(), 1);
    EXPECT_FALSE(a->Terminated());
    // Freeing takes two steps: the departure report alone frees nothing, and BRAVO is freed only
    // at the next ping.
    Push(snc_ClientDisconnected, b);
    Cycle();
    EXPECT_TRUE(f_Host.Freed.empty()) << "the others were not told yet";
    Cycle(500);
    EXPECT_EQ(f_Host.Freed, std::vector<std::string>{"BRAVO"});
    EXPECT_EQ(VisibleNames(), std::vector<std::string>{"ALPHA"});
}

class NetworkSessionLimitTest : public NetworkTest {
protected:
    // Options is static because it runs in the member initializer, before the NetworkTest base
    // exists.
    NetworkSessionLimitTest() : NetworkTest(Options()) {}
    static TPLXSVCNetworkOptions Options() {
        TPLXSVCNetworkOptions o;
        o.no_SessionMaxTime = 2;
        return o;
    }
};

// With no_SessionMaxTime 2, three pings after the join leave the client running and the fourth
// ends the session, so the limit is counted in seconds against 500 ms pings.
TEST_F(NetworkSessionLimitTest, SessionEndsAfterItsTime) {
    TRecordingContext* a = NewClient("ALPHA");
    Join(a);
    Cycle(500);
    Cycle(500);
    Cycle(500);
    EXPECT_FALSE(a->Terminated()) << "1.5 s of 2 s";
    Cycle(500);
    EXPECT_TRUE(a->Terminated());
    EXPECT_EQ(a->DisconnectCauseRL(), fsdc_SessionTimeLimit);
    EXPECT_TRUE(VisibleNames().empty());
}

// All three waiting places at once: ALPHA visible, BRAVO only approved, CHARLIE attached but still
// a newbie because that pass had no ping.
TEST_F(NetworkTest, DisconnectAllTerminatesEveryClientAndFreesThemAsTheyGo) {
    TRecordingContext* visible = NewClient("ALPHA");
    TRecordingContext* approved = NewClient("BRAVO");
    TRecordingContext* newbie = NewClient("CHARLIE");
    Join(visible);
    Push(snc_HandshakeClient, approved);
    Push(snc_HandshakeClient, newbie);
    Push(snc_AttachNetwork, newbie);
    Cycle();
    // Disconnect-all terminates every client with fsdc_ServerStopped within one pass, turns fast
    // mode on and empties both holds.
    Net().NetQueue_ServerStopDisconnectAll();
    Cycle();
    for (auto* ctx : {visible, approved, newbie}) {
        SCOPED_TRACE(ctx->Name);
        EXPECT_TRUE(ctx->Terminated());
        EXPECT_EQ(ctx->DisconnectCauseRL(), fsdc_ServerStopped);
    }
    EXPECT_TRUE(NetAccess::Fast(Net()));
    EXPECT_EQ(Net().ApprovedHold().Count() + Net().NewbieHold().Count(), 0);
    for (auto* ctx : {visible, approved, newbie}) {
        Push(snc_ClientDisconnected, ctx);
    }
    Cycle(500);
    EXPECT_EQ(f_Host.Freed.size(), 3u) << "no client is lost on the way out";
    EXPECT_EQ(NetAccess::ClientIdIndex(Net()).Count(), 0);
}

} // namespace
} // namespace plx::test

namespace plx::test {
namespace {

TEST_F(NetworkTest, ManagerModeFromTheChannelReChecksVisibleClients) {
    TRecordingContext* approved = NewClient("ALPHA");
    TRecordingContext* unknown = NewClient("BRAVO");
    Join(approved);
    Join(unknown);
    approved->CliManagersInfoToUpdate()[0].cmi_Approved = true;
    unknown->CliManagersInfoToUpdate()[0].cmi_ManagerAnswer = cet_WRONG;
    TPLXEffectiveManagers em;
    em.em_Mask = 1;
    em.em_Count = 1;
    em.em_Mode = smm_Standalone;
    Net().SetEffectiveManagers(em);

    Push(snc_ChannelServerManagerMode, nullptr, smm_Standalone); // the configured mode
    Cycle();
    EXPECT_EQ(Net().ManagerMode(), smm_Standalone);

    f_Host.EnabledManagers = 0;
    Push(snc_ChannelNetworkManagerMode, nullptr, smm_PLX);
    Cycle();
    EXPECT_EQ(Net().ManagerMode(), smm_Standalone) << "no manager of its own is enabled";

    // Once the host enables managers, the PLX request takes effect and visible clients are checked
    // again: BRAVO's wrong answer ends it with fsdc_ManagerWrongPassword in fscp_ExtraDel, while
    // ALPHA stays.
    f_Host.EnabledManagers = 7;
    Push(snc_ChannelNetworkManagerMode, nullptr, smm_PLX);
    Cycle();
    EXPECT_EQ(Net().ManagerMode(), smm_PLX);
    EXPECT_FALSE(approved->Terminated());
    EXPECT_TRUE(unknown->Terminated());
    EXPECT_EQ(unknown->DisconnectCauseRL(), fsdc_ManagerWrongPassword);
    EXPECT_EQ(unknown->Place(), fscp_ExtraDel);
}

} // namespace
} // namespace plx::test
