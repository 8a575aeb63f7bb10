// Users and groups on Linux (getpwnam_r, getgrnam_r, getgrouplist).
#include "platform/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace plx {

namespace {

// Each look-up uses a 16 KiB scratch buffer for the strings that getpwnam_r, getgrnam_r and
// getpwuid_r return.
constexpr std::size_t kLookupBufferBytes = 16384;

// Accepts 1..10 decimal digits that fit in 32 bits: "4294967295" passes and "4294967296" fails.
// Ten digits cannot overflow the 64-bit accumulator.
bool ParseId(const std::string& aText, std::uint32_t& aId) {
    if (aText.empty() || aText.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : aText) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return false;
    aId = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

std::uint32_t plxEffectiveUserId() {
    return static_cast<std::uint32_t>(::geteuid());
}

bool plxLookupUserId(const std::string& aName, std::uint32_t& aUid) {
    // Numeric text is taken as an ID before any name look-up, so a user literally named "1000"
    // resolves as ID 1000.
    if (ParseId(aName, aUid))
        return true;
    std::vector<char> buf(kLookupBufferBytes);
    passwd pw{};
    passwd* found = nullptr;
    // A non-zero return is an error; a null found with return 0 means no such user. Both give
    // false.
    if (::getpwnam_r(aName.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    aUid = static_cast<std::uint32_t>(found->pw_uid);
    return true;
}

bool plxLookupGroupId(const std::string& aName, std::uint32_t& aGid) {
    if (ParseId(aName, aGid))
        return true;
    std::vector<char> buf(kLookupBufferBytes);
    group gr{};
    group* found = nullptr;
    if (::getgrnam_r(aName.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    aGid = static_cast<std::uint32_t>(found->gr_gid);
    return true;
}

bool plxUserInGroup(std::uint32_t aUid, std::uint32_t aGid) {
    std::vector<char> buf(kLookupBufferBytes);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(aUid), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When 64 slots are too few, getgrouplist returns -1 and sets count to the number needed. The
    // vector is resized to that count and the call is made once more.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    // Only the first count entries are valid, and the primary group is included in the list.
    for (int i = 0; i < count; ++i) {
        if (static_cast<std::uint32_t>(groups[static_cast<std::size_t>(i)]) == aGid)
            return true;
    }
    return false;
}

} // namespace plx
