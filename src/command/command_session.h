// The command session: the work context that serves one accepted connection
// on the command port. It reads command lines, answers the ones it can
// answer itself (uptime, process ID, log level, stop, no-operation), hands
// every other one to the service and writes the answers, its own and the
// deferred ones the service delivers later.
//
// Thread contract: owned by the service (its command-context map on the
// timer thread). The serving worker alone runs vExecStart/Step/Parameters/
// Timeout/Stop, reads the socket and flushes. The timer thread delivers
// deferred answers with PutStr / PutStrFlushTerm and vCommandAnswer; the
// writer is thread-safe and the signal word atomic, so those calls are safe
// while the worker steps. A deferred answer carries only the session's global
// key; the timer thread looks that key up in its table of live sessions
// before every delivery, so an answer for a session that has gone is dropped
// and never reaches freed memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "command/channel_commands.h"
#include "foundation/fast_string_a.h"
#include "net/line_collector.h"
#include "net/socket_writer.h"
#include "net/work_context.h"

namespace plx {

class TPLXSVCCommand;
class TPLXServNetwork;

// What a command session needs of the service, beside the context host.
class TPLXCommandHost {
public:
    virtual ~TPLXCommandHost() = default;

    // Any thread.
    virtual std::uint32_t Uptime() const = 0;
    virtual std::int64_t Pid() const = 0;
    virtual std::int32_t CommandLogLevel() const = 0;
    virtual void SetLogClientLevel(std::int32_t aLevel) = 0;
    virtual void ServiceAbortThread(std::string_view aAbortMessage) = 0;
    // The network of a UTF-8 name: as given, then in its ANSI form upper
    // case; nullptr when neither exists. The names never change while the
    // service runs.
    virtual TPLXServNetwork* FindChannelNetwork(std::string_view aNameUTF8) = 0;
    // Hands a checked command that the session does not answer itself to
    // the service. Returns the answer to write at once; empty when the
    // answer comes back into the session later, found by aSession, the
    // session's global key.
    virtual std::string ChannelHandOver(const TChannelCommand& aCommand, TPLXServNetwork* aNetwork,
                                        TPLXServNetwork* aNetwork2, TPLXSVCGlobalKey aSession) = 0;
    // The worker stopped the session: the service disposes of it.
    virtual void ServQueue_DisconnectCommand(TPLXSVCCommand* aSession, TPLXSVCWorker* aWorker) = 0;
};

// Sizes and limits of a command session.
inline constexpr std::int32_t kCommandCollectorBufSize = 2048;
inline constexpr std::int32_t kCommandWriterBufSize = 2048;
// Every line must arrive within this time of the start or the last answer.
inline constexpr TTick32 kCommandLineTimeout = 3000;
inline constexpr TTick32 kCommandOperationalTimeout = 10000;
// A step yields to the other contexts after this many reads.
inline constexpr std::uint32_t kCommandStepReadQuota = 32;
// The most the writer may hold for one session (a listing of a crowded
// server is far below it).
inline constexpr std::int64_t kCommandMaxHeldOutput = 64LL * 1024 * 1024;

class TPLXSVCCommand final : public TPLXSVCWrkCtx {
public:
    // Timer thread: socket options, collector and writer bound to the socket,
    // client string "Command: <address> <port>"; logs " CONNECT" when the
    // command log level is above 0.
    TPLXSVCCommand(TPLXSVCContextHost* aPLXService, TPLXCommandHost* aCommandHost,
                   TSocketHandle aSocket, std::string_view aPeerAddr, int aPeerPort,
                   int aPeerSinType);
    ~TPLXSVCCommand() override;

    // --- worker thread ----------------------------------------------------
    void vExecStart(TPLXSVCStepParams& aParams) override;
    TPLXSVCWorkerExecResult vExecStep(TPLXSVCStepParams& aParams) override;
    TPLXSVCWorkerExecResult vExecParameters(TPLXSVCStepParams& aParams) override;
    bool vExecTimeout(TPLXSVCStepParams& aParams) override;
    void vExecStop(TPLXSVCWorker* aWorker) override;
    void vFlush() override;
    void vAbortConnection() override;
    int vCloseSocket() override;

    // --- any thread (the service's deferred answers) -----------------------
    // The wire line of an answer code, when it has one; wakes the worker.
    void vCommandAnswer(int aAnswerCode, std::string_view aAnswerParams,
                        std::string_view aAnswerText) override;
    void PutData(const void* aData, std::int32_t aLen);
    void PutStr(std::string_view aText);
    // Queues the text and ends the session once it is written.
    void PutStrFlushTerm(std::string_view aText);

private:
    enum class TLineOutcome : std::uint8_t { lo_Answered, lo_Deferred, lo_Rejected };

    TPLXSVCWorkerExecResult Step(TPLXSVCStepParams& aParams);
    TPLXSVCWorkerExecResult FlushAndEnd(TPLXSVCStepParams& aParams);
    TPLXSVCWorkerExecResult WaitMore(TPLXSVCStepParams& aParams);
    TPLXSVCWorkerExecResult Reject(TPLXSVCStepParams& aParams);
    TLineOutcome ExecuteLine(std::string_view aLine);
    TLineOutcome Execute(const TChannelCommand& aCommand);
    // Logs a refused order ("WARNING: Command: <peer>: refused order 00D:
    // <reason>") at every log level, so that the tool's hint to the log is
    // true; aOrder empty: a line that is not an order.
    void Refused(std::string_view aOrder, std::string_view aReason);
    void StartLine(TTick32 aTick);
    void Queue(std::string_view aText);
    bool Flush();
    std::uint8_t WantedWaitFlags() const;

    TPLXCommandHost* e_CommandHost;
    TCollectorSocket f_Collector{kCommandCollectorBufSize};
    TAsyncWriter2SocketThreadSafe f_Writer{kCommandWriterBufSize};
    FastStringA f_CmdC;
};

} // namespace plx
