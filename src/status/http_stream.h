// A long-lived streamed HTTP answer whose bytes come from another thread: a
// producer pushes chunks into a bounded buffer and the HTTP thread sends
// them as the client reads. A client that cannot keep up loses chunks (the
// newest that do not fit are dropped whole, and counted); the producer
// never waits for it and the buffer never grows past its capacity.
//
// Thread contract: shared (std::shared_ptr) by the producer and the HTTP
// server. Push, Finish and the counters may be called from any thread.
// Pull, Attach and Detach belong to the HTTP thread that serves the
// connection. One lock guards the buffer, the waiting flag and the wake-up:
// the suspension (in Pull) and the wake-up (in Push or Finish) both happen
// under it, so a connection is woken exactly once per suspension and never
// after it was resumed and closed. The wake-up only flags the connection
// for the HTTP thread; it never waits for the client. While the buffer is
// empty the connection is suspended and its client's departure goes
// unnoticed: the next push or Finish lets the HTTP thread find out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace plx {

class TPLXHttpStream {
public:
    explicit TPLXHttpStream(std::size_t aCapacityBytes);

    // --- producer, any thread ----------------------------------------------
    // Queues the chunk when it fits in the free room, otherwise drops it.
    // Returns false once the stream is finished or its reader is gone: the
    // producer should then forget the stream.
    bool Push(std::string_view aChunk);
    // Ends the stream: what is buffered is still sent, then the end.
    void Finish();
    // True once the client's connection has ended.
    bool ReaderGone() const;
    std::uint64_t ChunksDropped() const;
    std::uint64_t BytesSent() const;
    std::size_t Buffered() const;
    std::size_t Capacity() const { return f_Capacity; }

    // --- HTTP thread -------------------------------------------------------
    enum class TPullState : std::uint8_t {
        ps_Data,    // bytes were copied
        ps_Waiting, // nothing buffered: aSuspend was called, a push will wake
        ps_Ended,   // finished and drained
    };
    // Copies up to aMax buffered bytes into aOut. When nothing is buffered
    // and the stream goes on, calls aSuspend under the stream's lock (so no
    // push can slip between the check and the suspension) and arms the
    // wake-up for the next push or Finish.
    TPullState Pull(char* aOut, std::size_t aMax, std::size_t& aCopied,
                    const std::function<void()>& aSuspend);
    // The wake-up the next push (or Finish) after a ps_Waiting pull calls,
    // once, from the pushing thread under the stream's lock.
    void Attach(std::function<void()> aWake);
    // The connection is gone: later pushes are refused. Takes no lock (the
    // HTTP library may call it while holding its own); a connection that is
    // being closed is not suspended, so no wake-up can be armed for it.
    void Detach();

private:
    // Calls the armed wake-up, if any; under f_Lock.
    void WakeReader();

    const std::size_t f_Capacity;
    mutable std::mutex f_Lock;
    std::deque<std::string> f_Chunks;
    std::size_t f_Buffered = 0;
    std::size_t f_FrontSent = 0; // bytes of the front chunk already copied
    std::uint64_t f_Dropped = 0;
    std::uint64_t f_Sent = 0;
    bool f_Finished = false;
    std::atomic<bool> f_ReaderGone{false};
    bool f_Waiting = false;
    std::function<void()> f_Wake;
};

} // namespace plx
