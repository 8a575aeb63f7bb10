// The login line a client sends: "CT:" and the tagged connect string, with
// the extension flags and the optional UTF-8 part.
//
// Pure data and functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace plx {

class TPLXClientCharset;

// Client-list format asked for in the two low extension flag bits.
enum TPLXProtoListFormat : std::uint32_t {
    fplf_PLX = 0,    // full lists
    fplf_NOLIST = 1, // no lists
    fplf_COUNT = 2,  // only the member count
    fplf_DIFF = 3,   // difference lists
};

// What the operator tells about the station; texts are UTF-8.
struct TPLXClientLogin {
    std::string EMail;
    std::string Password;
    std::string Callsign; // callsign and operator name
    std::string BandChannel = "PC Only";
    std::string City;
    // Servers without a default country refuse a login without one, so a
    // country is always sent unless the operator empties it; empty: left to
    // the server's default.
    std::string Country = "Unknown";
    std::string Description;
    std::string Network; // empty: left to the server's default
    std::string ClientVersion = "2014004";
    TPLXProtoListFormat ListFormat = fplf_PLX;
    bool Utf8 = true;             // send the UTF-8 part (flag 8)
    bool SoundAck = false;        // flag 4
    bool ShortFrames = false;     // flag 0x10
    bool SpeakerInfo = false;     // flag 0x80
    bool CacheList = false;       // flag 0x800
    std::uint32_t ExtraFlags = 0; // further flags, OR-ed in as they are
};

// Client type digit of a band/channel text: "0" crosslink, "1" gateway, "2" PC.
char PLXClientTypeDigit(const std::string& aBandChannel);

// The extension flags (the "CEF" value) the login asks for.
std::uint32_t PLXRequestedExtFlags(const TPLXClientLogin& aLogin);

// The UTF-8 part ("U8TF" value) of the login.
std::string PLXBuildUtf8Part(const TPLXClientLogin& aLogin);

// The whole first line: "CT:" + the tagged fields + a line feed. ANSI fields
// go through aCharset.
std::string PLXBuildConnectString(const TPLXClientLogin& aLogin, TPLXClientCharset& aCharset);

} // namespace plx
