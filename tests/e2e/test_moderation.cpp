// Moderation against the real binary over loopback sockets and real data
// files: an administrator listed in the admins file mutes and unmutes a
// member (its TX0 is ignored meanwhile while the others still talk); a
// network owner names an administrator, blocks a member (disconnected, its
// next login refused) and mutes for the shortest time (the mute ends on its
// own); the mutes file holds the record after the save and a restarted
// daemon still enforces it; lists in the version the client speaks; the
// access switches; a mutes file with an unknown network and a duplicate is
// loaded without them and rewritten clean.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "kit/plx_test_client.h"
#include "protocol/client_id.h"
#include "support/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using plxtest::TagValue;
using plxtest::TConnectFields;
using plxtest::TPlxTestClient;
using plxtest::TServerMessage;
using plxtest::TServerProcess;

using Clock = std::chrono::steady_clock;

// Extension flags: UTF-8 with member-count lists, and temporary mutes and
// blocks.
constexpr int kCefUtf8 = 0x0A;
constexpr int kCefTempMuteBlock = 0x100;

TConnectFields Fields(const std::string& aName, int aCef = -1, bool aUtf8 = false) {
    TConnectFields f;
    f.EA = aName + "@example.org";
    f.ON = aName;
    f.NT = "Net01";
    f.Cef = aCef;
    f.Utf8 = aUtf8;
    return f;
}

// One logged-in member. The member owns its client, so the connection stays open exactly as long
// as the struct lives, and operator-> lets a test call the client's methods on the member itself.
struct TMember {
    std::unique_ptr<TPlxTestClient> Client;
    // Id and Access hold the ID and AL tags of the handshake answer, and each is empty when that
    // tag was missing.
    std::string Id;
    std::string Access;
    std::string Answer; // the tagged line of the handshake answer
    TPlxTestClient* operator->() const { return Client.get(); }
};

// A failed login is only an EXPECT failure here. The member is still returned with an empty Id and
// Access, so the test goes on and fails later at its own checks.
TMember LogIn(const TServerProcess& aServer, const TConnectFields& aFields) {
    TMember m;
    m.Client = std::make_unique<TPlxTestClient>(aServer.ClientPort());
    std::string version, tagged;
    EXPECT_TRUE(m.Client->Login(aFields, version, tagged)) << aServer.Log();
    m.Id = TagValue(tagged, "ID").value_or("");
    m.Access = TagValue(tagged, "AL").value_or("");
    m.Answer = tagged;
    // RX0 is the same line TalksWithin sends to give the floor back.
    m.Client->SendLine("RX0");
    return m;
}

// The file is read in binary mode, so CR LF line ends stay as written. A missing file gives an
// empty string, and the find() checks that follow then fail.
std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own server process. f_Started records whether Start succeeded, so TearDown
// stops only a daemon that is running. A test that stops the daemon itself clears the flag.
class Moderation : public ::testing::Test {
protected:
    void TearDown() override {
        if (f_Started) {
            EXPECT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
        }
    }
    // The fixture writes networks.cfg before the start and points DataDir at the process
    // directory. As a result, the admins, mutes, blocks and notices files the tests write before
    // the start or read afterwards are the daemon's own.
    void Start(const std::string& aNetworks) {
        std::ofstream(f_Server.Dir() + "/networks.cfg", std::ios::binary) << aNetworks;
        f_Server.Set("System", "DataDir", f_Server.Dir());
        f_Started = f_Server.Start();
        ASSERT_TRUE(f_Started) << f_Server.Log();
    }
    void WriteFile(const std::string& aName, const std::string& aText) {
        std::ofstream(f_Server.Dir() + "/" + aName, std::ios::binary) << aText;
    }
    // Computes locally the client id the server gives a member, from the same address Fields
    // builds. Data files can therefore name a member before it ever logs in.
    static std::string Id(const std::string& aName) {
        return plx::MakeClientIdFromEMail(aName + "@example.org");
    }
    // The next list of aType whose count line is aCount.
    static std::optional<TServerMessage> WaitList(TMember& aMember, std::uint8_t aType,
                                                  const std::string& aCount) {
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            // Each wait is given only the time still left, so the whole search ends 10 s after it
            // began. An empty wait just loops again until the deadline.
            auto m = aMember->WaitFor(
                aType, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            // A list with any other count is skipped, so an earlier list still queued cannot
            // satisfy a wait for a later state.
            if (m && m->Lines.front() == aCount) {
                return m;
            }
        }
        return std::nullopt;
    }
    // Asks for the floor until it is granted, then gives it back.
    static bool TalksWithin(TMember& aMember, std::chrono::milliseconds aDeadline) {
        const auto until = Clock::now() + aDeadline;
        // Each round asks again after up to one second without a grant. A member whose restriction
        // ends mid-way therefore gets the floor on a later round; a 10 s deadline allows about ten
        // tries.
        while (Clock::now() < until) {
            aMember->SendLine("TX0");
            if (aMember->WaitFor(0x01, 1s)) {
                aMember->SendLine("RX0");
                return true;
            }
        }
        return false;
    }
    TServerProcess f_Server;
    bool f_Started = false;
};

TEST_F(Moderation, ListedAdministratorMutesAMemberWhoseTalkRequestIsIgnoredAndUnmutesIt) {
    // The admin becomes an administrator through the data file written before the start, not
    // through a command.
    WriteFile("admins.dat", "Net01|" + Id("admin") + "|||||2|u1700000000||||\r\n");
    Start("Net01\n");
    TMember admin = LogIn(f_Server, Fields("admin"));
    ASSERT_EQ(admin.Access, "ADMIN") << f_Server.Log();
    TMember target = LogIn(f_Server, Fields("target"));
    TMember other = LogIn(f_Server, Fields("other"));

    // MC names the target by its id inside an IP tag. The admin then receives the 0x09 list, whose
    // first line is the count 1 and whose second line holds the muted id.
    ASSERT_TRUE(admin->SendLine("MC:<IP>" + target.Id + "</IP>"));
    std::optional<TServerMessage> list = WaitList(admin, 0x09, "1");
    ASSERT_TRUE(list) << f_Server.Log();
    EXPECT_NE(list->Lines[1].find("<ID>" + target.Id + "</ID>"), std::string::npos);

    ASSERT_TRUE(target->SendLine("TX0"));
    // 1.5 s without a 0x01 message is taken as the refusal. The other member's grant right after
    // shows that the floor itself was free.
    EXPECT_FALSE(target->WaitFor(0x01, 1500ms)) << "a muted member gets no approval";
    ASSERT_TRUE(other->SendLine("TX0"));
    EXPECT_TRUE(other->WaitFor(0x01, 5s)) << "the others still talk";
    ASSERT_TRUE(other->SendLine("RX0"));

    // UM lifts the mute, and the list with count 0 confirms it before the target asks again.
    ASSERT_TRUE(admin->SendLine("UM:<IP>" + target.Id + "</IP>"));
    ASSERT_TRUE(WaitList(admin, 0x09, "0"));
    EXPECT_TRUE(TalksWithin(target, 10s)) << "unmuted, it talks again";
}

TEST_F(Moderation, OwnerNamesAnAdministratorWhoLogsInAgainAsAdministrator) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    ASSERT_EQ(owner.Access, "NETOWNER");
    TMember first = LogIn(f_Server, Fields("helper"));
    // AA names the helper an administrator. The helper is disconnected, and only its next login
    // shows the new access.
    ASSERT_TRUE(owner->SendLine("AA:<IP>" + first.Id + "</IP>"));
    EXPECT_TRUE(first->WaitClosed(10s)) << f_Server.Log();
    EXPECT_EQ(LogIn(f_Server, Fields("helper")).Access, "ADMIN");
    // The admins file is read only after the save line appears in the log, so the read does not
    // race the write.
    ASSERT_TRUE(f_Server.WaitForLog("Admins are saved: ", 10s)) << f_Server.Log();
    EXPECT_NE(ReadFile(f_Server.Dir() + "/admins.dat").find("Net01|" + first.Id + "|"),
              std::string::npos);
}

TEST_F(Moderation, SavedMuteIsEnforcedAfterARestart) {
    WriteFile("admins.dat", "Net01|" + Id("admin") + "|||||2|u1700000000||||\r\n");
    Start("Net01\n");
    {
        TMember admin = LogIn(f_Server, Fields("admin"));
        TMember target = LogIn(f_Server, Fields("target"));
        ASSERT_TRUE(admin->SendLine("MC:<IP>" + target.Id + "</IP>"));
        ASSERT_TRUE(WaitList(admin, 0x09, "1")) << f_Server.Log();
        ASSERT_TRUE(f_Server.WaitForLog("Mutes are saved: ", 10s)) << f_Server.Log();
    }
    EXPECT_NE(ReadFile(f_Server.Dir() + "/mutes.dat").find("Net01|" + Id("target") + "|"),
              std::string::npos);
    ASSERT_EQ(f_Server.Stop(SIGINT), 0) << f_Server.Log();
    // f_Started is cleared so that TearDown does not stop the daemon a second time.
    f_Started = false;
    // The daemon starts again on the files the first one left.
    TServerProcess again;
    // The new process runs in a directory of its own and gets copies of the three files. Only what
    // the first daemon saved can carry the mute over.
    for (const char* name : {"networks.cfg", "admins.dat", "mutes.dat"}) {
        std::ofstream(again.Dir() + "/" + name, std::ios::binary)
            << ReadFile(f_Server.Dir() + "/" + name);
    }
    again.Set("System", "DataDir", again.Dir());
    ASSERT_TRUE(again.Start()) << again.Log();
    TMember target = LogIn(again, Fields("target"));
    TMember admin = LogIn(again, Fields("admin"));
    ASSERT_EQ(admin.Access, "ADMIN") << again.Log();
    ASSERT_TRUE(target->SendLine("TX0"));
    EXPECT_FALSE(target->WaitFor(0x01, 1500ms)) << "still muted after the restart";
    ASSERT_TRUE(admin->SendLine("UM:<IP>" + target.Id + "</IP>"));
    EXPECT_TRUE(WaitList(admin, 0x09, "0")) << "the restored mute was listed and is lifted";
    EXPECT_TRUE(TalksWithin(target, 10s)) << again.Log();
    EXPECT_EQ(again.Stop(SIGINT), 0) << again.Log();
}

TEST_F(Moderation, StartUpRepairDropsUnknownNetworksAndDuplicatesAndRewritesTheFile) {
    const std::string target = Id("target");
    const std::string other = Id("other");
    // Four records: a target record with u1700000100, one for the unconfigured network Nowhere, a
    // second target record with u1700000000, and one for other. The second is dropped as an
    // unknown network and the third as a duplicate of the first, so the first and the fourth
    // remain.
    WriteFile("mutes.dat", "Net01|" + target + "||||||2|u1700000100||||||1||\r\n" + "Nowhere|" +
                               other + "||||||2|u1700000000||||||1||\r\n" + "Net01|" + target +
                               "||||||2|u1700000000||||||1||\r\n" + "Net01|" + other +
                               "||||||2|u1700000050||||||1||\r\n");
    Start("Net01\n");
    // The save line shows that the daemon rewrote the file during start-up, with no command sent.
    ASSERT_TRUE(f_Server.WaitForLog("Mutes are saved: ", 10s)) << f_Server.Log();
    const std::string log = f_Server.Log();
    EXPECT_NE(log.find("mutes.dat: line 2: unknown network"), std::string::npos) << log;
    EXPECT_NE(log.find("mutes.dat: line 3: "), std::string::npos) << log;
    const std::string file = ReadFile(f_Server.Dir() + "/mutes.dat");
    EXPECT_EQ(file.find("Nowhere"), std::string::npos) << file;
    EXPECT_EQ(TServerProcess::CountOf(file, "Net01|" + target + "|"), 1) << file;
    // The target record that survives is the first one read, not the later duplicate.
    EXPECT_NE(file.find("Net01|" + target + "||||||2|u1700000100|"), std::string::npos) << file;
    EXPECT_NE(file.find("Net01|" + other + "|"), std::string::npos) << file;
    TMember muted = LogIn(f_Server, Fields("target"));
    TMember speaker = LogIn(f_Server, Fields("speaker"));
    ASSERT_TRUE(muted->SendLine("TX0"));
    EXPECT_FALSE(muted->WaitFor(0x01, 1500ms)) << "the kept record is enforced";
    EXPECT_TRUE(TalksWithin(speaker, 5s));
}

TEST_F(Moderation, BlockDisconnectsTheMemberAndRefusesItsNextLogin) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    TMember target = LogIn(f_Server, Fields("target"));
    // BC blocks by id. The file and the refusal are checked only after the target's connection has
    // closed.
    ASSERT_TRUE(owner->SendLine("BC:<IP>" + target.Id + "</IP>"));
    EXPECT_TRUE(target->WaitClosed(10s)) << f_Server.Log();
    // A fresh client is needed because the blocked member's connection is gone. Its login still
    // completes, and the answer carries BLOCK in AL.
    TPlxTestClient again(f_Server.ClientPort());
    std::string version, tagged;
    ASSERT_TRUE(again.Login(Fields("target"), version, tagged)) << f_Server.Log();
    EXPECT_EQ(TagValue(tagged, "AL"), "BLOCK") << tagged;
    EXPECT_TRUE(f_Server.WaitForLog("Blocks are saved: ", 10s)) << f_Server.Log();
    EXPECT_NE(ReadFile(f_Server.Dir() + "/blocks.dat").find("Net01|" + target.Id + "|"),
              std::string::npos);
}

TEST_F(Moderation, TemporaryMuteEndsOnItsOwnAndTheFileHoldsTheRecord) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    // Only the owner announces the temporary mute and block extension. Its MC below adds TM 1, the
    // shortest time.
    TMember owner = LogIn(f_Server, Fields("boss", kCefTempMuteBlock));
    TMember target = LogIn(f_Server, Fields("target"));
    ASSERT_TRUE(owner->SendLine("MC:<IP>" + target.Id + "</IP><TM>1</TM>"));
    // A plain WaitFor is used here, not WaitList, because the first list to arrive must already
    // have count 1.
    std::optional<TServerMessage> list = owner->WaitFor(0x09, 10s);
    ASSERT_TRUE(list) << f_Server.Log();
    ASSERT_EQ(list->Lines.front(), "1");
    EXPECT_NE(list->Lines[1].find("<RT>"), std::string::npos) << "a temporary entry";
    ASSERT_TRUE(f_Server.WaitForLog("Mutes are saved: ", 10s)) << f_Server.Log();
    const std::string file = ReadFile(f_Server.Dir() + "/mutes.dat");
    // rfind from position 0 checks that the header is at the very start of the file.
    EXPECT_EQ(file.rfind("# This file was created automaticly.\r\n", 0), 0u);
    EXPECT_NE(file.find("Net01|" + target.Id + "|"), std::string::npos) << file;
    // The mute ends after its second: the list is sent again, empty.
    list = owner->WaitFor(0x09, 10s);
    ASSERT_TRUE(list) << f_Server.Log();
    EXPECT_EQ(list->Lines.front(), "0");
    // The count of 2 covers both saves since the start; the second one writes the file without the
    // target.
    EXPECT_TRUE(f_Server.WaitForLog("Mutes are saved: ", 10s, 2));
    EXPECT_EQ(ReadFile(f_Server.Dir() + "/mutes.dat").find(target.Id), std::string::npos);
}

TEST_F(Moderation, AdministratorsReceiveTheMuteListInTheVersionTheirClientsSpeak) {
    WriteFile("admins.dat", "Net01|" + Id("classic") + "|||||2|u1700000000||||\r\n" + "Net01|" +
                                Id("unicode") + "|||||2|u1700000001||||\r\n");
    Start("Net01\n");
    TMember classic = LogIn(f_Server, Fields("classic"));
    // Only this admin announces UTF-8 and member-count lists. The same mute therefore reaches the
    // two admins as different message types, 0x09 and 0x87.
    TMember unicode = LogIn(f_Server, Fields("unicode", kCefUtf8, true));
    ASSERT_EQ(unicode.Access, "ADMIN") << f_Server.Log();
    TMember target = LogIn(f_Server, Fields("target"));
    ASSERT_TRUE(classic->SendLine("MC:<IP>" + target.Id + "</IP>"));
    std::optional<TServerMessage> v0 = WaitList(classic, 0x09, "1");
    ASSERT_TRUE(v0) << f_Server.Log();
    EXPECT_NE(v0->Lines[1].find("<ID>" + target.Id + "</ID>"), std::string::npos);
    std::optional<TServerMessage> v1 = WaitList(unicode, 0x87, "1");
    ASSERT_TRUE(v1) << f_Server.Log();
    EXPECT_EQ(v1->Lines[1].substr(0, 2), "02") << "an ANSI entry of a PC client";
    // In the 0x87 entry the id follows an 8 and its length in hex, as HexLength gives it.
    EXPECT_NE(v1->Lines[1].find("8" + plxtest::HexLength(target.Id.size()) + target.Id),
              std::string::npos);
    // Collecting for half a second shows that no 0x09 copy follows for the same admin.
    EXPECT_TRUE(unicode->Collect(0x09, 500ms).empty()) << "never the version-0 form";
}

TEST_F(Moderation, UserWithoutThePrivilegeIsRefusedAndTheLogNamesTheCommand) {
    Start("Net01\n");
    TMember user = LogIn(f_Server, Fields("user"));
    TMember target = LogIn(f_Server, Fields("target"));
    ASSERT_TRUE(user->SendLine("MC:<IP>" + target.Id + "</IP>"));
    // A member without the privilege is disconnected rather than just ignored, and the log quotes
    // the reason.
    EXPECT_TRUE(user->WaitClosed(10s));
    EXPECT_TRUE(f_Server.WaitForLog("WRONG_CMD=`Client has no privilege for MC command`", 10s))
        << f_Server.Log();
}

TEST_F(Moderation, ConnectOnlyListedSendsAwayUnlistedMembersButNotTheOwner) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    TMember listed = LogIn(f_Server, Fields("listed"));
    TMember stranger = LogIn(f_Server, Fields("stranger"));
    // AT lists listed's address, and ENA:1 turns the switch on. The owner then receives the switch
    // states: three lines, the second of them 1.
    ASSERT_TRUE(owner->SendLine("AT:<EA>listed@example.org</EA>"));
    ASSERT_TRUE(owner->SendLine("ENA:1"));
    std::optional<TServerMessage> modes = owner->WaitFor(0x0A, 10s);
    ASSERT_TRUE(modes) << f_Server.Log();
    EXPECT_EQ(modes->Lines.size(), 3u);
    EXPECT_EQ(modes->Lines[1], "1");
    // stranger is closed, while listed stays connected for a full second. The owner stays too,
    // though it is not on the list.
    EXPECT_TRUE(stranger->WaitClosed(10s)) << f_Server.Log();
    EXPECT_FALSE(listed->WaitClosed(1s));
    TPlxTestClient again(f_Server.ClientPort());
    std::string version, tagged;
    ASSERT_TRUE(again.Login(Fields("stranger"), version, tagged));
    EXPECT_EQ(TagValue(tagged, "AL"), "BLOCK") << tagged;
}

TEST_F(Moderation, TalkOnlyMarkedLetsOnlyMarkedMembersTalk) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    TMember marked = LogIn(f_Server, Fields("marked"));
    TMember plain = LogIn(f_Server, Fields("plain"));
    ASSERT_TRUE(owner->SendLine("AT:<EA>marked@example.org</EA>"));
    // The member is listed with AT before ETX marks it. TXR:1 then restricts talk, and the 0x0A
    // message confirms the switch before anyone asks for the floor.
    ASSERT_TRUE(owner->SendLine("ETX:<EA>marked@example.org</EA>"));
    ASSERT_TRUE(owner->SendLine("TXR:1"));
    ASSERT_TRUE(owner->WaitFor(0x0A, 10s)) << f_Server.Log();
    ASSERT_TRUE(plain->SendLine("TX0"));
    EXPECT_FALSE(plain->WaitFor(0x01, 1500ms)) << "unmarked: listen only";
    ASSERT_TRUE(marked->SendLine("TX0"));
    EXPECT_TRUE(marked->WaitFor(0x01, 5s)) << "marked: talks";
}

TEST_F(Moderation, UnreadableAndDamagedDataFilesNeverStopTheDaemon) {
    // A directory where the mutes file should be; in the admins file a byte
    // order mark, a garbage line, a record whose UTF-8 city is not UTF-8
    // and an empty record; a notice line with odd hex.
    ASSERT_EQ(std::filesystem::create_directory(f_Server.Dir() + "/mutes.dat"), true);
    WriteFile("admins.dat",
              "\xEF\xBB\xBFgarbage line\r\nNet01|" + Id("admin") + "|||||2|u1||FFFE||\r\n|||\r\n");
    WriteFile("notices.dat", "Net01|ABC|\r\n");
    Start("Net01\n");
    // Reading the mutes fails with an error in the log, yet the logins that follow still work.
    EXPECT_TRUE(f_Server.WaitForLog("ERROR: Read mutes: ", 10s)) << f_Server.Log();
    TMember admin = LogIn(f_Server, Fields("admin"));
    EXPECT_EQ(admin.Access, "ADMIN") << "the good record loaded";
    TMember user = LogIn(f_Server, Fields("user"));
    EXPECT_EQ(user.Access, "OK");
    // The admins file is rewritten at start from what was loaded, and the garbage line does not
    // come back.
    EXPECT_TRUE(f_Server.WaitForLog("Admins are saved: ", 10s)) << f_Server.Log();
    EXPECT_EQ(ReadFile(f_Server.Dir() + "/admins.dat").find("garbage"), std::string::npos);
}

TEST_F(Moderation, HandshakeAnswerCarriesTheNoticeOnlyWhileASwitchIsOn) {
    Start("Net01|OwnerEMail=boss@example.org\n");
    TMember owner = LogIn(f_Server, Fields("boss"));
    // AI sets the notice. The owner gets it back in a 0x0B message with the text on the second
    // line.
    ASSERT_TRUE(owner->SendLine("AI:<SMS>Members only</SMS>"));
    std::optional<TServerMessage> notice = owner->WaitFor(0x0B, 10s);
    ASSERT_TRUE(notice) << f_Server.Log();
    EXPECT_EQ(notice->Lines.at(1), "Members only");
    // A member who logs in while no switch is on gets no MT tag at all.
    EXPECT_EQ(TagValue(LogIn(f_Server, Fields("early")).Answer, "MT").value_or(""), "")
        << "no switch is on: no notice";
    ASSERT_TRUE(owner->SendLine("TXR:1"));
    ASSERT_TRUE(WaitList(owner, 0x0A, "2")) << f_Server.Log();
    EXPECT_EQ(TagValue(LogIn(f_Server, Fields("late")).Answer, "MT"), "Members only");
    ASSERT_TRUE(f_Server.WaitForLog("Notices are saved: ", 10s)) << f_Server.Log();
    // The saved notice is matched on its exact encoded text under Net01.
    EXPECT_NE(ReadFile(f_Server.Dir() + "/notices.dat").find("Net01|4D656D62657273206F6E6C79|"),
              std::string::npos);
}

} // namespace
