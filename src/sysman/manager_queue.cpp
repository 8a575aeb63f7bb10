// The command queue of a manager link.
#include "sysman/manager_queue.h"

namespace plx {

// raw holds aMax slots that PullDataArray fills from the front, returning how many it took. Each
// pointer is wrapped again in a unique_ptr, taking back the ownership that PushRecord released.
std::vector<std::unique_ptr<TPLXSysManQueueData>> TPLXSysManQueue::PullBatch(std::int32_t aMax) {
    std::vector<void*> raw(static_cast<std::size_t>(aMax));
    const std::int32_t n = PullDataArray(raw.data(), aMax);
    std::vector<std::unique_ptr<TPLXSysManQueueData>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        out.emplace_back(static_cast<TPLXSysManQueueData*>(raw[static_cast<std::size_t>(i)]));
    return out;
}

} // namespace plx
