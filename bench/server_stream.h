// The server-to-client byte stream of a working client, split into
// messages by the protocol's framer (protocol/server_stream.h). Fed with
// whatever the socket gave, messages cut anywhere; the reader tells its sink
// each complete message with its type and size, and with its bytes when the
// sink asked for them at the message's start.
//
// A plain object without threads; each belongs to the connection that feeds
// it. Every benchmark that reads what the server sends uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/server_stream.h"

namespace plx::bench {

// Message types of the server-to-client stream, by their first byte.
enum : std::uint8_t {
    smt_KeepAlive = 0x00,
    smt_Approval = 0x01,
    smt_SoundLong = 0x02,
    smt_ListV0 = 0x03,
    smt_MessageV0 = 0x04,
    smt_NetworkNames = 0x05,
    smt_SoundShort = 0x81,
    smt_CountList = 0x82,
    smt_ListV1Full = 0x83,
    smt_ListV1Diff = 0x84,
    smt_MessageV1 = 0x85,
    smt_KeepAliveExt = 0x89,
    smt_SpeakerInfo = 0x8E,
    smt_MessengerInfo = 0x8F,
    smt_CacheSet = 0x91,
    smt_CacheSpeaker = 0x92,
    smt_CacheMessenger = 0x93,
};

// Whole sizes of the sound frames: type byte, two speaker-index bytes and
// the payload.
inline constexpr std::size_t kSoundLongSize = kPLXSoundLongSize;
inline constexpr std::size_t kSoundShortSize = kPLXSoundShortSize;

class TServerStreamSink {
public:
    virtual ~TServerStreamSink() = default;
    // True when the bytes of the message that starts with aType are wanted
    // in OnMessage.
    virtual bool WantsBytes(std::uint8_t aType) const = 0;
    // One complete message: its type byte, its whole size in bytes, and its
    // bytes (type byte first) when WantsBytes() said so at its start (empty
    // otherwise). The bytes are valid during the call only.
    virtual void OnMessage(std::uint8_t aType, std::size_t aSize, std::string_view aBytes) = 0;
};

class TServerStreamReader {
public:
    // Consumes aLen bytes. False (with Error() set) when a byte that starts
    // no known message was met; the reader then stays broken.
    bool Feed(const std::uint8_t* aData, std::size_t aLen, TServerStreamSink& aSink);

    // Stops reading: later bytes, also the rest of the current Feed(), are
    // ignored (a speaker stops after the approval, which version-0 clients
    // receive with two more index bytes).
    void Detach() { f_Detached = true; }

    // Talk approvals carry the holder's two index bytes after 0x01, as the
    // daemon sends them to every client version; a reader that goes on
    // reading after its client was granted the floor needs this. By default
    // an approval is the single byte.
    void SetIndexedApprovals() { f_Framer.SetApprovalBytes(3); }

    bool Broken() const { return !f_Error.empty(); }
    const std::string& Error() const { return f_Error; }

private:
    void Keep(const std::uint8_t* aData, std::size_t aLen);
    void KeepSpan();
    void FinishMessage(TServerStreamSink& aSink);

    // Where each message ends: approvals of one byte unless indexed, lines
    // ending at LF, an unknown type breaks the stream.
    TPLXServerStreamFramer f_Framer{TPLXServerStreamOptions{1, TPLXServerStreamOptions::le_Lf,
                                                            TPLXServerStreamOptions::un_Error}};
    std::uint8_t f_Type = 0;
    bool f_Keep = false; // the sink wants this message's bytes
    bool f_Detached = false;
    // Bytes of the current message inside the current Feed() input, not yet
    // copied: a message that lies whole in one input is handed on without a
    // copy; one cut by the input is gathered in f_Bytes.
    const std::uint8_t* f_Span = nullptr;
    std::size_t f_SpanLen = 0;
    std::string f_Bytes;
    std::string f_Error;
};

// Feeds a stream holding one message of every kind, whole, cut at every
// position and byte by byte, and compares what the reader reports; also
// checks that an unknown type breaks it. Empty when the reader is right,
// else what went wrong. The benchmarks run it before they measure anything.
std::string ServerStreamSelfCheck();

} // namespace plx::bench
