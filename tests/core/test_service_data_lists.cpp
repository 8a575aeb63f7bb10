// The service's data lists in this process: a flush writes all seven data
// files, each whole with its header, in the configured data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/svc_server_id.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace plx::test {
namespace {

using namespace std::chrono_literals;

TEST(ServiceDataLists, FlushWritesEverySevenFiles) {
    TTempDir dir;
    TPLXServiceConfig cfg;
    cfg.ServParams.ServerOwnerEMail = "owner@example.org";
    cfg.DataDir = dir.Path();
    // The saves' work directories stay in the test's own directory: the
    // default (beside the executable) is shared with every other test of
    // this binary's directory running at the same time.
    cfg.TempDir = dir.Path();
    cfg.cfg_NetworksFileName = dir.File("no-networks.cfg");
    auto service = std::make_unique<TPLXService>(dir.File("server.ini"), cfg);
    TPLXService* raw = service.get();
    std::vector<std::string> log; // service thread only
    service->OnFifo = [raw, &log] {
        std::string line;
        while (raw->GetFifo(line)) {
            log.push_back(line);
        }
    };
    service->StartService();
    service->ServQueue_ChannelFlushData(0);
    const std::vector<std::string> files = {"admins.dat", "mutes.dat",   "blocks.dat", "modes.dat",
                                            "rights.dat", "notices.dat", "owner.dat"};
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto allThere = [&] {
        for (const std::string& f : files) {
            if (!plxFileExists(dir.File(f))) {
                return false;
            }
        }
        return true;
    };
    while (!allThere() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    service->ServiceAbortThread("test");
    EXPECT_TRUE(service->WaitServiceThread(20000));
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(plxFileExists(dir.File(f))) << ::testing::PrintToString(log);
        EXPECT_EQ(dir.ReadFile(f).rfind("# This file was created automaticly.\r\n", 0), 0u);
    }
    EXPECT_NE(dir.ReadFile("owner.dat").find("CALLSIGN||\r\n"), std::string::npos);
}

} // namespace
} // namespace plx::test
