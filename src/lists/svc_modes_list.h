// Modes: per network the two switches that make its rights list count,
// connect-only-listed and talk-only-marked. The modes file holds one line per
// network with a switch on: name "|" connect-only-listed "|" talk-only-marked.
//
// Pure data and text functions; safe from any thread. The service reads the
// file on its thread, the network keeps its switches on the timer thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lists/svc_data_lines.h"

namespace plx {

struct TPLXSVCModesData {
    bool md_ConnectOnlyListed = false;
    bool md_TalkOnlyMarked = false;

    bool AnyOn() const { return md_ConnectOnlyListed || md_TalkOnlyMarked; }
    bool operator==(const TPLXSVCModesData&) const = default;
};

struct TPLXSVCModesRecord {
    std::string mr_NetworkNameUTF8;
    TPLXSVCModesData mr_Data;
    int rec_Line = 0; // line number in the file, for reports
};
using TPLXSVCModesRecordArray = std::vector<TPLXSVCModesRecord>;

// What to do with a second record for the same network.
enum class TPLXSecondRecord : std::uint8_t {
    sr_KeepLast,  // the later record replaces the earlier
    sr_KeepFirst, // the later record is dropped
};

// The file line of a network's modes ("name|1|0" CR LF), empty when both
// switches are off.
std::string PLXModesFileLine(std::string_view aNetworkNameUTF8, const TPLXSVCModesData& aData);
// The modes message sent to owners: 0x0A, "2" CR LF, then "1" or "0" and CR LF
// for each switch. The same for both list versions.
std::string PLXModesMessage(const TPLXSVCModesData& aData);
inline constexpr char kPLXListModes = 0x0A;

// Parses one modes line. False with rReason when dropped (both switches off,
// a missing or invalid field); rRepaired when a switch was not written "0" or
// "1".
bool ParseModesFileLine(std::string_view aLine, TPLXSVCModesRecord& rRecord, std::string& rReason,
                        bool& rRepaired);

// Reads the modes file (see ReadMutesBlocksList); errors are prefixed
// "ReadModesList: ".
TPLXDataFileRead<TPLXSVCModesRecord>
ReadModesList(const std::string& aFileName, std::uint64_t aSizeLimit = kPLXDataFileSizeLimit);
TPLXDataFileRead<TPLXSVCModesRecord> ParseModesText(std::string_view aContent,
                                                    const std::string& aFileName);

// The modes of each known network (network index order; none when the file
// has no line for it). Unknown networks and second records are reported and
// set Changed; aSecond decides which of two records counts.
std::vector<std::optional<TPLXSVCModesData>>
GroupModesRecords(TPLXDataFileRead<TPLXSVCModesRecord>& rRead, const TPLXKnownNetworks& aNetworks,
                  TPLXSecondRecord aSecond = TPLXSecondRecord::sr_KeepLast);

} // namespace plx
