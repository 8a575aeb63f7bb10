// The shared output buffers: one immutable block, counted references, and
// writers on different threads that each queue, send and release it, in
// every order of release; a producer that shares frames with writers owned
// by other threads while they flush.
#include "net/shared_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/socket_writer.h"
#include "platform/sockets.h"
#include "support/socket_drain.h"

namespace plx {
namespace {

TEST(SharedBufferTest, HoldsACopyAndCountsReferences) {
    std::string source = "\x03list\r\n";
    TSharedBuffer a = TSharedBuffer::Make(source);
    source[0] = 'X'; // the block holds its own copy
    EXPECT_EQ(a.View(), std::string_view("\x03list\r\n"));
    EXPECT_EQ(a.UseCount(), 1u);
    TSharedBuffer b = a;
    EXPECT_EQ(a.UseCount(), 2u);
    EXPECT_EQ(b.Data(), a.Data());
    TSharedBuffer c = std::move(b);
    EXPECT_TRUE(b.Empty()); // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(a.UseCount(), 2u);
    c = a; // the same block again
    EXPECT_EQ(a.UseCount(), 2u);
    c.Reset();
    EXPECT_EQ(a.UseCount(), 1u);
    b = std::move(a);
    EXPECT_EQ(b.UseCount(), 1u);
    EXPECT_EQ(b.Size(), 7u);
}

TEST(SharedBufferTest, EmptyBytesGiveAnEmptyBuffer) {
    const TSharedBuffer e = TSharedBuffer::Make("");
    EXPECT_TRUE(e.Empty());
    EXPECT_EQ(e.Size(), 0u);
    EXPECT_EQ(e.UseCount(), 0u);
    EXPECT_TRUE(e.View().empty());
}

// One socket pair per writer; the writer's end is non-blocking by the
// writer's own sends, the peer is drained by the test.
struct TPeeredWriter {
    TPeeredWriter() {
        const int err = sockets::SocketPair(Fds);
        EXPECT_EQ(err, 0) << sockets::ErrorText(err);
        Writer = std::make_unique<TAsyncWriter2SocketThreadSafe>(256);
        Writer->SetSocket(Fds[0]);
    }
    ~TPeeredWriter() {
        Writer.reset();
        sockets::Close(Fds[0]);
        sockets::Close(Fds[1]);
    }
    std::string Drain() { return test::DrainSocket(Fds[1]); }

    int Fds[2] = {-1, -1};
    std::unique_ptr<TAsyncWriter2SocketThreadSafe> Writer;
};

// How a writer lets go of its reference.
enum class TRelease { Sent, Cleared, Destroyed };

const char* ReleaseName(TRelease aHow) {
    switch (aHow) {
    case TRelease::Sent:
        return "sent";
    case TRelease::Cleared:
        return "cleared";
    case TRelease::Destroyed:
        return "destroyed";
    }
    return "?";
}

void ReleaseBy(TPeeredWriter& aPeer, TRelease aHow) {
    switch (aHow) {
    case TRelease::Sent:
        ASSERT_TRUE(aPeer.Writer->Flush());
        ASSERT_FALSE(aPeer.Writer->NeedWrite());
        return;
    case TRelease::Cleared:
        aPeer.Writer->Clear();
        return;
    case TRelease::Destroyed:
        aPeer.Writer.reset();
        return;
    }
}

// Three writers, each owned by its own thread, hold one buffer; the
// producer's own reference goes first. The threads release in every order
// (by turn), each by another means; the last one frees the block, and
// AddressSanitizer / ThreadSanitizer see every access.
TEST(SharedBufferTest, WritersOnDifferentThreadsReleaseInEveryOrder) {
    std::array<int, 3> order{0, 1, 2};
    const std::array<TRelease, 3> means{TRelease::Sent, TRelease::Cleared, TRelease::Destroyed};
    do {
        std::array<TPeeredWriter, 3> peers;
        TSharedBuffer frame = TSharedBuffer::Make(std::string(328, 'F'));
        const std::string expected(frame.View());
        for (auto& p : peers) {
            p.Writer->PutStrA("own");
            p.Writer->PutShared(frame);
        }
        frame.Reset(); // only the writers hold it now
        std::atomic<int> turn{0};
        std::vector<std::thread> owners;
        for (int k = 0; k < 3; ++k) {
            owners.emplace_back([&, k] {
                const int position =
                    static_cast<int>(std::find(order.begin(), order.end(), k) - order.begin());
                while (turn.load(std::memory_order_acquire) != position)
                    std::this_thread::yield();
                ReleaseBy(peers[static_cast<std::size_t>(k)], means[static_cast<std::size_t>(k)]);
                turn.fetch_add(1, std::memory_order_release);
            });
        }
        for (auto& t : owners)
            t.join();
        EXPECT_EQ(peers[0].Drain(), "own" + expected)
            << "order " << order[0] << order[1] << order[2] << ", writer 0 "
            << ReleaseName(means[0]);
    } while (std::next_permutation(order.begin(), order.end()));
}

// A producer thread shares every frame with four writers whose owners flush
// them on their own threads at the same time: each peer receives every
// frame once, in order, and no reference is left behind.
TEST(SharedBufferTest, ProducerSharesFramesWithWritersFlushingOnOtherThreads) {
    constexpr int kWriters = 4;
    constexpr int kFrames = 1500;
    std::array<TPeeredWriter, kWriters> peers;
    std::vector<TSharedBuffer> kept; // the producer keeps every 100th to check its count
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (int i = 0; i < kFrames; ++i) {
            const TSharedBuffer frame = TSharedBuffer::Make("#" + std::to_string(i) + ";");
            for (auto& p : peers)
                p.Writer->PutShared(frame);
            if (i % 100 == 0)
                kept.push_back(frame);
        }
        producing.store(false, std::memory_order_release);
    });
    std::array<std::string, kWriters> got;
    std::vector<std::thread> owners;
    for (int k = 0; k < kWriters; ++k) {
        owners.emplace_back([&, k] {
            auto& p = peers[static_cast<std::size_t>(k)];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                const bool more = producing.load(std::memory_order_acquire);
                ASSERT_TRUE(p.Writer->Flush());
                got[static_cast<std::size_t>(k)] += p.Drain();
                if (!more && !p.Writer->NeedWrite())
                    break;
                std::this_thread::yield();
            }
            got[static_cast<std::size_t>(k)] += p.Drain();
        });
    }
    producer.join();
    for (auto& t : owners)
        t.join();
    std::string expected;
    for (int i = 0; i < kFrames; ++i)
        expected += "#" + std::to_string(i) + ";";
    for (int k = 0; k < kWriters; ++k)
        EXPECT_EQ(got[static_cast<std::size_t>(k)], expected) << "writer " << k;
    for (const auto& frame : kept)
        EXPECT_EQ(frame.UseCount(), 1u);
}

} // namespace
} // namespace plx
