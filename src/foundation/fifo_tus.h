// FIFO queue of untyped item pointers for use inside one thread.
//
// TFifoThreadUnSafe has the block structure of the locked queue without the
// lock: for queues that one thread fills and drains (a manager link's pending
// requests). What an item is, and how a dropped item is freed, is decided by a
// subclass through vDisposeItem; TFifoThreadUnSafeOf<T> deletes T items.
//
// Thread contract: the queue belongs to one thread; nothing here may be called
// from another.
#pragma once

#include <cstdint>

#include "foundation/fifo_chain.h"

namespace plx {

class TFifoThreadUnSafe {
public:
    // Slots per block: `aBlockCapacity`, at least 16 (no upper limit).
    explicit TFifoThreadUnSafe(std::int32_t aBlockCapacity);
    // Frees the blocks. Items still queued are not disposed here: a subclass
    // whose items need freeing calls Clear() in its own destructor.
    virtual ~TFifoThreadUnSafe() = default;
    TFifoThreadUnSafe(const TFifoThreadUnSafe&) = delete;
    TFifoThreadUnSafe& operator=(const TFifoThreadUnSafe&) = delete;

    std::int32_t Count() const { return f_Chain.Count(); }
    std::int32_t BlockCapacity() const { return f_Chain.BlockCapacity(); }
    std::int64_t FifoMemoryUsage() const { return f_Chain.MemoryUsage(); }

    void PushData(void* aData) { f_Chain.PushData(aData); }
    void PushDataArray(void* const* aArray, std::int32_t aCount) {
        f_Chain.PushDataArray(aArray, aCount);
    }
    // False when empty (`rData` untouched).
    bool PullData(void*& rData) { return f_Chain.PullData(rData); }
    // Up to `aCount` items, never crossing into the next block in one call.
    std::int32_t PullDataArray(void** aArray, std::int32_t aCount) {
        return f_Chain.PullDataArray(aArray, aCount);
    }
    void* PeekData() const { return f_Chain.PeekData(); }

    // Removes and disposes up to `aCount` items from the front.
    void Skip(std::int32_t aCount);
    // Removes and disposes items from the front until at most `aCount` remain.
    void KeepLast(std::int32_t aCount);
    // Removes and disposes every item; one block stays.
    void Clear();

    // The block read from (diagnostics and tests).
    const TFifoHeader& FirstHeader() const { return f_Chain.FirstHeader(); }

protected:
    // Frees a dropped item. The base does nothing.
    virtual void vDisposeItem(void* aData);

private:
    TFifoChain f_Chain;
};

// A single-thread queue that owns its items, which are `T` objects made with
// new: dropped and remaining items are deleted.
template <typename T> class TFifoThreadUnSafeOf : public TFifoThreadUnSafe {
public:
    using TFifoThreadUnSafe::TFifoThreadUnSafe;
    ~TFifoThreadUnSafeOf() override { Clear(); }

    void Push(T* aItem) { PushData(aItem); }
    T* Pull() {
        void* item = nullptr;
        return PullData(item) ? static_cast<T*>(item) : nullptr;
    }

protected:
    void vDisposeItem(void* aData) override { delete static_cast<T*>(aData); }
};

} // namespace plx
