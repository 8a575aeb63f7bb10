// A system manager link: one thread per enabled manager section that keeps a
// logged-in connection to an external system manager, forwards the
// registrations and unregistrations of clients and hands every answer back
// to the network that asked.
//
// Thread contract:
// - The link thread alone owns the socket, the writer, the collector, the
//   request queue (f_Req) and the status; it is the only caller of RunOnce.
// - Any thread may call the SysMan_* operations: each pushes a record onto
//   the thread-safe command queue and wakes the link. The status is
//   published through an atomic so that callers can apply the operations'
//   conditions.
// - Results leave the thread only through the host (TPLXSysManHost), whose
//   methods queue them for the service, the networks and command sessions.
//
// Ownership: the service creates one link per enabled manager section and
// destroys it at shutdown; records are owned by the link once queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/fast_string_a.h"
#include "net/line_collector.h"
#include "net/socket_writer.h"
#include "net/waiter.h"
#include "sysman/manager_params.h"
#include "sysman/manager_queue.h"

namespace plx {

enum TPLXSvcSysmanStatus : std::uint8_t {
    smst_Disconnected = 0,
    smst_DoStop = 1,
    smst_DoStart = 2,
    smst_Connecting = 3, // never entered: the connect runs inside DoStart
    smst_Pause = 4,
    smst_PauseShort = 5,
    smst_WaitHandshakeAnswer = 6,
    smst_WaitHandshakeAck = 7,
    smst_Delay = 8,
    smst_Operational = 9,
};

// Where a link's results go. Every method may be called from the link
// thread (and the answer methods from the thread that asked, when the link
// answers at once); implementations queue and wake, never block.
class TPLXSysManHost {
public:
    virtual ~TPLXSysManHost() = default;
    // A finished log line (prefixes included).
    virtual void SysManLog(std::string_view aLine) = 0;
    // The link became usable (true) or stopped being usable (false).
    virtual void ServQueueSysmanActive(int aManagerIndex, bool aOnline) = 0;
    // One answer per registration; aCode is a TPLXSysManAnswerCode.
    virtual void ServQueue_SysmanAnswer(void* aNetwork, TPLXSVCWrkCtx* aContext,
                                        std::uint32_t aGlobalKey, std::int32_t aFlags,
                                        std::string aAnswer, int aManagerIndex,
                                        std::int32_t aCode) = 0;
    // The answer to a command session's disconnect order; the session is
    // named by its global key alone.
    virtual void ServQueue_ChannelAnswerText(std::uint32_t aChannelKey, std::string aText) = 0;
    // Starts a script with its argument vector without waiting; true when it
    // started.
    virtual bool SysManStartScript(const std::vector<std::string>& aArgs) = 0;
    // Whether started scripts are logged ("EXEC: ").
    virtual bool SysManLogExec() const = 0;
    // The directory relative script paths are taken from.
    virtual std::string SysManProgramDir() const = 0;
    // The service's process ID, passed to the invalid-password script.
    virtual std::int64_t SysManProcessId() const = 0;
};

class TPLXSvcSysMan {
public:
    // Builds the link; with aStartThread the thread starts and waits until
    // woken. Tests pass false and drive RunOnce themselves.
    TPLXSvcSysMan(TPLXSysManHost* aService, int aIndex, const TPLXSvcSysmanParams& aParams,
                  bool aStartThread = true);
    ~TPLXSvcSysMan();
    TPLXSvcSysMan(const TPLXSvcSysMan&) = delete;
    TPLXSvcSysMan& operator=(const TPLXSvcSysMan&) = delete;

    // --- any thread ---------------------------------------------------------
    void SysMan_Start();
    void SysMan_Stop();
    // A prepared registration (smqd_Command is set here). Answered with code
    // 0 at once, on the caller's thread, unless the link is operational.
    void SysMan_RegisterClient(std::unique_ptr<TPLXSysManQueueData> aRec);
    void SysMan_UnregisterClient(std::string aManagerIdA, std::string aHash, void* aNetwork,
                                 std::string aNetNameA, std::string aNetNameU);
    void SysMan_DisconnectManager(std::uint32_t aChannelGlobalKey, bool aDoAnswer);
    void SysMan_NewPassword(std::string aPassword);
    // Ends the thread (joined by the destructor).
    void SysMan_AbortThread();
    // Ends the thread and waits for it: afterwards the link calls its host
    // no more. Not from the link thread.
    void SysMan_EndThread();

    TPLXSvcSysmanStatus Status() const { return f_PubStatus.load(); }
    bool IsOperational() const { return Status() == smst_Operational; }
    const std::string& ManagerAddress() const { return f_Work.ManagerAddress; }
    std::int32_t ManagerPort() const { return f_Work.ManagerPort; }
    const std::string& ManagerAddressUTF8() const { return f_ManagerAddressUTF8; }
    int ManagerIndex() const { return f_ManagerIndex; }

    // --- link thread ----------------------------------------------------------
    // One pass of the thread loop: the queued commands, a flush, then the
    // status's work, waiting at most aMaxWaitMs for the socket or a wake-up.
    // Returns false once the link is terminated.
    bool RunOnce(std::uint32_t aMaxWaitMs);
    // Requests still awaiting their answer. Link thread only (tests that
    // drive RunOnce themselves call it between passes).
    std::size_t PendingRequests() const { return f_Req.size(); }

private:
    void Execute();
    void Wake() { f_Waiter.SetInterrupt(); }
    void Push(std::unique_ptr<TPLXSysManQueueData> aRec);
    void SetStatus(TPLXSvcSysmanStatus aStatus);

    // commands
    void ProcessQueue();
    // False when the rest of the batch is to be discarded.
    bool HandleRecord(std::unique_ptr<TPLXSysManQueueData>& aRec);
    void HandleConnectClient(std::unique_ptr<TPLXSysManQueueData>& aRec);
    void HandleDisconnectClient(const TPLXSysManQueueData& aRec);
    void HandleDisconnectManager(const TPLXSysManQueueData& aRec);
    void HandleNewPassword(const TPLXSysManQueueData& aRec);
    void AnswerDiscarded(std::vector<std::unique_ptr<TPLXSysManQueueData>>& aBatch,
                         std::size_t aFrom);

    // states
    void DoStart();
    void DoStop();
    void WaitPause(TTick32 aStart, TTick32 aLength, std::uint32_t aMaxWaitMs);
    void WaitHandshake(std::uint32_t aMaxWaitMs);
    void WaitLines(std::uint32_t aMaxWaitMs);
    void OnHandshakeAnswer(const std::string& aLine);
    void OnHandshakeAck(const std::string& aLine);
    void OnLine(const std::string& aLine);
    void EnterOperational(bool aAfterDelay);
    void CollectNextLine();
    // Waits on the waiter; returns its result.
    std::uint8_t WaitSocket(std::uint32_t aTimeout, std::uint32_t aMaxWaitMs);
    void FlushWriter();
    void WriteLine(std::string_view aLine);
    void MaybePing();

    // connection
    void DropConnection(); // cleanup: socket, writer, collector, pending requests
    void Fail(const std::string& aText);
    void EnterPauseShort(TTick32 aStart);
    bool Connected() const;
    void AnswerAllPending();
    void Answer(const TPLXSysManQueueData& aRec, std::int32_t aCode, std::string aText);

    // scripts and log
    void RunInvalidPasswordScript();
    void RunSuccessScript(const TPLXSysManQueueData& aRec, const std::string& aAnswer);
    // aPasswordArg: the index of an argument the log masks (0: none).
    void StartScript(std::vector<std::string> aArgs, int aPasswordArg);
    std::string ScriptPath(const std::string& aPath) const;
    void Log(std::string_view aText);
    void LogError(std::string_view aText);

    TPLXSysManHost* e_Service;
    TPLXSysManQueue f_Queue{128};
    TPLXSysManReqQueue f_Req;
    TCollectorSocket f_Coll{1024};
    TTick32 f_PauseStart = 0;
    TTick32 f_PauseShortStart = 0;
    TTick32 f_DelayStart = 0;
    TTick32 f_ConnectStart = 0;
    TSocketHandle f_Syna = sockets::kNoSocket;
    TWaiter2Socket f_Waiter{1};
    TWaiter2Resource* f_WaiterResource = nullptr;
    TPLXSvcSysmanStatus f_Status = smst_Disconnected;
    std::atomic<TPLXSvcSysmanStatus> f_PubStatus{smst_Disconnected};
    TTick32 f_ReconnTicks = 0;
    FastStringA f_FastR;
    TAsyncWriter2SocketThreadUnSafe f_WR{1024};
    TPLXSvcSysmanParams f_Work;
    std::string f_ManagerAddressUTF8;
    TTick32 f_LastManagerPing = 0;
    TPLXSvcSysmanStatus f_StatusBeforeStop = smst_Disconnected;
    int f_ManagerIndex = 0;
    std::string f_MsgPrefix;
    std::atomic<bool> f_Terminated{false};
    std::atomic<int> f_StopsQueued{0};
    std::thread f_Thread;
};

} // namespace plx
