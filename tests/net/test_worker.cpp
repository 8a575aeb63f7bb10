// A worker driven through its queue with stand-in contexts and a recording
// host: a context whose start fails is stopped and handed back, and the
// contexts queued behind it are still served.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "net/context_host.h"
#include "net/worker.h"

namespace plx {
namespace {

using namespace std::chrono_literals;

class TRecordingWorkerHost : public TPLXSVCWorkerHost {
public:
    void Fifo(std::string_view aText) override { Note(f_Lines, std::string(aText)); }
    void ServQueue_WorkerFreeSlot(TPLXSVCWorker*) override { Note(f_FreeSlots, 1); }
    void ServQueue_WorkerMovingContext(TPLXSVCWorker*, TPLXSVCWorker*, TPLXSVCWrkCtx*) override {}
    void ServQueue_WorkerMoveReject(TPLXSVCWorker*) override {}
    void ServQueue_WorkerIdle(TPLXSVCWorker*) override {}
    void ServQueue_WorkerTerminated(TPLXSVCWorker*) override {}
    void WorkerWakeUpRequested() override { f_WakeUpRequests.fetch_add(1); }
    std::atomic<int> f_WakeUpRequests{0};

    template <typename TPred> bool WaitUntil(TPred aPred) {
        std::unique_lock lock(f_Lock);
        return f_Cond.wait_for(lock, 10s, aPred);
    }
    int FreeSlots() {
        std::lock_guard lock(f_Lock);
        return f_FreeSlots;
    }
    std::mutex f_Lock;
    std::condition_variable f_Cond;
    std::vector<std::string> f_Lines;
    int f_FreeSlots = 0;

private:
    void Note(std::vector<std::string>& aList, std::string aText) {
        std::lock_guard lock(f_Lock);
        aList.push_back(std::move(aText));
        f_Cond.notify_all();
    }
    void Note(int& aCounter, int aAdd) {
        std::lock_guard lock(f_Lock);
        aCounter += aAdd;
        f_Cond.notify_all();
    }
};

// A context on one end of a socket pair that records its start and stop.
class TProbeContext : public TPLXSVCWrkCtx {
public:
    TProbeContext(int aSocket, bool aFailStart)
        : TPLXSVCWrkCtx(nullptr, aSocket, "127.0.0.1", 1000, 4), f_FailStart(aFailStart) {}
    void vExecStart(TPLXSVCStepParams& aParams) override {
        if (f_FailStart) {
            throw std::runtime_error("start failed");
        }
        f_Started = true;
        aParams.sp_Socket = Socket();
        aParams.sp_WaitFlags = 1;
    }
    TPLXSVCWorkerExecResult vExecStep(TPLXSVCStepParams&) override { return wer_OK; }
    TPLXSVCWorkerExecResult vExecParameters(TPLXSVCStepParams&) override { return wer_OK; }
    bool vExecTimeout(TPLXSVCStepParams&) override { return false; }
    void vExecStop(TPLXSVCWorker*) override {
        vCloseSocket();
        f_Stopped = true;
    }
    std::atomic<bool> f_Started{false};
    std::atomic<bool> f_Stopped{false};

private:
    bool f_FailStart;
};

TEST(Worker, AContextWhoseStartFailsIsStoppedAndTheNextOneStillServed) {
    TRecordingWorkerHost host;
    int a[2];
    int b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    TProbeContext failing(a[1], true);
    TProbeContext fine(b[1], false);
    {
        TPLXSVCWorker worker(&host, 4, 20);
        worker.WorkQueue_AddNewContext(&failing);
        worker.WorkQueue_AddNewContext(&fine);
        worker.WorkerWakeUp();
        ASSERT_TRUE(host.WaitUntil([&] { return host.f_FreeSlots == 1 && fine.f_Started; }));
        EXPECT_TRUE(failing.f_Stopped);
        EXPECT_EQ(failing.DisconnectCauseRL(), fsdc_ServInternalError);
        EXPECT_FALSE(fine.f_Stopped);
        ASSERT_TRUE(host.WaitUntil([&] { return !host.f_Lines.empty(); }));
        EXPECT_NE(host.f_Lines.front().find("start failed"), std::string::npos)
            << host.f_Lines.front();
        worker.WorkerForceAbortThread();
    }
    EXPECT_TRUE(fine.f_Stopped) << "stopped when its worker ended";
    close(a[0]);
    close(b[0]);
}

// The service hears of a wake-up request only when it raises the flag (an
// idle timer must wake to deliver it); requests on a raised flag are merged
// until a pass takes it down. Contexts ask through their worker.
TEST(Worker, OnlyTheRequestThatRaisesTheWakeUpFlagTellsTheService) {
    TRecordingWorkerHost host;
    TPLXSVCWorker worker(&host, 4, 20);
    TProbeContext ctx(-1, false);
    ctx.SetWorker(&worker);
    ctx.WakeUpWorker();
    worker.RequestWakeUp();
    EXPECT_TRUE(worker.WorkerWakeUpFlag.load());
    EXPECT_EQ(host.f_WakeUpRequests.load(), 1);
    ASSERT_TRUE(worker.WorkerWakeUpFlag.exchange(false)); // what a pass does
    ctx.WakeUpWorker();
    EXPECT_EQ(host.f_WakeUpRequests.load(), 2);
    ctx.SetWorker(nullptr);
    worker.WorkerForceAbortThread();
}

} // namespace
} // namespace plx
