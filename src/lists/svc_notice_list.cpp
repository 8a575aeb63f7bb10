// Notices: the file line, the messages, the parser and the reader.
#include "lists/svc_notice_list.h"

#include "lists/svc_data_read.h"

namespace plx {

namespace {

// A notice line has three fields: network name, the charset text in hex and the UTF-8 text in hex.
constexpr std::size_t kNoticeFields = 3;

// A notice message always carries one record, so the head is built with a count of 1; the text
// follows it, closed by CR LF.
std::string NoticeMessage(char aType, std::string_view aText) {
    std::string out = PLXListMessageHead(aType, 1);
    out += aText;
    out += "\r\n";
    return out;
}

// Adapts ParseNoticeFileLine to the four-argument parser that the shared reader calls. The
// repaired flag is left untouched because a notice line is either accepted or rejected.
auto NoticeLineParser() {
    return [](std::string_view aLine, TPLXSVCNoticeRecord& rRecord, std::string& rReason, bool&) {
        return ParseNoticeFileLine(aLine, rRecord, rReason);
    };
}

} // namespace

std::string PLXNoticeFileLine(std::string_view aNetworkNameUTF8, const TPLXSVCNoticeData& aData) {
    // An empty notice writes no line, which matches the parser's rejection of a line whose two
    // texts are both empty.
    if (aData.Empty())
        return {};
    std::string line(aNetworkNameUTF8);
    line += '|';
    // Both texts are written as hex, so a "|" or a CR LF inside a notice cannot split the line.
    line += PLXHexBytes(aData.nod_NoticeANSI);
    line += '|';
    line += PLXHexBytes(aData.nod_NoticeUTF8);
    line += "\r\n";
    return line;
}

std::string PLXNoticeMessageV0(const TPLXSVCNoticeData& aData) {
    return NoticeMessage(kPLXListNoticeV0, aData.nod_NoticeANSI);
}

std::string PLXNoticeMessageV1U(const TPLXSVCNoticeData& aData) {
    // Falls back to the charset form, so a notice set without UTF-8 text still reaches version-1
    // clients.
    if (aData.nod_NoticeUTF8.empty())
        return PLXNoticeMessageV0(aData);
    return NoticeMessage(kPLXListNoticeV1, aData.nod_NoticeUTF8);
}

TPLXSVCNoticeData PLXTrimNotice(const TPLXSVCNoticeData& aData) {
    return {std::string(PLXTrimBlanks(aData.nod_NoticeANSI)),
            std::string(PLXTrimBlanks(aData.nod_NoticeUTF8))};
}

bool ParseNoticeFileLine(std::string_view aLine, TPLXSVCNoticeRecord& rRecord,
                         std::string& rReason) {
    const auto fields = PLXSplitDataFields(aLine, kNoticeFields);
    TPLXSVCNoticeData& data = rRecord.nor_Data;
    if (!PLXReadNetworkNameField(fields, 0, rRecord.nor_NetworkNameUTF8, rReason) ||
        !PLXReadHexField(fields, 1, data.nod_NoticeANSI, rReason) ||
        !PLXReadHexField(fields, 2, data.nod_NoticeUTF8, rReason))
        return false;
    // Only the UTF-8 text is checked. Bad UTF-8 rejects the whole line; it is not emptied as
    // rights details are.
    if (!PLXIsValidUtf8(data.nod_NoticeUTF8)) {
        rReason = "UTF-8 notice is not valid UTF-8";
        return false;
    }
    // Checked after decoding: a line whose two hex fields are both empty is dropped.
    if (data.Empty()) {
        rReason = "empty notice";
        return false;
    }
    return true;
}

namespace {

const std::string& NetworkOf(const TPLXSVCNoticeRecord& aRecord) {
    return aRecord.nor_NetworkNameUTF8;
}

// The fold names only the network, so records are grouped per network without any client key or
// registration time.
constexpr TPLXRecordFold<TPLXSVCNoticeRecord> kFold{NetworkOf};

} // namespace

TPLXDataFileRead<TPLXSVCNoticeRecord> ParseNoticesText(std::string_view aContent,
                                                       const std::string& aFileName) {
    return PLXParseDataText(aContent, aFileName, false, kFold, NoticeLineParser());
}

TPLXDataFileRead<TPLXSVCNoticeRecord> ReadNoticesList(const std::string& aFileName,
                                                      std::uint64_t aSizeLimit) {
    return PLXReadDataText(aFileName, "ReadNoticesList: ", false, aSizeLimit, kFold,
                           NoticeLineParser());
}

std::vector<std::optional<TPLXSVCNoticeData>>
GroupNoticeRecords(TPLXDataFileRead<TPLXSVCNoticeRecord>& rRead, const TPLXKnownNetworks& aNetworks,
                   TPLXSecondRecord aSecond) {
    // sr_KeepFirst becomes true, so the first record read for a network wins. Each record gives a
    // copy of its data.
    return PLXGroupSingles<TPLXSVCNoticeData>(
        rRead, aNetworks, aSecond == TPLXSecondRecord::sr_KeepFirst, kFold,
        [](const TPLXSVCNoticeRecord& aRecord) { return aRecord.nor_Data; });
}

} // namespace plx
