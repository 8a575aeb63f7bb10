// Message splitting of the server-to-client stream.
#include "server_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/text.h"

namespace plx::bench {

namespace {

// Gives PLXAppendHexByte's text for one byte as a string, for the error message Feed builds.
std::string HexByte(std::uint8_t aByte) {
    std::string out;
    PLXAppendHexByte(out, aByte);
    return out;
}

} // namespace

// Per iteration: at a message start it records the type and asks the sink, then lets the framer
// take as much of the remaining input as belongs to the current message. The loop ends at the end
// of input, on a break, or once Detach() was called, even from inside OnMessage.
bool TServerStreamReader::Feed(const std::uint8_t* aData, std::size_t aLen,
                               TServerStreamSink& aSink) {
    std::size_t pos = 0;
    while (pos < aLen && !Broken() && !f_Detached) {
        // Only at a message start is aData[pos] a type byte. Resetting here keeps the previous
        // message's kept bytes out of this one.
        if (f_Framer.AtStart()) {
            f_Type = aData[pos];
            f_Keep = aSink.WantsBytes(f_Type);
            f_Bytes.clear();
            f_Span = nullptr;
            f_SpanLen = 0;
        }
        const TPLXFrameStep step =
            f_Framer.Take(std::string_view(reinterpret_cast<const char*>(aData) + pos, aLen - pos));
        // f_Error is never cleared, so every later Feed skips the loop and returns false.
        if (step.Broken) {
            f_Error = "unknown message type 0x" + HexByte(f_Type);
            break;
        }
        // Called before pos advances, so the span starts at this message's first byte in the
        // current input.
        Keep(aData + pos, step.Used);
        pos += step.Used;
        if (step.Complete) {
            FinishMessage(aSink);
        }
    }
    // The input goes away after this call: keep what the current message
    // has of it.
    KeepSpan();
    return !Broken();
}

// The bytes of one message arrive in order, so within one input they form
// one span.
void TServerStreamReader::Keep(const std::uint8_t* aData, std::size_t aLen) {
    // Messages the sink did not ask for are only counted by the framer; nothing is kept for them.
    if (!f_Keep) {
        return;
    }
    // The first piece in this input fixes where the span starts; later pieces follow it directly,
    // so only the length grows.
    if (f_Span == nullptr) {
        f_Span = aData;
    }
    f_SpanLen += aLen;
}

// Copies the pending span into f_Bytes and forgets the pointer. Feed calls it last, because the
// caller's buffer is not valid afterwards.
void TServerStreamReader::KeepSpan() {
    if (f_Span != nullptr) {
        f_Bytes.append(reinterpret_cast<const char*>(f_Span), f_SpanLen);
    }
    f_Span = nullptr;
    f_SpanLen = 0;
}

// If the whole message lies in this input, f_Bytes is empty and the sink gets a view into the
// caller's buffer. Otherwise the last piece is appended first. Example: a long frame fed as 100
// bytes and then the rest arrives as 100 copied bytes plus a span over the rest.
void TServerStreamReader::FinishMessage(TServerStreamSink& aSink) {
    std::string_view bytes;
    if (f_Keep && f_Bytes.empty()) {
        bytes = std::string_view(reinterpret_cast<const char*>(f_Span), f_SpanLen);
    } else if (f_Keep) {
        KeepSpan();
        bytes = f_Bytes;
    }
    aSink.OnMessage(f_Type, f_Framer.Size(), bytes);
    // Clearing the span stops the KeepSpan at the end of Feed from copying a finished message
    // again. f_Bytes is cleared at the next message start.
    f_Span = nullptr;
    f_SpanLen = 0;
}

namespace {

// Records what the reader reports, and asks for the bytes of every message.
class TCheckSink final : public TServerStreamSink {
public:
    // Asks for every message, so Run can compare the bytes as well as type and size.
    bool WantsBytes(std::uint8_t) const override { return true; }
    void OnMessage(std::uint8_t aType, std::size_t aSize, std::string_view aBytes) override {
        Seen.push_back({aType, aSize, std::string(aBytes)});
    }
    struct TSeen {
        std::uint8_t Type;
        std::size_t Size;
        std::string Bytes;
    };
    std::vector<TSeen> Seen;
};

// Type byte, two index bytes, then filler. Filling a long frame with '\n' checks that a line feed
// inside audio does not end the frame early.
std::string SoundFrame(char aType, std::size_t aSize, char aFill) {
    std::string f(aSize, aFill); // line feeds inside audio must not matter
    f[0] = aType;
    f[1] = '\x01';
    f[2] = '\x02';
    return f;
}

// Run expects each message's type to be its first byte and its size to be its length.
std::vector<std::string> SampleMessages() {
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    return {
        std::string(1, '\0'),
        std::string("\x03\x00\x00", 3) + "2\r\n<S>0</S><ID>" + id + "</ID>\r\n<S>1</S>\r\n",
        SoundFrame('\x02', kSoundLongSize, '\n'),
        std::string("\x83\x00\x01", 3) + "1\r\n00582020" + id + "\r\n",
        std::string("\x84\x00\x00", 3) + "000002\r\n0001+00x\r\n0002-1\r\n",
        "\x82"
        "12\r\n",
        "\x05"
        "2\r\nTest\r\nNet01\r\n",
        "\x8E"
        "00501X\r\n",
        SoundFrame('\x81', kSoundShortSize, 'x'),
        "\x85"
        "a\r\nb\r\nc\r\nd\r\n",
        "\x89",
        "\x01",
        "\x91"
        "0100501X\r\n",
        SoundFrame('\x02', kSoundLongSize, 'y'),
    };
}

// Feeds aStream cut at each of aCuts and compares the messages with aWanted.
std::string Run(const std::string& aStream, const std::vector<std::size_t>& aCuts,
                const std::vector<std::string>& aWanted, const std::string& aHow,
                bool aIndexedApprovals = false) {
    // A fresh reader each run, so a break or a half-read message cannot carry over between runs.
    TServerStreamReader reader;
    if (aIndexedApprovals) {
        reader.SetIndexedApprovals();
    }
    TCheckSink sink;
    std::size_t from = 0;
    // Feeds the slice from the previous cut up to aTo. Cuts must ascend; the final call covers the
    // rest of the stream.
    auto feed = [&](std::size_t aTo) {
        reader.Feed(reinterpret_cast<const std::uint8_t*>(aStream.data()) + from, aTo - from, sink);
        from = aTo;
    };
    for (std::size_t cut : aCuts) {
        feed(cut);
    }
    feed(aStream.size());
    // A break in any slice is reported before the message counts.
    if (reader.Broken()) {
        return aHow + ": " + reader.Error();
    }
    if (sink.Seen.size() != aWanted.size()) {
        return aHow + ": " + std::to_string(sink.Seen.size()) + " messages instead of " +
               std::to_string(aWanted.size());
    }
    for (std::size_t i = 0; i < aWanted.size(); ++i) {
        const auto& s = sink.Seen[i];
        // The bytes must match exactly, so a message split across slices must come out joined in
        // its original order.
        if (s.Type != static_cast<std::uint8_t>(aWanted[i][0]) || s.Size != aWanted[i].size() ||
            s.Bytes != aWanted[i]) {
            return aHow + ": message " + std::to_string(i) + " read wrongly";
        }
    }
    return {};
}

} // namespace

std::string ServerStreamSelfCheck() {
    const std::vector<std::string> messages = SampleMessages();
    std::string all;
    for (const auto& m : messages) {
        all += m;
    }
    // Whole, then one cut at every position, then byte by byte, so every message boundary and
    // every inner offset meets an input boundary.
    if (std::string e = Run(all, {}, messages, "whole"); !e.empty()) {
        return e;
    }
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
        if (std::string e = Run(all, {cut}, messages, "cut at byte " + std::to_string(cut));
            !e.empty()) {
            return e;
        }
    }
    // Cuts at 1 through size-1 turn the feed into single-byte inputs.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < all.size(); ++i) {
        everyByte.push_back(i);
    }
    if (std::string e = Run(all, everyByte, messages, "byte by byte"); !e.empty()) {
        return e;
    }
    // An approval with index bytes that look like message types.
    const std::vector<std::string> indexed = {std::string("\x01\x00\x05", 3), std::string(1, '\0'),
                                              std::string("\x01\x02\x01", 3)};
    // Cuts at 1 and 2 feed the index bytes alone. The framer must count them into the three-byte
    // approval rather than start new messages.
    if (std::string e =
            Run(indexed[0] + indexed[1] + indexed[2], {1, 2}, indexed, "indexed approvals", true);
        !e.empty()) {
        return e;
    }
    TCheckSink sink;
    TServerStreamReader reader;
    // 0x7F is not among the listed message types. The check expects Feed to return false and the
    // reader to stay broken.
    const std::uint8_t junk[] = {0x7F};
    if (reader.Feed(junk, 1, sink) || !reader.Broken()) {
        return "an unknown message type was accepted";
    }
    return {};
}

} // namespace plx::bench
