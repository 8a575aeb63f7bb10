// The server-to-client byte stream of the login benchmark, split into
// messages: a working client is sent keep-alives, client lists (full,
// difference and member count), network-name lists, talk approvals, sound
// frames, speaker and cache information and text messages. The reader tells
// its sink each complete message with its type and size, and hands over the
// bytes of a message only while the sink asks for them (a client that is
// still looking for its own record in a list).
//
// A plain object without threads; each belongs to the connection that feeds
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx::bench {

// First bytes of the client-list messages.
enum : std::uint8_t {
    lmt_ListV0 = 0x03,
    lmt_CountList = 0x82,
    lmt_ListV1Full = 0x83,
    lmt_ListV1Diff = 0x84,
};

class TLoginStreamSink {
public:
    virtual ~TLoginStreamSink() = default;
    // True when the next message's bytes are wanted in OnMessage.
    virtual bool WantsBytes() const = 0;
    // One complete message: its type byte, its whole size in bytes, and its
    // bytes when WantsBytes() was true at its start (empty otherwise).
    virtual void OnMessage(std::uint8_t aType, std::size_t aSize, std::string_view aBytes) = 0;
};

class TLoginStreamReader {
public:
    // Consumes aLen bytes cut anywhere. False (with Error() set) when a byte
    // that starts no known message was met; the reader then stays broken.
    bool Feed(const std::uint8_t* aData, std::size_t aLen, TLoginStreamSink& aSink);

    bool Broken() const { return !f_Error.empty(); }
    const std::string& Error() const { return f_Error; }

private:
    enum TStep : std::uint8_t {
        st_Type,      // the first byte of the next message
        st_Bytes,     // f_Need more fixed bytes
        st_CountLine, // a line holding the decimal count of lines that follow
        st_Lines,     // f_Lines more lines
    };

    void StartMessage(std::uint8_t aType, TLoginStreamSink& aSink);
    std::size_t TakeBytes(const std::uint8_t* aData, std::size_t aLen, TLoginStreamSink& aSink);
    std::size_t TakeLine(const std::uint8_t* aData, std::size_t aLen, TLoginStreamSink& aSink);
    void Keep(const std::uint8_t* aData, std::size_t aLen);
    void FinishMessage(TLoginStreamSink& aSink);

    TStep f_Step = st_Type;
    std::uint8_t f_Type = 0;
    bool f_CountAfterBytes = false; // the fixed bytes are followed by a count line
    bool f_Keep = false;            // the sink wants this message's bytes
    std::size_t f_Need = 0;
    std::size_t f_Size = 0; // bytes of the current message so far
    std::uint64_t f_Lines = 0;
    std::uint64_t f_Count = 0;
    std::string f_Bytes;
    std::string f_Error;
};

// Feeds a stream holding one message of every kind, whole and byte by byte,
// and compares what the reader reports. Empty when the reader is right, else
// what went wrong. The benchmark runs it before it measures anything.
std::string LoginStreamSelfCheck();

} // namespace plx::bench
