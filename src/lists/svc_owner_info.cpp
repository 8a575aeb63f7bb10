// The owner file: line, parser and reader.
#include "lists/svc_owner_info.h"

#include "lists/svc_data_read.h"

namespace plx {

namespace {

constexpr std::size_t kOwnerMaxFields = 8;
constexpr std::string_view kOwnerKey = "CALLSIGN";

// One owner line; false with rReason when it is not a valid callsign line.
bool ParseOwnerLine(std::string_view aLine, TPLXSVCOwnerInfo& rInfo, std::string& rReason) {
    const auto fields = PLXSplitDataFields(aLine, kOwnerMaxFields);
    const std::string_view key = PLXFieldAt(fields, 0);
    if (!PLXIsValidUtf8(key) || PLXUpperAscii(key) != kOwnerKey) {
        rReason = "not a CALLSIGN line";
        return false;
    }
    TPLXSVCOwnerInfo info;
    if (!PLXReadHexField(fields, 1, info.CallsignOpnameANSI, rReason) ||
        !PLXReadHexField(fields, 2, info.CallsignOpnameUTF8, rReason))
        return false;
    rInfo = std::move(info);
    return true;
}

} // namespace

std::string PLXOwnerFileLine(const TPLXSVCOwnerInfo& aInfo) {
    std::string line(kOwnerKey);
    line += '|';
    line += PLXHexEncode(aInfo.CallsignOpnameANSI);
    line += '|';
    line += PLXHexEncode(aInfo.CallsignOpnameUTF8);
    line += "\r\n";
    return line;
}

TPLXOwnerFileRead ParseOwnerText(std::string_view aContent, const std::string& aFileName) {
    TPLXOwnerFileRead read;
    for (const TPLXDataLine& line : PLXSplitDataLines(aContent, aFileName, read.Issues)) {
        std::string reason;
        if (ParseOwnerLine(line.Text, read.Info, reason)) {
            read.Found = true;
            continue;
        }
        read.Issues.push_back({aFileName, line.Number, reason, true});
    }
    read.Changed = !read.Issues.empty();
    return read;
}

TPLXOwnerFileRead ReadOwnerInfo(const std::string& aFileName) {
    bool missing = false;
    const std::string content = PLXReadDataFile(aFileName, "ReadOwnerInfo: ", missing);
    TPLXOwnerFileRead read = ParseOwnerText(content, aFileName);
    read.Missing = missing;
    return read;
}

} // namespace plx
