// Locked FIFO queue: every operation of the block chain under the queue lock.
#include "foundation/fifo_ts.h"

namespace plx {

namespace {
constexpr std::int32_t kMinBlockCapacity = 16;
constexpr std::int32_t kMaxBlockCapacity = 4096;

// Sizes below 16 become 16 and sizes above 4096 become 4096; a request of 5 gives 16-slot blocks.
std::int32_t ClampBlockCapacity(std::int32_t aBlockCapacity) {
    if (aBlockCapacity < kMinBlockCapacity) {
        return kMinBlockCapacity;
    }
    if (aBlockCapacity > kMaxBlockCapacity) {
        return kMaxBlockCapacity;
    }
    return aBlockCapacity;
}
} // namespace

TFifoThreadSafe::TFifoThreadSafe(std::int32_t aBlockCapacity)
    : f_BlockCapacity(ClampBlockCapacity(aBlockCapacity)), f_Chain(f_BlockCapacity) {}

// Skipped items are dropped with no further action.
void TFifoThreadSafe::vDisposeItem(void* /*aData*/) {}

std::int32_t TFifoThreadSafe::Count() const {
    std::lock_guard lock(f_Crit);
    return f_Chain.Count();
}

std::int64_t TFifoThreadSafe::FifoMemoryUsage() const {
    std::lock_guard lock(f_Crit);
    return f_Chain.MemoryUsage();
}

void TFifoThreadSafe::PushData(void* aData) {
    std::lock_guard lock(f_Crit);
    f_Chain.PushData(aData);
}

void TFifoThreadSafe::PushDataArray(void* const* aArray, std::int32_t aCount) {
    // Counts below 1 return before taking the lock.
    if (aCount < 1) {
        return;
    }
    std::lock_guard lock(f_Crit);
    f_Chain.PushDataArray(aArray, aCount);
}

bool TFifoThreadSafe::PullData(void*& rData) {
    std::lock_guard lock(f_Crit);
    return f_Chain.PullData(rData);
}

std::int32_t TFifoThreadSafe::PullDataArray(void** aArray, std::int32_t aCount) {
    if (aCount < 1) {
        return 0;
    }
    std::lock_guard lock(f_Crit);
    return f_Chain.PullDataArray(aArray, aCount);
}

void* TFifoThreadSafe::PeekData() const {
    std::lock_guard lock(f_Crit);
    return f_Chain.PeekData();
}

// Takes no lock itself; every caller holds f_Crit, and vDisposeItem runs under it for each item.
void TFifoThreadSafe::SkipLocked(std::int32_t aCount) {
    f_Chain.DisposeFront(aCount, [this](void* item) { vDisposeItem(item); });
}

void TFifoThreadSafe::Skip(std::int32_t aCount) {
    std::lock_guard lock(f_Crit);
    SkipLocked(aCount);
}

void TFifoThreadSafe::KeepLast(std::int32_t aCount) {
    std::lock_guard lock(f_Crit);
    // A negative aCount keeps nothing; with 10 items and aCount 3, 7 are skipped, and when aCount
    // is at least Count the difference is 0 or less, so nothing is removed.
    SkipLocked(f_Chain.Count() - (aCount < 0 ? 0 : aCount));
}

void TFifoThreadSafe::Clear() {
    std::lock_guard lock(f_Crit);
    // Count and removal happen under one lock, so no push can slip in between them.
    SkipLocked(f_Chain.Count());
}

} // namespace plx
