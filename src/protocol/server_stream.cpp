// Framing of the server-to-client stream; see server_stream.h.
#include "protocol/server_stream.h"

#include <algorithm>
#include <cstring>

#include "foundation/text.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// Counts above this stop growing: no real list comes near it, and a garbage
// count cannot overflow.
constexpr std::uint64_t kCountCap = 100000000;

} // namespace

// Several type bytes can share one kind; for example, eleven bytes all map to moderation. Any byte
// not listed is reported as unknown.
TPLXServerMessageKind PLXServerMessageKind(std::uint8_t aType) {
    using K = TPLXServerMessageKind;
    switch (aType) {
    case 0x00:
        return K::smk_KeepAlive;
    case 0x89:
        return K::smk_KeepAliveExt;
    case 0x01:
        return K::smk_TalkApproval;
    case 0x02:
        return K::smk_SoundLong;
    case 0x81:
        return K::smk_SoundShort;
    case 0x03:
        return K::smk_ListV0;
    case 0x83:
        return K::smk_ListV1;
    case 0x84:
        return K::smk_ListDiff;
    case 0x82:
        return K::smk_MemberCount;
    case 0x04:
        return K::smk_TextV0;
    case 0x85:
        return K::smk_TextV1;
    case 0x05:
        return K::smk_Networks;
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x86:
    case 0x87:
    case 0x88:
    case 0x8A:
    case 0x8B:
        return K::smk_Moderation;
    case 0x8E:
        return K::smk_SpeakerInfo;
    case 0x8F:
        return K::smk_MessengerInfo;
    case 0x90:
        return K::smk_NetChange;
    case 0x91:
        return K::smk_CacheSet;
    case 0x92:
        return K::smk_CacheSpeaker;
    case 0x93:
        return K::smk_CacheMessenger;
    default:
        return K::smk_Unknown;
    }
}

// The number of bytes between the type byte and the body. PLXFrontServerMessage skips them to cut
// Body. Talk approval has two such bytes only when ApprovalBytes is above 1.
std::size_t PLXServerMessageIndexBytes(std::uint8_t aType,
                                       const TPLXServerStreamOptions& aOptions) {
    using K = TPLXServerMessageKind;
    switch (PLXServerMessageKind(aType)) {
    case K::smk_TalkApproval:
        return aOptions.ApprovalBytes > 1 ? 2 : 0;
    case K::smk_SoundLong:
    case K::smk_SoundShort:
    case K::smk_ListV0:
    case K::smk_ListV1:
    case K::smk_ListDiff:
        return 2;
    default:
        return 0;
    }
}

// Resets the per-message state and counts the type byte as used. Checked reading is set up first.
// Kinds it fully prepares return early, and the others continue with the unchecked setup below.
void TPLXServerStreamFramer::Start(std::uint8_t aType, TPLXFrameStep& rStep) {
    using K = TPLXServerMessageKind;
    f_Type = aType;
    f_Size = 1;
    f_Count = 0;
    f_CountAfterBytes = false;
    f_CountDone = false;
    f_SeenDigit = false;
    f_LastCr = false;
    f_LinesAfter = 0;
    rStep.Used = 1;
    if (f_Options.Checked) {
        StartChecked(aType);
        if (f_Step == st_Items) {
            return;
        }
    }
    switch (PLXServerMessageKind(aType)) {
    case K::smk_KeepAlive:
    case K::smk_KeepAliveExt:
        rStep.Complete = true;
        return;
    case K::smk_TalkApproval:
        if (f_Options.ApprovalBytes > 1) {
            f_Step = st_Bytes;
            // ApprovalBytes includes the type byte. For example, 3 means two more bytes follow.
            f_Need = f_Options.ApprovalBytes - 1u;
            return;
        }
        rStep.Complete = true;
        return;
    case K::smk_SoundLong:
    case K::smk_SoundShort:
        f_Step = st_Bytes;
        // The sound sizes include the type byte, hence the minus one.
        f_Need = (aType == 0x02 ? kPLXSoundLongSize : kPLXSoundShortSize) - 1;
        return;
    case K::smk_ListV0:
    case K::smk_ListV1:
    case K::smk_ListDiff:
        f_Step = st_Bytes;
        // Two index bytes, then a count. Take chooses a checked count item or a plain count line
        // once the bytes are in.
        f_Need = 2;
        f_CountAfterBytes = true;
        return;
    case K::smk_Networks:
    case K::smk_Moderation:
        f_Step = st_CountLine;
        return;
    case K::smk_TextV0:
    case K::smk_TextV1:
        f_Step = st_Lines;
        f_Lines = 4;
        return;
    case K::smk_MemberCount:
    case K::smk_SpeakerInfo:
    case K::smk_MessengerInfo:
    case K::smk_NetChange:
    case K::smk_CacheSet:
    case K::smk_CacheSpeaker:
    case K::smk_CacheMessenger:
        f_Step = st_Lines;
        f_Lines = 1;
        return;
    case K::smk_Unknown:
        break;
    }
    // What an unknown type does depends on the options. It can be just its type byte, a single
    // line, or a break.
    switch (f_Options.Unknown) {
    case TPLXServerStreamOptions::un_TypeByte:
        rStep.Complete = true;
        return;
    case TPLXServerStreamOptions::un_Line:
        f_Step = st_Lines;
        f_Lines = 1;
        return;
    case TPLXServerStreamOptions::un_Error:
        break;
    }
    Break(rStep, "unknown message type");
    // Used is reset so the caller does not count the rejected type byte as consumed.
    rStep.Used = 0;
}

void TPLXServerStreamFramer::Break(TPLXFrameStep& rStep, const char* aReason) {
    // Broken is sticky. Every later Take reports it without reading input.
    f_Broken = true;
    f_BrokenReason = aReason;
    rStep.Broken = true;
}

void TPLXServerStreamFramer::StartChecked(std::uint8_t aType) {
    using K = TPLXServerMessageKind;
    // By default one record follows. f_Need is 2 for the two hex status digits that start a
    // record.
    f_Lines = 1;
    f_Need = 2; // the status digits, where a record comes first
    switch (PLXServerMessageKind(aType)) {
    case K::smk_ListV1:
        f_FirstItem = it_Status;
        // f_Step is left unchanged, so Start continues with the index bytes. The checked header
        // count follows them, and each record then starts at f_FirstItem.
        return; // index bytes, then the count (see Take)
    case K::smk_ListDiff:
        f_FirstItem = it_EntryHead;
        return;
    case K::smk_Networks:
    case K::smk_Moderation:
        f_Step = st_Items;
        f_Item = it_HeaderCount;
        return;
    case K::smk_MemberCount:
        f_Step = st_Items;
        f_Item = it_Count;
        return;
    case K::smk_TextV0:
    case K::smk_TextV1:
        f_Step = st_Items;
        f_Item = it_Form;
        // The form line is checked as an item, then three more lines are taken unchecked.
        f_LinesAfter = 3;
        return;
    case K::smk_SpeakerInfo:
    case K::smk_MessengerInfo:
        f_Step = st_Items;
        f_Item = it_Status;
        return;
    case K::smk_CacheSet:
        f_Step = st_Items;
        f_Item = it_Slot;
        // A cache slot is a hex length. It is followed by a status record for a cache set, or by a
        // bare CR LF for speaker and messenger caches.
        f_AfterSlot = it_Status;
        f_DigitCount = 0;
        return;
    case K::smk_CacheSpeaker:
    case K::smk_CacheMessenger:
        f_Step = st_Items;
        f_Item = it_Slot;
        f_AfterSlot = it_Cr;
        f_DigitCount = 0;
        return;
    default:
        return; // read as without checking
    }
}

TPLXServerStreamFramer::TByte TPLXServerStreamFramer::CheckCountByte(char aByte) {
    // After a CR, only LF may follow. Spaces and tabs are accepted only before the first digit.
    // For example, " 12\r\n" gives 12.
    if (f_LastCr) {
        return aByte == '\n' ? by_ItemDone : by_Broken;
    }
    if (aByte >= '0' && aByte <= '9') {
        f_SeenDigit = true;
        f_Count = f_Count * 10 + static_cast<std::uint64_t>(aByte - '0');
        // Checked on each digit, so a huge count breaks as soon as it passes kPLXCheckedMaxCount
        // rather than overflowing.
        return f_Count <= kPLXCheckedMaxCount ? by_More : by_Broken;
    }
    if (!f_SeenDigit) {
        return aByte == ' ' || aByte == '\t' ? by_More : by_Broken;
    }
    if (aByte == '\r') {
        f_LastCr = true;
        return by_More;
    }
    return aByte == '\n' && f_Options.LineEnd == TPLXServerStreamOptions::le_Lf ? by_ItemDone
                                                                                : by_Broken;
}

TPLXServerStreamFramer::TByte TPLXServerStreamFramer::CheckLengthByte(char aByte,
                                                                      std::uint32_t& rLength) {
    // The buffered digits are full and no length has been read, so the field cannot be valid.
    if (f_DigitCount == sizeof(f_Digits)) {
        return by_Broken;
    }
    f_Digits[f_DigitCount++] = aByte;
    std::size_t pos = 0;
    // The whole buffered prefix is re-parsed on every byte. A non-hex byte while more is needed
    // breaks. Success clears the buffer for the next length.
    switch (PLXTryReadHexLength(std::string_view(f_Digits, f_DigitCount), pos, rLength)) {
    case TPLXHexLengthRead::hlr_Ok:
        f_DigitCount = 0;
        return by_ItemDone;
    case TPLXHexLengthRead::hlr_NeedMore:
        return PLXHexDigitValue(aByte) >= 0 ? by_More : by_Broken;
    case TPLXHexLengthRead::hlr_Bad:
        break;
    }
    return by_Broken;
}

// One byte of the current item under checked reading. by_ItemDone ends the
// item; a byte that moves within the item returns by_More.
TPLXServerStreamFramer::TByte TPLXServerStreamFramer::CheckByte(char aByte) {
    switch (f_Item) {
    case it_HeaderCount:
    case it_Count: {
        const TByte r = CheckCountByte(aByte);
        if (r == by_Broken) {
            f_BrokenReason = "a count is not a decimal number up to the largest list";
        }
        return r;
    }
    case it_Form:
        // The form line must be exactly '3' followed by CR LF, or '3' followed by LF in LF mode.
        // Any other byte clears f_SeenDigit and breaks.
        if (!f_SeenDigit) {
            f_SeenDigit = aByte == '3';
        } else if (!f_LastCr && aByte == '\r') {
            f_LastCr = true;
            return by_More;
        } else if (aByte == '\n' &&
                   (f_LastCr || f_Options.LineEnd == TPLXServerStreamOptions::le_Lf)) {
            return by_ItemDone;
        } else {
            f_SeenDigit = false;
        }
        if (!f_SeenDigit) {
            f_BrokenReason = "text message of unknown form";
            return by_Broken;
        }
        return by_More;
    case it_EntryHead:
        // f_Need starts at 5. The first four bytes must be hex position digits, and the fifth
        // selects the operation.
        --f_Need;
        if (f_Need > 0) {
            if (PLXHexDigitValue(aByte) < 0) {
                f_BrokenReason = "difference entry position is not hexadecimal";
                return by_Broken;
            }
            return by_More;
        }
        switch (aByte) {
        case '=':
        // '=' and '+' carry a status and tagged fields, '*' carries a status and a line end, and
        // '-' carries a decimal count line.
        case '+':
            f_Item = it_Status;
            f_Need = 2;
            return by_More;
        case '*':
            f_Item = it_EntryStatus;
            f_Need = 2;
            return by_More;
        case '-':
            f_Item = it_Count;
            f_Count = 0;
            f_SeenDigit = false;
            f_LastCr = false;
            return by_More;
        default:
            f_BrokenReason = "unknown difference entry operation";
            return by_Broken;
        }
    case it_EntryStatus:
    case it_Status:
        if (PLXHexDigitValue(aByte) < 0) {
            f_BrokenReason = "record status is not hexadecimal";
            return by_Broken;
        }
        if (--f_Need == 0) {
            // After two hex digits, a plain record continues with tagged fields. An entry status
            // only needs a line end.
            f_Item = f_Item == it_Status ? it_Tag : it_Cr;
        }
        return by_More;
    case it_Tag:
        // A CR may end the record or be a field's tag. The next byte decides which.
        f_Item = aByte == '\r' ? it_TagLf : it_Length;
        f_DigitCount = 0;
        return by_More;
    case it_TagLf:
        if (aByte == '\n') {
            return by_ItemDone;
        }
        f_Item = it_Length; // the CR was a field's tag
        [[fallthrough]];
    case it_Length:
    case it_Slot: {
        std::uint32_t length = 0;
        const TByte r = CheckLengthByte(aByte, length);
        if (r == by_Broken) {
            f_BrokenReason = "a field length or cache slot is not a hex length";
            return by_Broken;
        }
        // Once a length is complete, a slot moves to the item after it. A field expects that many
        // value bytes, or the next tag if the length is zero.
        if (r == by_ItemDone) {
            if (f_Item == it_Slot) {
                f_Item = f_AfterSlot;
                f_Need = 2;
            } else {
                f_Need = length;
                f_Item = length > 0 ? it_Value : it_Tag;
            }
        }
        return by_More;
    }
    case it_Value:
        // Never reached from TakeChecked, which consumes value bytes in bulk before calling
        // CheckByte.
        return by_More; // taken in bulk by TakeChecked
    case it_Cr:
        if (aByte == '\r') {
            f_Item = it_Lf;
            return by_More;
        }
        f_BrokenReason = "line end expected";
        return by_Broken;
    case it_Lf:
        if (aByte == '\n') {
            return by_ItemDone;
        }
        f_BrokenReason = "line end expected";
        return by_Broken;
    }
    return by_Broken;
}

// The current item ended: the next item, the lines after the items, or the
// end of the message.
void TPLXServerStreamFramer::EndItem(TPLXFrameStep& rStep) {
    f_SeenDigit = false;
    f_LastCr = false;
    // The header count becomes the number of records. For list v1 and difference lists, the
    // records are then checked item by item, and for other kinds they are read as plain lines. A
    // zero count completes the message.
    if (f_Item == it_HeaderCount) {
        f_Lines = f_Count;
        f_Count = 0;
        const TPLXServerMessageKind kind = PLXServerMessageKind(f_Type);
        if (kind != TPLXServerMessageKind::smk_ListV1 &&
            kind != TPLXServerMessageKind::smk_ListDiff) {
            f_Step = st_Lines; // list v0, networks, moderation: lines
            if (f_Lines == 0) {
                rStep.Complete = true;
            }
            return;
        }
    } else {
        f_Count = 0;
        --f_Lines;
    }
    // After the last record comes either the end of the message or the trailing unchecked lines.
    // For example, a text message has 1 form item and then 3 lines.
    if (f_Lines == 0) {
        if (f_LinesAfter == 0) {
            rStep.Complete = true;
            return;
        }
        f_Step = st_Lines;
        f_Lines = f_LinesAfter;
        f_LinesAfter = 0;
        return;
    }
    f_Item = f_FirstItem;
    // The next record starts again at f_FirstItem. f_Need is 5 for an entry head (four position
    // digits and the operation) or 2 for status digits.
    f_Need = f_FirstItem == it_EntryHead ? 5 : 2;
}

std::size_t TPLXServerStreamFramer::TakeChecked(std::string_view aInput, TPLXFrameStep& rStep) {
    std::size_t used = 0;
    // Stops at the end of the input, at completion, or when EndItem switches to line reading. Take
    // then continues with TakeLine.
    while (used < aInput.size() && f_Step == st_Items && !rStep.Complete) {
        if (f_Item == it_Value) {
            // Value bytes are skipped in bulk, up to the field's remaining length, possibly across
            // several inputs.
            const std::size_t n = std::min(aInput.size() - used, f_Need);
            used += n;
            f_Need -= n;
            if (f_Need == 0) {
                f_Item = it_Tag;
            }
            continue;
        }
        const TByte r = CheckByte(aInput[used]);
        if (r == by_Broken) {
            f_Broken = true;
            rStep.Broken = true;
            // The offending byte is not counted in `used`. CheckByte has already set
            // f_BrokenReason.
            break;
        }
        ++used;
        if (r == by_ItemDone) {
            EndItem(rStep);
        }
    }
    f_Size += used;
    return used;
}

void TPLXServerStreamFramer::EndLine(TPLXFrameStep& rStep) {
    // The count read from the count line becomes the number of lines that follow. A zero count
    // completes the message at once.
    if (f_Step == st_CountLine) {
        f_Step = st_Lines;
        f_Lines = f_Count;
    } else {
        --f_Lines;
    }
    if (f_Lines == 0) {
        rStep.Complete = true;
    }
}

std::size_t TPLXServerStreamFramer::TakeLine(std::string_view aInput, TPLXFrameStep& rStep) {
    std::size_t used = 0;
    bool ended = false;
    // LF mode ends the line at the first LF. CR LF mode needs an LF right after a CR, and f_LastCr
    // carries a CR that ended the previous input.
    if (f_Options.LineEnd == TPLXServerStreamOptions::le_Lf) {
        const void* lf = std::memchr(aInput.data(), '\n', aInput.size());
        used = lf == nullptr
                   ? aInput.size()
                   : static_cast<std::size_t>(static_cast<const char*>(lf) - aInput.data()) + 1;
        ended = lf != nullptr;
    } else {
        // CR LF, also when the CR ended the previous input.
        for (; used < aInput.size(); ++used) {
            const char ch = aInput[used];
            if (ch == '\n' && f_LastCr) {
                ++used;
                ended = true;
                break;
            }
            f_LastCr = ch == '\r';
        }
    }
    if (f_Step == st_CountLine) {
        // The count is parsed only from bytes of this line, skipping leading blanks. It stops at
        // the first non-digit after the digits, so "3\r\n" gives 3. A line with no digits gives 0.
        for (std::size_t i = 0; i < used && !f_CountDone; ++i) {
            const char ch = aInput[i];
            if (ch >= '0' && ch <= '9') {
                f_SeenDigit = true;
                // Digits past the cap are ignored, so f_Count cannot overflow.
                if (f_Count < kCountCap) {
                    f_Count = f_Count * 10 + static_cast<std::uint64_t>(ch - '0');
                }
            } else if (f_SeenDigit || (ch != ' ' && ch != '\t')) {
                f_CountDone = true;
            }
        }
    }
    f_Size += used;
    if (ended) {
        f_LastCr = false;
        EndLine(rStep);
    }
    return used;
}

TPLXFrameStep TPLXServerStreamFramer::Take(std::string_view aInput) {
    TPLXFrameStep step;
    // Returns how much of aInput belongs to the current message. Used can be less than the input
    // when the message completes, and the caller passes the rest in a later call.
    if (f_Broken) {
        step.Broken = true;
        return step;
    }
    // An empty input changes nothing and reports neither completion nor a break.
    if (aInput.empty()) {
        return step;
    }
    if (f_Step == st_Type) {
        Start(static_cast<std::uint8_t>(aInput[0]), step);
        if (step.Complete || step.Broken) {
            return step;
        }
        aInput.remove_prefix(1);
    }
    // The rest of the message, as far as this input holds it.
    while (!aInput.empty() && !step.Complete) {
        std::size_t n = 0;
        if (f_Step == st_Bytes) {
            n = std::min(aInput.size(), f_Need);
            f_Need -= n;
            f_Size += n;
            if (f_Need == 0) {
                // Once the index bytes are in, checked lists read the count as a checked item.
                // Unchecked lists read it as a count line.
                if (f_CountAfterBytes && f_Options.Checked) {
                    f_Step = st_Items;
                    f_Item = it_HeaderCount;
                } else if (f_CountAfterBytes) {
                    f_Step = st_CountLine;
                } else {
                    step.Complete = true;
                }
            }
        } else if (f_Step == st_Items) {
            n = TakeChecked(aInput, step);
        } else {
            n = TakeLine(aInput, step);
        }
        step.Used += n;
        aInput.remove_prefix(n);
        if (step.Broken) {
            return step;
        }
    }
    if (step.Complete) {
        // The framer returns to expecting a type byte, so the next Take starts a new message.
        f_Step = st_Type;
    }
    return step;
}

std::optional<TPLXServerMessageSpan> PLXFrontServerMessage(std::string_view aBuffer,
                                                           const TPLXServerStreamOptions& aOptions,
                                                           bool& aBroken) {
    // A fresh framer frames only the first message in aBuffer. nullopt with aBroken false means
    // the buffer does not yet hold a whole message.
    aBroken = false;
    TPLXServerStreamFramer framer(aOptions);
    std::size_t pos = 0;
    while (pos < aBuffer.size()) {
        const TPLXFrameStep step = framer.Take(aBuffer.substr(pos));
        if (step.Broken) {
            aBroken = true;
            return std::nullopt;
        }
        pos += step.Used;
        if (step.Complete) {
            TPLXServerMessageSpan span;
            span.Type = framer.Type();
            span.Kind = PLXServerMessageKind(span.Type);
            span.Bytes = aBuffer.substr(0, pos);
            // Body skips the type byte and any index bytes, clamped to the message. For example, a
            // list v1 body starts at offset 3.
            const std::size_t skip = 1 + PLXServerMessageIndexBytes(span.Type, aOptions);
            span.Body = span.Bytes.substr(std::min(skip, span.Bytes.size()));
            return span;
        }
    }
    return std::nullopt;
}

} // namespace plx
