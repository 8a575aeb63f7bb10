// What travels in the relay benchmark: the 325-byte payload a bench speaker
// puts into each long sound frame (a marker, the run phase, the network, a
// sequence number and the send time), and a reader of the byte stream a
// client receives from the server once its handshake answer is through.
//
// The reader knows every message a working client may be sent (keep-alives,
// talk approval, long and short sound frames, client lists, network-name
// lists, speaker and messenger information, cache commands, text messages),
// so that a listener can skip whatever is not audio and still find the
// frames. Plain objects without threads; each belongs to the connection
// that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx::bench {

// Sizes of a long sound frame: the GSM payload and the relayed frame
// (type byte, two index bytes, payload).
inline constexpr std::size_t kRelayPayloadSize = 325;
inline constexpr std::size_t kRelayLongFrameSize = 328;
inline constexpr std::size_t kRelayShortFrameSize = 68;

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

// The value of the first tagged element "<aTag>value</aTag>" in aText, as in
// connect strings and handshake answers; empty when there is none.
std::string_view RelayTagValue(std::string_view aText, std::string_view aTag);

// Receiver of what the stream reader finds.
class TRelayStreamSink {
public:
    virtual ~TRelayStreamSink() = default;
    // A long sound frame: aSpeaker is the index in the frame, aPayload the
    // 325 bytes after it.
    virtual void OnLongFrame(std::uint16_t aSpeaker, const std::uint8_t* aPayload) = 0;
    // The talk approval byte 0x01.
    virtual void OnApproval() = 0;
    // Anything else that was read completely (keep-alive, list, text, short
    // frame); aType is its first byte.
    virtual void OnOther(std::uint8_t aType) = 0;
};

// Splits the server-to-client byte stream into messages. Fed with whatever
// the socket gave; messages may be cut anywhere.
class TRelayStreamReader {
public:
    // Consumes aLen bytes. False (with Error() set) when a byte that starts
    // no known message was met; the reader then stays broken.
    bool Feed(const std::uint8_t* aData, std::size_t aLen, TRelayStreamSink& aSink);

    // Stops reading: later bytes, also the rest of the current Feed(), are
    // ignored. A speaker detaches after the approval, which version-0
    // clients receive with two more index bytes.
    void Detach() { f_Detached = true; }

    bool Broken() const { return !f_Error.empty(); }
    const std::string& Error() const { return f_Error; }

private:
    // What the reader waits for inside a message.
    enum TStep : std::uint8_t {
        st_Type,      // the first byte of the next message
        st_Bytes,     // f_Need more fixed bytes
        st_CountLine, // a line holding a decimal count of lines that follow
        st_Lines,     // f_Lines more lines
    };

    void StartMessage(std::uint8_t aType, TRelayStreamSink& aSink);
    std::size_t TakeBytes(const std::uint8_t* aData, std::size_t aLen, TRelayStreamSink& aSink);
    std::size_t TakeLine(const std::uint8_t* aData, std::size_t aLen, TRelayStreamSink& aSink);
    void FinishFixed(TRelayStreamSink& aSink);
    void FinishMessage(TRelayStreamSink& aSink);

    TStep f_Step = st_Type;
    std::uint8_t f_Type = 0;
    bool f_CountAfterBytes = false; // the fixed bytes are followed by a count line
    std::size_t f_Need = 0;
    std::size_t f_Have = 0;
    std::uint64_t f_Lines = 0;
    std::uint64_t f_Count = 0;
    std::uint8_t f_Buf[kRelayLongFrameSize] = {};
    bool f_Detached = false;
    std::string f_Error;
};

// Feeds a stream holding one message of every kind to the reader, whole,
// cut at every position and byte by byte, and compares what it reports.
// Empty when the reader is right, else what went wrong. The benchmark runs
// it before it measures anything.
std::string RelayStreamSelfCheck();

} // namespace plx::bench
