// The data-list store: the service thread's keeping of the moderation data
// files. It reads every list at the first start and on an operator's
// reread, hands what it read to the networks through the server queue, and
// writes the lists the networks changed. A save that fails keeps its lines
// and is tried again (every kSaveRetryMs, after any save that works, and at
// the stop), so that a change is never lost to a full disk; a list read
// again from its file forgets the lines of such a failed save.
//
// Thread contract: service thread only (`tr` methods). What it hands to the
// timer thread goes through the ToTimer callback (the server queue).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lists/svc_owner_info.h"
#include "platform/clock.h"
#include "protocol/server_commands.h"
#include "service/data_lists.h"

namespace plx {

// How long a failed save waits before it is tried again, in ms.
inline constexpr TTick32 kSaveRetryMs = 30000;

class TPLXDataListStore {
public:
    struct THooks {
        std::function<void(std::string_view)> Log;
        // Hands a record to the timer thread (the server queue).
        std::function<void(std::unique_ptr<TPLXSVCNetQueueRecord>)> ToTimer;
        // The networks' names, for the readers.
        std::function<TPLXKnownNetworks()> KnownNetworks;
    };

    TPLXDataListStore(TPLXSVCDataListsConfig aConfig, THooks aHooks);

    // At the first start: removes leftovers of interrupted saves, reads the
    // owner file into rOwner (kept when the file has none) and every list
    // from its default file. A file that cannot be read is logged and held.
    void trReadAtStart(TPLXSVCOwnerInfo& rOwner);
    // An operator's reread of one list (aCmd: fsmqc_Reread*) from its
    // default file (aFile empty) or the named one; the answer for the
    // command session, "+OK" or "-ERROR" with the cause logged.
    std::string trReread(std::uint8_t aCmd, const std::string& aFile);
    // Every list from its default file; errors are logged.
    void trRereadAll();

    // Writes a data list (aCmd: fsmqc_*Changed) or the owner file; a save
    // that fails keeps its lines, one that works retries the others.
    void trSave(std::uint8_t aCmd, std::vector<std::string> aLines);
    bool trHasUnsaved() const { return !f_Unsaved.empty(); }
    // Whether the failed saves are due to be tried again at aNow.
    bool trRetryDue(TTick32 aNow) const;
    void trRetryUnsaved();
    // The files whose last save failed or that are held, comma-separated.
    std::string trUnsavedFileNames() const;
    // The flush's answer: "+OK" when every data file's last save worked,
    // else "-ERROR" and a WARNING line naming the files not saved.
    std::string trFlushAnswer();

private:
    bool trWrite(std::uint8_t aCmd, const std::vector<std::string>& aLines);
    bool trHeld(std::uint8_t aCmd) const;
    // Reads one list and queues it for the networks. aMustExist: a missing
    // file fails instead of reading as an empty list.
    void trReadListFile(TPLXModList aList, const std::string& aFile, bool aDefaultFile,
                        bool aMustExist = false);

    TPLXSVCDataLists f_Files;
    THooks f_Hooks;
    // The lines of every data file whose last save failed, by its save
    // command, and when they were last tried again.
    std::map<std::uint8_t, std::vector<std::string>> f_Unsaved;
    TTick32 f_LastRetry = 0;
};

} // namespace plx
