// A writer killed at random moments: a child process saves a mutes file in a
// loop, alternating two versions, and is killed with SIGKILL. Until the kill
// the test watches the file without pause: it must always be there with the
// size of one of the versions. After every kill the file must be whole
// (exactly one version), the start-up clean-up must leave nothing else behind,
// and a reload must read every record.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lists/filemover.h"
#include "lists/svc_muteblock_list.h"
#include "lists_test_data.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace plx {
namespace {

constexpr int kRounds = 60;
constexpr int kRecordsA = 3000;
constexpr int kRecordsB = 2000;

// What the watcher saw while the writer ran.
struct TWatch {
    int Missing = 0; // moments without the data file
    int Torn = 0;    // moments with a size of neither version
};

// Opens the file again and again until aUntil and checks its size.
void WatchFile(const std::string& aFile, std::size_t aSizeA, std::size_t aSizeB,
               std::chrono::steady_clock::time_point aUntil, TWatch& rWatch) {
    while (std::chrono::steady_clock::now() < aUntil) {
        const int fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ++rWatch.Missing;
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) != aSizeA &&
            static_cast<std::size_t>(st.st_size) != aSizeB)
            ++rWatch.Torn;
        ::close(fd);
    }
}

// The file lines of aCount mutes whose registration times start at aBase.
std::vector<std::string> Version(std::int64_t aBase, int aCount) {
    std::vector<std::string> lines;
    for (int i = 0; i < aCount; ++i) {
        const auto data = test::MuteOf("client" + std::to_string(i) + "@x", aBase + i);
        lines.push_back(TPLXSVCMuteBlock("Alpha", data).RecordForFile());
    }
    return lines;
}

std::string ContentOf(const std::vector<std::string>& aLines) {
    std::string content(kPLXDataFileHeader);
    for (const std::string& line : aLines)
        content += line;
    return content;
}

// Saves the two versions in turn for ever; writes one byte to aReady after
// the first save is complete.
[[noreturn]] void SaveForEver(const std::string& aFile, const std::string& aWorkDir,
                              const std::vector<std::string>* aVersions[2], int aReady) {
    for (unsigned i = 0;; ++i) {
        try {
            WriteDataFile(aFile, aWorkDir, *aVersions[i % 2]);
        } catch (...) {
            ::_exit(3);
        }
        if (i == 0 && ::write(aReady, "x", 1) != 1)
            ::_exit(4);
    }
}

TEST(CrashSafety, AKilledWriterAlwaysLeavesAWholeFile) {
    test::TTempDir data;
    test::TTempDir work;
    const std::string shm = "/dev/shm/plxtest-crash-" + std::to_string(::getpid());
    const bool haveShm = plxDirectoryExists("/dev/shm");
    const std::string file = data.File("mutes.dat");
    const std::vector<std::string> a = Version(1000, kRecordsA), b = Version(5000, kRecordsB);
    const std::string contentA = ContentOf(a), contentB = ContentOf(b);
    const std::vector<std::string>* versions[2] = {&b, &a};
    WriteDataFile(file, work.Path(), a);

    std::mt19937 random(20261213);
    int sawA = 0, sawB = 0, restored = 0;
    TWatch watch;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Odd rounds keep the work directory on another file system, so that
        // the copy path is killed too.
        const std::string workDir = (round % 2 == 1 && haveShm) ? shm : work.Path();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            SaveForEver(file, workDir, versions, ready[1]);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer did not complete a save";
        ::close(ready[0]);
        WatchFile(file, contentA.size(), contentB.size(),
                  std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 30000),
                  watch);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

        ASSERT_TRUE(plxFileExists(file)) << "no data file after the kill";
        const std::string content = plxReadWholeFile(file);
        ASSERT_TRUE(content == contentA || content == contentB)
            << "the data file is neither version, " << content.size() << " bytes";
        (content == contentA ? sawA : sawB)++;

        const auto log = PLXCleanupFileMoverLeftovers({file}, workDir, 0);
        for (const std::string& line : log)
            restored += line.starts_with("Restored") ? 1 : 0;
        EXPECT_EQ(plxListDirectory(data.Path()), std::vector<std::string>{"mutes.dat"});
        EXPECT_TRUE(plxListDirectory(workDir).empty());
        const auto read = ReadMutesBlocksList(file, test::kNow);
        EXPECT_FALSE(read.Changed);
        EXPECT_EQ(read.Records.size(),
                  static_cast<std::size_t>(content == contentA ? kRecordsA : kRecordsB));
    }
    EXPECT_EQ(watch.Missing, 0) << "moments without a data file";
    EXPECT_EQ(watch.Torn, 0) << "moments with a partly written data file";
    plxRemoveTree(shm);
    EXPECT_EQ(restored, 0);
    RecordProperty("version_a_rounds", sawA);
    RecordProperty("version_b_rounds", sawB);
    std::cout << "rounds: " << kRounds << ", first version found " << sawA
              << ", second version found " << sawB << "\n";
}

} // namespace
} // namespace plx
