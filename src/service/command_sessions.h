// The command sessions alive: the sessions of the command port by their
// global key, the table every deferred answer looks its session up in, and
// the admission of a command connection (only processes of the daemon's own
// user, root, and the users and groups the configuration allows).
//
// Thread contract: the table belongs to the service's timer thread (`tm`
// methods). Count() may be read from any thread; Clear() runs when no
// worker is left.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "command/command_peer.h"
#include "command/command_session.h"
#include "config/service_config.h"
#include "protocol/server_commands.h"

namespace plx {

class TPLXCommandSessions {
public:
    using TLog = std::function<void(std::string_view)>;

    // The [Command] settings; warnings about users or groups that do not
    // exist go to aLog.
    TPLXCommandSessions(const TPLXCommandChannelParams& aParams, TLog aLog);

    std::int32_t LogLevel() const { return f_LogLevel; }
    // Any thread: the sessions alive.
    std::int32_t Count() const { return f_Count.load(); }
    std::size_t tmSize() const { return f_Sessions.size(); }

    // Whether the process at the other end of a command connection may use
    // the channel; aRefusal says why not.
    bool PeerAllowed(TSocketHandle aSocket, std::string& aRefusal) const;
    // Takes a session on.
    void tmAdd(std::unique_ptr<TPLXSVCCommand> aSession);
    // The live session of a global key; nullptr (and the answer counted as
    // dropped on the status endpoint) when it has gone or is ending.
    TPLXSVCCommand* tmFind(TPLXSVCGlobalKey aKey);
    // A session's connection ended: logs it at the channel's log level and
    // frees it. Raises when the key is unknown.
    void tmEnded(TPLXSVCGlobalKey aKey);
    // The service stops: every session not yet ending is told to end.
    void tmStopAll();
    void Clear();

private:
    TLog f_Log;
    std::int32_t f_LogLevel = 0;
    TPLXCommandPeerPolicy f_PeerPolicy;
    std::unordered_map<TPLXSVCGlobalKey, std::unique_ptr<TPLXSVCCommand>> f_Sessions;
    std::atomic<std::int32_t> f_Count{0};
};

} // namespace plx
