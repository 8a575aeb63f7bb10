// The control tool's command-channel connection (see command_communicator.h).
#include "app/command_communicator.h"

#include <cerrno>

#include "net/line_collector.h"
#include "platform/clock.h"

namespace plx {

namespace {

// The longest answer line the tool accepts (a client-list record is far
// shorter).
constexpr std::int32_t kAnswerMaxLine = 1 << 20;

// Waits for the readiness of one socket for at most aTimeoutMs; 0 when
// ready, ETIMEDOUT when the time ran out, else the poll's error.
int WaitFor(TSocketHandle aSocket, std::uint16_t aEvents, std::uint32_t aTimeoutMs) {
    sockets::TSockPollEntry entry{aSocket, aEvents, 0};
    int ready = 0;
    if (const int err = sockets::Poll(&entry, 1, aTimeoutMs, ready); err != 0)
        return err;
    return ready == 0 ? ETIMEDOUT : 0;
}

// Advances a line read of the collector until the line is complete or the
// read ends; the socket error, 0 when a line is ready.
int CollectLine(TCollectorSocket& aCollector, TSocketHandle aSocket) {
    for (;;) {
        switch (aCollector.CheckCollectorWithNow()) {
        case colr_Ready:
            return 0;
        case colr_NotReady:
            break;
        case colr_Timeout:
            return ETIMEDOUT;
        case colr_EOF:
            return ECONNRESET;
        case colr_ExceededStringLength:
            return EMSGSIZE;
        case colr_Error:
            return aCollector.ErrorCode() != 0 ? aCollector.ErrorCode() : EIO;
        }
        const std::int64_t remain = aCollector.RemainWaitFromNow();
        if (remain == 0)
            return ETIMEDOUT;
        const int err = WaitFor(aSocket, sockets::spoll_In,
                                remain < 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(remain));
        if (err == ETIMEDOUT)
            continue; // the collector reports the time-out itself
        if (err != 0)
            return err;
    }
}

} // namespace

TPLXCommandCommunicator::TPLXCommandCommunicator(const TPLXCommandChannelParams& aParams)
    : f_Port(aParams.cfg_CmdPort), f_ListenerIPVersion(aParams.cfg_CmdIPVersion),
      f_PreferIPv4(aParams.cfg_CmdIPVersion == ipver_46 ? aParams.cfg_CmdPreferIPV4
                                                        : aParams.cfg_CmdIPVersion == ipver_4) {}

int TPLXCommandCommunicator::ConnectTo(std::string_view aAddress) {
    TSocketHandle raw = sockets::kNoSocket;
    const TSockFamily family = aAddress.find(':') != std::string_view::npos ? sfam_IPv6 : sfam_IPv4;
    if (const int err = sockets::CreateTcp(family, raw); err != 0)
        return err;
    f_Syna = TTcpSocket(raw);
    sockets::SetReuseAddr(raw, true);
    sockets::SetNonBlocking(raw, true);
    int err = sockets::Connect(raw, aAddress, std::to_string(f_Port));
    if (err == 0)
        return 0;
    if (!sockets::IsInProgress(err) && !sockets::IsWouldBlock(err))
        return err;
    if (err = WaitFor(raw, sockets::spoll_Out, ServerConnectTimeoutTicks); err != 0)
        return err;
    int pending = 0;
    if (err = sockets::PendingError(raw, pending); err != 0)
        return err;
    return pending;
}

int TPLXCommandCommunicator::SendAll(std::string_view aData) {
    while (!aData.empty()) {
        std::size_t sent = 0;
        const int err = sockets::Send(f_Syna.Handle(), aData.data(), aData.size(), sent);
        if (err != 0 && !sockets::IsWouldBlock(err))
            return err;
        aData.remove_prefix(sent);
        if (aData.empty())
            break;
        if (const int werr = WaitFor(f_Syna.Handle(), sockets::spoll_Out, WriteTimeoutTicks);
            werr != 0)
            return werr;
    }
    return 0;
}

int TPLXCommandCommunicator::ConnectAndSend(std::string_view aCommandText,
                                            TPLXChannelResult& aResult) {
    // "localhost": the preferred family first, the other one only when both
    // are in use.
    const char* first = f_PreferIPv4 ? "127.0.0.1" : "::1";
    const char* second = f_PreferIPv4 ? "::1" : "127.0.0.1";
    int err = ConnectTo(first);
    if (err != 0 && f_ListenerIPVersion == ipver_46)
        err = ConnectTo(second);
    if (err != 0) {
        f_Syna.Close();
        return err;
    }
    if (TrustListener) {
        // The kernel's socket table names the owner of the other end; one
        // that cannot be found is not trusted either.
        std::uint32_t uid = 0;
        if (err = sockets::LocalPeerUid(f_Syna.Handle(), uid); err != 0)
            return err;
        if (!TrustListener(uid)) {
            aResult.UntrustedListener = true;
            aResult.ListenerUid = uid;
            f_Syna.Close();
            return 0;
        }
    }
    return SendAll(aCommandText);
}

bool TPLXCommandCommunicator::FirstLine(std::string_view aCommandText, TCollectorSocket& aCollector,
                                        TPLXChannelResult& aResult) {
    aResult.SocketError = ConnectAndSend(aCommandText, aResult);
    if (aResult.SocketError != 0 || aResult.UntrustedListener)
        return false;
    aCollector.SetSocket(f_Syna.Handle());
    aCollector.SetFastEof(true);
    aCollector.SetStringExceededLengthMode(ceslm_Result);
    aCollector.SetTimeout(ReadTimeoutTicks);
    aCollector.StartStringFromNow(kAnswerMaxLine);
    const int err = CollectLine(aCollector, f_Syna.Handle());
    if (err == 0)
        return true;
    // A daemon that closes or stays silent has given no answer.
    if (err == ECONNRESET || err == ETIMEDOUT)
        aResult.Answer = fsca_NoAnswer;
    else
        aResult.SocketError = err;
    return false;
}

TPLXChannelResult TPLXCommandCommunicator::SendCommandAndGetAnswer(std::string_view aCommandText) {
    TPLXChannelResult result;
    TCollectorSocket collector(kAnswerMaxLine);
    if (FirstLine(aCommandText, collector, result))
        result.Answer = ClassifySingleAnswer(collector.CollectedString());
    f_Syna.Close();
    return result;
}

TPLXChannelResult
TPLXCommandCommunicator::SendCommandAndGetAnswerList(std::string_view aCommandText) {
    TPLXChannelResult result;
    TCollectorSocket collector(kAnswerMaxLine);
    if (!FirstLine(aCommandText, collector, result))
        return result;
    std::uint32_t count = 0;
    result.Answer = ClassifyListFirstLine(collector.CollectedString(), count);
    if (result.Answer != fsca_OK)
        return result;
    for (std::uint32_t i = 0; i < count; ++i) {
        collector.NextString(kAnswerMaxLine);
        const int err = CollectLine(collector, f_Syna.Handle());
        if (err == ETIMEDOUT) {
            result.Answer = fsca_AnswerTimeout;
            result.Lines.clear();
            return result;
        }
        if (err != 0) {
            result.SocketError = err;
            result.Lines.clear();
            return result;
        }
        result.Lines.push_back(collector.CollectedString());
    }
    return result;
}

} // namespace plx
