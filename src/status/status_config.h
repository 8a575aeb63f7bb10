// The [Status] section: the optional HTTP status endpoint for operators.
// Off by default; when on it listens on one address (loopback by default)
// and port, and shows client addresses only when StatusShowAddresses allows.
// Its HTTP server bounds connections in total and per client address, the
// idle time of a connection and the time of a whole request.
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
    // Open HTTP connections in total and from one client address.
    std::int32_t sts_MaxConnections = 128;
    std::int32_t sts_MaxConnectionsPerAddress = 16;
    // Seconds a connection may stay silent, and a whole request may take.
    std::int32_t sts_IdleTimeout = 5;
    std::int32_t sts_RequestTimeout = 10;
    // Listening to networks from the page: off by default; the networks that
    // may be heard (empty: every network) and the listeners at once.
    bool sts_ListenEnabled = false;
    std::string sts_ListenNetworks;
    std::int32_t sts_ListenMaxListeners = 10;
};

inline constexpr std::int32_t kPLXStatusListenersMax = 1000;

// The ranges the loader clamps the limits to.
inline constexpr std::int32_t kPLXStatusConnectionsMax = 4096;
inline constexpr std::int32_t kPLXStatusTimeoutMaxSeconds = 3600;

inline constexpr const char* kPLXStatusSection = "Status";

} // namespace plx
