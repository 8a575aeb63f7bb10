// The command sessions alive (see command_sessions.h for the thread
// contract).
#include "service/command_sessions.h"

#include <stdexcept>
#include <vector>

#include "net/status_counters.h"
#include "platform/sockets.h"
#include "platform/users.h"

namespace plx {

// The peer policy is built once from the daemon's effective uid and the configured users and
// groups. The lookups resolve their names, and each unresolved name yields one logged warning.
TPLXCommandSessions::TPLXCommandSessions(const TPLXCommandChannelParams& aParams, TLog aLog)
    : f_Log(std::move(aLog)), f_LogLevel(aParams.cfg_CmdLogLevel) {
    std::vector<std::string> warnings;
    f_PeerPolicy = PLXCommandPeerPolicy(plxEffectiveUserId(), aParams.cfg_CmdAllowedUsers,
                                        aParams.cfg_CmdAllowedGroups, plxLookupUserId,
                                        plxLookupGroupId, warnings);
    for (const std::string& warning : warnings)
        f_Log(warning);
}

// The uid comes from the local socket's peer. When it cannot be read, the connection is refused
// with the socket error's text.
bool TPLXCommandSessions::PeerAllowed(TSocketHandle aSocket, std::string& aRefusal) const {
    std::uint32_t uid = 0;
    if (const int err = sockets::LocalPeerUid(aSocket, uid); err != 0) {
        aRefusal = "peer user unknown: " + sockets::ErrorText(err);
        return false;
    }
    if (PLXCommandPeerAllowed(f_PeerPolicy, uid, plxUserInGroup))
        return true;
    aRefusal = "peer uid " + std::to_string(uid) + " is not allowed";
    return false;
}

// f_Count mirrors the map's size after every change, so other threads can read it without touching
// the map.
void TPLXCommandSessions::tmAdd(std::unique_ptr<TPLXSVCCommand> aSession) {
    const TPLXSVCGlobalKey key = aSession->GlobalKey();
    f_Sessions.emplace(key, std::move(aSession));
    f_Count.store(static_cast<std::int32_t>(f_Sessions.size()));
}

TPLXSVCCommand* TPLXCommandSessions::tmFind(TPLXSVCGlobalKey aKey) {
    const auto it = f_Sessions.find(aKey);
    // A session already queued to disconnect counts as gone, so late answers are dropped and
    // counted instead of reaching an ending session.
    if (it == f_Sessions.end() || it->second->QueuedToDisconnect()) {
        PLXCountCommandAnswerDropped();
        return nullptr;
    }
    return it->second.get();
}

void TPLXCommandSessions::tmEnded(TPLXSVCGlobalKey aKey) {
    auto it = f_Sessions.find(aKey);
    if (it == f_Sessions.end())
        throw std::runtime_error("Command context not found");
    TPLXSVCCommand* session = it->second.get();
    const TPLXSVCDisconnectRec& cause = PLXDisconnectRec(session->DisconnectCauseRL());
    // Logs only when the channel level is above zero and the cause's level is no higher. For
    // example, level 2 logs causes of level 1 or 2. Erasing frees the session.
    if (f_LogLevel > 0 && cause.L <= f_LogLevel)
        f_Log(session->ClientString() + " " + std::string(cause.N));
    f_Sessions.erase(it);
    f_Count.store(static_cast<std::int32_t>(f_Sessions.size()));
}

void TPLXCommandSessions::tmStopAll() {
    for (auto& [key, session] : f_Sessions) {
        // Sessions already ending are not signalled again. None are removed here; tmEnded removes
        // each.
        if (!session->QueuedToDisconnect())
            session->ClientTerminateSignal(fsdc_ServerStopped);
    }
}

// Drops every session at once without logging causes, and sets the count to 0.
void TPLXCommandSessions::Clear() {
    f_Sessions.clear();
    f_Count.store(0);
}

} // namespace plx
