// Saving the moderation data files (see data_lists.h).
#include "service/data_lists.h"

#include <cerrno>
#include <stdexcept>

#include "lists/filemover.h"
#include "lists/svc_admins_list.h"
#include "lists/svc_modes_list.h"
#include "lists/svc_muteblock_list.h"
#include "lists/svc_notice_list.h"
#include "lists/svc_rights_list.h"
#include "networks/network.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/service.h"

namespace plx {

namespace {

// Only an empty argument or one containing a space character is changed: "" becomes a visible pair
// of double quotes, and "my mutes.txt" becomes "\"my mutes.txt\"". Other blanks such as tabs are
// not checked, and quotes inside the argument are not escaped.
std::string QuotedArgument(const std::string& aArg) {
    if (aArg.empty()) {
        return "\"\"";
    }
    if (aArg.find(' ') == std::string::npos) {
        return aArg;
    }
    return "\"" + aArg + "\"";
}

} // namespace

const std::vector<TPLXDataListKind>& PLXDataListKinds() {
    // The table is built once, on the first call, and lives for the whole program, so the pointers
    // that PLXDataListKindOfCmd hands out into it never dangle. Each entry ties one list to its
    // changed bit, its main-queue command, its "saved" log word, its error prefix and its script
    // name.
    static const std::vector<TPLXDataListKind> kinds = {
        {TPLXModList::Mutes, tmr_MutesChanged, fsmqc_MutesChanged,
         "Mutes are saved: ", "Saving list of muted clients: ", "MUTES"},
        {TPLXModList::Blocks, tmr_BlocksChanged, fsmqc_BlocksChanged,
         "Blocks are saved: ", "Saving list of blocked clients: ", "BLOCKS"},
        {TPLXModList::Admins, tmr_AdminsChanged, fsmqc_AdminsChanged,
         "Admins are saved: ", "Saving list of admins: ", "ADMINS"},
        {TPLXModList::Modes, tmr_ModesChanged, fsmqc_ModesChanged,
         "Modes are saved: ", "Saving modes: ", "MODES"},
        {TPLXModList::Rights, tmr_RightsChanged, fsmqc_RightsChanged,
         "Rights are saved: ", "Saving access list: ", "RIGHTS"},
        {TPLXModList::Notices, tmr_NoticesChanged, fsmqc_NoticesChanged,
         "Notices are saved: ", "Saving notices: ", "NOTICES"},
    };
    return kinds;
}

const TPLXDataListKind* PLXDataListKindOfCmd(std::uint8_t aMainCmd) {
    // This is a linear search over the six entries. Commands that are not save commands, such as
    // fsmqc_OwnerChanged or any reread, find nothing and get nullptr.
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if (kind.dlk_MainCmd == aMainCmd) {
            return &kind;
        }
    }
    return nullptr;
}

const TPLXDataListWords& PLXDataListWords(TPLXModList aList) {
    static const TPLXDataListWords kAdmins{"Read admins: ", "admins",
                                           "Reread admin list: ", snc_UpdateAdminsList};
    static const TPLXDataListWords kMutes{"Read mutes: ", "mutes",
                                          "Reread list of mutes: ", snc_UpdateMutesList};
    static const TPLXDataListWords kBlocks{"Read blocks: ", "blocks",
                                           "Reread full list of blocks: ", snc_UpdateBlocksList};
    static const TPLXDataListWords kRights{"Read rights: ", "rights",
                                           "Reread list of rights: ", snc_UpdateRightsList};
    static const TPLXDataListWords kModes{"Read modes: ", "modes",
                                          "Reread list of modes: ", snc_UpdateModesList};
    static const TPLXDataListWords kNotices{"Read notices: ", "notices",
                                            "Reread list of notices: ", snc_UpdateNoticesList};
    // Notices breaks out to the return after the switch, so a value outside the enum also gets the
    // notices' words and every path returns a reference.
    switch (aList) {
    case TPLXModList::Admins:
        return kAdmins;
    case TPLXModList::Mutes:
        return kMutes;
    case TPLXModList::Blocks:
        return kBlocks;
    case TPLXModList::Rights:
        return kRights;
    case TPLXModList::Modes:
        return kModes;
    case TPLXModList::Notices:
        break;
    }
    return kNotices;
}

TPLXModList PLXRereadList(std::uint8_t aMainCmd) {
    // Every command other than the five named ones maps to Notices. That includes
    // fsmqc_RereadNotices, but also fsmqc_RereadALL and every non-reread command, so callers must
    // pass only a single-list reread command.
    switch (aMainCmd) {
    case fsmqc_RereadAdmins:
        return TPLXModList::Admins;
    case fsmqc_RereadMutes:
        return TPLXModList::Mutes;
    case fsmqc_RereadBlocks:
        return TPLXModList::Blocks;
    case fsmqc_RereadRights:
        return TPLXModList::Rights;
    case fsmqc_RereadModes:
        return TPLXModList::Modes;
    default:
        return TPLXModList::Notices;
    }
}

TPLXServNetworkCommand PLXListChangedCommand(TPLXServNetworkCommand aUpdateCmd) {
    // As in PLXRereadList, the default branch gives the notices' command for any command not
    // matched above.
    switch (aUpdateCmd) {
    case snc_UpdateAdminsList:
        return snc_AdminsListChanged;
    case snc_UpdateMutesList:
        return snc_MutesListChanged;
    case snc_UpdateBlocksList:
        return snc_BlocksListChanged;
    case snc_UpdateRightsList:
        return snc_RightsListChanged;
    case snc_UpdateModesList:
        return snc_ModesListChanged;
    default:
        return snc_NoticesListChanged;
    }
}

std::string PLXExceptionClassName(const std::exception& aError) {
    // The checks run in order and the first match names the error. Any other std::exception is
    // logged as plain "Exception".
    if (dynamic_cast<const EFileMoverError*>(&aError) != nullptr) {
        return "EFileMoverError";
    }
    if (dynamic_cast<const EPLXFileError*>(&aError) != nullptr) {
        return "EPLXFileError";
    }
    return "Exception";
}

// The result is used only for the log. Arguments are joined by single spaces, e.g. {"/s/run",
// "MUTES", "/d/my mutes.txt", "", "12"} gives /s/run MUTES "/d/my mutes.txt" "" 12. The process
// itself is started from the argument vector, not from this line.
std::string PLXScriptCommandLine(const std::vector<std::string>& aArgv) {
    std::string line;
    for (const std::string& arg : aArgv) {
        if (!line.empty()) {
            line += ' ';
        }
        line += QuotedArgument(arg);
    }
    return line;
}

TPLXSVCDataLists::TPLXSVCDataLists(TPLXSVCDataListsConfig aConfig,
                                   std::function<void(std::string_view)> aLog,
                                   std::function<int(const std::vector<std::string>&)> aStart)
    : f_Config(std::move(aConfig)), f_Log(std::move(aLog)), f_Start(std::move(aStart)) {
    // When no starter is given, the platform's process start is used. Passing one in lets a caller
    // replace the real program start.
    if (!f_Start) {
        f_Start = plxStartProcess;
    }
}

// This is a static function with no access to the object's state. Each network appends its lines
// in the order of aNets, so the file holds the networks' blocks in that order. Every pointer in
// aNets is dereferenced, so none may be null.
std::vector<std::string>
TPLXSVCDataLists::tmBuildWriteArray(TPLXModList aList, const std::vector<TPLXServNetwork*>& aNets) {
    std::vector<std::string> lines;
    for (const TPLXServNetwork* net : aNets) {
        net->Moderation().AppendFileLines(aList, lines);
    }
    return lines;
}

const std::string& TPLXSVCDataLists::FileName(TPLXModList aList) const {
    // As in PLXDataListWords, Notices, and any value outside the enum, falls through to the
    // notices file.
    switch (aList) {
    case TPLXModList::Admins:
        return f_Config.AdminsFile;
    case TPLXModList::Mutes:
        return f_Config.MutesFile;
    case TPLXModList::Blocks:
        return f_Config.BlocksFile;
    case TPLXModList::Rights:
        return f_Config.RightsFile;
    case TPLXModList::Modes:
        return f_Config.ModesFile;
    case TPLXModList::Notices:
        break;
    }
    return f_Config.NoticesFile;
}

bool TPLXSVCDataLists::trWriteFile(const std::string& aFile, const std::vector<std::string>& aLines,
                                   std::string_view aErrorPrefix) {
    // The file mover writes a work file, flushes it and puts it in place
    // with one rename: the destination is always whole, old or new.
    try {
        WriteDataFile(aFile, f_Config.TempDir, aLines);
        return true;
    } catch (const std::exception& e) {
        // Any std::exception from the write is turned into a logged false. An example line is
        // "ERROR: Saving modes: EPLXFileError: <what>".
        f_Log("ERROR: " + std::string(aErrorPrefix) + PLXExceptionClassName(e) + ": " + e.what());
    }
    return false;
}

void TPLXSVCDataLists::trHold(TPLXModList aList) {
    // std::set makes holding an already-held list, or releasing a list that is not held, a no-op.
    f_trHeld.insert(aList);
}

void TPLXSVCDataLists::trRelease(TPLXModList aList) {
    f_trHeld.erase(aList);
}

bool TPLXSVCDataLists::trHeld(TPLXModList aList) const {
    return f_trHeld.count(aList) != 0;
}

TPLXSVCDataListsConfig PLXDataListsConfig(const TPLXServiceConfig& aConfig,
                                          const std::string& aBaseDir,
                                          const std::string& aConfigFileName) {
    TPLXSVCDataListsConfig c;
    // DataDir and TempDir are resolved first. The data files are then resolved against the
    // resolved DataDir, so a relative file name lands in the data directory and not in aBaseDir.
    c.DataDir = plxResolvePath(aConfig.DataDir, aBaseDir);
    // An unset TempDir stays empty, which means the system's work directory is used. Likewise an
    // unset script stays empty and no script is run.
    if (!aConfig.TempDir.empty()) {
        c.TempDir = plxResolvePath(aConfig.TempDir, aBaseDir);
    }
    c.AdminsFile = plxResolvePath(aConfig.cfg_AdminsFileName, c.DataDir);
    c.MutesFile = plxResolvePath(aConfig.cfg_MutesFileName, c.DataDir);
    c.BlocksFile = plxResolvePath(aConfig.cfg_BlocksFileName, c.DataDir);
    c.ModesFile = plxResolvePath(aConfig.cfg_ModesFileName, c.DataDir);
    c.RightsFile = plxResolvePath(aConfig.cfg_RightsFileName, c.DataDir);
    c.NoticesFile = plxResolvePath(aConfig.cfg_NoticesFileName, c.DataDir);
    c.OwnerFile = plxResolvePath(aConfig.cfg_OwnerFileName, c.DataDir);
    if (!aConfig.cfg_SystemDataChangeScript.empty()) {
        c.DataChangeScript = plxResolvePath(aConfig.cfg_SystemDataChangeScript, aBaseDir);
    }
    c.ConfigFileName = aConfigFileName;
    // The process id is taken once, here, and is passed unchanged to every run of the data-change
    // script.
    c.Pid = plxProcessId();
    c.LogData = aConfig.ServParams.ssp_LogData;
    c.LogExec = aConfig.ServParams.ssp_LogExec;
    return c;
}

bool TPLXSVCDataLists::trSave(const TPLXDataListKind& aKind,
                              const std::vector<std::string>& aLines) {
    const std::string& file = FileName(aKind.dlk_List);
    // The held check comes before the counter, so a refused save of a held list uses up no counter
    // value.
    if (trHeld(aKind.dlk_List)) {
        f_Log("ERROR: " + std::string(aKind.dlk_ErrorPrefix) + file +
              ": not saved: the file could not be read at start and is kept as it is; "
              "reread it to save the list again");
        return false;
    }
    // The counter rises before the write, so a failed write also consumes a number. For example, a
    // failed save takes 1 and the next successful save takes 2, and the script sees 2 as its last
    // argument.
    ++f_trDataChangeCounter;
    if (!trWriteFile(file, aLines, aKind.dlk_ErrorPrefix)) {
        return false;
    }
    // LogData gates only the success line. Errors are logged in every case.
    if (f_Config.LogData) {
        f_Log(std::string(aKind.dlk_SavedWord) + file);
    }
    trRunScript(aKind.dlk_ScriptName, file);
    return true;
}

// The owner file has no counter and no script, and its success line is logged whatever LogData
// says.
bool TPLXSVCDataLists::trSaveOwner(const std::vector<std::string>& aLines) {
    if (f_trOwnerHeld) {
        f_Log("ERROR: Saving owner: " + f_Config.OwnerFile +
              ": not saved: the file could not be read at start and is kept as it is");
        return false;
    }
    if (!trWriteFile(f_Config.OwnerFile, aLines, "Saving owner: ")) {
        return false;
    }
    f_Log("Owner is saved: " + f_Config.OwnerFile);
    return true;
}

void TPLXSVCDataLists::trLogIssues(std::string_view aPrefix, const TPLXDataFileIssues& aIssues,
                                   std::string_view aFileName) {
    for (const TPLXDataFileIssue& issue : aIssues) {
        // A temporary mute or block that ran out while the daemon was down
        // is routine.
        const bool routine = issue.Text == kPLXTemporaryEntryExpired;
        f_Log((routine ? "INFO: " : "WARNING: ") + std::string(aPrefix) + issue.LogText());
    }
    // Issues beyond those shown one by one are reported as a single WARNING line built from their
    // count.
    if (aIssues.NotShown() > 0) {
        f_Log("WARNING: " + std::string(aPrefix) + aIssues.NotShownLogText(aFileName));
    }
}

namespace {

// One empty update per network, filled by the list's kind.
std::vector<std::shared_ptr<TPLXNetListUpdate>> EmptyUpdates(const TPLXKnownNetworks& aNetworks) {
    // An update is created for every network, even if the file has no entries for it. Such a
    // network gets an empty update, which replaces its list with nothing.
    std::vector<std::shared_ptr<TPLXNetListUpdate>> out;
    for (int i = 0; i < aNetworks.Count(); ++i) {
        out.push_back(std::make_shared<TPLXNetListUpdate>());
    }
    return out;
}

// Moves each per-network list into its update.
template <typename TList, typename FSlot>
void Distribute(std::vector<std::unique_ptr<TList>>& aLists,
                std::vector<std::shared_ptr<TPLXNetListUpdate>>& rUpdates, FSlot&& aSlot) {
    // The loop stops at the shorter of the two vectors. Updates left without a list stay empty,
    // and extra lists are dropped.
    for (std::size_t i = 0; i < aLists.size() && i < rUpdates.size(); ++i) {
        aSlot(*rUpdates[i]) = std::move(aLists[i]);
    }
}

} // namespace

TPLXDataListRead TPLXSVCDataLists::trReadList(TPLXModList aList, const std::string& aFileName,
                                              const TPLXKnownNetworks& aNetworks, std::int64_t aNow,
                                              bool aMustExist) {
    // If a reader, a grouping or finish throws, out is never returned, so no partial update
    // reaches the networks.
    TPLXDataListRead out;
    out.Updates = EmptyUpdates(aNetworks);
    const std::uint64_t limit = f_Config.DataFileSizeLimit;
    // finish runs after the records are sorted into the updates. Under aMustExist a missing file
    // still throws, and the caller gets no updates. Otherwise the issues are logged, and Lossy
    // records that the file had to be changed on reading.
    auto finish = [&](auto& aRead) {
        if (aMustExist && aRead.Missing) {
            throw EPLXFileError(ENOENT, "file not found: \"" + aFileName + "\"");
        }
        trLogIssues(PLXDataListWords(aList).ReadPrefix, aRead.Issues, aFileName);
        out.Lossy = aRead.Changed;
    };
    switch (aList) {
    case TPLXModList::Mutes:
    case TPLXModList::Blocks: {
        // Mutes and blocks share one file format and one reader, and only this reader is given
        // aNow. The kind argument picks which records the grouping produces.
        auto read = ReadMutesBlocksList(aFileName, aNow, limit);
        const bool mutes = aList == TPLXModList::Mutes;
        auto lists = GroupMuteBlockRecords(
            read, aNetworks, mutes ? TPLXMuteBlockKind::mbk_Mutes : TPLXMuteBlockKind::mbk_Blocks);
        Distribute(
            lists, out.Updates, [mutes](TPLXNetListUpdate & u) -> auto& {
                return mutes ? u.Mutes : u.Blocks;
            });
        finish(read);
        break;
    }
    case TPLXModList::Admins: {
        auto read = ReadAdminsList(aFileName, limit);
        auto lists = GroupAdminRecords(read, aNetworks);
        Distribute(
            lists, out.Updates, [](TPLXNetListUpdate & u) -> auto& { return u.Admins; });
        finish(read);
        break;
    }
    case TPLXModList::Rights: {
        auto read = ReadRightsList(aFileName, limit);
        auto lists = GroupRightsRecords(read, aNetworks);
        Distribute(
            lists, out.Updates, [](TPLXNetListUpdate & u) -> auto& { return u.Rights; });
        finish(read);
        break;
    }
    case TPLXModList::Modes: {
        auto read = ReadModesList(aFileName, limit);
        auto values = GroupModesRecords(read, aNetworks);
        // Modes and notices are plain values per network. They are copied into each update, not
        // moved as the owned lists are.
        for (std::size_t i = 0; i < values.size() && i < out.Updates.size(); ++i) {
            out.Updates[i]->Modes = values[i];
        }
        finish(read);
        break;
    }
    case TPLXModList::Notices: {
        auto read = ReadNoticesList(aFileName, limit);
        auto values = GroupNoticeRecords(read, aNetworks);
        for (std::size_t i = 0; i < values.size() && i < out.Updates.size(); ++i) {
            out.Updates[i]->Notice = values[i];
        }
        finish(read);
        break;
    }
    }
    return out;
}

TPLXOwnerFileRead TPLXSVCDataLists::trReadOwner() {
    // The owner file is read under the same size limit as the lists. Its issues are logged with
    // "Read owner: ".
    TPLXOwnerFileRead read = ReadOwnerInfo(f_Config.OwnerFile, f_Config.DataFileSizeLimit);
    trLogIssues("Read owner: ", read.Issues, f_Config.OwnerFile);
    return read;
}

void TPLXSVCDataLists::trCleanupLeftovers() {
    // All seven data files are cleaned up, the owner file included. Every text the cleanup returns
    // becomes its own log line.
    const std::vector<std::string> files = {
        f_Config.AdminsFile, f_Config.MutesFile,   f_Config.BlocksFile, f_Config.ModesFile,
        f_Config.RightsFile, f_Config.NoticesFile, f_Config.OwnerFile};
    for (const std::string& text : PLXCleanupFileMoverLeftovers(files, f_Config.TempDir)) {
        f_Log(text);
    }
}

void TPLXSVCDataLists::trRunScript(std::string_view aListName, const std::string& aFile) {
    if (f_Config.DataChangeScript.empty()) {
        return;
    }
    // The argument order is: script path, list name, file, configuration file name, process id and
    // data-change counter.
    const std::vector<std::string> argv = {f_Config.DataChangeScript,
                                           std::string(aListName),
                                           aFile,
                                           f_Config.ConfigFileName,
                                           std::to_string(f_Config.Pid),
                                           std::to_string(f_trDataChangeCounter)};
    const std::string line = PLXScriptCommandLine(argv);
    const int code = f_Start(argv);
    // A zero code counts as success and is logged only when LogExec is set. Any other code is
    // always logged, with the quoted command line and the system's text for that code.
    if (code == 0) {
        if (f_Config.LogExec) {
            f_Log("EXEC: " + line);
        }
        return;
    }
    f_Log("ERROR: EXEC: error [" + std::to_string(code) + "] of execute \"" + line +
          "\": " + plxSystemErrorText(code));
}

} // namespace plx
