// Client-list records and messages: see client_lists.h.
#include "protocol/client_lists.h"

#include <cstdio>

#include "foundation/text.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

constexpr std::string_view kCRLF = "\r\n";

// Writes the tag byte, then the value with its hex length prefix, so the tag '5' with the value
// "DE" becomes "5" "02" "DE" under the two-digit rule for short values.
void AppendV1Field(std::string& rOut, char aTag, std::string_view aValue) {
    rOut.push_back(aTag);
    rOut += PLXHexLengthField(aValue);
}

// "<" aTag ">" value "</" aTag ">"
void AppendV0Element(std::string& rOut, std::string_view aTag, std::string_view aValue) {
    PLXAppendTaggedElement(rOut, aTag, aValue);
}

// The cast to 16 bits means positions wrap modulo 65536. The digits are taken from the high nibble
// down, so position 300 (0x012C) with '=' gives "012C=". The array has no terminating NUL, which
// is why exactly five bytes are appended.
void AppendPosition(FastStringA& aList, int aPosition, char aOperation) {
    const auto pos = static_cast<std::uint16_t>(aPosition);
    const char text[5] = {PLXHexDigit(pos >> 12), PLXHexDigit(pos >> 8), PLXHexDigit(pos >> 4),
                          PLXHexDigit(pos), aOperation};
    aList.Append(text, 5);
}

} // namespace

char PLXClientListStatusCharV0(std::uint32_t aFlags) {
    // The visible status (0..3) is added to the base character, so flags 0x6 (listen-only, status
    // 2) give '5' + 2 = '7'.
    const char base = (aFlags & clf_ListenOnly) ? '5' : '0';
    return static_cast<char>(base + (aFlags & clf_VisibleStatusMask));
}

char PLXClientListMuteCharV0(std::uint32_t aFlags) {
    return (aFlags & clf_Muted) ? '1' : '0';
}

std::string PLXClientListItemV0(const TPLXClientListFields& aFields) {
    std::string out;
    const char status[1] = {PLXClientListStatusCharV0(aFields.clf_Flags)};
    const char mute[1] = {PLXClientListMuteCharV0(aFields.clf_Flags)};
    // Bits 4 and 5 hold the client type; shifting them down gives '0'..'3', so flags 0x20 give
    // '2'.
    const char type[1] = {static_cast<char>('0' + ((aFields.clf_Flags & clf_ClientTypeMask) >> 4))};
    // S and M must stay the first two elements. With "<S>" taking three bytes, the status
    // character lands at offset 3, and the mute character lands at 3 + 1 + 4 ("</S>") + 3 ("<M>")
    // = 11. These offsets are kPLXItemV0StatusOffset and kPLXItemV0MuteOffset, which the patch
    // function writes to.
    AppendV0Element(out, "S", std::string_view(status, 1));
    AppendV0Element(out, "M", std::string_view(mute, 1));
    AppendV0Element(out, "NN", aFields.clf_Country);
    AppendV0Element(out, "CT", aFields.clf_City);
    AppendV0Element(out, "BC", aFields.clf_BandChannel);
    AppendV0Element(out, "CL", std::string_view(type, 1));
    AppendV0Element(out, "ON", aFields.clf_CallsignOpname);
    AppendV0Element(out, "ID", aFields.clf_ClientId);
    AppendV0Element(out, "DS", aFields.clf_Description);
    out += kCRLF;
    return out;
}

std::string PLXClientListItemV1(std::uint8_t aStatus, const TPLXClientListFields& aFields) {
    std::string out;
    // The status goes first as two hex digits, so PLXPatchClientListStatusV1 and
    // PLXAppendDiffStatus can find it in the record's first two bytes.
    PLXAppendHexByte(out, aStatus);
    AppendV1Field(out, '5', aFields.clf_Country);
    AppendV1Field(out, '6', aFields.clf_City);
    AppendV1Field(out, '3', aFields.clf_BandChannel);
    AppendV1Field(out, '2', aFields.clf_CallsignOpname);
    AppendV1Field(out, '8', aFields.clf_ClientId);
    AppendV1Field(out, '4', aFields.clf_Description);
    out += kCRLF;
    return out;
}

bool PLXPatchClientListStatusV0(FastStringA& aList, std::int32_t aOffset, std::uint32_t aFlags) {
    // The mute character at aOffset + 11 must lie below fs_Len. For a list of 40 bytes, that
    // allows offsets 0..28.
    if (aOffset < 0 || aOffset > aList.fs_Len - (kPLXItemV0MuteOffset + 1)) {
        return false;
    }
    aList.fs_Str[aOffset + kPLXItemV0StatusOffset] = PLXClientListStatusCharV0(aFlags);
    aList.fs_Str[aOffset + kPLXItemV0MuteOffset] = PLXClientListMuteCharV0(aFlags);
    return true;
}

bool PLXPatchClientListStatusV1(FastStringA& aList, std::int32_t aOffset, std::uint8_t aStatus) {
    if (aOffset < 0 || aOffset > aList.fs_Len - kPLXItemV1StatusLength) {
        return false;
    }
    aList.fs_Str[aOffset] = PLXHexDigit(aStatus >> 4);
    aList.fs_Str[aOffset + 1] = PLXHexDigit(aStatus);
    return true;
}

void PLXStartFullList(FastStringA& aList, char aType, int aCount) {
    aList.Clear();
    // The two speaker-index bytes start as zero and may stay zero, so the head is appended with an
    // explicit length rather than as text. PLXSetListSpeakerIndex fills them in later.
    const char head[3] = {aType, 0, 0};
    aList.Append(head, 3);
    aList.Append(std::to_string(aCount));
    aList.Append(kCRLF);
}

void PLXSetListSpeakerIndex(FastStringA& aList, std::uint16_t aSpeakerIndex) {
    // Bytes 1 and 2 exist only once a header of at least three bytes has been written.
    if (aList.fs_Len < 3) {
        return;
    }
    aList.fs_Str[1] = static_cast<char>(aSpeakerIndex >> 8);
    aList.fs_Str[2] = static_cast<char>(aSpeakerIndex & 0xFF);
}

std::string PLXCountListCommand(int aCount) {
    std::string out(1, kPLXListTypeCount);
    out += std::to_string(aCount);
    out += kCRLF;
    return out;
}

std::string PLXHexNum(std::uint32_t aValue) {
    return PLXHexLength(aValue);
}

std::string PLXHexLengthField(std::string_view aValue) {
    std::string out = PLXHexLength(static_cast<std::uint32_t>(aValue.size()));
    out += aValue;
    return out;
}

std::string PLXChannelListHeader(std::string_view aNetworkNameUTF8,
                                 std::string_view aCharsetNameUTF8, std::string_view aParrotHash) {
    std::string out = PLXHexLengthField(aNetworkNameUTF8);
    out += PLXHexLengthField(aCharsetNameUTF8);
    out += PLXHexLengthField(aParrotHash);
    out += kCRLF;
    return out;
}

std::string PLXChannelListLine(const TPLXChannelListMember& aMember) {
    // Masking to the low two bits keeps the privilege to a single digit, '0'..'3'.
    std::string out(1, static_cast<char>('0' + (aMember.clm_Privilege & 3)));
    out += PLXHexLengthField(aMember.clm_PeerName);
    out += PLXHexLengthField(aMember.clm_EMail);
    // "03" announces the three answer slots that the loop below always writes, each as a
    // length-prefixed answer or "00".
    out += "03";
    for (std::size_t m = 0; m < aMember.clm_HasAnswer.size(); ++m) {
        out += aMember.clm_HasAnswer[m] ? PLXHexLengthField(aMember.clm_Answer[m]) : "00";
    }
    out += std::to_string(aMember.clm_AnswExtFlags);
    out += kCRLF;
    return out;
}

void PLXStartDiffList(FastStringA& aList, std::uint16_t aSpeakerIndex) {
    aList.Clear();
    const char head[3] = {kPLXListTypeV1Diff, 0, 0};
    aList.Append(head, 3);
    // These six placeholder digits fill offsets 3..8 and are followed by CR LF, giving the 11-byte
    // header. PLXFinishDiffList overwrites them.
    aList.Append("000000");
    aList.Append(kCRLF);
    // This call must come after the appends, because it does nothing to a list shorter than three
    // bytes.
    PLXSetListSpeakerIndex(aList, aSpeakerIndex);
}

void PLXFinishDiffList(FastStringA& aList, int aEntries) {
    // A list without a full header, or a negative count, is left untouched.
    if (aList.fs_Len < kPLXDiffHeaderLength || aEntries < 0) {
        return;
    }
    char digits[16];
    // The modulo keeps the count to six digits, so 1234567 is written as "234567". Only the six
    // digits are copied; snprintf's terminating NUL is not.
    std::snprintf(digits, sizeof digits, "%06d", aEntries % 1000000);
    for (int n = 0; n < kPLXDiffCountWidth; ++n) {
        aList.fs_Str[kPLXDiffCountOffset + n] = digits[n];
    }
}

void PLXAppendDiffChanged(FastStringA& aList, int aPosition, std::string_view aRecord) {
    AppendPosition(aList, aPosition, '=');
    aList.Append(aRecord);
}

void PLXAppendDiffStatus(FastStringA& aList, int aPosition, std::string_view aRecord) {
    AppendPosition(aList, aPosition, '*');
    // Only the record's two status digits are sent here, so a separate CR LF is needed. Changed
    // and added entries append the whole record, which already ends in CR LF.
    aList.Append(aRecord.substr(0, kPLXItemV1StatusLength));
    aList.Append(kCRLF);
}

void PLXAppendDiffRemoved(FastStringA& aList, int aPosition, int aCount) {
    AppendPosition(aList, aPosition, '-');
    aList.Append(std::to_string(aCount));
    aList.Append(kCRLF);
}

void PLXAppendDiffAdded(FastStringA& aList, int aPosition, std::string_view aRecord) {
    AppendPosition(aList, aPosition, '+');
    aList.Append(aRecord);
}

} // namespace plx
