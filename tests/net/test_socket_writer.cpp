// The asynchronous socket writers: capacity rules, compaction before growth,
// partial sends, would-block and errors (scripted), the shrink after 120
// productive flushes, and real socket pairs: a peer that never reads, a peer
// that closed, producers on other threads.
#include "net/socket_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/uio.h>

#include "net/send_batch.h"
#include "platform/sockets.h"
#include "support/scripted_writer.h"
#include "support/socket_drain.h"

namespace plx {
namespace {

using test::TScripted;

std::string Bytes(std::size_t aCount, char aSeed) {
    std::string s(aCount, '\0');
    for (std::size_t i = 0; i < aCount; ++i)
        s[i] = static_cast<char>(aSeed + static_cast<char>(i % 61));
    return s;
}

void ExpectInvariant(const TAsyncWriter2State& s) {
    EXPECT_EQ(s.Prev + s.Busy + s.Free, s.Total);
}

// Both writers share every buffer and send rule.
template <class TWriter> class WriterTest : public ::testing::Test {};

using WriterTypes =
    ::testing::Types<TAsyncWriter2SocketThreadUnSafe, TAsyncWriter2SocketThreadSafe>;
TYPED_TEST_SUITE(WriterTest, WriterTypes);

template <class TWriter> std::int32_t LeftAfter(const TWriter& w) {
    if constexpr (std::is_base_of_v<TAsyncWriter2SocketThreadSafe, TWriter>)
        return w.LeftAfterLastFlush();
    else
        return w.LeftAfterFlush();
}

TYPED_TEST(WriterTest, CapacityAtCreation) {
    const std::pair<std::int32_t, std::int32_t> sizes[] = {{0, 256},   {-1, 256},    {256, 256},
                                                           {257, 384}, {1000, 1024}, {1024, 1024}};
    for (const auto& [asked, got] : sizes) {
        TypeParam w(asked);
        EXPECT_EQ(w.Total(), got) << "asked " << asked;
        EXPECT_EQ(w.State().Free, got);
    }
}

TYPED_TEST(WriterTest, CompactionBeforeGrowth) {
    TScripted<TypeParam> w(256);
    const std::string a = Bytes(200, 'a'), b = Bytes(150, 'b');
    w.PutStrA(a);
    w.Accept(100);
    ASSERT_TRUE(w.Flush());
    TAsyncWriter2State s = w.State();
    EXPECT_EQ(s.Prev, 100);
    EXPECT_EQ(s.Busy, 100);
    EXPECT_EQ(s.Free, 56);

    w.PutStrA(b); // 100 + 56 >= 150: compaction suffices
    s = w.State();
    EXPECT_EQ(s.Total, 256);
    EXPECT_EQ(s.Prev, 0);
    EXPECT_EQ(s.Busy, 250);
    EXPECT_EQ(s.Free, 6);
    ExpectInvariant(s);

    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, a + b);
}

TYPED_TEST(WriterTest, GrowthByHalfAgainPlusTheNeed) {
    TScripted<TypeParam> w(256);
    const std::string a = Bytes(256, 'a'), b = Bytes(400, 'b');
    w.PutStrA(a);
    w.PutStrA(b); // (256 + 400) * 1.5 = 984 -> 1024
    TAsyncWriter2State s = w.State();
    EXPECT_EQ(s.Total, 1024);
    EXPECT_EQ(s.Busy, 656);
    ExpectInvariant(s);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, a + b);
}

TYPED_TEST(WriterTest, GrowthWhenCompactionIsNotEnough) {
    TScripted<TypeParam> w(256);
    const std::string a = Bytes(200, 'a'), b = Bytes(157, 'b');
    w.PutStrA(a);
    w.Accept(100);
    ASSERT_TRUE(w.Flush());
    w.PutStrA(b); // 157 > 100 + 56
    const TAsyncWriter2State s = w.State();
    EXPECT_EQ(s.Total, 640); // (256 + 157) * 1.5 = 619 -> 640
    EXPECT_EQ(s.Prev, 0);
    EXPECT_EQ(s.Busy, 257);
    ExpectInvariant(s);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, a + b);
}

TYPED_TEST(WriterTest, PartialSendsKeepTheRestInOrder) {
    TScripted<TypeParam> w(256);
    const std::string data = Bytes(300, 'x');
    w.PutStrA(data);
    for (const std::int64_t n : {1, 0, 98, 150}) {
        w.Accept(n);
        ASSERT_TRUE(w.Flush());
        EXPECT_TRUE(w.NeedWaitForWrite());
        ExpectInvariant(w.State());
    }
    EXPECT_EQ(LeftAfter(w), 51);
    EXPECT_TRUE(w.NeedWrite());
    ASSERT_TRUE(w.Flush());
    EXPECT_FALSE(w.NeedWaitForWrite());
    EXPECT_FALSE(w.NeedWrite());
    EXPECT_EQ(LeftAfter(w), 0);
    const TAsyncWriter2State s = w.State();
    EXPECT_EQ(s.Prev, 0);
    EXPECT_EQ(s.Free, s.Total);
    EXPECT_EQ(w.f_Sent, data);
}

TYPED_TEST(WriterTest, WouldBlockKeepsEverything) {
    TScripted<TypeParam> w(256);
    w.PutStrA("P\r\n");
    w.Refuse(EAGAIN);
    ASSERT_TRUE(w.Flush());
    EXPECT_TRUE(w.NeedWaitForWrite());
    EXPECT_EQ(w.SocketErrorCode(), 0);
    EXPECT_EQ(LeftAfter(w), 3);
    EXPECT_EQ(w.State().Busy, 3);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, "P\r\n");
}

TYPED_TEST(WriterTest, SendErrorKeepsTheQueueAndDescribesTheError) {
    TScripted<TypeParam> w(256);
    w.PutStrA("TX0\r\n");
    w.Refuse(EPIPE);
    EXPECT_FALSE(w.Flush());
    EXPECT_EQ(w.SocketErrorCode(), EPIPE);
    const std::string desc = sockets::ErrorText(EPIPE);
    EXPECT_EQ(w.ErrorDesc(), desc);
    EXPECT_EQ(w.State().Busy, 5);

    w.Refuse(ECONNRESET);
    try {
        w.FlushExc();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Socket error " + std::to_string(ECONNRESET), 0), 0u);
    }
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, "TX0\r\n");
}

TYPED_TEST(WriterTest, EmptyFlushAndEmptyAppends) {
    TScripted<TypeParam> w(256);
    w.Refuse(EPIPE); // never reached: nothing to send
    w.PutData("ignored", 0);
    w.PutData(nullptr, -3);
    w.PutStrA("");
    EXPECT_TRUE(w.Flush());
    EXPECT_FALSE(w.NeedWaitForWrite());
    EXPECT_FALSE(w.NeedWrite());
}

TYPED_TEST(WriterTest, ClearDropsQueuedBytes) {
    TScripted<TypeParam> w(256);
    w.PutStrA(Bytes(200, 'a'));
    w.Accept(50);
    ASSERT_TRUE(w.Flush());
    w.Clear();
    const TAsyncWriter2State s = w.State();
    EXPECT_EQ(s.Busy, 0);
    EXPECT_EQ(s.Prev, 0);
    EXPECT_EQ(s.Free, s.Total);
    EXPECT_EQ(s.LeftAfterFlush, 0);
    EXPECT_FALSE(w.NeedWaitForWrite());
    w.PutStrA("Z");
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent.back(), 'Z');
    EXPECT_EQ(w.f_Sent.size(), 51u);
}

// --- shrink of the thread-safe writer ---------------------------------------

class SafeWriterShrinkTest : public ::testing::Test {
protected:
    // Grows the writer (created with 256) to 1024 and sends it empty.
    void GrowTo1024() {
        w.PutStrA(Bytes(256, 'a'));
        w.PutStrA(Bytes(400, 'b'));
        ASSERT_EQ(w.Total(), 1024);
        ASSERT_TRUE(w.Flush());
    }
    void ProductiveFlushes(int aCount, std::size_t aBytes = 10) {
        for (int i = 0; i < aCount; ++i) {
            w.PutStrA(Bytes(aBytes, 'c'));
            ASSERT_TRUE(w.Flush());
        }
    }

    TScripted<TAsyncWriter2SocketThreadSafe> w{256};
};

TEST_F(SafeWriterShrinkTest, HalvesAfter120ProductiveFlushes) {
    GrowTo1024();
    EXPECT_EQ(w.SmartCounter(), 1); // the flush that emptied it counted too
    ProductiveFlushes(118);
    EXPECT_EQ(w.Total(), 1024);
    EXPECT_EQ(w.SmartCounter(), 119);
    ProductiveFlushes(1);
    EXPECT_EQ(w.Total(), 512);
    EXPECT_EQ(w.SmartCounter(), 0);
    ExpectInvariant(w.State());
}

TEST_F(SafeWriterShrinkTest, NeverBelowTheInitialSize) {
    GrowTo1024();
    ProductiveFlushes(119);
    ASSERT_EQ(w.Total(), 512);
    // Half of 512 would not be above the initial 256: no further shrink.
    ProductiveFlushes(300);
    EXPECT_EQ(w.Total(), 512);
    EXPECT_EQ(w.SmartCounter(), 0);
    EXPECT_EQ(w.Min(), 256);
}

TEST_F(SafeWriterShrinkTest, BusyFlushRestartsTheCount) {
    GrowTo1024();
    ProductiveFlushes(100);
    // A flush that leaves more than half of the buffer queued.
    w.PutStrA(Bytes(700, 'd'));
    w.Accept(100);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.SmartCounter(), 0);
    ASSERT_TRUE(w.Flush());
    ProductiveFlushes(100);
    EXPECT_EQ(w.Total(), 1024);

    // Unproductive flushes (nothing sent) neither count nor restart.
    const std::int32_t counted = w.SmartCounter();
    w.PutStrA("x");
    w.Refuse(EAGAIN);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.SmartCounter(), counted);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.SmartCounter(), counted + 1);
}

TEST_F(SafeWriterShrinkTest, ShrinkKeepsQueuedBytes) {
    GrowTo1024();
    w.f_Sent.clear();
    ProductiveFlushes(118);
    w.f_Sent.clear();
    const std::string data = Bytes(300, 'q');
    w.PutStrA(data);
    w.Accept(100); // 200 left < 512: the 120th productive flush shrinks
    ASSERT_TRUE(w.Flush());
    ASSERT_EQ(w.Total(), 512);
    const TAsyncWriter2State s = w.State();
    EXPECT_EQ(s.Busy, 200);
    EXPECT_EQ(s.Prev, 0);
    EXPECT_EQ(s.Free, 312);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, data);
}

// --- shared buffers in the queue -------------------------------------------

// Own bytes and shared buffers, queued in any mix, leave in queue order over
// any cut of partial sends; each writer's reference goes once its buffer is
// sent.
TYPED_TEST(WriterTest, SharedBuffersKeepTheQueueOrderOverPartialSends) {
    const std::int64_t cuts[] = {1, 3, 7, 100, 1000};
    for (const std::int64_t cut : cuts) {
        TScripted<TypeParam> w(256);
        const TSharedBuffer list = TSharedBuffer::Make(Bytes(300, 'L'));
        const TSharedBuffer frame = TSharedBuffer::Make(Bytes(40, 'F'));
        const std::string own1 = "P\r\n", own2 = Bytes(20, 'o');
        w.PutStrA(own1);
        w.PutShared(list);
        w.PutShared(frame);
        w.PutStrA(own2);
        w.PutShared(frame);
        EXPECT_EQ(w.QueuedBytes(), 3 + 300 + 40 + 20 + 40);
        EXPECT_EQ(w.State().Shared, 380);
        EXPECT_EQ(list.UseCount(), 2u);
        EXPECT_EQ(frame.UseCount(), 3u);
        for (int guard = 0; w.NeedWrite() && guard < 1000; ++guard) {
            w.Accept(cut);
            ASSERT_TRUE(w.Flush());
            EXPECT_EQ(LeftAfter(w), w.QueuedBytes()) << "cut " << cut;
        }
        EXPECT_EQ(w.f_Sent, own1 + std::string(list.View()) + std::string(frame.View()) + own2 +
                                std::string(frame.View()))
            << "cut " << cut;
        EXPECT_EQ(list.UseCount(), 1u);
        EXPECT_EQ(frame.UseCount(), 1u);
        const TAsyncWriter2State s = w.State();
        EXPECT_EQ(s.Shared, 0);
        EXPECT_EQ(s.Busy, 0);
        ExpectInvariant(s);
    }
}

// A buffer half sent is held until its last byte is gone; a refused send
// keeps everything.
TYPED_TEST(WriterTest, PartlySentSharedBufferIsHeldAndWouldBlockKeepsIt) {
    TScripted<TypeParam> w(256);
    const TSharedBuffer list = TSharedBuffer::Make(Bytes(100, 'L'));
    w.PutShared(list);
    w.Accept(60);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(list.UseCount(), 2u);
    EXPECT_EQ(LeftAfter(w), 40);
    EXPECT_TRUE(w.NeedWaitForWrite());
    w.Refuse(EAGAIN);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.QueuedBytes(), 40);
    w.Refuse(ECONNRESET);
    EXPECT_FALSE(w.Flush());
    EXPECT_EQ(w.SocketErrorCode(), ECONNRESET);
    EXPECT_EQ(w.QueuedBytes(), 40);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, list.View());
    EXPECT_EQ(list.UseCount(), 1u);
}

// More pieces than one gathered send takes: the flush goes on while the
// socket takes everything offered.
TYPED_TEST(WriterTest, LongChainsGoOutInSeveralGatheredSendsOfOneFlush) {
    TScripted<TypeParam> w(256);
    const TSharedBuffer frame = TSharedBuffer::Make(Bytes(5, 'F'));
    std::string expected;
    for (int i = 0; i < 150; ++i) {
        w.PutShared(frame);
        const std::string own(1, static_cast<char>('a' + i % 26));
        w.PutStrA(own);
        expected += std::string(frame.View()) + own;
    }
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, expected);
    EXPECT_GT(w.f_GatheredSends, 1);
    EXPECT_FALSE(w.NeedWrite());
    EXPECT_FALSE(w.NeedWaitForWrite());
    EXPECT_EQ(frame.UseCount(), 1u);
}

// Clearing (the connection ends) releases every queued reference; an empty
// buffer queues nothing; only own bytes go by the plain send.
TYPED_TEST(WriterTest, ClearReleasesSharedBuffersAndEmptyOnesQueueNothing) {
    TScripted<TypeParam> w(256);
    const TSharedBuffer list = TSharedBuffer::Make(Bytes(100, 'L'));
    w.PutShared(TSharedBuffer());
    EXPECT_FALSE(w.NeedWrite());
    w.PutShared(list);
    w.PutShared(list);
    w.PutStrA("abc");
    EXPECT_EQ(list.UseCount(), 3u);
    w.Clear();
    EXPECT_EQ(list.UseCount(), 1u);
    EXPECT_EQ(w.QueuedBytes(), 0);
    w.PutStrA("own");
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, "own");
    EXPECT_EQ(w.f_GatheredSends, 0);
    {
        TScripted<TypeParam> gone(256);
        gone.PutShared(list);
        EXPECT_EQ(list.UseCount(), 2u);
    }
    EXPECT_EQ(list.UseCount(), 1u);
}

// --- sending at once from a producer ------------------------------------------

// SendNowOr*: one send when nothing is queued; what the socket does not take
// is queued (the rest of own bytes, or a reference from the offset on), the
// writer then waits for room, and a send error is left for the owner's flush.
struct TSendNowCase {
    const char* Name;
    bool Shared;
    std::int64_t Accept; // -1: no script step (all taken)
    int Error;           // errno of the one send, 0 for none
    bool QueuedBefore;   // own bytes already queued: no send may be tried
};

class SendNowTest : public ::testing::TestWithParam<TSendNowCase> {};

TEST_P(SendNowTest, SendsOnlyWhenNothingIsQueuedAndQueuesTheRest) {
    const TSendNowCase& c = GetParam();
    TScripted<TAsyncWriter2SocketThreadSafe> w(256);
    w.SetSocket(0); // scripted sends never touch the handle; it must only be set
    const std::string bytes = Bytes(100, 'F');
    const TSharedBuffer frame = TSharedBuffer::Make(bytes);
    std::string expected;
    if (c.QueuedBefore) {
        w.PutStrA("own");
        expected = "own";
    }
    if (c.Error != 0)
        w.Refuse(c.Error);
    else if (c.Accept >= 0)
        w.Accept(c.Accept);
    const bool left = c.Shared ? w.SendNowOrPutShared(frame) : w.SendNowOrPut(bytes);
    expected += bytes;

    const std::int64_t taken = c.QueuedBefore || c.Error != 0 ? 0 : (c.Accept < 0 ? 100 : c.Accept);
    // The scripted send counts only sends that took bytes; a refused one is
    // seen below: its step is used up, so the owner's flush succeeds.
    EXPECT_EQ(w.f_Sends, c.QueuedBefore || c.Error != 0 ? 0 : 1);
    EXPECT_EQ(w.f_Sent, bytes.substr(0, static_cast<std::size_t>(taken)));
    EXPECT_EQ(left, taken < 100);
    EXPECT_EQ(w.QueuedBytes(), static_cast<std::int64_t>(expected.size()) - taken);
    // Only a socket that was tried and found full makes the writer wait.
    const bool full = !c.QueuedBefore && (c.Error == EAGAIN || (c.Error == 0 && taken < 100));
    EXPECT_EQ(w.NeedWaitForWrite(), full);
    if (full) {
        EXPECT_EQ(w.LeftAfterLastFlush(), 100 - taken);
    }
    EXPECT_EQ(w.SocketErrorCode(), 0);
    if (c.Shared) {
        EXPECT_EQ(frame.UseCount(), left ? 2u : 1u);
    }
    ExpectInvariant(w.State());

    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, expected);
    EXPECT_FALSE(w.NeedWrite());
    EXPECT_EQ(frame.UseCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, SendNowTest,
    ::testing::Values(TSendNowCase{"OwnAllTaken", false, -1, 0, false},
                      TSendNowCase{"SharedAllTaken", true, -1, 0, false},
                      TSendNowCase{"OwnPartlyTaken", false, 37, 0, false},
                      TSendNowCase{"SharedPartlyTaken", true, 37, 0, false},
                      TSendNowCase{"OwnSocketFull", false, 0, EAGAIN, false},
                      TSendNowCase{"SharedSocketFull", true, 0, EAGAIN, false},
                      TSendNowCase{"OwnSendFails", false, 0, ECONNRESET, false},
                      TSendNowCase{"SharedSendFails", true, 0, EPIPE, false},
                      TSendNowCase{"OwnBehindQueued", false, -1, 0, true},
                      TSendNowCase{"SharedBehindQueued", true, -1, 0, true}),
    [](const ::testing::TestParamInfo<TSendNowCase>& aInfo) { return aInfo.param.Name; });

// Once the owner has detached the socket (before closing it) nothing is sent
// any more; the bytes are only queued, and no reference outlives a clear.
TEST(SendNow, NothingIsSentAfterTheSocketWasDetached) {
    TScripted<TAsyncWriter2SocketThreadSafe> w(256);
    w.SetSocket(0);
    const TSharedBuffer frame = TSharedBuffer::Make(Bytes(50, 'F'));
    w.PutShared(frame);
    w.ClearAndDetach();
    EXPECT_EQ(frame.UseCount(), 1u);
    EXPECT_EQ(w.Socket(), -1);
    EXPECT_TRUE(w.SendNowOrPutShared(frame));
    EXPECT_TRUE(w.SendNowOrPut("RX0\r\n"));
    EXPECT_EQ(w.f_Sends, 0);
    w.ClearAndDetach();
    EXPECT_EQ(frame.UseCount(), 1u);
}

// A whole state drops an older one of the same type that has not begun to
// go out; one that has begun, one of another type and one queued plainly
// stay, and the order of everything else holds.
TEST(SharedSuperseding, OnlyAnUnbegunOlderStateOfTheSameTypeIsDropped) {
    constexpr TSharedKind kWhole = TSharedKind::sk_WholeState;
    TScripted<TAsyncWriter2SocketThreadSafe> w(256);
    const TSharedBuffer list1 = TSharedBuffer::Make("\x03"
                                                    "first list\r\n");
    const TSharedBuffer list2 = TSharedBuffer::Make("\x03"
                                                    "second list\r\n");
    const TSharedBuffer list3 = TSharedBuffer::Make("\x03"
                                                    "third list\r\n");
    const TSharedBuffer plain = TSharedBuffer::Make("\x03"
                                                    "plain\r\n");
    const TSharedBuffer count = TSharedBuffer::Make("\x82"
                                                    "5\r\n");

    w.PutStrA("a");
    w.PutShared(list1, kWhole);
    w.PutStrA("b");
    w.PutShared(plain);
    w.PutShared(count, kWhole);
    w.PutShared(list2, kWhole); // list1 never began: dropped
    EXPECT_EQ(list1.UseCount(), 1u);
    EXPECT_EQ(w.QueuedBytes(),
              static_cast<std::int64_t>(2 + plain.Size() + count.Size() + list2.Size()));
    ExpectInvariant(w.State());
    w.Accept(3); // "a", "b" and the first byte of plain
    ASSERT_TRUE(w.Flush());
    ASSERT_TRUE(w.Flush()); // plain, count and list2 whole
    std::string expected =
        "ab" + std::string(plain.View()) + std::string(count.View()) + std::string(list2.View());
    EXPECT_EQ(w.f_Sent, expected);

    // Begun: the rest of list2 is owed; list3 then comes behind it.
    w.PutShared(list2, kWhole);
    w.Accept(4);
    ASSERT_TRUE(w.Flush());
    w.PutShared(list3, kWhole);
    EXPECT_EQ(list2.UseCount(), 2u);
    ASSERT_TRUE(w.Flush());
    expected += std::string(list2.View()) + std::string(list3.View());
    EXPECT_EQ(w.f_Sent, expected);
    EXPECT_FALSE(w.NeedWrite());

    // Only own bytes left after the drop: they go out alone, in order.
    w.PutStrA("x");
    w.PutShared(list1, kWhole);
    w.PutStrA("y");
    w.PutShared(list3, kWhole);
    w.PutStrA("z");
    ASSERT_TRUE(w.Flush());
    expected += "xy" + std::string(list3.View()) + "z";
    EXPECT_EQ(w.f_Sent, expected);
    for (const TSharedBuffer* b : {&list1, &list2, &list3, &plain, &count})
        EXPECT_EQ(b->UseCount(), 1u);
}

// --- batched sends (the outcome is reported by the caller) ------------------

// One batched send of a 100-byte frame with an outcome, while other output
// may be queued behind it: the frame's rest goes before that output, the
// writer waits for room only when the socket was found full, and the frame's
// reference goes once it is sent or dropped.
struct TBatchedCase {
    const char* Name;
    std::int64_t Count; // bytes the socket took
    int Error;          // or the send's errno
    bool Behind;        // own bytes queued while in flight
};

class BatchedSendTest : public ::testing::TestWithParam<TBatchedCase> {};

TEST_P(BatchedSendTest, OutcomeKeepsTheOrderAndTheCounts) {
    const TBatchedCase& c = GetParam();
    TScripted<TAsyncWriter2SocketThreadSafe> w(256);
    w.SetSocket(7); // never touched: the scripted writer records instead
    const std::string bytes = Bytes(100, 'F');
    const TSharedBuffer frame = TSharedBuffer::Make(bytes);

    ASSERT_EQ(w.BeginBatchedSend(frame), 7);
    EXPECT_EQ(w.QueuedBytes(), 100);
    // In flight: no second batched send, no flush and no send-at-once
    // touch the socket; other output queues behind.
    EXPECT_EQ(w.BeginBatchedSend(frame), -1);
    ASSERT_TRUE(w.Flush());
    if (c.Behind) {
        EXPECT_TRUE(w.SendNowOrPut("RX0\r\n"));
    }
    EXPECT_EQ(w.f_Sends, 0);

    const std::int64_t taken = c.Error != 0 ? 0 : c.Count;
    const std::string behind = c.Behind ? "RX0\r\n" : "";
    const bool left = w.EndBatchedSend(c.Count, c.Error);
    EXPECT_EQ(left, taken < 100 || c.Behind);
    EXPECT_EQ(w.QueuedBytes(), 100 - taken + static_cast<std::int64_t>(behind.size()));
    const bool full = c.Error == EAGAIN || (c.Error == 0 && taken < 100);
    EXPECT_EQ(w.NeedWaitForWrite(), full);
    EXPECT_EQ(w.SocketErrorCode(), 0); // an error is the owner's flush's to meet
    EXPECT_EQ(frame.UseCount(), taken < 100 ? 2u : 1u);
    ExpectInvariant(w.State());

    // The owner's flush sends the rest of the frame, then what queued behind.
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, bytes.substr(static_cast<std::size_t>(taken)) + behind);
    EXPECT_FALSE(w.NeedWrite());
    EXPECT_EQ(frame.UseCount(), 1u);
    // Free again: the next batched send may begin.
    EXPECT_EQ(w.BeginBatchedSend(frame), 7);
    EXPECT_FALSE(w.EndBatchedSend(100, 0));
}

INSTANTIATE_TEST_SUITE_P(Writer, BatchedSendTest,
                         ::testing::Values(TBatchedCase{"AllTaken", 100, 0, false},
                                           TBatchedCase{"AllTakenOutputBehind", 100, 0, true},
                                           TBatchedCase{"ShortOutputBehind", 40, 0, true},
                                           TBatchedCase{"Short", 1, 0, false},
                                           TBatchedCase{"SocketFull", 0, EAGAIN, true},
                                           TBatchedCase{"SocketError", 0, EPIPE, false}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// A batched send begins only on a writer that holds nothing and has a
// socket; a writer cleared while its send is in flight forgets the frame and
// takes nothing off the queue at the end.
TEST(BatchedSend, BeginsOnlyOnAnIdleWriterAndSurvivesAClearInFlight) {
    TScripted<TAsyncWriter2SocketThreadSafe> w(256);
    const TSharedBuffer frame = TSharedBuffer::Make(Bytes(50, 'f'));
    EXPECT_EQ(w.BeginBatchedSend(frame), -1); // no socket
    w.SetSocket(9);
    w.PutStrA("queued");
    EXPECT_EQ(w.BeginBatchedSend(frame), -1); // output waiting
    EXPECT_EQ(w.BeginBatchedSend(TSharedBuffer()), -1);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, "queued");

    ASSERT_EQ(w.BeginBatchedSend(frame), 9);
    w.Clear();
    EXPECT_EQ(frame.UseCount(), 1u);
    w.PutStrA("after");
    EXPECT_TRUE(w.EndBatchedSend(20, 0));
    EXPECT_EQ(w.QueuedBytes(), 5);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.f_Sent, "queuedafter");
    ExpectInvariant(w.State());
    // An end without a send in flight changes nothing.
    EXPECT_FALSE(w.EndBatchedSend(10, 0));
    EXPECT_EQ(w.f_Sent, "queuedafter");
}

// --- real sockets -----------------------------------------------------------

class WriterSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        const int err = sockets::SocketPair(fds);
        ASSERT_EQ(err, 0) << sockets::ErrorText(err);
        for (int fd : fds) {
            ASSERT_EQ(sockets::SetSendBufferSize(fd, 4096), 0);
            ASSERT_EQ(sockets::SetRecvBufferSize(fd, 4096), 0);
        }
    }
    void TearDown() override {
        sockets::Close(fds[0]);
        sockets::Close(fds[1]);
    }
    // Reads what is waiting at the peer, without blocking.
    std::string PeerDrain() { return test::DrainSocket(fds[1]); }

    // The peer reads while the writer flushes, until aSize bytes arrived or
    // 10 s passed.
    std::string ReadWhileFlushing(TAsyncWriter2SocketThreadSafe& aWriter, std::size_t aSize) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < aSize && std::chrono::steady_clock::now() < deadline) {
            got += PeerDrain();
            EXPECT_TRUE(aWriter.Flush());
        }
        return got;
    }

    // Runs aProduce('a') and aProduce('b') on two threads while the owner
    // flushes; what the peer read until aSize bytes arrived or 10 s passed.
    template <typename TProduce>
    std::string ProduceOnTwoThreads(TAsyncWriter2SocketThreadSafe& aWriter, TProduce& aProduce,
                                    std::size_t aSize) {
        std::thread p1(aProduce, 'a');
        std::thread p2(aProduce, 'b');
        std::string got = ReadWhileFlushing(aWriter, aSize);
        p1.join();
        p2.join();
        return got;
    }
    // Runs the producers of numbered lines 'a' and 'b' while the owner
    // flushes (aExtra more bytes come in lines starting with aSkip): every
    // line arrives once and each producer's lines in order.
    template <typename TProduce>
    void ExpectNumberedLinesDelivered(TAsyncWriter2SocketThreadSafe& aWriter, TProduce& aProduce,
                                      int aLines, std::size_t aExtra, char aSkip) {
        std::size_t expected = aExtra;
        for (int i = 0; i < aLines; ++i)
            expected += 2 * (std::to_string(i).size() + 2);
        const std::string got = ProduceOnTwoThreads(aWriter, aProduce, expected);
        ASSERT_EQ(got.size(), expected);
        ExpectEachProducerInOrder(got, aLines, aSkip);
    }
    // The numbered lines of producers 'a' and 'b' ("a0\n", "b0\n", ...) each
    // arrived once and in order; lines starting with aSkip are not theirs.
    static void ExpectEachProducerInOrder(const std::string& aGot, int aLines, char aSkip) {
        int next[2] = {0, 0};
        std::size_t pos = 0;
        while (pos < aGot.size()) {
            const std::size_t lf = aGot.find('\n', pos);
            ASSERT_NE(lf, std::string::npos);
            if (aGot[pos] != aSkip) {
                const int who = aGot[pos] == 'a' ? 0 : 1;
                EXPECT_EQ(std::stoi(aGot.substr(pos + 1, lf - pos - 1)), next[who]);
                ++next[who];
            }
            pos = lf + 1;
        }
        EXPECT_EQ(next[0], aLines);
        EXPECT_EQ(next[1], aLines);
    }

    int fds[2] = {-1, -1};
};

TEST_F(WriterSocketTest, PeerThatNeverReadsMakesTheBufferGrowWithoutBlocking) {
    TAsyncWriter2SocketThreadSafe w(1024);
    w.SetSocket(fds[0]);
    std::string all;
    for (int i = 0; i < 64; ++i) {
        const std::string chunk = Bytes(4096, static_cast<char>('A' + i % 20));
        all += chunk;
        w.PutStrA(chunk);
        ASSERT_TRUE(w.Flush());
    }
    EXPECT_TRUE(w.NeedWaitForWrite());
    EXPECT_GT(w.LeftAfterLastFlush(), 0);
    EXPECT_GT(w.Total(), 1024);
    ExpectInvariant(w.State());

    // Now the peer reads: everything arrives, in order.
    EXPECT_EQ(ReadWhileFlushing(w, all.size()), all);
    EXPECT_FALSE(w.NeedWrite());
}

TEST_F(WriterSocketTest, ClosedPeerFailsTheFlush) {
    TAsyncWriter2SocketThreadUnSafe w(256);
    w.SetSocket(fds[0]);
    sockets::Close(fds[1]);
    fds[1] = -1;
    w.PutStrA("RX0\r\n");
    EXPECT_FALSE(w.Flush());
    EXPECT_EQ(w.SocketErrorCode(), EPIPE);
    EXPECT_EQ(w.State().Busy, 5);
    EXPECT_THROW(w.FlushExc(), std::runtime_error);
}

// Producers on other threads append while the owner flushes: every byte
// arrives once and each producer's bytes keep their order.
TEST_F(WriterSocketTest, ProducersOnOtherThreadsWhileTheOwnerFlushes) {
    TAsyncWriter2SocketThreadSafe w(1024);
    w.SetSocket(fds[0]);
    constexpr int kLines = 2000;
    auto produce = [&w](char aTag) {
        for (int i = 0; i < kLines; ++i) {
            const std::string line = std::string(1, aTag) + std::to_string(i) + "\n";
            w.PutStrA(line);
        }
    };
    ExpectNumberedLinesDelivered(w, produce, kLines, 0, 0);
}

// A peer that never reads: shared buffers pile up as counted bytes without
// blocking, then arrive in order with the own bytes once the peer reads.
TEST_F(WriterSocketTest, SharedBuffersGoOutByGatheredWritesInOrder) {
    TAsyncWriter2SocketThreadSafe w(256);
    w.SetSocket(fds[0]);
    const TSharedBuffer list = TSharedBuffer::Make(Bytes(3000, 'L'));
    std::string all;
    for (int i = 0; i < 40; ++i) {
        const std::string own = "#" + std::to_string(i) + "\r\n";
        w.PutStrA(own);
        w.PutShared(list);
        all += own + std::string(list.View());
        ASSERT_TRUE(w.Flush());
    }
    EXPECT_TRUE(w.NeedWaitForWrite());
    EXPECT_GT(w.State().Shared, 0);
    EXPECT_GT(list.UseCount(), 1u);
    EXPECT_EQ(ReadWhileFlushing(w, all.size()), all);
    EXPECT_FALSE(w.NeedWrite());
    EXPECT_EQ(list.UseCount(), 1u);
}

// Producers send at once from their own threads while the owner flushes
// what they had to queue: every byte arrives once, each producer's bytes in
// order, and after the owner detaches the socket no producer writes to it.
TEST_F(WriterSocketTest, ProducersSendingAtOnceKeepTheOrderAndStopAtTheDetach) {
    TAsyncWriter2SocketThreadSafe w(256);
    w.SetSocket(fds[0]);
    constexpr int kLines = 3000;
    const TSharedBuffer tick = TSharedBuffer::Make("t\n");
    auto produce = [&w, &tick](char aTag) {
        for (int i = 0; i < kLines; ++i) {
            w.SendNowOrPut(std::string(1, aTag) + std::to_string(i) + "\n");
            if (i % 100 == 0)
                w.SendNowOrPutShared(tick);
        }
    };
    ExpectNumberedLinesDelivered(w, produce, kLines, 2 * (kLines / 100) * 2, 't');

    std::atomic<bool> stop{false};
    std::thread late([&] {
        while (!stop.load())
            w.SendNowOrPut("late\n");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.ClearAndDetach();
    PeerDrain(); // what was sent before the detach
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    late.join();
    EXPECT_EQ(PeerDrain(), "");
    EXPECT_EQ(tick.UseCount(), 1u);
}

// A batched send through the thread's send ring while the owner flushes and
// another thread sends at once: every byte arrives once and each producer's
// bytes keep their order. The owner's detach waits for a send in flight, so
// the handle is never written after it.
TEST_F(WriterSocketTest, BatchedSendsThroughTheRingKeepTheOrderAndHoldTheDetach) {
    TAsyncWriter2SocketThreadSafe w(256);
    w.SetSocket(fds[0]);
    struct TEnd : TBatchedSendEnd {
        explicit TEnd(TAsyncWriter2SocketThreadSafe& aWriter) : Writer(aWriter) {}
        void BatchedSendEnded(std::int64_t aCount, int aError) override {
            Writer.EndBatchedSend(aCount, aError);
        }
        TAsyncWriter2SocketThreadSafe& Writer;
    };
    constexpr int kLines = 2000;
    auto produce = [&w](char aTag) {
        TEnd end(w);
        for (int i = 0; i < kLines; ++i) {
            const std::string line = std::string(1, aTag) + std::to_string(i) + "\n";
            if (aTag == 'b') {
                w.SendNowOrPut(line);
                continue;
            }
            // The batch has its own reference: the line's buffer may go.
            TFrameSendBatch batch;
            const TSharedBuffer buffer = TSharedBuffer::Make(line);
            const int socket = batch.HasRoom() ? w.BeginBatchedSend(buffer) : -1;
            if (socket >= 0)
                batch.Add(socket, buffer, end);
            else
                w.PutShared(buffer);
        }
    };
    ExpectNumberedLinesDelivered(w, produce, kLines, 0, 0);

    // A send in flight holds the owner's detach until its end.
    const TSharedBuffer frame = TSharedBuffer::Make("held\n");
    ASSERT_EQ(w.BeginBatchedSend(frame), fds[0]);
    auto owner = std::async(std::launch::async, [&w] { w.ClearAndDetach(); });
    EXPECT_EQ(owner.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    w.EndBatchedSend(5, 0);
    ASSERT_EQ(owner.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(w.Socket(), -1);
    EXPECT_EQ(w.BeginBatchedSend(frame), -1);
    EXPECT_EQ(frame.UseCount(), 1u);
}

} // namespace
} // namespace plx
