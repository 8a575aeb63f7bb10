// The connect string a client opens with, and the tagged elements and hex
// lengths it is made of. Properties: the parse never raises and decides the
// same twice; an accepted login keeps every text within its limit and names
// one of the server's networks; tagged elements written back read the same;
// a failed element read keeps no element; hex lengths read back what was
// written.
#include <string>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "fuzz_support.h"
#include "protocol/connect_string.h"
#include "protocol/tagged_fields.h"

namespace plx::fuzz {
namespace {

TPLXConnectStrServerInfo ServerInfo(TAnsiUnicodeConverter* aConverter) {
    TPLXConnectStrServerInfo info;
    info.DefaultCountryANSI = "DE";
    info.DefaultCountryUCS2 = u"DE";
    info.DefaultCountryUTF8 = "DE";
    info.Networks = {{"Main", "Main"}, {"Caf\xC3\xA9", "Caf\xE9"}, {"Test", "Test"}};
    info.DefaultNetworkIndex = 0;
    info.LogClientLevel = 5;
    info.e_Converter = aConverter;
    return info;
}

void CheckConnectString(std::string_view aLine, TAnsiUnicodeConverter* aConverter) {
    const TPLXConnectStrServerInfo server = ServerInfo(aConverter);
    const TPLXConnectStrResult r = PLXParseClientConnectStr(aLine, server);
    const TPLXConnectStrResult again = PLXParseClientConnectStr(aLine, server);
    FUZZ_CHECK(r.f_ClientError == again.f_ClientError && r.f_CliHashA == again.f_CliHashA &&
               r.NetworkIndex == again.NetworkIndex);
    if (r.f_ClientError != cet_OK)
        return;
    FUZZ_CHECK(r.NetworkIndex >= 0 && r.NetworkIndex < static_cast<int>(server.Networks.size()));
    FUZZ_CHECK(r.PasswordANSI.size() <= kPLXPasswordLimit);
    FUZZ_CHECK(r.CallsignOpnameANSI.size() <= kPLXCallsignOpnameLimit);
    FUZZ_CHECK(r.BandChannelANSI.size() <= kPLXBandChannelLimit);
    FUZZ_CHECK(r.CityCityPartANSI.size() <= kPLXCityCityPartLimit);
    FUZZ_CHECK(r.CountryANSI.size() <= kPLXCountryLimit);
    FUZZ_CHECK(r.WishedNetworkA.size() <= kPLXWishedNetworkLimit);
    FUZZ_CHECK(r.DescriptionANSI.size() <= kPLXDescriptionLimit);
    FUZZ_CHECK(!r.f_CliHashA.empty());
}

void CheckTaggedFields(std::string_view aText) {
    TPLXTaggedFields fields;
    const TPLXTaggedFieldsResult result = fields.Parse(aText);
    if (result != tfr_OK) {
        FUZZ_CHECK(fields.Count() == 0);
        return;
    }
    FUZZ_CHECK(fields.Count() <= kPLXTaggedFieldsMaxElements);
    std::string written;
    for (const auto& element : fields.Elements())
        PLXAppendTaggedElement(written, element.Name, element.RawValue);
    TPLXTaggedFields reread;
    FUZZ_CHECK(reread.Parse(written) == tfr_OK);
    FUZZ_CHECK(reread.Count() == fields.Count());
    for (std::size_t i = 0; i < fields.Count(); ++i) {
        FUZZ_CHECK(reread.Elements()[i].Name == fields.Elements()[i].Name);
        FUZZ_CHECK(reread.Elements()[i].RawValue == fields.Elements()[i].RawValue);
    }
    // The log form never shows a password (unless it is the mask itself).
    if (const auto password = fields.FindRaw("PW");
        password && password->size() > 2 && *password != kPLXLogPasswordMask)
        FUZZ_CHECK(PLXLogMaskPasswords(aText).find("<PW>" + std::string(*password) + "</PW>") ==
                   std::string::npos);
}

void CheckHexLengths(std::string_view aText) {
    std::size_t pos = 0;
    std::string_view value;
    while (pos < aText.size()) {
        const std::size_t before = pos;
        if (!PLXReadHexLengthField(aText, pos, value)) {
            FUZZ_CHECK(pos == before);
            break;
        }
        FUZZ_CHECK(pos > before && pos <= aText.size());
        const std::string header = PLXHexLength(static_cast<std::uint32_t>(value.size()));
        std::size_t at = 0;
        std::uint32_t length = 0;
        FUZZ_CHECK(PLXReadHexLength(header, at, length) && at == header.size());
        FUZZ_CHECK(length == value.size());
    }
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx;
    static TAnsiUnicodeConverter latin(SharedCharsetCodeList(), "WINDOWS-1252");
    fuzz::TFuzzInput input(aData, aSize);
    const std::uint8_t mode = input.Byte();
    const std::string_view text = input.Rest();
    fuzz::CheckConnectString(text, (mode & 1) ? &latin : nullptr);
    fuzz::CheckTaggedFields(text);
    fuzz::CheckHexLengths(text);
    return 0;
}
