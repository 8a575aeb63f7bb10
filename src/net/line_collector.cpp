// The line collector's operations and its socket source.
#include "net/line_collector.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "net/status_counters.h"
#include "platform/sockets.h"

namespace plx {

namespace {

constexpr std::int32_t kBufGranularity = 128;

// A request below 128 gives 128, and any other is rounded up in 64 bits, so 200 becomes 256.
// Rounded sizes above the limit throw rather than wrap.
std::int32_t InputBufferSize(std::int32_t aRequested) {
    if (aRequested < kBufGranularity)
        return kBufGranularity;
    const std::int64_t rounded =
        (std::int64_t{aRequested} + kBufGranularity - 1) / kBufGranularity * kBufGranularity;
    if (rounded > 0x7FFFFF80)
        throw std::length_error("TCollectorBase: input buffer too large");
    return static_cast<std::int32_t>(rounded);
}

} // namespace

TCollectorBase::TCollectorBase(std::int32_t aInputBufSize) {
    f_BufSize = InputBufferSize(aInputBufSize);
    f_Buf = new char[static_cast<std::size_t>(f_BufSize)];
}

TCollectorBase::~TCollectorBase() {
    delete[] f_Buf;
}

// --- starting operations ----------------------------------------------------

void TCollectorBase::BeginOperation(TCollectorMode aMode) {
    // Only one operation runs at a time: starting one while another is pending throws
    // ECollectorBusy. NextWait passes colm_None, so a wait can start only when the collector is
    // idle, and it leaves the mode idle.
    if (f_Mode != colm_None)
        throw ECollectorBusy();
    f_Mode = aMode;
}

void TCollectorBase::StartTime(TTick32 theStartTick) {
    // Takes the configured f_Timeout for this operation. The start tick matters only for a finite,
    // non-zero timeout: 0 expires at once and kTickInfinite never expires.
    f_OperationalTimeout = f_Timeout;
    if (f_OperationalTimeout != 0 && f_OperationalTimeout != kTickInfinite)
        f_WaitStartTick = theStartTick;
}

void TCollectorBase::StartWaitFromNow() {
    // The FromNow variants start the timeout at the current tick; the FromTick variants let the
    // caller pass the tick it already read.
    StartWaitFromTick(plxGetTick32());
}

void TCollectorBase::StartWaitFromTick(TTick32 theStartTick) {
    NextWait();
    StartTime(theStartTick);
}

void TCollectorBase::NextWait() {
    BeginOperation(colm_None);
}

void TCollectorBase::StartStringFromNow(std::int32_t aMaxLen) {
    StartStringFromTick(aMaxLen, plxGetTick32());
}

void TCollectorBase::StartStringFromTick(std::int32_t aMaxLen, TTick32 theStartTick) {
    NextString(aMaxLen);
    StartTime(theStartTick);
}

void TCollectorBase::NextString(std::int32_t aMaxLen) {
    BeginOperation(colm_String);
    // A negative maximum is treated as 0, so every non-empty line counts as over the limit.
    f_StrMax = std::max(aMaxLen, 0);
    f_StringLengthExceeded = false;
    f_String.clear();
}

void TCollectorBase::StartBinaryFromNow(void* aPtr, std::int32_t aLen) {
    StartBinaryFromTick(aPtr, aLen, plxGetTick32());
}

void TCollectorBase::StartBinaryFromTick(void* aPtr, std::int32_t aLen, TTick32 theStartTick) {
    NextBinary(aPtr, aLen);
    StartTime(theStartTick);
}

void TCollectorBase::NextBinary(void* aPtr, std::int32_t aLen) {
    // Checked before BeginOperation, so a bad destination leaves the collector idle. A zero length
    // with a null pointer is allowed, and the next check then completes at once with f_BinSize 0.
    if (aLen < 0 || (aLen > 0 && aPtr == nullptr))
        throw std::invalid_argument("TCollectorBase.NextBinary: invalid destination");
    BeginOperation(colm_Binary);
    f_BinPtr = aPtr;
    f_BinTotal = aLen;
    f_BinReady = 0;
    f_BinSize = 0;
    f_StringLengthExceeded = false;
}

void TCollectorBase::StartFastStringFromNow(FastStringA* aFast, std::int32_t aMaxLen) {
    StartFastStringFromTick(aFast, aMaxLen, plxGetTick32());
}

void TCollectorBase::StartFastStringFromTick(FastStringA* aFast, std::int32_t aMaxLen,
                                             TTick32 theStartTick) {
    NextFastString(aFast, aMaxLen);
    StartTime(theStartTick);
}

void TCollectorBase::NextFastString(FastStringA* aFast, std::int32_t aMaxLen) {
    // The fast string is cleared here and filled in place by the check; the collector keeps only
    // the pointer, so the string must outlive the operation.
    if (aFast == nullptr)
        throw std::invalid_argument("TCollectorBase.NextFastString: no destination");
    BeginOperation(colm_FastStr);
    p_Fast = aFast;
    p_Fast->Clear();
    f_StrMax = std::max(aMaxLen, 0);
    f_StringLengthExceeded = false;
}

// --- state and time ---------------------------------------------------------

void TCollectorBase::Clear() {
    // Discards buffered input and any pending operation, and turns the timeout off.
    f_BufTotal = 0;
    f_BufUsed = 0;
    f_Mode = colm_None;
    f_Eof = false;
    f_FastEof = false;
    f_StringLengthExceeded = false;
    f_OperationalTimeout = kTickInfinite;
}

// Returns -1 when there is no timeout, 0 when it has expired (and latches the expiry by setting
// the timeout to 0), and otherwise the ticks left. Example: timeout 5000, start 1000 and now 3000
// give 3000.
std::int64_t TCollectorBase::RemainWaitFromTheTick(TTick32 theTick) {
    if (f_OperationalTimeout == kTickInfinite)
        return -1;
    if (f_OperationalTimeout == 0)
        return 0;
    const TTick32 elapsed = TickElapsed(theTick, f_WaitStartTick);
    if (elapsed >= f_OperationalTimeout) {
        f_OperationalTimeout = 0;
        return 0;
    }
    return f_OperationalTimeout - elapsed;
}

// Same test as RemainWaitFromTheTick, but it does not latch the expiry.
bool TCollectorBase::IsTimeout(TTick32 theTick) const {
    if (f_OperationalTimeout == kTickInfinite)
        return false;
    if (f_OperationalTimeout == 0)
        return true;
    return TickElapsed(theTick, f_WaitStartTick) >= f_OperationalTimeout;
}

void TCollectorBase::SetError(std::int32_t aCode, std::string aDesrc) {
    f_ErrorCode = aCode;
    f_ErrorDesc = std::move(aDesrc);
}

// --- the check --------------------------------------------------------------

TCollectorCheckResult TCollectorBase::CheckCollectorWithTick(TTick32 aTick) {
    switch (f_Mode) {
    case colm_None: {
        // While idle, the source is first probed for a close or an error; only when neither is
        // reported is the timeout checked.
        const TCollectorCheckResult r = CheckWait();
        return r == colr_NotReady ? CheckTimeout(aTick) : r;
    }
    case colm_String:
    case colm_FastStr:
        return CheckLine(aTick);
    case colm_Binary:
        return CheckBinary(aTick);
    }
    // Reached only for a mode value outside the enumeration.
    throw ECollectorInvalidMode();
}

std::int32_t TCollectorBase::ReadIntoBuffer(std::int32_t& aCount) {
    // Reads into the free space after f_BufTotal. A read that fills all of it sets
    // f_CouldBeRawBytesOnSource, because more bytes may still be waiting at the source.
    const std::int32_t size = f_BufSize - f_BufTotal;
    aCount = 0;
    const std::int32_t outcome = ReadFromSource(f_Buf + f_BufTotal, size, aCount);
    if (outcome != crr_Success)
        return outcome;
    // The source's count is checked before it moves f_BufTotal, so a bad source cannot push the
    // buffer end past f_BufSize.
    if (aCount < 0 || aCount > size)
        throw std::runtime_error("TCollectorBase: source read out of range");
    if (aCount > 0) {
        f_ReadCounter += static_cast<std::uint32_t>(aCount);
        f_BufTotal += aCount;
        f_CouldBeRawBytesOnSource = (aCount == size);
    }
    return crr_Success;
}

// Rewinds to the buffer start once everything read has been consumed, so the next read gets the
// whole buffer.
void TCollectorBase::ResetBufferIfEmpty() {
    if (f_BufUsed < f_BufTotal)
        return;
    f_BufUsed = 0;
    f_BufTotal = 0;
}

void TCollectorBase::EndOperationAtSourceEnd() {
    // Ends the operation and sets the timeout to 0, so later time checks report it as expired.
    f_Mode = colm_None;
    f_OperationalTimeout = 0;
}

TCollectorCheckResult TCollectorBase::CheckWait() {
    std::int32_t count = 0;
    // A zero-size read only asks the source whether it closed or failed; data waiting (or a
    // would-block) leaves the result NotReady.
    const std::int32_t outcome = ReadFromSource(f_Buf + f_BufTotal, 0, count);
    if (outcome == crr_Eof) {
        f_OperationalTimeout = 0;
        f_Eof = true;
        return colr_EOF;
    }
    if (outcome == crr_Error) {
        f_OperationalTimeout = 0;
        return colr_Error;
    }
    if (outcome != crr_Success)
        throw std::runtime_error("Unknown collector read result {0}");
    return colr_NotReady;
}

TCollectorCheckResult TCollectorBase::CheckTimeout(TTick32 aTick) {
    if (f_OperationalTimeout == kTickInfinite)
        return colr_NotReady;
    // Expiry ends the operation (the mode becomes idle) and latches the timeout at 0.
    if (f_OperationalTimeout != 0 && TickElapsed(aTick, f_WaitStartTick) < f_OperationalTimeout)
        return colr_NotReady;
    f_OperationalTimeout = 0;
    f_Mode = colm_None;
    return colr_Timeout;
}

std::int32_t TCollectorBase::LineLength() const {
    // The line goes either to the caller's FastStringA or to the internal std::string, chosen by
    // the mode; these helpers hide that choice.
    return f_Mode == colm_FastStr ? p_Fast->fs_Len : static_cast<std::int32_t>(f_String.size());
}

void TCollectorBase::LineAppend(const char* aPtr, std::int32_t aLen) {
    if (aLen <= 0)
        return;
    if (f_Mode == colm_FastStr)
        p_Fast->Append(aPtr, aLen);
    else
        f_String.append(aPtr, static_cast<std::size_t>(aLen));
}

void TCollectorBase::LineTruncate(std::int32_t aLen) {
    if (f_Mode == colm_FastStr)
        p_Fast->TruncateTo(aLen);
    else
        f_String.resize(static_cast<std::size_t>(aLen));
}

char TCollectorBase::LineLastByte() const {
    // The line must not be empty: the callers check its length first.
    if (f_Mode == colm_FastStr)
        return p_Fast->fs_Str[p_Fast->fs_Len - 1];
    return f_String.back();
}

// The limit counts the line's own bytes: a carriage return that ends the line
// right before its line feed is part of the line end, so a line of exactly
// f_StrMax bytes is not cut for its CR LF ending. Such a CR may therefore sit
// one byte past the limit until the line feed removes it.
TCollectorCheckResult TCollectorBase::AppendLinePiece(const char* aPtr, std::int32_t aLen) {
    if (aLen <= 0)
        return colr_NotReady;
    const std::int32_t len = LineLength();
    const std::int64_t newLen = std::int64_t{len} + aLen;
    if (newLen <= f_StrMax) {
        LineAppend(aPtr, aLen);
        return colr_NotReady;
    }
    const bool endingCR =
        newLen == std::int64_t{f_StrMax} + 1 && len <= f_StrMax && aPtr[aLen - 1] == '\r';
    if (endingCR) {
        LineAppend(aPtr, aLen);
        return colr_NotReady;
    }
    // With ceslm_Result the piece is not appended and CheckLine does not advance f_BufUsed, so
    // these bytes stay in the buffer.
    if (f_ExceedMode == ceslm_Result)
        return colr_ExceededStringLength;
    if (f_ExceedMode == ceslm_Exception)
        throw ECollectorExceededStringLength();
    f_StringLengthExceeded = true;
    if (len > f_StrMax) {
        LineTruncate(f_StrMax); // a held CR was not the line end after all
        return colr_NotReady;
    }
    // Keeps only the bytes up to the limit: with length 8 and a 5-byte piece, 2 are appended. Once
    // the line is at the limit, later pieces add nothing.
    LineAppend(aPtr, f_StrMax - len);
    return colr_NotReady;
}

TCollectorCheckResult TCollectorBase::CheckLine(TTick32 aTick) {
    // Consumes buffered bytes first. A piece without a line feed goes wholly into the line and the
    // buffer empties. A piece with a line feed completes the line: the LF is skipped, one trailing
    // CR is stripped and the result is Ready. When nothing is buffered, the loop reads more.
    for (;;) {
        const std::int32_t remain = f_BufTotal - f_BufUsed;
        if (remain > 0) {
            const char* start = f_Buf + f_BufUsed;
            const char* lf = static_cast<const char*>(std::memchr(start, '\n', remain));
            if (lf == nullptr) {
                const TCollectorCheckResult r = AppendLinePiece(start, remain);
                if (r != colr_NotReady)
                    return r;
                // All buffered bytes are now in the line, so the buffer restarts empty.
                f_BufTotal = 0;
                f_BufUsed = 0;
            } else {
                const auto pieceLen = static_cast<std::int32_t>(lf - start);
                const TCollectorCheckResult r = AppendLinePiece(start, pieceLen);
                if (r != colr_NotReady)
                    return r;
                // The +1 skips the line feed itself; bytes after it stay for the next operation.
                f_BufUsed += pieceLen + 1;
                ResetBufferIfEmpty();
                const std::int32_t len = LineLength();
                // Only one final CR is stripped: "a\r\r" followed by LF gives "a\r".
                if (len > 0 && LineLastByte() == '\r')
                    LineTruncate(len - 1);
                f_Mode = colm_None;
                return colr_Ready;
            }
        }
        std::int32_t count = 0;
        const std::int32_t outcome = ReadIntoBuffer(count);
        if (outcome == crr_Eof) {
            // An unterminated line that ends in a CR held past the limit is
            // over the limit after all.
            if (LineLength() > f_StrMax) {
                LineTruncate(f_StrMax);
                f_StringLengthExceeded = true;
            }
            // An unterminated line is still returned as Ready at the source end, unless f_FastEof
            // is set; f_Eof tells the caller that no more input follows.
            const bool partial = !f_FastEof && LineLength() > 0;
            EndOperationAtSourceEnd();
            f_Eof = true;
            return partial ? colr_Ready : colr_EOF;
        }
        if (outcome == crr_Error) {
            EndOperationAtSourceEnd();
            return colr_Error;
        }
        if (outcome != crr_Success)
            throw std::runtime_error("Unknown collector read result {1}");
        // Nothing arrived (a would-block), so only the timeout can end the check now; NotReady
        // means try again later.
        if (count == 0)
            return CheckTimeout(aTick);
    }
}

TCollectorCheckResult TCollectorBase::CheckBinary(TTick32 aTick) {
    for (;;) {
        // Copies as much as both the destination and the buffer allow; bytes beyond f_BinTotal
        // stay buffered for the next operation.
        while (f_BinReady < f_BinTotal && f_BufUsed < f_BufTotal) {
            const std::int32_t n = std::min(f_BinTotal - f_BinReady, f_BufTotal - f_BufUsed);
            std::memcpy(static_cast<char*>(f_BinPtr) + f_BinReady, f_Buf + f_BufUsed,
                        static_cast<std::size_t>(n));
            f_BinReady += n;
            f_BufUsed += n;
            ResetBufferIfEmpty();
        }
        if (f_BinReady >= f_BinTotal) {
            f_Mode = colm_None;
            // f_BinSize reports the bytes delivered, because f_BinReady and f_BinTotal are reset
            // for the next operation.
            f_BinSize = f_BinReady;
            f_BinReady = 0;
            f_BinTotal = 0;
            return colr_Ready;
        }
        std::int32_t count = 0;
        const std::int32_t outcome = ReadIntoBuffer(count);
        if (outcome == crr_Eof) {
            // At the source end a partial block is returned as Ready with f_BinSize below the
            // requested length, unless f_FastEof is set or nothing arrived.
            const bool partial = !f_FastEof && f_BinReady > 0;
            EndOperationAtSourceEnd();
            f_Eof = true;
            if (!partial)
                return colr_EOF;
            f_BinSize = f_BinReady;
            f_BinReady = 0;
            f_BinTotal = 0;
            return colr_Ready;
        }
        if (outcome == crr_Error) {
            EndOperationAtSourceEnd();
            return colr_Error;
        }
        if (outcome != crr_Success)
            throw std::runtime_error("Unknown collector read result {2}");
        if (count == 0)
            return CheckTimeout(aTick);
    }
}

// --- socket source ----------------------------------------------------------

std::int32_t TCollectorSocket::ReadFromSource(void* aDst, std::int32_t aSize,
                                              std::int32_t& aCount) {
    aCount = 0;
    // A zero-size read only asks whether the peer closed: peek one byte.
    std::size_t got = 0;
    // Recv returning no bytes and no error means the peer closed, so it is mapped to the reset
    // code and reported as Eof below. A would-block counts as success with no bytes.
    int error = aSize == 0 ? sockets::Peek(f_Socket, got)
                           : sockets::Recv(f_Socket, aDst, static_cast<std::size_t>(aSize), got,
                                           sockets::TSockWait::sw_Never);
    // Only real reads are counted; a peek moves no data.
    if (aSize > 0)
        PLXCountBytesIn(static_cast<std::int64_t>(got));
    if (error == 0 && got == 0)
        error = sockets::ConnResetCode(); // the peer closed
    if (error == 0) {
        f_ErrorCode = 0;
        if (aSize > 0)
            aCount = static_cast<std::int32_t>(got);
        return crr_Success;
    }
    if (sockets::IsWouldBlock(error)) {
        f_ErrorCode = 0;
        return crr_Success;
    }
    SetError(error, sockets::ErrorDescription(error));
    // The error code and text are kept in both cases; a reset ends the input as Eof, and any other
    // error gives Error.
    return error == sockets::ConnResetCode() ? crr_Eof : crr_Error;
}

} // namespace plx
