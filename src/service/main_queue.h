// The queues that carry work to the service's threads: the owning FIFO of
// records, and the main queue's orders and record (data-file changes and
// rereads, flush, start, stop, abort, reopen of the log), which the service
// thread drains.
//
// Thread contract: any thread pushes; one thread (the queue's consumer)
// pulls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fifo_ts.h"
#include "net/work_context.h"

namespace plx {

enum TPLXSVCMainQueueCmd : std::uint8_t {
    fsmqc_MutesChanged,
    fsmqc_BlocksChanged,
    fsmqc_AdminsChanged,
    fsmqc_ModesChanged,
    fsmqc_RightsChanged,
    fsmqc_NoticesChanged,
    fsmqc_OwnerChanged,
    fsmqc_RereadAdmins,
    fsmqc_RereadMutes,
    fsmqc_RereadBlocks,
    fsmqc_RereadRights,
    fsmqc_RereadModes,
    fsmqc_RereadNotices,
    fsmqc_RereadALL,
    fsmqc_FlushData,
    fsmqc_ServiceStart,
    fsmqc_ServiceStop,
    fsmqc_ServiceAbort,
    fsmqc_ReopenLog,
};

struct TPLXSVCMainQueueRec {
    std::uint8_t fsmqr_Cmd = 0;
    std::vector<std::string> fsmqr_Data;
    std::string fsmqr_Str;
    // The command session that waits for this record's answer, by its
    // global key (0: none). Never a pointer: the session may end first.
    TPLXSVCGlobalKey fsmqr_GlobalKey = 0;
};

// Thread-safe FIFO of owned records of type T; a dropped record is deleted.
template <typename T> class TOwningFifo final : public TFifoThreadSafeOf<T> {
public:
    explicit TOwningFifo(std::int32_t aBlockCapacity) : TFifoThreadSafeOf<T>(aBlockCapacity) {}
    void Push(std::unique_ptr<T> aItem) { TFifoThreadSafeOf<T>::Push(aItem.release()); }
    // Takes up to aMax records from the front (at most one block's worth).
    std::vector<std::unique_ptr<T>> PullBatch(int aMax) {
        std::vector<void*> raw(static_cast<size_t>(aMax));
        const int n = this->PullDataArray(raw.data(), aMax);
        std::vector<std::unique_ptr<T>> out;
        out.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            out.emplace_back(static_cast<T*>(raw[static_cast<size_t>(i)]));
        }
        return out;
    }
};

} // namespace plx
