// The [Status] section: the optional HTTP status endpoint for operators.
// Off by default; when on it listens on one address (loopback by default)
// and port, and shows client addresses only when StatusShowAddresses allows.
//
// Plain data, read once at start by the configuration loader (a value that
// does not parse keeps its default and is warned like any other key).
#pragma once

#include <cstdint>
#include <string>

namespace plx {

struct TPLXStatusParams {
    bool sts_Enabled = false;
    std::string sts_Address = "127.0.0.1";
    std::int32_t sts_Port = 8080;
    bool sts_ShowAddresses = false;
};

inline constexpr const char* kPLXStatusSection = "Status";

} // namespace plx
