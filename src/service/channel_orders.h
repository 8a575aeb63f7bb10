// The orders of the command channel: a command session hands each checked
// command line over on its worker thread, and it becomes one record on the
// server queue (for the timer thread, which owns the networks, the workers
// and the sessions) or on the main queue (for the service thread: rereads,
// the reopen of the log), or a change made on the spot (a manager's
// password, a line for the log). An order that is answered later carries
// its session's global key, the only handle by which the answer finds the
// session again.
//
// Thread contract: any thread; the class keeps no state of its own beyond
// the hooks it is built with, which must be callable from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "command/channel_commands.h"
#include "net/work_context.h"
#include "protocol/server_commands.h"
#include "service/main_queue.h"

namespace plx {

class TPLXServNetwork;
class TPLXSysManLinks;

class TPLXChannelOrders {
public:
    struct THooks {
        std::function<void(std::unique_ptr<TPLXSVCNetQueueRecord>)> ToTimer;
        std::function<void(std::unique_ptr<TPLXSVCMainQueueRec>)> ToService;
        std::function<void(std::string_view)> Log;
        // The server's charset, for a notice of a network that has none.
        std::function<std::string()> ServerCharsetName;
    };

    TPLXChannelOrders(THooks aHooks, TPLXSysManLinks& aSysMans)
        : f_Hooks(std::move(aHooks)), e_SysMans(aSysMans) {}

    // One checked command of a session: queues its order and returns the
    // answer to send at once, or nothing when the answer follows later.
    std::string HandOver(const TChannelCommand& aCommand, TPLXServNetwork* aNetwork,
                         TPLXServNetwork* aNetwork2, TPLXSVCGlobalKey aSession);
    // A text for a session, written by the timer thread (aEndSession: the
    // session ends once it has sent it).
    void AnswerText(TPLXSVCGlobalKey aSession, const std::string& aAnswer,
                    bool aEndSession = false);
    // The flush of every data file, answered when the saves are done.
    void FlushData(TPLXSVCGlobalKey aSession);

private:
    void ToTimer(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord) {
        f_Hooks.ToTimer(std::move(aRecord));
    }
    void MainQueueOrder(TPLXSVCMainQueueCmd aCmd, const std::string& aFileUTF8,
                        TPLXSVCGlobalKey aSession);

    THooks f_Hooks;
    TPLXSysManLinks& e_SysMans;
};

} // namespace plx
