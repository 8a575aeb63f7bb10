// The server stream decoder. The protocol's framer, under checked reading,
// finds where each message ends and stops at the first byte that breaks a
// message's structure; each whole message is then read by a cursor that
// throws TBadInput when its content cannot be a message (and TNeedMore when
// the framing and the content disagree); Next() turns both into results.
#include "pcl_stream_decoder.h"

#include <stdexcept>

#include "protocol/server_stream.h"

namespace plx {

namespace {

// Thrown when the message needs bytes beyond those framed; Next turns it into an error, because
// framing already fixed the message's end.
struct TNeedMore {};

struct TBadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads one framed message; f_Pos never passes f_Bytes.size(), so every read past the end throws
// TNeedMore.
class TCursor {
public:
    TCursor(std::string_view aBytes, std::size_t aPos) : f_Bytes(aBytes), f_Pos(aPos) {}

    std::size_t Pos() const { return f_Pos; }
    // Used for types whose content is not read, so the end check in Next passes.
    void SkipToEnd() { f_Pos = f_Bytes.size(); }

    std::uint8_t Byte() {
        Need(1);
        return static_cast<std::uint8_t>(f_Bytes[f_Pos++]);
    }

    std::uint16_t Index() {
        // hi is read in its own statement because the two reads in one expression would be
        // unsequenced; for bytes 0x01 0x02 the index is 258.
        const std::uint16_t hi = Byte();
        return static_cast<std::uint16_t>((hi << 8) | Byte());
    }

    std::string Bytes(std::size_t aCount) {
        Need(aCount);
        std::string out(f_Bytes.substr(f_Pos, aCount));
        f_Pos += aCount;
        return out;
    }

    // A line ending in CR LF (or LF), without the line end.
    std::string Line() {
        const std::size_t lf = f_Bytes.find('\n', f_Pos);
        if (lf == std::string_view::npos) {
            throw TNeedMore{};
        }
        std::size_t end = lf;
        // The end > f_Pos test keeps an empty line "\n" from looking behind its start; "ab\r\n"
        // gives "ab".
        if (end > f_Pos && f_Bytes[end - 1] == '\r') {
            --end;
        }
        std::string out(f_Bytes.substr(f_Pos, end - f_Pos));
        f_Pos = lf + 1;
        return out;
    }

    void CrLf() {
        // If the first byte is not CR, the second is never read, so the cursor stays just past the
        // bad byte.
        if (Byte() != '\r' || Byte() != '\n') {
            throw TBadInput("line end expected");
        }
    }

    std::uint64_t Decimal(std::string_view aWhat, std::uint64_t aMax) {
        const std::string line = Line();
        return ParseDecimal(line, aWhat, aMax);
    }

    // The protocol reader advances f_Pos itself; only its outcome is translated into the cursor's
    // exceptions.
    std::uint64_t HexNumber() {
        std::uint32_t value = 0;
        const TPLXHexLengthRead r = PLXTryReadHexLength(f_Bytes, f_Pos, value);
        if (r == TPLXHexLengthRead::hlr_NeedMore) {
            throw TNeedMore{};
        }
        if (r == TPLXHexLengthRead::hlr_Bad) {
            throw TBadInput("bad hexadecimal number");
        }
        return value;
    }

    // The record reader advances f_Pos itself, and its error text becomes the TBadInput message.
    TPLXClientMember RecordV1() {
        TPLXClientMember member;
        std::string error;
        const TPLXRecordRead r = PLXReadRecordV1(f_Bytes, f_Pos, member, error);
        if (r == TPLXRecordRead::rr_NeedMore) {
            throw TNeedMore{};
        }
        if (r == TPLXRecordRead::rr_Bad) {
            throw TBadInput(error);
        }
        return member;
    }

    // Leading blanks are skipped and trailing ones are not, so "12 " fails; the 12-digit limit
    // keeps the sum within 64 bits before the aMax check.
    static std::uint64_t ParseDecimal(std::string_view aText, std::string_view aWhat,
                                      std::uint64_t aMax) {
        std::size_t pos = 0;
        while (pos < aText.size() && (aText[pos] == ' ' || aText[pos] == '\t')) {
            ++pos;
        }
        if (pos == aText.size() || aText.size() - pos > 12) {
            throw TBadInput(std::string(aWhat) + " is not a number");
        }
        std::uint64_t value = 0;
        for (; pos < aText.size(); ++pos) {
            if (aText[pos] < '0' || aText[pos] > '9') {
                throw TBadInput(std::string(aWhat) + " is not a number");
            }
            value = value * 10 + static_cast<std::uint64_t>(aText[pos] - '0');
        }
        if (value > aMax) {
            throw TBadInput(std::string(aWhat) + " " + std::to_string(value) + " is too large");
        }
        return value;
    }

private:
    void Need(std::size_t aCount) const {
        // f_Pos never exceeds the size, so the subtraction cannot wrap.
        if (f_Bytes.size() - f_Pos < aCount) {
            throw TNeedMore{};
        }
    }

    std::string_view f_Bytes;
    std::size_t f_Pos;
};

// GSM payloads: the whole frame less the type byte and the speaker index.
constexpr std::size_t kLongFrameBytes = kPLXSoundLongSize - 3;
// The sizes are reduced by the type byte and the two-byte index that ReadMessage reads before the
// audio.
constexpr std::size_t kShortFrameBytes = kPLXSoundShortSize - 3;

// The digits accumulate in base 16, so "1F" gives 31; a non-hex character rejects the whole entry.
std::uint32_t HexPosition(const std::string& aDigits) {
    std::uint32_t value = 0;
    for (const char ch : aDigits) {
        const int d = PLXHexDigitValue(ch);
        if (d < 0) {
            throw TBadInput("difference entry position is not hexadecimal");
        }
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return value;
}

void ReadFullList(TCursor& aCur, TPLXServerMessage& aMsg, bool aVersion1) {
    aMsg.Index = aCur.Index();
    // The count is capped before the loop, and each record consumes bytes or throws, so a large
    // announced count cannot loop past the framed bytes.
    const std::uint64_t count =
        aCur.Decimal("member count", TPLXServerStreamDecoder::kMaxListCount);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (aVersion1) {
            aMsg.Members.push_back(aCur.RecordV1());
            continue;
        }
        TPLXClientMember member;
        std::string error;
        // Version 0 records are one line each; version 1 records are read by the protocol's own
        // reader.
        if (!PLXParseRecordV0(aCur.Line(), member, error)) {
            throw TBadInput(error);
        }
        aMsg.Members.push_back(std::move(member));
    }
}

TPLXListDiffEntry ReadDiffEntry(TCursor& aCur) {
    TPLXListDiffEntry entry;
    // The position is four fixed hex digits, so it ranges from 0 to 0xFFFF.
    entry.Position = HexPosition(aCur.Bytes(4));
    entry.Op = static_cast<char>(aCur.Byte());
    switch (entry.Op) {
    case '=':
    case '+':
        entry.Member = aCur.RecordV1();
        return entry;
    case '*': {
        // A status is two hex digits followed by CR LF.
        const std::string digits = aCur.Bytes(2);
        entry.Status = HexPosition(digits);
        aCur.CrLf();
        return entry;
    }
    case '-':
        entry.Count = static_cast<std::uint32_t>(
            aCur.Decimal("removed count", TPLXServerStreamDecoder::kMaxListCount));
        return entry;
    default:
        throw TBadInput("unknown difference entry operation");
    }
}

void ReadDiffList(TCursor& aCur, TPLXServerMessage& aMsg) {
    aMsg.Index = aCur.Index();
    // The count is a fixed six-byte field ended by CR LF, for example "   012" with leading
    // blanks, which ParseDecimal reads as 12.
    const std::string countText = aCur.Bytes(6);
    aCur.CrLf();
    const std::uint64_t count =
        TCursor::ParseDecimal(countText, "entry count", TPLXServerStreamDecoder::kMaxListCount);
    for (std::uint64_t i = 0; i < count; ++i) {
        aMsg.Diff.push_back(ReadDiffEntry(aCur));
    }
}

// Both text kinds share this layout: the form "3", the sender, the text, and P for private or A
// for all, each on its own line.
void ReadText(TCursor& aCur, TPLXServerMessage& aMsg) {
    const std::string version = aCur.Line();
    if (version != "3") {
        throw TBadInput("text message of unknown form");
    }
    aMsg.Sender = aCur.Line();
    aMsg.Text = aCur.Line();
    const std::string scope = aCur.Line();
    if (scope != "P" && scope != "A") {
        throw TBadInput("text message without P or A");
    }
    aMsg.Private = scope == "P";
}

void ReadNetworks(TCursor& aCur, TPLXServerMessage& aMsg) {
    const std::uint64_t count =
        aCur.Decimal("network count", TPLXServerStreamDecoder::kMaxListCount);
    for (std::uint64_t i = 0; i < count; ++i) {
        aMsg.Names.push_back(aCur.Line());
    }
}

void ReadNetChange(TCursor& aCur, TPLXServerMessage& aMsg) {
    // The whole notice is one line of tagged elements.
    auto elements = PLXParseTagged(aCur.Line());
    if (!elements) {
        throw TBadInput("network-change notice is malformed");
    }
    aMsg.Elements = std::move(*elements);
}

// Parses the whole message the cursor holds, type byte first. The kind of a
// type byte is the protocol's (protocol/server_stream.h).
void ReadMessage(TCursor& aCur, TPLXServerMessage& aMsg) {
    using K = TPLXServerMessageKind;
    aMsg.TypeByte = aCur.Byte();
    switch (PLXServerMessageKind(aMsg.TypeByte)) {
    case K::smk_KeepAlive:
        aMsg.Type = smt_KeepAlive;
        return;
    case K::smk_KeepAliveExt:
        aMsg.Type = smt_KeepAliveExt;
        return;
    case K::smk_TalkApproval:
        aMsg.Type = smt_TalkApproval;
        aMsg.Index = aCur.Index();
        return;
    case K::smk_SoundLong:
        aMsg.Type = smt_SoundLong;
        aMsg.Index = aCur.Index();
        aMsg.Audio = aCur.Bytes(kLongFrameBytes);
        return;
    case K::smk_SoundShort:
        aMsg.Type = smt_SoundShort;
        aMsg.Index = aCur.Index();
        aMsg.Audio = aCur.Bytes(kShortFrameBytes);
        return;
    case K::smk_ListV0:
        aMsg.Type = smt_ListV0;
        ReadFullList(aCur, aMsg, false);
        return;
    case K::smk_ListV1:
        aMsg.Type = smt_ListV1;
        ReadFullList(aCur, aMsg, true);
        return;
    case K::smk_ListDiff:
        aMsg.Type = smt_ListDiff;
        ReadDiffList(aCur, aMsg);
        return;
    case K::smk_MemberCount:
        aMsg.Type = smt_MemberCount;
        aMsg.Number = aCur.Decimal("member count", TPLXServerStreamDecoder::kMaxListCount);
        return;
    case K::smk_TextV0:
        aMsg.Type = smt_TextV0;
        ReadText(aCur, aMsg);
        return;
    case K::smk_TextV1:
        aMsg.Type = smt_TextV1;
        ReadText(aCur, aMsg);
        return;
    case K::smk_Networks:
        aMsg.Type = smt_Networks;
        ReadNetworks(aCur, aMsg);
        return;
    case K::smk_SpeakerInfo:
    case K::smk_MessengerInfo:
        // Two kinds share this case, so the type byte picks the one to set.
        aMsg.Type = aMsg.TypeByte == 0x8E ? smt_SpeakerInfo : smt_MessengerInfo;
        aMsg.Members.push_back(aCur.RecordV1());
        return;
    case K::smk_NetChange:
        aMsg.Type = smt_NetChange;
        ReadNetChange(aCur, aMsg);
        return;
    case K::smk_CacheSet:
        aMsg.Type = smt_CacheSet;
        aMsg.Number = aCur.HexNumber();
        aMsg.Members.push_back(aCur.RecordV1());
        return;
    case K::smk_CacheSpeaker:
    case K::smk_CacheMessenger:
        // Both kinds share this case, so the type byte selects the cache kind.
        aMsg.Type = aMsg.TypeByte == 0x92 ? smt_CacheSpeaker : smt_CacheMessenger;
        aMsg.Number = aCur.HexNumber();
        aCur.CrLf();
        return;
    case K::smk_Moderation:
    case K::smk_Unknown:
        // Moderation lists are framed whole and not read; other unknown
        // types are the byte alone.
        aMsg.Type = smt_Unknown;
        // Unknown types are framed as the type byte alone, and a moderation list's framed bytes
        // are skipped unread.
        aCur.SkipToEnd();
        return;
    }
}

} // namespace

TPLXServerStreamOptions TPLXServerStreamDecoder::FramingOptions() {
    TPLXServerStreamOptions options;
    // The three approval bytes are the type byte plus the two-byte index that ReadMessage reads.
    options.ApprovalBytes = 3;
    // This matches Line, which also accepts a bare LF.
    options.LineEnd = TPLXServerStreamOptions::le_Lf;
    // An unknown type is framed as its byte alone, and ReadMessage consumes nothing more for it.
    options.Unknown = TPLXServerStreamOptions::un_TypeByte;
    options.Checked = true;
    return options;
}

void TPLXServerStreamDecoder::Feed(std::string_view aBytes) {
    // The buffer is cleared only once every byte has been consumed; then f_Framed equals f_Pos, so
    // resetting all three keeps them aligned.
    if (f_Pos > 0 && f_Pos == f_Buffer.size()) {
        f_Buffer.clear();
        f_Pos = 0;
        f_Framed = 0;
    }
    f_Buffer.append(aBytes);
}

// The failure is latched, so every later Next returns this same text.
TPLXDecodeResult TPLXServerStreamDecoder::Fail(std::string aText, std::string& aError) {
    f_Failed = true;
    f_FailText = std::move(aText);
    aError = f_FailText;
    return TPLXDecodeResult::dr_Error;
}

TPLXDecodeResult TPLXServerStreamDecoder::Next(TPLXServerMessage& aMessage, std::string& aError) {
    if (f_Failed) {
        aError = f_FailText;
        return TPLXDecodeResult::dr_Error;
    }
    if (f_Pos == f_Buffer.size()) {
        return TPLXDecodeResult::dr_NeedMore;
    }
    // The type byte is read here only to name the message in error texts.
    const std::uint8_t type = static_cast<std::uint8_t>(f_Buffer[f_Pos]);
    const std::string typeText = "0x" + PLXHexBytes(std::string(1, static_cast<char>(type)));
    // Where the message ends is the framer's to say; it has taken the bytes
    // up to f_Framed in earlier calls.
    const TPLXFrameStep step = f_Framer.Take(std::string_view(f_Buffer).substr(f_Framed));
    f_Framed += step.Used;
    if (step.Broken) {
        return Fail("unreadable message of type " + typeText + ": " + f_Framer.BrokenReason(),
                    aError);
    }
    if (!step.Complete) {
        // A partial message is kept only up to kMaxMessageBytes pending bytes; beyond that the
        // stream fails instead of buffering without end.
        if (Pending() <= kMaxMessageBytes) {
            return TPLXDecodeResult::dr_NeedMore;
        }
        return Fail("message of type " + typeText + " exceeds " + std::to_string(kMaxMessageBytes) +
                        " bytes",
                    aError);
    }
    // The message spans from f_Pos to the framer's end, and the cursor sees only those bytes.
    const std::string_view bytes = std::string_view(f_Buffer).substr(f_Pos, f_Framed - f_Pos);
    try {
        TCursor cur(bytes, 0);
        TPLXServerMessage msg;
        ReadMessage(cur, msg);
        // Content that stops short of the framed end would leave bytes the next message would
        // misread, so it is rejected.
        if (cur.Pos() != bytes.size()) {
            throw TBadInput("the message ends before its framing does");
        }
        f_Pos = f_Framed;
        // Compaction runs only past 64 KiB consumed and when more than half the buffer is
        // consumed; with f_Pos 70000 of 100000 the first 70000 bytes go.
        if (f_Pos > 65536 && f_Pos * 2 > f_Buffer.size()) {
            f_Buffer.erase(0, f_Pos);
            f_Pos = 0;
            f_Framed = 0;
        }
        aMessage = std::move(msg);
        return TPLXDecodeResult::dr_Message;
    } catch (const TNeedMore&) {
        return Fail("unreadable message of type " + typeText + ": it ends before its framing does",
                    aError);
    } catch (const std::exception& e) {
        return Fail("unreadable message of type " + typeText + ": " + e.what(), aError);
    }
}

} // namespace plx
