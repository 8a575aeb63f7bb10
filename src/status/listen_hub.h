// Listening to a network from the browser: the relayed GSM frames of a
// network are decoded once, whoever listens, and the 8 kHz mono 16-bit
// little-endian samples are handed to each listener's stream.
//
// Threads and ownership:
//  - The relay (timer thread or a relaying worker) calls Wanted() and
//    Frame(): Frame() copies the blocks into a bounded queue and wakes the
//    decoder; when the queue is full the oldest frame is dropped. It never
//    waits for the decoder or a listener.
//  - The hub's decoder thread (Start/Stop) decodes with one codec per
//    listened network, made when its first frame comes and dropped when its
//    last listener goes, and appends the samples to every stream of that
//    network. A stream holds at most its buffer (about one second): a
//    listener that does not read loses the oldest audio, never the hub's
//    time, and its memory stays bounded.
//  - Open() and Close() come from the HTTP server's threads; a stream is read
//    there (Read) and tells its reader that audio waits through the callback
//    given to Open(), called on the decoder thread.
//  - Networks are added before Start() and never removed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/gsm_codec.h"
#include "protocol/sound_tap.h"

namespace plx {

struct TPLXListenLimits {
    std::size_t MaxListeners = 10;   // streams open at once, all networks
    std::size_t BufferBytes = 16000; // per stream: one second of samples
    std::size_t QueuedFrames = 64;   // frames waiting for the decoder
};

// One listener's samples. Shared by the hub and the HTTP connection that
// reads it; the hub lets go of it at Close().
class TPLXListenStream {
public:
    TPLXListenStream(std::size_t aChannel, std::size_t aCapacity, std::function<void()> aOnAudio);

    // Takes up to aMax bytes of samples (whole samples only); 0 when none
    // wait. The reader's thread.
    std::size_t Read(char* aOut, std::size_t aMax);
    std::size_t Buffered() const;
    // Bytes dropped because the reader was behind.
    std::uint64_t DroppedBytes() const;
    // The hub closed the stream (Close, or the hub stops): no more audio.
    bool Closed() const;
    std::size_t Channel() const { return f_Channel; }

private:
    friend class TPLXListenHub;
    // Decoder thread.
    void Append(const char* aBytes, std::size_t aCount);
    void MarkClosed();

    const std::size_t f_Channel;
    const std::size_t f_Capacity;
    const std::function<void()> f_OnAudio;
    mutable std::mutex f_Lock;
    std::string f_Bytes; // oldest first
    std::uint64_t f_Dropped = 0;
    bool f_Closed = false;
};

struct TPLXListenCounts {
    std::size_t Listeners = 0;
    std::vector<std::size_t> PerNetwork; // by channel
    std::uint64_t FramesDecoded = 0;
    std::uint64_t FramesDropped = 0; // the decoder was behind
    std::uint64_t BytesDropped = 0;  // listeners were behind (closed streams included)
};

class TPLXListenHub final : public TPLXSoundTap {
public:
    explicit TPLXListenHub(const TPLXListenLimits& aLimits);
    ~TPLXListenHub() override;
    TPLXListenHub(const TPLXListenHub&) = delete;
    TPLXListenHub& operator=(const TPLXListenHub&) = delete;

    // Before Start(): a network by name, listenable or not; its channel.
    std::size_t AddNetwork(std::string aName, bool aListenable);
    // The channel of a network, or -1 when the hub does not know the name.
    std::ptrdiff_t ChannelOf(std::string_view aName) const;
    const std::string& NetworkName(std::size_t aChannel) const { return f_Networks[aChannel].Name; }
    bool Listenable(std::size_t aChannel) const { return f_Networks[aChannel].Listenable; }
    std::size_t NetworkCount() const { return f_Networks.size(); }

    void Start();
    // Stops the decoder and closes every stream.
    void Stop();

    enum TOpenResult { or_Opened, or_UnknownNetwork, or_NotListenable, or_Full };
    // A new stream on a network; aOnAudio is called on the decoder thread
    // each time audio was appended to it.
    TOpenResult Open(std::string_view aNetwork, std::function<void()> aOnAudio,
                     std::shared_ptr<TPLXListenStream>& rStream);
    void Close(const std::shared_ptr<TPLXListenStream>& aStream);

    // TPLXSoundTap.
    bool Wanted(std::size_t aChannel) const override;
    void Frame(std::size_t aChannel, std::string_view aGsmBlocks) override;

    // Decodes every waiting frame: the decoder thread's work, and what a
    // test calls instead of starting the thread.
    void DecodePending();

    TPLXListenCounts Counts() const;

private:
    struct TNetwork {
        std::string Name;
        bool Listenable = false;
        // Streams open on the network; read by the relay without the lock.
        std::unique_ptr<std::atomic<std::size_t>> Listeners;
    };
    struct TQueued {
        std::size_t Channel;
        std::string Blocks;
    };
    void Run();

    const TPLXListenLimits f_Limits;
    std::vector<TNetwork> f_Networks;

    mutable std::mutex f_QueueLock; // f_Queue, f_Stopping, f_FramesDropped
    std::condition_variable f_QueueReady;
    std::deque<TQueued> f_Queue;
    bool f_Stopping = false;
    std::uint64_t f_FramesDropped = 0;

    mutable std::mutex f_StreamsLock; // f_Streams, the codecs, the counters below
    std::vector<std::shared_ptr<TPLXListenStream>> f_Streams;
    std::vector<std::unique_ptr<TPLXGsmCodec>> f_Codecs; // by channel; null while unheard
    std::uint64_t f_FramesDecoded = 0;
    std::uint64_t f_BytesDroppedClosed = 0;

    std::thread f_Thread;
};

} // namespace plx
