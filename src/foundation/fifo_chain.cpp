// Block chain of the FIFO queues: push, pull, batch pull and block release.
#include "foundation/fifo_chain.h"

namespace plx {

TFifoChain::TFifoChain(std::int32_t aBlockCapacity)
    : f_BlockCapacity(aBlockCapacity < 1 ? 1 : aBlockCapacity) {
    // The chain starts with one block, so f_First and f_Last are never null and the other methods
    // dereference them without checks.
    f_First = NewBlock();
    f_Last = f_First;
}

TFifoChain::~TFifoChain() {
    while (f_First != nullptr) {
        TFifoBlock* next = f_First->Header.Next;
        delete f_First;
        f_First = next;
    }
}

TFifoBlock* TFifoChain::NewBlock() const {
    // The block stays in unique_ptr until its slot array is allocated, so a failed slot allocation
    // frees the block too.
    auto block = std::make_unique<TFifoBlock>();
    block->Elements = std::make_unique<void*[]>(static_cast<std::size_t>(f_BlockCapacity));
    return block.release();
}

std::int32_t TFifoChain::BlockCount() const {
    std::int32_t n = 0;
    for (const TFifoBlock* b = f_First; b != nullptr; b = b->Header.Next) {
        ++n;
    }
    return n;
}

std::int64_t TFifoChain::MemoryUsage() const {
    // Counts one block struct and f_BlockCapacity pointer slots per block; BlockCount walks the
    // chain, so this is linear in the number of blocks.
    const std::int64_t perBlock =
        static_cast<std::int64_t>(sizeof(TFifoBlock)) +
        static_cast<std::int64_t>(f_BlockCapacity) * static_cast<std::int64_t>(sizeof(void*));
    return perBlock * BlockCount();
}

void TFifoChain::PushData(void* aData) {
    TFifoHeader* h = &f_Last->Header;
    if (h->Used == f_BlockCapacity) {
        // Allocate before touching the chain, so a failed allocation leaves
        // the queue as it was.
        TFifoBlock* block = NewBlock();
        // The new block starts with Head, Tail and Used at 0; the full block stays in the chain
        // until it is read out.
        h->Next = block;
        f_Last = block;
        h = &block->Header;
    }
    f_Last->Elements[static_cast<std::size_t>(h->Head)] = aData;
    // Head wraps to slot 0 after the last slot: with capacity 16, writing slot 15 sets Head to 0.
    h->Head = (h->Head + 1) % f_BlockCapacity;
    ++h->Used;
    ++f_Count;
}

void TFifoChain::PushDataArray(void* const* aArray, std::int32_t aCount) {
    for (std::int32_t i = 0; i < aCount; ++i) {
        PushData(aArray[i]);
    }
}

bool TFifoChain::PullData(void*& rData) {
    void* item = nullptr;
    // Reuses the batch path for one item so the first block is released the same way; rData is
    // written only on success.
    if (PullDataArray(&item, 1) == 0) {
        return false;
    }
    rData = item;
    return true;
}

std::int32_t TFifoChain::PullDataArray(void** aArray, std::int32_t aCount) {
    TFifoHeader& h = f_First->Header;
    // Items come from the first block only, so a call can return fewer than aCount even when later
    // blocks hold more.
    const std::int32_t n = aCount < h.Used ? aCount : h.Used;
    if (n <= 0) {
        return 0;
    }
    for (std::int32_t i = 0; i < n; ++i) {
        aArray[i] = f_First->Elements[static_cast<std::size_t>(h.Tail)];
        h.Tail = (h.Tail + 1) % f_BlockCapacity;
    }
    h.Used -= n;
    f_Count -= n;
    ReleaseFirstIfEmpty();
    return n;
}

void TFifoChain::ReleaseFirstIfEmpty() {
    TFifoHeader& h = f_First->Header;
    if (h.Used != 0) {
        return;
    }
    // The only block is rewound instead of freed, keeping one block allocated for the next push.
    if (f_First == f_Last) {
        h.Head = 0;
        h.Tail = 0;
        return;
    }
    TFifoBlock* empty = f_First;
    f_First = h.Next;
    delete empty;
}

void* TFifoChain::PeekData() const {
    const TFifoHeader& h = f_First->Header;
    // An emptied first block is freed unless it is the only one, so Used 0 here means the whole
    // queue is empty.
    if (h.Used == 0) {
        return nullptr;
    }
    return f_First->Elements[static_cast<std::size_t>(h.Tail)];
}

} // namespace plx
