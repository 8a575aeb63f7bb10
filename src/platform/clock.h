// Monotonic millisecond tick counter and the wall clocks.
//
// Every piece of TTick32 logic in the server takes its tick from
// plxGetTick32(), which reads the process-wide tick source. Tests replace the
// source with a manual one (TManualTickSource) to drive time, including the
// 32-bit wrap, without sleeping. Elapsed time is always the unsigned
// difference of two ticks, so the wrap is harmless.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace plx {

using TTick32 = std::uint32_t;

// A time-out of this value never expires; a time-out of 0 has expired.
inline constexpr TTick32 kTickInfinite = 0xFFFFFFFFu;

// Elapsed milliseconds from `since` to `now`, wrap-safe.
inline TTick32 TickElapsed(TTick32 now, TTick32 since) {
    return now - since;
}

class TTickSource {
public:
    virtual ~TTickSource() = default;
    virtual TTick32 Now() = 0;
};

// The real source: CLOCK_MONOTONIC in milliseconds, truncated to 32 bits.
class TMonotonicTickSource final : public TTickSource {
public:
    TTick32 Now() override;
};

// A source whose value only moves when told. Safe to read from any thread.
class TManualTickSource final : public TTickSource {
public:
    explicit TManualTickSource(TTick32 start = 0) : f_Now(start) {}
    TTick32 Now() override { return f_Now.load(std::memory_order_acquire); }
    void Set(TTick32 v) { f_Now.store(v, std::memory_order_release); }
    void Advance(TTick32 ms) { f_Now.fetch_add(ms, std::memory_order_acq_rel); }

private:
    std::atomic<TTick32> f_Now;
};

// The current tick of the installed source.
TTick32 plxGetTick32();

// Installs `src` as the process-wide source (nullptr restores the real one).
// The caller keeps ownership and must keep it alive while installed. Meant for
// tests; install before starting threads that read ticks.
void plxSetTickSource(TTickSource* src);

// Scoped installation of a tick source for a test.
class TScopedTickSource {
public:
    explicit TScopedTickSource(TTickSource* src) { plxSetTickSource(src); }
    ~TScopedTickSource() { plxSetTickSource(nullptr); }
    TScopedTickSource(const TScopedTickSource&) = delete;
    TScopedTickSource& operator=(const TScopedTickSource&) = delete;
};

// Signed 64-bit seconds since 1970-01-01 UTC.
std::int64_t plxUnixTimeNow();
// The same clock in milliseconds.
std::int64_t plxUnixTimeMsNow();

// Local time as "YYYY-MM-DD hh:mm:ss.mmm" (23 characters), the log prefix
// without its ": " separator.
std::string plxLocalTimeStamp();

} // namespace plx
