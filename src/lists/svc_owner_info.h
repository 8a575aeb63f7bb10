// The owner file: the server owner's callsign as last seen, one line
// "CALLSIGN|" ANSI callsign in hex "|" UTF-8 callsign in hex.
//
// Pure data and text functions; safe from any thread. The service keeps the
// values and reads and writes the file on its thread.
#pragma once

#include <string>
#include <string_view>

#include "lists/svc_data_lines.h"

namespace plx {

struct TPLXSVCOwnerInfo {
    std::string CallsignOpnameANSI;
    std::string CallsignOpnameUTF8;

    bool operator==(const TPLXSVCOwnerInfo&) const = default;
};

// The owner file line, CR LF included.
std::string PLXOwnerFileLine(const TPLXSVCOwnerInfo& aInfo);

// What the owner file held.
struct TPLXOwnerFileRead {
    bool Found = false; // a valid line was read (the last one counts)
    TPLXSVCOwnerInfo Info;
    bool Changed = false; // an invalid line was dropped: rewrite the file
    bool Missing = false;
    TPLXDataFileIssues Issues;
};

// Reads the owner file block by block; a file that cannot be read or holds
// more than aSizeLimit bytes raises EPLXFileError prefixed "ReadOwnerInfo: ".
TPLXOwnerFileRead ReadOwnerInfo(const std::string& aFileName,
                                std::uint64_t aSizeLimit = kPLXDataFileSizeLimit);
TPLXOwnerFileRead ParseOwnerText(std::string_view aContent, const std::string& aFileName);

} // namespace plx
