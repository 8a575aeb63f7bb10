// Locked FIFO queues that carry work between the server's threads.
//
// The server, main, flusher and log queues, each worker's work queue and each
// manager link's command queue are TFifoThreadSafe queues: any number of
// threads may push and pull, every operation holds the queue's lock for its
// whole duration, so items are neither lost nor duplicated and each
// producer's items come out in the order it pushed them. Producers push first
// and then wake the consumer; consumers drain in batches (PullDataArray) to
// keep lock traffic low.
//
// The queue stores untyped pointers; a subclass decides what an item is and
// how a dropped item is freed (vDisposeItem). Disposal in Skip, KeepLast and
// Clear runs under the lock, so a disposer must not use the same queue.
// TFifoThreadSafeOf<T> owns T items; TFifoStringThreadSafeU (UTF-16 text) and
// TFifoStringThreadSafeA (byte strings) carry strings by value.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/fifo_chain.h"

namespace plx {

class TFifoThreadSafe {
public:
    // Slots per block: `aBlockCapacity` clamped to 16 .. 4096.
    explicit TFifoThreadSafe(std::int32_t aBlockCapacity);
    // Frees the blocks. Items still queued are not disposed here: a subclass
    // whose items need freeing calls Clear() in its own destructor.
    virtual ~TFifoThreadSafe() = default;
    TFifoThreadSafe(const TFifoThreadSafe&) = delete;
    TFifoThreadSafe& operator=(const TFifoThreadSafe&) = delete;

    std::int32_t Count() const;
    std::int32_t BlockCapacity() const { return f_BlockCapacity; }
    // Bytes held by the queue's blocks.
    std::int64_t FifoMemoryUsage() const;

    void PushData(void* aData);
    // Pushes `aCount` items in order under one lock; nothing for `aCount` < 1.
    void PushDataArray(void* const* aArray, std::int32_t aCount);
    // Takes the oldest item; false (and `rData` untouched) when empty.
    bool PullData(void*& rData);
    // Takes up to `aCount` items under one lock, only from the first block:
    // a caller that wants everything calls again while items come back.
    std::int32_t PullDataArray(void** aArray, std::int32_t aCount);
    // The oldest item without removing it; nullptr when empty.
    void* PeekData() const;

    // Removes and disposes up to `aCount` items from the front.
    void Skip(std::int32_t aCount);
    // Removes and disposes items from the front until at most `aCount` remain.
    void KeepLast(std::int32_t aCount);
    // Removes and disposes every item; one block stays.
    void Clear();

protected:
    // Frees a dropped item; runs under the queue's lock and must not throw.
    // The base does nothing.
    virtual void vDisposeItem(void* aData);

private:
    void SkipLocked(std::int32_t aCount);

    mutable std::mutex f_Crit;
    const std::int32_t f_BlockCapacity;
    TFifoChain f_Chain;
};

// A locked queue that owns its items, which are `T` objects made with new:
// dropped and remaining items are deleted.
template <typename T> class TFifoThreadSafeOf : public TFifoThreadSafe {
public:
    using TFifoThreadSafe::TFifoThreadSafe;
    ~TFifoThreadSafeOf() override { Clear(); }

    void Push(T* aItem) { PushData(aItem); }
    // The oldest item, or nullptr when empty.
    T* Pull() {
        void* item = nullptr;
        return PullData(item) ? static_cast<T*>(item) : nullptr;
    }

protected:
    void vDisposeItem(void* aData) override { delete static_cast<T*>(aData); }
};

// A locked queue of strings. The queue holds its own copy of every string.
template <typename TString> class TFifoStringThreadSafeT : private TFifoThreadSafe {
public:
    explicit TFifoStringThreadSafeT(std::int32_t aBlockCapacity)
        : TFifoThreadSafe(aBlockCapacity) {}
    ~TFifoStringThreadSafeT() override { Clear(); }

    using TFifoThreadSafe::BlockCapacity;
    using TFifoThreadSafe::Clear;
    using TFifoThreadSafe::Count;
    using TFifoThreadSafe::FifoMemoryUsage;
    using TFifoThreadSafe::KeepLast;
    using TFifoThreadSafe::Skip;

    void PushData(TString aText) { TFifoThreadSafe::PushData(new TString(std::move(aText))); }

    // Takes the oldest string; false (and `rText` untouched) when empty.
    bool PullData(TString& rText) {
        void* item = nullptr;
        if (!TFifoThreadSafe::PullData(item)) {
            return false;
        }
        TString* text = static_cast<TString*>(item);
        rText = std::move(*text);
        delete text;
        return true;
    }

protected:
    void vDisposeItem(void* aData) override { delete static_cast<TString*>(aData); }
};

using TFifoStringThreadSafeU = TFifoStringThreadSafeT<std::u16string>;
using TFifoStringThreadSafeA = TFifoStringThreadSafeT<std::string>;

} // namespace plx
