// Payload coding of the relay benchmark.
#include "relay_stream.h"

#include <cstring>

namespace plx::bench {

namespace {

// The four marker bytes open every encoded payload, and DecodeRelayPayload turns down any input
// whose first four bytes differ from them.
constexpr std::uint8_t kMarker[4] = {'P', 'X', 'B', 'R'};
// Header length is 19 bytes: marker 4, phase 1, network 2, sequence 4 and send time 8. The filler
// starts at offset 19.
constexpr std::size_t kHeaderSize = 4 + 1 + 2 + 4 + 8;

// Writes the low sizeof(T) bytes of aValue, least significant first. Signed values pass through
// uint64_t, so an int64 of -7 is written as the low byte F9 followed by seven FF bytes.
template <typename T> void PutLE(std::uint8_t* aOut, T aValue) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        aOut[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(aValue) >> (8 * i));
    }
}

// Inverse of PutLE: gathers sizeof(T) bytes, least significant first. For int64_t the cast back
// from uint64_t restores the sign, so -7 reads back as -7.
template <typename T> T GetLE(const std::uint8_t* aIn) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v |= static_cast<std::uint64_t>(aIn[i]) << (8 * i);
    }
    return static_cast<T>(v);
}

} // namespace

void EncodeRelayPayload(const TRelayPayload& aPayload, std::uint8_t* aOut) {
    std::memcpy(aOut, kMarker, sizeof kMarker);
    aOut[4] = aPayload.Phase;
    PutLE<std::uint16_t>(aOut + 5, aPayload.Network);
    PutLE<std::uint32_t>(aOut + 7, aPayload.Sequence);
    PutLE<std::int64_t>(aOut + 11, aPayload.SentNs);
    // Filler byte i is i truncated to 8 bits, so offsets 19 to 324 always hold the same values.
    // DecodeRelayPayload never reads them.
    for (std::size_t i = kHeaderSize; i < kRelayPayloadSize; ++i) {
        aOut[i] = static_cast<std::uint8_t>(i);
    }
}

// Reads only bytes 0 to 18. aOut is written only after both the marker and the phase have passed,
// so on false it keeps its old contents.
bool DecodeRelayPayload(const std::uint8_t* aIn, TRelayPayload& aOut) {
    if (std::memcmp(aIn, kMarker, sizeof kMarker) != 0) {
        return false;
    }
    const std::uint8_t phase = aIn[4];
    // A frame that carries the marker but any other phase byte is also turned down.
    if (phase != rph_WarmUp && phase != rph_Measured) {
        return false;
    }
    aOut.Phase = static_cast<TRelayPhase>(phase);
    aOut.Network = GetLE<std::uint16_t>(aIn + 5);
    aOut.Sequence = GetLE<std::uint32_t>(aIn + 7);
    aOut.SentNs = GetLE<std::int64_t>(aIn + 11);
    return true;
}

std::string RelayStreamSelfCheck() {
    // The stream reader is checked first, because listeners find the frames through it.
    if (std::string e = ServerStreamSelfCheck(); !e.empty()) {
        return "stream reader: " + e;
    }
    TRelayPayload sent;
    sent.Phase = rph_Measured;
    // Each field gets its own byte values, so a swapped or misplaced byte shows. The negative send
    // time checks that the sign survives.
    sent.Network = 0x0102;
    sent.Sequence = 0x03040506;
    sent.SentNs = -7;
    std::uint8_t bytes[kRelayPayloadSize];
    EncodeRelayPayload(sent, bytes);
    TRelayPayload read;
    if (!DecodeRelayPayload(bytes, read) || read.Phase != sent.Phase ||
        read.Network != sent.Network || read.Sequence != sent.Sequence ||
        read.SentNs != sent.SentNs) {
        return "payload: not read back as written";
    }
    // Spoiling a single marker byte must be enough to make decoding fail.
    bytes[0] = 0;
    if (DecodeRelayPayload(bytes, read)) {
        return "payload: a frame without the marker was taken";
    }
    return {};
}

} // namespace plx::bench
