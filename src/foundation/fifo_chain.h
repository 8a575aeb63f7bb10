// The block chain behind every FIFO queue of the server.
//
// A queue is a singly linked chain of blocks, each a small ring of item slots.
// Items are written into the last block and read from the first; a full last
// block gets a successor, an emptied first block is freed unless it is the
// only one, which is then rewound to slot 0. Items never move once stored, and
// memory is allocated only when a block fills.
//
// TFifoChain does not lock and does not know what its items are: the queue
// classes (TFifoThreadUnSafe, TFifoThreadSafe) add the lock and item disposal.
// It belongs to whoever holds it; that owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>

namespace plx {

// Bookkeeping at the start of each block.
struct TFifoHeader {
    struct TFifoBlock* Next = nullptr; // the next block, none for the last
    std::int32_t Head = 0;             // next slot to write
    std::int32_t Tail = 0;             // next slot to read
    std::int32_t Used = 0;             // items in the block
};

// A block: its header and `f_BlockCapacity` item slots.
struct TFifoBlock {
    TFifoHeader Header;
    std::unique_ptr<void*[]> Elements;
};

class TFifoChain {
public:
    // `aBlockCapacity` is the number of slots per block (at least 1; the
    // queue classes apply their own limits before).
    explicit TFifoChain(std::int32_t aBlockCapacity);
    ~TFifoChain();
    TFifoChain(const TFifoChain&) = delete;
    TFifoChain& operator=(const TFifoChain&) = delete;

    std::int32_t Count() const { return f_Count; }
    std::int32_t BlockCapacity() const { return f_BlockCapacity; }

    // Bytes held by the blocks (header, slots) of the whole chain.
    std::int64_t MemoryUsage() const;

    void PushData(void* aData);
    // Pushes `aCount` items in order; nothing for `aCount` < 1.
    void PushDataArray(void* const* aArray, std::int32_t aCount);

    // Takes the oldest item; false (and `rData` untouched) when empty.
    bool PullData(void*& rData);

    // Takes up to `aCount` items, only from the first block; returns the
    // number taken (0 for `aCount` < 1 or an empty queue).
    std::int32_t PullDataArray(void** aArray, std::int32_t aCount);

    // The oldest item without removing it; nullptr when empty.
    void* PeekData() const;

    // Removes up to `aCount` items from the front, in batches of up to 64
    // taken from one block, handing each to `aDispose(item)`.
    template <typename TDispose> void DisposeFront(std::int32_t aCount, TDispose&& aDispose) {
        void* batch[kDisposeBatch];
        while (aCount > 0) {
            const std::int32_t want = aCount < kDisposeBatch ? aCount : kDisposeBatch;
            const std::int32_t got = PullDataArray(batch, want);
            if (got == 0) {
                return;
            }
            aCount -= got;
            for (std::int32_t i = 0; i < got; ++i) {
                aDispose(batch[i]);
            }
        }
    }

    // The header of the block read from (for diagnostics and tests).
    const TFifoHeader& FirstHeader() const { return f_First->Header; }
    std::int32_t BlockCount() const;

private:
    static constexpr std::int32_t kDisposeBatch = 64;

    TFifoBlock* NewBlock() const;
    // After a read: frees an emptied first block, or rewinds the only one.
    void ReleaseFirstIfEmpty();

    TFifoBlock* f_First;
    TFifoBlock* f_Last;
    std::int32_t f_Count = 0;
    std::int32_t f_BlockCapacity;
};

} // namespace plx
