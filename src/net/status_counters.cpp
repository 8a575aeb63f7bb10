// The process-wide status counters and their hooks.
#include "net/status_counters.h"

namespace plx {

namespace {

void Add(TPLXStatusCounters::TCounter& aCounter, std::uint64_t aValue) {
    aCounter.fetch_add(aValue, std::memory_order_relaxed);
}

// A cause outside the table counts as an internal error rather than writing
// past the array.
std::size_t CauseIndex(TPLXSVCDisconnectCause aCause) {
    const auto index = static_cast<std::size_t>(aCause);
    return index < kPLXDisconnectCauseCount ? index
                                            : static_cast<std::size_t>(fsdc_ServInternalError);
}

} // namespace

TPLXStatusCounters& PLXStatusCounters() {
    // A function-local static, so the counters are built once on first use, and that first
    // construction is thread-safe from C++11 on.
    static TPLXStatusCounters counters;
    return counters;
}

void PLXCountConnectionAccepted() {
    Add(PLXStatusCounters().ConnectionsAccepted, 1);
}

void PLXCountLogin(bool aAccepted, TPLXSVCDisconnectCause aRefusalCause) {
    TPLXStatusCounters& c = PLXStatusCounters();
    // An accepted login ignores aRefusalCause; a refused one counts under its cause's slot.
    Add(aAccepted ? c.LoginsAccepted : c.LoginsRefused[CauseIndex(aRefusalCause)], 1);
}

void PLXCountDisconnection(TPLXSVCDisconnectCause aCause) {
    Add(PLXStatusCounters().Disconnections[CauseIndex(aCause)], 1);
}

void PLXCountFrameRelayed() {
    Add(PLXStatusCounters().FramesRelayed, 1);
}

void PLXCountBytesIn(std::int64_t aBytes) {
    // Zero and negative counts, such as a -1 error result, are skipped so that the cast to
    // unsigned never wraps to a huge value.
    if (aBytes > 0)
        Add(PLXStatusCounters().BytesIn, static_cast<std::uint64_t>(aBytes));
}

void PLXCountBytesOut(std::int64_t aBytes) {
    // Same guard as BytesIn.
    if (aBytes > 0)
        Add(PLXStatusCounters().BytesOut, static_cast<std::uint64_t>(aBytes));
}

void PLXCountOutputDrop() {
    Add(PLXStatusCounters().OutputDrops, 1);
}

void PLXCountCommandAnswerDropped() {
    Add(PLXStatusCounters().CommandAnswersDropped, 1);
}

void PLXCountListBytes(std::uint64_t aBytes) {
    Add(PLXStatusCounters().ListBytesSent, aBytes);
}

void PLXCountTimerPass(std::uint64_t aMicros) {
    TPLXStatusCounters& c = PLXStatusCounters();
    // Passes and total grow together, so readers can take the mean: 4 passes totalling 2000 micros
    // give 500 each. Last is overwritten on every pass.
    Add(c.TimerPasses, 1);
    Add(c.TimerPassMicrosTotal, aMicros);
    c.TimerPassMicrosLast.store(aMicros, std::memory_order_relaxed);
    // Only the timer thread writes the maximum, so load and store suffice.
    if (aMicros > c.TimerPassMicrosMax.load(std::memory_order_relaxed))
        c.TimerPassMicrosMax.store(aMicros, std::memory_order_relaxed);
}

} // namespace plx
