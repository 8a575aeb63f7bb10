// The bounded buffer between a stream's producer and its HTTP connection.
#include "status/http_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace plx {

// The capacity bounds the bytes queued and not yet pulled; Push drops any chunk that would take
// the total past it.
TPLXHttpStream::TPLXHttpStream(std::size_t aCapacityBytes) : f_Capacity(aCapacityBytes) {}

// Runs under f_Lock. The flag is cleared before the call, so each ps_Waiting pull leads to at most
// one wake-up however many pushes follow. Before Attach, the flag is only cleared.
void TPLXHttpStream::WakeReader() {
    if (!f_Waiting)
        return;
    f_Waiting = false;
    if (f_Wake)
        f_Wake();
}

bool TPLXHttpStream::Push(std::string_view aChunk) {
    std::lock_guard<std::mutex> lock(f_Lock);
    // Checked before the empty-chunk case, so after Finish or Detach even an empty chunk gets
    // false.
    if (f_Finished || f_ReaderGone.load())
        return false;
    if (aChunk.empty())
        return true;
    // The subtraction cannot wrap because f_Buffered never exceeds f_Capacity. With capacity 16000
    // and 15000 buffered, a 1000-byte chunk fits and a 1001-byte one is dropped whole. A chunk
    // larger than the capacity is always dropped.
    if (aChunk.size() > f_Capacity - f_Buffered) {
        ++f_Dropped;
        return true;
    }
    f_Chunks.emplace_back(aChunk);
    f_Buffered += aChunk.size();
    WakeReader();
    return true;
}

void TPLXHttpStream::Finish() {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Finished = true;
    WakeReader();
}

bool TPLXHttpStream::ReaderGone() const {
    return f_ReaderGone.load();
}

std::uint64_t TPLXHttpStream::ChunksDropped() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Dropped;
}

std::uint64_t TPLXHttpStream::BytesSent() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Sent;
}

std::size_t TPLXHttpStream::Buffered() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Buffered;
}

TPLXHttpStream::TPullState TPLXHttpStream::Pull(char* aOut, std::size_t aMax, std::size_t& aCopied,
                                                const std::function<void()>& aSuspend) {
    aCopied = 0;
    std::lock_guard<std::mutex> lock(f_Lock);
    // Copies across chunk boundaries and may stop inside a chunk. With chunks of 300 and 500 bytes
    // and aMax 400, the first is copied and popped and 100 bytes of the second are copied.
    // f_FrontSent is then 100 and f_Buffered 500.
    while (aCopied < aMax && !f_Chunks.empty()) {
        const std::string& front = f_Chunks.front();
        const std::size_t n = std::min(aMax - aCopied, front.size() - f_FrontSent);
        std::memcpy(aOut + aCopied, front.data() + f_FrontSent, n);
        aCopied += n;
        f_FrontSent += n;
        if (f_FrontSent == front.size()) {
            f_Buffered -= front.size();
            f_FrontSent = 0;
            f_Chunks.pop_front();
        }
    }
    f_Sent += aCopied;
    if (aCopied > 0)
        return TPullState::ps_Data;
    // Data is returned before the end is reported, so Finish still lets everything already queued
    // reach the client.
    if (f_Finished)
        return TPullState::ps_Ended;
    // The flag and the suspension share the lock with WakeReader, so a push between the empty
    // check and the suspension cannot be missed.
    f_Waiting = true;
    aSuspend();
    return TPullState::ps_Waiting;
}

void TPLXHttpStream::Attach(std::function<void()> aWake) {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Wake = std::move(aWake);
}

void TPLXHttpStream::Detach() {
    f_ReaderGone.store(true);
}

} // namespace plx
