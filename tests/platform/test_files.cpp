// Tests of the file wrappers: path resolution, whole-file read and write,
// block-wise reads with a size limit, atomic replacement and the wording of
// file errors.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace plx {
namespace {

using test::TTempDir;

// Relative paths are joined to the base and "." and ".." are collapsed. Absolute paths ignore the
// base but are still collapsed. An empty path gives the base itself, and a trailing slash is
// dropped.
TEST(Files, ResolvePath) {
    struct {
        std::string_view Path, Base, Expected;
    } const cases[] = {
        {"server.ini", "/opt/plx", "/opt/plx/server.ini"},
        {"data/../admins.dat", "/opt/plx/", "/opt/plx/admins.dat"},
        {"./x/./y", "/opt", "/opt/x/y"},
        {"/etc/plx/../plx.ini", "/opt", "/etc/plx.ini"},
        {"/abs/file", "/ignored", "/abs/file"},
        {"", "/opt/plx", "/opt/plx"},
        {"dir/", "/opt", "/opt/dir"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plxResolvePath(c.Path, c.Base), c.Expected) << c.Path << " in " << c.Base;
}

TEST(Files, ExtractDirAndName) {
    EXPECT_EQ(plxExtractFileDir("/opt/plx/server.ini"), "/opt/plx");
    // The root stays "/", and a bare name's directory is ".".
    EXPECT_EQ(plxExtractFileDir("/server.ini"), "/");
    EXPECT_EQ(plxExtractFileDir("server.ini"), ".");
    EXPECT_EQ(plxExtractFileName("/opt/plx/server.ini"), "server.ini");
    EXPECT_EQ(plxExtractFileName("server.ini"), "server.ini");
}

TEST(Files, ExecutableAndCurrentDirAreAbsoluteDirectories) {
    // Both results must be absolute and name directories that exist.
    for (const std::string& dir : {plxExecutableDir(), plxCurrentDir()}) {
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(dir.front(), '/') << dir;
        EXPECT_TRUE(plxDirectoryExists(dir)) << dir;
    }
}

TEST(Files, WriteReadReplaceDelete) {
    TTempDir dir;
    const std::string a = dir.File("a.txt");
    const std::string b = dir.File("b.txt");
    // The bytes include a NUL, CR LF and 0xFF, so the round trip proves the writer and the reader
    // do no text conversion.
    const std::string binary("x\0\r\n\xFF", 5);
    plxWriteFileSync(a, binary, 0600);
    EXPECT_TRUE(plxFileExists(a));
    EXPECT_FALSE(plxFileExists(dir.Path())); // a directory is not a file
    EXPECT_EQ(plxReadWholeFile(a), binary);
    unsigned mode = 0;
    ASSERT_TRUE(plxGetFileMode(a, mode));
    // The third argument of plxWriteFileSync sets the file mode, read back here as 0600.
    EXPECT_EQ(mode, 0600u);

    plxWriteFileSync(b, "old");
    // Moves a over b: a is gone and b holds a's bytes in place of "old".
    plxReplaceFileAtomic(a, b);
    EXPECT_FALSE(plxFileExists(a));
    EXPECT_EQ(plxReadWholeFile(b), binary);

    plxDeleteFile(b);
    EXPECT_FALSE(plxFileExists(b));
    // Deleting a file that is already gone does not throw.
    EXPECT_NO_THROW(plxDeleteFile(b)); // already gone
}

// A file read in blocks gives its bytes in order, never more than one block
// at a time; a file larger than the limit raises before a block is passed.
TEST(Files, PiecesOfAFileUpToItsLimit) {
    TTempDir dir;
    const std::string file = dir.File("f.dat");
    struct Case {
        const char* Name;
        std::size_t Size;
        std::uint64_t Limit;
        bool Refused;
    };
    // The limit is inclusive. A file of exactly its limit, including an empty file with limit 0,
    // is read, and only 200001 bytes against a limit of 200000 is refused. The 65536 and 65537
    // cases sit on either side of the largest block this test allows.
    const Case cases[] = {
        {"empty", 0, 0, false},
        {"one block", 65536, 65536, false},
        {"a byte past one block", 65537, 1000000, false},
        {"several blocks", 200001, 200001, false},
        {"a byte over the limit", 200001, 200000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string content(c.Size, '\0');
        // A period of 23 does not divide the block size, so blocks delivered out of order or
        // repeated would change the bytes read.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>('a' + i % 23);
        dir.WriteFile("f.dat", content);
        std::string read;
        std::size_t largest = 0;
        const auto piece = [&](std::string_view aPiece) {
            read.append(aPiece);
            largest = std::max(largest, aPiece.size());
        };
        if (!c.Refused) {
            plxReadFilePieces(file, c.Limit, piece);
            EXPECT_EQ(read, content);
            EXPECT_LE(largest, 65536u);
            continue;
        }
        try {
            plxReadFilePieces(file, c.Limit, piece);
            ADD_FAILURE() << "no exception";
        } catch (const EPLXFileError& e) {
            EXPECT_EQ(e.Code(), EFBIG);
            // The whole message is fixed: the code, the file, the actual size and the limit.
            EXPECT_EQ(std::string(e.what()),
                      "error [" + std::to_string(EFBIG) + "] of reading file \"" + file +
                          "\": " + std::to_string(c.Size) + " bytes, more than the limit of " +
                          std::to_string(c.Limit) + " bytes");
        }
        EXPECT_TRUE(read.empty()) << "nothing is passed of a file beyond the limit";
    }
}

TEST(Files, ErrorsCarryCodeAndWording) {
    TTempDir dir;
    const std::string missing = dir.File("missing.txt");
    try {
        // A missing file reports ENOENT with the "opening or creating" wording.
        plxReadWholeFile(missing);
        FAIL() << "no exception";
    } catch (const EPLXFileError& e) {
        EXPECT_EQ(e.Code(), ENOENT);
        EXPECT_THAT(e.what(),
                    testing::StartsWith("error [" + std::to_string(ENOENT) +
                                        "] of opening or creating file \"" + missing + "\": "));
    }
    // Writing into a directory that does not exist, or replacing from a missing source, throws
    // rather than returning quietly.
    EXPECT_THROW(plxWriteFileSync(dir.File("no/such/dir.txt"), "x"), EPLXFileError);
    EXPECT_THROW(plxReplaceFileAtomic(missing, dir.File("t.txt")), EPLXFileError);
}

TEST(Files, ALockFileIsExclusiveHoldsItsTextAndIsFreedWithItsObject) {
    TTempDir dir;
    const std::string path = dir.File("daemon.lock");
    std::string holder;
    {
        TPLXLockFile first;
        // A successful lock writes its text into the file.
        ASSERT_TRUE(first.TryLock(path, "111\nfirst\n", holder));
        EXPECT_TRUE(first.Locked());
        EXPECT_EQ(dir.ReadFile("daemon.lock"), "111\nfirst\n");
        // The lock is per open file: a second one is refused and told the holder.
        TPLXLockFile second;
        // The refused lock leaves the file unchanged and reports the holder's text through holder.
        EXPECT_FALSE(second.TryLock(path, "222\n", holder));
        EXPECT_FALSE(second.Locked());
        EXPECT_EQ(holder, "111\nfirst\n");
        EXPECT_EQ(dir.ReadFile("daemon.lock"), "111\nfirst\n");
    }
    TPLXLockFile again;
    // Once the first lock's object is gone, the lock can be taken again. Its shorter text replaces
    // the old one whole, with nothing of the old text left behind.
    ASSERT_TRUE(again.TryLock(path, "333\n", holder));
    EXPECT_EQ(dir.ReadFile("daemon.lock"), "333\n") << "the old text is replaced";
}

TEST(Files, ALockFileCanGoWithItsObjectAndFailsLoudlyWhereItCannotBe) {
    TTempDir dir;
    std::string holder;
    {
        TPLXLockFile lock;
        ASSERT_TRUE(lock.TryLock(dir.File("x.pid"), "1\n", holder));
        // Set after a successful lock, so destroying the object also removes the file.
        lock.DeleteOnRelease();
    }
    EXPECT_FALSE(plxFileExists(dir.File("x.pid")));
    TPLXLockFile nowhere;
    // A lock file that cannot be created throws instead of returning false, so that failure is
    // never mistaken for a held lock.
    EXPECT_THROW(nowhere.TryLock(dir.File("missing/x.lock"), "1\n", holder), EPLXFileError);
}

} // namespace

} // namespace plx
