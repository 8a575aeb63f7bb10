// Readers of the client-list records.
#include "pcl_records.h"

#include "pcl_wire.h"

namespace plx {

namespace {

// Hard limit of one field; longer ones are taken as a corrupted stream.
constexpr std::uint64_t kMaxFieldBytes = 65536;

// Maps a field tag to the member field it fills. An unknown tag gets nullptr, so its bytes are
// read past and dropped rather than treated as an error.
std::string* FieldOf(TPLXClientMember& aMember, char aTag) {
    switch (aTag) {
    case '5':
        return &aMember.Country;
    case '6':
        return &aMember.City;
    case '3':
        return &aMember.BandChannel;
    case '2':
        return &aMember.Callsign;
    case '8':
        return &aMember.Id;
    case '4':
        return &aMember.Description;
    default:
        return nullptr;
    }
}

} // namespace

// Id and Status are deliberately left out. Id is what members are matched by, and status changes
// are reported as a separate kind of change.
bool TPLXClientMember::SameShownData(const TPLXClientMember& aOther) const {
    return Country == aOther.Country && City == aOther.City && BandChannel == aOther.BandChannel &&
           Callsign == aOther.Callsign && Description == aOther.Description;
}

TPLXRecordRead PLXReadRecordV1(std::string_view aBytes, std::size_t& aPos,
                               TPLXClientMember& aMember, std::string& aError) {
    // The reader works on a local position and a local member, and writes them back to aPos and
    // aMember only on rr_Ok. After rr_NeedMore or rr_Bad the caller's position and member are
    // unchanged, so the same record can be read again once more bytes have arrived.
    std::size_t pos = aPos;
    if (pos + 2 > aBytes.size()) {
        return TPLXRecordRead::rr_NeedMore;
    }
    const int hi = PLXHexDigitValue(aBytes[pos]);
    const int lo = PLXHexDigitValue(aBytes[pos + 1]);
    if (hi < 0 || lo < 0) {
        aError = "record status is not hexadecimal";
        return TPLXRecordRead::rr_Bad;
    }
    TPLXClientMember member;
    // The two digits form one byte. For example, "8A" gives 0x8A, which sets cms_Utf8, type 0 and
    // visibility 2.
    member.Status = static_cast<std::uint32_t>(hi * 16 + lo);
    pos += 2;
    while (true) {
        if (pos + 2 > aBytes.size()) {
            return TPLXRecordRead::rr_NeedMore;
        }
        // CR LF where a tag would start ends the record. "00\r\n" is therefore a valid member with
        // status 0 and all fields empty.
        if (aBytes[pos] == '\r' && aBytes[pos + 1] == '\n') {
            aPos = pos + 2;
            aMember = std::move(member);
            return TPLXRecordRead::rr_Ok;
        }
        const char tag = aBytes[pos++];
        std::uint32_t len = 0;
        const TPLXHexLengthRead r = PLXTryReadHexLength(aBytes, pos, len);
        if (r == TPLXHexLengthRead::hlr_NeedMore) {
            return TPLXRecordRead::rr_NeedMore;
        }
        // The tag byte can be anything, so it is sanitized before it goes into the error text.
        // Because the length is capped at kMaxFieldBytes, pos + len cannot overflow.
        if (r == TPLXHexLengthRead::hlr_Bad || len > kMaxFieldBytes) {
            aError = std::string("record field '") + PLXSanitizeUtf8(std::string(1, tag)) +
                     "' has a bad length";
            return TPLXRecordRead::rr_Bad;
        }
        if (pos + len > aBytes.size()) {
            return TPLXRecordRead::rr_NeedMore;
        }
        std::string* field = FieldOf(member, tag);
        // If a tag appears twice, the later value wins.
        if (field != nullptr) {
            *field = std::string(aBytes.substr(pos, len));
        }
        pos += len;
    }
}

bool PLXParseRecordV0(std::string_view aLine, TPLXClientMember& aMember, std::string& aError) {
    const auto elements = PLXParseTagged(aLine);
    if (!elements) {
        aError = "version-0 record is malformed";
        return false;
    }
    const std::string s = PLXTaggedValue(*elements, "S").value_or("");
    const std::string m = PLXTaggedValue(*elements, "M").value_or("");
    const std::string cl = PLXTaggedValue(*elements, "CL").value_or("");
    // The status is a single digit from 0 to 8. Digits 5 to 8 stand for visibility 0 to 3 with
    // cms_ListenOnly set, so "7" gives 2 | 0x04 = 6.
    if (s.size() != 1 || s[0] < '0' || s[0] > '8') {
        aError = "version-0 record has a bad status";
        return false;
    }
    TPLXClientMember member;
    const int st = s[0] - '0';
    member.Status = st >= 5 ? (static_cast<std::uint32_t>(st - 5) | cms_ListenOnly)
                            : static_cast<std::uint32_t>(st);
    if (m == "1") {
        member.Status |= cms_Muted;
    }
    // The client type goes into bits 4 and 5: "2" gives 0x20. A missing or out-of-range CL is not
    // an error and leaves type 0. Version-0 records never set cms_Utf8.
    if (cl.size() == 1 && cl[0] >= '0' && cl[0] <= '3') {
        member.Status |= static_cast<std::uint32_t>(cl[0] - '0') << 4;
    }
    // Absent elements become empty strings instead of errors. Only S is required.
    member.Country = PLXTaggedValue(*elements, "NN").value_or("");
    member.City = PLXTaggedValue(*elements, "CT").value_or("");
    member.BandChannel = PLXTaggedValue(*elements, "BC").value_or("");
    member.Callsign = PLXTaggedValue(*elements, "ON").value_or("");
    member.Id = PLXTaggedValue(*elements, "ID").value_or("");
    member.Description = PLXTaggedValue(*elements, "DS").value_or("");
    aMember = std::move(member);
    return true;
}

} // namespace plx
