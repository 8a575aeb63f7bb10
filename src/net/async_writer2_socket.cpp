// Buffer management and non-blocking sends of the asynchronous socket writers.
#include "net/async_writer2_socket.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/sockets.h"
#include "status/status_counters.h"

namespace plx {

namespace {

// Requested sizes below this are raised to it in the constructor, so a buffer never starts smaller
// than 256 bytes.
constexpr std::int32_t kMinCapacity = 256;
// The largest multiple of 128 that fits in an int32, so every value RoundUp128 returns can be
// narrowed without loss.
constexpr std::int64_t kMaxCapacity = std::numeric_limits<std::int32_t>::max() / 128 * 128;

} // namespace

// --- shared buffer ------------------------------------------------------------

std::int32_t TAsyncWriter2SocketBase::RoundUp128(std::int64_t aValue) {
    // Rounds up to the next multiple of 128 in 64 bits, so sums near the int32 limit cannot wrap:
    // 300 becomes 384 and 256 stays 256. Results above kMaxCapacity throw instead of being
    // narrowed.
    const std::int64_t rounded = (aValue + 127) / 128 * 128;
    if (rounded > kMaxCapacity)
        throw std::length_error("TAsyncWriter2Socket: output buffer over limit");
    return static_cast<std::int32_t>(rounded);
}

TAsyncWriter2SocketBase::TAsyncWriter2SocketBase(std::int32_t aLinearBufSize) {
    // Example: a request of 100 gives 256, and 1000 gives 1024. The buffer keeps Prev + Busy +
    // Free == Total: f_S..f_T were already sent (f_Prev), f_T..f_H wait to be sent (f_Busy), and
    // f_H..end is free.
    f_Total = RoundUp128(std::max(aLinearBufSize, kMinCapacity));
    f_S = new char[static_cast<std::size_t>(f_Total)];
    f_T = f_S;
    f_H = f_S;
    f_Free = f_Total;
}

TAsyncWriter2SocketBase::~TAsyncWriter2SocketBase() {
    delete[] f_S;
}

TSocketIoResult TAsyncWriter2SocketBase::SendToSocket(const char* aData, std::int32_t aLen) {
    std::size_t sent = 0;
    // Never waits. Bytes accepted before an error are still counted in the outgoing totals.
    const int err = sockets::Send(f_Socket, aData, static_cast<std::size_t>(aLen), sent,
                                  sockets::TSockWait::sw_Never);
    PLXCountBytesOut(static_cast<std::int64_t>(sent));
    return {static_cast<std::int64_t>(sent), err};
}

TAsyncWriter2State TAsyncWriter2SocketBase::StateNoLock() const {
    // Reads fields without locking; the thread-safe writer calls it under f_CritA.
    return {f_Prev, f_Busy.load(), f_Free, f_Total, f_LeftAfterFlush.load()};
}

void TAsyncWriter2SocketBase::ClearNoLock() {
    // Drops unsent data but keeps the current capacity.
    f_T = f_S;
    f_H = f_S;
    f_Free = f_Total;
    f_Busy = 0;
    f_Prev = 0;
    f_LeftAfterFlush = 0;
    f_NeedWaitForWrite = false;
}

// Copies only the unsent bytes to the start of the new block, so f_Prev restarts at 0. Callers
// pass a capacity of at least f_Busy: growth adds aLen to the total, and shrinking happens only
// when the half is above the bytes left.
void TAsyncWriter2SocketBase::ReallocateNoLock(std::int32_t aCapacity) {
    const std::int32_t busy = f_Busy.load();
    char* fresh = new char[static_cast<std::size_t>(aCapacity)];
    if (busy > 0)
        std::memcpy(fresh, f_T, static_cast<std::size_t>(busy));
    delete[] f_S;
    f_S = fresh;
    f_T = fresh;
    f_H = fresh + busy;
    f_Prev = 0;
    f_Free = aCapacity - busy;
    f_Total = aCapacity;
}

bool TAsyncWriter2SocketBase::PutDataNoLock(const void* aPtr, std::int32_t aLen) {
    if (aPtr == nullptr)
        throw std::invalid_argument("TAsyncWriter2Socket.PutData: no data");
    bool grown = false;
    // There are three cases. If the data fits after f_H it is appended. If it fits once the sent
    // prefix (f_Prev) is reclaimed, the pending bytes are compacted to the start. Otherwise the
    // buffer grows to 1.5 times the total plus aLen. Example: Total 256, busy 200, Free 56, Prev 0
    // and aLen 100 give need 356, then 534, rounded to 640; Free ends at 640 - 200 - 100 = 340.
    if (aLen > f_Free) {
        const std::int32_t busy = f_Busy.load();
        if (std::int64_t{aLen} > std::int64_t{f_Prev} + f_Free) {
            const std::int64_t need = std::int64_t{f_Total} + aLen;
            ReallocateNoLock(RoundUp128(need + need / 2));
            grown = true;
        } else {
            // memmove, because the pending bytes and their new place can overlap.
            std::memmove(f_S, f_T, static_cast<std::size_t>(busy));
            f_T = f_S;
            f_H = f_S + busy;
            f_Free += f_Prev;
            f_Prev = 0;
        }
    }
    std::memcpy(f_H, aPtr, static_cast<std::size_t>(aLen));
    f_H += aLen;
    f_Free -= aLen;
    // f_Busy is atomic because Flush reads it before taking the lock.
    f_Busy.fetch_add(aLen);
    return grown;
}

// Returns -1 on a socket error (code and text kept for RaiseFlushError), 0 when nothing went out
// (would-block or an empty buffer), and otherwise the byte count. f_NeedWaitForWrite stays set
// while bytes remain.
std::int64_t TAsyncWriter2SocketBase::SendNoLock() {
    const std::int32_t busy = f_Busy.load();
    if (busy == 0) {
        f_NeedWaitForWrite = false;
        return 0;
    }
    const TSocketIoResult r = SendToSocket(f_T, busy);
    if (r.error != 0 && !sockets::IsWouldBlock(r.error)) {
        f_SocketErrorCode = r.error;
        f_ErrorDesc = sockets::ErrorText(r.error);
        return -1;
    }
    if (r.error == 0 && (r.count < 0 || r.count > busy))
        throw std::runtime_error("TAsyncWriter2Socket: send count out of range");
    f_SocketErrorCode = 0;
    // A would-block counts as zero bytes sent, not as a failure.
    const auto sent = static_cast<std::int32_t>(r.error == 0 ? r.count : 0);
    f_NeedWaitForWrite = sent < busy;
    if (sent == 0) {
        f_LeftAfterFlush = busy;
        return 0;
    }
    const std::int32_t left = busy - sent;
    f_Busy = left;
    f_LeftAfterFlush = left;
    if (left > 0) {
        f_T += sent;
        f_Prev += sent;
    } else {
        // Once everything is sent the pointers return to the start, so later puts use the whole
        // buffer without compacting.
        f_T = f_S;
        f_H = f_S;
        f_Prev = 0;
        f_Free = f_Total;
    }
    return sent;
}

void TAsyncWriter2SocketBase::RaiseFlushError() const {
    throw std::runtime_error(f_ErrorDesc);
}

// --- single-thread writer -----------------------------------------------------

void TAsyncWriter2SocketThreadUnSafe::PutData(const void* aPtr, std::int32_t aLen) {
    // Zero or negative lengths are ignored before the null-pointer check, so (nullptr, 0) is
    // accepted.
    if (aLen <= 0)
        return;
    PutDataNoLock(aPtr, aLen);
}

void TAsyncWriter2SocketThreadUnSafe::PutStrA(std::string_view StrA) {
    // Checked before narrowing to int32, so an over-long string cannot wrap into a small or
    // negative length.
    if (StrA.size() > static_cast<std::size_t>(kMaxCapacity))
        throw std::length_error("TAsyncWriter2Socket.PutStrA: string over limit");
    PutData(StrA.data(), static_cast<std::int32_t>(StrA.size()));
}

bool TAsyncWriter2SocketThreadUnSafe::Flush() {
    if (f_Busy.load() == 0) {
        f_NeedWaitForWrite = false;
        return true;
    }
    // Is false only on a socket error; a partial send or a would-block still returns true.
    return SendNoLock() >= 0;
}

void TAsyncWriter2SocketThreadUnSafe::FlushExc() {
    if (!Flush())
        RaiseFlushError();
}

// --- thread-safe writer -------------------------------------------------------

TAsyncWriter2SocketThreadSafe::TAsyncWriter2SocketThreadSafe(std::int32_t aLinearBufSize)
    : TAsyncWriter2SocketBase(aLinearBufSize), f_Min(f_Total) {}

void TAsyncWriter2SocketThreadSafe::Clear() {
    std::lock_guard<std::mutex> lock(f_CritA);
    ClearNoLock();
    f_SmartCounter = 0;
}

void TAsyncWriter2SocketThreadSafe::PutData(const void* aPtr, std::int32_t aLen) {
    if (aLen <= 0)
        return;
    std::lock_guard<std::mutex> lock(f_CritA);
    // A growth restarts the shrink count, so flushes counted before the growth do not shrink the
    // new buffer.
    if (PutDataNoLock(aPtr, aLen))
        f_SmartCounter = 0;
}

void TAsyncWriter2SocketThreadSafe::PutStrA(std::string_view StrA) {
    if (StrA.size() > static_cast<std::size_t>(kMaxCapacity))
        throw std::length_error("TAsyncWriter2Socket.PutStrA: string over limit");
    PutData(StrA.data(), static_cast<std::int32_t>(StrA.size()));
}

bool TAsyncWriter2SocketThreadSafe::Flush() {
    // Fast path without the lock, using the atomic f_Busy.
    if (f_Busy.load() == 0) {
        f_NeedWaitForWrite = false;
        return true;
    }
    std::lock_guard<std::mutex> lock(f_CritA);
    const std::int64_t sent = SendNoLock();
    if (sent < 0)
        return false;
    // Only flushes that actually sent bytes count towards a shrink.
    if (sent > 0)
        CountTowardsShrinkNoLock();
    return true;
}

void TAsyncWriter2SocketThreadSafe::FlushExc() {
    if (!Flush())
        RaiseFlushError();
}

// Halves the buffer after kShrinkAfterFlushes counted flushes in a row in which the half is larger
// than both the bytes left and f_Min (the starting capacity); any other flush restarts the count.
// Example: Total 2048 and f_Min 256 give a half of 1024, which is used once enough flushes leave
// under 1024 bytes. A buffer is therefore never shrunk to f_Min or below.
void TAsyncWriter2SocketThreadSafe::CountTowardsShrinkNoLock() {
    const std::int32_t half = RoundUp128(f_Total / 2);
    const std::int32_t left = f_Busy.load();
    if (half <= left || half <= f_Min) {
        f_SmartCounter = 0;
        return;
    }
    if (++f_SmartCounter < kShrinkAfterFlushes)
        return;
    ReallocateNoLock(half);
    f_SmartCounter = 0;
}

std::int32_t TAsyncWriter2SocketThreadSafe::Total() const {
    std::lock_guard<std::mutex> lock(f_CritA);
    return f_Total;
}

std::int32_t TAsyncWriter2SocketThreadSafe::SmartCounter() const {
    std::lock_guard<std::mutex> lock(f_CritA);
    return f_SmartCounter;
}

TAsyncWriter2State TAsyncWriter2SocketThreadSafe::State() const {
    std::lock_guard<std::mutex> lock(f_CritA);
    return StateNoLock();
}

} // namespace plx
