// The data-list store (see data_list_store.h for the thread contract).
#include "service/data_list_store.h"

#include "service/main_queue.h"

namespace plx {

namespace {

constexpr TPLXModList kStartOrder[] = {TPLXModList::Admins, TPLXModList::Mutes,
                                       TPLXModList::Blocks, TPLXModList::Modes,
                                       TPLXModList::Rights, TPLXModList::Notices};
constexpr TPLXModList kRereadAllOrder[] = {TPLXModList::Blocks, TPLXModList::Mutes,
                                           TPLXModList::Admins, TPLXModList::Modes,
                                           TPLXModList::Rights, TPLXModList::Notices};

} // namespace

TPLXDataListStore::TPLXDataListStore(TPLXSVCDataListsConfig aConfig, THooks aHooks)
    : f_Files(std::move(aConfig), aHooks.Log), f_Hooks(std::move(aHooks)) {}

bool TPLXDataListStore::trWrite(std::uint8_t aCmd, const std::vector<std::string>& aLines) {
    if (aCmd == fsmqc_OwnerChanged)
        return f_Files.trSaveOwner(aLines);
    return f_Files.trSave(*PLXDataListKindOfCmd(aCmd), aLines);
}

void TPLXDataListStore::trSave(std::uint8_t aCmd, std::vector<std::string> aLines) {
    if (!trWrite(aCmd, aLines)) {
        // A held file is kept on purpose (its list could not be read), and
        // trying it again would change nothing.
        if (trHeld(aCmd))
            return;
        // Kept to be written again: the failure is logged, the old file is
        // whole, and the change must not wait for the list's next change.
        if (f_Unsaved.empty())
            f_LastRetry = plxGetTick32();
        f_Unsaved[aCmd] = std::move(aLines);
        return;
    }
    f_Unsaved.erase(aCmd);
    // A save that works may mean that there is room again.
    trRetryUnsaved();
}

bool TPLXDataListStore::trRetryDue(TTick32 aNow) const {
    return !f_Unsaved.empty() && TickElapsed(aNow, f_LastRetry) >= kSaveRetryMs;
}

void TPLXDataListStore::trRetryUnsaved() {
    f_LastRetry = plxGetTick32();
    for (auto it = f_Unsaved.begin(); it != f_Unsaved.end();) {
        if (trWrite(it->first, it->second))
            it = f_Unsaved.erase(it);
        else
            ++it;
    }
}

bool TPLXDataListStore::trHeld(std::uint8_t aCmd) const {
    if (aCmd == fsmqc_OwnerChanged)
        return f_Files.trOwnerHeld();
    return f_Files.trHeld(PLXDataListKindOfCmd(aCmd)->dlk_List);
}

std::string TPLXDataListStore::trUnsavedFileNames() const {
    std::string files;
    const auto add = [&files](const std::string& aFile) {
        files += (files.empty() ? "" : ", ") + aFile;
    };
    for (const auto& [cmd, lines] : f_Unsaved) {
        add(cmd == fsmqc_OwnerChanged ? f_Files.OwnerFileName()
                                      : f_Files.FileName(PLXDataListKindOfCmd(cmd)->dlk_List));
    }
    // Held files are not written either: the flush must not say they were.
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if (f_Files.trHeld(kind.dlk_List))
            add(f_Files.FileName(kind.dlk_List));
    }
    if (f_Files.trOwnerHeld())
        add(f_Files.OwnerFileName());
    return files;
}

std::string TPLXDataListStore::trFlushAnswer() {
    if (trUnsavedFileNames().empty())
        return "+OK\r\n";
    f_Hooks.Log("WARNING: Flush data: not saved (the failed saves above say why): " +
                trUnsavedFileNames());
    return "-ERROR\r\n";
}

void TPLXDataListStore::trReadAtStart(TPLXSVCOwnerInfo& rOwner) {
    f_Files.trCleanupLeftovers();
    try {
        const TPLXOwnerFileRead owner = f_Files.trReadOwner();
        if (owner.Found) {
            rOwner = owner.Info;
        }
        if (owner.Changed) {
            auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
            rec->nqr_Cmd = snc_OwnerInfoChanged;
            f_Hooks.ToTimer(std::move(rec));
        }
    } catch (const std::exception& e) {
        // An owner file that cannot be read (or is far too large) keeps the
        // configured owner and is never saved over; the start goes on.
        f_Hooks.Log("ERROR: Read owner: " + f_Files.OwnerFileName() + ": " + e.what());
        f_Files.trHoldOwner();
    }
    for (TPLXModList list : kStartOrder) {
        try {
            trReadListFile(list, f_Files.FileName(list), true);
        } catch (const std::exception& e) {
            f_Hooks.Log("ERROR: " + std::string(PLXDataListWords(list).ReadPrefix) +
                        f_Files.FileName(list) + ": " + e.what());
            // The file is there but unreadable: never save an empty list over it.
            f_Files.trHold(list);
        }
    }
}

void TPLXDataListStore::trReadListFile(TPLXModList aList, const std::string& aFile,
                                       bool aDefaultFile, bool aMustExist) {
    TPLXDataListRead read =
        f_Files.trReadList(aList, aFile, f_Hooks.KnownNetworks(), plxUnixTimeNow(), aMustExist);
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = PLXDataListWords(aList).UpdateCmd;
    rec->nqr_DataI0 = aDefaultFile && read.Lossy ? 1 : 0;
    rec->nqr_Updates = std::move(read.Updates);
    f_Hooks.ToTimer(std::move(rec));
    // The list in memory is the one just read: lines of an earlier save
    // that failed are stale and must never be written over the file.
    for (const TPLXDataListKind& kind : PLXDataListKinds()) {
        if (kind.dlk_List == aList)
            f_Unsaved.erase(kind.dlk_MainCmd);
    }
}

std::string TPLXDataListStore::trReread(std::uint8_t aCmd, const std::string& aFile) {
    const TPLXModList list = PLXRereadList(aCmd);
    const TPLXDataListWords& words = PLXDataListWords(list);
    const bool defaultFile = aFile.empty();
    const std::string file = defaultFile ? f_Files.FileName(list) : aFile;
    if (f_Files.LogData()) {
        f_Hooks.Log(defaultFile ? "Reread " + std::string(words.RereadName) + ": default: " + file
                                : "Reread " + std::string(words.RereadName) + " from: " + file);
    }
    try {
        trReadListFile(list, file, defaultFile, true);
        if (defaultFile) {
            f_Files.trRelease(list);
        }
    } catch (const std::exception& e) {
        f_Hooks.Log("ERROR: " + std::string(words.RereadError) + PLXExceptionClassName(e) + ": " +
                    e.what());
        return "-ERROR\r\n";
    }
    return "+OK\r\n";
}

void TPLXDataListStore::trRereadAll() {
    for (TPLXModList list : kRereadAllOrder) {
        try {
            trReadListFile(list, f_Files.FileName(list), true);
        } catch (const std::exception& e) {
            f_Hooks.Log("ERROR: Reread all: " + PLXExceptionClassName(e) + ": " + e.what());
        }
    }
}

} // namespace plx
