// The service's side of the moderation data files: which file each list is
// kept in, the lines of a list gathered from every network, the save of a
// list through a safe replacement, the data-change counter and the
// data-change script.
//
// Thread contract: TPLXSVCDataLists is owned by the service. The file names
// and settings are set before the service starts and are read-only after.
// tmBuildWriteArray runs on the timer thread (it reads the networks' lists);
// trSave and the counter belong to the service thread. The two meet only
// through the main queue.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_config.h"
#include "lists/svc_owner_info.h"
#include "networks/moderation.h"

namespace plx {

class TPLXServNetwork;

// The save requests of one list: its changed bit in the timer's results
// word, its main-queue command and its words for the log and the script.
struct TPLXDataListKind {
    TPLXModList dlk_List;
    std::int32_t dlk_ChangedBit;
    std::uint8_t dlk_MainCmd;
    std::string_view dlk_SavedWord;   // "Mutes are saved: "
    std::string_view dlk_ErrorPrefix; // "Saving list of muted clients: "
    std::string_view dlk_ScriptName;  // "MUTES"
};

// The six network lists in the order the timer queues their saves.
const std::vector<TPLXDataListKind>& PLXDataListKinds();
// The kind of a main-queue command; nullptr for other commands.
const TPLXDataListKind* PLXDataListKindOfCmd(std::uint8_t aMainCmd);

// The data-change script's command line as it is logged: each argument in
// double quotes when it contains a blank, an empty one as "".
std::string PLXScriptCommandLine(const std::vector<std::string>& aArgv);

// A list file read for every network: one update per network (network
// index order) and whether the file lost or repaired something on the way
// (dropped lines, unknown networks, duplicates), so that it must be
// rewritten.
struct TPLXDataListRead {
    std::vector<std::shared_ptr<TPLXNetListUpdate>> Updates;
    bool Lossy = false;
};

// The words of a list in the read and reread log lines.
struct TPLXDataListWords {
    std::string_view ReadPrefix;  // "Read mutes: "
    std::string_view RereadName;  // "mutes" in "Reread mutes from: "
    std::string_view RereadError; // "Reread list of mutes: "
    TPLXServNetworkCommand UpdateCmd;
};
const TPLXDataListWords& PLXDataListWords(TPLXModList aList);
// The list a reread command (fsmqc_RereadAdmins .. fsmqc_RereadNotices)
// names.
TPLXModList PLXRereadList(std::uint8_t aMainCmd);
// The "list changed" command of an update command (snc_UpdateMutesList:
// snc_MutesListChanged).
TPLXServNetworkCommand PLXListChangedCommand(TPLXServNetworkCommand aUpdateCmd);
// The class name an error is logged with.
std::string PLXExceptionClassName(const std::exception& aError);

struct TPLXSVCDataListsConfig {
    std::string DataDir;
    std::string TempDir; // work directories of the saves; empty: the system's
    std::string AdminsFile, MutesFile, BlocksFile, ModesFile, RightsFile, NoticesFile, OwnerFile;
    std::string DataChangeScript; // full path; empty: none
    // A data file larger than this is not read: it raises like an unreadable
    // file, and at start its list is held.
    std::uint64_t DataFileSizeLimit = kPLXDataFileSizeLimit;
    std::string ConfigFileName;
    std::int64_t Pid = 0;
    bool LogData = true;
    bool LogExec = true;
};

// The data files of a loaded configuration: DataDir, TempDir and the
// data-change script resolved against aBaseDir when relative, the files
// against DataDir.
TPLXSVCDataListsConfig PLXDataListsConfig(const TPLXServiceConfig& aConfig,
                                          const std::string& aBaseDir,
                                          const std::string& aConfigFileName);

class TPLXSVCDataLists {
public:
    // aLog receives finished log lines (any thread may call it); aStart
    // starts a program from an argument vector and returns 0 or an error
    // code (tests replace it).
    TPLXSVCDataLists(TPLXSVCDataListsConfig aConfig, std::function<void(std::string_view)> aLog,
                     std::function<int(const std::vector<std::string>&)> aStart = {});

    // Timer thread: the file lines of a list from every network, in index
    // order.
    static std::vector<std::string> tmBuildWriteArray(TPLXModList aList,
                                                      const std::vector<TPLXServNetwork*>& aNets);

    // Service thread: writes the lines to the list's file through a safe
    // replacement; on success logs, counts and starts the script. A failure
    // is logged; the old file stays whole. True when the file was written.
    bool trSave(const TPLXDataListKind& aKind, const std::vector<std::string>& aLines);

    // Service thread: writes the owner file ("Owner is saved: "); no counter
    // and no script.
    bool trSaveOwner(const std::vector<std::string>& aLines);

    // Service thread: reads a list file and sorts it into the networks.
    // Dropped and repaired lines are logged with file and line, the first
    // few of a file one by one and the rest as one count. A file that
    // cannot be read, or is larger than the configured limit, raises (the
    // caller logs it and keeps the lists as they are). A file that does
    // not exist is an empty list, unless aMustExist: then it raises too,
    // so that a reread the operator asked for never empties a list because
    // of a wrong or vanished file name.
    TPLXDataListRead trReadList(TPLXModList aList, const std::string& aFileName,
                                const TPLXKnownNetworks& aNetworks, std::int64_t aNow,
                                bool aMustExist = false);
    // Service thread: a list whose file exists but could not be read at
    // start is held: its file is left as it is and not saved over (the
    // operator's records in it would be lost) until the list has been read
    // again from its default file (Release).
    void trHold(TPLXModList aList);
    // The owner file likewise; it stays held while the service runs.
    void trHoldOwner() { f_trOwnerHeld = true; }
    bool trOwnerHeld() const { return f_trOwnerHeld; }
    void trRelease(TPLXModList aList);
    bool trHeld(TPLXModList aList) const;
    // Service thread: reads the owner file; logs what it dropped.
    TPLXOwnerFileRead trReadOwner();
    // Service thread, at start: cleans up after interrupted saves of the
    // seven files and logs what it did.
    void trCleanupLeftovers();

    const std::string& FileName(TPLXModList aList) const;
    const std::string& OwnerFileName() const { return f_Config.OwnerFile; }
    bool LogData() const { return f_Config.LogData; }
    std::int32_t DataChangeCounter() const { return f_trDataChangeCounter; }

private:
    void trLogIssues(std::string_view aPrefix, const TPLXDataFileIssues& aIssues,
                     std::string_view aFileName);
    // The safe replacement of one file; false (logged with aErrorPrefix)
    // when it failed.
    bool trWriteFile(const std::string& aFile, const std::vector<std::string>& aLines,
                     std::string_view aErrorPrefix);
    void trRunScript(std::string_view aListName, const std::string& aFile);

    TPLXSVCDataListsConfig f_Config;
    std::function<void(std::string_view)> f_Log;
    std::function<int(const std::vector<std::string>&)> f_Start;
    std::int32_t f_trDataChangeCounter = 0;
    std::set<TPLXModList> f_trHeld;
    bool f_trOwnerHeld = false;
};

} // namespace plx
