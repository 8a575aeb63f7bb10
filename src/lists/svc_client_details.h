// What the moderation lists keep of a client: its ID, e-mail address and the
// details it introduced itself with (ANSI and UTF-8 forms), as a plain value.
//
// The lists take this value instead of the client context itself, so they can
// be built, tested and read on any thread; the network fills it from an online
// client on the timer thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plx {

struct TPLXClientDetails {
    std::string CliHashA;  // client ID
    std::string EMailA;    // e-mail address as sent (ANSI)
    std::string EMailSort; // the e-mail's list key (padded to 4 bytes)
    std::string CountryANSI;
    std::string CityCityPartANSI;
    std::string BandChannelANSI;
    std::string CallsignOpnameANSI;
    std::string CountryUTF8;
    std::string CityCityPartUTF8;
    std::string BandChannelUTF8;
    std::string CallsignOpnameUTF8;
    std::uint8_t ClientType = 2; // crosslink 0, gateway 1, PC 2
    bool UTF8 = false;           // the client sent the UTF-8 forms
};

// Details of someone known only by client ID (an offline target): the ID,
// an unknown client type (PC) and no texts.
TPLXClientDetails PLXClientDetailsOfId(std::string_view aClientId);

} // namespace plx
