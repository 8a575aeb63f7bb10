// Users and groups of the system: the daemon's own user, names to IDs, and
// group membership. Used to decide which local processes may use the
// command channel.
//
// Stateless; callable from any thread (the reentrant look-ups are used).
#pragma once

#include <cstdint>
#include <string>

namespace plx {

// The effective user ID of this process.
std::uint32_t plxEffectiveUserId();
// The ID of a user name, or of a decimal user ID; false when unknown.
bool plxLookupUserId(const std::string& aName, std::uint32_t& aUid);
// The ID of a group name, or of a decimal group ID; false when unknown.
bool plxLookupGroupId(const std::string& aName, std::uint32_t& aGid);
// True when the user belongs to the group, as primary or supplementary group.
bool plxUserInGroup(std::uint32_t aUid, std::uint32_t aGid);

} // namespace plx
