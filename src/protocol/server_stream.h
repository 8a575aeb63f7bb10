// Framing of the byte stream the server sends to a client once the
// handshake answer is through: keep-alives, the talk approval, sound frames,
// client lists (full, difference, member count), text messages, network
// names, moderation lists, speaker and messenger information, the
// client-information cache and the network-change notice.
//
// The framer only finds where each message ends; what a message means is
// left to its reader. It is incremental: fed with whatever a socket gave,
// messages cut anywhere, it never copies nor allocates, and tells after each
// call how many of the given bytes belong to the current message and whether
// that message is now complete. A caller that wants the bytes keeps spans
// into its own buffer.
//
// Grammar, by the first byte:
//   0x00, 0x89                      the byte alone
//   0x01                            1 byte, or 3 with the holder's index
//   0x02 / 0x81                     fixed 328 / 68 bytes
//   0x03, 0x83, 0x84                2 index bytes, a count line, that many lines
//   0x05, 0x06..0x0B, 0x86..0x88,
//   0x8A, 0x8B                      a count line, that many lines
//   0x04, 0x85                      four lines ("3", sender, text, P or A)
//   0x82, 0x8E, 0x8F, 0x90..0x93    one line
// A count line holds a decimal number, possibly padded with leading blanks
// or zeros; reading stops at its first other character.
//
// Checked reading (TPLXServerStreamOptions::Checked), for a reader that must
// not trust the stream: client records (version-1 lists, the '=' and '+'
// entries of a difference list, speaker and messenger information, the
// cache) are read field by field, by each field's hex length, so a value
// may hold line ends; a difference entry is its four hex position digits,
// its operation and what the operation takes; a cache slot is a hex length.
// Count lines must be a decimal number up to kPLXCheckedMaxCount and a text
// message's first line must be "3". Whatever breaks that structure makes
// the stream Broken at the byte where it is seen, so a bad message is known
// before its end arrives.
//
// A plain value without threads; it belongs to whoever feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace plx {

// What a message is, by its type byte.
enum class TPLXServerMessageKind : std::uint8_t {
    smk_KeepAlive,      // 0x00
    smk_KeepAliveExt,   // 0x89
    smk_TalkApproval,   // 0x01
    smk_SoundLong,      // 0x02
    smk_SoundShort,     // 0x81
    smk_ListV0,         // 0x03
    smk_ListV1,         // 0x83
    smk_ListDiff,       // 0x84
    smk_MemberCount,    // 0x82
    smk_TextV0,         // 0x04
    smk_TextV1,         // 0x85
    smk_Networks,       // 0x05
    smk_Moderation,     // 0x06..0x0B, 0x86..0x88, 0x8A, 0x8B
    smk_SpeakerInfo,    // 0x8E
    smk_MessengerInfo,  // 0x8F
    smk_NetChange,      // 0x90
    smk_CacheSet,       // 0x91
    smk_CacheSpeaker,   // 0x92
    smk_CacheMessenger, // 0x93
    smk_Unknown,        // any other byte
};

// The kind of a type byte.
TPLXServerMessageKind PLXServerMessageKind(std::uint8_t aType);

// Whole sizes of the sound frames: type byte, two speaker-index bytes and
// the GSM payload.
inline constexpr std::size_t kPLXSoundLongSize = 328;
inline constexpr std::size_t kPLXSoundShortSize = 68;

// The choices that differ between readers of the stream.
struct TPLXServerStreamOptions {
    // Where a line ends.
    enum TLineEnd : std::uint8_t {
        le_Lf,   // at every LF
        le_CrLf, // only at CR LF; a lone LF is part of the line
    };
    // What a byte that starts no known message is.
    enum TUnknown : std::uint8_t {
        un_Error,    // the stream is broken
        un_TypeByte, // a message of that one byte
        un_Line,     // a message ending with the first line end
    };

    // 1 (the byte alone) or 3 (with the holder's two index bytes).
    std::uint8_t ApprovalBytes = 3;
    TLineEnd LineEnd = le_CrLf;
    TUnknown Unknown = un_Error;
    bool Checked = false; // checked reading, see above
};

// The largest count a list may announce under checked reading.
inline constexpr std::uint64_t kPLXCheckedMaxCount = 100000;

// Result of one TPLXServerStreamFramer::Take() call.
struct TPLXFrameStep {
    std::size_t Used = 0;  // bytes of the input that belong to the current message
    bool Complete = false; // the current message ended with the last used byte
    // The byte after the used ones starts no known message (un_Error) or,
    // under checked reading, breaks the current message's structure.
    bool Broken = false;
};

class TPLXServerStreamFramer {
public:
    TPLXServerStreamFramer() = default;
    explicit TPLXServerStreamFramer(const TPLXServerStreamOptions& aOptions)
        : f_Options(aOptions) {}

    // Consumes the bytes of aInput that belong to the current message (or
    // starts the next one). Used is 0 only for an empty input or a broken
    // type byte; a step that breaks a message under checked reading reports
    // the bytes before the offending one as used. After Broken every call
    // reports Broken again.
    TPLXFrameStep Take(std::string_view aInput);

    // True between messages (nothing of a message taken yet).
    bool AtStart() const { return f_Step == st_Type; }
    // Type byte and bytes so far of the current (or just completed) message.
    std::uint8_t Type() const { return f_Type; }
    std::size_t Size() const { return f_Size; }
    bool Broken() const { return f_Broken; }
    // Why the stream is broken, for a reader's error text; empty before.
    const char* BrokenReason() const { return f_BrokenReason; }

    const TPLXServerStreamOptions& Options() const { return f_Options; }
    // Takes effect from the next message on.
    void SetApprovalBytes(std::uint8_t aBytes) { f_Options.ApprovalBytes = aBytes; }

private:
    enum TStep : std::uint8_t {
        st_Type,      // the first byte of the next message
        st_Bytes,     // f_Need more fixed bytes
        st_CountLine, // a line holding the count of lines that follow
        st_Lines,     // f_Lines more lines
        st_Items,     // checked reading: f_Lines more items, the current one in f_Item
    };
    // Where checked reading is inside the current item.
    enum TItem : std::uint8_t {
        it_HeaderCount, // the count line after the type (and index) bytes
        it_Count,       // a count line that is the item itself
        it_Form,        // a text message's first line, "3"
        it_EntryHead,   // a difference entry's position digits and operation
        it_EntryStatus, // the two status digits of a '*' entry
        it_Status,      // a record's two status digits
        it_Tag,         // a field's tag, or the CR of the record's end
        it_TagLf,       // after a CR where a tag stands: LF ends the record
        it_Length,      // a field's hex length
        it_Value,       // f_Need more bytes of a field's value
        it_Slot,        // a cache slot's hex number
        it_Cr,          // CR then LF
        it_Lf,
    };
    enum TByte : std::uint8_t { by_More, by_ItemDone, by_Broken };

    void Start(std::uint8_t aType, TPLXFrameStep& rStep);
    void StartChecked(std::uint8_t aType);
    std::size_t TakeLine(std::string_view aInput, TPLXFrameStep& rStep);
    void EndLine(TPLXFrameStep& rStep);
    std::size_t TakeChecked(std::string_view aInput, TPLXFrameStep& rStep);
    TByte CheckByte(char aByte);
    TByte CheckCountByte(char aByte);
    TByte CheckLengthByte(char aByte, std::uint32_t& rLength);
    void EndItem(TPLXFrameStep& rStep);
    void Break(TPLXFrameStep& rStep, const char* aReason);

    TPLXServerStreamOptions f_Options;
    TStep f_Step = st_Type;
    std::uint8_t f_Type = 0;
    bool f_CountAfterBytes = false; // the fixed bytes are followed by a count line
    bool f_CountDone = false;       // the count line met its first non-digit
    bool f_SeenDigit = false;
    bool f_LastCr = false; // the last byte taken was CR (le_CrLf)
    bool f_Broken = false;
    const char* f_BrokenReason = "";
    TItem f_Item = it_Status;
    TItem f_FirstItem = it_Status; // each item of a list starts here
    TItem f_AfterSlot = it_Status; // what follows a cache slot
    std::uint8_t f_DigitCount = 0; // of f_Digits, a hex length being read
    char f_Digits[10] = {};
    std::uint64_t f_LinesAfter = 0; // lines that follow the items
    std::size_t f_Need = 0;
    std::size_t f_Size = 0;
    std::uint64_t f_Lines = 0;
    std::uint64_t f_Count = 0;
};

// One complete message at the front of a buffer.
struct TPLXServerMessageSpan {
    std::uint8_t Type = 0;
    TPLXServerMessageKind Kind = TPLXServerMessageKind::smk_Unknown;
    std::string_view Bytes; // the whole message, type byte first
    // The bytes after the type byte and the index bytes (lists with an
    // index, sound frames, indexed approvals).
    std::string_view Body;
};

// The first message of aBuffer when it is whole there; nullopt when the
// buffer holds only a part of it (or is empty). aBroken is set when the
// first byte starts no known message under un_Error.
std::optional<TPLXServerMessageSpan> PLXFrontServerMessage(std::string_view aBuffer,
                                                           const TPLXServerStreamOptions& aOptions,
                                                           bool& aBroken);

// The index bytes between the type byte and the rest for aType.
std::size_t PLXServerMessageIndexBytes(std::uint8_t aType, const TPLXServerStreamOptions& aOptions);

} // namespace plx
