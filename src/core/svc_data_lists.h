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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "networks/svc_net_moderation.h"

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

// The owner file's line: "CALLSIGN|", the callsign in ANSI and in UTF-8 as
// hex, CR LF.
std::string PLXOwnerFileLine(std::string_view aCallANSI, std::string_view aCallUTF8);

struct TPLXSVCDataListsConfig {
    std::string DataDir;
    std::string AdminsFile, MutesFile, BlocksFile, ModesFile, RightsFile, NoticesFile, OwnerFile;
    std::string DataChangeScript; // full path; empty: none
    std::string ConfigFileName;
    std::int64_t Pid = 0;
    bool LogData = true;
    bool LogExec = true;
};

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

    const std::string& FileName(TPLXModList aList) const;
    std::int32_t DataChangeCounter() const { return f_trDataChangeCounter; }

private:
    // The safe replacement of one file; false (logged with aErrorPrefix)
    // when it failed.
    bool trWriteFile(const std::string& aFile, const std::vector<std::string>& aLines,
                     std::string_view aErrorPrefix);
    void trRunScript(std::string_view aListName, const std::string& aFile);

    TPLXSVCDataListsConfig f_Config;
    std::function<void(std::string_view)> f_Log;
    std::function<int(const std::vector<std::string>&)> f_Start;
    std::int32_t f_trDataChangeCounter = 0;
    std::uint32_t f_trWorkCounter = 0; // names the work files
};

} // namespace plx
