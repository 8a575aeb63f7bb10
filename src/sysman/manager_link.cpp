// The manager link's thread loop, state machine and commands.
#include "sysman/manager_link.h"

#include <algorithm>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/log_text.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "protocol/tagged_fields.h"
#include "sysman/manager_connect.h"
#include "sysman/manager_lines.h"

namespace plx {

namespace {

// The most records ProcessQueue handles in one RunOnce; a longer queue is worked off over several
// loop turns.
constexpr std::int32_t kBatch = 32;
// The longest line the collector is started with, for both handshake and operational reads.
constexpr std::int32_t kLineMax = 512;
// Milliseconds allowed between the login line and its answer; after that, the configured read
// timeout applies.
constexpr TTick32 kHandshakeAnswerTimeout = 15000;
// A "P" goes out when no flush has happened for this long; each successful FlushWriter restarts
// this clock.
constexpr TTick32 kPingInterval = 3000;
constexpr TTick32 kShortPause = 3000;

// Raised inside a state step: the connection fails with this text.
class ESysManFail : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Copies the waiter's event flags into the resource, so WaitSocket can see whether write readiness
// occurred.
void IterStoreEvents(TWaiter2HandlerParams* aParams) {
    aParams->w2hp_Resource->OccurredEventsFlags = aParams->w2hp_EventFlags;
}

std::string Quoted(std::string_view aText) {
    return "\"" + std::string(aText) + "\"";
}

// Relies on the enum order: every status from WaitHandshakeAnswer to Operational, inclusive,
// counts as holding a live socket. Reordering the enum changes this test.
bool IsConnectedStatus(TPLXSvcSysmanStatus aStatus) {
    return aStatus >= smst_WaitHandshakeAnswer && aStatus <= smst_Operational;
}

} // namespace

TPLXSvcSysMan::TPLXSvcSysMan(TPLXSysManHost* aService, int aIndex,
                             const TPLXSvcSysmanParams& aParams, bool aStartThread)
    : e_Service(aService), f_Work(aParams), f_ManagerIndex(aIndex) {
    f_ManagerAddressUTF8 = f_Work.ManagerAddress;
    f_MsgPrefix = "Manager[" + std::to_string(aIndex) + "]: ";
    // The reconnect interval is clamped to at least 1 s: 0 or -5 gives 1000 ticks, and 30 gives
    // 30000.
    f_ReconnTicks = static_cast<TTick32>(std::max(1, f_Work.ManagerReconnectInterval)) * 1000u;
    f_Coll.SetStringExceededLengthMode(ceslm_Result);
    // Without aStartThread no thread runs, and RunOnce runs only when it is called from elsewhere.
    if (aStartThread)
        f_Thread = std::thread([this] { Execute(); });
}

TPLXSvcSysMan::~TPLXSvcSysMan() {
    // The thread is joined first, so no RunOnce touches the state during cleanup. After that, a
    // link that is still up or still holds requests is dropped, and its requests are answered.
    SysMan_EndThread();
    if (f_Status != smst_Disconnected || !f_Req.empty()) {
        SetStatus(smst_Disconnected);
        DropConnection();
    }
}

// --- any thread -------------------------------------------------------------

void TPLXSvcSysMan::Push(std::unique_ptr<TPLXSysManQueueData> aRec) {
    f_Queue.PushRecord(std::move(aRec));
    // The wake-up lets a thread blocked in the waiter pick up the record straight away.
    Wake();
}

void TPLXSvcSysMan::SysMan_Start() {
    // Checked again on the thread in HandleRecord: a Start that arrives after the link has left
    // Disconnected does nothing, though it still ends its batch.
    if (Status() != smst_Disconnected)
        return;
    auto rec = std::make_unique<TPLXSysManQueueData>();
    rec->smqd_Command = smqc_Start;
    Push(std::move(rec));
}

void TPLXSvcSysMan::SysMan_Stop() {
    if (Status() == smst_Disconnected)
        return;
    auto rec = std::make_unique<TPLXSysManQueueData>();
    rec->smqd_Command = smqc_Stop;
    // Counted before the push, so the connector's abort test in DoStart sees the pending stop and
    // cuts a connect attempt short. The count drops again when the record is handled or discarded.
    ++f_StopsQueued;
    Push(std::move(rec));
}

void TPLXSvcSysMan::SysMan_RegisterClient(std::unique_ptr<TPLXSysManQueueData> aRec) {
    aRec->smqd_Command = smqc_ConnectClient;
    // Answered at once with code 0 when not operational. HandleConnectClient checks again, because
    // the status can change before the thread reads the record.
    if (!IsOperational()) {
        Answer(*aRec, smac_None, {});
        return;
    }
    Push(std::move(aRec));
}

void TPLXSvcSysMan::SysMan_UnregisterClient(std::string aManagerIdA, std::string aHash,
                                            void* aNetwork, std::string aNetNameA,
                                            std::string aNetNameU) {
    // An unregistration while not operational is dropped without a trace.
    if (!IsOperational())
        return;
    auto rec = std::make_unique<TPLXSysManQueueData>();
    rec->smqd_Command = smqc_DisconnectClient;
    rec->smqd_StrA = std::move(aManagerIdA);
    rec->smqd_Str2 = std::move(aHash);
    rec->smqd_Network = aNetwork;
    rec->smqd_NetNameA = std::move(aNetNameA);
    rec->smqd_NetNameU = std::move(aNetNameU);
    Push(std::move(rec));
}

void TPLXSvcSysMan::SysMan_DisconnectManager(std::uint32_t aChannelGlobalKey, bool aDoAnswer) {
    auto rec = std::make_unique<TPLXSysManQueueData>();
    rec->smqd_Command = smqc_DisconnectManager;
    rec->smqd_GlobalKey = aChannelGlobalKey;
    // smqd_Int0 records whether the channel expects a "+OK" or "-NOTCONNECTED" reply.
    rec->smqd_Int0 = aDoAnswer ? 1 : 0;
    Push(std::move(rec));
}

void TPLXSvcSysMan::SysMan_NewPassword(std::string aPassword) {
    auto rec = std::make_unique<TPLXSysManQueueData>();
    rec->smqd_Command = smqc_NewPassword;
    rec->smqd_Uni1 = std::move(aPassword);
    Push(std::move(rec));
}

void TPLXSvcSysMan::SysMan_AbortThread() {
    // Only sets the flag and wakes the thread; RunOnce does the teardown on its next turn.
    f_Terminated = true;
    Wake();
}

void TPLXSvcSysMan::SysMan_EndThread() {
    SysMan_AbortThread();
    if (f_Thread.joinable())
        f_Thread.join();
}

// --- thread loop --------------------------------------------------------------

void TPLXSvcSysMan::Execute() {
    f_Waiter.WaitFor(kWaiterInfinite); // until the first wake-up
    // Returns false only on termination, after the last queued records have been answered.
    while (RunOnce(kWaiterMaxTimeout)) {
    }
}

void TPLXSvcSysMan::SetStatus(TPLXSvcSysmanStatus aStatus) {
    // Keeps the thread's status and the public copy in step; every status change in this file goes
    // through here.
    f_Status = aStatus;
    f_PubStatus = aStatus;
}

bool TPLXSvcSysMan::RunOnce(std::uint32_t aMaxWaitMs) {
    if (f_Terminated) {
        // Teardown order: the service is told the manager is inactive, then the socket is dropped
        // (answering f_Req), then the queue is drained batch by batch so no registering client is
        // left waiting.
        if (f_Status == smst_Operational)
            e_Service->ServQueueSysmanActive(f_ManagerIndex, false);
        SetStatus(smst_Disconnected);
        DropConnection();
        // Whatever is still queued gets its answer too.
        std::vector<std::unique_ptr<TPLXSysManQueueData>> rest = f_Queue.PullBatch(kBatch);
        while (!rest.empty()) {
            AnswerDiscarded(rest, 0);
            rest = f_Queue.PullBatch(kBatch);
        }
        return false;
    }
    try {
        // Commands run before the state step, so a Stop or Start acts in this same turn; then
        // pending output is flushed while a socket is open.
        ProcessQueue();
        if (Connected() && f_WR.NeedWrite())
            FlushWriter();
        switch (f_Status) {
        case smst_Disconnected:
            AnswerAllPending();
            f_Waiter.WaitFor(aMaxWaitMs);
            break;
        case smst_DoStop:
            DoStop();
            break;
        case smst_DoStart:
            DoStart();
            break;
        case smst_Pause:
            WaitPause(f_PauseStart, f_ReconnTicks, aMaxWaitMs);
            break;
        case smst_PauseShort:
            WaitPause(f_PauseShortStart, kShortPause, aMaxWaitMs);
            break;
        case smst_WaitHandshakeAnswer:
        case smst_WaitHandshakeAck:
            WaitHandshake(aMaxWaitMs);
            break;
        case smst_Delay:
        case smst_Operational:
            WaitLines(aMaxWaitMs);
            break;
        default:
            // An unknown status falls back to Disconnected.
            SetStatus(smst_Disconnected);
            break;
        }
    } catch (const ESysManFail& e) {
        Fail(e.what());
    } catch (const std::exception& e) {
        Fail(std::string("RunOnce: ") + e.what());
    }
    return true;
}

// --- commands -------------------------------------------------------------------

void TPLXSvcSysMan::ProcessQueue() {
    std::vector<std::unique_ptr<TPLXSysManQueueData>> batch = f_Queue.PullBatch(kBatch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // A record that changes the state ends the batch. For [Connect, Stop, Connect,
        // Disconnect], the first Connect is written, Stop sets DoStop, the second Connect is
        // answered with 0, and the Disconnect is dropped. Discarded records are not queued again.
        if (!HandleRecord(batch[i])) {
            AnswerDiscarded(batch, i + 1);
            return;
        }
    }
}

// Registrations discarded with a batch are answered with code 0 at once, so
// their clients are not held until the network's time-out.
void TPLXSvcSysMan::AnswerDiscarded(std::vector<std::unique_ptr<TPLXSysManQueueData>>& aBatch,
                                    std::size_t aFrom) {
    for (std::size_t i = aFrom; i < aBatch.size(); ++i) {
        // A discarded Stop still lowers f_StopsQueued, so the connector's abort test does not stay
        // true. A DisconnectManager that wants a reply gets "-NOTCONNECTED", and other commands
        // are dropped with no reply.
        if (aBatch[i]->smqd_Command == smqc_ConnectClient)
            Answer(*aBatch[i], smac_None, {});
        else if (aBatch[i]->smqd_Command == smqc_Stop)
            --f_StopsQueued;
        else if (aBatch[i]->smqd_Command == smqc_DisconnectManager && aBatch[i]->smqd_Int0)
            e_Service->ServQueue_ChannelAnswerText(aBatch[i]->smqd_GlobalKey, "-NOTCONNECTED\r\n");
    }
}

bool TPLXSvcSysMan::HandleRecord(std::unique_ptr<TPLXSysManQueueData>& aRec) {
    switch (aRec->smqd_Command) {
    case smqc_ConnectClient:
        HandleConnectClient(aRec);
        return true;
    case smqc_DisconnectClient:
        HandleDisconnectClient(*aRec);
        return true;
    case smqc_Start:
        if (f_Status == smst_Disconnected)
            SetStatus(smst_DoStart);
        // Returns false even when the status was not Disconnected, so a Start always ends its
        // batch.
        return false;
    case smqc_Stop:
        --f_StopsQueued;
        // The earlier status lets DoStop report the manager inactive only if it was operational.
        // The writer is cleared so unsent lines never go out before DoStop.
        f_StatusBeforeStop = f_Status;
        SetStatus(smst_DoStop);
        f_WR.Clear();
        return false;
    case smqc_DisconnectManager:
        HandleDisconnectManager(*aRec);
        return true;
    case smqc_NewPassword:
        HandleNewPassword(*aRec);
        return true;
    }
    return true;
}

void TPLXSvcSysMan::HandleConnectClient(std::unique_ptr<TPLXSysManQueueData>& aRec) {
    if (f_Status != smst_Operational) {
        Answer(*aRec, smac_None, {});
        return;
    }
    const std::string line = PLXSysManRegisterLine(
        aRec->smqd_StrA, aRec->smqd_NetNameU, aRec->smqd_Str2, aRec->smqd_StrU,
        f_Work.ssmp_ManagerUnicode, f_Work.ManagerSubstituteSource);
    WriteLine(line);
    // The record's ownership moves into f_Req, a FIFO that OnLine matches one to one against
    // answer lines. Lines must be written in f_Req order, or answers go to the wrong clients.
    f_Req.push_back(std::move(aRec));
    if (f_Work.ManagerLogDebug > 3)
        Log("put: " + PLXLogTaggedText(line));
}

void TPLXSvcSysMan::HandleDisconnectClient(const TPLXSysManQueueData& aRec) {
    // An unregistration gets no answer line, so nothing enters f_Req.
    if (f_Status != smst_Operational)
        return;
    const std::string line = PLXSysManUnregisterLine(
        aRec.smqd_StrA, aRec.smqd_NetNameA, aRec.smqd_NetNameU, f_Work.ssmp_ManagerUnicode);
    WriteLine(line);
    if (f_Work.ManagerLogDebug > 3)
        Log("put: " + PLXLogTaggedText(line));
}

void TPLXSvcSysMan::HandleDisconnectManager(const TPLXSysManQueueData& aRec) {
    if (f_Work.ManagerLogDebug > 1)
        Log("got command disconnect manager");
    const bool connected = IsConnectedStatus(f_Status);
    // The reply goes out before the link is dropped; "+OK" means a socket was up at this moment.
    if (aRec.smqd_Int0)
        e_Service->ServQueue_ChannelAnswerText(aRec.smqd_GlobalKey,
                                               connected ? "+OK\r\n" : "-NOTCONNECTED\r\n");
    if (!connected)
        return;
    if (f_Work.ManagerLogDebug > 2)
        Log("disconnected on disconnect command");
    const bool wasOperational = f_Status == smst_Operational;
    SetStatus(smst_Disconnected);
    DropConnection();
    if (wasOperational)
        e_Service->ServQueueSysmanActive(f_ManagerIndex, false);
    // After a forced disconnect, the short pause follows rather than Disconnected, so a reconnect
    // happens after about 3 s.
    EnterPauseShort(plxGetTick32());
}

void TPLXSvcSysMan::HandleNewPassword(const TPLXSysManQueueData& aRec) {
    const bool changed = aRec.smqd_Uni1 != f_Work.ManagerAuthPassword;
    if (changed) {
        // The new password is stored whatever the status, so the next login uses it.
        f_Work.ManagerAuthPassword = aRec.smqd_Uni1;
        if (f_Work.ManagerLogDebug > 1)
            Log("got new password: *****");
    }
    if (f_Status == smst_Pause) {
        // In the long pause, only the length is swapped and the start is kept: if the pause began
        // 10 s ago, the short pause is already over and the next turn runs DoStart.
        EnterPauseShort(f_PauseStart);
        return;
    }
    // A live link is dropped only when the password really changed; an identical password leaves
    // it up.
    if (!changed || !IsConnectedStatus(f_Status))
        return;
    const bool wasOperational = f_Status == smst_Operational;
    SetStatus(smst_Disconnected);
    DropConnection();
    if (wasOperational)
        e_Service->ServQueueSysmanActive(f_ManagerIndex, false);
    if (f_Work.ManagerLogDebug > 2)
        Log("disconnect on new password");
    EnterPauseShort(plxGetTick32());
}

// aStart lets a caller keep an earlier start tick; WaitPause measures from it.
void TPLXSvcSysMan::EnterPauseShort(TTick32 aStart) {
    f_PauseShortStart = aStart;
    SetStatus(smst_PauseShort);
    if (f_Work.ManagerLogDebug > 1)
        Log("pause at least 3 seconds");
}

// --- states ---------------------------------------------------------------------

void TPLXSvcSysMan::DoStop() {
    SetStatus(smst_Disconnected);
    DropConnection();
    // Uses the status saved when the Stop was handled, because f_Status is DoStop by now.
    if (f_StatusBeforeStop == smst_Operational)
        e_Service->ServQueueSysmanActive(f_ManagerIndex, false);
}

void TPLXSvcSysMan::DoStart() {
    // Requests left from an earlier link are answered, and the reconnect interval is read again
    // from f_Work before any old socket is dropped.
    AnswerAllPending();
    f_ReconnTicks = static_cast<TTick32>(std::max(1, f_Work.ManagerReconnectInterval)) * 1000u;
    DropConnection();
    f_ConnectStart = plxGetTick32();
    TPLXSysManConnection conn;
    try {
        TPLXSysManConnector connector(
            f_Waiter, [this] { return f_Terminated.load() || f_StopsQueued.load() > 0; });
        conn = connector.Connect(f_Work.Conn, f_Work.ManagerAddress, f_Work.ManagerPort);
    } catch (const ESysManConnect& e) {
        throw ESysManFail(std::string("connect error: ") + e.what());
    }
    f_Syna = conn.Socket;
    f_WaiterResource = conn.Resource;
    if (f_Work.ManagerLogDebug > 3)
        Log("connect OK (" + std::to_string(TickElapsed(plxGetTick32(), f_ConnectStart)) + "ms)");
    // The writer and the collector are both bound to the new socket before the login line is
    // written.
    f_WR.SetSocket(f_Syna);
    f_Coll.SetSocket(f_Syna);
    TPLXSysManLogin login;
    login.ServerVersion = f_Work.ServerVersion;
    login.PresentServerAddr = f_Work.ManagerPresentServerAddr;
    login.PresentServerPort = f_Work.ManagerPresentServerPort;
    login.AuthEMail = f_Work.ManagerAuthEMail;
    login.AuthPassword = f_Work.ManagerAuthPassword;
    const std::string line = PLXSysManLoginLine(login);
    WriteLine(line);
    // Flushed at once, so the 15 s answer timeout counts from a sent line.
    FlushWriter();
    if (f_Work.ManagerLogDebug > 3)
        Log("handshake string: " + PLXLogTaggedText(line));
    f_Coll.SetTimeout(kHandshakeAnswerTimeout);
    f_Coll.StartFastStringFromNow(&f_FastR, kLineMax);
    SetStatus(smst_WaitHandshakeAnswer);
}

// For a 30000 ms pause with 12000 ms gone and aMaxWaitMs 5000, the wait is 5000 ms. Once the
// elapsed time reaches the length, the next turn runs DoStart.
void TPLXSvcSysMan::WaitPause(TTick32 aStart, TTick32 aLength, std::uint32_t aMaxWaitMs) {
    const TTick32 elapsed = TickElapsed(plxGetTick32(), aStart);
    if (elapsed >= aLength) {
        SetStatus(smst_DoStart);
        return;
    }
    f_Waiter.WaitFor(std::min<std::uint32_t>(aLength - elapsed, aMaxWaitMs));
}

// Reads one line of the collector, or waits for it; throws on the
// collector's end. Returns true with the line in rLine.
void TPLXSvcSysMan::WaitHandshake(std::uint32_t aMaxWaitMs) {
    // One step per call: a ready line is handled, and an end of the collector throws. Otherwise
    // the socket is waited on for the collector's remaining time, or for kWaiterMaxTimeout when
    // that is negative.
    const bool answer = f_Status == smst_WaitHandshakeAnswer;
    const TCollectorCheckResult r = f_Coll.CheckCollectorWithNow();
    switch (r) {
    case colr_Ready: {
        const std::string line(f_FastR.View());
        if (answer)
            OnHandshakeAnswer(line);
        else
            OnHandshakeAck(line);
        return;
    }
    case colr_EOF:
        throw ESysManFail("manager disconnected");
    case colr_Error:
        throw ESysManFail("read error: " + f_Coll.ErrorDesc());
    case colr_Timeout:
        throw ESysManFail(answer ? "handshake answer timeout" : "handshake timeout");
    case colr_ExceededStringLength:
        throw ESysManFail("got too long line");
    default:
        break;
    }
    const std::int64_t remain = f_Coll.RemainWaitFromNow();
    const auto timeout = static_cast<std::uint32_t>(remain < 0 ? kWaiterMaxTimeout : remain);
    if (WaitSocket(timeout, aMaxWaitMs) == w2r_Failed)
        throw ESysManFail(answer ? "wait handshake answer err" : "wait handshake error");
}

void TPLXSvcSysMan::OnHandshakeAnswer(const std::string& aLine) {
    if (f_Work.ManagerLogDebug > 3)
        Log("handshake answer (" + std::to_string(TickElapsed(plxGetTick32(), f_ConnectStart)) +
            "ms): " + PLXLogTaggedText(aLine));
    const TPLXSysManLoginAnswer ans = PLXSysManParseLoginAnswer(aLine);
    // A line without a decimal "AL" fails the connection before any code is looked at.
    if (!ans.Valid)
        throw ESysManFail("got invalid answer: " + PLXLogTaggedText(aLine));
    if (ans.Code != 0) {
        const std::string text = PLXSysManLoginCodeText(ans.Code, f_Work.ManagerPresentServerAddr,
                                                        f_Work.ManagerPresentServerPort);
        // The invalid-password script runs before the throw, because the throw leaves this method.
        if (ans.Code == -4)
            RunInvalidPasswordScript();
        throw ESysManFail(text);
    }
    // An "AL" of 0 is acknowledged with "P", and the manager must reply "F".
    WriteLine("P");
    FlushWriter();
    // From here, reads use the configured timeout instead of 15 s, and the ping clock starts now.
    f_Coll.SetTimeout(f_Work.Conn.ReadTimeoutTicks);
    f_LastManagerPing = plxGetTick32();
    f_Coll.StartFastStringFromNow(&f_FastR, kLineMax);
    SetStatus(smst_WaitHandshakeAck);
}

void TPLXSvcSysMan::OnHandshakeAck(const std::string& aLine) {
    // The ack must be exactly "F"; any other line fails the connection.
    if (aLine != "F")
        throw ESysManFail("got wrong ack: " + PLXLogTaggedText(aLine));
    if (f_Work.ManagerLogDebug > 3)
        Log("got ack (" + std::to_string(TickElapsed(plxGetTick32(), f_ConnectStart)) + "ms)");
    CollectNextLine();
    // With a delay below 1 s, the Delay state is skipped; otherwise WaitLines moves on to
    // Operational once the delay has passed.
    if (f_Work.ManagerDelayAfterConnect < 1) {
        EnterOperational(false);
        return;
    }
    f_DelayStart = plxGetTick32();
    SetStatus(smst_Delay);
    if (f_Work.ManagerLogDebug >= 2)
        Log("delaying for " + std::to_string(f_Work.ManagerDelayAfterConnect) + " sec(s)");
}

void TPLXSvcSysMan::EnterOperational(bool aAfterDelay) {
    SetStatus(smst_Operational);
    // The "operating" message needs log level 1 after a delay but level 2 without one.
    if (f_Work.ManagerLogDebug >= (aAfterDelay ? 1 : 2))
        Log("operating");
    e_Service->ServQueueSysmanActive(f_ManagerIndex, true);
}

void TPLXSvcSysMan::CollectNextLine() {
    f_Coll.SetTimeout(f_Work.Conn.ReadTimeoutTicks);
    f_Coll.StartFastStringFromNow(&f_FastR, kLineMax);
}

void TPLXSvcSysMan::WaitLines(std::uint32_t aMaxWaitMs) {
    // Every complete line already read is handled before waiting again.
    for (;;) {
        const TCollectorCheckResult r = f_Coll.CheckCollectorWithNow();
        if (r == colr_Ready) {
            OnLine(std::string(f_FastR.View()));
            CollectNextLine();
            continue;
        }
        if (r == colr_EOF)
            throw ESysManFail("manager disconnected");
        if (r == colr_Error)
            throw ESysManFail("read error: " + f_Coll.ErrorDesc());
        if (r == colr_Timeout)
            throw ESysManFail("timed out");
        if (r == colr_ExceededStringLength)
            throw ESysManFail("got too long line");
        break;
    }
    const TTick32 now = plxGetTick32();
    if (f_Status == smst_Delay &&
        TickElapsed(now, f_DelayStart) >=
            static_cast<TTick32>(f_Work.ManagerDelayAfterConnect) * 1000u) {
        EnterOperational(true);
    }
    MaybePing();
    const TTick32 sincePing = TickElapsed(plxGetTick32(), f_LastManagerPing);
    // The wait is the smallest of the time to the next ping, the collector's remaining time and
    // the remaining delay. With 1200 ms since the last ping and 800 ms left on the collector, the
    // wait is 800 ms.
    std::uint32_t timeout = kPingInterval - std::min(sincePing, kPingInterval);
    const std::int64_t remain = f_Coll.RemainWaitFromNow();
    if (remain >= 0)
        timeout = std::min<std::uint32_t>(timeout, static_cast<std::uint32_t>(remain));
    if (f_Status == smst_Delay) {
        const TTick32 delay = static_cast<TTick32>(f_Work.ManagerDelayAfterConnect) * 1000u;
        const TTick32 passed = TickElapsed(plxGetTick32(), f_DelayStart);
        timeout = std::min<std::uint32_t>(timeout, passed >= delay ? 0 : delay - passed);
    }
    if (WaitSocket(timeout, aMaxWaitMs) == w2r_Failed)
        throw ESysManFail("wait error");
}

void TPLXSvcSysMan::MaybePing() {
    const TTick32 now = plxGetTick32();
    const TTick32 since = TickElapsed(now, f_LastManagerPing);
    // With 7500 ms since the last ping, "P" is sent and the ping tick becomes now - 1500, so the
    // next ping is due in 1500 ms.
    if (since < kPingInterval)
        return;
    WriteLine("P");
    FlushWriter();
    // FlushWriter set the ping tick to now; keep it on the 3000 ms grid.
    f_LastManagerPing = now - since % kPingInterval;
}

void TPLXSvcSysMan::OnLine(const std::string& aLine) {
    // "F" (pong) and "OK" use up no request. Any other line is the answer to the oldest request in
    // f_Req.
    if (aLine == "F") {
        if (f_Work.ManagerLogDebug >= 5)
            Log("got Pong - " + Quoted(aLine));
        return;
    }
    if (aLine == "OK")
        return;
    if (f_Work.ManagerLogDebug > 3)
        Log("got: " + Quoted(PLXLogTaggedText(aLine)));
    if (PLXHasWrongTextBytes(aLine))
        throw ESysManFail("got invalid line: " + PLXLogTaggedText(aLine));
    // A line starting with '<' must parse as tagged elements; other lines are only checked by
    // PLXHasWrongTextBytes.
    if (!aLine.empty() && aLine.front() == '<' && !PLXSysManIsTagged(aLine))
        throw ESysManFail("got invalid answer: " + PLXLogTaggedText(aLine));
    if (f_Req.empty()) {
        // An answer for a request never made: the manager is out of step.
        throw ESysManFail("got answer without request: " + PLXLogTaggedText(aLine));
    }
    std::unique_ptr<TPLXSysManQueueData> rec = std::move(f_Req.front());
    f_Req.pop_front();
    const std::int32_t code = PLXSysManAnswerCode(aLine);
    if (code == smac_Approved)
        RunSuccessScript(*rec, aLine);
    // Only an approval passes the manager's line on to the client; other codes send an empty text.
    Answer(*rec, code, code == smac_Approved ? aLine : std::string());
}

std::uint8_t TPLXSvcSysMan::WaitSocket(std::uint32_t aTimeout, std::uint32_t aMaxWaitMs) {
    // Without a registered resource there is no socket, so this is a plain timed wait.
    if (f_WaiterResource == nullptr)
        return f_Waiter.WaitFor(std::min(aTimeout, aMaxWaitMs));
    // Write interest is added only while the writer holds unsent data; a write-ready event is
    // flushed in this same call.
    std::uint8_t flags = wtf_Read;
    if (f_WR.NeedWaitForWrite())
        flags |= wtf_Write;
    f_Waiter.SetWaitMode(f_WaiterResource, flags);
    TWaiter2WaitParams params;
    params.w2wp_IterHandler = IterStoreEvents;
    params.w2wp_TimeoutTicks = std::min({aTimeout, aMaxWaitMs, kWaiterMaxTimeout});
    // Cleared before the wait, so flags left from an earlier wait cannot trigger a flush.
    f_WaiterResource->OccurredEventsFlags = 0;
    const std::uint8_t r = f_Waiter.WaitForHandler(params);
    if (r == w2r_Ready && (f_WaiterResource->OccurredEventsFlags & wtf_Write))
        FlushWriter();
    return r;
}

void TPLXSvcSysMan::WriteLine(std::string_view aLine) {
    // Only buffers the line; nothing is sent until FlushWriter runs.
    f_WR.PutStrA(aLine);
    f_WR.PutStrA("\r\n");
}

void TPLXSvcSysMan::FlushWriter() {
    if (!f_WR.Flush())
        throw ESysManFail("write error: " + f_WR.ErrorDesc());
    // Any successful flush counts as traffic, so MaybePing waits a full interval from here.
    f_LastManagerPing = plxGetTick32();
}

// --- connection -----------------------------------------------------------------

bool TPLXSvcSysMan::Connected() const {
    return f_Syna != sockets::kNoSocket;
}

void TPLXSvcSysMan::DropConnection() {
    // The resource is unregistered before the socket closes. The writer and the collector are
    // detached, and pending requests are answered with code 0.
    if (f_WaiterResource != nullptr)
        f_Waiter.UnregisterResource(f_WaiterResource);
    f_WaiterResource = nullptr;
    sockets::Close(f_Syna);
    f_WR.Clear();
    f_WR.SetSocket(-1);
    f_Coll.Clear();
    f_Coll.SetSocket(-1);
    AnswerAllPending();
}

void TPLXSvcSysMan::Fail(const std::string& aText) {
    // Read before DropConnection and SetStatus change anything.
    const bool wasOperational = f_Status == smst_Operational;
    if (aText != "connect error: stopped")
        LogError(aText);
    DropConnection();
    if (wasOperational)
        e_Service->ServQueueSysmanActive(f_ManagerIndex, false);
    SetStatus(smst_Pause);
    // The long pause starts now, so a reconnect follows after ManagerReconnectInterval (clamped to
    // at least 1 s).
    f_PauseStart = plxGetTick32();
    if (f_Work.ManagerLogDebug > 3)
        Log("pause " + std::to_string(f_Work.ManagerReconnectInterval) + " seconds");
}

void TPLXSvcSysMan::AnswerAllPending() {
    while (!f_Req.empty()) {
        std::unique_ptr<TPLXSysManQueueData> rec = std::move(f_Req.front());
        f_Req.pop_front();
        Answer(*rec, smac_None, {});
    }
}

void TPLXSvcSysMan::Answer(const TPLXSysManQueueData& aRec, std::int32_t aCode, std::string aText) {
    e_Service->ServQueue_SysmanAnswer(aRec.smqd_Network, aRec.smqd_Context, aRec.smqd_GlobalKey,
                                      aRec.smqd_Int0, std::move(aText), f_ManagerIndex, aCode);
}

// --- scripts and log --------------------------------------------------------------

std::string TPLXSvcSysMan::ScriptPath(const std::string& aPath) const {
    // An empty or absolute path is kept. A relative one is joined to the program directory, adding
    // '/' only when it is missing: "bin" and "x.sh" give "bin/x.sh".
    if (aPath.empty() || aPath.front() == '/')
        return aPath;
    std::string dir = e_Service->SysManProgramDir();
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + aPath;
}

void TPLXSvcSysMan::StartScript(std::vector<std::string> aArgs, int aPasswordArg) {
    // Logging happens only when the script started and exec logging is on. Masking needs an index
    // above 0, so the script path is never masked.
    if (!e_Service->SysManStartScript(aArgs) || !e_Service->SysManLogExec())
        return;
    // The logged form quotes arguments with blanks and writes empty ones as
    // ""; a password argument is masked.
    if (aPasswordArg > 0 && static_cast<std::size_t>(aPasswordArg) < aArgs.size())
        aArgs[static_cast<std::size_t>(aPasswordArg)] = kPLXLogPasswordMask;
    std::string line;
    for (const std::string& a : aArgs) {
        if (!line.empty())
            line += ' ';
        // With the arguments /p/s, a b and an empty one, the logged line is /p/s "a b" "".
        if (a.empty())
            line += "\"\"";
        else if (a.find(' ') != std::string::npos)
            line += Quoted(a);
        else
            line += a;
    }
    e_Service->SysManLog("EXEC: " + f_MsgPrefix + PLXLogEscape(line));
}

void TPLXSvcSysMan::RunInvalidPasswordScript() {
    if (f_Work.ssmp_ManagerInvalidPasswordScript.empty())
        return;
    // An index of 0 means no argument is masked; this argument list holds no password.
    StartScript({ScriptPath(f_Work.ssmp_ManagerInvalidPasswordScript),
                 std::to_string(f_ManagerIndex), f_Work.ManagerAddress,
                 std::to_string(f_Work.ManagerPort), f_Work.ManagerAuthEMail,
                 f_Work.ManagerPresentServerAddr, f_Work.ManagerPresentServerPort,
                 f_Work.ssmp_ConfigFileName, std::to_string(e_Service->SysManProcessId())},
                0);
}

void TPLXSvcSysMan::RunSuccessScript(const TPLXSysManQueueData& aRec, const std::string& aAnswer) {
    if (f_Work.ssmp_ManagerSuccessAuthScript.empty())
        return;
    // Index 3 is masked, which is smqd_Uni3 in this list.
    StartScript({ScriptPath(f_Work.ssmp_ManagerSuccessAuthScript), aRec.smqd_Uni1, aRec.smqd_Uni2,
                 aRec.smqd_Uni3, aRec.smqd_Uni4, aRec.smqd_Uni5, aRec.smqd_Uni6, aRec.smqd_Str2,
                 aAnswer, std::to_string(f_ManagerIndex), f_Work.ManagerAddress,
                 std::to_string(f_Work.ManagerPort), aRec.smqd_Uni7, aRec.smqd_Uni8},
                3);
}

void TPLXSvcSysMan::Log(std::string_view aText) {
    e_Service->SysManLog(f_MsgPrefix + std::string(aText));
}

void TPLXSvcSysMan::LogError(std::string_view aText) {
    // Errors reach the log only when ManagerLogErrors is set.
    if (f_Work.ManagerLogErrors)
        e_Service->SysManLog("ERROR: " + f_MsgPrefix + std::string(aText));
}

} // namespace plx
