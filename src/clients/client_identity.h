// The client's identity: what its connect string says about it.
//
// A plain value record. The handshake fills it once (from the checked connect
// string) on the serving worker's thread before the client is handed to a
// network; from then on everybody reads it through the context's Identity()
// and nobody changes it. A context that never goes through a handshake (the
// parrot, a test fixture) fills it itself before the context is shared.
//
// The texts come in the forms the clients and the managers use: ANSI bytes,
// their UTF-16 conversion (A2), the UTF-8 text as received and its UTF-16
// conversion (UCS2). The *Sort forms are the keys of the network's duplicate
// indexes.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/connect_string.h"
#include "protocol/server_enums.h"

namespace plx {

// The value a context reports as its own version at creation.
inline constexpr std::int32_t kPLXActLikeServerVersion = 2014004;

struct TPLXClientIdentity {
    TPLXClientType ClientType = clt_PC;
    std::int32_t CliVersion = 0;
    std::int32_t LastClientVersion = kPLXActLikeServerVersion;
    // What the client asked for: protocol variants and extensions.
    std::uint32_t ProtocolFlags = 0;
    std::uint32_t RequestExtFlags = 0;
    // The client sent the UTF-8 part of the connect string.
    bool CliUtf8 = false;

    std::string CliHashA; // client ID

    std::string EMailANSI, EMailSort, EMailUTF8;
    std::u16string EMailA2, EMailUCS2;
    std::string PasswordANSI, PasswordUTF8;
    std::u16string PasswordA2, PasswordUCS2;
    std::string CallsignOpnameANSI, CallsignOpnameANSISort, CallsignOpnameUTF8;
    std::u16string CallsignOpnameA2, CallsignOpnameUCS2;
    std::string BandChannelANSI, BandChannelUTF8;
    std::u16string BandChannelA2, BandChannelUCS2;
    std::string CityCityPartANSI, CityCityPartUTF8;
    std::u16string CityCityPartA2, CityCityPartUCS2;
    std::string CountryANSI, CountryUTF8;
    std::u16string CountryA2, CountryUCS2;
    std::string DescriptionANSI, DescriptionUTF8;
    std::u16string DescriptionA2, DescriptionUCS2;
    std::string WishedNetworkA, WishedNetworkUTF8;
    std::u16string WishedNetworkA2, WishedNetworkUCS2;
    // The key the system managers know the client by: callsign + " " +
    // e-mail, ANSI and UTF-8 (empty without UTF-8).
    std::string ManagerUKeyANSI, ManagerUKeyUTF8;
};

// The identity the connect-string check decided.
TPLXClientIdentity PLXClientIdentityOf(const TPLXConnectStrResult& aResult);

// A text of the identity as UTF-8 for display: the UTF-8 part of the connect
// string when the client sent one (aUcs2), else the 8-bit part (aA2).
std::string PLXIdentityTextUtf8(const std::u16string& aUcs2, const std::u16string& aA2);
// The callsign and operator name as UTF-8 for display.
std::string PLXIdentityCallsignUtf8(const TPLXClientIdentity& aIdentity);

} // namespace plx
