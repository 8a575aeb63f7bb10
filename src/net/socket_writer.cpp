// Buffer management and non-blocking sends of the asynchronous socket writers.
#include "net/socket_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <sys/uio.h>

#include "net/status_counters.h"
#include "platform/sockets.h"

namespace plx {

namespace {

constexpr std::int32_t kMinCapacity = 256;
// This is the largest multiple of 128 that fits in int32. Every capacity RoundUp128 returns is
// therefore a valid int32.
constexpr std::int64_t kMaxCapacity = std::numeric_limits<std::int32_t>::max() / 128 * 128;
// Pieces of one gathered send; the rest waits for the next send.
constexpr int kMaxPiecesPerSend = 64;

// Total queued bytes can pass int32 once shared buffers are queued. The int32 counters report
// INT32_MAX then.
std::int32_t ClampToInt32(std::int64_t aValue) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(aValue, std::numeric_limits<std::int32_t>::max()));
}

} // namespace

// --- shared buffer ------------------------------------------------------------

std::int32_t TAsyncWriter2SocketBase::RoundUp128(std::int64_t aValue) {
    // Rounds up to the next multiple of 128. For example, 300 gives 427 / 128 = 3, and 3 * 128 =
    // 384.
    const std::int64_t rounded = (aValue + 127) / 128 * 128;
    if (rounded > kMaxCapacity)
        throw std::length_error("TAsyncWriter2Socket: output buffer over limit");
    return static_cast<std::int32_t>(rounded);
}

TAsyncWriter2SocketBase::TAsyncWriter2SocketBase(std::int32_t aLinearBufSize) {
    // Requests below kMinCapacity are raised to it: asking for 100 gives 256, and 1000 gives 1024.
    f_Total = RoundUp128(std::max(aLinearBufSize, kMinCapacity));
    f_S = new char[static_cast<std::size_t>(f_Total)];
    f_T = f_S;
    f_H = f_S;
    f_Free = f_Total;
}

TAsyncWriter2SocketBase::~TAsyncWriter2SocketBase() {
    delete[] f_S;
}

// The send never waits. Bytes taken by a partial send are counted too.
TSocketIoResult TAsyncWriter2SocketBase::SendToSocket(const char* aData, std::int32_t aLen) {
    std::size_t sent = 0;
    const int err = sockets::Send(f_Socket, aData, static_cast<std::size_t>(aLen), sent,
                                  sockets::TSockWait::sw_Never);
    PLXCountBytesOut(static_cast<std::int64_t>(sent));
    return {static_cast<std::int64_t>(sent), err};
}

TSocketIoResult TAsyncWriter2SocketBase::SendVToSocket(const struct iovec* aPieces, int aCount) {
    std::size_t sent = 0;
    const int err = sockets::SendV(f_Socket, aPieces, aCount, sent);
    PLXCountBytesOut(static_cast<std::int64_t>(sent));
    return {static_cast<std::int64_t>(sent), err};
}

TAsyncWriter2State TAsyncWriter2SocketBase::StateNoLock() const {
    return {f_Prev, f_LinBusy, f_Free, f_Total, f_LeftAfterFlush.load(), f_SharedBusy};
}

void TAsyncWriter2SocketBase::ClearChainNoLock() {
    f_Chain.clear();
    f_ChainHead = 0;
    f_SharedBusy = 0;
}

void TAsyncWriter2SocketBase::ClearNoLock() {
    ClearChainNoLock();
    f_T = f_S;
    f_H = f_S;
    f_Free = f_Total;
    f_LinBusy = 0;
    f_Busy = 0;
    f_Prev = 0;
    f_LeftAfterFlush = 0;
    f_NeedWaitForWrite = false;
}

// Only the unsent bytes from f_T are copied, to the start of the new block, so the consumed front
// (f_Prev) is gone. Both callers pass a capacity above f_LinBusy.
void TAsyncWriter2SocketBase::ReallocateNoLock(std::int32_t aCapacity) {
    const std::int32_t busy = f_LinBusy;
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

// Returns true when the buffer grew. The thread-safe callers then restart the shrink count.
bool TAsyncWriter2SocketBase::PutDataNoLock(const void* aPtr, std::int32_t aLen) {
    if (aPtr == nullptr)
        throw std::invalid_argument("TAsyncWriter2Socket.PutData: no data");
    bool grown = false;
    // There are three cases. The bytes may fit in the free tail. They may fit once the consumed
    // front (f_Prev) is reclaimed by moving the unsent bytes down. Otherwise the buffer grows to
    // 1.5 × (total + len), rounded. For example, total 256, f_Prev 0, f_Free 56 and len 100 give
    // need 356, then 534, then 640.
    if (aLen > f_Free) {
        const std::int32_t busy = f_LinBusy;
        if (std::int64_t{aLen} > std::int64_t{f_Prev} + f_Free) {
            const std::int64_t need = std::int64_t{f_Total} + aLen;
            ReallocateNoLock(RoundUp128(need + need / 2));
            grown = true;
        } else {
            // memmove is used because the source and target ranges can overlap.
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
    f_LinBusy += aLen;
    // The chain fixes the stream order only while it holds pieces. New own bytes join a trailing
    // own piece, which is contiguous in the linear buffer, or start a new piece after a shared
    // one.
    if (f_ChainHead < f_Chain.size()) {
        TChainPiece& last = f_Chain.back();
        if (last.Buffer.Empty())
            last.Len += aLen;
        else
            f_Chain.push_back({TSharedBuffer(), 0, aLen});
    }
    // f_Busy is atomic because the thread-safe Flush reads it before taking the lock.
    f_Busy.fetch_add(aLen);
    return grown;
}

void TAsyncWriter2SocketBase::PutSharedNoLock(const TSharedBuffer& aBuffer, std::int32_t aOffset,
                                              TSharedKind aKind) {
    // An offset equal to the size leaves nothing to queue.
    if (aBuffer.Empty() || aOffset < 0 || static_cast<std::size_t>(aOffset) >= aBuffer.Size())
        return;
    // A piece queued from an offset comes from SendNowOrPutShared. That sends only when nothing is
    // queued, so there is nothing for it to replace.
    if (aKind == TSharedKind::sk_WholeState && aOffset == 0)
        DropReplacedStatesNoLock(aBuffer.Data()[0]);
    // When the chain starts, the own bytes already queued become its first piece, so they still go
    // out before the shared buffer.
    if (f_ChainHead == f_Chain.size() && f_LinBusy > 0)
        f_Chain.push_back({TSharedBuffer(), 0, f_LinBusy});
    const auto size = static_cast<std::int64_t>(aBuffer.Size()) - aOffset;
    f_Chain.push_back({aBuffer, aOffset, size, aKind});
    f_SharedBusy += size;
    f_Busy.fetch_add(size);
}

void TAsyncWriter2SocketBase::DropReplacedStatesNoLock(char aType) {
    // A shared piece has begun once a byte of it went out (its offset moves
    // on), and one queued from an offset began on the producer's send. Only
    // pieces from their first byte are dropped: nothing of them is on the
    // wire, so the receiver sees the stream as if they had never been queued.
    const auto replaced = [aType](const TChainPiece& aPiece) {
        if (aPiece.Buffer.Empty() || aPiece.Offset != 0)
            return false;
        return aPiece.Kind == TSharedKind::sk_Change ||
               (aPiece.Kind == TSharedKind::sk_WholeState && aPiece.Buffer.Data()[0] == aType);
    };
    std::size_t kept = f_ChainHead;
    for (std::size_t i = f_ChainHead; i < f_Chain.size(); ++i) {
        TChainPiece& piece = f_Chain[i];
        if (replaced(piece)) {
            f_SharedBusy -= piece.Len;
            f_Busy.fetch_sub(piece.Len);
            continue;
        }
        // Own bytes that come together again are one piece: they lie side by
        // side in the linear buffer.
        if (piece.Buffer.Empty() && kept > f_ChainHead && f_Chain[kept - 1].Buffer.Empty()) {
            f_Chain[kept - 1].Len += piece.Len;
            continue;
        }
        if (kept != i)
            f_Chain[kept] = std::move(piece);
        ++kept;
    }
    f_Chain.resize(kept);
    if (f_SharedBusy == 0)
        ClearChainNoLock(); // only own bytes are left: the linear order again
}

// Sends straight from the caller's bytes, without copying, only when nothing is queued. It returns
// -1 when it did not send or the send failed; SendNowOrPutRest then treats that as 0 and queues
// everything.
std::int64_t TAsyncWriter2SocketBase::SendNowNoLock(std::string_view aBytes) {
    if (f_Busy.load() != 0 || f_Socket < 0 || aBytes.empty() ||
        aBytes.size() > static_cast<std::size_t>(kMaxCapacity))
        return -1;
    const auto len = static_cast<std::int32_t>(aBytes.size());
    const TSocketIoResult r = SendToSocket(aBytes.data(), len);
    if (r.error != 0 && !sockets::IsWouldBlock(r.error))
        return -1;
    // The count is clamped to 0..len, and a would-block counts as 0 bytes taken.
    const std::int64_t sent = r.error == 0 ? std::clamp<std::int64_t>(r.count, 0, len) : 0;
    if (sent < len) {
        // The socket is full: the rest waits for room, and it counts for the
        // output limits as a flush's rest does.
        f_NeedWaitForWrite = true;
        // For example, len 1000 with 600 sent leaves 400. The caller queues those 400 bytes.
        f_LeftAfterFlush = len - static_cast<std::int32_t>(sent);
    }
    return sent;
}

// A partial send moves the tail forward and grows the consumed front. For example, busy 500 with
// 200 sent leaves f_LinBusy 300 and f_Prev + 200. Once the buffer is emptied, all pointers return
// to the start, so the whole capacity is free again.
void TAsyncWriter2SocketBase::ConsumeLinearNoLock(std::int32_t aSent) {
    f_LinBusy -= aSent;
    if (f_LinBusy > 0) {
        f_T += aSent;
        f_Prev += aSent;
        return;
    }
    f_T = f_S;
    f_H = f_S;
    f_Prev = 0;
    f_Free = f_Total;
}

// Walks the pieces from the head. A piece that is only partly sent stops the walk. Own pieces
// consume the linear buffer, while shared pieces advance their offset.
void TAsyncWriter2SocketBase::ConsumeChainNoLock(std::int64_t aSent) {
    while (aSent > 0 && f_ChainHead < f_Chain.size()) {
        TChainPiece& piece = f_Chain[f_ChainHead];
        const std::int64_t take = std::min(aSent, piece.Len);
        aSent -= take;
        piece.Len -= take;
        if (piece.Buffer.Empty()) {
            ConsumeLinearNoLock(static_cast<std::int32_t>(take));
        } else {
            piece.Offset += static_cast<std::int32_t>(take);
            f_SharedBusy -= take;
        }
        if (piece.Len > 0)
            break;
        piece.Buffer.Reset(); // sent: this writer's reference goes now
        ++f_ChainHead;
    }
    // Once no shared buffer is left the linear buffer alone is the order again.
    if (f_SharedBusy == 0) {
        ClearChainNoLock();
        return;
    }
    // Sent pieces are erased only once they make up more than half the chain, so the erase cost is
    // spread over many sends. For example, head 5 of 8 erases 5.
    if (f_ChainHead * 2 > f_Chain.size()) {
        f_Chain.erase(f_Chain.begin(), f_Chain.begin() + static_cast<std::ptrdiff_t>(f_ChainHead));
        f_ChainHead = 0;
    }
}

void TAsyncWriter2SocketBase::TakeSentFromChainNoLock(std::int64_t aSent) {
    // The rest is computed from f_Busy, which ConsumeChainNoLock leaves untouched.
    const std::int64_t left = f_Busy.load() - aSent;
    ConsumeChainNoLock(aSent);
    f_Busy = left;
    f_LeftAfterFlush = ClampToInt32(left);
}

// A hard error stores its code and text, which RaiseFlushError throws later. A would-block counts
// as 0 bytes. A count outside 0..offered throws, because consuming it would run past the queue.
std::int64_t TAsyncWriter2SocketBase::TakeSendResultNoLock(const TSocketIoResult& aResult,
                                                           std::int64_t aOffered) {
    if (aResult.error != 0 && !sockets::IsWouldBlock(aResult.error)) {
        f_SocketErrorCode = aResult.error;
        f_ErrorDesc = sockets::ErrorText(aResult.error);
        return -1;
    }
    if (aResult.error == 0 && (aResult.count < 0 || aResult.count > aOffered))
        throw std::runtime_error("TAsyncWriter2Socket: send count out of range");
    f_SocketErrorCode = 0;
    return aResult.error == 0 ? aResult.count : 0;
}

// Gathered sends of up to kMaxPiecesPerSend pieces, repeated while the
// socket takes all that was offered and more is queued.
std::int64_t TAsyncWriter2SocketBase::SendChainNoLock() {
    std::int64_t total = 0;
    for (;;) {
        struct iovec pieces[kMaxPiecesPerSend];
        int count = 0;
        std::int64_t offered = 0;
        // Own pieces lie in order in the linear buffer from f_T. own therefore walks forward, and
        // base is taken before it moves.
        const char* own = f_T;
        for (std::size_t i = f_ChainHead; i < f_Chain.size() && count < kMaxPiecesPerSend; ++i) {
            const TChainPiece& piece = f_Chain[i];
            const char* base = own;
            if (piece.Buffer.Empty())
                own += piece.Len;
            else
                base = piece.Buffer.Data() + piece.Offset;
            pieces[count].iov_base = const_cast<char*>(base);
            pieces[count].iov_len = static_cast<std::size_t>(piece.Len);
            offered += piece.Len;
            ++count;
        }
        const std::int64_t sent = TakeSendResultNoLock(SendVToSocket(pieces, count), offered);
        if (sent < 0)
            return -1;
        TakeSentFromChainNoLock(sent);
        // A short send means the socket is full, so the owner must wait until it can write again.
        f_NeedWaitForWrite = sent < offered;
        total += sent;
        if (sent < offered || f_Busy.load() == 0)
            return total;
        // All shared bytes are gone and the chain has been cleared, yet own bytes remain.
        // Otherwise the loop repeats for chains longer than kMaxPiecesPerSend.
        if (f_ChainHead == f_Chain.size()) {
            // Only own bytes are left: the linear send takes them.
            const std::int64_t more = SendNoLock();
            return more < 0 ? -1 : total + more;
        }
    }
}

std::int64_t TAsyncWriter2SocketBase::SendNoLock() {
    if (f_Busy.load() == 0) {
        f_NeedWaitForWrite = false;
        return 0;
    }
    if (f_ChainHead < f_Chain.size())
        return SendChainNoLock();
    const std::int32_t busy = f_LinBusy;
    const std::int64_t result = TakeSendResultNoLock(SendToSocket(f_T, busy), busy);
    if (result < 0)
        return -1;
    const auto sent = static_cast<std::int32_t>(result);
    f_NeedWaitForWrite = sent < busy;
    // Would-block: nothing is consumed, and everything still counts as left.
    if (sent == 0) {
        f_LeftAfterFlush = busy;
        return 0;
    }
    const std::int32_t left = busy - sent;
    ConsumeLinearNoLock(sent);
    f_Busy = left;
    f_LeftAfterFlush = left;
    return sent;
}

void TAsyncWriter2SocketBase::RaiseFlushError() const {
    throw std::runtime_error(f_ErrorDesc);
}

// --- single-thread writer -----------------------------------------------------

void TAsyncWriter2SocketThreadUnSafe::PutData(const void* aPtr, std::int32_t aLen) {
    // Lengths of zero or below are ignored.
    if (aLen <= 0)
        return;
    PutDataNoLock(aPtr, aLen);
}

void TAsyncWriter2SocketThreadUnSafe::PutStrA(std::string_view StrA) {
    if (StrA.size() > static_cast<std::size_t>(kMaxCapacity))
        throw std::length_error("TAsyncWriter2Socket.PutStrA: string over limit");
    PutData(StrA.data(), static_cast<std::int32_t>(StrA.size()));
}

bool TAsyncWriter2SocketThreadUnSafe::Flush() {
    if (f_Busy.load() == 0) {
        f_NeedWaitForWrite = false;
        return true;
    }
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
    // The ring may still be sending the cleared head; the batch holds its own reference to the
    // bytes. The flag tells EndBatchedSend not to consume a queue that no longer holds that frame.
    f_InFlightCleared = f_InFlightLen > 0;
    f_SmartCounter = 0;
}

void TAsyncWriter2SocketThreadSafe::PutData(const void* aPtr, std::int32_t aLen) {
    if (aLen <= 0)
        return;
    std::lock_guard<std::mutex> lock(f_CritA);
    if (PutDataNoLock(aPtr, aLen))
        f_SmartCounter = 0;
}

void TAsyncWriter2SocketThreadSafe::PutStrA(std::string_view StrA) {
    if (StrA.size() > static_cast<std::size_t>(kMaxCapacity))
        throw std::length_error("TAsyncWriter2Socket.PutStrA: string over limit");
    PutData(StrA.data(), static_cast<std::int32_t>(StrA.size()));
}

void TAsyncWriter2SocketThreadSafe::PutShared(const TSharedBuffer& aBuffer, TSharedKind aKind) {
    if (aBuffer.Empty())
        return;
    std::lock_guard<std::mutex> lock(f_CritA);
    PutSharedNoLock(aBuffer, 0, aKind);
}

// Sends and queues under one lock, so no other put can slip in between. It returns false when the
// socket took everything and true when a rest was queued. A refused send (-1) queues all the
// bytes.
template <typename TPutRest>
bool TAsyncWriter2SocketThreadSafe::SendNowOrPutRest(std::string_view aBytes, TPutRest aPutRest) {
    std::lock_guard<std::mutex> lock(f_CritA);
    const std::int64_t sent = std::max<std::int64_t>(SendNowNoLock(aBytes), 0);
    if (sent == static_cast<std::int64_t>(aBytes.size()))
        return false;
    aPutRest(static_cast<std::int32_t>(sent));
    return true;
}

bool TAsyncWriter2SocketThreadSafe::SendNowOrPut(std::string_view aBytes) {
    if (aBytes.empty())
        return NeedWrite();
    if (aBytes.size() > static_cast<std::size_t>(kMaxCapacity))
        throw std::length_error("TAsyncWriter2Socket.SendNowOrPut: string over limit");
    return SendNowOrPutRest(aBytes, [&](std::int32_t aSent) {
        if (PutDataNoLock(aBytes.data() + aSent, static_cast<std::int32_t>(aBytes.size()) - aSent))
            f_SmartCounter = 0;
    });
}

bool TAsyncWriter2SocketThreadSafe::SendNowOrPutShared(const TSharedBuffer& aBuffer,
                                                       TSharedKind aKind) {
    if (aBuffer.Empty())
        return NeedWrite();
    // A buffer over kMaxCapacity is refused by SendNowNoLock and goes whole into the chain.
    return SendNowOrPutRest(aBuffer.View(),
                            [&](std::int32_t aSent) { PutSharedNoLock(aBuffer, aSent, aKind); });
}

// The batch is allowed only when nothing is queued, a socket is attached and no other batched send
// is under way. The frame is queued as the chain's head, so it counts as busy until
// EndBatchedSend. The return value is the socket to send on, or -1 when this writer cannot take
// part.
int TAsyncWriter2SocketThreadSafe::BeginBatchedSend(const TSharedBuffer& aBuffer) {
    if (aBuffer.Empty() || aBuffer.Size() > static_cast<std::size_t>(kMaxCapacity))
        return -1;
    std::lock_guard<std::mutex> lock(f_CritA);
    if (f_Busy.load() != 0 || f_Socket < 0 || f_InFlightLen > 0)
        return -1;
    PutSharedNoLock(aBuffer);
    f_InFlightLen = static_cast<std::int64_t>(aBuffer.Size());
    f_InFlightCleared = false;
    f_NeedWaitForWrite = false; // nothing waits for room: the queue was empty
    return f_Socket;
}

bool TAsyncWriter2SocketThreadSafe::EndBatchedSend(std::int64_t aCount, int aError) {
    std::lock_guard<std::mutex> lock(f_CritA);
    const std::int64_t len = f_InFlightLen;
    if (len == 0)
        return f_Busy.load() > 0;
    f_InFlightLen = 0;
    // For example, with len 1000, aCount 600 and error 0, 600 bytes are consumed. The owner is
    // told to wait for room, with 400 left. A hard error consumes nothing and leaves the frame
    // queued.
    const std::int64_t sent = aError == 0 ? std::clamp<std::int64_t>(aCount, 0, len) : 0;
    PLXCountBytesOut(sent); // on the wire, even if the queue was cleared meanwhile
    if (!f_InFlightCleared) {
        if (sent > 0)
            TakeSentFromChainNoLock(sent); // the frame is the chain's head
        if (sent < len && (aError == 0 || sockets::IsWouldBlock(aError))) {
            // The socket is full: the rest waits for room, as after a
            // send-at-once that the socket did not take whole.
            f_NeedWaitForWrite = true;
            f_LeftAfterFlush = ClampToInt32(f_Busy.load());
        }
    }
    f_InFlightCleared = false;
    // Wakes ClearAndDetach, which waits for the in-flight send to end.
    f_InFlightDone.notify_all();
    return f_Busy.load() > 0;
}

void TAsyncWriter2SocketThreadSafe::ClearAndDetach() {
    std::unique_lock<std::mutex> lock(f_CritA);
    // The wait releases the lock. Once this returns, no batched send of this writer is under way.
    f_InFlightDone.wait(lock, [this] { return f_InFlightLen == 0; });
    ClearNoLock();
    f_SmartCounter = 0;
    f_Socket = -1;
}

bool TAsyncWriter2SocketThreadSafe::Flush() {
    // The fast path reads without the lock; an empty queue needs no send.
    if (f_Busy.load() == 0) {
        f_NeedWaitForWrite = false;
        return true;
    }
    std::lock_guard<std::mutex> lock(f_CritA);
    // The head is the frame the ring is sending, and sending it here too would put its bytes twice
    // on the wire.
    if (f_InFlightLen > 0)
        return true; // a batched send of the head is under way; its end wakes the owner
    const std::int64_t sent = SendNoLock();
    if (sent < 0)
        return false;
    // Only flushes that made progress count towards shrinking.
    if (sent > 0)
        CountTowardsShrinkNoLock();
    return true;
}

void TAsyncWriter2SocketThreadSafe::FlushExc() {
    if (!Flush())
        RaiseFlushError();
}

// The buffer halves after kShrinkAfterFlushes counted flushes. Each must find the unsent own bytes
// fitting in half the capacity, with half still above the starting size f_Min. Growth, Clear or a
// failed condition restart the count. For example, total 4096, f_Min 256 and 100 bytes left give a
// half of 2048, so the flush counts.
void TAsyncWriter2SocketThreadSafe::CountTowardsShrinkNoLock() {
    const std::int32_t half = RoundUp128(f_Total / 2);
    const std::int32_t left = f_LinBusy;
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
