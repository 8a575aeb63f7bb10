// The [Status] section: the optional HTTP status endpoint for operators.
// Off by default; when on it listens on one address (loopback by default)
// and port, and shows client addresses only when StatusShowAddresses allows.
//
// Plain data, read once at start by the configuration loader.
#pragma once

#include <cstdint>
#include <string>

namespace plx {

class TIniFileUTF8;

struct TPLXStatusParams {
    bool sts_Enabled = false;
    std::string sts_Address = "127.0.0.1";
    std::int32_t sts_Port = 8080;
    bool sts_ShowAddresses = false;
};

inline constexpr const char* kPLXStatusSection = "Status";

// Reads StatusEnabled, StatusAddress, StatusPort and StatusShowAddresses.
// Tolerant like the other sections: a missing or unusable value keeps its
// default (an empty address is the loopback address, a port outside
// 1..65535 is the default port).
void ReadStatusSection(const TIniFileUTF8& aIni, TPLXStatusParams& aParams);

} // namespace plx
