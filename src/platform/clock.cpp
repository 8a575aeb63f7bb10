// Tick counter and clocks on CLOCK_MONOTONIC / CLOCK_REALTIME.
#include "platform/clock.h"

#include <cstdio>
#include <ctime>

namespace plx {

namespace {
// The real source is the default, and plxSetTickSource falls back to it on null, so g_TickSource
// never holds null.
TMonotonicTickSource g_RealTicks;
std::atomic<TTickSource*> g_TickSource{&g_RealTicks};
} // namespace

TTick32 TMonotonicTickSource::Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Milliseconds are counted in 64 bits, then cut to the low 32 bits, so the tick wraps about
    // every 49.7 days; TickElapsed absorbs that wrap.
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<TTick32>(ms);
}

TTick32 plxGetTick32() {
    // The acquire load pairs with the release store in plxSetTickSource, so a newly installed
    // source is seen fully built.
    return g_TickSource.load(std::memory_order_acquire)->Now();
}

void plxSetTickSource(TTickSource* src) {
    g_TickSource.store(src ? src : &g_RealTicks, std::memory_order_release);
}

std::int64_t plxUnixTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
}

std::int64_t plxUnixTimeMsNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string plxLocalTimeStamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    // localtime_r fills the caller's tm, so threads stamping log lines at once share no static
    // buffer.
    localtime_r(&ts.tv_sec, &local);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000000));
    return buf;
}

} // namespace plx
