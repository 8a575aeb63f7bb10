// Text forms of the moderation entries (see svc_net_mod_records.h).
#include "networks/svc_net_mod_records.h"

#include "net/svc_context.h"
#include "net/svc_tagged_fields.h"
#include "networks/svc_client_lists.h"

namespace plx {

namespace {

// Builds the three text forms of each moderation entry, each ending in CRLF. The version 0 client
// form is a run of tagged elements. The version 1 client form is a UTF-8 flag digit and a second
// digit, followed by tag-and-hex-length fields. The data-file form is '|'-separated fields with
// texts in upper-case hex. Each Rebuild overwrites all three strings from the entry's current
// fields, so it must run again after any field changes. The helpers in the unnamed namespace serve
// the three Rebuild methods, and the moderation also uses PLXHexOfBytes and PLXEMailSortKey for
// list keys and file lines.
constexpr std::string_view kCRLF = "\r\n";

// One tag character, the value's hex length and the value.
void AppendTlv(std::string& rOut, char aTag, std::string_view aValue, bool aSkipEmpty) {
    // With aSkipEmpty set, an empty value writes nothing, not even the tag. Otherwise the tag is
    // written, followed by whatever PLXHexLengthField makes of the value, even an empty one.
    if (aSkipEmpty && aValue.empty()) {
        return;
    }
    rOut += aTag;
    rOut += PLXHexLengthField(aValue);
}

std::string RegTimeField(std::int64_t aTime) {
    // Zero or negative times (unknown) give an empty field between two '|' in the file form; 1700
    // gives "u1700".
    return aTime > 0 ? "u" + std::to_string(aTime) : std::string();
}

std::string Digit(int aValue) {
    // Yields the single character '0' + aValue, so the result is a decimal digit only for 0 to 9;
    // 3 gives "3".
    return std::string(1, static_cast<char>('0' + aValue));
}

// The file fields shared by every entry: "|" + each text in hex.
void AppendHexFields(std::string& rOut, std::initializer_list<std::string_view> aTexts) {
    // Each text gets its own leading '|', so an empty text still leaves an empty field and the
    // field count stays fixed.
    for (std::string_view text : aTexts) {
        rOut += '|';
        rOut += PLXHexOfBytes(text);
    }
}

// Details in the order country, city, band/channel, callsign; the UTF-8
// forms when the entry carries them.
struct TDetailView {
    std::string_view Country, City, Band, Call;
};

TDetailView ShownDetails(const TPLXModDetails& aD) {
    // Only the UTF8 flag chooses the set: for a UTF-8 entry, empty UTF-8 strings are shown empty
    // even when the ANSI forms hold text.
    if (aD.UTF8) {
        return {aD.CountryUTF8, aD.CityUTF8, aD.BandUTF8, aD.CallUTF8};
    }
    return {aD.CountryANSI, aD.CityANSI, aD.BandANSI, aD.CallANSI};
}

void AppendDetailsV1(std::string& rOut, const TPLXModDetails& aD, bool aSkipEmpty) {
    const TDetailView v = ShownDetails(aD);
    AppendTlv(rOut, '5', v.Country, aSkipEmpty);
    AppendTlv(rOut, '6', v.City, aSkipEmpty);
    AppendTlv(rOut, '3', v.Band, aSkipEmpty);
    AppendTlv(rOut, '2', v.Call, aSkipEmpty);
}

} // namespace

// Two digits per byte, high nibble first: "Az" gives "417A", and an empty text gives an empty
// string.
std::string PLXHexOfBytes(std::string_view aText) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(aText.size() * 2);
    for (unsigned char c : aText) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

std::string PLXEMailSortKey(std::string_view aEMail) {
    // Zero bytes are appended until the size is a multiple of four. A 5-byte address gets 3 (8
    // bytes), an 8-byte one gets none, and an empty address stays empty.
    std::string key(aEMail);
    while (key.size() % 4 != 0) {
        key.push_back('\0');
    }
    return key;
}

TPLXModDetails TPLXModDetails::FromContext(const TPLXSVCContext& aCtx) {
    TPLXModDetails d;
    d.CountryANSI = aCtx.f_CountryANSI;
    d.CityANSI = aCtx.f_CityCityPartANSI;
    d.BandANSI = aCtx.f_BandChannelANSI;
    d.CallANSI = aCtx.f_CallsignOpnameANSI;
    d.ClientType = static_cast<std::uint8_t>(aCtx.f_ClientType);
    d.UTF8 = aCtx.f_CliUtf8;
    // The UTF-8 forms are copied only for UTF-8 clients; otherwise they stay empty and the file
    // form writes them as empty hex fields.
    if (d.UTF8) {
        d.CountryUTF8 = aCtx.f_CountryUTF8;
        d.CityUTF8 = aCtx.f_CityCityPartUTF8;
        d.BandUTF8 = aCtx.f_BandChannelUTF8;
        d.CallUTF8 = aCtx.f_CallsignOpnameUTF8;
    }
    return d;
}

void TPLXModMuteBlock::Rebuild(std::string_view aNetworkNameUTF8) {
    const TPLXModDetails& d = Details;
    // Time 60 with RegUnixTime 1000 gives release "1060". A permanent entry (Time 0) gives an
    // empty string, which leaves out the RT and B fields below.
    const std::string release = Time >= 1 ? std::to_string(ReleaseUnixTime()) : std::string();
    ForClientV0.clear();
    PLXAppendTaggedElement(ForClientV0, "AI", ByAdminNameANSI);
    PLXAppendTaggedElement(ForClientV0, "NN", d.CountryANSI);
    PLXAppendTaggedElement(ForClientV0, "CT", d.CityANSI);
    PLXAppendTaggedElement(ForClientV0, "BC", d.BandANSI);
    PLXAppendTaggedElement(ForClientV0, "CM", Digit(d.ClientType));
    PLXAppendTaggedElement(ForClientV0, "ON", d.CallANSI);
    PLXAppendTaggedElement(ForClientV0, "ID", Key);
    if (!release.empty()) {
        PLXAppendTaggedElement(ForClientV0, "RT", release);
    }
    ForClientV0 += kCRLF;

    // Empty values are not skipped in this form, so every field keeps its tag. A RegUnixTime of 0
    // is still written as "0" under 'C'.
    ForClientV1 = Digit(d.UTF8 ? 1 : 0) + Digit(d.ClientType);
    AppendTlv(ForClientV1, '9', ByAdminNameANSI, false);
    if (d.UTF8) {
        AppendTlv(ForClientV1, 'A', ByAdminNameUTF8, false);
    }
    AppendDetailsV1(ForClientV1, d, false);
    AppendTlv(ForClientV1, '8', Key, false);
    AppendTlv(ForClientV1, 'C', std::to_string(RegUnixTime), false);
    if (!release.empty()) {
        AppendTlv(ForClientV1, 'B', release, false);
    }
    ForClientV1 += kCRLF;

    // File fields in order: network name, key, five ANSI texts in hex, client-type digit,
    // registration time, five UTF-8 texts in hex, issuer privilege digit, issuer ID, then the
    // duration (empty when permanent).
    ForFile = std::string(aNetworkNameUTF8) + "|" + Key;
    AppendHexFields(ForFile, {ByAdminNameANSI, d.CountryANSI, d.CityANSI, d.BandANSI, d.CallANSI});
    ForFile += "|" + Digit(d.ClientType) + "|" + RegTimeField(RegUnixTime);
    AppendHexFields(ForFile, {ByAdminNameUTF8, d.CountryUTF8, d.CityUTF8, d.BandUTF8, d.CallUTF8});
    ForFile += "|" + Digit(ByAdminPrivilege) + "|" + ByAdminId + "|" +
               (Time > 0 ? std::to_string(Time) : std::string());
    ForFile += kCRLF;
}

void TPLXModAdmin::Rebuild(std::string_view aNetworkNameUTF8) {
    const TPLXModDetails& d = Details;
    ForClientV0.clear();
    PLXAppendTaggedElement(ForClientV0, "NN", d.CountryANSI);
    PLXAppendTaggedElement(ForClientV0, "CT", d.CityANSI);
    PLXAppendTaggedElement(ForClientV0, "BC", d.BandANSI);
    PLXAppendTaggedElement(ForClientV0, "CM", Digit(d.ClientType));
    PLXAppendTaggedElement(ForClientV0, "ON", d.CallANSI);
    PLXAppendTaggedElement(ForClientV0, "ID", Key);
    ForClientV0 += kCRLF;

    ForClientV1 = Digit(d.UTF8 ? 1 : 0) + Digit(d.ClientType);
    // Unlike mute and block entries, empty details and an empty key are skipped here, so the
    // version 1 form carries only the fields that have text.
    AppendDetailsV1(ForClientV1, d, true);
    AppendTlv(ForClientV1, '8', Key, true);
    AppendTlv(ForClientV1, 'C', std::to_string(RegUnixTime), true);
    ForClientV1 += kCRLF;

    ForFile = std::string(aNetworkNameUTF8) + "|" + Key;
    AppendHexFields(ForFile, {d.CountryANSI, d.CityANSI, d.BandANSI, d.CallANSI});
    ForFile += "|" + Digit(d.ClientType) + "|" + RegTimeField(RegUnixTime);
    AppendHexFields(ForFile, {d.CountryUTF8, d.CityUTF8, d.BandUTF8, d.CallUTF8});
    ForFile += kCRLF;
}

void TPLXModAccess::Rebuild(std::string_view aNetworkNameUTF8) {
    const TPLXModDetails& d = Details;
    const std::string mark = Marked ? "0" : "1";
    ForClientV0.clear();
    PLXAppendTaggedElement(ForClientV0, "AI", mark);
    PLXAppendTaggedElement(ForClientV0, "NN", d.CountryANSI);
    PLXAppendTaggedElement(ForClientV0, "CT", d.CityANSI);
    PLXAppendTaggedElement(ForClientV0, "BC", d.BandANSI);
    PLXAppendTaggedElement(ForClientV0, "ON", d.CallANSI);
    PLXAppendTaggedElement(ForClientV0, "ID", EMailA);
    ForClientV0 += kCRLF;

    ForClientV1 = Digit(d.UTF8 ? 1 : 0) + mark;
    AppendDetailsV1(ForClientV1, d, true);
    AppendTlv(ForClientV1, '0', EMailA, true);
    AppendTlv(ForClientV1, 'C', std::to_string(RegUnixTime), true);
    ForClientV1 += kCRLF;

    // The file form starts with the marked flag in place of a key; AddAccessFromData derives the
    // list key from EMailA when the line is read back.
    ForFile = std::string(aNetworkNameUTF8) + "|" + (Marked ? "1" : "0");
    AppendHexFields(ForFile, {EMailA, d.CountryANSI, d.CityANSI, d.BandANSI, d.CallANSI});
    ForFile += "|" + Digit(d.ClientType) + "|" + RegTimeField(RegUnixTime);
    AppendHexFields(ForFile, {d.CountryUTF8, d.CityUTF8, d.BandUTF8, d.CallUTF8});
    // The final '|' leaves one empty field after the UTF-8 texts.
    ForFile += "|";
    ForFile += kCRLF;
}

} // namespace plx
