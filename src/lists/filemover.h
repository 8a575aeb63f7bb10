// Safe replacement of data files: a file is never half-written and never
// missing, whatever stops the process.
//
// The file mover is a small transaction. Each destination directory gets a
// synchro with a private work directory (".PLXSVC$" and ten base-36
// characters) in the base temporary directory, holding "M" (master files) and
// "S" (slave files). The caller writes the new files there (flushed to the
// disk before they move), then:
//   CopyUp  moves each work directory next to its destination (rename, or a
//           flushed copy across file systems);
//   MoveUp  for every file: the old destination is kept as the backup
//           "<dir>/<work directory name>.<file name>" by a hard link (a
//           flushed copy where links fail), then the new file replaces the
//           destination with one rename, and the directory is flushed: there
//           is never a moment without a destination file;
//   Commit  deletes the backups and the work directories;
//   Rollback puts every backup back over its destination (again one rename)
//           and deletes the work directories.
// Destroying a mover that was not committed rolls it back.
//
// After a crash, PLXCleanupFileMoverLeftovers removes what an interrupted
// replacement left next to the data files and restores a destination that is
// missing from its backup.
//
// Thread contract: a mover belongs to the thread that made it (the service
// thread for the data files); there is nothing to share.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plx {

// A failure of a mover operation; the text is the system's wording.
class EFileMoverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum TFileMoverStatus : std::uint8_t {
    ms_Origin = 0,   // collecting
    ms_Copied = 1,   // work directories moved next to their destinations
    ms_Moved = 2,    // new files in place, backups kept
    ms_Rolled = 3,   // rolled back
    ms_Commited = 4, // done
};

// Told about the mover's file operations; has no effect on them.
class TFileMoverEventer {
public:
    virtual ~TFileMoverEventer() = default;
    virtual void OnRename(const std::string& aOldPath, const std::string& aNewPath) = 0;
    virtual void OnCreateDirectory(const std::string& aPath) = 0;
    virtual void OnDeleteDirectory(const std::string& aPath) = 0;
};

// One file of a synchro.
struct TFileMoverFileRec {
    std::string DstFileName; // name within the destination directory
    bool MovedUp = false;
};

// What MoveUp put in place and what it replaced.
struct TFileMoverObjectRec {
    std::string NewName;  // full path of the file now in place
    std::string ResName;  // full path of the backup; empty when nothing was replaced
    unsigned ResAttr = 0; // permission bits of the replaced file
    bool MovedUp = false; // the new file has been renamed into place
};

// One destination directory of a mover.
struct TFileMoverSync {
    std::vector<TFileMoverFileRec> SlaveFilesList;
    std::vector<TFileMoverFileRec> MasterFile; // at most one
    std::string Identity;                      // the work directory's name
    std::string DstDir;                        // absolute destination directory
    std::vector<TFileMoverObjectRec> NewObjs;
    std::string WorkDir;  // the work directory in the base directory
    std::string MovedDir; // the work directory after CopyUp (in DstDir)
    TFileMoverStatus Reached = ms_Origin;
};

class TFileMoverData {
public:
    // aBaseTmpDir: where work directories are made; empty: the system's
    // temporary directory (TEMP, TMP, TMPDIR, TEMPDIR, else the program's
    // directory). Raises "Relative path is not allowed: \"%s\"".
    TFileMoverData(std::string aTempPrefix, TFileMoverEventer* aEventer, std::string aBaseTmpDir);
    ~TFileMoverData(); // Dispose: rolls back unless committed or rolled back
    TFileMoverData(const TFileMoverData&) = delete;
    TFileMoverData& operator=(const TFileMoverData&) = delete;

    TFileMoverStatus Status() const { return f_Status; }
    const std::string& BaseTmpDir() const { return f_BaseTmpDir; }

    // A synchro for an absolute destination directory, with a fresh work
    // directory. Only while collecting ("Unable add synchro").
    TFileMoverSync& AddSyncro(const std::string& aDstDir);
    // The path at which the caller writes the new version of aFileName
    // (one per synchro: "Master file is already set for Syncro=\"%s\"").
    std::string SetMasterFile(TFileMoverSync& aSync, const std::string& aFileName);
    // The same for further files of the synchro, moved before the master.
    std::string AddSlaveFile(TFileMoverSync& aSync, const std::string& aFileName);

    void CopyUp();
    void MoveUp();
    void Commit();
    void Rollback();

    // The name a work directory is given: "." + prefix + "$" + 10 base-36
    // characters (".TMP$" without a prefix), never starting with "..".
    static std::string WorkDirName(std::string_view aTempPrefix, std::string_view aTenChars);

    const std::vector<std::unique_ptr<TFileMoverSync>>& Syncros() const { return f_Syncros; }

private:
    std::string MakeWorkDirectory();
    std::string AddFile(TFileMoverSync& aSync, const std::string& aFileName, bool aMaster);
    void CopyUpSync(TFileMoverSync& aSync);
    void MoveUpFile(TFileMoverSync& aSync, TFileMoverFileRec& rFile, std::string_view aSubDir);
    void DeleteWorkDirectories(TFileMoverSync& aSync);
    void RollbackSync(TFileMoverSync& aSync) noexcept;
    void Rename(const std::string& aOld, const std::string& aNew);

    std::string f_TempPrefix;
    std::uint32_t f_Cnt = 0;
    std::string f_BaseTmpDir;
    TFileMoverStatus f_Status = ms_Origin;
    TFileMoverEventer* e_Eventer = nullptr;
    std::vector<std::unique_ptr<TFileMoverSync>> f_Syncros;
};

// The prefix of the data files' work directories.
inline constexpr std::string_view kPLXDataFileTempPrefix = "PLXSVC";

// Writes a data file through the mover: the header, then every non-empty
// line as given (lines carry their CR LF), flushed; then CopyUp, MoveUp,
// Commit. aBaseTmpDir empty: the system's temporary directory. On any
// failure the old file stays whole and in place, and the error (an
// EFileMoverError or EPLXFileError with the system's text) passes on.
void WriteDataFile(const std::string& aDstFileName, const std::string& aBaseTmpDir,
                   const std::vector<std::string>& aLines);

// Cleans up after interrupted replacements at start-up. For each data file:
// work directories of the prefix in its directory are deleted; a backup of
// it ("<dir>/.PLXSVC$xxxxxxxxxx.<name>") is deleted when the file exists and
// renamed back to the file when it does not. In aBaseTmpDir (when not empty)
// work directories older than aMinAgeSeconds are deleted (younger ones may
// belong to another running server). Returns one log text per action, e.g.
// "Restored \"<file>\" from its backup \"<backup>\"". Never raises: a step
// that fails is reported in the texts.
std::vector<std::string> PLXCleanupFileMoverLeftovers(const std::vector<std::string>& aDataFiles,
                                                      const std::string& aBaseTmpDir,
                                                      std::int64_t aMinAgeSeconds = 600);

} // namespace plx
