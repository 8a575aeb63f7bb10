// The file mover and the data file writer built on it.
#include "lists/filemover.h"

#include <chrono>
#include <functional>
#include <random>

#include "lists/svc_data_lines.h"
#include "platform/files.h"

namespace plx {

namespace {

// Each attempt draws fresh random characters. 128 failed creations in a row end in an error.
constexpr int kWorkDirAttempts = 128;
// Subdirectory names inside every work directory: the master file goes under M and slave files
// under S.
constexpr std::string_view kMasterDir = "M";
constexpr std::string_view kSlaveDir = "S";

[[noreturn]] void Fail(const std::string& aText) {
    throw EFileMoverError(aText);
}

// Only a leading slash counts as absolute, and an empty path fails too.
void RequireAbsolute(const std::string& aPath) {
    if (aPath.empty() || aPath.front() != '/')
        Fail("Relative path is not allowed: \"" + aPath + "\"");
}

// Each step XORs in a shifted copy and then multiplies, which spreads every input bit across the
// whole 64-bit result.
std::uint64_t Mix(std::uint64_t aValue) {
    aValue += 0x9E3779B97F4A7C15ULL;
    aValue = (aValue ^ (aValue >> 30)) * 0xBF58476D1CE4E5B9ULL;
    aValue = (aValue ^ (aValue >> 27)) * 0x94D049BB133111EBULL;
    return aValue ^ (aValue >> 31);
}

// Ten base-36 characters (digits, then upper-case letters) of a value mixed
// from the time, a random number, the counter and the base directory.
std::string TenChars(std::uint32_t aCnt, const std::string& aBaseDir) {
    // Each thread has its own generator, seeded once from std::random_device, so threads share no
    // generator state.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // Time, random draw, counter and a hash of the base directory are folded in one after another,
    // each followed by a Mix. Names made in the same clock tick still vary with the counter and
    // the draw.
    std::uint64_t value = Mix(
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    value = Mix(value ^ random());
    value = Mix(value ^ aCnt);
    value = Mix(value ^ std::hash<std::string>{}(aBaseDir));
    constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Ten base-36 digits are written least significant first. Together they take about 52 of the
    // 64 bits.
    std::string out(10, '0');
    for (char& c : out) {
        c = kDigits[value % 36];
        value /= 36;
    }
    return out;
}

// A slash is added only when aDir does not end in one, so "/tmp/" and "/tmp" both give "/tmp/x".
// An empty aDir gives "/x".
std::string Join(std::string_view aDir, std::string_view aName) {
    std::string path(aDir);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += aName;
    return path;
}

bool IsWorkDirName(std::string_view aName, std::string_view aPrefix) {
    const std::string head = TFileMoverData::WorkDirName(aPrefix, "");
    if (!aName.starts_with(head) || aName.size() < head.size() + 10)
        return false;
    for (const char c : aName.substr(head.size(), 10)) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

} // namespace

TFileMoverData::TFileMoverData(std::string aTempPrefix, TFileMoverEventer* aEventer,
                               std::string aBaseTmpDir)
    : f_TempPrefix(std::move(aTempPrefix)),
      f_BaseTmpDir(aBaseTmpDir.empty() ? plxSystemTempDir() : std::move(aBaseTmpDir)),
      e_Eventer(aEventer) {
    // An empty aBaseTmpDir selects the system temp directory. Either way the path must be
    // absolute, or construction throws EFileMoverError.
    RequireAbsolute(f_BaseTmpDir);
}

TFileMoverData::~TFileMoverData() {
    // Committed and rolled-back movers have nothing to undo. Any other state is rolled back,
    // including ms_Origin with the work directories AddSyncro made.
    if (f_Status == ms_Rolled || f_Status == ms_Commited)
        return;
    try {
        Rollback();
    } catch (...) {
        // Disposal never raises; what could not be undone stays for the
        // start-up clean-up.
    }
}

std::string TFileMoverData::WorkDirName(std::string_view aTempPrefix, std::string_view aTenChars) {
    // Leading dots are stripped so the name has exactly one: prefix "..data" with "ABCDEFGHIJ"
    // gives ".data$ABCDEFGHIJ".
    while (aTempPrefix.starts_with('.'))
        aTempPrefix.remove_prefix(1);
    std::string name = ".";
    name += aTempPrefix.empty() ? std::string_view("TMP") : aTempPrefix;
    name += '$';
    name += aTenChars;
    return name;
}

std::string TFileMoverData::MakeWorkDirectory() {
    // The base directory is created first. Any false result from plxCreateDirectory then leads to
    // a new name being drawn.
    plxForceDirectories(f_BaseTmpDir);
    for (int attempt = 0; attempt < kWorkDirAttempts; ++attempt) {
        ++f_Cnt;
        const std::string name = WorkDirName(f_TempPrefix, TenChars(f_Cnt, f_BaseTmpDir));
        const std::string path = Join(f_BaseTmpDir, name);
        // The eventer hears of every attempt before it is made, including attempts that fail.
        if (e_Eventer != nullptr)
            e_Eventer->OnCreateDirectory(path);
        if (plxCreateDirectory(path))
            return name;
    }
    Fail("Unable create temporary subdirectory at directory \"" + f_BaseTmpDir + "\"");
}

TFileMoverSync& TFileMoverData::AddSyncro(const std::string& aDstDir) {
    // Syncs can be added only before CopyUp.
    if (f_Status != ms_Origin)
        Fail("Unable add synchro");
    RequireAbsolute(aDstDir);
    auto sync = std::make_unique<TFileMoverSync>();
    sync->DstDir = aDstDir;
    // Identity is the bare work directory name. It names that directory again once CopyUp moves it
    // into DstDir, and it prefixes backup names.
    sync->Identity = MakeWorkDirectory();
    sync->WorkDir = Join(f_BaseTmpDir, sync->Identity);
    // f_Syncros holds unique_ptrs, so the returned reference stays valid when later syncs grow the
    // vector.
    f_Syncros.push_back(std::move(sync));
    TFileMoverSync& added = *f_Syncros.back();
    plxCreateDirectory(Join(added.WorkDir, kMasterDir));
    plxCreateDirectory(Join(added.WorkDir, kSlaveDir));
    return added;
}

std::string TFileMoverData::AddFile(TFileMoverSync& aSync, const std::string& aFileName,
                                    bool aMaster) {
    if (f_Status != ms_Origin)
        Fail("Unable add file");
    if (aMaster && !aSync.MasterFile.empty())
        Fail("Master file is already set for Syncro=\"" + aSync.DstDir + "\"");
    // The destination path is checked, not the work path. The caller writes the file at the
    // returned path, <WorkDir>/M/<name> or <WorkDir>/S/<name>, before CopyUp.
    RequireAbsolute(Join(aSync.DstDir, aFileName));
    (aMaster ? aSync.MasterFile : aSync.SlaveFilesList).push_back({aFileName, false});
    return Join(Join(aSync.WorkDir, aMaster ? kMasterDir : kSlaveDir), aFileName);
}

std::string TFileMoverData::SetMasterFile(TFileMoverSync& aSync, const std::string& aFileName) {
    return AddFile(aSync, aFileName, true);
}

std::string TFileMoverData::AddSlaveFile(TFileMoverSync& aSync, const std::string& aFileName) {
    return AddFile(aSync, aFileName, false);
}

void TFileMoverData::Rename(const std::string& aOld, const std::string& aNew) {
    if (e_Eventer != nullptr)
        e_Eventer->OnRename(aOld, aNew);
    plxRenamePath(aOld, aNew);
}

void TFileMoverData::CopyUpSync(TFileMoverSync& aSync) {
    // The work directory moves as a whole into DstDir under its Identity name. The later per-file
    // renames then stay inside DstDir's file system.
    plxForceDirectories(aSync.DstDir);
    const std::string moved = Join(aSync.DstDir, aSync.Identity);
    try {
        Rename(aSync.WorkDir, moved);
    } catch (const EPLXFileError& e) {
        // Only a cross-device rename (EXDEV) falls back to copying; any other rename error is
        // rethrown as it is.
        if (e.Code() != EXDEV)
            throw;
        try {
            plxCopyTreeSync(aSync.WorkDir, moved);
        } catch (const EPLXFileError& copyError) {
            // A failed copy removes both the partial copy and the work directory before it throws.
            // MovedDir stays empty in that case.
            plxRemoveTree(moved);
            plxRemoveTree(aSync.WorkDir);
            Fail("Unable copy directory \"" + aSync.WorkDir + "\" into \"" + aSync.DstDir +
                 "\": " + copyError.what());
        }
        // After a successful copy, the original work directory is removed, since only the moved
        // copy is used from here on.
        plxRemoveTree(aSync.WorkDir);
    }
    // MovedDir is set only on success. DeleteWorkDirectories removes it on commit or rollback.
    aSync.MovedDir = moved;
    aSync.Reached = ms_Copied;
}

void TFileMoverData::CopyUp() {
    if (f_Status != ms_Origin)
        Fail("Unable do CopyUp procedure");
    // If one sync throws, f_Status stays ms_Origin while earlier syncs have already moved. The
    // destructor's rollback then deletes their MovedDir.
    for (auto& sync : f_Syncros)
        CopyUpSync(*sync);
    f_Status = ms_Copied;
}

void TFileMoverData::MoveUpFile(TFileMoverSync& aSync, TFileMoverFileRec& rFile,
                                std::string_view aSubDir) {
    const std::string source = Join(Join(aSync.MovedDir, aSubDir), rFile.DstFileName);
    TFileMoverObjectRec object;
    object.NewName = Join(aSync.DstDir, rFile.DstFileName);
    if (plxGetFileMode(object.NewName, object.ResAttr)) {
        // The old version stays reachable under the backup name while the
        // new one replaces it in one step.
        object.ResName = Join(aSync.DstDir, aSync.Identity + "." + rFile.DstFileName);
        try {
            plxLinkFile(object.NewName, object.ResName);
        } catch (const EPLXFileError&) {
            plxCopyFileSync(object.NewName, object.ResName);
        }
    }
    // The record is pushed before the rename, with MovedUp still false. A failure from here on
    // therefore lets rollback drop the backup without touching the destination.
    aSync.NewObjs.push_back(object);
    if (!object.ResName.empty())
        plxSetFileMode(source, object.ResAttr);
    Rename(source, object.NewName);
    aSync.NewObjs.back().MovedUp = true;
    rFile.MovedUp = true;
}

void TFileMoverData::MoveUp() {
    if (f_Status != ms_Copied)
        Fail("Unable fullfil MoveUp without previous CopyUp");
    for (auto& sync : f_Syncros) {
        // Reached is set before any file moves, so it marks a sync whose move has begun.
        sync->Reached = ms_Moved;
        // Slave files are moved before the master file, and the directory is synced after all of
        // that sync's renames.
        for (TFileMoverFileRec& file : sync->SlaveFilesList)
            MoveUpFile(*sync, file, kSlaveDir);
        for (TFileMoverFileRec& file : sync->MasterFile)
            MoveUpFile(*sync, file, kMasterDir);
        plxSyncDirectory(sync->DstDir);
    }
    f_Status = ms_Moved;
}

void TFileMoverData::DeleteWorkDirectories(TFileMoverSync& aSync) {
    // MovedDir is removed before WorkDir. An empty path means that stage was never reached.
    for (const std::string* dir : {&aSync.MovedDir, &aSync.WorkDir}) {
        if (dir->empty())
            continue;
        if (e_Eventer != nullptr)
            e_Eventer->OnDeleteDirectory(*dir);
        plxRemoveTree(*dir);
    }
}

void TFileMoverData::Commit() {
    // A repeated Commit does nothing. Commit after Rollback, or before MoveUp, throws.
    if (f_Status == ms_Commited)
        return;
    if (f_Status == ms_Rolled)
        Fail("Unable perform Commit after Rollback");
    if (f_Status != ms_Moved)
        Fail("Unable perform Commit without MoveUp");
    // The new files are in place; a backup or directory that cannot be
    // deleted is left for the start-up clean-up.
    for (auto& sync : f_Syncros) {
        for (const TFileMoverObjectRec& object : sync->NewObjs) {
            if (!object.ResName.empty())
                plxRemoveTree(object.ResName);
        }
        DeleteWorkDirectories(*sync);
    }
    f_Status = ms_Commited;
}

void TFileMoverData::RollbackSync(TFileMoverSync& aSync) noexcept {
    // Records are undone newest first. Backed up and moved: the backup is renamed over the new
    // file and the saved mode restored. Backup only: the rename never happened, so the backup is
    // dropped. Moved with no backup: the file was new, so it is deleted.
    for (auto it = aSync.NewObjs.rbegin(); it != aSync.NewObjs.rend(); ++it) {
        try {
            if (!it->ResName.empty() && it->MovedUp) {
                // One rename puts the old version back over the new one.
                Rename(it->ResName, it->NewName);
                plxSetFileMode(it->NewName, it->ResAttr);
            } else if (!it->ResName.empty()) {
                plxRemoveTree(it->ResName);
            } else if (it->MovedUp) {
                plxDeleteFile(it->NewName);
            }
        } catch (...) {
            // Best effort: a backup that could not be put back is restored by
            // the start-up clean-up when its destination is missing.
        }
    }
    // A failing directory sync is swallowed like the per-file steps above.
    try {
        if (!aSync.NewObjs.empty())
            plxSyncDirectory(aSync.DstDir);
    } catch (...) {
    }
    DeleteWorkDirectories(aSync);
}

void TFileMoverData::Rollback() {
    // A repeated Rollback does nothing; Rollback after Commit throws.
    if (f_Status == ms_Rolled)
        return;
    if (f_Status == ms_Commited)
        Fail("File mover data are already commited");
    for (auto& sync : f_Syncros)
        RollbackSync(*sync);
    f_Status = ms_Rolled;
}

// ---------------------------------------------------------------------------

void WriteDataFile(const std::string& aDstFileName, const std::string& aBaseTmpDir,
                   const std::vector<std::string>& aLines) {
    // The data file's directory is the single sync and its name the master file. The content goes
    // into the work copy before any step touches the destination.
    TFileMoverData mover(std::string(kPLXDataFileTempPrefix), nullptr, aBaseTmpDir);
    TFileMoverSync& sync = mover.AddSyncro(plxExtractFileDir(aDstFileName));
    const std::string work = mover.SetMasterFile(sync, plxExtractFileName(aDstFileName));
    // The size is computed first so the content is allocated once. It holds the header followed by
    // the lines as given, with no separators added.
    std::size_t size = kPLXDataFileHeader.size();
    for (const std::string& line : aLines)
        size += line.size();
    std::string content;
    content.reserve(size);
    content += kPLXDataFileHeader;
    for (const std::string& line : aLines)
        content += line;
    plxWriteFileSync(work, content);
    // A throw from any of these steps leaves the mover uncommitted, and its destructor rolls it
    // back.
    mover.CopyUp();
    mover.MoveUp();
    mover.Commit();
}

// ---------------------------------------------------------------------------

namespace {

// Backups and work directories next to one data file.
void CleanDataFileDir(const std::string& aDataFile, std::vector<std::string>& rLog) {
    const std::string dir = plxExtractFileDir(aDataFile);
    const std::string name = plxExtractFileName(aDataFile);
    for (const std::string& entry : plxListDirectory(dir)) {
        if (!IsWorkDirName(entry, kPLXDataFileTempPrefix))
            continue;
        const std::string path = Join(dir, entry);
        // nameAt is the length of a full work directory name: the prefix part plus ten characters.
        // A backup name is that name, a dot and the data file's name.
        const std::size_t nameAt =
            TFileMoverData::WorkDirName(kPLXDataFileTempPrefix, "0123456789").size();
        const bool isWorkDir = entry.size() == nameAt && plxDirectoryExists(path);
        const bool isBackup = entry.size() > nameAt + 1 && entry[nameAt] == '.' &&
                              std::string_view(entry).substr(nameAt + 1) == name;
        // A backup whose data file is missing is renamed back into place rather than deleted.
        // Success and failure are both logged.
        if (isBackup && !plxPathExists(aDataFile)) {
            try {
                plxRenamePath(path, aDataFile);
                plxSyncDirectory(dir);
                rLog.push_back("Restored \"" + aDataFile + "\" from its backup \"" + path + "\"");
            } catch (const std::exception& e) {
                rLog.push_back("Unable restore \"" + aDataFile + "\" from its backup: " + e.what());
            }
            continue;
        }
        // Backups of other data files in the same directory, and names of any other length, are
        // left alone.
        if (!isWorkDir && !isBackup)
            continue;
        rLog.push_back((plxRemoveTree(path) ? "Deleted " : "Unable delete ") +
                       std::string(isBackup ? "backup \"" : "work directory \"") + path + "\"");
    }
}

} // namespace

std::vector<std::string> PLXCleanupFileMoverLeftovers(const std::vector<std::string>& aDataFiles,
                                                      const std::string& aBaseTmpDir,
                                                      std::int64_t aMinAgeSeconds) {
    std::vector<std::string> log;
    // Empty entries in aDataFiles are skipped.
    for (const std::string& file : aDataFiles) {
        if (!file.empty())
            CleanDataFileDir(file, log);
    }
    // With no base temp directory, only the directories of the data files are cleaned.
    if (aBaseTmpDir.empty())
        return log;
    for (const std::string& entry : plxListDirectory(aBaseTmpDir)) {
        const std::string path = Join(aBaseTmpDir, entry);
        // In the temp directory, only directories with the data-file prefix that are at least
        // aMinAgeSeconds old are removed. Younger ones, such as one a running write may still use,
        // are kept.
        if (!IsWorkDirName(entry, kPLXDataFileTempPrefix) || !plxDirectoryExists(path) ||
            plxPathAgeSeconds(path) < aMinAgeSeconds)
            continue;
        log.push_back((plxRemoveTree(path) ? "Deleted work directory \"" : "Unable delete \"") +
                      path + "\"");
    }
    return log;
}

} // namespace plx
