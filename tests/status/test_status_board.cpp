// The status board: snapshots are built only while somebody asked within
// the demand window, at most every 500 ms, and the HTTP side takes the
// published one without touching the timer thread's state.
#include <gtest/gtest.h>

#include <span>

#include "networks/last_heard.h"
#include "platform/clock.h"
#include "service/status_feed.h"
#include "status/status_snapshot.h"

namespace plx {
namespace {

class StatusBoard : public ::testing::Test {
protected:
    // The manual tick source starts at 1000. f_Scope is declared between it and f_Board, so it is
    // built before the board and destroyed after it.
    TManualTickSource f_Ticks{1000};
    TScopedTickSource f_Scope{&f_Ticks};
    TPLXStatusBoard f_Board{TPLXStatusServerInfo{}};

    // One timer pass at the current tick with no networks.
    void Pass() {
        // The builder makes a snapshot with no networks and live values {7, 3}, which the demand
        // test reads back as uptime 7 s and 3 connections.
        f_Board.tmPass(f_Ticks.Now(), [&](std::int64_t aUnixMs) {
            return tmBuildStatusSnapshot(f_Board.Server(), std::span<TPLXServNetwork* const>(),
                                         {7, 3}, f_Ticks.Now(), aUnixMs);
        });
    }
};

TEST_F(StatusBoard, NothingIsBuiltUntilSomebodyAsks) {
    // Ten passes 100 ms apart without any NoteDemand build nothing.
    for (int i = 0; i < 10; ++i) {
        Pass();
        f_Ticks.Advance(100);
    }
    EXPECT_EQ(f_Board.Latest(), nullptr);
    EXPECT_FALSE(f_Board.tmDue(f_Ticks.Now()));
}

TEST_F(StatusBoard, DemandBuildsAtTheNextPassThenAtMostEveryHalfSecond) {
    f_Board.NoteDemand();
    ASSERT_TRUE(f_Board.tmDue(f_Ticks.Now()));
    Pass();
    const auto first = f_Board.Latest();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Live.UptimeSeconds, 7u);
    EXPECT_EQ(first->Live.Connections, 3);
    // BuiltTick is the tick of the building pass, here the fixture's start of 1000.
    EXPECT_EQ(first->BuiltTick, 1000u);

    // One millisecond short of kPLXStatusMinPeriodMs a pass keeps the old snapshot, even with
    // fresh demand. The next millisecond reaches the period and rebuilds.
    f_Ticks.Advance(kPLXStatusMinPeriodMs - 1);
    f_Board.NoteDemand();
    Pass();
    EXPECT_EQ(f_Board.Latest(), first) << "rebuilt before the minimum period";

    f_Ticks.Advance(1);
    Pass();
    EXPECT_NE(f_Board.Latest(), first);
}

TEST_F(StatusBoard, BuildingStopsOnceTheDemandWindowHasPassed) {
    f_Board.NoteDemand();
    Pass();
    // Measured from the demand at tick 1000, the board is still due exactly at the end of the
    // window and no longer due one millisecond later.
    f_Ticks.Advance(kPLXStatusDemandWindowMs);
    EXPECT_TRUE(f_Board.tmDue(f_Ticks.Now()));
    f_Ticks.Advance(1);
    EXPECT_FALSE(f_Board.tmDue(f_Ticks.Now()));
}

TEST_F(StatusBoard, DemandNotedAfterThePassReadItsTickCountsAsRecent) {
    const TTick32 passTick = f_Ticks.Now();
    f_Ticks.Advance(50);
    f_Board.NoteDemand();
    // Demand noted at 1050 against a pass tick of 1000 is newer than the tick. It still counts as
    // recent rather than as a huge unsigned age.
    EXPECT_TRUE(f_Board.tmDue(passTick));
}

TEST_F(StatusBoard, WindowWorksAcrossTheTickWrap) {
    // Building at 0xFFFFFF00 and checking one minimum period later straddles 2^32, so the age must
    // be taken modulo the 32-bit tick range.
    f_Ticks.Set(0xFFFFFF00u);
    f_Board.NoteDemand();
    Pass();
    f_Ticks.Advance(kPLXStatusMinPeriodMs); // wraps past zero
    EXPECT_TRUE(f_Board.tmDue(f_Ticks.Now()));
}

TEST_F(StatusBoard, FreshReturnsAFreshSnapshotAtOnceAndAStaleOneAfterItsWait) {
    f_Board.NoteDemand();
    Pass();
    const auto built = f_Board.Latest();
    EXPECT_EQ(f_Board.Fresh(1000, 0), built);
    // Older than asked and nobody builds a newer one: after the wait the
    // stale one is returned rather than nothing.
    f_Ticks.Advance(5000);
    EXPECT_EQ(f_Board.Fresh(1000, 0), built);
}

TEST(StatusSnapshot, AnEnabledManagerIsOnlineWhileItsLinkIs) {
    TPLXStatusServerInfo server;
    server.Managers = {{0, true, "a.example.org", 1, "offline"},
                       {1, true, "b.example.org", 2, "offline"},
                       {2, false, "c.example.org", 3, "disabled"}};
    TPLXStatusLive live;
    // Bits are indexed by manager: bits 0 and 2 are set. Manager 0 is online, manager 1 has no bit
    // and stays offline, and manager 2 has its bit but is disabled.
    live.ManagersOnlineMask = 0x1 | 0x4;
    const auto snap =
        tmBuildStatusSnapshot(server, std::span<TPLXServNetwork* const>(), live, 1000, 0);
    ASSERT_EQ(snap->Server.Managers.size(), 3u);
    EXPECT_EQ(snap->Server.Managers[0].State, "online");
    EXPECT_EQ(snap->Server.Managers[1].State, "offline");
    EXPECT_EQ(snap->Server.Managers[2].State, "disabled") << "a disabled manager stays disabled";
}

TEST(StatusSnapshot, TheServerWideLastHeardIsCopiedNewestFirstWithItsFlags) {
    // With room for two entries, adding three drops "old", and the snapshot lists the rest newest
    // first.
    TPLXLastHeard heard(2);
    const auto entry = [](std::string aCallsign, TPLXTxEnd aEnd, TPLXSVCDisconnectCause aCause) {
        TPLXHeardEntry e;
        e.Callsign = std::move(aCallsign);
        e.Network = "Net01";
        e.Frames = 7;
        e.DurationMs = 1400;
        e.End = aEnd;
        e.Cause = aCause;
        return e;
    };
    heard.Add(entry("old", TPLXTxEnd::Released, fsdc_DisconnectWithoutAuth));
    heard.Add(entry("cut", TPLXTxEnd::SpeechLimit, fsdc_DisconnectWithoutAuth));
    heard.Add(entry("gone", TPLXTxEnd::Disconnected, fsdc_TxTempViolation));
    const auto snap = tmBuildStatusSnapshot(
        TPLXStatusServerInfo{}, std::span<TPLXServNetwork* const>(), {}, 1000, 0, &heard);
    ASSERT_EQ(snap->LastHeard.size(), 2u);
    EXPECT_EQ(snap->LastHeard[0].Callsign, "gone");
    EXPECT_EQ(snap->LastHeard[0].End, "disconnected");
    EXPECT_TRUE(snap->LastHeard[0].CutOff);
    EXPECT_EQ(snap->LastHeard[0].Cause, "DISCONNECT_TX_TEMP_VIOLATION");
    EXPECT_EQ(snap->LastHeard[1].Callsign, "cut");
    EXPECT_EQ(snap->LastHeard[1].End, "speech_limit");
    EXPECT_TRUE(snap->LastHeard[1].CutOff);
    // The cause text is expected only for a disconnected end, so "cut" has none although a cause
    // was stored.
    EXPECT_EQ(snap->LastHeard[1].Cause, "");
    EXPECT_EQ(snap->LastHeard[1].Frames, 7u);
    EXPECT_EQ(snap->LastHeard[1].DurationMs, 1400);
}

} // namespace
} // namespace plx
