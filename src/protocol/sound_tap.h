// A listener to the sound frames a network relays, outside the voice
// protocol (the status endpoint's listening stream).
//
// The relay asks Wanted() before it copies anything, so a network nobody
// listens to costs one atomic load per frame. Frame() is called by the
// thread that relays (the timer thread, or a worker relaying at once under
// the pass lock) and must never block it.
#pragma once

#include <cstddef>
#include <string_view>

namespace plx {

class TPLXSoundTap {
public:
    virtual ~TPLXSoundTap() = default;

    // True while someone listens to the network the tap knows as aChannel.
    virtual bool Wanted(std::size_t aChannel) const = 0;
    // The GSM blocks of one relayed frame (whole 65-byte blocks).
    virtual void Frame(std::size_t aChannel, std::string_view aGsmBlocks) = 0;
};

} // namespace plx
