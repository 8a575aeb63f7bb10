// Saving the moderation data files (see svc_data_lists.h).
#include "core/svc_data_lists.h"

#include <stdexcept>

#include "core/svc_server_id.h"
#include "networks/svc_network.h"
#include "platform/files.h"
#include "platform/process.h"

namespace plx {

namespace {

constexpr std::string_view kFileHeader =
    "# This file was created automaticly.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";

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
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if (kind.dlk_MainCmd == aMainCmd) {
            return &kind;
        }
    }
    return nullptr;
}

std::string PLXOwnerFileLine(std::string_view aCallANSI, std::string_view aCallUTF8) {
    return "CALLSIGN|" + PLXHexOfBytes(aCallANSI) + "|" + PLXHexOfBytes(aCallUTF8) + "\r\n";
}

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
    if (!f_Start) {
        f_Start = plxStartProcess;
    }
}

std::vector<std::string>
TPLXSVCDataLists::tmBuildWriteArray(TPLXModList aList, const std::vector<TPLXServNetwork*>& aNets) {
    std::vector<std::string> lines;
    for (const TPLXServNetwork* net : aNets) {
        net->Moderation().AppendFileLines(aList, lines);
    }
    return lines;
}

const std::string& TPLXSVCDataLists::FileName(TPLXModList aList) const {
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
    std::string text(kFileHeader);
    for (const std::string& line : aLines) {
        text += line;
    }
    // The new content is written beside the destination and flushed, then
    // takes its place with one rename: the destination is always whole,
    // old or new, and a failed write leaves the old file as it was.
    const std::string work = aFile + ".PLXSVC$" + std::to_string(++f_trWorkCounter);
    try {
        plxWriteFileSync(work, text);
        plxReplaceFileAtomic(work, aFile);
        return true;
    } catch (const EPLXFileError& e) {
        try {
            plxDeleteFile(work);
        } catch (const std::exception&) {
        }
        f_Log("ERROR: " + std::string(aErrorPrefix) + "EPLXFileError: " + e.what());
        return false;
    }
}

bool TPLXSVCDataLists::trSave(const TPLXDataListKind& aKind,
                              const std::vector<std::string>& aLines) {
    const std::string& file = FileName(aKind.dlk_List);
    ++f_trDataChangeCounter;
    if (!trWriteFile(file, aLines, aKind.dlk_ErrorPrefix)) {
        return false;
    }
    if (f_Config.LogData) {
        f_Log(std::string(aKind.dlk_SavedWord) + file);
    }
    trRunScript(aKind.dlk_ScriptName, file);
    return true;
}

bool TPLXSVCDataLists::trSaveOwner(const std::vector<std::string>& aLines) {
    if (!trWriteFile(f_Config.OwnerFile, aLines, "Saving owner: ")) {
        return false;
    }
    f_Log("Owner is saved: " + f_Config.OwnerFile);
    return true;
}

void TPLXSVCDataLists::trRunScript(std::string_view aListName, const std::string& aFile) {
    if (f_Config.DataChangeScript.empty()) {
        return;
    }
    const std::vector<std::string> argv = {f_Config.DataChangeScript,
                                           std::string(aListName),
                                           aFile,
                                           f_Config.ConfigFileName,
                                           std::to_string(f_Config.Pid),
                                           std::to_string(f_trDataChangeCounter)};
    const std::string line = PLXScriptCommandLine(argv);
    const int code = f_Start(argv);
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
