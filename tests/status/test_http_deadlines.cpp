// The whole-request deadlines of the HTTP server's connections, driven by
// ticks: when a connection's request runs past the limit, what restarts the
// clock, what exempts it, and the wrap of the 32-bit tick.
#include "status/http_deadlines.h"

#include <gtest/gtest.h>

#include <vector>

namespace plx {
namespace {

// Length of the whole-request limit, in ticks: a connection opened at 1000 is cut at 4000 and not
// at 3999.
constexpr TTick32 kLimit = 3000;

// One step: an event on connection 1 (socket 11) at a tick, then the
// sockets expected to expire at a later tick.
enum class TEvent { Opened, Answered, ExemptOn, ExemptOff, Closed, Nothing };

// For Nothing, At is not read; Expired is what Expired(CheckAt) must return after the event.
struct TStep {
    TEvent Event;
    TTick32 At;
    TTick32 CheckAt;
    std::vector<TSocketHandle> Expired;
};

struct TCase {
    const char* Name;
    TTick32 Start; // tick of the opening
    std::vector<TStep> Steps;
};

// Every event concerns connection 1; only Opened names its socket, 11, and Closed takes no tick.
void Apply(TPLXHttpDeadlines& aDeadlines, TEvent aEvent, TTick32 aAt) {
    switch (aEvent) {
    case TEvent::Opened:
        aDeadlines.Opened(1, 11, aAt);
        break;
    case TEvent::Answered:
        aDeadlines.Answered(1, aAt);
        break;
    case TEvent::ExemptOn:
        aDeadlines.Exempt(1, true, aAt);
        break;
    case TEvent::ExemptOff:
        aDeadlines.Exempt(1, false, aAt);
        break;
    case TEvent::Closed:
        aDeadlines.Closed(1);
        break;
    case TEvent::Nothing:
        break;
    }
}

const std::vector<TSocketHandle> kNone;
const std::vector<TSocketHandle> kCut = {11};

TEST(HttpDeadlines, RequestsAreCutAtTheLimitCountedFromWhenTheyCouldStart) {
    const TCase cases[] = {
        {"within the limit", 1000, {{TEvent::Nothing, 0, 3999, kNone}}},
        {"at the limit", 1000, {{TEvent::Nothing, 0, 4000, kCut}}},
        {"cut once only",
         1000,
         {{TEvent::Nothing, 0, 4000, kCut}, {TEvent::Nothing, 0, 9000, kNone}}},
        {"an answer restarts the clock",
         1000,
         {{TEvent::Answered, 3500, 6499, kNone}, {TEvent::Nothing, 0, 6500, kCut}}},
        {"exempt while parked or streaming", 1000, {{TEvent::ExemptOn, 2000, 60000, kNone}}},
        {"the clock restarts when the exemption ends",
         1000,
         {{TEvent::ExemptOn, 2000, 50000, kNone},
          {TEvent::ExemptOff, 50000, 52999, kNone},
          {TEvent::Nothing, 0, 53000, kCut}}},
        {"an answer ends the exemption",
         1000,
         {{TEvent::ExemptOn, 2000, 9000, kNone}, {TEvent::Answered, 9000, 12000, kCut}}},
        {"a closed connection is forgotten", 1000, {{TEvent::Closed, 2000, 9000, kNone}}},
        {"across the wrap of the tick",
         0xFFFFF000u,
         {{TEvent::Nothing, 0, 0xFFFFF000u + 2999, kNone},
          {TEvent::Nothing, 0, 0xFFFFF000u + 3000, kCut}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh object per case, so no deadline or earlier cut carries into the next case.
        TPLXHttpDeadlines deadlines(kLimit);
        deadlines.Opened(1, 11, c.Start);
        for (const TStep& step : c.Steps) {
            Apply(deadlines, step.Event, step.At);
            // Checks run in step order, so "cut once only" shows that a socket already reported at
            // 4000 is not reported again at 9000.
            EXPECT_EQ(deadlines.Expired(step.CheckAt), step.Expired) << "at " << step.CheckAt;
        }
    }
}

// Deadlines here are 0+3000, 1000+3000 and 2000+3000; the answer at 3500 moves connection 2 to
// 6500, so at 5000 only socket 13 is due.
TEST(HttpDeadlines, EachConnectionKeepsItsOwnClock) {
    TPLXHttpDeadlines deadlines(kLimit);
    deadlines.Opened(1, 11, 0);
    deadlines.Opened(2, 12, 1000);
    deadlines.Opened(3, 13, 2000);
    // A connection whose socket was reported still counts until Closed, so the count falls from 3
    // to 2 only when connection 1 closes.
    EXPECT_EQ(deadlines.Count(), 3u);
    EXPECT_EQ(deadlines.Expired(3000), kCut);
    deadlines.Answered(2, 3500);
    EXPECT_EQ(deadlines.Expired(5000), std::vector<TSocketHandle>{13});
    EXPECT_EQ(deadlines.Expired(6500), std::vector<TSocketHandle>{12});
    deadlines.Closed(1);
    EXPECT_EQ(deadlines.Count(), 2u);
}

} // namespace
} // namespace plx
