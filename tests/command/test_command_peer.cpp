// The admission decision of the command channel over made-up users and
// groups: root and the daemon's own user always, listed users, members of
// listed groups, nobody else; and the resolution of the configured names
// with its warnings. Also once against this system's user database.
#include "command/command_peer.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/users.h"

namespace plx {
namespace {

// Made-up IDs: user IDs 1000 to 1002 and group IDs 500 and 501, with only kOperator in any group.
constexpr std::uint32_t kDaemon = 1000;
constexpr std::uint32_t kOperator = 1001;
constexpr std::uint32_t kStranger = 1002;
constexpr std::uint32_t kOperators = 500;
constexpr std::uint32_t kOther = 501;

// Made-up membership: kOperator belongs to kOperators.
struct TFakeGroups {
    std::map<std::uint32_t, std::set<std::uint32_t>> Members{{kOperator, {kOperators}}};
    mutable int Asked = 0;
    TPLXGroupMembership Fn() const {
        // The function captures this, so the TFakeGroups object must outlive every call of it.
        return [this](std::uint32_t aUid, std::uint32_t aGid) {
            ++Asked;
            const auto it = Members.find(aUid);
            return it != Members.end() && it->second.count(aGid) != 0;
        };
    }
};

// Every policy built here runs the daemon as kDaemon.
TPLXCommandPeerPolicy Policy(std::vector<std::uint32_t> aUids, std::vector<std::uint32_t> aGids) {
    TPLXCommandPeerPolicy p;
    p.OwnUid = kDaemon;
    p.Uids = std::move(aUids);
    p.Gids = std::move(aGids);
    return p;
}

// With both lists empty, user 0 and the policy's OwnUid are still let in, and everybody else is
// refused.
TEST(CommandPeer, RootAndTheDaemonsOwnUserAreAllowedWithoutAnyList) {
    TFakeGroups groups;
    const TPLXCommandPeerPolicy p = Policy({}, {});
    EXPECT_TRUE(PLXCommandPeerAllowed(p, 0, groups.Fn()));
    EXPECT_TRUE(PLXCommandPeerAllowed(p, kDaemon, groups.Fn()));
    EXPECT_FALSE(PLXCommandPeerAllowed(p, kOperator, groups.Fn()));
    EXPECT_FALSE(PLXCommandPeerAllowed(p, kStranger, groups.Fn()));
}

TEST(CommandPeer, AListedUserIsAllowedAndNoOtherOne) {
    TFakeGroups groups;
    const TPLXCommandPeerPolicy p = Policy({kOperator}, {});
    EXPECT_TRUE(PLXCommandPeerAllowed(p, kOperator, groups.Fn()));
    EXPECT_FALSE(PLXCommandPeerAllowed(p, kStranger, groups.Fn()));
    // The daemon's own user needs no entry in the list.
    EXPECT_TRUE(PLXCommandPeerAllowed(p, kDaemon, groups.Fn()));
}

TEST(CommandPeer, AMemberOfAListedGroupIsAllowedAndANonMemberIsNot) {
    TFakeGroups groups;
    const TPLXCommandPeerPolicy p = Policy({}, {kOther, kOperators});
    EXPECT_TRUE(PLXCommandPeerAllowed(p, kOperator, groups.Fn()));
    EXPECT_FALSE(PLXCommandPeerAllowed(p, kStranger, groups.Fn()));
    // A group the operator is not in opens nothing for it.
    EXPECT_FALSE(PLXCommandPeerAllowed(Policy({}, {kOther}), kOperator, groups.Fn()));
}

// User 0, the own user and listed users are decided without a membership query. Only the stranger,
// who matches none of them, makes the single query counted here.
TEST(CommandPeer, GroupsAreAskedOnlyWhenTheUserIsNotAllowedByItsId) {
    TFakeGroups groups;
    const TPLXCommandPeerPolicy p = Policy({kOperator}, {kOperators});
    EXPECT_TRUE(PLXCommandPeerAllowed(p, 0, groups.Fn()));
    EXPECT_TRUE(PLXCommandPeerAllowed(p, kDaemon, groups.Fn()));
    EXPECT_TRUE(PLXCommandPeerAllowed(p, kOperator, groups.Fn()));
    EXPECT_EQ(groups.Asked, 0);
    EXPECT_FALSE(PLXCommandPeerAllowed(p, kStranger, groups.Fn()));
    EXPECT_EQ(groups.Asked, 1);
}

// Names are resolved in order through the given lookups. An unknown name is dropped and adds one
// warning line, user names before group names. "1003" resolves only because the table has it.
TEST(CommandPeer, NamesAreResolvedAndUnknownOnesWarnedAboutAndLeftOut) {
    const std::map<std::string, std::uint32_t> users{{"oper", kOperator}, {"1003", 1003}};
    const std::map<std::string, std::uint32_t> grps{{"operators", kOperators}};
    // The inner lambda holds the table by reference, which is fine because the tables outlive the
    // policy construction.
    auto lookup = [](const std::map<std::string, std::uint32_t>& aTable) {
        return [&aTable](const std::string& aName, std::uint32_t& aId) {
            const auto it = aTable.find(aName);
            if (it == aTable.end())
                return false;
            aId = it->second;
            return true;
        };
    };
    std::vector<std::string> warnings;
    const TPLXCommandPeerPolicy p =
        PLXCommandPeerPolicy(kDaemon, {"oper", "ghost", "1003"}, {"nogang", "operators"},
                             lookup(users), lookup(grps), warnings);
    EXPECT_EQ(p.OwnUid, kDaemon);
    EXPECT_EQ(p.Uids, (std::vector<std::uint32_t>{kOperator, 1003}));
    EXPECT_EQ(p.Gids, (std::vector<std::uint32_t>{kOperators}));
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "WARNING: Command: unknown user in CommandAllowedUsers: ghost",
                            "WARNING: Command: unknown group in CommandAllowedGroups: nogang"}));
    TFakeGroups groups;
    EXPECT_TRUE(PLXCommandPeerAllowed(p, 1003, groups.Fn()));
    EXPECT_FALSE(PLXCommandPeerAllowed(p, kStranger, groups.Fn()));
}

// The same decision with this system's users: "nobody" is let in through its
// primary group, named by name or by number, or by its user name, and is
// refused without any of them.
TEST(CommandPeer, TheSystemsNobodyIsAllowedThroughItsPrimaryGroup) {
    // The test needs a user that none of the unconditional rules let in, so it skips when "nobody"
    // is missing, is root or is the user running the tests.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0 || nobody->pw_uid == plxEffectiveUserId())
        GTEST_SKIP() << "no user nobody distinct from this one";
    const std::uint32_t uid = nobody->pw_uid;
    const std::uint32_t gid = nobody->pw_gid;
    const group* primary = getgrgid(gid);
    ASSERT_NE(primary, nullptr);
    // The group is named once by its name and once by its number, so plxLookupGroupId must accept
    // both forms without a warning.
    for (const std::string& name : {std::string(primary->gr_name), std::to_string(gid)}) {
        SCOPED_TRACE(name);
        std::vector<std::string> warnings;
        const TPLXCommandPeerPolicy p = PLXCommandPeerPolicy(
            plxEffectiveUserId(), {}, {name}, plxLookupUserId, plxLookupGroupId, warnings);
        EXPECT_TRUE(warnings.empty());
        EXPECT_TRUE(PLXCommandPeerAllowed(p, uid, plxUserInGroup));
    }
    // One warnings vector collects both policies below and must still be empty at the end.
    std::vector<std::string> warnings;
    const TPLXCommandPeerPolicy none = PLXCommandPeerPolicy(
        plxEffectiveUserId(), {}, {}, plxLookupUserId, plxLookupGroupId, warnings);
    EXPECT_FALSE(PLXCommandPeerAllowed(none, uid, plxUserInGroup));
    const TPLXCommandPeerPolicy byUser = PLXCommandPeerPolicy(
        plxEffectiveUserId(), {"nobody"}, {}, plxLookupUserId, plxLookupGroupId, warnings);
    EXPECT_TRUE(PLXCommandPeerAllowed(byUser, uid, plxUserInGroup));
    EXPECT_TRUE(warnings.empty());
}

} // namespace
} // namespace plx
