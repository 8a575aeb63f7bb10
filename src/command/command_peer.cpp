// The command channel's admission decision (see command_peer.h).
#include "command/command_peer.h"

#include <algorithm>

namespace plx {

// Names are resolved in list order, and duplicates are kept. An unresolved name only adds a
// warning, so the policy may end with empty lists and still admit root and the own user.
TPLXCommandPeerPolicy
PLXCommandPeerPolicy(std::uint32_t aOwnUid, const std::vector<std::string>& aUsers,
                     const std::vector<std::string>& aGroups, const TPLXIdLookup& aUserId,
                     const TPLXIdLookup& aGroupId, std::vector<std::string>& rWarnings) {
    TPLXCommandPeerPolicy policy;
    policy.OwnUid = aOwnUid;
    for (const std::string& name : aUsers) {
        std::uint32_t uid = 0;
        if (aUserId(name, uid))
            policy.Uids.push_back(uid);
        else
            rWarnings.push_back("WARNING: Command: unknown user in CommandAllowedUsers: " + name);
    }
    for (const std::string& name : aGroups) {
        std::uint32_t gid = 0;
        if (aGroupId(name, gid))
            policy.Gids.push_back(gid);
        else
            rWarnings.push_back("WARNING: Command: unknown group in CommandAllowedGroups: " + name);
    }
    return policy;
}

bool PLXCommandPeerAllowed(const TPLXCommandPeerPolicy& aPolicy, std::uint32_t aUid,
                           const TPLXGroupMembership& aInGroup) {
    // Root (0) and the daemon's own user are admitted without the lists. The user list is checked
    // before any group, so aInGroup is called only when needed, once per listed group until one
    // matches.
    if (aUid == 0 || aUid == aPolicy.OwnUid)
        return true;
    if (std::find(aPolicy.Uids.begin(), aPolicy.Uids.end(), aUid) != aPolicy.Uids.end())
        return true;
    return std::any_of(aPolicy.Gids.begin(), aPolicy.Gids.end(),
                       [&](std::uint32_t aGid) { return aInGroup(aUid, aGid); });
}

bool PLXCommandListenerTrusted(std::uint32_t aListenerUid, std::uint32_t aOwnUid,
                               const std::vector<std::uint32_t>& aTrustedUids) {
    // Root or the tool's own user is accepted first, then the trusted list; with an empty list
    // only those two are accepted.
    if (aListenerUid == 0 || aListenerUid == aOwnUid)
        return true;
    return std::find(aTrustedUids.begin(), aTrustedUids.end(), aListenerUid) != aTrustedUids.end();
}

} // namespace plx
