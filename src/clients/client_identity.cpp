// The client's identity (see client_identity.h).
#include "clients/client_identity.h"

#include "foundation/ansi_unicode_converter.h"

namespace plx {

TPLXClientIdentity PLXClientIdentityOf(const TPLXConnectStrResult& r) {
    TPLXClientIdentity id;
    id.CliVersion = r.CliVersion;
    id.LastClientVersion = r.f_LastClientVersion;
    id.ClientType = r.f_ClientType;
    id.EMailANSI = r.f_EMailANSI;
    id.EMailSort = r.f_EMailSort;
    id.EMailUTF8 = r.f_EMailUTF8;
    id.EMailA2 = r.f_EMailA2;
    id.EMailUCS2 = r.f_EMailUCS2;
    id.PasswordANSI = r.f_PasswordANSI;
    id.PasswordUTF8 = r.f_PasswordUTF8;
    id.PasswordA2 = r.f_PasswordA2;
    id.PasswordUCS2 = r.f_PasswordUCS2;
    id.CallsignOpnameANSI = r.f_CallsignOpnameANSI;
    id.CallsignOpnameANSISort = r.f_CallsignOpnameANSISort;
    id.CallsignOpnameUTF8 = r.f_CallsignOpnameUTF8;
    id.CallsignOpnameA2 = r.f_CallsignOpnameA2;
    id.CallsignOpnameUCS2 = r.f_CallsignOpnameUCS2;
    id.BandChannelANSI = r.f_BandChannelANSI;
    id.BandChannelUTF8 = r.f_BandChannelUTF8;
    id.BandChannelA2 = r.f_BandChannelA2;
    id.BandChannelUCS2 = r.f_BandChannelUCS2;
    id.CityCityPartANSI = r.f_CityCityPartANSI;
    id.CityCityPartUTF8 = r.f_CityCityPartUTF8;
    id.CityCityPartA2 = r.f_CityCityPartA2;
    id.CityCityPartUCS2 = r.f_CityCityPartUCS2;
    id.CountryANSI = r.f_CountryANSI;
    id.CountryUTF8 = r.f_CountryUTF8;
    id.CountryA2 = r.f_CountryA2;
    id.CountryUCS2 = r.f_CountryUCS2;
    id.DescriptionANSI = r.f_DescriptionANSI;
    id.DescriptionUTF8 = r.f_DescriptionUTF8;
    id.DescriptionA2 = r.f_DescriptionA2;
    id.DescriptionUCS2 = r.f_DescriptionUCS2;
    id.WishedNetworkA = r.f_WishedNetworkA;
    id.WishedNetworkUTF8 = r.f_WishedNetworkUTF8;
    id.WishedNetworkA2 = r.f_WishedNetworkA2;
    id.WishedNetworkUCS2 = r.f_WishedNetworkUCS2;
    id.ProtocolFlags = r.f_ProtocolFlags;
    id.RequestExtFlags = r.f_RequestExtFlags;
    id.CliUtf8 = r.f_CliUtf8;
    id.CliHashA = r.f_CliHashA;
    id.ManagerUKeyANSI = r.f_ManagerUKeyANSI;
    id.ManagerUKeyUTF8 = r.f_ManagerUKeyUTF8;
    return id;
}

std::string PLXIdentityTextUtf8(const std::u16string& aUcs2, const std::u16string& aA2) {
    return UnicodeToUtf8(aUcs2.empty() ? aA2 : aUcs2);
}

std::string PLXIdentityCallsignUtf8(const TPLXClientIdentity& aIdentity) {
    return PLXIdentityTextUtf8(aIdentity.CallsignOpnameUCS2, aIdentity.CallsignOpnameA2);
}

} // namespace plx
