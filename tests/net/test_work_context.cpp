// Work-context base: identity, peer names, the first-cause rule (also under
// racing threads), the cross-thread terminate signal, socket close and the
// base operations that must be overridden.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_ctx_host.h"
#include "net/work_context.h"
#include "platform/session_socket.h"
#include "platform/sockets.h"
#include "support/param_names.h"

namespace plx {
namespace {

// The smallest concrete context: the abstract operations do nothing.
class TBareWrkCtx : public TPLXSVCWrkCtx {
public:
    using TPLXSVCWrkCtx::TPLXSVCWrkCtx;
    // Each override does nothing. The step operations return wer_OK, and vExecTimeout returns
    // false.
    void vExecStart(TPLXSVCStepParams&) override {}
    TPLXSVCWorkerExecResult vExecStep(TPLXSVCStepParams&) override { return wer_OK; }
    TPLXSVCWorkerExecResult vExecParameters(TPLXSVCStepParams&) override { return wer_OK; }
    bool vExecTimeout(TPLXSVCStepParams&) override { return false; }
};

// Address and Port are given to the constructor; Expected is the peer-name text the context should
// produce.
struct TPeerNameCase {
    const char* Address;
    int Port;
    const char* Expected;
};

class PeerName : public ::testing::TestWithParam<TPeerNameCase> {};

TEST_P(PeerName, BracketsOnlyAddressesWithAColon) {
    const TPeerNameCase& c = GetParam();
    TBareWrkCtx ctx(nullptr, kInvalidSocket, c.Address, c.Port, 6);
    // PeerName, vGetPeerName and SessionIP all give the same text. An address that contains a
    // colon is wrapped in brackets unless it already has them, so "::1" becomes "[::1]:0" while
    // "[::1]" stays single-bracketed.
    EXPECT_EQ(ctx.PeerName(), c.Expected);
    EXPECT_EQ(ctx.vGetPeerName(), c.Expected);
    EXPECT_EQ(ctx.SessionIP(), c.Expected);
    EXPECT_EQ(ctx.PeerPort(), std::to_string(c.Port));
    // PeerPort is the decimal port, and PeerAddress is the address exactly as it was given.
    EXPECT_EQ(ctx.PeerAddress(), c.Address);
}

// Each case is named from its expected text through test::ParamNameOf.
INSTANTIATE_TEST_SUITE_P(WrkCtx, PeerName,
                         ::testing::Values(TPeerNameCase{"2001:db8::1", 5000, "[2001:db8::1]:5000"},
                                           TPeerNameCase{"10.0.0.1", 5000, "10.0.0.1:5000"},
                                           TPeerNameCase{"::1", 0, "[::1]:0"},
                                           TPeerNameCase{"[::1]", 65535, "[::1]:65535"}),
                         [](const auto& info) { return test::ParamNameOf(info.param.Expected); });

TEST(WrkCtx, GlobalKeyComesFromTheServiceOrIsOne) {
    // Without a host the key is 1. With a host, keys come from the host in construction order: the
    // first context gets 1 and the second gets 2.
    EXPECT_EQ(TBareWrkCtx(nullptr, kInvalidSocket, "a", 1, 4).GlobalKey(), 1u);
    test::TFakeContextHost host;
    TBareWrkCtx first(&host, kInvalidSocket, "a", 1, 4);
    TBareWrkCtx second(&host, kInvalidSocket, "a", 1, 4);
    EXPECT_EQ(first.GlobalKey(), 1u);
    EXPECT_EQ(second.GlobalKey(), 2u);
}

TEST(WrkCtx, FirstDisconnectCauseWins) {
    TBareWrkCtx ctx(nullptr, kInvalidSocket, "a", 1, 4);
    EXPECT_FALSE(ctx.HasDisconnectCause());
    // The first cause is set here. The terminate signal, the timeout default and a later
    // DisconnectCauseW that follow do not replace it.
    ctx.DisconnectCauseW(fsdc_ClientTimeout);
    ctx.ClientTerminateSignal(fsdc_ServerBlock);
    ctx.vSetDisconnectCauseOnTimeout();
    ctx.DisconnectCauseW(fsdc_SocketError);
    EXPECT_EQ(ctx.DisconnectCauseRL(), fsdc_ClientTimeout);
    // The terminate signal still raises intr_Terminate even though its cause lost.
    EXPECT_TRUE(ctx.IntrFlags().IntrFlag() & intr_Terminate);
}

TEST(WrkCtx, TimeoutCauseIsClientTimeoutWhenNoneWasSet) {
    TBareWrkCtx ctx(nullptr, kInvalidSocket, "a", 1, 4);
    // With no earlier cause, a timeout records fsdc_ClientTimeout.
    ctx.vSetDisconnectCauseOnTimeout();
    EXPECT_EQ(ctx.DisconnectCauseRL(), fsdc_ClientTimeout);
}

TEST(WrkCtx, FirstInternalErrorTextWins) {
    TBareWrkCtx ctx(nullptr, kInvalidSocket, "a", 1, 4);
    ctx.CliErrorText("first");
    // The second text is dropped, because the first one stays.
    ctx.CliErrorText("second");
    EXPECT_EQ(ctx.InternalErrorText(), "first");
}

TEST(WrkCtx, RacingTerminateSignalsKeepExactlyOneCause) {
    // Twenty rounds give the threads several chances to interleave differently.
    for (int round = 0; round < 20; ++round) {
        TBareWrkCtx ctx(nullptr, kInvalidSocket, "a", 1, 4);
        const std::vector<TPLXSVCDisconnectCause> causes = {
            fsdc_ServerBlock, fsdc_ServerStopped, fsdc_ByOwner,
            fsdc_SocketError, fsdc_ClientTimeout, fsdc_ServerTerminate};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (TPLXSVCDisconnectCause cause : causes) {
            threads.emplace_back([&ctx, &go, cause] {
                // Each thread spins until go is set, so all six call ClientTerminateSignal at
                // about the same time.
                while (!go.load(std::memory_order_acquire)) {
                }
                ctx.ClientTerminateSignal(cause);
                // Whatever won, this thread's later attempt must not replace it.
                const TPLXSVCDisconnectCause seen = ctx.DisconnectCauseRL();
                // fsdc_TooLongString is not in causes, so if it ever replaced the winner, both
                // this check and the final check would catch it.
                ctx.DisconnectCauseW(fsdc_TooLongString);
                EXPECT_EQ(ctx.DisconnectCauseRL(), seen);
            });
        }
        go.store(true, std::memory_order_release);
        for (std::thread& t : threads)
            t.join();
        const TPLXSVCDisconnectCause winner = ctx.DisconnectCauseRL();
        EXPECT_NE(std::find(causes.begin(), causes.end(), winner), causes.end());
        // The flag is exactly intr_Terminate: six signals set no other bits.
        EXPECT_EQ(ctx.IntrFlags().IntrFlag(), intr_Terminate);
    }
}

TEST(WrkCtx, TerminateSignalFromAnotherThreadIsSeenByTheOwner) {
    TBareWrkCtx ctx(nullptr, kInvalidSocket, "a", 1, 4);
    std::thread other([&ctx] { ctx.ClientTerminateSignal(fsdc_ServerTerminate); });
    other.join();
    EXPECT_EQ(ctx.DisconnectCauseRL(), fsdc_ServerTerminate);
    EXPECT_EQ(ctx.IntrFlags().IntrFlag(), intr_Terminate);
    // A terminate signal sets the interrupt flag and leaves the waiter flag at 0.
    EXPECT_EQ(ctx.IntrFlags().WaiterFlag(), 0);
}

TEST(WrkCtx, CloseSocketClosesOnceAndThenDoesNothing) {
    int server = -1;
    int client = -1;
    ASSERT_EQ(plxSessionLoopbackPair(server, client), 0);
    TBareWrkCtx ctx(nullptr, server, "127.0.0.1", 1, 4);
    // The first close returns 0 and sets the stored socket to kInvalidSocket.
    EXPECT_EQ(ctx.vCloseSocket(), 0);
    EXPECT_EQ(ctx.Socket(), kInvalidSocket);
    // The client end sees the close within 5000 ms.
    EXPECT_TRUE(plxSessionWaitPeerClosed(client, 5000));
    // A second close finds no socket and still returns 0.
    EXPECT_EQ(ctx.vCloseSocket(), 0);
    sockets::Close(client);
}

TEST(WrkCtx, DestructionClosesTheSocket) {
    int server = -1;
    int client = -1;
    ASSERT_EQ(plxSessionLoopbackPair(server, client), 0);
    { TBareWrkCtx ctx(nullptr, server, "127.0.0.1", 1, 4); }
    EXPECT_TRUE(plxSessionWaitPeerClosed(client, 5000));
    sockets::Close(client);
}

TEST(WrkCtx, OperationsThatMustBeOverriddenRaiseTheirNames) {
    TBareWrkCtx ctx(nullptr, kInvalidSocket, "a", 1, 4);
    // Returns the caught exception's what() text, or "no exception" if the call returns normally.
    const auto message = [](auto&& aCall) -> std::string {
        try {
            aCall();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no exception";
    };
    // Each base operation throws with its class and method name as the message.
    EXPECT_EQ(message([&] { ctx.vFlush(); }), "TPLXSVCWrkCtx.vFlush");
    EXPECT_EQ(message([&] { ctx.vAbortConnection(); }), "TPLXSVCWrkCtx.vAbortConnection");
    EXPECT_EQ(message([&] { ctx.vExecStop(nullptr); }), "TPLXSVCWrkCtx.vExecStop");
}

TEST(WrkCtx, InfoAndErrorGoToTheService) {
    test::TFakeContextHost host;
    TBareWrkCtx ctx(&host, kInvalidSocket, "a", 1, 4);
    ctx.call_OnInfo("hello");
    ctx.call_OnError("bad");
    // The host receives info lines as they are, and error lines with "ERROR: " in front, in call
    // order.
    EXPECT_EQ(host.Lines(), (std::vector<std::string>{"hello", "ERROR: bad"}));
    TBareWrkCtx alone(nullptr, kInvalidSocket, "a", 1, 4);
    alone.call_OnInfo("nobody listens"); // must not crash
}

TEST(WrkCtx, WakeUpWithoutAWorkerDoesNothing) {
    TBareWrkCtx ctx(nullptr, kInvalidSocket, "a", 1, 4);
    // With no worker attached, the wake-up does nothing and Worker stays null.
    ctx.WakeUpWorker();
    EXPECT_EQ(ctx.Worker(), nullptr);
}

} // namespace
} // namespace plx
