// Watchdog pacing: pets at half the interval, across the tick wrap, and never
// without an interval.
#include "platform/service_notify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plx {
namespace {

class TRecordingNotifier final : public TPLXServiceNotifier {
public:
    void Notify(std::string_view aState) override { Sent.emplace_back(aState); }
    std::vector<std::string> Sent;
};

struct PacerCase {
    const char* Name;
    TTick32 IntervalMs;
    TTick32 Start;
    std::vector<TTick32> Steps; // ticks advanced before each Pet after the first
    int Expected;               // pets sent in all
};

class WatchdogPacer : public testing::TestWithParam<PacerCase> {};

TEST_P(WatchdogPacer, PetsAtHalfTheInterval) {
    const PacerCase& c = GetParam();
    TRecordingNotifier notifier;
    TPLXWatchdogPacer pacer(notifier, c.IntervalMs);
    TTick32 now = c.Start;
    pacer.Pet(now);
    for (TTick32 step : c.Steps) {
        now += step;
        pacer.Pet(now);
    }
    EXPECT_EQ(static_cast<int>(notifier.Sent.size()), c.Expected);
    for (const std::string& s : notifier.Sent) {
        EXPECT_EQ(s, "WATCHDOG=1");
    }
}

void PrintTo(const PacerCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchdogPacer,
                         testing::Values(
                             // 100 ms passes against a 1 s watchdog: the first pass, then every
                             // fifth.
                             PacerCase{"TimerPasses", 1000, 5, std::vector<TTick32>(10, 100), 3},
                             PacerCase{"JustBelowHalf", 1000, 0, {499}, 1},
                             PacerCase{"ExactlyHalf", 1000, 0, {500}, 2},
                             PacerCase{"LatePass", 1000, 0, {900, 100}, 2},
                             PacerCase{"AcrossTheWrap", 1000, 0xFFFFFF00u, {300, 300}, 2},
                             PacerCase{"NoWatchdog", 0, 0, std::vector<TTick32>(5, 10000), 0},
                             PacerCase{"TinyInterval", 1, 0, {0, 1, 1}, 4}),
                         [](const testing::TestParamInfo<PacerCase>& aInfo) {
                             return std::string(aInfo.param.Name);
                         });

} // namespace
} // namespace plx
