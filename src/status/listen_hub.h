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
//    last listener goes, and hands the samples to the sink of every
//    listener of that network. The sink bounds its own buffer: a listener
//    that does not read loses audio, never the hub's time.
//  - Open() and Close() come from the HTTP server's thread.
//  - Networks are added once, by the service thread when it reads them,
//    before any of them relays; they are never removed. Until then Open()
//    knows no network.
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
    std::size_t MaxListeners = 10;  // listeners at once, all networks
    std::size_t QueuedFrames = 64;  // frames waiting for the decoder
    std::size_t MaxNetworks = 4096; // networks the hub can know
};

// Where a listener's samples go: true while the listener wants more, false
// once it is gone (the hub then forgets it). Called on the decoder thread
// with each decoded frame; it must not block, and it bounds its own memory
// (an HTTP stream's buffer drops what its reader is too slow to take).
using TPLXListenSink = std::function<bool(std::string_view aSamples)>;

struct TPLXListenNetworkCount {
    std::string Name;
    bool Listenable = false;
    std::size_t Listeners = 0;
};

struct TPLXListenCounts {
    std::size_t Listeners = 0;
    std::vector<TPLXListenNetworkCount> PerNetwork; // by channel
    std::uint64_t FramesDecoded = 0;
    std::uint64_t FramesDropped = 0; // the decoder was behind
};

class TPLXListenHub final : public TPLXSoundTap {
public:
    explicit TPLXListenHub(const TPLXListenLimits& aLimits);
    ~TPLXListenHub() override;
    TPLXListenHub(const TPLXListenHub&) = delete;
    TPLXListenHub& operator=(const TPLXListenHub&) = delete;

    // A network by name, listenable or not; its channel. Before the network
    // relays anything (see above).
    std::size_t AddNetwork(std::string aName, bool aListenable);
    // Whether a network may be heard (false for an unknown name).
    bool Listenable(std::string_view aName) const;
    std::size_t MaxListeners() const { return f_Limits.MaxListeners; }

    void Start();
    // Stops the decoder and forgets every listener; no listener is
    // accepted after it.
    void Stop();

    enum TOpenResult { or_Opened, or_UnknownNetwork, or_NotListenable, or_Full };
    // A new listener on a network; rId names it for Close().
    TOpenResult Open(std::string_view aNetwork, TPLXListenSink aSink, std::uint64_t& rId);
    // Forgets a listener (an unknown id is ignored).
    void Close(std::uint64_t aId);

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
    struct TListener {
        std::uint64_t Id;
        std::size_t Channel;
        TPLXListenSink Sink;
    };
    void Run();
    // Removes the listener at aIndex of f_Listeners; under f_ListenersLock.
    void Forget(std::size_t aIndex);
    // The channel of a network, or -1; under f_ListenersLock.
    std::ptrdiff_t ChannelOf(std::string_view aName) const;

    const TPLXListenLimits f_Limits;
    // Grows under f_ListenersLock; the relay reads an entry without it, as
    // entries are complete before their network relays. Reserved so that
    // adding never moves an entry the relay may read.
    std::vector<TNetwork> f_Networks;

    mutable std::mutex f_QueueLock; // f_Queue, f_Stopping, f_FramesDropped
    std::condition_variable f_QueueReady;
    std::deque<TQueued> f_Queue;
    bool f_Stopping = false;
    std::uint64_t f_FramesDropped = 0;

    // f_Networks (adding), f_Listeners, the codecs, f_NextId,
    // f_FramesDecoded, f_Closed. The
    // decoder calls the sinks under it, so Close() never returns while its
    // listener's sink still runs.
    mutable std::mutex f_ListenersLock;
    std::vector<TListener> f_Listeners;
    std::vector<std::unique_ptr<TPLXGsmCodec>> f_Codecs; // by channel; null while unheard
    std::uint64_t f_NextId = 1;
    std::uint64_t f_FramesDecoded = 0;
    bool f_Closed = false; // Stop() ran

    std::thread f_Thread;
};

} // namespace plx
