// The owner file: line, parser and reader.
#include "lists/svc_owner_info.h"

#include "lists/svc_data_read.h"

namespace plx {

namespace {

// This is the split limit. Only fields 0 to 2 (key, ANSI hex, UTF-8 hex) are read, so any further
// fields on a line are not looked at.
constexpr std::size_t kOwnerMaxFields = 8;
constexpr std::string_view kOwnerKey = "CALLSIGN";

// One owner line; false with rReason when it is not a valid callsign line.
bool ParseOwnerLine(std::string_view aLine, TPLXSVCOwnerInfo& rInfo, std::string& rReason) {
    const auto fields = PLXSplitDataFields(aLine, kOwnerMaxFields);
    const std::string_view key = PLXFieldAt(fields, 0);
    // The key is compared after upper-casing ASCII letters, so "callsign|..." is accepted too.
    if (!PLXIsValidUtf8(key) || PLXUpperAscii(key) != kOwnerKey) {
        rReason = "not a CALLSIGN line";
        return false;
    }
    // Parses into a local value, so a line with a bad hex field leaves rInfo holding the last good
    // line.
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
    line += PLXHexBytes(aInfo.CallsignOpnameANSI);
    line += '|';
    line += PLXHexBytes(aInfo.CallsignOpnameUTF8);
    line += "\r\n";
    return line;
}

namespace {

// Reads the owner lines aFeed(cutter) feeds to the cutter it is given.
template <typename FFeed>
TPLXOwnerFileRead ReadOwnerLines(const std::string& aFileName, FFeed&& aFeed) {
    TPLXOwnerFileRead read;
    TPLXDataLineCutter cutter(aFileName, false, read.Issues, [&](const TPLXDataLine& aLine) {
        std::string reason;
        // Every valid line overwrites read.Info, so the last valid line in the file counts. Every
        // invalid line adds one issue.
        if (ParseOwnerLine(aLine.Text, read.Info, reason)) {
            read.Found = true;
            return;
        }
        read.Issues.Add({aFileName, aLine.Number, reason, true});
    });
    aFeed(cutter);
    // Any dropped line marks the file for rewriting, so the invalid lines disappear on the next
    // write.
    read.Changed = !read.Issues.empty();
    return read;
}

} // namespace

TPLXOwnerFileRead ParseOwnerText(std::string_view aContent, const std::string& aFileName) {
    return ReadOwnerLines(
        aFileName, [aContent](TPLXDataLineCutter& rCutter) { rCutter.Feed(aContent, true); });
}

TPLXOwnerFileRead ReadOwnerInfo(const std::string& aFileName, std::uint64_t aSizeLimit) {
    bool missing = false;
    TPLXOwnerFileRead read = ReadOwnerLines(aFileName, [&](TPLXDataLineCutter& rCutter) {
        // PLXReadDataFilePieces sets missing when the file does not exist. Found then stays false
        // and no issues are added.
        PLXReadDataFilePieces(aFileName, "ReadOwnerInfo: ", aSizeLimit, missing,
                              [&rCutter](std::string_view aPiece) { rCutter.Feed(aPiece); });
        // The closing empty feed lets the cutter pass on a last line that has no CR LF.
        rCutter.Feed({}, true);
    });
    read.Missing = missing;
    return read;
}

} // namespace plx
