// Client details of someone known only by client ID.
#include "lists/svc_client_details.h"

namespace plx {

TPLXClientDetails PLXClientDetailsOfId(std::string_view aClientId) {
    TPLXClientDetails details;
    details.CliHashA = std::string(aClientId);
    return details;
}

} // namespace plx
