// A frame's batched sends through the thread's send ring.
#include "net/send_batch.h"

#include "platform/send_ring.h"

#include <cerrno>

namespace plx {

TFrameSendBatch::TFrameSendBatch() : f_Ring(sockets::TSendRing::ForThisThread()) {}

TFrameSendBatch::~TFrameSendBatch() noexcept {
    Submit();
}

bool TFrameSendBatch::HasRoom() const {
    return f_Ring != nullptr && !f_Ring->Full();
}

void TFrameSendBatch::Add(int aSocket, const TSharedBuffer& aBuffer, TBatchedSendEnd& aEnd) {
    if (f_Ends.empty())
        f_Ends.reserve(sockets::TSendRing::kCapacity); // one allocation per frame
    const auto index = static_cast<std::uint32_t>(f_Ends.size());
    if (!f_Ring->Prepare(aSocket, aBuffer.Data(), aBuffer.Size(), index)) {
        aEnd.BatchedSendEnded(0, EAGAIN); // not sent: it stays queued for the owner
        return;
    }
    // The batch's own reference keeps the bytes alive until the kernel has
    // taken them, whatever the writer does with its reference meanwhile.
    f_Ends.push_back({&aEnd, aBuffer});
}

void TFrameSendBatch::Submit() {
    if (f_Ends.empty())
        return;
    f_Ring->Submit([this](std::uint32_t aIndex, std::int64_t aCount, int aError) {
        if (aIndex >= f_Ends.size())
            return;
        // Every outcome must reach its writer, or the writer would stay in
        // flight: one failing report does not stop the others.
        try {
            f_Ends[aIndex].End->BatchedSendEnded(aCount, aError);
        } catch (...) {
        }
    });
    f_Ends.clear();
}

} // namespace plx
