// A network driven without a service: a recording host, client contexts that
// record what they are sent, and a manual tick source for the heartbeats.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clients/client_context.h"
#include "networks/network.h"
#include "platform/clock.h"
#include "protocol/client_lists.h"

namespace plx {

// The tests' way to the network's private places and counters, to check
// them and to break an invariant on purpose.
struct TPLXServNetworkTestAccess {
    using THold = TPLXSortedObjectList<TPLXSVCContext>;
    // The client-ID index of the duplicate check.
    static TPLXSortedAnsiStringList<TPLXSVCContext>& ClientIdIndex(TPLXServNetwork& aNet) {
        return aNet.f_EMailHash;
    }
    static bool Fast(const TPLXServNetwork& aNet) { return aNet.f_Fast; }
    // The list-variant counters: count list, UTF-8, PLX, compressed,
    // speaker information, cache list.
    static std::array<int, 6> ListVariantCounters(const TPLXServNetwork& aNet) {
        return {aNet.f_CntrListCount,       aNet.f_CntrListExtUTF8,         aNet.f_CntrListPLX,
                aNet.f_CntrListExtCompress, aNet.f_CntrListExtSpeakerInfoU, aNet.f_CntrCacheList};
    }
    // Every hold a context can be in, the visible list aside.
    static std::array<const THold*, 9> AllHolds(const TPLXServNetwork& aNet) {
        return {&aNet.AttachHold(),   &aNet.ApprovedHold(),  &aNet.QuarantineHold(),
                &aNet.NewbieHold(),   &aNet.f_DelHold,       &aNet.f_DispHold,
                &aNet.f_ExtraDelHold, &aNet.f_ExtraDispHold, &aNet.f_MovedHold};
    }
};

} // namespace plx

namespace plx::test {

using NetAccess = TPLXServNetworkTestAccess;

// A client context without a socket: what the network sends it is kept.
class TRecordingContext : public TPLXSVCContext {
public:
    explicit TRecordingContext(std::string aName)
        : TPLXSVCContext(nullptr, kInvalidSocket, "127.0.0.1", 4000, 2), Name(std::move(aName)) {}
    void vSendBytes(std::string_view aBuffer) override { Sent.emplace_back(aBuffer); }
    void vSendBytesDontWakeWorker(std::string_view aBuffer) override { Sent.emplace_back(aBuffer); }
    void vSendBytesAnswerOK(std::string_view aBuffer) override { Sent.emplace_back(aBuffer); }
    void vSendBytesFlushAndTerm(std::string_view aBuffer) override { Sent.emplace_back(aBuffer); }
    bool vOutputBufferLimit(std::int32_t aLimit) override { return Backlog > aLimit; }
    void vExecStart(TPLXSVCStepParams&) override {}
    TPLXSVCWorkerExecResult vExecStep(TPLXSVCStepParams&) override { return wer_OK; }
    TPLXSVCWorkerExecResult vExecParameters(TPLXSVCStepParams&) override { return wer_OK; }
    bool vExecTimeout(TPLXSVCStepParams&) override { return false; }

    bool Terminated() const { return (IntrFlags().IntrFlag() & intr_Terminate) != 0; }
    // Messages whose first byte is aType.
    std::vector<std::string> SentOfType(char aType) const {
        std::vector<std::string> out;
        for (const auto& s : Sent) {
            if (!s.empty() && s[0] == aType) {
                out.push_back(s);
            }
        }
        return out;
    }

    std::string Name;
    std::vector<std::string> Sent;
    std::int32_t Backlog = 0;
};

class TRecordingNetHost : public TPLXNetworkHost {
public:
    ~TRecordingNetHost() override {
        for (TPLXSVCContext* ctx : Live) {
            delete ctx;
        }
    }
    void NetLog(std::string_view aLine) override { Lines.emplace_back(aLine); }
    std::int32_t ServLogClientLevel() const override { return 5; }
    std::int32_t ClientActivityTimeout() const override { return 60; }
    TTick32 ClientActivityTimeoutTicks() const override { return 60000; }
    std::string ServerOwnerHash() const override { return {}; }
    std::string ParrotHash() const override { return ParrotId; }
    std::string ServerCharsetName() const override { return "WINDOWS-1252"; }
    std::string NetsV0() const override { return "NETS-V0\r\n"; }
    std::string NetsV1U() const override { return "NETS-V1\r\n"; }
    void FreeContext(TPLXSVCContext* aContext) override {
        ASSERT_EQ(Live.erase(aContext), 1u) << "freed twice or never made";
        Freed.push_back(static_cast<TRecordingContext*>(aContext)->Name);
        delete aContext;
    }
    void AddTimerResults(std::uint32_t aBits) override { Results |= aBits; }
    std::int64_t NetUnixNow() const override { return UnixNow; }
    void NetChannelAnswer(const TPLXSVCNetQueueRecord&, std::string_view aText) override {
        Answers.emplace_back(aText);
    }
    std::int32_t SysMansEnabledMask() const override { return EnabledManagers; }
    void SendHandshakeAnswerOK(TPLXSVCContext* aContext) override {
        aContext->vSendBytesAnswerOK("ANSWER-OK");
    }
    void SendHandshakeAnswerError(TPLXSVCContext* aContext) override {
        aContext->vSendBytesFlushAndTerm("ANSWER-" +
                                         std::string(PLXClientErrorWord(aContext->ClientError())));
    }
    void Register_WithAllManagers(TPLXSVCContext*, TPLXServNetwork*) override { ++Registered; }
    void Register_WithTheManager(int, TPLXSVCContext*, TPLXServNetwork*) override { ++Registered; }
    void UnregisterWithManagers(TPLXSVCContext*, TPLXServNetwork*) override { ++Unregistered; }
    TPLXSVCContextHost* ParrotContextHost() override { return ParrotHost; }
    std::int64_t NetUnixNowMs() const override { return UnixNow * 1000; }
    TPLXLastHeard* NetServerLastHeard() override { return &ServerHeard; }
    std::size_t NetLastHeardCapacity() const override { return NetworkHeardCapacity; }

    std::set<TPLXSVCContext*> Live;
    std::vector<std::string> Freed;
    std::vector<std::string> Lines;
    std::uint32_t Results = 0;
    std::int64_t UnixNow = 1700000000;
    std::vector<std::string> Answers;
    std::int32_t EnabledManagers = 7;
    // The parrots' client ID the host hands to networks made with it.
    std::string ParrotId = "PARROTHASH";
    int Registered = 0;
    int Unregistered = 0;
    // Where the parrot of a network made with this host sends its commands.
    TPLXSVCContextHost* ParrotHost = nullptr;
    // The server-wide last-heard list the networks made with this host add
    // to, and the size of each network's own list.
    TPLXLastHeard ServerHeard{4};
    std::size_t NetworkHeardCapacity = 3;
};

// Look-ups that block or deny chosen clients.
class TRefusingLookups : public TPLXCtxListLookups {
public:
    bool IsBlocked(const TPLXSVCContext& aCtx) const override { return Blocked.count(&aCtx) != 0; }
    bool RightsLetConnect(const TPLXSVCContext& aCtx) const override {
        return Denied.count(&aCtx) == 0;
    }
    std::set<const TPLXSVCContext*> Blocked;
    std::set<const TPLXSVCContext*> Denied;
};

// List formats of the extension flags, in f_CtxFlags bits 8-9.
inline constexpr std::uint32_t kListFull = 0x000;
inline constexpr std::uint32_t kListCount = 0x200;
inline constexpr std::uint32_t kListDiff = 0x300;

class NetworkTest : public ::testing::Test {
protected:
    NetworkTest() : NetworkTest(TPLXSVCNetworkOptions{}) {}
    // Logins and disconnections are logged from level 4.
    explicit NetworkTest(TPLXSVCNetworkOptions aOptions) : f_Options(aOptions) {
        f_Options.no_LogClientLevel = 4;
    }

    TPLXServNetwork& Net() {
        if (!f_Net) {
            TPLXServNetworkRec rec;
            rec.NetworkNameUCS2 = u" Test Net ";
            rec.NetworkOptions = f_Options;
            f_Net = std::make_unique<TPLXServNetwork>(&f_Host, rec);
        }
        return *f_Net;
    }

    // A client that has passed the connect-string check.
    TRecordingContext* NewClient(const std::string& aName, std::uint32_t aFlags = kListFull,
                                 const std::string& aId = {}) {
        auto* ctx = new TRecordingContext(aName);
        f_Host.Live.insert(ctx);
        ctx->IdentityToSetUp().CliHashA = aId.empty() ? "ID-" + aName : aId;
        ctx->SetVisualSortKey(aName);
        ctx->IdentityToSetUp().CallsignOpnameANSISort = aName;
        ctx->SetClientString("Client: " + aName);
        ctx->StoreCtxFlags(aFlags | ncf_Newbie);
        TPLXClientListFields f;
        f.clf_Flags = aFlags;
        f.clf_CallsignOpname = aName;
        f.clf_ClientId = ctx->Identity().CliHashA;
        ctx->SetClientListItemV0(PLXClientListItemV0(f));
        ctx->SetClientListItemV1A(PLXClientListItemV1(PLXClientListStatusV1A(aFlags), f));
        ctx->SetClientListItemV1U(PLXClientListItemV1(PLXClientListStatusV1U(aFlags), f));
        return ctx;
    }

    void Push(TPLXServNetworkCommand aCmd, TPLXSVCContext* aCtx = nullptr, int aI0 = 0) {
        auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
        rec->nqr_Cmd = aCmd;
        rec->nqr_Context = aCtx;
        rec->nqr_ReceiverObj = &Net();
        rec->nqr_DataI0 = aI0;
        Net().NetQueuePush(std::move(rec));
    }

    // One cycle of the service loop after aMs milliseconds; true when the
    // heartbeat ran as a ping heartbeat.
    bool Cycle(TTick32 aMs = 0) {
        f_Tick.Advance(aMs);
        const TTick32 now = plxGetTick32();
        Net().PrevNetHeartBeat(now);
        const bool ping = Net().PingDue(now);
        if (ping || Net().NetCmdsCount() > 0) {
            Net().NetHeartBeat(ping);
        }
        return ping;
    }

    // Handshake and attach, then the ping that makes the client visible.
    void Join(TRecordingContext* aCtx) {
        Push(snc_HandshakeClient, aCtx);
        Push(snc_AttachNetwork, aCtx);
        Cycle();
        Cycle(500);
    }

    std::vector<std::string> VisibleNames() {
        std::vector<std::string> out;
        for (int i = 0; i < Net().LastSentOrder().Count(); ++i) {
            out.push_back(
                static_cast<TRecordingContext*>(Net().LastSentOrder().GetObject(i))->Name);
        }
        return out;
    }

    TManualTickSource f_Tick{1000};
    TScopedTickSource f_TickScope{&f_Tick};
    TRecordingNetHost f_Host;
    TPLXSVCNetworkOptions f_Options;
    std::unique_ptr<TPLXServNetwork> f_Net;

public:
    void TearDown() override { f_Net.reset(); }
};

} // namespace plx::test
