// Message splitting of the server-to-client stream for the login benchmark.
#include "login_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace plx::bench {

namespace {

// Other message types of the stream, by their first byte.
enum : std::uint8_t {
    // The first bytes the reader knows besides the lmt_ list types; any other first byte breaks
    // the reader.
    omt_KeepAlive = 0x00,
    omt_Approval = 0x01,
    omt_SoundLong = 0x02,
    omt_MessageV0 = 0x04,
    omt_NetworkNames = 0x05,
    omt_SoundShort = 0x81,
    omt_MessageV1 = 0x85,
    omt_KeepAliveExt = 0x89,
    omt_SpeakerInfo = 0x8E,
    omt_MessengerInfo = 0x8F,
    omt_CacheSet = 0x91,
    omt_CacheSpeaker = 0x92,
    omt_CacheMessenger = 0x93,
};

// Whole sizes of the sound frames, including their type byte, which is why StartMessage asks for
// one byte fewer.
constexpr std::size_t kSoundLongSize = 328;
constexpr std::size_t kSoundShortSize = 68;

// Two upper-case hex digits, high nibble first: 171 gives "AB".
std::string HexByte(std::uint8_t aByte) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[aByte >> 4], kDigits[aByte & 15]};
}

} // namespace

// Each step consumes what it can and returns the count, while StartMessage always takes exactly
// one byte. Because all parsing state lives in members, a message may be split across any number
// of calls. After an error, the rest of the chunk is dropped.
bool TLoginStreamReader::Feed(const std::uint8_t* aData, std::size_t aLen,
                              TLoginStreamSink& aSink) {
    std::size_t pos = 0;
    while (pos < aLen && !Broken()) {
        switch (f_Step) {
        case st_Type:
            StartMessage(aData[pos++], aSink);
            break;
        case st_Bytes:
            pos += TakeBytes(aData + pos, aLen - pos, aSink);
            break;
        case st_CountLine:
        case st_Lines:
            pos += TakeLine(aData + pos, aLen - pos, aSink);
            break;
        }
    }
    return !Broken();
}

// WantsBytes is asked once per message, so a sink that changes its answer mid-message takes effect
// with the next message. The type byte counts toward f_Size. Keep-alives and approvals are a
// single byte and finish at once.
void TLoginStreamReader::StartMessage(std::uint8_t aType, TLoginStreamSink& aSink) {
    f_Type = aType;
    f_Size = 0;
    f_Count = 0;
    f_CountAfterBytes = false;
    f_Keep = aSink.WantsBytes();
    f_Bytes.clear();
    Keep(&aType, 1);
    switch (aType) {
    case omt_KeepAlive:
    case omt_KeepAliveExt:
    case omt_Approval:
        FinishMessage(aSink);
        return;
    case omt_SoundLong:
    case omt_SoundShort:
        f_Step = st_Bytes;
        // A long sound frame, for example: 328 bytes in all, 1 already taken, 327 still needed.
        f_Need = (aType == omt_SoundLong ? kSoundLongSize : kSoundShortSize) - 1;
        return;
    case lmt_ListV0:
    case lmt_ListV1Full:
    case lmt_ListV1Diff:
        // Two speaker-index bytes, then a count line and that many lines.
        f_Step = st_Bytes;
        // TakeBytes sees f_CountAfterBytes after these two bytes and moves on to the count line.
        f_Need = 2;
        f_CountAfterBytes = true;
        return;
    case omt_NetworkNames:
        f_Step = st_CountLine;
        return;
    case lmt_CountList:
    case omt_SpeakerInfo:
    case omt_MessengerInfo:
    case omt_CacheSet:
    case omt_CacheSpeaker:
    case omt_CacheMessenger:
        f_Step = st_Lines;
        f_Lines = 1;
        return;
    case omt_MessageV0:
    case omt_MessageV1:
        f_Step = st_Lines;
        f_Lines = 4;
        return;
    default:
        // f_Step stays st_Type, but the non-empty f_Error makes Broken true, and Feed stops.
        f_Error = "unknown message type 0x" + HexByte(aType);
        return;
    }
}

// f_Size grows for every byte, kept or not, so sizes are exact even when the bytes are not copied.
void TLoginStreamReader::Keep(const std::uint8_t* aData, std::size_t aLen) {
    f_Size += aLen;
    if (f_Keep) {
        f_Bytes.append(reinterpret_cast<const char*>(aData), aLen);
    }
}

// A chunk that ends before f_Need bytes leaves the rest for the next Feed call.
std::size_t TLoginStreamReader::TakeBytes(const std::uint8_t* aData, std::size_t aLen,
                                          TLoginStreamSink& aSink) {
    const std::size_t n = std::min(aLen, f_Need);
    Keep(aData, n);
    f_Need -= n;
    if (f_Need > 0) {
        return n;
    }
    if (f_CountAfterBytes) {
        f_Step = st_CountLine;
        return n;
    }
    FinishMessage(aSink);
    return n;
}

// A line is consumed up to and including its LF; without an LF the whole chunk is taken, and the
// line continues in the next call. Digits of a count line add up across chunks, and other
// characters such as CR are skipped. "000002\r\n" yields 2. Past 100000000 further digits are
// ignored. A count of 0 finishes the message right after its count line.
std::size_t TLoginStreamReader::TakeLine(const std::uint8_t* aData, std::size_t aLen,
                                         TLoginStreamSink& aSink) {
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(aData, '\n', aLen));
    const std::size_t used = lf == nullptr ? aLen : static_cast<std::size_t>(lf - aData) + 1;
    Keep(aData, used);
    if (f_Step == st_CountLine) {
        for (std::size_t i = 0; i < used; ++i) {
            if (aData[i] >= '0' && aData[i] <= '9' && f_Count < 100000000) {
                f_Count = f_Count * 10 + (aData[i] - '0');
            }
        }
    }
    if (lf == nullptr) {
        return used;
    }
    if (f_Step == st_CountLine) {
        f_Step = st_Lines;
        f_Lines = f_Count;
    } else {
        --f_Lines;
    }
    if (f_Lines == 0) {
        FinishMessage(aSink);
    }
    return used;
}

// The step is reset before the callback. The bytes view points into f_Bytes and holds only until
// the next message starts and clears it.
void TLoginStreamReader::FinishMessage(TLoginStreamSink& aSink) {
    f_Step = st_Type;
    aSink.OnMessage(f_Type, f_Size, f_Keep ? std::string_view(f_Bytes) : std::string_view());
}

namespace {

// Records what the reader reports.
class TCheckSink final : public TLoginStreamSink {
public:
    // Always asking for bytes lets Compare check every message byte for byte.
    bool WantsBytes() const override { return true; }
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

// One message of each kind. The long sound frame is filled with LF bytes to show that a fixed-size
// body is not read as lines. The difference list has a zero-padded count.
std::vector<std::string> SampleMessages() {
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    return {
        std::string(1, '\0'),
        std::string("\x03\x00\x00", 3) + "2\r\n<S>0</S><ID>" + id + "</ID>\r\n<S>1</S>\r\n",
        std::string("\x83\x00\x01", 3) + "1\r\n00582020" + id + "\r\n",
        std::string("\x84\x00\x00", 3) + "000002\r\n0001+00x\r\n0002-1\r\n",
        "\x82"
        "12\r\n",
        "\x05"
        "1\r\nBench\r\n",
        std::string("\x02", 1) + std::string(kSoundLongSize - 1, '\n'),
        std::string("\x81", 1) + std::string(kSoundShortSize - 1, 'x'),
        "\x85"
        "a\r\nb\r\nc\r\nd\r\n",
        "\x89",
    };
}

// Returns at the first difference: a wrong message count, or a message whose type, size or bytes
// differ.
std::string Compare(const TCheckSink& aSink, const std::vector<std::string>& aWanted,
                    const std::string& aHow) {
    if (aSink.Seen.size() != aWanted.size()) {
        return aHow + ": " + std::to_string(aSink.Seen.size()) + " messages instead of " +
               std::to_string(aWanted.size());
    }
    for (std::size_t i = 0; i < aWanted.size(); ++i) {
        const auto& s = aSink.Seen[i];
        if (s.Type != static_cast<std::uint8_t>(aWanted[i][0]) || s.Size != aWanted[i].size() ||
            s.Bytes != aWanted[i]) {
            return aHow + ": message " + std::to_string(i) + " read wrongly";
        }
    }
    return {};
}

} // namespace

// The same stream is fed whole and then one byte at a time, each with a fresh reader and sink, so
// every possible cut point between chunks is exercised.
std::string LoginStreamSelfCheck() {
    const std::vector<std::string> messages = SampleMessages();
    std::string all;
    for (const auto& m : messages) {
        all += m;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(all.data());
    {
        TCheckSink sink;
        TLoginStreamReader reader;
        if (!reader.Feed(bytes, all.size(), sink)) {
            return "whole: " + reader.Error();
        }
        if (std::string e = Compare(sink, messages, "whole"); !e.empty()) {
            return e;
        }
    }
    TCheckSink sink;
    TLoginStreamReader reader;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!reader.Feed(bytes + i, 1, sink)) {
            return "byte by byte: " + reader.Error();
        }
    }
    return Compare(sink, messages, "byte by byte");
}

} // namespace plx::bench
