// Payload coding and the server-to-client stream reader of the relay
// benchmark.
#include "relay_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace plx::bench {

namespace {

constexpr std::uint8_t kMarker[4] = {'P', 'X', 'B', 'R'};
constexpr std::size_t kHeaderSize = 4 + 1 + 2 + 4 + 8;

template <typename T> void PutLE(std::uint8_t* aOut, T aValue) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        aOut[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(aValue) >> (8 * i));
    }
}

template <typename T> T GetLE(const std::uint8_t* aIn) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v |= static_cast<std::uint64_t>(aIn[i]) << (8 * i);
    }
    return static_cast<T>(v);
}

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

} // namespace

void EncodeRelayPayload(const TRelayPayload& aPayload, std::uint8_t* aOut) {
    std::memcpy(aOut, kMarker, sizeof kMarker);
    aOut[4] = aPayload.Phase;
    PutLE<std::uint16_t>(aOut + 5, aPayload.Network);
    PutLE<std::uint32_t>(aOut + 7, aPayload.Sequence);
    PutLE<std::int64_t>(aOut + 11, aPayload.SentNs);
    for (std::size_t i = kHeaderSize; i < kRelayPayloadSize; ++i) {
        aOut[i] = static_cast<std::uint8_t>(i);
    }
}

bool DecodeRelayPayload(const std::uint8_t* aIn, TRelayPayload& aOut) {
    if (std::memcmp(aIn, kMarker, sizeof kMarker) != 0) {
        return false;
    }
    const std::uint8_t phase = aIn[4];
    if (phase != rph_WarmUp && phase != rph_Measured) {
        return false;
    }
    aOut.Phase = static_cast<TRelayPhase>(phase);
    aOut.Network = GetLE<std::uint16_t>(aIn + 5);
    aOut.Sequence = GetLE<std::uint32_t>(aIn + 7);
    aOut.SentNs = GetLE<std::int64_t>(aIn + 11);
    return true;
}

std::string_view RelayTagValue(std::string_view aText, std::string_view aTag) {
    const std::string open = "<" + std::string(aTag) + ">";
    const std::string close = "</" + std::string(aTag) + ">";
    const std::size_t start = aText.find(open);
    if (start == std::string_view::npos) {
        return {};
    }
    const std::size_t from = start + open.size();
    const std::size_t end = aText.find(close, from);
    return end == std::string_view::npos ? std::string_view() : aText.substr(from, end - from);
}

bool TRelayStreamReader::Feed(const std::uint8_t* aData, std::size_t aLen,
                              TRelayStreamSink& aSink) {
    std::size_t pos = 0;
    while (pos < aLen && !Broken() && !f_Detached) {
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

void TRelayStreamReader::StartMessage(std::uint8_t aType, TRelayStreamSink& aSink) {
    f_Type = aType;
    f_Have = 0;
    f_Count = 0;
    f_CountAfterBytes = false;
    switch (aType) {
    case smt_KeepAlive:
    case smt_KeepAliveExt:
        aSink.OnOther(aType);
        return;
    case smt_Approval:
        aSink.OnApproval();
        return;
    case smt_SoundLong:
        f_Step = st_Bytes;
        f_Need = kRelayLongFrameSize - 1;
        return;
    case smt_SoundShort:
        f_Step = st_Bytes;
        f_Need = kRelayShortFrameSize - 1;
        return;
    case smt_ListV0:
    case smt_ListV1Full:
    case smt_ListV1Diff:
        // Two speaker-index bytes, then a count line and that many records.
        f_Step = st_Bytes;
        f_Need = 2;
        f_CountAfterBytes = true;
        return;
    case smt_NetworkNames:
        f_Step = st_CountLine;
        return;
    case smt_CountList:
    case smt_SpeakerInfo:
    case smt_MessengerInfo:
    case smt_CacheSet:
    case smt_CacheSpeaker:
    case smt_CacheMessenger:
        f_Step = st_Lines;
        f_Lines = 1;
        return;
    case smt_MessageV0:
    case smt_MessageV1:
        f_Step = st_Lines;
        f_Lines = 4;
        return;
    default:
        f_Error = "unknown message type 0x" + std::string(1, "0123456789ABCDEF"[aType >> 4]) +
                  std::string(1, "0123456789ABCDEF"[aType & 15]);
        return;
    }
}

std::size_t TRelayStreamReader::TakeBytes(const std::uint8_t* aData, std::size_t aLen,
                                          TRelayStreamSink& aSink) {
    // A long frame that lies whole in the input is handed on without a copy.
    if (f_Have == 0 && aLen >= f_Need && f_Type == smt_SoundLong) {
        const std::uint16_t speaker = static_cast<std::uint16_t>((aData[0] << 8) | aData[1]);
        f_Step = st_Type;
        aSink.OnLongFrame(speaker, aData + 2);
        return f_Need;
    }
    const std::size_t n = std::min(aLen, f_Need - f_Have);
    std::memcpy(f_Buf + f_Have, aData, n);
    f_Have += n;
    if (f_Have == f_Need) {
        FinishFixed(aSink);
    }
    return n;
}

void TRelayStreamReader::FinishFixed(TRelayStreamSink& aSink) {
    if (f_CountAfterBytes) {
        f_Step = st_CountLine;
        return;
    }
    if (f_Type == smt_SoundLong) {
        const std::uint16_t speaker = static_cast<std::uint16_t>((f_Buf[0] << 8) | f_Buf[1]);
        f_Step = st_Type;
        aSink.OnLongFrame(speaker, f_Buf + 2);
        return;
    }
    FinishMessage(aSink);
}

std::size_t TRelayStreamReader::TakeLine(const std::uint8_t* aData, std::size_t aLen,
                                         TRelayStreamSink& aSink) {
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(aData, '\n', aLen));
    const std::size_t used = lf != nullptr ? static_cast<std::size_t>(lf - aData) + 1 : aLen;
    if (f_Step == st_CountLine) {
        // The count may be padded (the difference list writes six
        // characters); every digit counts, anything else is skipped.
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

void TRelayStreamReader::FinishMessage(TRelayStreamSink& aSink) {
    f_Step = st_Type;
    aSink.OnOther(f_Type);
}

namespace {

// Records what the reader reports, one letter per message: L long frame
// (followed by its sequence number), A approval, O other (followed by the
// type in hex).
class TRecordingSink final : public TRelayStreamSink {
public:
    void OnLongFrame(std::uint16_t aSpeaker, const std::uint8_t* aPayload) override {
        TRelayPayload p;
        Log += "L" + std::to_string(aSpeaker) + ":";
        Log += DecodeRelayPayload(aPayload, p) ? std::to_string(p.Sequence) : "?";
        Log += " ";
    }
    void OnApproval() override { Log += "A "; }
    void OnOther(std::uint8_t aType) override {
        static const char* hex = "0123456789ABCDEF";
        Log += "O";
        Log += hex[aType >> 4];
        Log += hex[aType & 15];
        Log += " ";
    }
    std::string Log;
};

std::string LongFrame(std::uint16_t aSpeaker, std::uint32_t aSequence) {
    std::string f(kRelayLongFrameSize, '\0');
    f[0] = 0x02;
    f[1] = static_cast<char>(aSpeaker >> 8);
    f[2] = static_cast<char>(aSpeaker & 0xFF);
    TRelayPayload p;
    p.Phase = rph_Measured;
    p.Sequence = aSequence;
    EncodeRelayPayload(p, reinterpret_cast<std::uint8_t*>(f.data() + 3));
    f[300] = '\n'; // line feeds inside audio must not matter
    return f;
}

std::string SampleStream() {
    std::string s;
    s += '\x00';
    s += std::string("\x03\x00\x01", 3) + "2\r\n<S>0</S><ID>a</ID>\r\n<S>0</S><ID>b</ID>\r\n";
    s += LongFrame(1, 7);
    s += std::string("\x84\x00\x01", 3) + "000002\r\n0001+00501X\r\n0002-1\r\n";
    s += "\x05"
         "2\r\nTest\r\nNet01\r\n";
    s += "\x82"
         "3\r\n";
    s += "\x8E"
         "00501X\r\n";
    s += "\x85"
         "3\r\nID\r\nhello\r\nA\r\n";
    s += std::string("\x81\x00\x01", 3) + std::string(65, '\n');
    s += "\x89";
    s += "\x01";
    s += "\x91"
         "0100501X\r\n";
    s += LongFrame(258, 8);
    return s;
}

std::string Run(const std::string& aStream, const std::vector<std::size_t>& aCuts) {
    TRelayStreamReader reader;
    TRecordingSink sink;
    std::size_t from = 0;
    auto feed = [&](std::size_t aTo) {
        reader.Feed(reinterpret_cast<const std::uint8_t*>(aStream.data()) + from, aTo - from, sink);
        from = aTo;
    };
    for (std::size_t cut : aCuts) {
        feed(cut);
    }
    feed(aStream.size());
    return reader.Broken() ? "broken: " + reader.Error() : sink.Log;
}

} // namespace

std::string RelayStreamSelfCheck() {
    const std::string expected = "O00 O03 L1:7 O84 O05 O82 O8E O85 O81 O89 A O91 L258:8 ";
    const std::string stream = SampleStream();
    const std::string whole = Run(stream, {});
    if (whole != expected) {
        return "stream reader: read " + whole + "instead of " + expected;
    }
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        if (Run(stream, {cut}) != expected) {
            return "stream reader: wrong when the input is cut at byte " + std::to_string(cut);
        }
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) {
        everyByte.push_back(i);
    }
    if (Run(stream, everyByte) != expected) {
        return "stream reader: wrong when fed byte by byte";
    }
    TRecordingSink sink;
    TRelayStreamReader reader;
    const std::uint8_t junk[] = {0x7F};
    if (reader.Feed(junk, 1, sink) || !reader.Broken()) {
        return "stream reader: an unknown message type was accepted";
    }
    return {};
}

} // namespace plx::bench
