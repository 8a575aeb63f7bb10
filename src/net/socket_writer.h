// The asynchronous socket writers: one linear output buffer per socket for
// the writer's own bytes, and a chain of references to shared buffers for the
// bytes many sockets receive alike. Producers append bytes or queue a shared
// buffer; the owner calls Flush, which sends as much as the socket accepts
// right now without blocking (one gathered write over the chain) and keeps
// the rest for the next flush. A shared buffer is released as soon as this
// writer has sent it, or when the writer is cleared or destroyed. A peer that never reads therefore
// makes the buffer grow; the caller decides, by its own output limit (LeftAfterFlush), when to stop
// producing.
//
// Buffer rules: sent bytes at the front are reclaimed by moving the queued
// bytes to the start (compaction) before the buffer is ever grown; growth
// gives the need plus half again, in steps of 128 bytes. The thread-safe
// variant also halves the buffer after 120 consecutive productive flushes
// that could each have fitted in half of it, never below its initial size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/shared_buffer.h"
#include "platform/sockets.h"

struct iovec;

namespace plx {

// Outcome of one send: `count` bytes sent when `error` is 0, otherwise
// `count` is 0 and `error` is the errno.
struct TSocketIoResult {
    std::int64_t count = 0;
    int error = 0;
};

// The buffer's counters at one moment. Invariant of the linear buffer:
// Prev + Busy + Free = Total; Shared counts the unsent bytes of queued shared
// buffers, LeftAfterFlush both kinds.
struct TAsyncWriter2State {
    std::int32_t Prev = 0;  // sent bytes still occupying the front
    std::int32_t Busy = 0;  // own bytes queued, not yet sent
    std::int32_t Free = 0;  // free bytes behind the queued ones
    std::int32_t Total = 0; // capacity
    std::int32_t LeftAfterFlush = 0;
    std::int64_t Shared = 0; // unsent bytes of queued shared buffers
};

// The buffer and the send shared by both writers. Not thread-safe by itself:
// the unsafe writer is used by one thread, the safe one wraps every mutation
// in its lock. The socket is set by the owner and is not owned.
class TAsyncWriter2SocketBase {
public:
    virtual ~TAsyncWriter2SocketBase();
    TAsyncWriter2SocketBase(const TAsyncWriter2SocketBase&) = delete;
    TAsyncWriter2SocketBase& operator=(const TAsyncWriter2SocketBase&) = delete;

    int Socket() const { return f_Socket; }
    void SetSocket(int aSocket) { f_Socket = aSocket; }
    // True while bytes are queued; any thread.
    bool NeedWrite() const { return f_Busy.load(std::memory_order_acquire) > 0; }
    // Bytes queued and not yet sent, own and shared; any thread, without the
    // lock.
    std::int64_t QueuedBytes() const { return f_Busy.load(std::memory_order_acquire); }
    // The last flush could not send everything: wait for writability before
    // the next one. Owner thread.
    bool NeedWaitForWrite() const { return f_NeedWaitForWrite.load(std::memory_order_acquire); }
    // Error of the last send (0 after success) and its text. Owner thread.
    std::int32_t SocketErrorCode() const { return f_SocketErrorCode; }
    const std::string& ErrorDesc() const { return f_ErrorDesc; }

protected:
    // Capacity max(aLinearBufSize, 256) rounded up to a multiple of 128.
    explicit TAsyncWriter2SocketBase(std::int32_t aLinearBufSize);

    // The one non-blocking send of a flush; a subclass may route it elsewhere
    // (tests script partial sends and errors through it).
    virtual TSocketIoResult SendToSocket(const char* aData, std::int32_t aLen);
    // The one non-blocking gathered send of a flush whose queue holds shared
    // buffers; aCount >= 1 pieces in order.
    virtual TSocketIoResult SendVToSocket(const struct iovec* aPieces, int aCount);

    static std::int32_t RoundUp128(std::int64_t aValue);

    TAsyncWriter2State StateNoLock() const;
    void ClearNoLock();
    // Appends aLen > 0 bytes, compacting or growing first when they do not
    // fit. Returns true when the buffer was grown.
    bool PutDataNoLock(const void* aPtr, std::int32_t aLen);
    // Queues a reference to aBuffer from aOffset on behind everything queued
    // so far; nothing for an empty buffer or an offset at its end. A whole
    // state queued from its start first drops what it makes obsolete.
    void PutSharedNoLock(const TSharedBuffer& aBuffer, std::int32_t aOffset = 0,
                         TSharedKind aKind = TSharedKind::sk_Plain);
    // The immediate send of SendNowOr*: when nothing is queued and a socket
    // is set, one non-blocking send of aBytes. Returns the count the socket
    // took (0 when it was full; then, and after a short send, the writer
    // waits for room), or -1 when nothing was tried or the send failed; the
    // error is left for the owner's flush to meet.
    std::int64_t SendNowNoLock(std::string_view aBytes);
    // Takes aSent bytes that a send delivered off the front of the chain
    // (never more than are queued) and updates the queued and left counts.
    void TakeSentFromChainNoLock(std::int64_t aSent);
    // Drops the pieces a whole state of type aType makes obsolete and that
    // have not begun to go out: whole states of that type and changes. The
    // other pieces keep their order.
    void DropReplacedStatesNoLock(char aType);
    // One non-blocking send of the queued bytes. Returns the count sent
    // (0 when the socket is full) or -1 on a socket error, with
    // f_SocketErrorCode and f_ErrorDesc set and nothing dropped.
    std::int64_t SendNoLock();
    // Moves the queued bytes into a new buffer of aCapacity bytes.
    void ReallocateNoLock(std::int32_t aCapacity);
    void RaiseFlushError() const;

private:
    // One piece of the output order once shared buffers are queued: a shared
    // buffer from Offset on, or (Buffer empty) the next Len own bytes of the
    // linear buffer.
    struct TChainPiece {
        TSharedBuffer Buffer;
        std::int32_t Offset = 0;
        std::int64_t Len = 0;
        TSharedKind Kind = TSharedKind::sk_Plain;
    };
    std::int64_t SendChainNoLock();
    // The count of one send of aOffered bytes (0 when the socket is full), or
    // -1 on a socket error, which is recorded.
    std::int64_t TakeSendResultNoLock(const TSocketIoResult& aResult, std::int64_t aOffered);
    // Takes aSent bytes off the front of the chain and the linear buffer.
    void ConsumeChainNoLock(std::int64_t aSent);
    void ConsumeLinearNoLock(std::int32_t aSent);
    void ClearChainNoLock();

    // Empty while only own bytes are queued; then the linear buffer alone is
    // the output order. Pieces before f_ChainHead are sent.
    std::vector<TChainPiece> f_Chain;
    std::size_t f_ChainHead = 0;
    std::int64_t f_SharedBusy = 0;

protected:
    char* f_S = nullptr;
    char* f_T = nullptr;
    char* f_H = nullptr;
    std::int32_t f_Prev = 0;
    std::int32_t f_Total = 0;
    std::int32_t f_Free = 0;
    std::int32_t f_LinBusy = 0;                    // own bytes queued
    std::atomic<std::int64_t> f_Busy{0};           // all queued; read without the lock by Flush
    std::atomic<std::int32_t> f_LeftAfterFlush{0}; // read by producers' output limits
    std::atomic<bool> f_NeedWaitForWrite{false};
    int f_Socket = -1;
    std::int32_t f_SocketErrorCode = 0;
    std::string f_ErrorDesc;
};

// Writer owned and used by one thread (a manager link thread).
class TAsyncWriter2SocketThreadUnSafe : public TAsyncWriter2SocketBase {
public:
    explicit TAsyncWriter2SocketThreadUnSafe(std::int32_t aLinearBufSize)
        : TAsyncWriter2SocketBase(aLinearBufSize) {}

    void Clear() { ClearNoLock(); }
    // Appends aLen bytes; nothing when aLen <= 0.
    void PutData(const void* aPtr, std::int32_t aLen);
    // Append the string's bytes, no terminator; callers add their own "\r\n".
    void PutStrA(std::string_view StrA);
    void PutStrR(std::string_view aRaw) { PutStrA(aRaw); }
    void PutShared(const TSharedBuffer& aBuffer) { PutSharedNoLock(aBuffer); }
    // Sends what the socket accepts now; false on a socket error.
    bool Flush();
    // Flush, raising std::runtime_error with ErrorDesc when it fails.
    void FlushExc();

    std::int32_t LeftAfterFlush() const { return f_LeftAfterFlush.load(); }
    std::int32_t Total() const { return f_Total; }
    TAsyncWriter2State State() const { return StateNoLock(); }
};

// Writer owned and flushed by one thread (the worker serving the socket);
// any thread may append (PutData, PutStrA) or Clear, under f_CritA. Only the
// flushing thread writes the socket.
class TAsyncWriter2SocketThreadSafe : public TAsyncWriter2SocketBase {
public:
    // Also records the capacity as the floor of every shrink.
    explicit TAsyncWriter2SocketThreadSafe(std::int32_t aLinearBufSize);

    void Clear();
    void PutData(const void* aPtr, std::int32_t aLen);
    void PutStrA(std::string_view StrA);
    // Queues a reference to aBuffer as a piece of kind aKind; any thread.
    void PutShared(const TSharedBuffer& aBuffer, TSharedKind aKind = TSharedKind::sk_Plain);
    // Any thread: while nothing is queued, sends the bytes at once on the
    // calling thread (one non-blocking send under the lock) and queues only
    // what the socket did not take; otherwise queues them behind the rest.
    // Returns true when bytes are left queued, so that the owner must flush.
    // A send error is not recorded here: the bytes are queued and the owner's
    // next flush meets the error and reports it. Saves the owner a wake-up
    // per message when the peer keeps up, which is the common case of small
    // messages many clients receive at once (relayed frames, keep-alives).
    // What the socket did not take of a shared buffer is queued as a piece
    // of kind aKind.
    bool SendNowOrPut(std::string_view aBytes);
    bool SendNowOrPutShared(const TSharedBuffer& aBuffer,
                            TSharedKind aKind = TSharedKind::sk_Plain);
    // Batched sends: a relaying thread hands one frame for many sockets to
    // the kernel at once (a send ring). BeginBatchedSend, any thread: when
    // nothing is queued and a socket is set, queues aBuffer as the head,
    // marks it in flight and returns the socket to send it on; otherwise -1,
    // and the caller takes the usual path. While in flight, flushes and
    // sends-at-once leave the socket alone (other producers queue behind the
    // buffer as usual) and ClearAndDetach waits, so that the socket number
    // cannot be closed and reused under the pending send. EndBatchedSend, by
    // the same caller with the send's outcome (count taken, or errno): takes
    // the sent bytes off the queue and returns true when bytes are left, so
    // that the owner must flush. An error is left for the owner's flush to
    // meet, as with SendNowOr*.
    int BeginBatchedSend(const TSharedBuffer& aBuffer);
    bool EndBatchedSend(std::int64_t aCount, int aError);
    // Owner thread, before it closes the socket: drops everything queued and
    // forgets the socket under the lock, so that no other thread's SendNowOr*
    // or batched send can write to the handle once it is closed (and perhaps
    // reused). Waits for a batched send in flight.
    void ClearAndDetach();
    // Owner thread. Reads the queued count before taking the lock: a lost
    // race only delays the bytes to the next flush.
    bool Flush();
    void FlushExc();

    // Any thread.
    std::int32_t LeftAfterLastFlush() const { return f_LeftAfterFlush.load(); }
    std::int32_t Total() const;
    std::int32_t SmartCounter() const;
    std::int32_t Min() const { return f_Min; }
    TAsyncWriter2State State() const;

    // Consecutive productive flushes after which the buffer is halved.
    static constexpr std::int32_t kShrinkAfterFlushes = 120;

private:
    // Under the lock: one immediate send of aBytes (SendNowNoLock), then
    // aPutRest(count sent) queues what the socket did not take. True when
    // bytes are left queued.
    template <typename TPutRest> bool SendNowOrPutRest(std::string_view aBytes, TPutRest aPutRest);
    void CountTowardsShrinkNoLock();

    mutable std::mutex f_CritA;
    // A batched send in flight: the length of the queue's head it covers
    // (0: none), and whether Clear dropped that head meanwhile.
    std::int64_t f_InFlightLen = 0;
    bool f_InFlightCleared = false;
    std::condition_variable f_InFlightDone;
    std::int32_t f_SmartCounter = 0;
    std::int32_t f_Min = 0;
};

} // namespace plx
