// FIFO queues: block capacity, growth and release of blocks, batch pulls,
// disposal, string queues, and many producers and consumers at once.
#include "foundation/fifo_ts.h"
#include "foundation/fifo_tus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace plx {
namespace {

// Integers are carried as pointer values, so the queue's items can be checked by number without
// allocating anything. Nothing ever dereferences them.
void* Item(std::uintptr_t aValue) {
    return reinterpret_cast<void*>(aValue);
}
std::uintptr_t Value(void* aItem) {
    return reinterpret_cast<std::uintptr_t>(aItem);
}

// Both queue variants share one behaviour apart from the lock.
template <typename TQueue> class FifoBoth : public ::testing::Test {};
using FifoTypes = ::testing::Types<TFifoThreadSafe, TFifoThreadUnSafe>;
// Runs every FifoBoth test once for the locked queue and once for the unlocked queue.
TYPED_TEST_SUITE(FifoBoth, FifoTypes);

TEST(Fifo, BlockCapacityIsClampedPerVariant) {
    struct Case {
        std::int32_t asked, safe, unsafe;
    };
    // A requested block capacity below 16, including -1, becomes 16. Only the thread-safe queue
    // caps it at 4096; the unsafe one keeps 10000.
    const Case cases[] = {{5, 16, 16},  {-1, 16, 16},       {16, 16, 16},
                          {64, 64, 64}, {4096, 4096, 4096}, {10000, 4096, 10000}};
    for (const Case& c : cases) {
        EXPECT_EQ(TFifoThreadSafe(c.asked).BlockCapacity(), c.safe) << c.asked;
        EXPECT_EQ(TFifoThreadUnSafe(c.asked).BlockCapacity(), c.unsafe) << c.asked;
    }
}

TYPED_TEST(FifoBoth, BatchPullTakesOnlyFromTheFirstBlock) {
    // The request for 5 becomes 16 per block, so 20 items fill one block and put 4 in a second
    // block.
    TypeParam q(5);
    for (std::uintptr_t i = 1; i <= 20; ++i) {
        q.PushData(Item(i));
    }
    EXPECT_EQ(q.Count(), 20);
    const std::int64_t twoBlocks = q.FifoMemoryUsage();
    void* out[32] = {};
    // The request is for 32, but a pull stops at the end of the first block, so it returns 16.
    // Freeing that block halves the memory because both blocks are the same size.
    ASSERT_EQ(q.PullDataArray(out, 32), 16);
    for (std::uintptr_t i = 0; i < 16; ++i) {
        EXPECT_EQ(Value(out[i]), i + 1);
    }
    EXPECT_EQ(q.FifoMemoryUsage() * 2, twoBlocks); // the emptied block is freed
    ASSERT_EQ(q.PullDataArray(out, 32), 4);
    EXPECT_EQ(Value(out[0]), 17u);
    EXPECT_EQ(Value(out[3]), 20u);
    EXPECT_EQ(q.PullDataArray(out, 32), 0);
    EXPECT_EQ(q.PullDataArray(out, 0), 0);
    EXPECT_EQ(q.Count(), 0);
}

TYPED_TEST(FifoBoth, EmptyQueueGivesNothingAndLeavesTheOutputAlone) {
    TypeParam q(16);
    EXPECT_EQ(q.PeekData(), nullptr);
    void* out = Item(0xABCD);
    // A failed pull must leave the output variable unchanged, so it still holds 0xABCD.
    EXPECT_FALSE(q.PullData(out));
    EXPECT_EQ(Value(out), 0xABCDu);
    q.PushDataArray(nullptr, 0);
    EXPECT_EQ(q.Count(), 0);
    q.PushData(Item(7));
    EXPECT_EQ(Value(q.PeekData()), 7u);
    EXPECT_EQ(q.Count(), 1);
    ASSERT_TRUE(q.PullData(out));
    EXPECT_EQ(Value(out), 7u);
}

// Random pushes and pulls against a model: order is kept across block
// boundaries and the ring wrap inside a block, and blocks come and go.
TYPED_TEST(FifoBoth, KeepsOrderThroughGrowthWrapAndRelease) {
    // Half the steps push a batch of 1 to 40 items and the other half pull up to that many, so the
    // queue keeps crossing block boundaries. At the end one block of memory remains, the same as
    // at the start.
    TypeParam q(16);
    const std::int64_t oneBlock = q.FifoMemoryUsage();
    std::deque<std::uintptr_t> model;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> op(0, 9), n(1, 40);
    std::uintptr_t next = 1;
    for (int step = 0; step < 3000; ++step) {
        const int k = n(rng);
        if (op(rng) < 5) {
            std::vector<void*> batch;
            for (int i = 0; i < k; ++i) {
                batch.push_back(Item(next));
                model.push_back(next++);
            }
            q.PushDataArray(batch.data(), k);
        } else {
            std::vector<void*> out(static_cast<std::size_t>(k));
            const std::int32_t got = q.PullDataArray(out.data(), k);
            // No pull can return more than one 16-item block, and a pull returns 0 only when the
            // model is empty too.
            ASSERT_LE(got, 16);
            ASSERT_EQ(got == 0, model.empty());
            for (std::int32_t i = 0; i < got; ++i) {
                ASSERT_EQ(Value(out[static_cast<std::size_t>(i)]), model.front());
                model.pop_front();
            }
        }
        ASSERT_EQ(q.Count(), static_cast<std::int32_t>(model.size()));
    }
    void* out = nullptr;
    while (q.PullData(out)) {
        ASSERT_EQ(Value(out), model.front());
        model.pop_front();
    }
    EXPECT_TRUE(model.empty());
    EXPECT_EQ(q.FifoMemoryUsage(), oneBlock);
}

TEST(Fifo, PullingTheLastItemRewindsTheOnlyBlock) {
    TFifoThreadUnSafe q(16);
    for (std::uintptr_t i = 1; i <= 3; ++i) {
        q.PushData(Item(i));
    }
    void* out = nullptr;
    ASSERT_TRUE(q.PullData(out));
    // Tail advances on pull and Head advances on push. Once the last item is pulled, both are
    // reset to 0, so the next push goes back to slot 0 and not further along the block.
    EXPECT_EQ(q.FirstHeader().Tail, 1);
    ASSERT_TRUE(q.PullData(out));
    ASSERT_TRUE(q.PullData(out));
    EXPECT_EQ(q.FirstHeader().Head, 0);
    EXPECT_EQ(q.FirstHeader().Tail, 0);
    q.PushData(Item(4));
    EXPECT_EQ(q.FirstHeader().Head, 1);
    EXPECT_EQ(q.FirstHeader().Tail, 0);
}

// --- Disposal --------------------------------------------------------------

struct TTracked {
    // Records its id in freed when it is destroyed, so the test can check the order in which the
    // queue disposes of items.
    TTracked(int aId, std::vector<int>& aFreed) : id(aId), freed(aFreed) {}
    ~TTracked() { freed.push_back(id); }
    int id;
    std::vector<int>& freed;
};

template <typename TQueue> class FifoOwning : public ::testing::Test {};
using OwningTypes = ::testing::Types<TFifoThreadSafeOf<TTracked>, TFifoThreadUnSafeOf<TTracked>>;
TYPED_TEST_SUITE(FifoOwning, OwningTypes);

TYPED_TEST(FifoOwning, SkipKeepLastClearAndDestroyDisposeInOrder) {
    std::vector<int> freed;
    {
        TypeParam q(16);
        for (int i = 0; i < 100; ++i) {
            q.Push(new TTracked(i, freed));
        }
        // Skip deletes the oldest items first: 0, 1, 2.
        q.Skip(3);
        EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));
        // 97 items remain, so KeepLast(90) deletes the 7 oldest (3 to 9). That makes 10 freed in
        // all, the last one being 9.
        q.KeepLast(90);
        EXPECT_EQ(q.Count(), 90);
        ASSERT_EQ(freed.size(), 10u);
        EXPECT_EQ(freed.back(), 9);
        // Pull hands the item over to the caller, who deletes it here. That adds 10 to freed,
        // keeping the order 0 to 149 intact.
        TTracked* first = q.Pull();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->id, 10);
        delete first;
        // Skipping more than the count disposes of all 89 remaining items, 11 to 99, and empties
        // the queue.
        q.Skip(1000); // more than there are
        EXPECT_EQ(q.Count(), 0);
        EXPECT_EQ(freed.size(), 100u);
        EXPECT_EQ(q.Pull(), nullptr);
        q.KeepLast(5); // nothing to drop
        for (int i = 100; i < 140; ++i) {
            q.Push(new TTracked(i, freed));
        }
        q.Clear();
        EXPECT_EQ(freed.size(), 140u);
        for (int i = 140; i < 150; ++i) {
            q.Push(new TTracked(i, freed));
        }
    }
    // The queue's destructor disposed of the last ten items, 140 to 149. All 150 are freed exactly
    // in push order.
    ASSERT_EQ(freed.size(), 150u); // the destructor disposed the rest
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(freed[static_cast<std::size_t>(i)], i);
    }
}

TEST(FifoString, CarriesStringsAndFreesLeftovers) {
    TFifoStringThreadSafeU q(128);
    q.PushData(u"first");
    q.PushData(std::u16string(300, u'x'));
    std::u16string text = u"untouched";
    ASSERT_TRUE(q.PullData(text));
    EXPECT_EQ(text, u"first");
    ASSERT_TRUE(q.PullData(text));
    EXPECT_EQ(text.size(), 300u);
    // On an empty queue PullData returns false and leaves the previous 300-character text in
    // place.
    EXPECT_FALSE(q.PullData(text));
    EXPECT_EQ(text.size(), 300u);
    q.PushData(u"left over for the destructor");
    q.PushData(u"dropped by KeepLast");
    // KeepLast(1) drops the older string. The remaining one is freed when the queue is destroyed.
    q.KeepLast(1);
    EXPECT_EQ(q.Count(), 1);

    TFifoStringThreadSafeA bytes(16);
    bytes.PushData("abc");
    std::string b;
    ASSERT_TRUE(bytes.PullData(b));
    EXPECT_EQ(b, "abc");
}

// --- Contention ------------------------------------------------------------

// Several producers push numbered items (singly and in arrays) while several
// consumers drain them (singly and in batches). Every item must arrive exactly
// once, and each consumer must see every producer's items in push order.
TEST(FifoContention, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr std::uintptr_t kPerProducer = 20000;
    // Each item is (producer << 32) | sequence: the producer sits in the high bits and the
    // sequence, 1 to 20000, in the low 32 bits.
    constexpr std::uintptr_t kTotal = kProducers * kPerProducer;
    // The deadline makes consumers stop even if items were lost, so join returns and the count
    // check can report the loss.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    TFifoThreadSafe q(16);
    std::atomic<std::uintptr_t> received{0};
    std::vector<std::vector<std::uintptr_t>> seen(kConsumers);
    std::vector<std::thread> threads;

    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&q, p] {
            const std::uintptr_t base = static_cast<std::uintptr_t>(p) << 32;
            std::uintptr_t seq = 1;
            while (seq <= kPerProducer) {
                // Pushes alternate between single items and batches of five. For example, seq 3
                // pushes 3 to 7 as one array, and 8 follows singly. The batch is used only while
                // five more items still fit within kPerProducer.
                if (seq % 3 == 0 && seq + 4 <= kPerProducer) {
                    void* batch[5];
                    for (void*& slot : batch) {
                        slot = Item(base | seq++);
                    }
                    q.PushDataArray(batch, 5);
                    continue;
                }
                q.PushData(Item(base | seq++));
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            std::vector<std::uintptr_t>& mine = seen[static_cast<std::size_t>(c)];
            void* batch[16];
            while (received.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
                std::int32_t got = 0;
                // Consumer 0 pulls one at a time, consumer 1 pulls batches of up to 16 and
                // consumer 2 batches of up to 7, so single pulls and both batch sizes compete.
                if (c == 0) {
                    got = q.PullData(batch[0]) ? 1 : 0;
                } else {
                    got = q.PullDataArray(batch, c == 1 ? 16 : 7);
                }
                for (std::int32_t i = 0; i < got; ++i) {
                    mine.push_back(Value(batch[i]));
                }
                // The total is shared by all consumers. Each loop ends once all 80000 items have
                // been received.
                received.fetch_add(static_cast<std::uintptr_t>(got));
                if (got == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join(); // every thread ends by itself: producers finish, consumers hit the deadline
    }

    ASSERT_EQ(received.load(), kTotal) << "consumers ran into the deadline";
    EXPECT_EQ(q.Count(), 0);
    // One slot per item, at p * kPerProducer + seq - 1. The end check requires every slot to be
    // exactly 1, so any lost or duplicated item fails.
    std::vector<std::uint8_t> count(kTotal, 0);
    for (const auto& mine : seen) {
        std::vector<std::uintptr_t> last(kProducers, 0);
        for (std::uintptr_t v : mine) {
            const auto p = static_cast<std::size_t>(v >> 32);
            const std::uintptr_t seq = v & 0xFFFFFFFFu;
            ASSERT_LT(p, static_cast<std::size_t>(kProducers));
            ASSERT_GE(seq, 1u);
            ASSERT_LE(seq, kPerProducer);
            // Within one consumer's view, each producer's sequence numbers must strictly increase.
            ASSERT_GT(seq, last[p]) << "producer " << p << " out of order";
            last[p] = seq;
            ++count[p * kPerProducer + seq - 1];
        }
    }
    for (std::uintptr_t i = 0; i < kTotal; ++i) {
        ASSERT_EQ(count[i], 1) << "item " << i;
    }
}

// One thread trims the queue with KeepLast while the others push and pull, so some strings are
// disposed without being pulled. The test therefore checks only that pulls happened, that each
// pulled string is well formed, and that no more than were pushed came out.
TEST(FifoContention, StringQueueUnderConcurrentPushPullAndKeepLast) {
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 3000;
    TFifoStringThreadSafeA q(16);
    std::atomic<int> producersLeft{kProducers};
    std::atomic<int> pulled{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                q.PushData(std::to_string(p) + ":" + std::to_string(i));
            }
            producersLeft.fetch_sub(1);
        });
    }
    threads.emplace_back([&] {
        // A second consumer that trims the queue now and then.
        while (producersLeft.load() > 0) {
            q.KeepLast(1000);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        std::string text;
        // The consumer keeps going after the producers finish until the queue is empty, so the
        // final count is 0.
        while (producersLeft.load() > 0 || q.Count() > 0) {
            if (q.PullData(text)) {
                ASSERT_NE(text.find(':'), std::string::npos);
                pulled.fetch_add(1);
            }
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(q.Count(), 0);
    EXPECT_GT(pulled.load(), 0);
    EXPECT_LE(pulled.load(), kProducers * kPerProducer);
}

} // namespace
} // namespace plx
