// The service's data lists in this process: a flush writes all seven data
// files, each whole with its header, in the configured data directory; a
// file too large to read is held and never saved over.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lists/svc_data_lines.h"
#include "platform/files.h"
#include "service/service.h"
#include "support/temp_dir.h"

namespace plx::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kDataFiles = {"admins.dat", "mutes.dat",   "blocks.dat", "modes.dat",
                                             "rights.dat", "notices.dat", "owner.dat"};

// Starts a service on the data directory dir, asks it to save every list,
// waits (with a deadline) until every file of aAwaited is there and stops it
// again. Returns the service's log.
std::vector<std::string> StartFlushAndStop(const TTempDir& dir,
                                           const std::vector<std::string>& aAwaited) {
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
    service->SetLogHandlers(
        [raw, &log] {
            std::string line;
            while (raw->GetFifo(line)) {
                log.push_back(line);
            }
        },
        {});
    service->StartService();
    service->ChannelOrders().FlushData(0);
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto allThere = [&] {
        for (const std::string& f : aAwaited) {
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
    return log;
}

bool HasLineStartingWith(const std::vector<std::string>& aLog, const std::string& aStart) {
    for (const std::string& line : aLog) {
        if (line.rfind(aStart, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST(ServiceDataLists, FlushWritesEverySevenFiles) {
    TTempDir dir;
    const std::vector<std::string> log = StartFlushAndStop(dir, kDataFiles);
    for (const std::string& f : kDataFiles) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(plxFileExists(dir.File(f))) << ::testing::PrintToString(log);
        EXPECT_EQ(dir.ReadFile(f).rfind("# This file was created automaticly.\r\n", 0), 0u);
    }
    EXPECT_NE(dir.ReadFile("owner.dat").find("CALLSIGN||\r\n"), std::string::npos);
}

// A mutes file one byte beyond the size limit (sparse: nothing of it is
// written but its first line) is not read: the start logs an error naming
// its size and the limit, the list is held, and the flush that writes every
// other file leaves this one as it is, the same file with the same bytes.
TEST(ServiceDataLists, AFileBeyondTheSizeLimitIsNotReadAndNeverSavedOver) {
    TTempDir dir;
    const std::string mutes = dir.File("mutes.dat");
    const std::string head = "Net|" + std::string(22, 'A') + "||||||2|u1\r\n";
    dir.WriteFile("mutes.dat", head);
    const std::uint64_t size = kPLXDataFileSizeLimit + 1;
    ASSERT_EQ(::truncate(mutes.c_str(), static_cast<off_t>(size)), 0);
    struct stat before {};
    ASSERT_EQ(::stat(mutes.c_str(), &before), 0);

    std::vector<std::string> others;
    for (const std::string& f : kDataFiles) {
        if (f != "mutes.dat") {
            others.push_back(f);
        }
    }
    const std::vector<std::string> log = StartFlushAndStop(dir, others);

    EXPECT_TRUE(HasLineStartingWith(
        log, "ERROR: Read mutes: " + mutes +
                 ": ReadMutesBlocksList: error [27] of reading file \"" + mutes +
                 "\": " + std::to_string(size) + " bytes, more than the limit of " +
                 std::to_string(kPLXDataFileSizeLimit) + " bytes"))
        << ::testing::PrintToString(log);
    EXPECT_TRUE(
        HasLineStartingWith(log, "ERROR: Saving list of muted clients: " + mutes + ": not saved"))
        << ::testing::PrintToString(log);
    struct stat after {};
    ASSERT_EQ(::stat(mutes.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(static_cast<std::uint64_t>(after.st_size), size);
    std::ifstream in(mutes, std::ios::binary);
    std::string first(head.size(), '\0');
    in.read(first.data(), static_cast<std::streamsize>(first.size()));
    EXPECT_EQ(first, head);
    for (const std::string& f : others) {
        EXPECT_TRUE(plxFileExists(dir.File(f))) << f;
    }
}

// An owner file that cannot be read does not stop the start: the
// configured owner is used and the file is kept as it is.
TEST(ServiceDataLists, AnOwnerFileBeyondTheSizeLimitIsKeptAndTheServiceRuns) {
    TTempDir dir;
    const std::string owner = dir.File("owner.dat");
    dir.WriteFile("owner.dat", "owner line\r\n");
    const std::uint64_t size = kPLXDataFileSizeLimit + 1;
    ASSERT_EQ(::truncate(owner.c_str(), static_cast<off_t>(size)), 0);
    std::vector<std::string> others;
    for (const std::string& f : kDataFiles) {
        if (f != "owner.dat") {
            others.push_back(f);
        }
    }
    const std::vector<std::string> log = StartFlushAndStop(dir, others);
    EXPECT_TRUE(HasLineStartingWith(log, "ERROR: Read owner: " + owner + ": "))
        << ::testing::PrintToString(log);
    EXPECT_TRUE(HasLineStartingWith(log, "ERROR: Saving owner: " + owner + ": not saved"))
        << ::testing::PrintToString(log);
    for (const std::string& f : others) {
        EXPECT_TRUE(plxFileExists(dir.File(f))) << f;
    }
    struct stat after {};
    ASSERT_EQ(::stat(owner.c_str(), &after), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(after.st_size), size);
}

} // namespace
} // namespace plx::test
