// The network's moderation: commands, their effect on online clients (the
// parrot among them), the list messages and who receives them, expiry, the
// access switches.
#include <gtest/gtest.h>

#include "networks/moderation.h"
#include "networks/parrot.h"
#include "networks/talk_floor.h"
#include "protocol/client_id.h"
#include "test_network_fixture.h"
#include "test_parrot_frames.h"
#include "test_queue_host.h"

namespace plx::test {
namespace {

// A client flag for NewClient. The version test shows that a client made with it receives the mute
// list as type 0x87 instead of 0x09.
constexpr std::uint32_t kUtf8 = 0x80;

// A network with one owner, named by e-mail. The helpers below queue records exactly as clients,
// the channel and the list reader would.
class ModerationTest : public NetworkTest {
protected:
    ModerationTest() : NetworkTest(Options()) {}
    // Lets the parrot fixtures start the same network with their own options.
    explicit ModerationTest(TPLXSVCNetworkOptions aOptions) : NetworkTest(aOptions) {}
    static TPLXSVCNetworkOptions Options() {
        TPLXSVCNetworkOptions o;
        o.no_NetOwnersEMails = {"owner@example.org"};
        return o;
    }

    // Pushes a client command from aIssuer about aTarget.
    void Command(TPLXServNetworkCommand aCmd, TPLXSVCContext* aIssuer, const std::string& aS1,
                 int aI0 = 0) {
        // The target goes in DataS1 and an optional number in DataI0. The mute tests pass 60 there
        // and expect a release 60 seconds later. Nothing happens until the next Cycle or Step.
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aCmd;
        rec->nqr_Context = aIssuer;
        rec->nqr_GlobalKey = aIssuer ? aIssuer->GlobalKey() : 0;
        rec->nqr_ReceiverObj = &Net();
        rec->nqr_DataS1 = aS1;
        rec->nqr_DataI0 = aI0;
        Net().NetQueuePush(std::move(rec));
    }
    // A channel order (no issuer).
    void Channel(TPLXServNetworkCommand aCmd, const std::string& aS1, const std::string& aS2,
                 int aI0, int aI1) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aCmd;
        rec->nqr_ReceiverObj = &Net();
        rec->nqr_DataS1 = aS1;
        rec->nqr_DataS2 = aS2;
        rec->nqr_DataI0 = aI0;
        rec->nqr_DataI1 = aI1;
        Net().NetQueuePush(std::move(rec));
    }
    // Hands the network a freshly read list, as the service does after a
    // (re)read.
    void Update(TPLXServNetworkCommand aCmd, std::shared_ptr<TPLXNetListUpdate> aUpdate,
                bool aLossy = false) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aCmd;
        rec->nqr_ReceiverObj = &Net();
        rec->nqr_DataI0 = aLossy ? 1 : 0;
        rec->nqr_Updates.push_back(std::move(aUpdate));
        Net().NetQueuePush(std::move(rec));
        Cycle();
    }
    // Each read replaces the whole administrator list. That is why Admin() rereads every id it has
    // collected, not just the new one.
    void ReadAdmins(const std::vector<std::string>& aIds) {
        auto update = std::make_shared<TPLXNetListUpdate>();
        update->Admins = std::make_unique<TPLXSVCAdminList>(Net().NameUTF8());
        for (const std::string& id : aIds) {
            TPLXSVCAdminData d;
            d.add_AdmHashA = id;
            d.add_RegUnixTime = 1;
            update->Admins->AddAdminFromData(d);
        }
        Update(snc_UpdateAdminsList, update);
    }
    void ReadMute(const TPLXSVCMuteBlockData& aData) {
        auto update = std::make_shared<TPLXNetListUpdate>();
        update->Mutes =
            std::make_unique<TPLXSVCMuteBlockList>(Net().NameUTF8(), TPLXMuteBlockKind::mbk_Mutes);
        update->Mutes->AddMuteBlockFromData(aData);
        Update(snc_UpdateMutesList, update);
    }
    // The whole list, including ID-<name>, is reread before the client joins, so it logs in as an
    // administrator.
    TRecordingContext* Admin(const std::string& aName, std::uint32_t aFlags = 0) {
        f_AdminIds.push_back("ID-" + aName);
        ReadAdmins(f_AdminIds);
        return Joined(NewClient(aName, aFlags));
    }
    // The client id is derived from the same e-mail the options name as owner.
    TRecordingContext* Owner() {
        return Joined(NewClient("OWNER", 0, MakeClientIdFromEMail("owner@example.org")));
    }
    TRecordingContext* User(const std::string& aName, std::uint32_t aFlags = 0) {
        return Joined(NewClient(aName, aFlags));
    }
    // Joins, and forgets what the client received on the way in (a newbie
    // administrator or owner receives the current lists).
    TRecordingContext* Joined(TRecordingContext* aCtx) {
        Join(aCtx);
        // Test counts of a message type therefore see only what was caused after the join.
        aCtx->Sent.clear();
        return aCtx;
    }
    // Reads a single bit of the context flags, the same bit for members and the parrot.
    static bool Muted(const TPLXSVCContext* aCtx) { return (aCtx->CtxFlags() & 0x8) != 0; }
    const TPLXNetModeration& Mod() { return Net().Moderation(); }
    // Every id Admin() has added, in order. It only grows, and ReadAdmins() called directly leaves
    // it alone.
    std::vector<std::string> f_AdminIds;
};

// Checks the privilege bits each role gets at login, then has an administrator mute the user and
// checks which contexts receive the changed list.
TEST_F(ModerationTest, PrivilegeBitsAtLoginDecideWhoReceivesTheLists) {
    TRecordingContext* admin = Admin("ADMIN");
    TRecordingContext* owner = Owner();
    TRecordingContext* user = User("USER");
    // Each role leaves a different fixed pattern in the masked bits at login.
    EXPECT_EQ(admin->CtxFlags() & 0x3E0000, 0x2A0000u);
    EXPECT_EQ(owner->CtxFlags() & 0x3E0000, 0x1C0000u);
    EXPECT_EQ(user->CtxFlags() & 0x3E0000, 0x300000u);
    Command(snc_MuteClient, admin, "ID-USER");
    Cycle(500);
    EXPECT_EQ(admin->SentOfType('\x09').size(), 1u) << "the issuer gets the changed list";
    EXPECT_EQ(owner->SentOfType('\x09').size(), 1u) << "owners get every changed list";
    EXPECT_TRUE(user->SentOfType('\x09').empty()) << "users never get moderation lists";
}

// Two administrators, one made with kUtf8 and one without. Each must receive the mute list only in
// its own message type, never both.
TEST_F(ModerationTest, MuteListGoesOutInTheClientsVersion) {
    TRecordingContext* v0 = Admin("OLD");
    TRecordingContext* v1 = Admin("NEW", kUtf8);
    TRecordingContext* user = User("USER");
    Command(snc_MuteClient, v0, "ID-USER", 0);
    Cycle(500);
    ASSERT_EQ(v0->SentOfType('\x09').size(), 1u);
    ASSERT_EQ(v1->SentOfType('\x87').size(), 1u);
    EXPECT_TRUE(v0->SentOfType('\x87').empty());
    EXPECT_TRUE(v1->SentOfType('\x09').empty());
    const std::string listV0 = v0->SentOfType('\x09')[0];
    // The list begins with its type byte followed by a line reading 1. The entry carries the
    // target's id in an ID element and has an AI element.
    EXPECT_EQ(listV0.substr(0, 4), "\x09"
                                   "1\r\n");
    EXPECT_NE(listV0.find("<ID>ID-USER</ID>"), std::string::npos);
    EXPECT_NE(listV0.find("<AI>"), std::string::npos);
    EXPECT_EQ(v1->SentOfType('\x87')[0].substr(0, 4), "\x87"
                                                      "1\r\n");
    EXPECT_TRUE(Muted(user));
}

// A muted speaker loses the floor at once, and its later talk requests are ignored until it is
// unmuted.
TEST_F(ModerationTest, MutingTheSpeakerReleasesTheFloorAndAMutedClientCannotTalk) {
    TRecordingContext* admin = Admin("ADMIN");
    TRecordingContext* speaker = User("SPEAKER");
    Push(snc_TxRequest, speaker);
    Cycle();
    ASSERT_EQ(Net().Talk().SpeakingContext(), speaker);
    // Clearing first means the keep-alive checked below was caused by the mute, not by the grant.
    admin->Sent.clear();
    Command(snc_MuteClient, admin, "ID-SPEAKER");
    Cycle();
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
    EXPECT_FALSE(admin->SentOfType('\0').empty()) << "keep-alive to all";
    Push(snc_TxRequest, speaker);
    Cycle();
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr) << "a muted client's TX0 is ignored";
    Command(snc_UnmuteClient, admin, "ID-SPEAKER");
    Cycle();
    EXPECT_FALSE(Muted(speaker));
    Push(snc_TxRequest, speaker);
    Cycle(1000);
    EXPECT_EQ(Net().Talk().SpeakingContext(), speaker);
}

// Being blocked while online and being refused at the next login give different causes:
// fsdc_ServerBlock for the first, fsdc_ServerAdminBlock for the second.
TEST_F(ModerationTest, BlockDisconnectsAndTheNextLoginIsRefused) {
    TRecordingContext* admin = Admin("ADMIN");
    TRecordingContext* target = User("TARGET");
    Command(snc_BlockClient, admin, "ID-TARGET");
    Cycle(500);
    EXPECT_TRUE(target->Terminated());
    EXPECT_EQ(target->DisconnectCauseRL(), fsdc_ServerBlock);
    EXPECT_EQ(f_Host.Results & 0x20, 0x20u) << "the service saves the blocks";
    // The blocked client is removed before the same name tries to log in again.
    Push(snc_ClientDisconnected, target);
    Cycle(500);
    TRecordingContext* again = NewClient("TARGET");
    Push(snc_HandshakeClient, again);
    Cycle();
    EXPECT_EQ(again->ClientError(), cet_BLOCK);
    EXPECT_EQ(again->DisconnectCauseRL(), fsdc_ServerAdminBlock);
}

// The same network with a parrot, whose commands wait in f_Queue until the
// test hands them to the network.
class ModerationParrotTest : public TParrotNetworkTest<ModerationTest> {
protected:
    // Parrot muting is allowed by default. The locked fixture passes false to forbid it.
    explicit ModerationParrotTest(bool aMuteEnable = true)
        : TParrotNetworkTest<ModerationTest>(ParrotOptions(aMuteEnable)) {}
    // Builds on the base options, so the owner is still named.
    static TPLXSVCNetworkOptions ParrotOptions(bool aMuteEnable) {
        TPLXSVCNetworkOptions o = Options();
        o.no_Parrot.ParrotEnable = true;
        o.no_Parrot.ParrotMuteEnable = aMuteEnable;
        return o;
    }
    // The speaker takes the floor (asserted), sends one frame per fill at
    // 200 ms and releases the floor.
    void Transmit(TRecordingContext* aSpeaker, const std::string& aFills) {
        TParrotNetworkTest<ModerationTest>::Transmit(aSpeaker, aFills, true, true);
    }
    // The parrot counts as terminated once intr_Terminate is raised in its interrupt flags.
    bool ParrotTerminated() { return (Parrot().IntrFlags().IntrFlag() & intr_Terminate) != 0; }
};

class ModerationParrotLockedTest : public ModerationParrotTest {
protected:
    ModerationParrotLockedTest() : ModerationParrotTest(false) {}
};

// First the owner is targeted by an administrator, then the parrot by both an administrator and
// the owner and by channel orders. None of it may create a block, add an administrator, or
// terminate or alter the target.
TEST_F(ModerationParrotTest, OwnersAndTheParrotCannotBeBlockedOrMadeAdministrators) {
    TRecordingContext* admin = Admin("ADMIN");
    TRecordingContext* owner = Owner();
    const std::string ownerId = owner->Identity().CliHashA;
    struct TCase {
        TPLXServNetworkCommand Cmd;
        bool Online;
    };
    // A block and a make-admin command against the owner, each processed in its own cycle.
    for (const TCase c : {TCase{snc_BlockClient, true}, TCase{snc_MakeAdmin, true}}) {
        Command(c.Cmd, admin, ownerId);
        Cycle(500);
    }
    EXPECT_FALSE(owner->Terminated());
    EXPECT_EQ(Mod().Blocks().Count(), 0);
    // The one administrator is ADMIN itself; the owner was not added.
    EXPECT_EQ(Mod().Admins().Count(), 1);
    // The parrot, by an administrator, by the owner and by channel orders.
    const std::string parrotId = Parrot().Identity().CliHashA;
    for (TRecordingContext* issuer : {admin, owner}) {
        Command(snc_BlockClient, issuer, parrotId);
        Command(snc_MakeAdmin, issuer, parrotId);
        Cycle(500);
    }
    // Channel orders get the same refusal as client commands when they target the parrot.
    Channel(snc_ChannelBlock, "", parrotId, 0, 1);
    Channel(snc_ChannelAdmin, parrotId, "", 1, 0);
    Cycle(500);
    EXPECT_FALSE(ParrotTerminated());
    EXPECT_EQ(Mod().Blocks().Count(), 0);
    EXPECT_EQ(Mod().Admins().Count(), 1);
    EXPECT_EQ(Mod().Admins().Find(parrotId), nullptr);
    ASSERT_GT(Net().Visible().Count(), 0);
    EXPECT_EQ(Net().Visible().GetObject(0), &Parrot()) << "still first in the visible list";
    EXPECT_EQ(Parrot().CtxFlags(), kPLXParrotFlags) << "not made an administrator";
}

// A muted parrot keeps recording, but it waits in sps_WAIT_PAUSE without taking the floor. Once
// unmuted, it plays the held recording and returns to idle.
TEST_F(ModerationParrotTest, AMutedParrotRecordsButDoesNotPlayBackUntilItIsUnmuted) {
    TRecordingContext* admin = Admin("ADMIN");
    TRecordingContext* a = User("alice");
    const std::string parrotId = Parrot().Identity().CliHashA;
    Command(snc_MuteClient, admin, parrotId);
    // One step is enough for the mute to reach the parrot.
    Step();
    ASSERT_TRUE(Muted(&Parrot()));
    EXPECT_EQ(Mod().Mutes().Count(), 1);
    Transmit(a, "ABC");
    EXPECT_EQ(Parrot().UsedFrames(), 3) << "it still records";
    // Only frames alice receives after this index count as the parrot's playback.
    const std::size_t from = a->Sent.size();
    RunFor(6000);
    EXPECT_EQ(ParrotTestFills(a, from), "") << "a muted parrot never takes the floor";
    EXPECT_NE(Net().Talk().SpeakingContext(), &Parrot());
    EXPECT_EQ(Parrot().State(), sps_WAIT_PAUSE);
    // A member can still talk meanwhile.
    Push(snc_TxRequest, a);
    Step();
    EXPECT_EQ(Net().Talk().SpeakingContext(), a);
    Push(snc_RxRequest, a);
    Step();
    Command(snc_UnmuteClient, admin, parrotId);
    Step();
    EXPECT_FALSE(Muted(&Parrot()));
    EXPECT_EQ(Mod().Mutes().Count(), 0);
    const std::size_t again = a->Sent.size();
    RunFor(4000);
    EXPECT_EQ(ParrotTestFills(a, again), "ABC") << "unmuted, it plays the recording back";
    EXPECT_EQ(Parrot().State(), sps_IDLE);
}

// The ten-frame recording is still playing when the mute arrives, as the two asserts check. The
// mute must end the playback and free the floor at once.
TEST_F(ModerationParrotTest, MutingTheParrotDuringItsPlaybackStopsItAndFreesTheFloor) {
    TRecordingContext* owner = Owner();
    TRecordingContext* a = User("alice");
    Transmit(a, "ABCDEFGHIJ");
    RunFor(2400);
    ASSERT_EQ(Parrot().State(), sps_TX);
    ASSERT_EQ(Net().Talk().SpeakingContext(), &Parrot());
    Command(snc_MuteClient, owner, Parrot().Identity().CliHashA);
    Step();
    EXPECT_TRUE(Muted(&Parrot()));
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
    const std::size_t from = a->Sent.size();
    RunFor(3000);
    EXPECT_EQ(ParrotTestFills(a, from), "");
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
}

// With ParrotMuteEnable off, all three routes are refused: an administrator's mute, the owner's
// timed mute, and a channel mute. None leaves a record, and the parrot still plays back.
TEST_F(ModerationParrotLockedTest, WithoutTheOptionTheParrotCannotBeMuted) {
    TRecordingContext* admin = Admin("ADMIN");
    TRecordingContext* owner = Owner();
    TRecordingContext* a = User("alice");
    const std::string parrotId = Parrot().Identity().CliHashA;
    Command(snc_MuteClient, admin, parrotId);
    Command(snc_MuteClient, owner, parrotId, 60);
    Channel(snc_ChannelMute, "", parrotId, 0, 1);
    Step();
    EXPECT_FALSE(Muted(&Parrot()));
    EXPECT_EQ(Mod().Mutes().Count(), 0) << "no mute record either";
    Transmit(a, "AB");
    const std::size_t from = a->Sent.size();
    RunFor(4000);
    EXPECT_EQ(ParrotTestFills(a, from), "AB");
}

TEST_F(ModerationTest, TemporaryMuteExpiresAtTheHeartbeat) {
    TRecordingContext* admin = Admin("ADMIN");
    TRecordingContext* user = User("USER");
    // 60 in DataI0 makes the mute temporary, releasing 60 seconds after the host's current time.
    Command(snc_MuteClient, admin, "ID-USER", 60);
    Cycle(500);
    ASSERT_TRUE(Muted(user));
    const TPLXSVCMuteBlock* mute = Mod().Mutes().Find("ID-USER");
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->Data().mbd_ReleaseUnixTime, f_Host.UnixNow + 60);
    f_Host.UnixNow += 60;
    Cycle(500);
    EXPECT_TRUE(Muted(user)) << "the release second itself still counts";
    f_Host.UnixNow += 1;
    // Clearing Results means the bit checked at the end can only come from the expiry.
    f_Host.Results = 0;
    Cycle(500);
    EXPECT_FALSE(Muted(user));
    EXPECT_EQ(Mod().Mutes().Count(), 0);
    EXPECT_EQ(f_Host.Results & 0x8, 0x8u);
}

// Removal rules of the level and exact switches: who may lift whose mute.
struct TRemoveCase {
    // Used as the generated test name.
    const char* Name;
    // Written into no_LevelMuteBlock and no_ExactMuteBlock before the mute is read.
    bool Level, Exact;
    // The privilege stored in the mute record as the maker's.
    TPLXClientPrivilege MadeBy;
    // If true, the record names the remover's own id, ID-ADMIN, as its maker; otherwise it names
    // another id.
    bool SameAdmin;
    // The privilege the remover is given after it joins.
    TPLXClientPrivilege RemovedBy;
    // Whether the unmute must empty the mute list.
    bool Removed;
};

class ModerationRemoveTest : public ModerationTest,
                             public ::testing::WithParamInterface<TRemoveCase> {};

// The mute is read from a list before the remover joins, so it stands as an existing entry made by
// someone else, or by the remover itself when SameAdmin is set.
TEST_P(ModerationRemoveTest, UnmuteFollowsTheLevelAndExactRules) {
    const TRemoveCase& c = GetParam();
    f_Options.no_LevelMuteBlock = c.Level;
    f_Options.no_ExactMuteBlock = c.Exact;
    TPLXSVCMuteBlockData e;
    e.mbd_EMailHashA = "ID-USER";
    e.mbd_RegUnixTime = 5;
    e.mbd_ByAdminPrivlege = static_cast<std::uint8_t>(c.MadeBy);
    e.mbd_ByAdminId = c.SameAdmin ? "ID-ADMIN" : "ID-OTHER";
    ReadMute(e);
    TRecordingContext* admin = Admin("ADMIN");
    // Overrides the privilege the admin list gave, so one joined client can act at any level.
    admin->SetCliPrivilege(c.RemovedBy);
    Command(snc_UnmuteClient, admin, "ID-USER");
    Cycle(500);
    EXPECT_EQ(Mod().Mutes().Count() == 0, c.Removed);
    EXPECT_EQ(admin->SentOfType('\x09').size(), 1u) << "the issuer gets the list either way";
}

// From the cases: with Level on, an ADMIN cannot lift a mute made by a NETOWNER. With Exact on, an
// ADMIN can lift only its own mute. With both on, a higher-ranked remover lifts another's mute,
// but an equal-ranked one cannot.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModerationRemoveTest,
    ::testing::Values(
        TRemoveCase{"NoRules", false, false, clpr_SERVOWNER, false, clpr_ADMIN, true},
        TRemoveCase{"LevelHigherMaker", true, false, clpr_NETOWNER, false, clpr_ADMIN, false},
        TRemoveCase{"LevelLowerMaker", true, false, clpr_ADMIN, false, clpr_NETOWNER, true},
        TRemoveCase{"ExactOtherAdmin", false, true, clpr_ADMIN, false, clpr_ADMIN, false},
        TRemoveCase{"ExactSameAdmin", false, true, clpr_ADMIN, true, clpr_ADMIN, true},
        TRemoveCase{"BothHigherRemover", true, true, clpr_ADMIN, false, clpr_NETOWNER, true},
        TRemoveCase{"BothEqualOther", true, true, clpr_ADMIN, false, clpr_ADMIN, false}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// Deleting an online administrator sends it to log in again with fsdc_ChangeRole. The owner
// receives a single type 0x06 message.
TEST_F(ModerationTest, DeletingAnOnlineAdministratorMakesItLogInAgain) {
    TRecordingContext* owner = Owner();
    TRecordingContext* admin = Admin("ADMIN");
    owner->Sent.clear(); // the reread list that named the administrator
    Command(snc_DeleteAdmin, owner, "ID-ADMIN");
    Cycle(500);
    EXPECT_EQ(admin->DisconnectCauseRL(), fsdc_ChangeRole);
    EXPECT_EQ(Mod().Admins().Count(), 0);
    EXPECT_EQ(owner->SentOfType('\x06').size(), 1u);
}

// Only the listed e-mail is added to the rights list. Switching to connect-listed-only drops the
// stranger, keeps the owner although it is not listed, and sends the owner one type 0x0A message.
TEST_F(ModerationTest, ConnectOnlyListedDropsUnlistedUsersButNotOwners) {
    TRecordingContext* owner = Owner();
    TRecordingContext* listed = User("LISTED");
    listed->IdentityToSetUp().EMailANSI = "listed@example.org";
    TRecordingContext* stranger = User("STRANGER");
    Command(snc_RightsAddClient, owner, "listed@example.org");
    Command(snc_RightsEnableConnectListedOnly, owner, "");
    Cycle(500);
    EXPECT_TRUE(Mod().ConnectOnlyListed());
    EXPECT_EQ(stranger->DisconnectCauseRL(), fsdc_ServerAccessDenied);
    EXPECT_FALSE(listed->Terminated());
    EXPECT_FALSE(owner->Terminated());
    ASSERT_EQ(owner->SentOfType('\x0A').size(), 1u);
    EXPECT_EQ(owner->SentOfType('\x0A')[0], "\x0A"
                                            "2\r\n1\r\n0\r\n");
    EXPECT_EQ(f_Host.Results & 0xA00, 0xA00u);
}

// Only the marked e-mail keeps the talk right. The owner keeps it without being marked, and the
// unmarked client's talk request is ignored.
TEST_F(ModerationTest, TalkOnlyMarkedTakesTheTalkRightFromUnmarkedClients) {
    TRecordingContext* owner = Owner();
    TRecordingContext* marked = User("MARKED");
    marked->IdentityToSetUp().EMailANSI = "marked@example.org";
    TRecordingContext* other = User("OTHER");
    Command(snc_RightsAddClient, owner, "marked@example.org");
    Command(snc_RightsMarkClient, owner, "marked@example.org");
    Command(snc_RightsEnableTalkMarkedOnly, owner, "");
    Cycle(500);
    EXPECT_NE(other->CtxFlags() & 0x4, 0u) << "listen only";
    EXPECT_EQ(marked->CtxFlags() & 0x4, 0u);
    EXPECT_EQ(owner->CtxFlags() & 0x4, 0u);
    Push(snc_TxRequest, other);
    Cycle();
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
}

// DataI0 of -1 queries a switch and 1 sets it. The answers arrive in record order across both
// cycles, and the query after the set reports the new state.
TEST_F(ModerationTest, SwitchQueryAnswersTheStateAndChangesNothingAndASwitchAnswersOk) {
    Channel(snc_ChannelConnectListedOnly, "", "", -1, 0);
    Cycle();
    Channel(snc_ChannelTalkMarkedOnly, "", "", 1, 0);
    Channel(snc_ChannelTalkMarkedOnly, "", "", -1, 0);
    Cycle();
    ASSERT_EQ(f_Host.Answers.size(), 3u);
    EXPECT_EQ(f_Host.Answers[0], "+1\r\n0\r\n");
    EXPECT_EQ(f_Host.Answers[1], "+OK\r\n");
    EXPECT_EQ(f_Host.Answers[2], "+1\r\n1\r\n");
    // A query never changes the switch, so connect-listed-only is still off.
    EXPECT_FALSE(Mod().ConnectOnlyListed());
}

// Channel orders may name ids that are not online, as ID-LATER and ID-GONE are here. The block's
// 30 ends up as the last field of its file line.
TEST_F(ModerationTest, ChannelOrdersMuteBlockAndNameAdministrators) {
    TRecordingContext* user = User("USER");
    Channel(snc_ChannelMute, "", "ID-USER", 0, 1);
    Channel(snc_ChannelAdmin, "ID-LATER", "", 1, 0);
    Channel(snc_ChannelBlock, "", "ID-GONE", 30, 1);
    Cycle(500);
    EXPECT_TRUE(Muted(user));
    EXPECT_EQ(Mod().Admins().Count(), 1);
    EXPECT_EQ(Mod().Blocks().Count(), 1);
    Channel(snc_ChannelMute, "", "ID-USER", 0, 0);
    Cycle(500);
    EXPECT_FALSE(Muted(user));
    std::vector<std::string> lines;
    // Writes the block list in its file form, one line per entry.
    Mod().AppendFileLines(TPLXModList::Blocks, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Test Net|ID-GONE|", 0), 0u);
    EXPECT_NE(lines[0].find("|u1700000000|"), std::string::npos);
    EXPECT_NE(lines[0].find("|3|"), std::string::npos) << "made by the server owner";
    EXPECT_EQ(lines[0].substr(lines[0].size() - 4), "30\r\n");
}

TEST_F(ModerationTest, NoticeReachesOwnersAndTheHandshakeByMode) {
    TRecordingContext* owner = Owner();
    // The surrounding blanks are trimmed before the notice is stored and sent.
    Command(snc_NetworkNotice, owner, "  Members only  ");
    Cycle(500);
    ASSERT_EQ(owner->SentOfType('\x0B').size(), 1u);
    EXPECT_EQ(owner->SentOfType('\x0B')[0], "\x0B"
                                            "1\r\nMembers only\r\n");
    // The notice is stored but not in effect until a switch is turned on.
    EXPECT_EQ(Mod().NoticeActualANSI(), "") << "original mode: no switch is on";
    Command(snc_RightsEnableTalkMarkedOnly, owner, "");
    Cycle(500);
    EXPECT_EQ(Mod().NoticeActualANSI(), "Members only");
}

} // namespace
} // namespace plx::test

namespace plx::test {
namespace {

// Rereads: the list is merged and the clients online follow.
TEST_F(ModerationTest, RereadMutesAppliesAndLiftsMutesOfOnlineClients) {
    // With this mute reread, the online user is muted and the owner receives the changed list.
    TRecordingContext* owner = Owner();
    TRecordingContext* user = User("USER");
    TPLXSVCMuteBlockData d;
    d.mbd_EMailHashA = "ID-USER";
    d.mbd_RegUnixTime = 10;
    // ReadMute cycles itself, so the mute is already applied here.
    ReadMute(d);
    EXPECT_TRUE(Muted(user));
    // This further cycle lets the changed list go out to the owner.
    Cycle(500);
    EXPECT_EQ(owner->SentOfType('\x09').size(), 1u) << "a changed list goes out";
    EXPECT_EQ(f_Host.Results & 0x8, 0u) << "a clean reread is not saved again";
    auto empty = std::make_shared<TPLXNetListUpdate>();
    empty->Mutes =
        std::make_unique<TPLXSVCMuteBlockList>(Net().NameUTF8(), TPLXMuteBlockKind::mbk_Mutes);
    // A reread with an empty mute list lifts the mute on the online user.
    Update(snc_UpdateMutesList, empty);
    EXPECT_FALSE(Muted(user));
}

TEST_F(ModerationTest, RereadAdminsSendsAddedAndRemovedAdministratorsToLogInAgain) {
    TRecordingContext* first = User("FIRST");
    // FIRST was online as a user. Reading a list that names it sends it to log in again.
    // f_AdminIds is untouched, so the next Admin() reads only ID-SECOND.
    ReadAdmins({"ID-FIRST"});
    EXPECT_EQ(first->DisconnectCauseRL(), fsdc_ChangeRole);
    TRecordingContext* second = Admin("SECOND");
    EXPECT_EQ(second->CliPrivilege(), clpr_ADMIN);
    // The empty list removes SECOND, which is likewise sent to log in again.
    ReadAdmins({});
    EXPECT_EQ(second->DisconnectCauseRL(), fsdc_ChangeRole);
}

// The reread block list names both the user and the owner. Only the user is disconnected, with
// access denied.
TEST_F(ModerationTest, RereadBlocksDisconnectsNewlyBlockedButNotOwners) {
    TRecordingContext* owner = Owner();
    TRecordingContext* user = User("USER");
    auto update = std::make_shared<TPLXNetListUpdate>();
    update->Blocks =
        std::make_unique<TPLXSVCMuteBlockList>(Net().NameUTF8(), TPLXMuteBlockKind::mbk_Blocks);
    for (const std::string& id : {std::string("ID-USER"), owner->Identity().CliHashA}) {
        TPLXSVCMuteBlockData d;
        d.mbd_EMailHashA = id;
        d.mbd_RegUnixTime = 10;
        update->Blocks->AddMuteBlockFromData(d);
    }
    Update(snc_UpdateBlocksList, update);
    EXPECT_EQ(user->DisconnectCauseRL(), fsdc_ServerAccessDenied);
    EXPECT_FALSE(owner->Terminated());
}

TEST_F(ModerationTest, RereadModesAndNoticeSetTheSwitchesAndTheText) {
    TRecordingContext* owner = Owner();
    TRecordingContext* user = User("USER");
    auto update = std::make_shared<TPLXNetListUpdate>();
    // Only the second switch is on, and it turns on talk-marked-only. That triggers the access
    // re-check on online clients.
    update->Modes = TPLXSVCModesData{false, true};
    Update(snc_UpdateModesList, update);
    EXPECT_TRUE(Mod().TalkOnlyMarked());
    EXPECT_NE(user->CtxFlags() & 0x4, 0u) << "the access re-check ran";
    auto notice = std::make_shared<TPLXNetListUpdate>();
    notice->Notice = TPLXSVCNoticeData{"Hello", "Hello"};
    Update(snc_UpdateNoticesList, notice);
    // This cycle lets the notice list go out to the owner.
    Cycle(500);
    EXPECT_EQ(Mod().Notice().nod_NoticeANSI, "Hello");
    EXPECT_EQ(owner->SentOfType('\x0B').size(), 1u);
    // An update carrying no notice record clears the stored notice.
    Update(snc_UpdateNoticesList, std::make_shared<TPLXNetListUpdate>());
    EXPECT_TRUE(Mod().Notice().Empty()) << "no record: the notice is cleared";
}

// A mute read with an old callsign is rewritten at login with the joining client's callsign, while
// its registration time is kept.
TEST_F(ModerationTest, NewbieWhoseMuteRecordDiffersRefreshesIt) {
    TPLXSVCMuteBlockData d;
    d.mbd_EMailHashA = "ID-USER";
    d.mbd_RegUnixTime = 10;
    d.mbd_CallsignOpnameANSI = "OLDCALL";
    ReadMute(d);
    TRecordingContext* user = NewClient("USER");
    user->IdentityToSetUp().CallsignOpnameANSI = "NEWCALL";
    Join(user);
    EXPECT_TRUE(Muted(user)) << "muted at login";
    const TPLXSVCMuteBlock* mute = Mod().Mutes().Find("ID-USER");
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->Data().mbd_CallsignOpnameANSI, "NEWCALL");
    EXPECT_EQ(mute->Data().mbd_RegUnixTime, 10) << "the entry keeps its time";
}

} // namespace
} // namespace plx::test

namespace plx::test {
namespace {

TEST_F(ModerationTest, OwnersChannelDisconnectsOneClientOrSaysNoneIsOnline) {
    TRecordingContext* user = User("USER");
    // Two disconnect orders: one for an id that is online and one for an id that is not. They are
    // answered in record order.
    Channel(snc_ChannelDisconnectNetworkClient, "ID-USER", "", 0, 0);
    Channel(snc_ChannelDisconnectNetworkClient, "ID-NOBODY", "", 0, 0);
    Cycle();
    EXPECT_EQ(user->DisconnectCauseRL(), fsdc_ByOwner);
    EXPECT_EQ(f_Host.Answers, (std::vector<std::string>{"+OK\r\n", "-NOCLIENT\r\n"}));
}

// The channel's rights orders act like the owner's commands.
TEST_F(ModerationTest, ChannelRightsOrdersListMarkAndSetTheNotice) {
    TRecordingContext* owner = Owner();
    Channel(snc_ChannelRight, "a@example.org", "", 1, 0);
    Channel(snc_ChannelRight, "b@example.org", "", 1, 0);
    Channel(snc_ChannelRightMark, "a@example.org", "", 1, 0);
    Channel(snc_ChannelRight, "b@example.org", "", 0, 0);
    Channel(snc_ChannelRightNoticeSet, "Hallo", "Hall\xC3\xB6", 0, 0);
    Cycle(500);
    ASSERT_EQ(Mod().Rights().Count(), 1);
    ASSERT_NE(Mod().Rights().FindEMail("a@example.org"), nullptr);
    EXPECT_TRUE(Mod().Rights().FindEMail("a@example.org")->accMarked());
    EXPECT_EQ(Mod().Notice().nod_NoticeUTF8, "Hall\xC3\xB6");
    // All five orders are processed in one cycle, and the owner receives a single rights list for
    // the merged changes.
    ASSERT_EQ(owner->SentOfType('\x07').size(), 1u) << "one rights list after the changes";
    EXPECT_EQ(owner->SentOfType('\x07')[0].substr(0, 4), "\x07"
                                                         "1\r\n");
    EXPECT_EQ(owner->SentOfType('\x0B').size(), 1u);
    EXPECT_EQ(f_Host.Results & 0x2800, 0x2800u) << "rights and notice are saved";
}

} // namespace
} // namespace plx::test
