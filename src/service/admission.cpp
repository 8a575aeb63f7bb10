// Connection admission (see admission.h for the thread contract).
#include "service/admission.h"

#include <stdexcept>

namespace plx {

// The per-address limit is checked before the total, so an address at its limit is refused with
// that cause even when the total is full too. For example, MaxPerAddress 2 with a count of 2 for
// the address refuses a third connection.
std::optional<TPLXSVCDisconnectCause> TPLXAdmission::tmRefusal(const std::string& aAddress) const {
    if (f_Limits.MaxPerAddress > 0) {
        auto it = f_PerAddress.find(aAddress);
        if (it != f_PerAddress.end() && it->second >= f_Limits.MaxPerAddress) {
            return fsdc_MaxConnectionPerAddress;
        }
    }
    if (f_Count.load() >= f_Limits.MaxTotal) {
        return fsdc_MaxTotalConnections;
    }
    return std::nullopt;
}

void TPLXAdmission::tmAdmit(const std::string& aAddress) {
    if (f_Limits.MaxPerAddress > 0) {
        f_PerAddress[aAddress] += 1;
    }
    f_Count.fetch_add(1);
}

// With no per-address limit, tmAdmit never made an entry, so there is nothing to lower.
void TPLXAdmission::tmAddressLeft(const std::string& aAddress) {
    if (f_Limits.MaxPerAddress <= 0) {
        return;
    }
    auto it = f_PerAddress.find(aAddress);
    if (it == f_PerAddress.end()) {
        throw std::runtime_error("Disconnect not found address on Address counter");
    }
    it->second -= 1;
    if (it->second < 0) {
        throw std::runtime_error("Address Counter is negative");
    }
    // Erasing at zero keeps only addresses with live connections in the map. The total is left to
    // tmFreed.
    if (it->second == 0) {
        f_PerAddress.erase(it);
    }
}

} // namespace plx
