// The per-thread send ring: many sockets' sends in one submission, each with
// the result send() would give (all taken, a short count or EAGAIN for a full
// socket, EPIPE for a closed peer), and the ring's capacity.
#include "platform/send_ring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "support/socket_drain.h"

namespace plx {
namespace {

struct TPair {
    TSocketHandle Fds[2] = {sockets::kNoSocket, sockets::kNoSocket};
    ~TPair() {
        sockets::Close(Fds[0]);
        sockets::Close(Fds[1]);
    }
    std::string Drain() { return test::DrainSocket(Fds[1]); }
};

struct TOutcome {
    std::int64_t Count = -1;
    int Error = -1;
};

TEST(SendRing, OneSubmissionSendsToEverySocketWithSendsResults) {
    sockets::TSendRing* ring = sockets::TSendRing::ForThisThread();
    // The daemon falls back to single sends without a ring, but this machine
    // must offer io_uring for the batched path to be tested at all.
    ASSERT_NE(ring, nullptr) << "io_uring is not available to this process";
    EXPECT_EQ(sockets::TSendRing::ForThisThread(), ring);

    constexpr int kPlain = 5;
    std::vector<TPair> pairs(kPlain + 2);
    for (TPair& p : pairs) {
        ASSERT_EQ(sockets::SocketPair(p.Fds), 0);
        ASSERT_EQ(sockets::SetNonBlocking(p.Fds[0], true), 0);
    }
    // A socket already full to the brim, and one whose peer is gone.
    TPair& full = pairs[kPlain];
    ASSERT_EQ(sockets::SetSendBufferSize(full.Fds[0], 4096), 0);
    const std::string filler(4096, 'x');
    for (;;) {
        std::size_t sent = 0;
        if (sockets::Send(full.Fds[0], filler.data(), filler.size(), sent) != 0)
            break;
    }
    TPair& closed = pairs[kPlain + 1];
    sockets::Close(closed.Fds[1]);

    const std::string frame(331, 'F');
    for (int i = 0; i < kPlain + 2; ++i)
        ASSERT_TRUE(ring->Prepare(pairs[i].Fds[0], frame.data(), frame.size(), 100 + i));
    EXPECT_EQ(ring->Pending(), static_cast<std::size_t>(kPlain + 2));
    std::map<std::uint32_t, TOutcome> outcomes;
    ring->Submit([&](std::uint32_t aIndex, std::int64_t aCount, int aError) {
        EXPECT_EQ(outcomes.count(aIndex), 0u) << "reported twice: " << aIndex;
        outcomes[aIndex] = {aCount, aError};
    });
    EXPECT_EQ(ring->Pending(), 0u);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kPlain + 2));
    for (int i = 0; i < kPlain; ++i) {
        EXPECT_EQ(outcomes[100 + i].Error, 0);
        EXPECT_EQ(outcomes[100 + i].Count, static_cast<std::int64_t>(frame.size()));
        EXPECT_EQ(pairs[i].Drain(), frame);
    }
    const TOutcome f = outcomes[100 + kPlain];
    EXPECT_TRUE((f.Error == EAGAIN && f.Count == 0) ||
                (f.Error == 0 && f.Count < static_cast<std::int64_t>(frame.size())))
        << f.Error << " " << f.Count;
    EXPECT_EQ(outcomes[100 + kPlain + 1].Error, EPIPE);
    EXPECT_EQ(outcomes[100 + kPlain + 1].Count, 0);

    // Nothing pending: a submission reports nothing.
    int calls = 0;
    ring->Submit([&](std::uint32_t, std::int64_t, int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(SendRing, HoldsItsCapacityAndEachThreadHasItsOwn) {
    sockets::TSendRing* ring = sockets::TSendRing::ForThisThread();
    ASSERT_NE(ring, nullptr) << "io_uring is not available to this process";
    TPair pair;
    ASSERT_EQ(sockets::SocketPair(pair.Fds), 0);
    ASSERT_EQ(sockets::SetNonBlocking(pair.Fds[0], true), 0);
    const char byte = 'b';
    for (unsigned i = 0; i < sockets::TSendRing::kCapacity; ++i)
        ASSERT_TRUE(ring->Prepare(pair.Fds[0], &byte, 1, i));
    EXPECT_TRUE(ring->Full());
    EXPECT_FALSE(ring->Prepare(pair.Fds[0], &byte, 1, 999));
    std::int64_t total = 0;
    std::uint32_t reports = 0;
    ring->Submit([&](std::uint32_t, std::int64_t aCount, int aError) {
        EXPECT_EQ(aError, 0);
        total += aCount;
        ++reports;
    });
    EXPECT_EQ(reports, sockets::TSendRing::kCapacity);
    EXPECT_EQ(total, static_cast<std::int64_t>(sockets::TSendRing::kCapacity));
    EXPECT_EQ(pair.Drain(), std::string(sockets::TSendRing::kCapacity, 'b'));
    EXPECT_FALSE(ring->Full());

    sockets::TSendRing* other = nullptr;
    std::thread([&] { other = sockets::TSendRing::ForThisThread(); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, ring);
}

} // namespace
} // namespace plx
