// The line collector: lines, CR handling, the length limit in its three modes,
// binary blocks, end of stream, errors and the operational time-out (also
// across the tick wrap), first against a scripted source, then on a real
// socket pair.
#include "net/line_collector.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace plx {
namespace {

// A source that plays back a script of reads. A data step longer than the
// space asked for is delivered in pieces. A zero-size read (the plain wait's
// probe) only consumes end-of-stream and error steps.
class TScriptedCollector : public TCollectorBase {
public:
    // One scripted read: outcome is the result to return, and bytes the data for a success step.
    // An empty success step is one read that finds nothing.
    struct TStep {
        std::int32_t outcome;
        std::string bytes;
    };

    // The buffer size goes straight to TCollectorBase; 128 is the smallest size the collector
    // uses, per BufferSizeAndReadAccounting.
    explicit TScriptedCollector(std::int32_t aBufSize = 128) : TCollectorBase(aBufSize) {}

    void Data(std::string aBytes) { f_Steps.push_back({crr_Success, std::move(aBytes)}); }
    void Nothing() { f_Steps.push_back({crr_Success, {}}); }
    void End() { f_Steps.push_back({crr_Eof, {}}); }
    void Fail() { f_Steps.push_back({crr_Error, {}}); }
    // Pushes any outcome, including values the collector does not know, to test how it handles
    // them.
    void Outcome(std::int32_t aOutcome) { f_Steps.push_back({aOutcome, {}}); }

    int Reads() const { return f_Reads; }

protected:
    // Each call counts as a read and starts with no bytes; an empty script reads as a live source
    // with nothing to deliver.
    std::int32_t ReadFromSource(void* aDst, std::int32_t aSize, std::int32_t& aCount) override {
        ++f_Reads;
        aCount = 0;
        if (f_Steps.empty())
            return crr_Success;
        TStep& step = f_Steps.front();
        // An error step sets error 104 with a fixed text before returning, which
        // SourceErrorEndsTheOperation checks.
        if (step.outcome == crr_Error) {
            SetError(104, "scripted failure");
            f_Steps.pop_front();
            return crr_Error;
        }
        // End-of-stream and unknown outcomes are returned once and removed, whatever size was
        // asked for.
        if (step.outcome != crr_Success) {
            const std::int32_t outcome = step.outcome;
            f_Steps.pop_front();
            return outcome;
        }
        // The zero-size probe of a plain wait leaves data steps, empty ones included, in place.
        if (aSize == 0)
            return crr_Success;
        // At most aSize bytes go out per read and the rest of the step stays for the next read. A
        // 300-byte step into a 128-byte buffer therefore spans several reads.
        const auto n = std::min<std::size_t>(step.bytes.size(), static_cast<std::size_t>(aSize));
        step.bytes.copy(static_cast<char*>(aDst), n);
        step.bytes.erase(0, n);
        aCount = static_cast<std::int32_t>(n);
        if (step.bytes.empty())
            f_Steps.pop_front();
        return crr_Success;
    }

private:
    std::deque<TStep> f_Steps;
    int f_Reads = 0;
};

// Large enough that no normal test line reaches it.
constexpr std::int32_t kMaxLine = 4096;

// Both line modes, so that every line rule is checked for the collector's own
// string and for the caller's FastStringA.
class CollectorLineTest : public ::testing::TestWithParam<TCollectorMode> {
protected:
    // Start operations take the tick their deadline counts from; the Next operations below take
    // none.
    void StartLine(std::int32_t aMaxLen, TTick32 aTick = 0) {
        if (GetParam() == colm_FastStr)
            c.StartFastStringFromTick(&fast, aMaxLen, aTick);
        else
            c.StartStringFromTick(aMaxLen, aTick);
    }
    void NextLine(std::int32_t aMaxLen) {
        if (GetParam() == colm_FastStr)
            c.NextFastString(&fast, aMaxLen);
        else
            c.NextString(aMaxLen);
    }
    // Returns the line from whichever destination the mode writes to.
    std::string Line() const {
        return GetParam() == colm_FastStr ? std::string(fast.View()) : c.CollectedString();
    }

    TScriptedCollector c;
    FastStringA fast;
};

INSTANTIATE_TEST_SUITE_P(Modes, CollectorLineTest, ::testing::Values(colm_String, colm_FastStr),
                         [](const auto& info) {
                             return info.param == colm_FastStr ? "FastString" : "String";
                         });

// Both lines arrive in one read. The collector stops at the first LF, returns to colm_None and
// keeps the 4 bytes of DEF and LF buffered.
TEST_P(CollectorLineTest, TwoLinesInOneReadNeedOneRead) {
    c.Data("ABC\r\nDEF\n");
    StartLine(kMaxLine);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(Line(), "ABC");
    EXPECT_EQ(c.CollectorMode(), colm_None);
    EXPECT_EQ(c.RemainNonCollectedBytesInLinearBuffer(), 4);
    const int reads = c.Reads();

    NextLine(kMaxLine);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(Line(), "DEF");
    // The second line comes from the buffer, without another read.
    EXPECT_EQ(c.Reads(), reads);
    EXPECT_EQ(c.RemainNonCollectedBytesInLinearBuffer(), 0);
}

TEST_P(CollectorLineTest, OnlyOneCarriageReturnIsRemoved) {
    struct TRow {
        const char* input;
        const char* line;
    };
    // Only the CR directly before the LF is removed; a lone or leading CR, or the first of two,
    // stays in the line.
    const TRow rows[] = {
        {"X\r\r\n", "X\r"}, {"ABC\n", "ABC"},   {"\r\n", ""},
        {"\n", ""},         {"A\rB\n", "A\rB"}, {"\rA\n", "\rA"},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.input)));
        c.Data(r.input);
        StartLine(kMaxLine);
        ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
        EXPECT_EQ(Line(), r.line);
        if (GetParam() == colm_FastStr) {
            // The fast string stays zero-terminated just past its last byte.
            EXPECT_EQ(fast.fs_Str[fast.fs_Len], '\0');
        }
    }
}

TEST_P(CollectorLineTest, LineSplitOverReadsIsJoined) {
    // Never expiring, so the empty read cannot time out the operation.
    c.SetTimeout(kTickInfinite);
    c.Data("AB");
    c.Nothing();
    c.Data("CD\r");
    c.Data("\nEF");
    StartLine(kMaxLine);
    // The first check reads AB, then the empty step, and reports not ready while the operation
    // keeps its mode.
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_NotReady);
    EXPECT_EQ(c.CollectorMode(), GetParam());
    // The next check joins CD and CR with LF and EF, drops CR LF, and leaves EF, 2 bytes,
    // buffered.
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(Line(), "ABCD");
    EXPECT_EQ(c.RemainNonCollectedBytesInLinearBuffer(), 2);
}

TEST_P(CollectorLineTest, DeadlineCheckedAfterEveryEmptyRead) {
    c.SetTimeout(100);
    c.Data("AB");
    StartLine(kMaxLine, 1000);
    // The deadline is start plus time-out, 1000 + 100: at 1099 the empty read still waits, and at
    // 1100 the operation times out.
    EXPECT_EQ(c.CheckCollectorWithTick(1099), colr_NotReady);
    EXPECT_EQ(c.CheckCollectorWithTick(1100), colr_Timeout);
    // A time-out ends the operation and sets the operational time-out to 0.
    EXPECT_EQ(c.CollectorMode(), colm_None);
    EXPECT_EQ(c.OperationalTimeout(), 0u);
}

TEST_P(CollectorLineTest, CompletedLineIsReadyEvenPastTheDeadline) {
    c.SetTimeout(100);
    c.Data("LATE\n");
    StartLine(kMaxLine, 0);
    // The whole line is already available, so tick 5000, far past 0 + 100, still gives Ready.
    ASSERT_EQ(c.CheckCollectorWithTick(5000), colr_Ready);
    EXPECT_EQ(Line(), "LATE");
}

TEST_P(CollectorLineTest, FlagModeCutsLongLineAndReadsTheNext) {
    // 25 bytes of x, then LF, with a limit of 10.
    c.Data(std::string(25, 'x') + "\nNEXT\r\n");
    StartLine(10);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    // Flag mode keeps the first 10 bytes and drops the other 15 up to the LF. It reports the cut
    // only through StringLengthExceeded.
    EXPECT_EQ(Line(), std::string(10, 'x'));
    EXPECT_TRUE(c.StringLengthExceeded());

    NextLine(10);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(Line(), "NEXT");
    // Each new line starts with the flag cleared.
    EXPECT_FALSE(c.StringLengthExceeded());
}

TEST_P(CollectorLineTest, FlagModeLongLineOverManyReads) {
    c.Data(std::string(300, 'y')); // more than the 128-byte buffer
    c.Data("zz\n");
    StartLine(10);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    // The cut holds across reads: the 10 kept bytes come from the first read, and the rest of the
    // 302 bytes before the LF are dropped.
    EXPECT_EQ(Line(), std::string(10, 'y'));
    EXPECT_TRUE(c.StringLengthExceeded());
}

// A line of exactly the limit is not cut for its CR LF ending, wherever the
// reads split it; a CR followed by more bytes is content and over the limit.
TEST_P(CollectorLineTest, CarriageReturnAtTheLimit) {
    struct TRow {
        std::vector<std::string> reads;
        const char* line;
        bool exceeded;
    };
    const TRow rows[] = {
        {{"ABCDE\r\n"}, "ABCDE", false},         {{"ABCDE\r", "\n"}, "ABCDE", false},
        {{"ABCDE", "\r", "\n"}, "ABCDE", false}, {{"ABCDE\n"}, "ABCDE", false},
        {{"ABCDEF\n"}, "ABCDE", true},           {{"ABCDE\rX\n"}, "ABCDE", true},
        {{"ABCDE\r", "X\n"}, "ABCDE", true},     {{"ABCD\r\r\n"}, "ABCD\r", false},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.reads));
        for (const std::string& piece : r.reads)
            c.Data(piece);
        StartLine(5);
        TCollectorCheckResult res = colr_NotReady;
        // Allows one check per piece plus one, since a check may stop after a read without an LF;
        // the loop ends at the first result other than NotReady.
        for (std::size_t i = 0; i <= r.reads.size() && res == colr_NotReady; ++i)
            res = c.CheckCollectorWithTick(0);
        ASSERT_EQ(res, colr_Ready);
        EXPECT_EQ(Line(), r.line);
        EXPECT_EQ(c.StringLengthExceeded(), r.exceeded);
    }
}

TEST_P(CollectorLineTest, ResultModeReportsAndKeepsTheInput) {
    // Result mode reports an overlong line instead of cutting it.
    c.SetStringExceededLengthMode(ceslm_Result);
    c.Data("0123456789ABCDEF\n");
    StartLine(10);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_ExceededStringLength);
    EXPECT_EQ(c.CollectorMode(), GetParam());
    // Nothing is consumed: all 17 bytes, 16 characters and the LF, stay buffered and the mode
    // stays set, so the next check reports the same again.
    EXPECT_EQ(c.RemainNonCollectedBytesInLinearBuffer(), 17);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_ExceededStringLength);
}

TEST_P(CollectorLineTest, ExceptionModeRaises) {
    c.SetStringExceededLengthMode(ceslm_Exception);
    c.Data("0123456789ABCDEF\n");
    StartLine(10);
    try {
        c.CheckCollectorWithTick(0);
        FAIL() << "no exception";
    } catch (const ECollectorExceededStringLength& e) {
        EXPECT_STREQ(e.what(), "Collector got too long string");
    }
}

TEST_P(CollectorLineTest, EndOfStreamDeliversThePartialLine) {
    // Seven bytes without an LF, then end of stream.
    c.Data("SEVEN..");
    c.End();
    StartLine(kMaxLine);
    // Without FastEof the partial line comes back as Ready, Eof is set, and the operation ends
    // with time-out 0.
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(Line(), "SEVEN..");
    EXPECT_TRUE(c.Eof());
    EXPECT_EQ(c.CollectorMode(), colm_None);
    EXPECT_EQ(c.OperationalTimeout(), 0u);
}

// With FastEof the partial line is dropped, and with nothing collected the result is EOF anyway.
// Clear resets the collector between the two runs, FastEof included.
TEST_P(CollectorLineTest, FastEofOrNothingCollectedGivesEof) {
    for (const bool fastEof : {true, false}) {
        SCOPED_TRACE(fastEof ? "FastEof" : "empty line");
        if (fastEof)
            c.Data("SEVEN..");
        c.End();
        c.SetFastEof(fastEof);
        StartLine(kMaxLine);
        EXPECT_EQ(c.CheckCollectorWithTick(0), colr_EOF);
        EXPECT_TRUE(c.Eof());
        c.Clear();
    }
}

TEST_P(CollectorLineTest, SourceErrorEndsTheOperation) {
    c.Fail();
    c.SetTimeout(kTickInfinite);
    StartLine(kMaxLine);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Error);
    EXPECT_EQ(c.ErrorCode(), 104);
    EXPECT_EQ(c.ErrorDesc(), "scripted failure");
    EXPECT_EQ(c.CollectorMode(), colm_None);
    // The time-out is now 0: a following plain wait times out at once.
    c.NextWait();
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Timeout);
}

TEST_P(CollectorLineTest, UnknownReadOutcomeRaises) {
    // An outcome the collector does not know raises std::runtime_error with this fixed text.
    c.Outcome(7);
    StartLine(kMaxLine);
    try {
        c.CheckCollectorWithTick(0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown collector read result {1}");
    }
}

TEST(CollectorTest, FastStringIsEmptiedAtStart) {
    TScriptedCollector c;
    FastStringA fast;
    fast.Append("old content");
    c.Data("new\n");
    // Starting into a fast string empties it first, so old content never prefixes the line.
    c.StartFastStringFromTick(&fast, 100, 0);
    EXPECT_EQ(fast.fs_Len, 0);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(fast.View(), "new");
}

TEST(CollectorTest, BinaryBlockAfterItsHeaderLineKeepsLineFeeds) {
    TScriptedCollector c;
    // 325 bytes, mostly LF, with every third byte set to its index cast to char. A line read would
    // split such a block at every line feed.
    std::string audio(325, '\n');
    for (std::size_t i = 0; i < audio.size(); i += 3)
        audio[i] = static_cast<char>(i);
    // The header line and the first 100 block bytes come in one read, so part of the block is
    // already buffered when the line is returned.
    c.Data("TX1\r\n" + audio.substr(0, 100));
    c.Data(audio.substr(100) + "P\n");
    c.StartStringFromTick(kMaxLine, 0);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(c.CollectedString(), "TX1");

    std::vector<char> block(325);
    // NextBinary takes exactly 325 bytes, the buffered ones first and then a further read, keeping
    // every LF as data.
    c.NextBinary(block.data(), 325);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(c.BinSize(), 325);
    EXPECT_EQ(std::string(block.begin(), block.end()), audio);

    // The next line starts right after the block's last byte.
    c.NextString(kMaxLine);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(c.CollectedString(), "P");
}

TEST(CollectorTest, BinaryEndOfStream) {
    struct TRow {
        const char* name;
        bool fastEof;
        std::string before;
        TCollectorCheckResult result;
        std::int32_t binSize;
    };
    // Without FastEof, end of stream delivers a partial block of 3 bytes as Ready. With FastEof,
    // or with nothing collected, it gives EOF and a size of 0.
    const TRow rows[] = {
        {"partial block delivered", false, "abc", colr_Ready, 3},
        {"FastEof drops partial", true, "abc", colr_EOF, 0},
        {"nothing collected", false, "", colr_EOF, 0},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.name);
        TScriptedCollector c;
        c.SetFastEof(r.fastEof);
        if (!r.before.empty())
            c.Data(r.before);
        c.End();
        // The block asks for 65 bytes, more than the script delivers, so it stays partial.
        char block[65];
        c.StartBinaryFromTick(block, 65, 0);
        EXPECT_EQ(c.CheckCollectorWithTick(0), r.result);
        EXPECT_EQ(c.BinSize(), r.binSize);
        EXPECT_TRUE(c.Eof());
        EXPECT_EQ(c.CollectorMode(), colm_None);
    }
}

TEST(CollectorTest, BinaryUnknownOutcomeRaises) {
    TScriptedCollector c;
    c.Outcome(9);
    char block[3];
    c.StartBinaryFromTick(block, 3, 0);
    // The inner handler checks the message and rethrows, so EXPECT_THROW still sees the exception
    // type.
    EXPECT_THROW(
        {
            try {
                c.CheckCollectorWithTick(0);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unknown collector read result {2}");
                throw;
            }
        },
        std::runtime_error);
}

TEST(CollectorTest, StartingWhileBusyRaises) {
    TScriptedCollector c;
    c.SetTimeout(kTickInfinite);
    // An unfinished string operation keeps the collector busy.
    c.StartStringFromTick(10, 0);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_NotReady);
    char block[4];
    try {
        // Any new operation while busy raises ECollectorBusy, and the running one keeps its mode.
        c.NextBinary(block, 4);
        FAIL() << "no exception";
    } catch (const ECollectorBusy& e) {
        EXPECT_STREQ(e.what(), "Collector busy");
    }
    EXPECT_THROW(c.StartWaitFromTick(0), ECollectorBusy);
    EXPECT_EQ(c.CollectorMode(), colm_String);
}

TEST(CollectorTest, PlainWait) {
    struct TRow {
        const char* name;
        int script; // 0 nothing, 1 end, 2 error
        TTick32 timeout;
        TCollectorCheckResult result;
    };
    // A live source with nothing to read waits under an infinite time-out and times out at once
    // under 0. End of stream and a source error end the wait at once.
    const TRow rows[] = {
        {"live, never expiring", 0, kTickInfinite, colr_NotReady},
        {"live, time-out 0", 0, 0, colr_Timeout},
        {"peer closed", 1, kTickInfinite, colr_EOF},
        {"source error", 2, kTickInfinite, colr_Error},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(r.name);
        TScriptedCollector c;
        if (r.script == 1)
            c.End();
        if (r.script == 2)
            c.Fail();
        c.SetTimeout(r.timeout);
        c.StartWaitFromTick(0);
        EXPECT_EQ(c.CheckCollectorWithTick(0), r.result);
        EXPECT_EQ(c.Eof(), r.script == 1);
        if (r.script != 0) {
            // After end of stream or an error the operational time-out is 0.
            EXPECT_EQ(c.OperationalTimeout(), 0u);
        }
    }
}

TEST(CollectorTest, PlainWaitLeavesBufferedInputAlone) {
    TScriptedCollector c;
    c.Data("A\nB\n");
    c.StartStringFromTick(10, 0);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    c.SetTimeout(kTickInfinite);
    // The wait reports not ready and leaves B and LF, 2 bytes, in the buffer.
    c.StartWaitFromTick(0);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_NotReady);
    EXPECT_EQ(c.RemainNonCollectedBytesInLinearBuffer(), 2);
}

// A Start operation gives a fresh deadline; Next operations share it.
TEST(CollectorTest, NextOperationSharesTheDeadline) {
    TScriptedCollector c;
    c.SetTimeout(100);
    c.Data("HDR\n");
    c.StartStringFromTick(10, 1000);
    // Ready at 1050 leaves the deadline at 1000 + 100.
    ASSERT_EQ(c.CheckCollectorWithTick(1050), colr_Ready);
    char body[4];
    c.NextBinary(body, 4);
    // NextBinary keeps that deadline, so it times out at 1100, not 1150.
    EXPECT_EQ(c.CheckCollectorWithTick(1099), colr_NotReady);
    EXPECT_EQ(c.CheckCollectorWithTick(1100), colr_Timeout);

    // A Start at 1100 counts anew, putting the deadline at 1200.
    c.StartBinaryFromTick(body, 4, 1100);
    EXPECT_EQ(c.CheckCollectorWithTick(1199), colr_NotReady);
}

TEST(CollectorTest, TimeoutAcrossTheTickWrap) {
    TScriptedCollector c;
    c.SetTimeout(800);
    const TTick32 start = 0u - 296u; // 296 ms before the counter wraps
    c.StartStringFromTick(10, start);
    // Unsigned tick arithmetic: 500 - start wraps to 296 + 500 = 796 elapsed, leaving 800 - 796 =
    // 4.
    EXPECT_EQ(c.RemainWaitFromTheTick(500), 4);
    EXPECT_FALSE(c.IsTimeout(500));
    EXPECT_EQ(c.CheckCollectorWithTick(500), colr_NotReady); // 796 ms elapsed
    // At 504 the elapsed time is 800, equal to the time-out, so it has expired.
    EXPECT_TRUE(c.IsTimeout(504));
    EXPECT_EQ(c.CheckCollectorWithTick(504), colr_Timeout);
}

TEST(CollectorTest, FromNowOperationsReadTheInstalledTick) {
    // A manual tick source installed for this scope, starting 10 ticks before the wrap; the
    // FromNow calls read it.
    TManualTickSource ticks(0u - 10u);
    TScopedTickSource scoped(&ticks);
    TScriptedCollector c;
    c.SetTimeout(50);
    c.StartStringFromNow(10);
    EXPECT_EQ(c.WaitStartTick(), 0u - 10u);
    ticks.Advance(49);
    EXPECT_EQ(c.CheckCollectorWithNow(), colr_NotReady);
    // 49 of the 50 ticks have elapsed across the wrap, so 1 remains.
    EXPECT_EQ(c.RemainWaitFromNow(), 1);
    ticks.Advance(1);
    EXPECT_EQ(c.CheckCollectorWithNow(), colr_Timeout);
}

TEST(CollectorTest, RemainWaitAndIsTimeout) {
    struct TRow {
        TTick32 timeout;
        TTick32 at;
        std::int64_t remain;
        bool isTimeout;
    };
    // An infinite time-out gives -1 and never expires, even near the wrap, and 0 expires at once.
    // Otherwise the remaining wait is time-out minus elapsed, 100 - 10 = 90, and never below 0, as
    // at 5000.
    const TRow rows[] = {
        {kTickInfinite, 0xFFFFFFF0u, -1, false},
        {0, 0, 0, true},
        {100, 10, 90, false},
        {100, 100, 0, true},
        {100, 5000, 0, true},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(testing::Message() << "timeout " << r.timeout << " at " << r.at);
        TScriptedCollector c;
        c.SetTimeout(r.timeout);
        c.StartWaitFromTick(0);
        EXPECT_EQ(c.IsTimeout(r.at), r.isTimeout);
        EXPECT_EQ(c.RemainWaitFromTheTick(r.at), r.remain);
        // Once the deadline is reached, the operational time-out reads 0.
        if (r.remain == 0) {
            EXPECT_EQ(c.OperationalTimeout(), 0u);
        }
    }
}

TEST(CollectorTest, ClearDropsInputAndNeverExpires) {
    TScriptedCollector c;
    c.Data("A\nREST");
    c.StartStringFromTick(10, 0);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    c.SetFastEof(true);
    // Clear drops the 4 buffered bytes of REST, resets FastEof and sets a never-expiring time-out.
    // Even a tick near the wrap then gives NotReady.
    c.Clear();
    EXPECT_EQ(c.RemainNonCollectedBytesInLinearBuffer(), 0);
    EXPECT_FALSE(c.FastEof());
    EXPECT_EQ(c.OperationalTimeout(), kTickInfinite);
    EXPECT_EQ(c.CheckCollectorWithTick(0xFFFFFFF0u), colr_NotReady);
}

TEST(CollectorTest, BufferSizeAndReadAccounting) {
    // Any size up to 128, zero and negative sizes included, gives 128; 129 gives 256, and 2048
    // stays as asked.
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{0, 128},   {100, 128},   {128, 128},
                                                           {129, 256}, {2048, 2048}, {-5, 128}};
    for (const auto& [asked, got] : sizes) {
        TScriptedCollector c(asked);
        EXPECT_EQ(c.BufSize(), got) << "asked " << asked;
    }
    TScriptedCollector c(128);
    c.Data(std::string(128, 'a'));
    c.Data("b\n");
    c.StartStringFromTick(1000, 0);
    c.SetTimeout(kTickInfinite);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    // The counter sums the bytes read: 128 in the first read plus 2 in the second makes 130.
    EXPECT_EQ(c.CollectorReadCounter(), 130u);
    EXPECT_FALSE(c.CouldBeRawBytesOnSource()); // the last read did not fill the buffer
    c.SetCollectorReadCounter(0);
    EXPECT_EQ(c.CollectorReadCounter(), 0u);
}

// --- FastStringA, the fast-string destination ------------------------------

TEST(FastStringATest, GrowthRuleAndTerminatingZero) {
    struct TRow {
        std::int32_t append;
        std::int32_t len;
        std::int32_t capacity;
    };
    // L = new length; capacity ((L / 4) + L + 31) rounded down to 16 when short.
    const TRow rows[] = {
        {5, 5, 32},     // (1 + 5 + 31) = 37 -> 32
        {26, 31, 32},   // 31 + 1 fits in 32
        {1, 32, 64},    // (8 + 32 + 31) = 71 -> 64
        {200, 232, 320} // (58 + 232 + 31) = 321 -> 320
    };
    FastStringA f;
    EXPECT_STREQ(f.CStr(), "");
    std::string expect;
    for (const TRow& r : rows) {
        const std::string piece = std::string(static_cast<std::size_t>(r.append), 'k');
        f.Append(piece.data(), r.append);
        expect += piece;
        EXPECT_EQ(f.fs_Len, r.len);
        EXPECT_EQ(f.fs_All, r.capacity);
        EXPECT_EQ(f.fs_Str[f.fs_Len], '\0');
    }
    EXPECT_EQ(f.View(), expect);
    // A zero or negative length appends nothing.
    f.Append("ignored", 0);
    f.Append("ignored", -1);
    EXPECT_EQ(f.fs_Len, 232);
}

TEST(FastStringATest, AppendOfItsOwnContentAcrossGrowth) {
    FastStringA f;
    f.Append("abcde");
    f.Append("fghijklmnopqrstuvwxyz01234"); // 31 bytes, capacity 32
    ASSERT_EQ(f.fs_All, 32);
    f.Append(f.fs_Str, f.fs_Len); // grows while reading from the old buffer
    // The result doubles the original 31 bytes, so the append read the old content although growth
    // replaced the buffer.
    EXPECT_EQ(f.View(), "abcdefghijklmnopqrstuvwxyz01234abcdefghijklmnopqrstuvwxyz01234");
}

TEST(FastStringATest, TruncateCopyAndMove) {
    FastStringA f;
    f.Append("line\r");
    // TruncateTo cuts off the CR and keeps the string zero-terminated.
    f.TruncateTo(4);
    EXPECT_STREQ(f.CStr(), "line");
    FastStringA copy(f);
    FastStringA moved(std::move(f));
    EXPECT_EQ(copy.View(), "line");
    EXPECT_EQ(moved.View(), "line");
    // Clear leaves an empty string that still gives an empty C string.
    copy.Clear();
    EXPECT_EQ(copy.fs_Len, 0);
    EXPECT_STREQ(copy.CStr(), "");
}

// --- on a real socket pair --------------------------------------------------

class CollectorSocketTest : public ::testing::Test {
protected:
    // The collector reads fds[0] and never times out; the test plays the peer on fds[1].
    void SetUp() override {
        const int err = sockets::SocketPair(fds);
        ASSERT_EQ(err, 0) << sockets::ErrorText(err);
        c.SetSocket(fds[0]);
        c.SetTimeout(kTickInfinite);
    }
    void TearDown() override {
        sockets::Close(fds[0]);
        sockets::Close(fds[1]);
    }
    void PeerSends(std::string_view aBytes) {
        std::size_t sent = 0;
        // The whole text must go out in one send, so each step of a test knows exactly what the
        // collector can read.
        ASSERT_EQ(sockets::Send(fds[1], aBytes.data(), aBytes.size(), sent), 0);
        ASSERT_EQ(sent, aBytes.size());
    }
    void PeerCloses() { sockets::Close(fds[1]); }

    int fds[2] = {-1, -1};
    // A 2048-byte buffer.
    TCollectorSocket c{2048};
};

TEST_F(CollectorSocketTest, ReadsLinesAndNothingWhenIdle) {
    c.StartStringFromTick(kMaxLine, 0);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_NotReady); // would-block is no error
    EXPECT_EQ(c.ErrorCode(), 0);
    PeerSends("HELLO\r\nWOR");
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(c.CollectedString(), "HELLO");
    c.NextString(kMaxLine);
    // WOR is buffered without a line ending, so the next line waits for more data.
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_NotReady);
    PeerSends("LD\n");
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    // The buffered WOR joins LD from the next receive.
    EXPECT_EQ(c.CollectedString(), "WORLD");
}

TEST_F(CollectorSocketTest, PlainWaitOnLiveConnectionDoesNotConsume) {
    PeerSends("X\n");
    c.StartWaitFromTick(0);
    // The wait does not take X and LF, so the string operation after it still reads them.
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_NotReady);
    c.StartStringFromTick(10, 0);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(c.CollectedString(), "X");
}

TEST_F(CollectorSocketTest, PeerCloseIsEndOfStream) {
    PeerCloses();
    c.StartWaitFromTick(0);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_EOF);
    EXPECT_TRUE(c.Eof());
    // A closed peer sets Eof and reports the code sockets::ConnResetCode gives as the error.
    EXPECT_EQ(c.ErrorCode(), sockets::ConnResetCode());
}

TEST_F(CollectorSocketTest, PeerCloseAfterPartialLine) {
    PeerSends("1234567");
    PeerCloses();
    c.StartStringFromTick(kMaxLine, 0);
    ASSERT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(c.CollectedString(), "1234567");
    // The seven bytes sent before the close come back as a line, as with the scripted source.
    EXPECT_TRUE(c.Eof());
}

TEST_F(CollectorSocketTest, PeerCloseAfterPartialLineWithFastEof) {
    PeerSends("1234567");
    PeerCloses();
    c.SetFastEof(true);
    c.StartStringFromTick(kMaxLine, 0);
    // FastEof drops the seven bytes and gives EOF.
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_EOF);
}

TEST_F(CollectorSocketTest, ReceiveErrorIsReportedWithItsText) {
    // -1 is no socket, so the receive fails.
    c.SetSocket(-1);
    c.StartStringFromTick(kMaxLine, 0);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Error);
    EXPECT_NE(c.ErrorCode(), 0);
    // The description is the platform's text for the same code.
    EXPECT_EQ(c.ErrorDesc(), sockets::ErrorDescription(c.ErrorCode()));
}

} // namespace
} // namespace plx
