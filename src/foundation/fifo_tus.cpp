// Single-thread FIFO queue: capacity rule and disposal of dropped items.
#include "foundation/fifo_tus.h"

namespace plx {

namespace {
// Smallest block capacity; this queue has no upper clamp.
constexpr std::int32_t kMinBlockCapacity = 16;
}

TFifoThreadUnSafe::TFifoThreadUnSafe(std::int32_t aBlockCapacity)
    : f_Chain(aBlockCapacity < kMinBlockCapacity ? kMinBlockCapacity : aBlockCapacity) {}

void TFifoThreadUnSafe::vDisposeItem(void* /*aData*/) {}

// Each dropped item goes through the virtual vDisposeItem, so a subclass's disposer frees it.
void TFifoThreadUnSafe::Skip(std::int32_t aCount) {
    f_Chain.DisposeFront(aCount, [this](void* item) { vDisposeItem(item); });
}

// A negative count is raised to 0, so KeepLast(-1) empties the queue. With 10 items, KeepLast(3)
// calls Skip(7).
void TFifoThreadUnSafe::KeepLast(std::int32_t aCount) {
    if (aCount < 0) {
        aCount = 0;
    }
    Skip(Count() - aCount);
}

void TFifoThreadUnSafe::Clear() {
    Skip(Count());
}

} // namespace plx
