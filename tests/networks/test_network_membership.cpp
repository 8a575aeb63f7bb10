// Membership of a network: joining and refusals, attach and quarantine,
// injection into the visible list, leaving in two steps, the duplicate
// indexes and the list-variant counters.
#include "test_network_fixture.h"

#include <algorithm>

#include "protocol/client_id.h"

namespace plx::test {
namespace {

using namespace std::string_literals;

// A stand-alone handshake approves in the same pass, answers ANSWER-OK and enters the id index;
// the lookup shows the fixture's default id is ID- followed by the name.
TEST_F(NetworkTest, StandaloneJoinIsApprovedAndAnsweredAtOnce) {
    TRecordingContext* a = NewClient("ALPHA");
    Push(snc_HandshakeClient, a);
    Cycle();
    EXPECT_EQ(a->Place(), fscp_Approved);
    EXPECT_EQ(a->Sent, std::vector<std::string>{"ANSWER-OK"});
    EXPECT_TRUE(a->InDupl());
    EXPECT_EQ(NetAccess::ClientIdIndex(Net()).FindObjectObj("ID-ALPHA"), a);
    EXPECT_EQ(f_Host.Registered, 0) << "stand-alone: no manager is asked";
    EXPECT_NE(f_Host.Results & 0x10000, 0u) << "the pass learns that networks had work";
    ASSERT_FALSE(f_Host.Lines.empty());
    EXPECT_EQ(f_Host.Lines.back(), "Client: ALPHA HANDSHAKE_STR_OK ");
}

TEST_F(NetworkTest, AttachedClientBecomesVisibleAtTheNextPingWithItsLists) {
    TRecordingContext* a = NewClient("ALPHA", kListFull);              // version 0
    TRecordingContext* b = NewClient("BRAVO", kListFull | ncf_Utf8);   // version 1 full
    TRecordingContext* c = NewClient("CHARLIE", kListDiff | ncf_Utf8); // differences
    for (auto* ctx : {a, b, c}) {
        Push(snc_HandshakeClient, ctx);
        Push(snc_AttachNetwork, ctx);
    }
    Cycle(100); // no ping: commands only
    EXPECT_EQ(a->Place(), fscp_Newbie);
    EXPECT_TRUE(VisibleNames().empty());

    // At the ping all three become visible in name order, with indexes counted from one, and each
    // gets the list variant its flags ask for.
    Cycle(400); // ping
    EXPECT_EQ(VisibleNames(), (std::vector<std::string>{"ALPHA", "BRAVO", "CHARLIE"}));
    EXPECT_EQ(a->PLXNetworkIndex(), 1);
    EXPECT_EQ(b->PLXNetworkIndex(), 2);
    EXPECT_EQ(c->PLXNetworkIndex(), 3);
    EXPECT_EQ(a->Place(), fscp_Visual);
    EXPECT_EQ(a->CtxFlags() & ncf_Newbie, 0u) << "newbie completion clears the mark";

    ASSERT_EQ(a->SentOfType(kPLXListTypeV0).size(), 1u);
    // The first six bytes of the version-0 list are compared as raw bytes; the s suffix keeps the
    // embedded zeros in the string.
    EXPECT_EQ(a->SentOfType(kPLXListTypeV0)[0].substr(0, 6), "\x03\x00\x00"s
                                                             "3\r\n");
    EXPECT_EQ(b->SentOfType(kPLXListTypeV0).size(), 1u) << "list mode 0 gets the version-0 list";
    EXPECT_TRUE(c->SentOfType(kPLXListTypeV0).empty());
    ASSERT_EQ(b->SentOfType(kPLXListTypeV1Full).size(), 1u);
    ASSERT_EQ(c->SentOfType(kPLXListTypeV1Full).size(), 1u)
        << "a newbie in list mode 3 starts from the full version-1 list";
    EXPECT_EQ(c->SentOfType(kPLXListTypeV1Full)[0], b->SentOfType(kPLXListTypeV1Full)[0]);
    EXPECT_TRUE(c->SentOfType(kPLXListTypeV1Diff).empty()) << "a newbie gets no differences";
    // The nets message goes last, in the version that matches the client's UTF-8 flag.
    EXPECT_EQ(a->Sent.back(), "NETS-V0\r\n");
    EXPECT_EQ(b->Sent.back(), "NETS-V1\r\n");
    EXPECT_EQ(
        std::count_if(f_Host.Lines.begin(), f_Host.Lines.end(),
                      [](const std::string& l) { return l.rfind("Client: ALPHA LOGIN", 0) == 0; }),
        1);

    // A later join reaches the difference client as one "+" entry.
    TRecordingContext* d = NewClient("BETA");
    // BETA sorts between ALPHA and BRAVO, so it enters at zero-based position 0001 of the
    // difference list, while CHARLIE's one-based PLXNetworkIndex moves from 3 to 4.
    Join(d);
    ASSERT_EQ(c->SentOfType(kPLXListTypeV1Diff).size(), 1u);
    const std::string diff = c->SentOfType(kPLXListTypeV1Diff)[0];
    EXPECT_EQ(diff.substr(3, 8), "000001\r\n");
    EXPECT_EQ(diff.substr(11, 5), "0001+");
    EXPECT_EQ(VisibleNames(), (std::vector<std::string>{"ALPHA", "BETA", "BRAVO", "CHARLIE"}));
    EXPECT_EQ(c->PLXNetworkIndex(), 4) << "renumbered after the entries";
}

// TRefusingLookups refuses by context: Blocked ends with fsdc_ServerAdminBlock, Denied with
// fsdc_ServerAccessDenied, and both get ANSWER-BLOCK, the ncf_NotWork flag and no id index entry.
TEST_F(NetworkTest, AttributeCheckRefusesBlockedAndDeniedClients) {
    TRefusingLookups lookups;
    Net().SetListLookups(&lookups);
    TRecordingContext* blocked = NewClient("BLOCKED");
    TRecordingContext* denied = NewClient("DENIED");
    lookups.Blocked.insert(blocked);
    lookups.Denied.insert(denied);
    struct TCase {
        TRecordingContext* ctx;
        TPLXSVCDisconnectCause cause;
    };
    for (const TCase& c :
         {TCase{blocked, fsdc_ServerAdminBlock}, TCase{denied, fsdc_ServerAccessDenied}}) {
        SCOPED_TRACE(c.ctx->Name);
        Push(snc_HandshakeClient, c.ctx);
        Cycle();
        EXPECT_EQ(c.ctx->Place(), fscp_Del);
        EXPECT_EQ(c.ctx->DisconnectCauseRL(), c.cause);
        EXPECT_NE(c.ctx->CtxFlags() & ncf_NotWork, 0u);
        EXPECT_FALSE(c.ctx->InDupl());
        EXPECT_EQ(c.ctx->Sent, std::vector<std::string>{"ANSWER-BLOCK"});
        Push(snc_ClientDisconnected, c.ctx);
        Cycle();
    }
    // Each refused client has reported its departure; the ping then frees both.
    Cycle(500);
    EXPECT_EQ(f_Host.Freed.size(), 2u) << "refused clients are freed when they go";
    EXPECT_EQ(NetAccess::ClientIdIndex(Net()).Count(), 0);
}

// A second network is built from a record listing one owner e-mail; ownership is matched on the
// client id derived from that e-mail, so USER's default id does not qualify.
TEST_F(NetworkTest, NetworkOwnersAreKnownByTheirId) {
    TPLXServNetworkRec rec;
    rec.NetworkNameUCS2 = u"Owned";
    rec.NetworkOptions.no_NetOwnersEMails = {"boss@example.org"};
    TPLXServNetwork owned(&f_Host, rec);
    TRecordingContext* boss =
        NewClient("BOSS", kListFull, MakeClientIdFromEMail("boss@example.org"));
    TRecordingContext* user = NewClient("USER");
    EXPECT_TRUE(owned.IsNetworkOwner(*boss));
    EXPECT_FALSE(owned.IsNetworkOwner(*user));
}

class NetworkMaxTwoTest : public NetworkTest {
protected:
    NetworkMaxTwoTest() : NetworkTest(Options()) {}
    static TPLXSVCNetworkOptions Options() {
        TPLXSVCNetworkOptions o;
        o.no_NetMaxClients = 2;
        return o;
    }
};

// ALPHA's departure is queued ahead of CHARLIE's handshake, yet CHARLIE is still refused with
// fsdc_NetMaxClients, because within that pass ALPHA still counts against the limit of two.
TEST_F(NetworkMaxTwoTest, ThirdLoginIsRefusedEvenWhileOneIsLeaving) {
    TRecordingContext* a = NewClient("ALPHA");
    TRecordingContext* b = NewClient("BRAVO");
    Join(a);
    Join(b);
    TRecordingContext* c = NewClient("CHARLIE");
    Push(snc_ClientDisconnected, a);
    Push(snc_HandshakeClient, c);
    Cycle();
    EXPECT_EQ(c->Place(), fscp_Del);
    EXPECT_EQ(c->DisconnectCauseRL(), fsdc_NetMaxClients);
    EXPECT_EQ(c->Sent, std::vector<std::string>{"ANSWER-ERROR"});
}

TEST_F(NetworkMaxTwoTest, LoginsOnTheirWayToTheListCountAgainstTheLimit) {
    // Three logins in one cycle: none is visible yet when the third arrives,
    // but the first two will be, so the third would carry the list past two.
    TRecordingContext* a = NewClient("ALPHA");
    TRecordingContext* b = NewClient("BRAVO");
    TRecordingContext* c = NewClient("CHARLIE");
    for (auto* ctx : {a, b, c}) {
        Push(snc_HandshakeClient, ctx);
    }
    // ALPHA and BRAVO are approved but not yet visible, and the limit of two already counts them
    // when CHARLIE arrives.
    Cycle();
    EXPECT_EQ(a->Place(), fscp_Approved);
    EXPECT_EQ(b->Place(), fscp_Approved);
    EXPECT_EQ(c->Place(), fscp_Del);
    EXPECT_EQ(c->DisconnectCauseRL(), fsdc_NetMaxClients);
    for (auto* ctx : {a, b}) {
        Push(snc_AttachNetwork, ctx);
    }
    // Only the two approved clients attach, and both become visible at the ping.
    Cycle(500);
    EXPECT_EQ(VisibleNames(), (std::vector<std::string>{"ALPHA", "BRAVO"}));
}

TEST_F(NetworkTest, SecondLoginWithTheSameIdIsRefusedInEveryPlace) {
    struct TStage {
        const char* name;
        int steps; // 1 approved, 2 newbie, 3 visible
        TPLXSVCContextPlace place;
    };
    // The steps field picks how far the first client gets: handshake only, then attach as well,
    // then a ping as well.
    const std::vector<TStage> stages = {
        {"approved", 1, fscp_Approved}, {"newbie", 2, fscp_Newbie}, {"visible", 3, fscp_Visual}};
    int n = 0;
    for (const auto& s : stages) {
        SCOPED_TRACE(s.name);
        // n gives every stage its own id and names, so clients left over from an earlier stage do
        // not collide with the next.
        const std::string id = "SAME-" + std::to_string(n);
        TRecordingContext* first = NewClient("FIRST" + std::to_string(n), kListFull, id);
        TRecordingContext* second = NewClient("SECOND" + std::to_string(n), kListFull, id);
        ++n;
        Push(snc_HandshakeClient, first);
        if (s.steps >= 2) {
            Push(snc_AttachNetwork, first);
        }
        Cycle();
        if (s.steps >= 3) {
            Cycle(500);
        }
        // If the first client is not where the stage expects, the stage stops, since the refusal
        // would then test nothing.
        ASSERT_EQ(first->Place(), s.place);
        Push(snc_HandshakeClient, second);
        Cycle();
        EXPECT_EQ(second->DisconnectCauseRL(), fsdc_ServerDuplicate);
        EXPECT_EQ(second->Sent, std::vector<std::string>{"ANSWER-DUPL"});
        EXPECT_EQ(NetAccess::ClientIdIndex(Net()).FindObjectObj(id), first)
            << "the index keeps the first";
    }
}

class NetworkQuarantineTest : public NetworkTest {
protected:
    NetworkQuarantineTest() : NetworkTest(Options()) {}
    static TPLXSVCNetworkOptions Options() {
        TPLXSVCNetworkOptions o;
        // no_QuarantineTicks 1500 keeps the attached client in fscp_Quarantine through two pings
        // and releases it at the third, 1500 ms after the attach.
        o.no_QuarantineTicks = 1500;
        return o;
    }
};

TEST_F(NetworkQuarantineTest, AttachedClientWaitsOutTheQuarantine) {
    TRecordingContext* a = NewClient("ALPHA");
    Push(snc_HandshakeClient, a);
    Push(snc_AttachNetwork, a);
    Cycle();
    EXPECT_EQ(a->Place(), fscp_Quarantine);
    Cycle(500);
    Cycle(500);
    EXPECT_EQ(a->Place(), fscp_Quarantine) << "1000 ms into 1500";
    Cycle(500);
    EXPECT_EQ(a->Place(), fscp_Visual);
}

// ZULU sorts after ALPHA, so ALPHA holds position 0000 in the list last sent to the watcher.
TEST_F(NetworkTest, VisibleClientIsFreedOnlyAfterItsRemovalWasSent) {
    TRecordingContext* a = NewClient("ALPHA");
    TRecordingContext* watcher = NewClient("ZULU", kListDiff | ncf_Utf8);
    Join(a);
    Join(watcher);
    Cycle(500); // watcher is no newbie any more
    watcher->Sent.clear();
    const std::size_t sentToA = a->Sent.size();

    Push(snc_ClientDisconnected, a);
    // Between pings ALPHA waits in fscp_ExtraDisp, because the list the others hold still shows
    // it.
    Cycle(100);
    EXPECT_TRUE(f_Host.Freed.empty()) << "still in the order last sent";
    EXPECT_EQ(a->Place(), fscp_ExtraDisp);

    // At the ping the removal 0000-1 goes out first, then ALPHA is freed and ZULU moves to index
    // 1.
    Cycle(400);
    ASSERT_EQ(f_Host.Freed, std::vector<std::string>{"ALPHA"});
    ASSERT_EQ(watcher->SentOfType(kPLXListTypeV1Diff).size(), 1u);
    EXPECT_EQ(watcher->SentOfType(kPLXListTypeV1Diff)[0].substr(11), "0000-1\r\n");
    EXPECT_EQ(watcher->PLXNetworkIndex(), 1);
    (void)sentToA; // a is freed; ASan would catch any later send to it
    EXPECT_EQ(NetAccess::ClientIdIndex(Net()).Count(), 1);
    EXPECT_TRUE(f_Host.Lines.back().find("DISCONNECT_BY_CLIENT") != std::string::npos);
}

// One client from each waiting place: approved, newbie and refused; the repeated report for
// REFUSED must not free it twice, so three frees are expected, not four.
TEST_F(NetworkTest, ClientGoneFromEveryWaitingPlaceIsFreedOnce) {
    TRecordingContext* approved = NewClient("APPROVED");
    TRecordingContext* newbie = NewClient("NEWBIE");
    TRecordingContext* refused = NewClient("REFUSED");
    TRefusingLookups lookups;
    lookups.Blocked.insert(refused);
    Net().SetListLookups(&lookups);
    Push(snc_HandshakeClient, approved);
    Push(snc_HandshakeClient, newbie);
    Push(snc_AttachNetwork, newbie);
    Push(snc_HandshakeClient, refused);
    Cycle();
    Push(snc_ClientDisconnected, approved);
    Push(snc_ClientDisconnected, newbie);
    Push(snc_ClientDisconnected, refused);
    Push(snc_ClientDisconnected, refused); // a second report finds nothing
    Cycle(500);
    EXPECT_EQ(f_Host.Freed.size(), 3u);
    EXPECT_TRUE(VisibleNames().empty());
    EXPECT_EQ(NetAccess::ClientIdIndex(Net()).Count(), 0);
}

struct TCounterCase {
    const char* name;
    std::uint32_t flags;
    std::array<int, 6> expected; // Count, ExtUTF8, PLX, Compress, SpeakerInfoU, Cache
};

// Each case joins one client and lets it leave, so every counter must fall back to zero before the
// next case; speaker info without UTF-8 counts nothing at all, and compression adds to the PLX
// count.
TEST_F(NetworkTest, ListVariantCountersRiseOnJoinAndFallOnLeave) {
    const std::vector<TCounterCase> cases = {
        {"plain full list", kListFull, {0, 0, 1, 0, 0, 0}},
        {"count list", kListCount, {1, 0, 0, 0, 0, 0}},
        {"UTF-8 differences", kListDiff | ncf_Utf8, {0, 1, 0, 0, 0, 0}},
        {"compressed", kListFull | ncf_CompressList, {0, 0, 1, 1, 0, 0}},
        {"speaker info needs UTF-8", kListDiff | ncf_SpeakerInfo, {0, 0, 0, 0, 0, 0}},
        {"speaker info", kListDiff | ncf_Utf8 | ncf_SpeakerInfo, {0, 1, 0, 0, 1, 0}},
        {"cache", kListFull | ncf_CacheList, {0, 0, 1, 0, 0, 1}},
    };
    auto counters = [&] { return NetAccess::ListVariantCounters(Net()); };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingContext* ctx = NewClient("V" + std::to_string(n++), c.flags);
        Join(ctx);
        EXPECT_EQ(counters(), c.expected);
        Push(snc_ClientDisconnected, ctx);
        // Cycle(500) carries the departure through the ping, so the client is gone before the
        // counters are read.
        Cycle(500);
        EXPECT_EQ(counters(), (std::array<int, 6>{}));
    }
}

TEST_F(NetworkTest, DuplicateIndexMismatchIsReportedAndNothingRemoved) {
    TRecordingContext* a = NewClient("ALPHA");
    Join(a);
    std::vector<std::string> errors;
    Net().SetErrorHandler([&](std::string_view t) { errors.emplace_back(t); });
    // Another context took the index entry behind the network's back.
    TRecordingContext* other = NewClient("OTHER");
    // The index entry for ID-ALPHA is pointed at OTHER, so on ALPHA's departure the entry no
    // longer matches it.
    NetAccess::ClientIdIndex(Net()).PutObject(NetAccess::ClientIdIndex(Net()).FindExact("ID-ALPHA"),
                                              other);
    Push(snc_ClientDisconnected, a);
    Cycle(500);
    // The mismatch goes to the error handler, the entry stays, and ALPHA is still freed.
    EXPECT_EQ(errors, std::vector<std::string>{"_CleaningFromDupl: synchro mismatch #0"});
    EXPECT_EQ(NetAccess::ClientIdIndex(Net()).Count(), 1);
    EXPECT_EQ(f_Host.Freed, std::vector<std::string>{"ALPHA"}) << "freed anyway";
}

TEST_F(NetworkTest, LateRecordForAFreedContextIsDropped) {
    TRecordingContext* a = NewClient("ALPHA");
    Join(a);
    Push(snc_ClientDisconnected, a);
    Cycle(500);
    ASSERT_EQ(f_Host.Freed.size(), 1u);
    // Both records refer to the freed ALPHA; the pass has to drop them without touching it.
    Push(snc_AttachNetwork, a); // dangling: must not be touched
    Push(snc_ClientDisconnected, a);
    EXPECT_NO_THROW(Cycle());
}

TEST_F(NetworkTest, ChannelListingShowsEveryVisibleClient) {
    TRecordingContext* a = NewClient("ALPHA");
    a->IdentityToSetUp().EMailANSI = "a@x";
    Join(a);
    // Privilege and answer flags are set after the join, and the expected line reflects them, so
    // the listing reads them when it is called.
    a->SetCliPrivilege(clpr_ADMIN); // as the attribute check may decide
    a->SetAnswExtFlags(0x200);
    std::string out;
    Net().PrepareChannelListInfo(out);
    EXPECT_EQ(out, "10E127.0.0.1:400003a@x03000000512\r\n");
    EXPECT_EQ(Net().ChannelListHeader(), "08Test Net0CWINDOWS-12520APARROTHASH\r\n");
}

} // namespace
} // namespace plx::test

namespace plx::test {
namespace {

TEST_F(NetworkTest, ChangedRecordGoesOutAsOneEntryAndStatusIsPatchedInPlace) {
    TRecordingContext* a = NewClient("ALPHA");
    TRecordingContext* watcher = NewClient("ZULU", kListDiff | ncf_Utf8);
    Join(a);
    Join(watcher);
    Cycle(500);
    // The description change reaches ZULU at the ping as one = entry at 0000 carrying ALPHA's new
    // version-1 item.
    a->IdentityToSetUp().DescriptionUTF8 = "new words";
    a->RefreshStatusInfo();
    Net().MarkAttrChangedSynch(a);
    Cycle(500);
    const auto diffs = watcher->SentOfType(kPLXListTypeV1Diff);
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0].substr(11), "0000=" + a->ClientListItemV1A());

    // PatchClientStatus writes the new flags into the existing lists in place: '1' at the status
    // and mute offsets of ALPHA's version-0 item, and 09, the value of 0x8|0x1, in its version-1
    // item.
    a->SetCtxFlagBits(0x8 | 0x1); // muted, not available
    Net().PatchClientStatus(a);
    const std::string_view v0 = Net().FullListV0().View();
    EXPECT_EQ(v0[a->OffsetInClientsListV0() + kPLXItemV0StatusOffset], '1');
    EXPECT_EQ(v0[a->OffsetInClientsListV0() + kPLXItemV0MuteOffset], '1');
    EXPECT_EQ(Net().FullListV1().View().substr(a->OffsetInClientsListV1FU(), 2), "09");
    EXPECT_EQ(a->NetworkClientsListV0(), &Net().FullListV0());
}

TEST_F(NetworkTest, DirectMemberIsAnnouncedWithoutAHandshake) {
    TRecordingContext* watcher = NewClient("ALPHA", kListDiff | ncf_Utf8);
    Join(watcher);
    Cycle(500);
    TRecordingContext* parrot = NewClient("PARROT");
    // AddClient_Direct makes the client visible at once with no handshake; adding the same client
    // a second time raises.
    Net().AddClient_Direct(parrot);
    EXPECT_EQ(parrot->Place(), fscp_Visual);
    EXPECT_THROW(Net().AddClient_Direct(parrot), EPLXNetworkError);
    Cycle(500);
    const auto diffs = watcher->SentOfType(kPLXListTypeV1Diff);
    ASSERT_EQ(diffs.size(), 1u);
    // PARROT sorts after ALPHA, so it enters at 0001.
    EXPECT_EQ(diffs[0].substr(11, 5), "0001+");
    EXPECT_TRUE(parrot->Sent.empty() || parrot->Sent.back() != "ANSWER-OK");
}

} // namespace
} // namespace plx::test

namespace plx::test {
namespace {

// Two counted managers, 0 and 1, in PLX mode; this Answer only queues the record, adding the
// manager's name in nqr_DataS2, so each test decides when the pass runs.
class NetworkWithManagersTest : public NetworkTest {
protected:
    void SetUp() override {
        TPLXEffectiveManagers em;
        em.em_Mask = 1 | 2;
        em.em_Count = 2;
        em.em_Mode = smm_PLX;
        Net().SetEffectiveManagers(em);
    }
    void Answer(TRecordingContext* aCtx, int aManager, TClientErrorType aAnswer) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = snc_ManagerAnswer;
        rec->nqr_Context = aCtx;
        rec->nqr_GlobalKey = aCtx->GlobalKey();
        rec->nqr_DataI0 = aAnswer;
        rec->nqr_DataI1 = aManager;
        rec->nqr_DataS2 = "MGR" + std::to_string(aManager);
        Net().NetQueuePush(std::move(rec));
    }
};

struct TAnswerCase {
    const char* name;
    TClientErrorType first, second;
    bool approved;
    TPLXSVCDisconnectCause cause;
    const char* answer;
};

// Each client needs both answers: one OK approves, DUPL outweighs BLOCK, WRONG and BLOCK outweigh
// ERROR, two NONE approve as stand-alone, and NONE beside WRONG refuses. Approved clients report
// fsdc_DisconnectWithoutAuth as their cause.
TEST_F(NetworkWithManagersTest, ClientWaitsForEveryManagerThenIsApprovedOrRefused) {
    const std::vector<TAnswerCase> cases = {
        {"one approval is enough", cet_WRONG, cet_OK, true, fsdc_DisconnectWithoutAuth,
         "ANSWER-OK"},
        {"duplicate is the most telling", cet_BLOCK, cet_DUPL, false, fsdc_ManagerDuplicate,
         "ANSWER-DUPL"},
        {"wrong password", cet_WRONG, cet_ERROR, false, fsdc_ManagerWrongPassword, "ANSWER-WRONG"},
        {"blocked", cet_BLOCK, cet_ERROR, false, fsdc_ManagerBlock, "ANSWER-BLOCK"},
        {"no answer at all is as stand-alone", cet_NONE, cet_NONE, true, fsdc_DisconnectWithoutAuth,
         "ANSWER-OK"},
        {"a refusal beside no answer", cet_NONE, cet_WRONG, false, fsdc_ManagerWrongPassword,
         "ANSWER-WRONG"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingContext* ctx = NewClient("M" + std::to_string(n++));
        Push(snc_HandshakeClient, ctx);
        Cycle();
        EXPECT_EQ(ctx->Place(), fscp_Attach);
        Answer(ctx, 0, c.first);
        Cycle();
        EXPECT_EQ(ctx->Place(), fscp_Attach) << "one of two answers";
        EXPECT_TRUE(ctx->Sent.empty());
        Answer(ctx, 1, c.second);
        Cycle();
        EXPECT_EQ(ctx->Place(), c.approved ? fscp_Approved : fscp_Del);
        EXPECT_EQ(ctx->DisconnectCauseRL(), c.cause);
        EXPECT_EQ(ctx->Sent, std::vector<std::string>{c.answer});
    }
    // One registration per client, so the count equals the number of cases.
    EXPECT_EQ(f_Host.Registered, static_cast<int>(cases.size()));
}

TEST_F(NetworkWithManagersTest, VisibleClientThatLosesApprovalIsTerminated) {
    TRecordingContext* a = NewClient("ALPHA");
    // The handshake, both answers and the attach run in one pass in push order, so ALPHA is
    // approved before it attaches and becomes visible after the ping.
    Push(snc_HandshakeClient, a);
    Answer(a, 0, cet_OK);
    Answer(a, 1, cet_ERROR);
    Push(snc_AttachNetwork, a);
    Cycle();
    Cycle(500);
    ASSERT_EQ(a->Place(), fscp_Visual);
    Answer(a, 0, cet_BLOCK); // a second answer to one request: not counted
    Cycle();
    EXPECT_FALSE(a->Terminated());
    // The manager comes back and is asked again: now it refuses.
    Push(snc_ManagerOffline, nullptr, 0);
    Push(snc_ManagerOnline, nullptr, 0);
    Answer(a, 0, cet_BLOCK);
    Cycle();
    EXPECT_TRUE(a->Terminated());
    EXPECT_EQ(a->DisconnectCauseRL(), fsdc_ManagerBlock);
    EXPECT_EQ(f_Host.Lines.back(), "Client: ALPHA MANAGER_AUTH MIDX=0 BLOCK");
}

} // namespace
} // namespace plx::test
