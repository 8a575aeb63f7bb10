// The client's identity (see client_identity.h).
#include "clients/client_identity.h"

#include "foundation/ansi_unicode_converter.h"

namespace plx {

TPLXClientIdentity PLXClientIdentityOf(const TPLXConnectStrResult& r) {
    TPLXClientIdentity id;
    id.CliVersion = r.CliVersion;
    id.LastClientVersion = r.f_LastClientVersion;
    id.ClientType = r.f_ClientType;
    static_cast<TPLXClientTexts&>(id) = r;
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
