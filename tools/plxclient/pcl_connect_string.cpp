// Builds the client's login line.
#include "pcl_connect_string.h"

#include "pcl_charset.h"
#include "pcl_wire.h"

namespace plx {

namespace {

// A sub-field is its code character followed by PLXHexLengthField of the value, which is kept as
// UTF-8 rather than converted.
std::string Utf8SubField(char aCode, const std::string& aValue) {
    return std::string(1, aCode) + PLXHexLengthField(aValue);
}

// Every field that sends the band uses this, so an empty band is sent as "PC Only" consistently
// and matches the client type digit.
std::string BandOrPcOnly(const std::string& aBand) {
    return aBand.empty() ? std::string("PC Only") : aBand;
}

} // namespace

// Example: "" and "PC Only" give '2', "Crosslink" gives '0', and any other band gives '1'.
char PLXClientTypeDigit(const std::string& aBandChannel) {
    const std::string band = BandOrPcOnly(aBandChannel);
    if (band == "Crosslink") {
        return '0';
    }
    if (band == "PC Only") {
        return '2';
    }
    return '1';
}

std::uint32_t PLXRequestedExtFlags(const TPLXClientLogin& aLogin) {
    // ListFormat's bits are merged with ExtraFlags before the option bits. For example, SoundAck
    // plus Utf8 with nothing else gives 0x4 | 0x8 = 12.
    std::uint32_t flags = aLogin.ExtraFlags | static_cast<std::uint32_t>(aLogin.ListFormat);
    if (aLogin.SoundAck) {
        flags |= 0x4;
    }
    if (aLogin.Utf8) {
        flags |= 0x8;
    }
    if (aLogin.ShortFrames) {
        flags |= 0x10;
    }
    if (aLogin.SpeakerInfo) {
        flags |= 0x80;
    }
    if (aLogin.CacheList) {
        flags |= 0x800;
    }
    return flags;
}

std::string PLXBuildUtf8Part(const TPLXClientLogin& aLogin) {
    // Starts with the client type digit. Fields 0, 1, 2, 3 and 6 are always present, while 4, 5
    // and 7 follow only when non-empty, so they come after field 6.
    std::string part(1, PLXClientTypeDigit(aLogin.BandChannel));
    part += Utf8SubField('0', aLogin.EMail);
    part += Utf8SubField('1', aLogin.Password);
    part += Utf8SubField('2', aLogin.Callsign);
    part += Utf8SubField('3', BandOrPcOnly(aLogin.BandChannel));
    part += Utf8SubField('6', aLogin.City);
    if (!aLogin.Description.empty()) {
        part += Utf8SubField('4', aLogin.Description);
    }
    if (!aLogin.Country.empty()) {
        part += Utf8SubField('5', aLogin.Country);
    }
    if (!aLogin.Network.empty()) {
        part += Utf8SubField('7', aLogin.Network);
    }
    return part;
}

std::string PLXBuildConnectString(const TPLXClientLogin& aLogin, TPLXClientCharset& aCharset) {
    // Each text value is converted to the network charset, so a character it lacks becomes "?".
    // The U8TF part added at the end carries the UTF-8 originals.
    std::string line = "CT:";
    line += PLXTagged("VX", aLogin.ClientVersion);
    line += PLXTagged("EA", aCharset.FromUtf8(aLogin.EMail));
    line += PLXTagged("PW", aCharset.FromUtf8(aLogin.Password));
    line += PLXTagged("ON", aCharset.FromUtf8(aLogin.Callsign));
    line += PLXTagged("BC", aCharset.FromUtf8(BandOrPcOnly(aLogin.BandChannel)));
    line += PLXTagged("CT", aCharset.FromUtf8(aLogin.City));
    if (!aLogin.Country.empty()) {
        line += PLXTagged("NN", aCharset.FromUtf8(aLogin.Country));
    }
    if (!aLogin.Network.empty()) {
        line += PLXTagged("NT", aCharset.FromUtf8(aLogin.Network));
    }
    if (!aLogin.Description.empty()) {
        line += PLXTagged("DS", aCharset.FromUtf8(aLogin.Description));
    }
    const std::uint32_t flags = PLXRequestedExtFlags(aLogin);
    // CEF is omitted when no flag bit is set.
    if (flags != 0) {
        line += PLXTagged("CEF", std::to_string(flags));
    }
    line += PLXTagged("CL", std::string(1, PLXClientTypeDigit(aLogin.BandChannel)));
    if (aLogin.Utf8) {
        line += PLXTagged("U8TF", PLXBuildUtf8Part(aLogin));
    }
    // The line ends in a bare LF, not CR LF.
    line += "\n";
    return line;
}

} // namespace plx
