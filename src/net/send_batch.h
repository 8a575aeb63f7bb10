// One relayed frame's sends to the listeners served at once, handed to the
// kernel in one submission through the relaying thread's send ring instead
// of one system call per listener. Bytes, order and output limits are those
// of the sends made one by one: each send is a batched send of the
// listener's writer (TAsyncWriter2SocketThreadSafe::BeginBatchedSend), made
// only while that writer holds nothing else.
//
// A batch lives on the stack of the relaying thread for one frame and is
// used by that thread alone. The senders it holds must outlive it; the
// relaying thread guarantees that by holding the service pass. Destroying a
// batch submits what it still holds, so that no writer is left in flight.
#pragma once

#include <cstdint>
#include <vector>

#include "net/shared_buffer.h"

namespace plx {

namespace sockets {
class TSendRing;
}

// The side of a batched send that learns its outcome (a client context).
class TBatchedSendEnd {
public:
    // aCount bytes taken when aError is 0, else the errno.
    virtual void BatchedSendEnded(std::int64_t aCount, int aError) = 0;

protected:
    ~TBatchedSendEnd() = default;
};

class TFrameSendBatch {
public:
    // Takes the calling thread's send ring; without one the batch has no
    // room and every listener is served one by one.
    TFrameSendBatch();
    ~TFrameSendBatch() noexcept;
    TFrameSendBatch(const TFrameSendBatch&) = delete;
    TFrameSendBatch& operator=(const TFrameSendBatch&) = delete;

    // True when one more send can be added.
    bool HasRoom() const;
    // Adds a send of aBuffer on aSocket, a send that aEnd began; only after
    // HasRoom. Its outcome goes to aEnd at the submission.
    void Add(int aSocket, const TSharedBuffer& aBuffer, TBatchedSendEnd& aEnd);
    // Sends everything added so far and reports each outcome.
    void Submit();

private:
    struct TEntry {
        TBatchedSendEnd* End;
        TSharedBuffer Keep;
    };
    sockets::TSendRing* f_Ring;
    std::vector<TEntry> f_Ends; // by the index given to the ring
};

} // namespace plx
