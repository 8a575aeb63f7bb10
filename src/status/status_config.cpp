// Reading of the [Status] section.
#include "status/status_config.h"

#include "core/inifile_utf8.h"

namespace plx {

// Reads only StatusEnabled, StatusAddress, StatusPort and StatusShowAddresses; the other fields of
// aParams are left as they are.
void ReadStatusSection(const TIniFileUTF8& aIni, TPLXStatusParams& aParams) {
    const TPLXStatusParams defaults;
    aParams.sts_Enabled =
        aIni.ReadLogical(kPLXStatusSection, "StatusEnabled", defaults.sts_Enabled);
    aParams.sts_Address = aIni.ReadString(kPLXStatusSection, "StatusAddress", defaults.sts_Address);
    // An empty value falls back to the default address rather than binding to an empty one.
    if (aParams.sts_Address.empty())
        aParams.sts_Address = defaults.sts_Address;
    const std::int32_t port = aIni.ReadInteger(kPLXStatusSection, "StatusPort", defaults.sts_Port);
    // A port outside 1 to 65535, such as 0 or 70000, keeps the default.
    aParams.sts_Port = (port >= 1 && port <= 65535) ? port : defaults.sts_Port;
    aParams.sts_ShowAddresses =
        aIni.ReadLogical(kPLXStatusSection, "StatusShowAddresses", defaults.sts_ShowAddresses);
}

} // namespace plx
