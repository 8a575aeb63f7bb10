// Modes: the file line, the message, the parser and the reader.
#include "lists/svc_modes_list.h"

#include "lists/svc_data_read.h"

namespace plx {

namespace {

// Each modes line has three fields: the network name and two switches. PLXSplitDataFields is asked
// for this many, and a line with fewer is dropped.
constexpr std::size_t kModesFields = 3;

// A switch field: a decimal integer, on when not 0; any text but "0" and "1"
// is repaired.
bool ReadSwitch(std::string_view aField, bool& rOn, std::string& rReason, bool& rRepaired) {
    // Any decimal value is accepted and counts as on unless it is 0. For example "2" sets rOn and
    // returns true, while "x" fails to parse and drops the line.
    std::int32_t value = 0;
    if (!PLXParseDecimal32(aField, value)) {
        rReason = "invalid switch \"" + std::string(aField) + "\"";
        return false;
    }
    rOn = value != 0;
    // Only the exact texts "0" and "1" count as well written. "01" or "5" still parse, but they
    // mark the line repaired, and the next write puts them back as "1".
    if (aField != "0" && aField != "1") {
        rReason = "switch \"" + std::string(aField) + "\" rewritten";
        rRepaired = true;
    }
    return true;
}

// Wraps ParseModesFileLine in a lambda so both readers below can take it as their line-parser
// callable.
auto ModesLineParser() {
    return [](std::string_view aLine, TPLXSVCModesRecord& rRecord, std::string& rReason,
              bool& rRepaired) { return ParseModesFileLine(aLine, rRecord, rReason, rRepaired); };
}

} // namespace

std::string PLXModesFileLine(std::string_view aNetworkNameUTF8, const TPLXSVCModesData& aData) {
    // A network with both switches off gets no file line. This matches ParseModesFileLine, which
    // drops such a line, so writing and reading agree.
    if (!aData.AnyOn())
        return {};
    std::string line(aNetworkNameUTF8);
    line += aData.md_ConnectOnlyListed ? "|1" : "|0";
    line += aData.md_TalkOnlyMarked ? "|1" : "|0";
    line += "\r\n";
    return line;
}

std::string PLXModesMessage(const TPLXSVCModesData& aData) {
    // The head carries the field count 2, followed by one "1" or "0" line per switch.
    std::string out = PLXListMessageHead(kPLXListModes, 2);
    out += aData.md_ConnectOnlyListed ? "1\r\n" : "0\r\n";
    out += aData.md_TalkOnlyMarked ? "1\r\n" : "0\r\n";
    return out;
}

bool ParseModesFileLine(std::string_view aLine, TPLXSVCModesRecord& rRecord, std::string& rReason,
                        bool& rRepaired) {
    const auto fields = PLXSplitDataFields(aLine, kModesFields);
    if (fields.size() < kModesFields) {
        rReason = "fewer than 3 fields";
        return false;
    }
    TPLXSVCModesData& data = rRecord.mr_Data;
    // Checks run in order and stop at the first failure, so rReason names the field that failed.
    // When both switches are repaired, the second switch's reason replaces the first.
    if (!PLXReadNetworkNameField(fields, 0, rRecord.mr_NetworkNameUTF8, rReason) ||
        !ReadSwitch(fields[1], data.md_ConnectOnlyListed, rReason, rRepaired) ||
        !ReadSwitch(fields[2], data.md_TalkOnlyMarked, rReason, rRepaired))
        return false;
    // A line whose fields are all valid is still dropped when both switches are off, because such
    // a network has no modes line at all.
    if (!data.AnyOn()) {
        rReason = "both switches off";
        return false;
    }
    return true;
}

namespace {

const std::string& NetworkOf(const TPLXSVCModesRecord& aRecord) {
    return aRecord.mr_NetworkNameUTF8;
}

// Modes records are folded by network name only, since each network has at most one modes line.
constexpr TPLXRecordFold<TPLXSVCModesRecord> kFold{NetworkOf};

} // namespace

TPLXDataFileRead<TPLXSVCModesRecord> ParseModesText(std::string_view aContent,
                                                    const std::string& aFileName) {
    return PLXParseDataText(aContent, aFileName, true, kFold, ModesLineParser());
}

TPLXDataFileRead<TPLXSVCModesRecord> ReadModesList(const std::string& aFileName,
                                                   std::uint64_t aSizeLimit) {
    return PLXReadDataText(aFileName, "ReadModesList: ", true, aSizeLimit, kFold,
                           ModesLineParser());
}

std::vector<std::optional<TPLXSVCModesData>>
GroupModesRecords(TPLXDataFileRead<TPLXSVCModesRecord>& rRead, const TPLXKnownNetworks& aNetworks,
                  TPLXSecondRecord aSecond) {
    // aSecond becomes the keep-first flag. With sr_KeepLast the later record for a network wins;
    // with sr_KeepFirst the later record is dropped.
    return PLXGroupSingles<TPLXSVCModesData>(
        rRead, aNetworks, aSecond == TPLXSecondRecord::sr_KeepFirst, kFold,
        [](const TPLXSVCModesRecord& aRecord) { return aRecord.mr_Data; });
}

} // namespace plx
