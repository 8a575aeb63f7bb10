// Moving clients between two networks, driven with the manual tick source:
// a move for good, the refusals (same network, unknown client, client on its
// way in or on its way out, the parrot, a full or duplicate target), a
// temporary move with its count-down and the way back, a client that leaves
// during its stay or on its way into the target, the speaker moved away, and
// after every step each client held by exactly one network and freed once.
#include <functional>

#include "networks/move_clients.h"
#include "networks/parrot.h"
#include "test_network_fixture.h"

namespace plx::test {
namespace {

class MoveTest : public NetworkTest {
protected:
    MoveTest() = default;
    explicit MoveTest(TPLXSVCNetworkOptions aOptions) : NetworkTest(aOptions) {}

    TPLXServNetwork& Other() { return *MakeNet(f_Other, u"Other", f_OtherOptions); }
    TPLXServNetwork& Third() { return *MakeNet(f_Third, u"Third", TPLXSVCNetworkOptions{}); }

    std::unique_ptr<TPLXServNetwork>& MakeNet(std::unique_ptr<TPLXServNetwork>& aNet,
                                              const std::u16string& aName,
                                              const TPLXSVCNetworkOptions& aOptions) {
        if (!aNet) {
            TPLXServNetworkRec rec;
            rec.NetworkNameUCS2 = aName;
            rec.NetworkOptions = aOptions;
            rec.NetworkOptions.no_LogClientLevel = 4;
            aNet = std::make_unique<TPLXServNetwork>(&f_Host, rec);
        }
        return aNet;
    }

    std::vector<TPLXServNetwork*> Nets() {
        std::vector<TPLXServNetwork*> out{&Net(), &Other()};
        if (f_Third) {
            out.push_back(f_Third.get());
        }
        return out;
    }

    static void HeartBeatIfDue(TPLXServNetwork& aNet) {
        const TTick32 now = plxGetTick32();
        const bool ping = aNet.PingDue(now);
        if (ping || aNet.NetCmdsCount() > 0) {
            aNet.NetHeartBeat(ping);
        }
    }

    void CycleAll(TTick32 aMs = 0) {
        f_Tick.Advance(aMs);
        for (TPLXServNetwork* net : Nets()) {
            net->PrevNetHeartBeat(plxGetTick32());
            HeartBeatIfDue(*net);
        }
    }

    void Send(TPLXServNetwork& aNet, TPLXServNetworkCommand aCmd, TPLXSVCContext* aCtx) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aCmd;
        rec->nqr_Context = aCtx;
        rec->nqr_GlobalKey = aCtx->GlobalKey();
        aNet.NetQueuePush(std::move(rec));
    }

    TRecordingContext* JoinedIn(TPLXServNetwork& aNet, const std::string& aName,
                                const std::string& aId = {}) {
        TRecordingContext* ctx = NewClient(aName, kListFull, aId);
        ctx->SetCtxProtocol(PROTO_PLX);
        Send(aNet, snc_HandshakeClient, ctx);
        Send(aNet, snc_AttachNetwork, ctx);
        CycleAll();
        CycleAll(500);
        EXPECT_EQ(ctx->Place(), fscp_Visual) << aName;
        return ctx;
    }

    void Settle() {
        CycleAll(500);
        CycleAll(500);
    }

    static std::vector<std::string> Names(const TPLXServNetwork& aNet) {
        std::vector<std::string> out;
        for (int i = 0; i < aNet.LastSentOrder().Count(); ++i) {
            out.push_back(static_cast<TRecordingContext*>(aNet.LastSentOrder().GetObject(i))->Name);
        }
        return out;
    }

    bool Logged(const std::string& aText) const {
        for (const std::string& line : f_Host.Lines) {
            if (line.find(aText) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Every live client is held by exactly one network, which is its own,
    // and is in at most one visible list.
    void ExpectOneNetworkEach() {
        for (TPLXSVCContext* ctx : f_Host.Live) {
            int holders = 0;
            int visible = 0;
            for (TPLXServNetwork* net : Nets()) {
                holders += net->HoldsContext(ctx) ? 1 : 0;
                visible += net->Visible().IndexOfObject(ctx) >= 0 ? 1 : 0;
                if (net->HoldsContext(ctx)) {
                    EXPECT_EQ(ctx->Network(), net);
                }
            }
            EXPECT_EQ(holders, 1) << static_cast<TRecordingContext*>(ctx)->Name;
            EXPECT_LE(visible, 1) << static_cast<TRecordingContext*>(ctx)->Name;
        }
    }

    TPLXMoveClients f_Moves{[](TPLXServNetwork& aNet) { HeartBeatIfDue(aNet); },
                            [this](std::unique_ptr<TPLXSVCNetQueueRecord> aRec) {
                                f_Queued.push_back(std::move(aRec));
                            }};
    std::vector<std::unique_ptr<TPLXSVCNetQueueRecord>> f_Queued;
    TPLXSVCNetworkOptions f_OtherOptions;
    std::unique_ptr<TPLXServNetwork> f_Other, f_Third;

public:
    void TearDown() override {
        f_Third.reset();
        f_Other.reset();
        NetworkTest::TearDown();
    }
};

TEST_F(MoveTest, MovesAVisibleClientForGoodAndItCanTalkThere) {
    TRecordingContext* a = JoinedIn(Net(), "alice");
    TRecordingContext* b = JoinedIn(Net(), "bob");
    TRecordingContext* c = JoinedIn(Other(), "carol");
    a->Sent.clear();
    ASSERT_EQ(f_Moves.Move(&Net(), &Other(), "ID-alice", 0), mva_OK);
    // The source's members learn of the departure at once.
    EXPECT_EQ(Names(Net()), std::vector<std::string>{"bob"});
    EXPECT_FALSE(f_Moves.IsTempMoved(a));
    Settle();
    EXPECT_EQ(a->Network(), &Other());
    EXPECT_EQ(a->Place(), fscp_Visual);
    EXPECT_EQ(Names(Other()), (std::vector<std::string>{"alice", "carol"}));
    EXPECT_TRUE(Logged("Client: alice MOVE NetTo=`Other`"));
    EXPECT_TRUE(Logged("Client: alice MOVED NetFrom=`Test Net`"));
    // The moved client received the target's list, the network names, and
    // its newbie mark is gone.
    bool listed = false;
    for (const std::string& s : a->SentOfType(kPLXListTypeV0)) {
        listed = listed || s.find("carol") != std::string::npos;
    }
    EXPECT_TRUE(listed);
    EXPECT_FALSE(a->SentOfType('N').empty());
    EXPECT_EQ(a->CtxFlags() & ncf_Newbie, 0u);
    EXPECT_FALSE(a->CtxMovingFromNetToNet());
    Send(Other(), snc_TxRequest, a);
    CycleAll();
    EXPECT_EQ(Other().Talk().SpeakingContext(), a);
    (void)b, (void)c;
    ExpectOneNetworkEach();
}

TEST_F(MoveTest, RefusalsChangeNothing) {
    TRecordingContext* a = JoinedIn(Net(), "alice");
    JoinedIn(Net(), "dup-here", "ID-dup");
    JoinedIn(Other(), "dup-there", "ID-dup");
    TRecordingContext* leaving = JoinedIn(Net(), "leaving");
    leaving->SetQueuedToDisconnect(true);
    // The target lets only listed clients in, and "unlisted" is not.
    TRecordingContext* unlisted = JoinedIn(Net(), "unlisted");
    TRefusingLookups listedOnly;
    listedOnly.Denied.insert(unlisted);
    Other().SetListLookups(&listedOnly);
    TRecordingContext* waiting = NewClient("waiting");
    Send(Net(), snc_HandshakeClient, waiting);
    CycleAll();
    ASSERT_EQ(waiting->Place(), fscp_Approved);

    struct TCase {
        const char* Name;
        TPLXServNetwork* From;
        TPLXServNetwork* To;
        std::string Id;
        TPLXMoveAnswer Expected;
    };
    const std::vector<TCase> cases = {
        {"same network", &Net(), &Net(), "ID-alice", mva_Denied},
        {"unknown client", &Net(), &Other(), "ID-nobody", mva_NoClientOnline},
        {"client of another network", &Other(), &Net(), "ID-alice", mva_NoClientOnline},
        {"no target", &Net(), nullptr, "ID-alice", mva_Denied},
        {"duplicate in the target", &Net(), &Other(), "ID-dup", mva_Denied},
        {"disconnection queued", &Net(), &Other(), "ID-leaving", mva_NoClientOnline},
        {"not yet visible", &Net(), &Other(), "ID-waiting", mva_NoClientOnline},
        {"not listed in the target", &Net(), &Other(), "ID-unlisted", mva_Denied},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(f_Moves.Move(c.From, c.To, c.Id, 0), c.Expected) << c.Name;
        EXPECT_EQ(a->Network(), &Net()) << c.Name;
        ExpectOneNetworkEach();
    }
    EXPECT_EQ(f_Moves.TempMovedCount(), 0u);
    leaving->SetQueuedToDisconnect(false);
    Other().SetListLookups(nullptr);
}

class MoveFullTest : public MoveTest {
protected:
    MoveFullTest() { f_OtherOptions.no_NetMaxClients = 1; }
};

TEST_F(MoveFullTest, AFullTargetLeavesTheClientWhereItWas) {
    TRecordingContext* a = JoinedIn(Net(), "alice");
    JoinedIn(Other(), "carol");
    EXPECT_EQ(f_Moves.Move(&Net(), &Other(), "ID-alice", 0), mva_Denied);
    Settle();
    EXPECT_EQ(a->Place(), fscp_Visual);
    EXPECT_EQ(Names(Net()), std::vector<std::string>{"alice"});
    ExpectOneNetworkEach();
}

class MoveParrotTest : public MoveTest {
protected:
    MoveParrotTest() { f_OtherOptions.no_Parrot.ParrotEnable = true; }
};

TEST_F(MoveParrotTest, TheParrotCannotBeMoved) {
    EXPECT_EQ(f_Moves.Move(&Other(), &Net(), "PARROTHASH", 0), mva_NotSupported);
    EXPECT_EQ(Other().Visible().GetObject(0), Other().Parrot());
}

TEST_F(MoveTest, TheSpeakerMovedAwayLeavesTheSourceFloorFree) {
    TRecordingContext* a = JoinedIn(Net(), "alice");
    TRecordingContext* b = JoinedIn(Net(), "bob");
    Send(Net(), snc_TxRequest, a);
    CycleAll();
    ASSERT_EQ(Net().Talk().SpeakingContext(), a);
    b->Sent.clear();
    ASSERT_EQ(f_Moves.Move(&Net(), &Other(), "ID-alice", 0), mva_OK);
    EXPECT_EQ(Net().Talk().SpeakingContext(), nullptr);
    EXPECT_FALSE(b->SentOfType('\0').empty()) << "the keep-alive of the free floor";
    Settle();
    EXPECT_EQ(Other().Talk().SpeakingContext(), nullptr);
    ExpectOneNetworkEach();
}

TEST_F(MoveTest, ATemporaryMoveComesBackByItselfWhenItsTimeIsUp) {
    TRecordingContext* a = JoinedIn(Net(), "alice");
    ASSERT_EQ(f_Moves.Move(&Net(), &Other(), "ID-alice", 3), mva_OK);
    EXPECT_TRUE(Logged("Client: alice MOVE_TEMP Time=`3` NetTo=`Other`"));
    Settle();
    ASSERT_EQ(a->Network(), &Other());
    f_Moves.tmSecondTick();
    f_Moves.tmSecondTick();
    EXPECT_TRUE(f_Queued.empty());
    f_Moves.tmSecondTick();
    ASSERT_EQ(f_Queued.size(), 1u);
    EXPECT_EQ(f_Queued[0]->nqr_Cmd, snc_MoveClientAutoBack);
    f_Moves.tmMoveClientAutoBack(*f_Queued[0]);
    Settle();
    EXPECT_EQ(a->Network(), &Net());
    EXPECT_EQ(a->Place(), fscp_Visual);
    EXPECT_TRUE(Logged("Client: alice MOVE_AUTO_BACK NetTo=`Test Net`"));
    EXPECT_EQ(f_Moves.TempMovedCount(), 0u);
    EXPECT_TRUE(Names(Other()).empty());
    ExpectOneNetworkEach();
}

TEST_F(MoveTest, ATemporarilyMovedClientGoesOnlyBackHomeForGood) {
    TRecordingContext* a = JoinedIn(Net(), "alice");
    Third();
    ASSERT_EQ(f_Moves.Move(&Net(), &Other(), "ID-alice", 60), mva_OK);
    Settle();
    EXPECT_EQ(f_Moves.Move(&Other(), &Third(), "ID-alice", 0), mva_Denied);
    EXPECT_EQ(f_Moves.Move(&Other(), &Net(), "ID-alice", 5), mva_Denied);
    EXPECT_EQ(f_Moves.Move(&Other(), &Net(), "ID-alice", 0), mva_OK);
    Settle();
    EXPECT_EQ(a->Network(), &Net());
    EXPECT_EQ(f_Moves.TempMovedCount(), 0u);
    for (int i = 0; i < 70; ++i) {
        f_Moves.tmSecondTick();
    }
    EXPECT_TRUE(f_Queued.empty()) << "the count-down was cancelled";
    ExpectOneNetworkEach();
}

TEST_F(MoveTest, AClientThatLeavesDuringItsStayIsFreedOnceAndNotBroughtBack) {
    TRecordingContext* a = JoinedIn(Net(), "alice");
    ASSERT_EQ(f_Moves.Move(&Net(), &Other(), "ID-alice", 2), mva_OK);
    Settle();
    f_Moves.tmSecondTick();
    f_Moves.tmSecondTick();
    ASSERT_EQ(f_Queued.size(), 1u) << "the way back is already queued";
    // The connection ends: the service forgets the stay and the network
    // frees the client.
    f_Moves.Forget(a);
    Send(Other(), snc_ClientDisconnected, a);
    Settle();
    EXPECT_EQ(f_Host.Freed, std::vector<std::string>{"alice"});
    // The late record is dropped without touching the freed client.
    f_Moves.tmMoveClientAutoBack(*f_Queued[0]);
    f_Moves.tmSecondTick();
    EXPECT_EQ(f_Queued.size(), 1u);
    EXPECT_TRUE(Names(Net()).empty());
    EXPECT_TRUE(Names(Other()).empty());
}

// True when any message aMember received names aId.
bool Mentions(const TRecordingContext* aMember, const std::string& aId) {
    for (const std::string& s : aMember->Sent) {
        if (s.find(aId) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The last full list aMember received; empty when none.
std::string LastList(const TRecordingContext* aMember) {
    const std::vector<std::string> lists = aMember->SentOfType(kPLXListTypeV0);
    return lists.empty() ? std::string() : lists.back();
}

// The client's connection ends while it is on its way into the target: it
// has left the source (whose members were told) but is not yet in the
// target's visible list. The service forgets its stay and queues the
// disconnection to the client's network, now the target.
class MoveInFlightTest : public MoveTest {
protected:
    // Joins aName to aNet and runs the networks until it is visible.
    TRecordingContext* Visible(TPLXServNetwork& aNet, const std::string& aName) {
        TRecordingContext* ctx = NewClient(aName);
        ctx->SetCtxProtocol(PROTO_PLX);
        Send(aNet, snc_HandshakeClient, ctx);
        Send(aNet, snc_AttachNetwork, ctx);
        CycleAll();
        for (int i = 0; i < 20 && ctx->Place() != fscp_Visual; ++i) {
            CycleAll(500);
        }
        EXPECT_EQ(ctx->Place(), fscp_Visual) << aName;
        return ctx;
    }

    // aWithInjection: the disconnection is handled in the target's next
    // ping heartbeat, whose first step makes a newbie visible (a client in
    // quarantine stays there); otherwise in a heartbeat before the next
    // ping.
    void DisconnectInFlight(std::int32_t aMoveTime, bool aWithInjection) {
        TRecordingContext* a = Visible(Net(), "alice");
        TRecordingContext* b = Visible(Net(), "bob");
        TRecordingContext* c = Visible(Other(), "carol");
        const void* address = a;
        b->Sent.clear();
        c->Sent.clear();
        ASSERT_EQ(f_Moves.Move(&Net(), &Other(), "ID-alice", aMoveTime), mva_OK);
        // In flight: the target holds it, not yet visible; the source holds
        // nothing of it and its members got a list without it.
        ASSERT_EQ(a->Network(), &Other());
        ASSERT_TRUE(Other().HoldsContext(a));
        ASSERT_FALSE(Net().HoldsContext(a));
        ASSERT_NE(a->Place(), fscp_Visual);
        ASSERT_LT(Other().Visible().IndexOfObject(a), 0);
        ASSERT_TRUE(a->CtxMovingFromNetToNet());
        EXPECT_EQ(Names(Net()), std::vector<std::string>{"bob"});
        EXPECT_NE(LastList(b).find("ID-bob"), std::string::npos);
        EXPECT_EQ(LastList(b).find("ID-alice"), std::string::npos);
        EXPECT_EQ(f_Moves.TempMovedCount(), aMoveTime > 0 ? 1u : 0u);
        ExpectOneNetworkEach();

        f_Moves.Forget(a);
        a->SetQueuedToDisconnect(true);
        Send(*a->Network(), snc_ClientDisconnected, a);
        if (aWithInjection) {
            CycleAll(500);
        } else {
            ASSERT_FALSE(Other().PingDue(plxGetTick32()));
            CycleAll();
        }
        for (int i = 0; i < 6; ++i) {
            CycleAll(500);
        }
        EXPECT_EQ(f_Host.Freed, std::vector<std::string>{"alice"}) << "freed once";
        for (TPLXServNetwork* net : Nets()) {
            EXPECT_FALSE(net->HoldsContext(address));
            EXPECT_LT(net->Visible().IndexOfObject(static_cast<const TPLXSVCContext*>(address)), 0);
            for (const auto* hold : NetAccess::AllHolds(*net)) {
                EXPECT_LT(hold->IndexOfObject(static_cast<const TPLXSVCContext*>(address)), 0);
            }
        }
        EXPECT_EQ(Names(Net()), std::vector<std::string>{"bob"});
        EXPECT_EQ(Names(Other()), std::vector<std::string>{"carol"});
        if (aWithInjection && f_OtherOptions.no_QuarantineTicks == 0) {
            // It joined and left in the same heartbeat: the members' last
            // list no longer has it.
            EXPECT_NE(LastList(c).find("ID-carol"), std::string::npos);
            EXPECT_EQ(LastList(c).find("ID-alice"), std::string::npos);
        } else {
            EXPECT_FALSE(Mentions(c, "ID-alice")) << "the target's members never saw it join";
        }
        EXPECT_EQ(f_Moves.TempMovedCount(), 0u);
        for (int i = 0; i < 10; ++i) {
            f_Moves.tmSecondTick();
        }
        EXPECT_TRUE(f_Queued.empty()) << "no way back for a client that is gone";
        ExpectOneNetworkEach();
        // Both networks go on working: a new client joins the target.
        TRecordingContext* d = Visible(Other(), "dora");
        EXPECT_EQ(d->Network(), &Other());
        EXPECT_EQ(Names(Other()), (std::vector<std::string>{"carol", "dora"}));
        ExpectOneNetworkEach();
    }
};

TEST_F(MoveInFlightTest, AClientThatDisconnectsOnItsWayIntoTheTargetIsFreedOnceUnseen) {
    DisconnectInFlight(0, false);
}

TEST_F(MoveInFlightTest, AClientThatDisconnectsAsItIsMadeVisibleJoinsAndLeavesTheTarget) {
    DisconnectInFlight(0, true);
}

TEST_F(MoveInFlightTest, ATemporarilyMovedClientThatDisconnectsOnItsWayIsFreedOnce) {
    DisconnectInFlight(5, false);
}

// The target keeps new clients in quarantine: the move stays in flight for
// the quarantine's length, over several pings.
class MoveQuarantineTest : public MoveInFlightTest {
protected:
    MoveQuarantineTest() { f_OtherOptions.no_QuarantineTicks = 3000; }
};

TEST_F(MoveQuarantineTest, AClientThatDisconnectsInTheTargetsQuarantineIsFreedOnceUnseen) {
    DisconnectInFlight(0, false);
}

TEST_F(MoveQuarantineTest, AClientThatDisconnectsAtAPingOfTheQuarantineIsFreedOnceUnseen) {
    DisconnectInFlight(0, true);
}

TEST_F(MoveTest, AClientWhoseDisconnectionWaitsInTheSourceIsNotMoved) {
    JoinedIn(Net(), "alice");
    TRecordingContext* b = JoinedIn(Net(), "bob");
    b->SetQueuedToDisconnect(true);
    Send(Net(), snc_ClientDisconnected, b);
    EXPECT_EQ(f_Moves.Move(&Net(), &Other(), "ID-bob", 0), mva_NoClientOnline);
    Settle();
    EXPECT_EQ(f_Host.Freed, std::vector<std::string>{"bob"});
    ExpectOneNetworkEach();
}

class MoveHomeFullTest : public MoveTest {
protected:
    MoveHomeFullTest() : MoveTest(Limited()) {}
    static TPLXSVCNetworkOptions Limited() {
        TPLXSVCNetworkOptions o;
        o.no_NetMaxClients = 1;
        return o;
    }
};

TEST_F(MoveHomeFullTest, AClientWhoseHomeFilledUpStaysWhereItIs) {
    TRecordingContext* a = JoinedIn(Net(), "alice");
    ASSERT_EQ(f_Moves.Move(&Net(), &Other(), "ID-alice", 1), mva_OK);
    Settle();
    JoinedIn(Net(), "dora");
    f_Moves.tmSecondTick();
    ASSERT_EQ(f_Queued.size(), 1u);
    f_Moves.tmMoveClientAutoBack(*f_Queued[0]);
    Settle();
    EXPECT_EQ(a->Network(), &Other());
    EXPECT_EQ(a->Place(), fscp_Visual);
    EXPECT_EQ(f_Moves.TempMovedCount(), 0u);
    ExpectOneNetworkEach();
}

TEST_F(MoveTest, AClientAsksForTheMoveWhileItIsOnline) {
    TRecordingContext* owner = JoinedIn(Net(), "owner");
    TRecordingContext* a = JoinedIn(Net(), "alice");
    TPLXSVCNetQueueRecord rec;
    rec.nqr_Cmd = snc_ContextMoveClient;
    rec.nqr_Context = owner;
    rec.nqr_GlobalKey = owner->GlobalKey();
    rec.nqr_ReceiverObj = &Other();
    rec.nqr_DataS1 = "ID-alice";
    const std::vector<TPLXServNetwork*> nets = Nets();
    // A requester with another key (a reused object) is not online.
    rec.nqr_GlobalKey = owner->GlobalKey() + 1;
    EXPECT_EQ(f_Moves.tmContextMoveClient(rec, nets), mva_NoClientOnline);
    rec.nqr_GlobalKey = owner->GlobalKey();
    EXPECT_EQ(f_Moves.tmContextMoveClient(rec, nets), mva_OK);
    Settle();
    EXPECT_EQ(a->Network(), &Other());
    // A requester that no network holds is never touched.
    TRecordingContext stranger("stranger");
    rec.nqr_Context = &stranger;
    rec.nqr_GlobalKey = stranger.GlobalKey();
    EXPECT_EQ(f_Moves.tmContextMoveClient(rec, nets), mva_NoClientOnline);
    ExpectOneNetworkEach();
}

} // namespace
} // namespace plx::test
