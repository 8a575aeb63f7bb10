// The control tool's side of the command channel: one connection to the
// running daemon's command port on this machine, one command line sent, one
// answer (a single line or a list) read back under the read time-out.
//
// TPLXCommandCommunicator is used by one thread (the program's main thread)
// and owns its socket. Failures are not exceptions: every operation reports
// a socket error code (0 when none, else the errno of the failure, ETIMEDOUT
// for a wait that ran out) and the answer code of command_common.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_common.h"
#include "config/service_config.h"
#include "net/line_collector.h"
#include "platform/sockets.h"

namespace plx {

// What one exchange produced.
struct TPLXChannelResult {
    int SocketError = 0;
    TPLXChannelCommandAnswer Answer = fsca_NoAnswer;
    std::vector<std::string> Lines; // list answers: the lines after the count
    // The socket reached on the command port belongs to a user the tool does
    // not trust (its uid in ListenerUid); nothing was sent.
    bool UntrustedListener = false;
    std::uint32_t ListenerUid = 0;
};

class TPLXCommandCommunicator {
public:
    // Copies port, IP version and IPv4 preference from the parameters.
    explicit TPLXCommandCommunicator(const TPLXCommandChannelParams& aParams);
    TPLXCommandCommunicator(const TPLXCommandCommunicator&) = delete;
    TPLXCommandCommunicator& operator=(const TPLXCommandCommunicator&) = delete;

    // One connection, one command, one answer line.
    TPLXChannelResult SendCommandAndGetAnswer(std::string_view aCommandText);
    // One connection, one command, a list answer: all of it must arrive
    // within one read time-out from the moment the command was sent.
    TPLXChannelResult SendCommandAndGetAnswerList(std::string_view aCommandText);

    // When set, the owner of the socket reached is checked before anything
    // is sent: a listener this refuses gets nothing (UntrustedListener).
    std::function<bool(std::uint32_t aListenerUid)> TrustListener;

    std::uint32_t ServerConnectTimeoutTicks = 1500;
    std::uint32_t ReadTimeoutTicks = 1000;
    std::uint32_t WriteTimeoutTicks = 1000;

private:
    // Connects, checks the listener's owner and sends; the socket error, 0
    // on success (also when the listener was refused: see aResult).
    int ConnectAndSend(std::string_view aCommandText, TPLXChannelResult& aResult);
    int ConnectTo(std::string_view aAddress);
    int SendAll(std::string_view aData);
    // Connects, sends the command and reads the first answer line into the
    // collector; false when the exchange ended without a line (the result
    // says why).
    bool FirstLine(std::string_view aCommandText, TCollectorSocket& aCollector,
                   TPLXChannelResult& aResult);

    std::int32_t f_Port;
    TSynapseListenerIPVersions f_ListenerIPVersion;
    bool f_PreferIPv4;
    TTcpSocket f_Syna;
};

} // namespace plx
