// Sample records and helpers shared by the moderation list tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lists/svc_admins_list.h"
#include "lists/svc_client_details.h"
#include "lists/svc_muteblock_list.h"
#include "lists/svc_rights_list.h"
#include "protocol/client_id.h"

namespace plx::test {

inline constexpr std::int64_t kNow = 1700000000;

inline std::string IdOf(std::string_view aEMail) {
    return MakeClientIdFromEMail(aEMail);
}

// An online client with ANSI details and, when aUtf8, UTF-8 ones.
inline TPLXClientDetails ClientNamed(std::string_view aEMail, std::string_view aCallsign,
                                     bool aUtf8 = false) {
    TPLXClientDetails c;
    c.CliHashA = IdOf(aEMail);
    c.EMailA = std::string(aEMail);
    c.EMailSort = c.EMailA;
    c.CountryANSI = "DE";
    c.CityCityPartANSI = "Berlin";
    c.BandChannelANSI = "PC Only";
    c.CallsignOpnameANSI = std::string(aCallsign);
    c.ClientType = 2;
    c.UTF8 = aUtf8;
    if (aUtf8) {
        c.CountryUTF8 = "Deutschland";
        c.CityCityPartUTF8 = "M\xC3\xBCnchen";
        c.BandChannelUTF8 = "PC Only";
        c.CallsignOpnameUTF8 = std::string(aCallsign) + " \xC3\x9C";
    }
    return c;
}

inline TPLXMuteBlockIssuer AdminNamed(std::string_view aEMail, std::uint8_t aPrivilege = 1) {
    return {"ADM", "ADM\xC3\xA9", IdOf(aEMail), aPrivilege};
}

// Mute data of a client made by an administrator at aReg for aTime seconds.
inline TPLXSVCMuteBlockData MuteOf(std::string_view aEMail, std::int64_t aReg,
                                   std::int32_t aTime = 0, bool aUtf8 = false) {
    TPLXSVCMuteBlock entry("Net", {});
    entry.SetFromContext(ClientNamed(aEMail, "CALL", aUtf8), AdminNamed("admin@x"), aReg, aTime);
    return entry.Data();
}

// The first network names used by the tests: "Alpha", "Beta".
inline TPLXKnownNetworks TwoNetworks() {
    TPLXKnownNetworks networks;
    networks.NamesUTF8 = {"Alpha", "Beta"};
    return networks;
}

// The file lines of a list as one text.
template <typename TList> std::string LinesOf(const TList& aList) {
    std::vector<std::string> lines;
    aList.AppendFileLines(lines);
    std::string text;
    for (const std::string& line : lines)
        text += line;
    return text;
}

} // namespace plx::test
