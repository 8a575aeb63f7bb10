// Notices: per network a text (in the network's charset and in UTF-8) that
// clients are shown. The notices file holds one line per network with a
// notice: name "|" charset text in hex "|" UTF-8 text in hex.
//
// Pure data and text functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lists/svc_data_lines.h"
#include "lists/svc_modes_list.h"

namespace plx {

struct TPLXSVCNoticeData {
    std::string nod_NoticeANSI; // in the network's charset
    std::string nod_NoticeUTF8;

    bool Empty() const { return nod_NoticeANSI.empty() && nod_NoticeUTF8.empty(); }
    bool operator==(const TPLXSVCNoticeData&) const = default;
};

struct TPLXSVCNoticeRecord {
    std::string nor_NetworkNameUTF8;
    TPLXSVCNoticeData nor_Data;
    int rec_Line = 0; // line number in the file, for reports
};

// The file line of a network's notice, empty when the notice is empty.
std::string PLXNoticeFileLine(std::string_view aNetworkNameUTF8, const TPLXSVCNoticeData& aData);
// The notice messages: version 0 is 0x0B, "1" CR LF, the charset text, CR LF;
// version 1 is 0x8A, "1" CR LF, the UTF-8 text, CR LF, or the version-0 form
// when there is no UTF-8 text.
std::string PLXNoticeMessageV0(const TPLXSVCNoticeData& aData);
std::string PLXNoticeMessageV1U(const TPLXSVCNoticeData& aData);
inline constexpr char kPLXListNoticeV0 = 0x0B;
inline constexpr char kPLXListNoticeV1 = static_cast<char>(0x8A);

// Both texts trimmed of bytes below 33 at both ends (how a notice is set).
TPLXSVCNoticeData PLXTrimNotice(const TPLXSVCNoticeData& aData);

bool ParseNoticeFileLine(std::string_view aLine, TPLXSVCNoticeRecord& rRecord,
                         std::string& rReason);

// Reads the notices file (see ReadMutesBlocksList); errors are prefixed
// "ReadNoticesList: ".
TPLXDataFileRead<TPLXSVCNoticeRecord>
ReadNoticesList(const std::string& aFileName, std::uint64_t aSizeLimit = kPLXDataFileSizeLimit);
TPLXDataFileRead<TPLXSVCNoticeRecord> ParseNoticesText(std::string_view aContent,
                                                       const std::string& aFileName);

// The notice of each known network (network index order; none without a
// line). Unknown networks and second records are reported and set Changed.
std::vector<std::optional<TPLXSVCNoticeData>>
GroupNoticeRecords(TPLXDataFileRead<TPLXSVCNoticeRecord>& rRead, const TPLXKnownNetworks& aNetworks,
                   TPLXSecondRecord aSecond = TPLXSecondRecord::sr_KeepFirst);

} // namespace plx
