// What travels in the relay benchmark: the 325-byte payload a bench speaker
// puts into each long sound frame (a marker, the run phase, the network, a
// sequence number and the send time). Listeners find the frames with the
// shared stream reader (server_stream.h).
//
// Free functions without state; any thread may call them.
#pragma once

#include "server_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx::bench {

// Sizes of a long sound frame: the GSM payload and the relayed frame
// (type byte, two index bytes, payload).
inline constexpr std::size_t kRelayPayloadSize = 325;
inline constexpr std::size_t kRelayLongFrameSize = kSoundLongSize;

// Phases of a run: warm-up frames prove that every listener is served,
// measured frames are the ones counted.
enum TRelayPhase : std::uint8_t {
    rph_WarmUp = 1,
    rph_Measured = 2,
};

// The benchmark's header inside a payload; the rest of the 325 bytes is a
// fixed filler.
struct TRelayPayload {
    TRelayPhase Phase = rph_WarmUp;
    std::uint16_t Network = 0; // bench network number, 0-based
    std::uint32_t Sequence = 0;
    std::int64_t SentNs = 0; // monotonic clock at the send call
};

// Writes aPayload into aOut[0..325).
void EncodeRelayPayload(const TRelayPayload& aPayload, std::uint8_t* aOut);
// Reads a payload; false when the bytes do not carry the benchmark marker
// (for example a silence frame).
bool DecodeRelayPayload(const std::uint8_t* aIn, TRelayPayload& aOut);

// Checks the shared stream reader and that a payload read back from a long
// frame is the one written. Empty when both are right, else what went
// wrong. The benchmark runs it before it measures anything.
std::string RelayStreamSelfCheck();

} // namespace plx::bench
