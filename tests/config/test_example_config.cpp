// The example configuration that scripts/debug.sh runs: it loads as it is,
// and a new user sees clients arrive, log in and leave on the console.
#include <gtest/gtest.h>

#include "config/service_config.h"
#include "protocol/server_enums.h"

namespace plx {
namespace {

TEST(ExampleConfig, LogsConnectsLoginsAndLeaves) {
    const std::string example = std::string(PLX_SOURCE_DIR) + "/examples/server.ini";
    TPLXServiceConfig cfg;
    LoadServiceConfig(example, PlatformConfigCharsets(), cfg);
    // The levels at which the service logs a new connection ("CONNECT"), a
    // login ("LOGIN") and a client that leaves or goes silent.
    constexpr std::int32_t kConnectLevel = 5;
    constexpr std::int32_t kLoginLevel = 4;
    EXPECT_GE(cfg.SystemLogClientLevel, kConnectLevel);
    EXPECT_GE(cfg.SystemLogClientLevel, kLoginLevel);
    for (TPLXSVCDisconnectCause leave : {fsdc_GracefullDisconnect, fsdc_ClientTimeout}) {
        EXPECT_LE(PLXDisconnectRec(leave).L, cfg.SystemLogClientLevel) << PLXDisconnectRec(leave).N;
    }
}

} // namespace
} // namespace plx
