// The line collector: assembles incoming bytes into what the protocol expects
// next (one text line, a fixed number of binary bytes, or nothing at all, a
// plain wait that only notices the end of the connection), each operation
// under one operational time-out.
//
// It is driven by polling and never waits: the owner starts an operation and
// then calls CheckCollectorWithTick whenever its waiter reports the source
// readable or a time-out may have passed. Input is read into one reused linear
// buffer; bytes beyond the current line or block stay there for the next
// operation. TCollectorSocket reads a non-blocking socket.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "foundation/fast_string_a.h"
#include "platform/clock.h"

namespace plx {

enum TCollectorMode : std::uint8_t {
    colm_None = 0,    // idle or plain wait
    colm_String = 1,  // line into the collector's string
    colm_Binary = 2,  // fixed byte count into the caller's memory
    colm_FastStr = 3, // line into the caller's FastStringA
};

enum TCollectorCheckResult : std::uint8_t {
    colr_NotReady = 0,
    colr_Ready = 1,
    colr_EOF = 2,
    colr_Error = 3,
    colr_Timeout = 4,
    colr_ExceededStringLength = 5,
};

// What happens when a line gets longer than its limit.
enum TCollectorExceedStringLengthMode : std::uint8_t {
    ceslm_Flag = 0,      // keep the first aMaxLen bytes, set StringLengthExceeded, go on
    ceslm_Result = 1,    // the check returns colr_ExceededStringLength
    ceslm_Exception = 2, // the check raises ECollectorExceededStringLength
};

// Outcome of one source read.
enum TCollectorReadResult : std::int32_t {
    crr_Success = 0, // the count may be 0 when nothing is waiting
    crr_Eof = 1,
    crr_Error = 2, // f_ErrorCode and f_ErrorDesc are set
};

class ECollectorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ECollectorBusy : public ECollectorError {
public:
    ECollectorBusy() : ECollectorError("Collector busy") {}
};

class ECollectorInvalidMode : public ECollectorError {
public:
    ECollectorInvalidMode() : ECollectorError("Collector mode is invalide") {}
};

class ECollectorExceededStringLength : public ECollectorError {
public:
    ECollectorExceededStringLength() : ECollectorError("Collector got too long string") {}
};

// Owned and used by one thread (the worker or link thread that owns the
// source). Binary and fast-string destinations are the caller's and must stay
// valid while their operation runs.
class TCollectorBase {
public:
    // Buffer of 128 bytes when aInputBufSize < 128, else aInputBufSize
    // rounded up to a multiple of 128.
    explicit TCollectorBase(std::int32_t aInputBufSize);
    virtual ~TCollectorBase();
    TCollectorBase(const TCollectorBase&) = delete;
    TCollectorBase& operator=(const TCollectorBase&) = delete;

    // Every Start and Next operation requires the previous one to be finished
    // (mode colm_None) and raises ECollectorBusy otherwise. Start copies
    // Timeout into the operational time-out and restarts its time; Next keeps
    // both, so a chain (a header, then its body) shares one deadline.
    void StartWaitFromNow();
    void StartWaitFromTick(TTick32 theStartTick);
    void NextWait();
    void StartStringFromNow(std::int32_t aMaxLen);
    void StartStringFromTick(std::int32_t aMaxLen, TTick32 theStartTick);
    void NextString(std::int32_t aMaxLen);
    void StartBinaryFromNow(void* aPtr, std::int32_t aLen);
    void StartBinaryFromTick(void* aPtr, std::int32_t aLen, TTick32 theStartTick);
    void NextBinary(void* aPtr, std::int32_t aLen);
    void StartFastStringFromNow(FastStringA* aFast, std::int32_t aMaxLen);
    void StartFastStringFromTick(FastStringA* aFast, std::int32_t aMaxLen, TTick32 theStartTick);
    void NextFastString(FastStringA* aFast, std::int32_t aMaxLen);

    // Advances the running operation. Returns colr_Ready when the line or
    // block is complete (even past the deadline), colr_NotReady while more is
    // needed, else how the operation ended; only colr_NotReady and
    // colr_ExceededStringLength keep the mode.
    TCollectorCheckResult CheckCollectorWithTick(TTick32 aTick);
    TCollectorCheckResult CheckCollectorWithNow() { return CheckCollectorWithTick(plxGetTick32()); }

    // Drops all buffered input, returns to colm_None, clears Eof, FastEof and
    // StringLengthExceeded; the operational time-out becomes never expiring.
    void Clear();

    // Bytes already read from the source and not yet consumed.
    std::int32_t RemainNonCollectedBytesInLinearBuffer() const { return f_BufTotal - f_BufUsed; }

    // Milliseconds left: -1 when the time-out never expires, 0 when expired
    // (the operational time-out then becomes 0), else the remainder.
    std::int64_t RemainWaitFromNow() { return RemainWaitFromTheTick(plxGetTick32()); }
    std::int64_t RemainWaitFromTheTick(TTick32 theTick);
    bool IsTimeout(TTick32 theTick) const;

    void SetWaitStartTickToNow() { f_WaitStartTick = plxGetTick32(); }
    void SetWaitStartTickToTick(TTick32 theTick) { f_WaitStartTick = theTick; }
    void SetError(std::int32_t aCode, std::string aDesrc);

    // Properties.
    const std::string& CollectedString() const { return f_String; }
    std::int32_t BinSize() const { return f_BinSize; }
    TTick32 WaitStartTick() const { return f_WaitStartTick; }
    TTick32 OperationalTimeout() const { return f_OperationalTimeout; }
    TCollectorMode CollectorMode() const { return f_Mode; }
    bool Eof() const { return f_Eof; }
    bool FastEof() const { return f_FastEof; }
    void SetFastEof(bool aValue) { f_FastEof = aValue; }
    bool StringLengthExceeded() const { return f_StringLengthExceeded; }
    bool CouldBeRawBytesOnSource() const { return f_CouldBeRawBytesOnSource; }
    std::int32_t ErrorCode() const { return f_ErrorCode; }
    const std::string& ErrorDesc() const { return f_ErrorDesc; }
    TCollectorExceedStringLengthMode StringExceededLengthMode() const { return f_ExceedMode; }
    void SetStringExceededLengthMode(TCollectorExceedStringLengthMode aMode) {
        f_ExceedMode = aMode;
    }
    TTick32 Timeout() const { return f_Timeout; }
    void SetTimeout(TTick32 aTimeout) { f_Timeout = aTimeout; }
    std::uint32_t CollectorReadCounter() const { return f_ReadCounter; }
    void SetCollectorReadCounter(std::uint32_t aValue) { f_ReadCounter = aValue; }
    std::int32_t BufSize() const { return f_BufSize; }

protected:
    // Reads up to aSize bytes into aDst; aSize 0 only asks whether the stream
    // ended. Returns a TCollectorReadResult value and, on success, the count
    // in aCount (0 when nothing is waiting). On error it sets f_ErrorCode and
    // f_ErrorDesc. Any other return value is a fault of the source.
    virtual std::int32_t ReadFromSource(void* aDst, std::int32_t aSize, std::int32_t& aCount) = 0;

    std::int32_t f_ErrorCode = 0;
    std::string f_ErrorDesc;

private:
    // Where a line is being collected: f_String or the caller's FastStringA.
    std::int32_t LineLength() const;
    void LineAppend(const char* aPtr, std::int32_t aLen);
    void LineTruncate(std::int32_t aLen);
    char LineLastByte() const;

    void BeginOperation(TCollectorMode aMode);
    void StartTime(TTick32 theStartTick);
    void EndOperationAtSourceEnd();

    TCollectorCheckResult CheckWait();
    TCollectorCheckResult CheckLine(TTick32 aTick);
    TCollectorCheckResult CheckBinary(TTick32 aTick);
    TCollectorCheckResult CheckTimeout(TTick32 aTick);
    // Appends a piece of the current line under the length limit; returns
    // colr_NotReady when it was taken, else the exceed result.
    TCollectorCheckResult AppendLinePiece(const char* aPtr, std::int32_t aLen);
    // One read into the empty buffer; returns the source's outcome.
    std::int32_t ReadIntoBuffer(std::int32_t& aCount);
    void ResetBufferIfEmpty();

    char* f_Buf = nullptr;
    void* f_BinPtr = nullptr;
    std::string f_String;
    FastStringA* p_Fast = nullptr;
    std::int32_t f_BufSize = 0;
    std::int32_t f_BufTotal = 0;
    std::int32_t f_BufUsed = 0;
    std::int32_t f_BinReady = 0;
    std::int32_t f_BinSize = 0;
    std::int32_t f_BinTotal = 0;
    std::int32_t f_StrMax = 0;
    TTick32 f_OperationalTimeout = 0;
    TTick32 f_WaitStartTick = 0;
    TCollectorMode f_Mode = colm_None;
    bool f_Eof = false;
    bool f_FastEof = false;
    bool f_StringLengthExceeded = false;
    bool f_CouldBeRawBytesOnSource = false;
    TCollectorExceedStringLengthMode f_ExceedMode = ceslm_Flag;
    TTick32 f_Timeout = 0;
    std::uint32_t f_ReadCounter = 0;
};

// Collector reading a non-blocking socket set by the owner; the socket is not
// owned. A closed peer is reported as end of stream with the connection-reset
// error code.
class TCollectorSocket : public TCollectorBase {
public:
    using TCollectorBase::TCollectorBase;

    int Socket() const { return f_Socket; }
    void SetSocket(int aSocket) { f_Socket = aSocket; }

protected:
    std::int32_t ReadFromSource(void* aDst, std::int32_t aSize, std::int32_t& aCount) override;

private:
    int f_Socket = -1;
};

} // namespace plx
