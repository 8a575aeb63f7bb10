// Client details from a client context.
#include "lists/svc_client_details.h"

#include "net/svc_context.h"

namespace plx {

TPLXClientDetails PLXClientDetailsOf(const TPLXSVCContext& aCtx) {
    TPLXClientDetails details;
    details.CliHashA = aCtx.f_CliHashA;
    details.EMailA = aCtx.f_EMailANSI;
    details.EMailSort = aCtx.f_EMailSort;
    details.CountryANSI = aCtx.f_CountryANSI;
    details.CityCityPartANSI = aCtx.f_CityCityPartANSI;
    details.BandChannelANSI = aCtx.f_BandChannelANSI;
    details.CallsignOpnameANSI = aCtx.f_CallsignOpnameANSI;
    details.CountryUTF8 = aCtx.f_CountryUTF8;
    details.CityCityPartUTF8 = aCtx.f_CityCityPartUTF8;
    details.BandChannelUTF8 = aCtx.f_BandChannelUTF8;
    details.CallsignOpnameUTF8 = aCtx.f_CallsignOpnameUTF8;
    details.ClientType = static_cast<std::uint8_t>(aCtx.f_ClientType);
    details.UTF8 = (aCtx.f_CtxFlags.load() & ctxf_Utf8) != 0;
    return details;
}

TPLXClientDetails PLXClientDetailsOfId(std::string_view aClientId) {
    TPLXClientDetails details;
    details.CliHashA = std::string(aClientId);
    return details;
}

} // namespace plx
