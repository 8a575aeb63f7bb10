// The file mover and the data file writer: replacement with a backup, commit,
// rollback, status errors, copies across file systems, failed saves that
// leave the old file whole, and the start-up clean-up.
#include "lists/filemover.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lists/svc_data_lines.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace plx {
namespace {

using test::TTempDir;

std::vector<std::string> Entries(const std::string& aDir) {
    auto names = plxListDirectory(aDir);
    std::sort(names.begin(), names.end());
    return names;
}

unsigned ModeOf(const std::string& aPath) {
    unsigned mode = 0;
    EXPECT_TRUE(plxGetFileMode(aPath, mode));
    return mode;
}

// Expects aCall to raise an EFileMoverError with exactly aText.
template <typename F> void ExpectMoverError(F&& aCall, const std::string& aText) {
    try {
        aCall();
        ADD_FAILURE() << "no error, expected: " << aText;
    } catch (const EFileMoverError& e) {
        EXPECT_EQ(std::string(e.what()), aText);
    }
}

struct MoverDirs {
    TTempDir Data;
    TTempDir Work;
};

TEST(FileMover, WorkDirectoryNames) {
    EXPECT_EQ(TFileMoverData::WorkDirName("PLXSVC", "0123456789"), ".PLXSVC$0123456789");
    EXPECT_EQ(TFileMoverData::WorkDirName("", "ABCDEFGHIJ"), ".TMP$ABCDEFGHIJ");
    EXPECT_EQ(TFileMoverData::WorkDirName("..X", "ABCDEFGHIJ"), ".X$ABCDEFGHIJ");
}

TEST(FileMover, NewDestinationIsCreatedWithoutBackup) {
    MoverDirs dirs;
    TFileMoverData mover("PLXSVC", nullptr, dirs.Work.Path());
    TFileMoverSync& sync = mover.AddSyncro(dirs.Data.Path() + "/sub");
    EXPECT_TRUE(sync.Identity.starts_with(".PLXSVC$"));
    EXPECT_EQ(sync.Identity.size(), 18u);
    EXPECT_EQ(Entries(sync.WorkDir), (std::vector<std::string>{"M", "S"}));
    plxWriteFileSync(mover.SetMasterFile(sync, "mutes.dat"), "new");
    mover.CopyUp();
    EXPECT_EQ(Entries(dirs.Work.Path()).size(), 0u);
    mover.MoveUp();
    ASSERT_EQ(sync.NewObjs.size(), 1u);
    EXPECT_EQ(sync.NewObjs[0].ResName, "");
    mover.Commit();
    EXPECT_EQ(Entries(dirs.Data.Path() + "/sub"), std::vector<std::string>{"mutes.dat"});
    EXPECT_EQ(dirs.Data.ReadFile("sub/mutes.dat"), "new");
}

TEST(FileMover, ReplacedFileIsKeptAsBackupUntilCommit) {
    MoverDirs dirs;
    dirs.Data.WriteFile("mutes.dat", "old");
    plxSetFileMode(dirs.Data.File("mutes.dat"), 0640);
    TFileMoverData mover("PLXSVC", nullptr, dirs.Work.Path());
    TFileMoverSync& sync = mover.AddSyncro(dirs.Data.Path());
    plxWriteFileSync(mover.SetMasterFile(sync, "mutes.dat"), "new");
    mover.CopyUp();
    mover.MoveUp();
    const std::string backup = dirs.Data.Path() + "/" + sync.Identity + ".mutes.dat";
    EXPECT_EQ(sync.NewObjs.at(0).ResName, backup);
    EXPECT_EQ(sync.NewObjs.at(0).ResAttr, 0640u);
    EXPECT_EQ(plxReadWholeFile(backup), "old");
    EXPECT_EQ(dirs.Data.ReadFile("mutes.dat"), "new");
    EXPECT_EQ(ModeOf(dirs.Data.File("mutes.dat")), 0640u);
    mover.Commit();
    EXPECT_EQ(Entries(dirs.Data.Path()), std::vector<std::string>{"mutes.dat"});
    EXPECT_EQ(Entries(dirs.Work.Path()).size(), 0u);
    mover.Commit(); // a second commit does nothing
    EXPECT_EQ(mover.Status(), ms_Commited);
}

TEST(FileMover, RollbackPutsTheOldFileBack) {
    MoverDirs dirs;
    dirs.Data.WriteFile("mutes.dat", "old");
    plxSetFileMode(dirs.Data.File("mutes.dat"), 0600);
    TFileMoverData mover("PLXSVC", nullptr, dirs.Work.Path());
    TFileMoverSync& sync = mover.AddSyncro(dirs.Data.Path());
    plxWriteFileSync(mover.SetMasterFile(sync, "mutes.dat"), "new");
    plxWriteFileSync(mover.AddSlaveFile(sync, "blocks.dat"), "slave");
    mover.CopyUp();
    mover.MoveUp();
    EXPECT_EQ(dirs.Data.ReadFile("blocks.dat"), "slave");
    mover.Rollback();
    EXPECT_EQ(mover.Status(), ms_Rolled);
    EXPECT_EQ(Entries(dirs.Data.Path()), std::vector<std::string>{"mutes.dat"});
    EXPECT_EQ(dirs.Data.ReadFile("mutes.dat"), "old");
    EXPECT_EQ(ModeOf(dirs.Data.File("mutes.dat")), 0600u);
    mover.Rollback();
    ExpectMoverError([&] { mover.Commit(); }, "Unable perform Commit after Rollback");
}

TEST(FileMover, DisposingAnUncommittedMoverRollsBack) {
    for (const int steps : {0, 1, 2}) {
        SCOPED_TRACE(steps);
        MoverDirs dirs;
        dirs.Data.WriteFile("admins.dat", "old");
        {
            TFileMoverData mover("PLXSVC", nullptr, dirs.Work.Path());
            TFileMoverSync& sync = mover.AddSyncro(dirs.Data.Path());
            plxWriteFileSync(mover.SetMasterFile(sync, "admins.dat"), "new");
            if (steps >= 1)
                mover.CopyUp();
            if (steps >= 2)
                mover.MoveUp();
        }
        EXPECT_EQ(Entries(dirs.Data.Path()), std::vector<std::string>{"admins.dat"});
        EXPECT_EQ(dirs.Data.ReadFile("admins.dat"), "old");
        EXPECT_EQ(Entries(dirs.Work.Path()).size(), 0u);
    }
}

TEST(FileMover, StepsOutOfOrderAreRefused) {
    MoverDirs dirs;
    ExpectMoverError([&] { TFileMoverData("P", nullptr, "tmp"); },
                     "Relative path is not allowed: \"tmp\"");
    TFileMoverData mover("PLXSVC", nullptr, dirs.Work.Path());
    ExpectMoverError([&] { mover.AddSyncro("data"); }, "Relative path is not allowed: \"data\"");
    TFileMoverSync& sync = mover.AddSyncro(dirs.Data.Path());
    mover.SetMasterFile(sync, "a.dat");
    ExpectMoverError([&] { mover.SetMasterFile(sync, "b.dat"); },
                     "Master file is already set for Syncro=\"" + dirs.Data.Path() + "\"");
    ExpectMoverError([&] { mover.MoveUp(); }, "Unable fullfil MoveUp without previous CopyUp");
    ExpectMoverError([&] { mover.Commit(); }, "Unable perform Commit without MoveUp");
    plxWriteFileSync(dirs.Work.Path() + "/" + sync.Identity + "/M/a.dat", "x");
    mover.CopyUp();
    ExpectMoverError([&] { mover.CopyUp(); }, "Unable do CopyUp procedure");
    ExpectMoverError([&] { mover.AddSyncro(dirs.Data.Path()); }, "Unable add synchro");
    ExpectMoverError([&] { mover.AddSlaveFile(sync, "c.dat"); }, "Unable add file");
    mover.MoveUp();
    mover.Commit();
    ExpectMoverError([&] { mover.Rollback(); }, "File mover data are already commited");
}

class TRecordingEventer : public TFileMoverEventer {
public:
    void OnRename(const std::string& aOld, const std::string& aNew) override {
        Renames.push_back(plxExtractFileName(aOld) + ">" + plxExtractFileName(aNew));
    }
    void OnCreateDirectory(const std::string&) override { ++Created; }
    void OnDeleteDirectory(const std::string&) override { ++Deleted; }
    std::vector<std::string> Renames;
    int Created = 0;
    int Deleted = 0;
};

TEST(FileMover, ObserverIsToldOfEachStep) {
    MoverDirs dirs;
    TRecordingEventer eventer;
    {
        TFileMoverData mover("PLXSVC", &eventer, dirs.Work.Path());
        TFileMoverSync& sync = mover.AddSyncro(dirs.Data.Path());
        plxWriteFileSync(mover.SetMasterFile(sync, "a.dat"), "x");
        mover.CopyUp();
        mover.MoveUp();
        mover.Commit();
        EXPECT_EQ(eventer.Renames,
                  (std::vector<std::string>{sync.Identity + ">" + sync.Identity, "a.dat>a.dat"}));
    }
    EXPECT_EQ(eventer.Created, 1);
    EXPECT_EQ(eventer.Deleted, 2);
}

TEST(FileMover, DestinationOnAnotherFileSystemIsReachedByACopy) {
    if (!plxDirectoryExists("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    TTempDir data;
    data.WriteFile("rights.dat", "old");
    const std::string work = "/dev/shm/plxtest-mover-" + std::to_string(::getpid());
    plxForceDirectories(work);
    WriteDataFile(data.File("rights.dat"), work, {"Alpha|1|41|\r\n"});
    EXPECT_EQ(data.ReadFile("rights.dat"), std::string(kPLXDataFileHeader) + "Alpha|1|41|\r\n");
    EXPECT_EQ(Entries(data.Path()), std::vector<std::string>{"rights.dat"});
    EXPECT_EQ(Entries(work).size(), 0u);
    plxRemoveTree(work);
}

// --- the data file writer and failed saves ---------------------------------

TEST(DataFileWriter, WritesTheHeaderAndTheNonEmptyLines) {
    MoverDirs dirs;
    WriteDataFile(dirs.Data.File("modes.dat"), dirs.Work.Path(),
                  {"Alpha|1|0\r\n", "", "Beta|0|1\r\n"});
    EXPECT_EQ(dirs.Data.ReadFile("modes.dat"),
              "# This file was created automaticly.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n"
              "Alpha|1|0\r\nBeta|0|1\r\n");
    EXPECT_EQ(kPLXDataFileHeader.size(), 63u);
    WriteDataFile(dirs.Data.File("modes.dat"), dirs.Work.Path(), {});
    EXPECT_EQ(dirs.Data.ReadFile("modes.dat"), std::string(kPLXDataFileHeader));
    EXPECT_EQ(Entries(dirs.Data.Path()), std::vector<std::string>{"modes.dat"});
}

TEST(DataFileWriter, UnusableDirectoriesRaiseAndLeaveTheOldFileWhole) {
    MoverDirs dirs;
    dirs.Data.WriteFile("plain", "not a directory");
    dirs.Data.WriteFile("mutes.dat", "old");
    // Root ignores permission bits, but nobody can make a directory below a
    // regular file.
    EXPECT_THROW(WriteDataFile(dirs.Data.File("plain/mutes.dat"), dirs.Work.Path(), {"x\r\n"}),
                 std::runtime_error);
    EXPECT_THROW(WriteDataFile(dirs.Data.File("mutes.dat"), dirs.Data.File("plain"), {"x\r\n"}),
                 std::runtime_error);
    EXPECT_EQ(dirs.Data.ReadFile("mutes.dat"), "old");
    EXPECT_EQ(Entries(dirs.Data.Path()), (std::vector<std::string>{"mutes.dat", "plain"}));
    EXPECT_EQ(Entries(dirs.Work.Path()).size(), 0u);
}

// Sets or clears the immutable attribute of a directory (what "chattr +i"
// does); false when the file system or the user cannot.
bool SetImmutable(const std::string& aDir, bool aOn) {
    const int fd = ::open(aDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = aOn ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// A data directory in which nothing may be created, renamed or linked, even
// by root: the save fails, the old file stays whole and nothing is left in
// the work directory; once the directory is writable again the next save
// succeeds.
TEST(DataFileWriter, UnwritableDataDirectoryLeavesTheOldFile) {
    MoverDirs dirs;
    dirs.Data.WriteFile("admins.dat", "old");
    if (!SetImmutable(dirs.Data.Path(), true))
        GTEST_SKIP() << "the immutable attribute cannot be set here";
    bool failed = false;
    try {
        WriteDataFile(dirs.Data.File("admins.dat"), dirs.Work.Path(), {"Alpha|x\r\n"});
    } catch (const std::runtime_error& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("Operation not permitted"), std::string::npos)
            << e.what();
    }
    ASSERT_TRUE(SetImmutable(dirs.Data.Path(), false));
    EXPECT_TRUE(failed);
    EXPECT_EQ(dirs.Data.ReadFile("admins.dat"), "old");
    EXPECT_EQ(Entries(dirs.Data.Path()), std::vector<std::string>{"admins.dat"});
    EXPECT_EQ(Entries(dirs.Work.Path()).size(), 0u);
    WriteDataFile(dirs.Data.File("admins.dat"), dirs.Work.Path(), {"Alpha|x\r\n"});
    EXPECT_EQ(dirs.Data.ReadFile("admins.dat"), std::string(kPLXDataFileHeader) + "Alpha|x\r\n");
}

// In a child process whose files may not grow beyond 4 KiB (what a full disk
// looks like to the writer): the save fails, the old file stays, and a later
// save without the limit succeeds.
TEST(DataFileWriter, FullDiskLeavesTheOldFileAndALaterSaveSucceeds) {
    MoverDirs dirs;
    dirs.Data.WriteFile("blocks.dat", "old content");
    const std::vector<std::string> lines(2000, std::string(60, 'x') + "\r\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 1;
        try {
            WriteDataFile(dirs.Data.File("blocks.dat"), dirs.Work.Path(), lines);
        } catch (const EPLXFileError& e) {
            code = e.Code() == EFBIG ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dirs.Data.ReadFile("blocks.dat"), "old content");
    EXPECT_EQ(Entries(dirs.Data.Path()), std::vector<std::string>{"blocks.dat"});
    EXPECT_EQ(Entries(dirs.Work.Path()).size(), 0u);

    WriteDataFile(dirs.Data.File("blocks.dat"), dirs.Work.Path(), lines);
    EXPECT_EQ(dirs.Data.ReadFile("blocks.dat").size(), 63u + 2000u * 62u);
}

// --- start-up clean-up ------------------------------------------------------

TEST(FileMoverCleanup, LeftoversAreRemovedAndAMissingFileIsRestored) {
    MoverDirs dirs;
    const std::string d = dirs.Data.Path();
    plxForceDirectories(d + "/.PLXSVC$ABCDEFGHIJ/M");
    dirs.Data.WriteFile(".PLXSVC$ABCDEFGHIJ/M/mutes.dat", "half");
    dirs.Data.WriteFile("mutes.dat", "current");
    dirs.Data.WriteFile(".PLXSVC$0000000001.mutes.dat", "older");
    dirs.Data.WriteFile(".PLXSVC$0000000002.admins.dat", "only copy");
    dirs.Data.WriteFile(".PLXSVC$0000000003.other.dat", "not ours");
    dirs.Data.WriteFile(".PLXSVC$short", "not ours");
    const std::string oldWork = dirs.Work.Path() + "/.PLXSVC$ZZZZZZZZZZ";
    const std::string youngWork = dirs.Work.Path() + "/.PLXSVC$YYYYYYYYYY";
    plxForceDirectories(oldWork + "/M");
    plxForceDirectories(youngWork + "/M");
    std::filesystem::last_write_time(oldWork, std::filesystem::file_time_type::clock::now() -
                                                  std::chrono::hours(2));

    const auto log = PLXCleanupFileMoverLeftovers(
        {dirs.Data.File("mutes.dat"), dirs.Data.File("admins.dat")}, dirs.Work.Path(), 600);

    EXPECT_EQ(Entries(d), (std::vector<std::string>{".PLXSVC$0000000003.other.dat", ".PLXSVC$short",
                                                    "admins.dat", "mutes.dat"}));
    EXPECT_EQ(dirs.Data.ReadFile("mutes.dat"), "current");
    EXPECT_EQ(dirs.Data.ReadFile("admins.dat"), "only copy");
    EXPECT_EQ(Entries(dirs.Work.Path()), std::vector<std::string>{".PLXSVC$YYYYYYYYYY"});
    EXPECT_EQ(log.size(), 4u);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Restored \"" + dirs.Data.File("admins.dat") + "\" from its backup \"" + d +
                            "/.PLXSVC$0000000002.admins.dat\""),
              log.end());
}

} // namespace
} // namespace plx
