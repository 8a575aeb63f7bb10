// A network's manager modes: PLX holds, LIGHT approves and listens for a
// later refusal, NOTIFY only informs; answers without a manager's word;
// second answers; the fall-back to stand-alone releases held clients.
#include <gtest/gtest.h>

#include <ostream>

#include "test_network_fixture.h"

namespace plx::test {
namespace {

// Mode sets one counted manager with the given mask; Answer queues a manager's answer and runs a
// pass at once; Join stops after the handshake, and JoinVisible also attaches and waits for a
// ping.
class NetworkManagedTest : public NetworkTest {
protected:
    void Mode(TPLXSystemManagerMode aMode, std::int32_t aMask = 1) {
        TPLXEffectiveManagers em;
        em.em_Mask = aMask;
        em.em_Count = 1;
        em.em_Mode = aMode;
        Net().SetEffectiveManagers(em);
    }
    void Answer(TRecordingContext* aCtx, int aManager, std::int32_t aCode) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = snc_ManagerAnswer;
        rec->nqr_Context = aCtx;
        rec->nqr_ReceiverObj = &Net();
        rec->nqr_GlobalKey = aCtx->GlobalKey();
        // nqr_DataI0 carries the answer code and nqr_DataI1 the manager index.
        rec->nqr_DataI0 = aCode;
        rec->nqr_DataI1 = aManager;
        Net().NetQueuePush(std::move(rec));
        Cycle();
    }
    TRecordingContext* Join(const std::string& aName) {
        TRecordingContext* ctx = NewClient(aName);
        Push(snc_HandshakeClient, ctx);
        Cycle();
        return ctx;
    }
    TRecordingContext* JoinVisible(const std::string& aName) {
        TRecordingContext* ctx = Join(aName);
        Push(snc_AttachNetwork, ctx);
        Cycle();
        Cycle(500);
        return ctx;
    }
};

// One row per manager mode: where the client sits after the handshake, whether it was answered
// then, and whether a later refusal ends it.
struct TModeCase {
    const char* Name;
    TPLXSystemManagerMode Mode;
    TPLXSVCContextPlace PlaceBeforeAnswer;
    bool AnsweredAtOnce;
    bool RefusalEndsTheClient;
};

// Parameterised test names and failure messages show the case name.
void PrintTo(const TModeCase& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

class NetworkManagerMode : public NetworkManagedTest,
                           public ::testing::WithParamInterface<TModeCase> {};

// PLX holds the client in fscp_Attach with nothing sent until the refusal goes out as
// ANSWER-WRONG; Light approves and answers at once yet still ends on a refusal; Notify approves
// and ignores the refusal.
TEST_P(NetworkManagerMode, JoinAndRefusal) {
    const TModeCase& c = GetParam();
    Mode(c.Mode);
    TRecordingContext* ctx = Join("A");
    EXPECT_EQ(ctx->Place(), c.PlaceBeforeAnswer);
    EXPECT_EQ(f_Host.Registered, 1) << "the managers hear of every client";
    EXPECT_EQ(ctx->Sent.size(), c.AnsweredAtOnce ? 1u : 0u);
    Answer(ctx, 0, cet_WRONG);
    if (!c.RefusalEndsTheClient) {
        EXPECT_FALSE(ctx->Terminated());
        EXPECT_EQ(ctx->Place(), fscp_Approved);
        return;
    }
    EXPECT_EQ(ctx->DisconnectCauseRL(), fsdc_ManagerWrongPassword);
    // Only a held client gets its answer after the refusal, so only there is the single message
    // ANSWER-WRONG.
    if (!c.AnsweredAtOnce) {
        EXPECT_EQ(ctx->Sent, std::vector<std::string>{"ANSWER-WRONG"});
    }
}

// The last argument names each generated test after its case, as PrintTo does for failure
// messages.
INSTANTIATE_TEST_SUITE_P(Modes, NetworkManagerMode,
                         ::testing::Values(TModeCase{"Plx", smm_PLX, fscp_Attach, false, true},
                                           TModeCase{"Light", smm_Light, fscp_Approved, true, true},
                                           TModeCase{"Notify", smm_Notify, fscp_Approved, true,
                                                     false}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(NetworkManagedTest, LightDisconnectsAVisibleClientOnALateRefusal) {
    Mode(smm_Light);
    TRecordingContext* ctx = JoinVisible("V");
    ASSERT_EQ(ctx->Place(), fscp_Visual);
    Answer(ctx, 0, cet_BLOCK);
    EXPECT_TRUE(ctx->Terminated());
    EXPECT_EQ(ctx->DisconnectCauseRL(), fsdc_ManagerBlock);
}

TEST_F(NetworkManagedTest, NoAnswerFromTheOnlyManagerApprovesAsStandAlone) {
    Mode(smm_PLX);
    TRecordingContext* ctx = Join("N");
    Answer(ctx, 0, cet_NONE);
    EXPECT_EQ(ctx->Place(), fscp_Approved);
    EXPECT_EQ(ctx->Sent, std::vector<std::string>{"ANSWER-OK"});
}

// Mask 1|4 uses managers 0 and 2: no answer from 0 leaves the client held, and DUPL from 2 decides
// alone.
TEST_F(NetworkManagedTest, NoAnswerFromOneManagerWaitsForTheOther) {
    Mode(smm_PLX, 1 | 4);
    TRecordingContext* ctx = Join("W");
    Answer(ctx, 0, cet_NONE);
    EXPECT_EQ(ctx->Place(), fscp_Attach);
    Answer(ctx, 2, cet_DUPL);
    EXPECT_EQ(ctx->Sent, std::vector<std::string>{"ANSWER-DUPL"});
}

// Mask 1|2 uses managers 0 and 1; the repeat from 0 and the answer from 2 are ignored, so the
// count of 2 is one answer from each manager in use.
TEST_F(NetworkManagedTest, ASecondAnswerAndAnAnswerNeverAskedForAreNotCounted) {
    Mode(smm_PLX, 1 | 2);
    TRecordingContext* ctx = Join("D");
    Answer(ctx, 0, cet_WRONG);
    Answer(ctx, 0, cet_WRONG); // the same manager again
    Answer(ctx, 2, cet_WRONG); // a manager the network does not use
    EXPECT_EQ(ctx->Place(), fscp_Attach) << "still waiting for manager 1";
    Answer(ctx, 1, cet_OK);
    EXPECT_EQ(ctx->Place(), fscp_Approved);
    EXPECT_EQ(ctx->CliManagersAnswerCount(), 2);
}

// Setting stand-alone releases both held clients within the call itself, without a pass, and each
// is answered ANSWER-OK.
TEST_F(NetworkManagedTest, FallBackToStandAloneReleasesHeldClients) {
    Mode(smm_PLX);
    TRecordingContext* a = Join("H1");
    TRecordingContext* b = Join("H2");
    ASSERT_EQ(a->Place(), fscp_Attach);
    TPLXEffectiveManagers none;
    none.em_Mode = smm_Standalone;
    Net().SetEffectiveManagers(none);
    EXPECT_EQ(a->Place(), fscp_Approved);
    EXPECT_EQ(b->Place(), fscp_Approved);
    EXPECT_EQ(a->Sent, std::vector<std::string>{"ANSWER-OK"});
    // The late answer of the lost manager changes nothing.
    Answer(a, 0, cet_BLOCK);
    EXPECT_FALSE(a->Terminated());
    // Back to managers: new clients are held again; visible ones stay.
    Mode(smm_PLX);
    TRecordingContext* c = Join("H3");
    EXPECT_EQ(c->Place(), fscp_Attach);
}

// Light does not hold clients, so switching to it from the channel releases the client held under
// PLX.
TEST_F(NetworkManagedTest, ChannelModeWithoutHoldingReleasesHeldClients) {
    Mode(smm_PLX);
    TRecordingContext* a = Join("C");
    Push(snc_ChannelNetworkManagerMode, nullptr, smm_Light);
    Cycle();
    EXPECT_EQ(a->Place(), fscp_Approved);
}

} // namespace
} // namespace plx::test
