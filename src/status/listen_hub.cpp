// Decoding relayed frames for browser listeners; see listen_hub.h.
#include "status/listen_hub.h"

#include <algorithm>
#include <utility>

namespace plx {

// Reserving MaxNetworks, which AddNetwork never exceeds, means push_back never reallocates. The
// relay can therefore read an entry while another is added.
TPLXListenHub::TPLXListenHub(const TPLXListenLimits& aLimits) : f_Limits(aLimits) {
    f_Networks.reserve(f_Limits.MaxNetworks);
    f_Codecs.reserve(f_Limits.MaxNetworks);
}

TPLXListenHub::~TPLXListenHub() {
    Stop();
}

std::size_t TPLXListenHub::AddNetwork(std::string aName, bool aListenable) {
    std::lock_guard<std::mutex> lock(f_ListenersLock);
    // MaxNetworks is not below f_Networks.size(), so Wanted() is false for this channel and
    // Frame() ignores it.
    if (f_Networks.size() >= f_Limits.MaxNetworks)
        return f_Limits.MaxNetworks; // past the reserve: a channel never wanted
    TNetwork net;
    net.Name = std::move(aName);
    net.Listenable = aListenable;
    // The counter sits behind a pointer because std::atomic cannot be moved, and the TNetwork is
    // moved into the vector.
    net.Listeners = std::make_unique<std::atomic<std::size_t>>(0);
    f_Networks.push_back(std::move(net));
    // f_Codecs is kept index for index with f_Networks; the codec stays null until a frame is
    // decoded for the channel.
    f_Codecs.emplace_back();
    return f_Networks.size() - 1;
}

bool TPLXListenHub::Listenable(std::string_view aName) const {
    std::lock_guard<std::mutex> lock(f_ListenersLock);
    const std::ptrdiff_t channel = ChannelOf(aName);
    return channel >= 0 && f_Networks[static_cast<std::size_t>(channel)].Listenable;
}

std::ptrdiff_t TPLXListenHub::ChannelOf(std::string_view aName) const {
    for (std::size_t i = 0; i < f_Networks.size(); ++i) {
        if (f_Networks[i].Name == aName)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// A second call does nothing while the decoder thread is running.
void TPLXListenHub::Start() {
    if (!f_Thread.joinable())
        f_Thread = std::thread([this] { Run(); });
}

// Setting f_Stopping makes Frame() refuse new frames. A batch DecodePending already took is still
// finished.
void TPLXListenHub::Stop() {
    {
        std::lock_guard<std::mutex> lock(f_QueueLock);
        f_Stopping = true;
        f_Queue.clear();
    }
    f_QueueReady.notify_all();
    // The join comes before f_ListenersLock is taken, because the decoder holds that lock while it
    // calls sinks.
    if (f_Thread.joinable())
        f_Thread.join();
    std::lock_guard<std::mutex> lock(f_ListenersLock);
    // From here on Open() returns or_Full. Listeners are removed from the back, so each erase
    // moves no other entry.
    f_Closed = true;
    while (!f_Listeners.empty())
        Forget(f_Listeners.size() - 1);
}

TPLXListenHub::TOpenResult TPLXListenHub::Open(std::string_view aNetwork, TPLXListenSink aSink,
                                               std::uint64_t& rId) {
    std::lock_guard<std::mutex> lock(f_ListenersLock);
    // Checks run in order: unknown name, not listenable, then closed or full. A bad name is
    // reported as unknown even after Stop().
    const std::ptrdiff_t channel = ChannelOf(aNetwork);
    if (channel < 0)
        return or_UnknownNetwork;
    TNetwork& net = f_Networks[static_cast<std::size_t>(channel)];
    if (!net.Listenable)
        return or_NotListenable;
    if (f_Closed || f_Listeners.size() >= f_Limits.MaxListeners)
        return or_Full;
    // Ids start at 1 and only grow, so a Close() with an old id never hits a newer listener.
    rId = f_NextId++;
    f_Listeners.push_back({rId, static_cast<std::size_t>(channel), std::move(aSink)});
    // The listener and its count change together under the lock; the relay reads only the count,
    // without the lock.
    net.Listeners->fetch_add(1);
    return or_Opened;
}

void TPLXListenHub::Close(std::uint64_t aId) {
    std::lock_guard<std::mutex> lock(f_ListenersLock);
    for (std::size_t i = 0; i < f_Listeners.size(); ++i) {
        if (f_Listeners[i].Id == aId) {
            Forget(i);
            return;
        }
    }
}

void TPLXListenHub::Forget(std::size_t aIndex) {
    const std::size_t channel = f_Listeners[aIndex].Channel;
    f_Listeners.erase(f_Listeners.begin() + static_cast<std::ptrdiff_t>(aIndex));
    // fetch_sub returns the value before the decrement, so 1 means this was the last listener.
    // Dropping the codec discards its decoding state.
    if (f_Networks[channel].Listeners->fetch_sub(1) == 1)
        f_Codecs[channel].reset(); // the next listener starts a fresh stream
}

bool TPLXListenHub::Wanted(std::size_t aChannel) const {
    return aChannel < f_Networks.size() &&
           f_Networks[aChannel].Listeners->load(std::memory_order_relaxed) > 0;
}

void TPLXListenHub::Frame(std::size_t aChannel, std::string_view aGsmBlocks) {
    // Checked before the copy, so frames of unheard networks cost nothing.
    if (!Wanted(aChannel))
        return;
    {
        std::lock_guard<std::mutex> lock(f_QueueLock);
        if (f_Stopping)
            return;
        // The oldest frame makes room. With QueuedFrames 64, the 65th waiting frame pushes out the
        // first and counts one drop.
        if (f_Queue.size() >= f_Limits.QueuedFrames) {
            f_Queue.pop_front();
            ++f_FramesDropped;
        }
        f_Queue.push_back({aChannel, std::string(aGsmBlocks)});
    }
    f_QueueReady.notify_one();
}

void TPLXListenHub::DecodePending() {
    std::deque<TQueued> frames;
    {
        std::lock_guard<std::mutex> lock(f_QueueLock);
        // The whole queue is taken in one swap, so Frame() can keep queuing while this batch is
        // decoded.
        frames.swap(f_Queue);
    }
    std::vector<std::int16_t> samples;
    std::string bytes;
    for (const TQueued& frame : frames) {
        // The lock is taken per frame, so Open() and Close() can run between frames.
        std::lock_guard<std::mutex> lock(f_ListenersLock);
        if (f_Networks[frame.Channel].Listeners->load() == 0)
            continue; // the last listener left since the frame came
        std::unique_ptr<TPLXGsmCodec>& codec = f_Codecs[frame.Channel];
        if (!codec)
            codec = std::make_unique<TPLXGsmCodec>();
        samples.clear();
        codec->DecodeBlocks(frame.Blocks, samples);
        ++f_FramesDecoded;
        // 16-bit little-endian, whatever the machine's order.
        bytes.resize(samples.size() * 2);
        // The cast to unsigned keeps the two's-complement bits: a sample of -2 becomes 0xFFFE and
        // is written as the bytes FE, FF.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto v = static_cast<std::uint16_t>(samples[i]);
            bytes[2 * i] = static_cast<char>(v & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(v >> 8);
        }
        // Iterating downwards means erasing entry i shifts only entries already visited.
        for (std::size_t i = f_Listeners.size(); i-- > 0;) {
            // A sink that returns false, such as a finished stream or one whose reader is gone,
            // loses its listener here. If it was the last one, later frames of this batch for the
            // channel are skipped by the check above.
            if (f_Listeners[i].Channel == frame.Channel && !f_Listeners[i].Sink(bytes))
                Forget(i);
        }
    }
}

// The two locks are taken one after the other, never together, so the drop count and the other
// counts may come from slightly different moments.
TPLXListenCounts TPLXListenHub::Counts() const {
    TPLXListenCounts c;
    {
        std::lock_guard<std::mutex> lock(f_QueueLock);
        c.FramesDropped = f_FramesDropped;
    }
    std::lock_guard<std::mutex> lock(f_ListenersLock);
    c.Listeners = f_Listeners.size();
    c.PerNetwork.reserve(f_Networks.size());
    for (const TNetwork& n : f_Networks)
        c.PerNetwork.push_back({n.Name, n.Listenable, n.Listeners->load()});
    c.FramesDecoded = f_FramesDecoded;
    return c;
}

void TPLXListenHub::Run() {
    std::unique_lock<std::mutex> lock(f_QueueLock);
    while (!f_Stopping) {
        // The predicate covers spurious wake-ups and frames queued before the wait began.
        f_QueueReady.wait(lock, [this] { return f_Stopping || !f_Queue.empty(); });
        if (f_Stopping)
            break;
        // The queue lock is released during decoding so Frame() never waits for the decoder.
        lock.unlock();
        DecodePending();
        lock.lock();
    }
}

} // namespace plx
