// Decoding relayed frames for browser listeners; see listen_hub.h.
#include "status/listen_hub.h"

#include <algorithm>
#include <utility>

namespace plx {

TPLXListenStream::TPLXListenStream(std::size_t aChannel, std::size_t aCapacity,
                                   std::function<void()> aOnAudio)
    : f_Channel(aChannel), f_Capacity(aCapacity & ~std::size_t{1}), f_OnAudio(std::move(aOnAudio)) {
}

std::size_t TPLXListenStream::Read(char* aOut, std::size_t aMax) {
    std::lock_guard<std::mutex> lock(f_Lock);
    const std::size_t n = std::min(aMax & ~std::size_t{1}, f_Bytes.size());
    std::copy_n(f_Bytes.data(), n, aOut);
    f_Bytes.erase(0, n);
    return n;
}

std::size_t TPLXListenStream::Buffered() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Bytes.size();
}

std::uint64_t TPLXListenStream::DroppedBytes() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Dropped;
}

bool TPLXListenStream::Closed() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Closed;
}

void TPLXListenStream::Append(const char* aBytes, std::size_t aCount) {
    std::lock_guard<std::mutex> lock(f_Lock);
    if (f_Closed)
        return;
    f_Bytes.append(aBytes, aCount);
    if (f_Bytes.size() > f_Capacity) {
        // The oldest audio goes: what the listener hears stays recent.
        const std::size_t excess = f_Bytes.size() - f_Capacity;
        f_Bytes.erase(0, excess);
        f_Dropped += excess;
    }
}

void TPLXListenStream::MarkClosed() {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Closed = true;
}

TPLXListenHub::TPLXListenHub(const TPLXListenLimits& aLimits) : f_Limits(aLimits) {}

TPLXListenHub::~TPLXListenHub() {
    Stop();
}

std::size_t TPLXListenHub::AddNetwork(std::string aName, bool aListenable) {
    TNetwork net;
    net.Name = std::move(aName);
    net.Listenable = aListenable;
    net.Listeners = std::make_unique<std::atomic<std::size_t>>(0);
    f_Networks.push_back(std::move(net));
    f_Codecs.emplace_back();
    return f_Networks.size() - 1;
}

std::ptrdiff_t TPLXListenHub::ChannelOf(std::string_view aName) const {
    for (std::size_t i = 0; i < f_Networks.size(); ++i) {
        if (f_Networks[i].Name == aName)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

void TPLXListenHub::Start() {
    if (!f_Thread.joinable())
        f_Thread = std::thread([this] { Run(); });
}

void TPLXListenHub::Stop() {
    {
        std::lock_guard<std::mutex> lock(f_QueueLock);
        f_Stopping = true;
    }
    f_QueueReady.notify_all();
    if (f_Thread.joinable())
        f_Thread.join();
    std::vector<std::shared_ptr<TPLXListenStream>> streams;
    {
        std::lock_guard<std::mutex> lock(f_StreamsLock);
        streams.swap(f_Streams);
        for (std::size_t i = 0; i < f_Networks.size(); ++i) {
            f_Networks[i].Listeners->store(0);
            f_Codecs[i].reset();
        }
        for (const auto& s : streams)
            f_BytesDroppedClosed += s->DroppedBytes();
    }
    for (const auto& s : streams) {
        s->MarkClosed();
        if (s->f_OnAudio)
            s->f_OnAudio(); // the reader sees the end
    }
}

TPLXListenHub::TOpenResult TPLXListenHub::Open(std::string_view aNetwork,
                                               std::function<void()> aOnAudio,
                                               std::shared_ptr<TPLXListenStream>& rStream) {
    const std::ptrdiff_t channel = ChannelOf(aNetwork);
    if (channel < 0)
        return or_UnknownNetwork;
    TNetwork& net = f_Networks[static_cast<std::size_t>(channel)];
    if (!net.Listenable)
        return or_NotListenable;
    std::lock_guard<std::mutex> lock(f_StreamsLock);
    {
        std::lock_guard<std::mutex> queue(f_QueueLock);
        if (f_Stopping)
            return or_Full;
    }
    if (f_Streams.size() >= f_Limits.MaxListeners)
        return or_Full;
    rStream = std::make_shared<TPLXListenStream>(static_cast<std::size_t>(channel),
                                                 f_Limits.BufferBytes, std::move(aOnAudio));
    f_Streams.push_back(rStream);
    net.Listeners->fetch_add(1);
    return or_Opened;
}

void TPLXListenHub::Close(const std::shared_ptr<TPLXListenStream>& aStream) {
    if (!aStream)
        return;
    {
        std::lock_guard<std::mutex> lock(f_StreamsLock);
        const auto it = std::find(f_Streams.begin(), f_Streams.end(), aStream);
        if (it == f_Streams.end())
            return;
        f_Streams.erase(it);
        f_BytesDroppedClosed += aStream->DroppedBytes();
        const std::size_t channel = aStream->Channel();
        if (f_Networks[channel].Listeners->fetch_sub(1) == 1)
            f_Codecs[channel].reset(); // the next listener starts a fresh stream
    }
    aStream->MarkClosed();
}

bool TPLXListenHub::Wanted(std::size_t aChannel) const {
    return aChannel < f_Networks.size() &&
           f_Networks[aChannel].Listeners->load(std::memory_order_relaxed) > 0;
}

void TPLXListenHub::Frame(std::size_t aChannel, std::string_view aGsmBlocks) {
    if (!Wanted(aChannel))
        return;
    {
        std::lock_guard<std::mutex> lock(f_QueueLock);
        if (f_Stopping)
            return;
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
        frames.swap(f_Queue);
    }
    std::vector<std::int16_t> samples;
    std::string bytes;
    std::vector<std::shared_ptr<TPLXListenStream>> fed;
    for (const TQueued& frame : frames) {
        fed.clear();
        {
            std::lock_guard<std::mutex> lock(f_StreamsLock);
            if (f_Networks[frame.Channel].Listeners->load() == 0)
                continue; // the last listener left since the frame came
            std::unique_ptr<TPLXGsmCodec>& codec = f_Codecs[frame.Channel];
            if (!codec)
                codec = std::make_unique<TPLXGsmCodec>();
            samples.clear();
            codec->DecodeBlocks(frame.Blocks, samples);
            ++f_FramesDecoded;
            bytes.resize(samples.size() * 2);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const auto v = static_cast<std::uint16_t>(samples[i]);
                bytes[2 * i] = static_cast<char>(v & 0xFF);
                bytes[2 * i + 1] = static_cast<char>(v >> 8);
            }
            for (const auto& s : f_Streams) {
                if (s->Channel() == frame.Channel) {
                    s->Append(bytes.data(), bytes.size());
                    fed.push_back(s);
                }
            }
        }
        // Outside the hub's locks: the callback may take the reader's.
        for (const auto& s : fed) {
            if (s->f_OnAudio)
                s->f_OnAudio();
        }
    }
}

TPLXListenCounts TPLXListenHub::Counts() const {
    TPLXListenCounts c;
    {
        std::lock_guard<std::mutex> lock(f_QueueLock);
        c.FramesDropped = f_FramesDropped;
    }
    std::lock_guard<std::mutex> lock(f_StreamsLock);
    c.Listeners = f_Streams.size();
    c.PerNetwork.reserve(f_Networks.size());
    for (const TNetwork& n : f_Networks)
        c.PerNetwork.push_back(n.Listeners->load());
    c.FramesDecoded = f_FramesDecoded;
    c.BytesDropped = f_BytesDroppedClosed;
    for (const auto& s : f_Streams)
        c.BytesDropped += s->DroppedBytes();
    return c;
}

void TPLXListenHub::Run() {
    std::unique_lock<std::mutex> lock(f_QueueLock);
    while (!f_Stopping) {
        f_QueueReady.wait(lock, [this] { return f_Stopping || !f_Queue.empty(); });
        if (f_Stopping)
            break;
        lock.unlock();
        DecodePending();
        lock.lock();
    }
}

} // namespace plx
