// The parameters of a manager link as the configuration gives them: one
// record per manager section, with the connection's time-outs, proxy and
// address family. Filled by the configuration loader on the main thread
// before any link exists; each link keeps its own copy.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "protocol/config_enums.h"

namespace plx {

class TPLXCharsetCodeList;

// How a manager link connects: time-outs, proxy and address family.
struct TPLXConnectionParams {
    TTick32 ServerConnectTimeoutTicks = 0;
    TTick32 ProxyConnectTimeoutTicks = 0;
    TTick32 ReadTimeoutTicks = 0;
    TTick32 WriteTimeoutTicks = 0;
    TPLXProxyType ProxyType = ppt_None;
    std::string ProxyAddress;
    std::int32_t ProxyPort = 0;
    std::string ProxyUsername;
    std::string ProxyPassword;
    std::string ProxyCharsetname;
    const TPLXCharsetCodeList* CharsetsCodeList = nullptr; // shared, not owned
    bool PreferIPv4 = true;
};

// One manager section: [Manager], [Manager1] or [Manager2].
struct TPLXSvcSysmanParams {
    std::string ManagerPresentServerAddr;
    std::string ManagerPresentServerPort;
    std::string ManagerAddress;
    std::string ManagerAuthEMail;
    std::string ManagerAuthPassword;
    std::string ssmp_ManagerInvalidPasswordScript;
    std::string ssmp_ConfigFileName;
    std::string ssmp_ManagerSuccessAuthScript;
    std::int32_t ManagerPort = 10025;
    std::int32_t ManagerDelayAfterConnect = 10;
    std::int32_t ManagerReconnectInterval = 60;
    std::int32_t ServerVersion = 0;
    std::int32_t ManagerLogDebug = 0;
    TTick32 ssmp_ManagerSecondaryAuthTicks = 0; // set by the service
    bool ManagerSubstituteSource = true;
    bool ManagerLogErrors = true;
    bool ssmp_ManagerEnabled = false;
    bool ssmp_ManagerUnicode = true;
    TPLXConnectionParams Conn;
};

} // namespace plx
