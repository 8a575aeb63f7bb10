// Which local users may use the command channel: the daemon's own user,
// root, and the users and groups named by [Command] CommandAllowedUsers and
// CommandAllowedGroups. The names are resolved once when the configuration
// is applied; each accepted connection is then judged by the user ID the
// kernel reports for its peer.
//
// Pure functions over plain values: the user database is reached only
// through the look-up functions the caller passes, so the decision can be
// driven with made-up users and groups. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plx {

// The resolved allow lists of the command channel.
struct TPLXCommandPeerPolicy {
    std::uint32_t OwnUid = 0;        // the daemon's effective user
    std::vector<std::uint32_t> Uids; // further allowed users
    std::vector<std::uint32_t> Gids; // groups whose members are allowed
};

// Name (or decimal ID) to ID; false when unknown.
using TPLXIdLookup = std::function<bool(const std::string& aName, std::uint32_t& aId)>;
// True when the user belongs to the group (primary or supplementary).
using TPLXGroupMembership = std::function<bool(std::uint32_t aUid, std::uint32_t aGid)>;

// Resolves the configured user and group names. A name that cannot be
// resolved is left out and reported in rWarnings as the line the service
// logs ("WARNING: Command: unknown user in CommandAllowedUsers: <name>").
TPLXCommandPeerPolicy
PLXCommandPeerPolicy(std::uint32_t aOwnUid, const std::vector<std::string>& aUsers,
                     const std::vector<std::string>& aGroups, const TPLXIdLookup& aUserId,
                     const TPLXIdLookup& aGroupId, std::vector<std::string>& rWarnings);

// True when a peer running as aUid may use the channel: root, the daemon's
// own user, a listed user, or a member of a listed group. aInGroup is asked
// only when the user is not allowed by ID.
bool PLXCommandPeerAllowed(const TPLXCommandPeerPolicy& aPolicy, std::uint32_t aUid,
                           const TPLXGroupMembership& aInGroup);

// The user of the packaged service, which the control tool trusts as the
// daemon's user wherever it exists.
inline constexpr const char* kPLXServiceUserName = "plxserver";

// The control tool's side: whether the socket it reached on the command
// port may be the daemon's. Its owner must be root, the tool's own user, the
// owner of the configuration file, or the packaged service user
// (aTrustedUids holds the last two where they are known); anybody else may
// have bound the port while the daemon was not listening.
bool PLXCommandListenerTrusted(std::uint32_t aListenerUid, std::uint32_t aOwnUid,
                               const std::vector<std::uint32_t>& aTrustedUids);

} // namespace plx
