// The outgoing connection of a manager link: a direct TCP connect, or one
// through an HTTP CONNECT, SOCKS4 or SOCKS5 proxy.
//
// Everything here runs on the link thread and waits only through the link's
// waiter, so every step is bounded by its deadline and ends early when the
// link is told to stop (the stop predicate turns true and the waiter is
// interrupted). Failures raise ESysManConnect with the text the link logs.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/waiter.h"
#include "platform/clock.h"
#include "sysman/manager_params.h"

namespace plx {

class ESysManConnect : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A connected, non-blocking socket and its registration with the waiter; the
// caller owns both from then on.
struct TPLXSysManConnection {
    TSocketHandle Socket = sockets::kNoSocket;
    TWaiter2Resource* Resource = nullptr;
};

// One connect attempt. Not thread-safe: the link thread makes one per
// attempt. The waiter must hold no other resource during the attempt.
class TPLXSysManConnector {
public:
    // aStopRequested is asked whenever the waiter is interrupted; true ends
    // the attempt with "stopped".
    TPLXSysManConnector(TWaiter2Base& aWaiter, std::function<bool()> aStopRequested)
        : f_Waiter(aWaiter), f_StopRequested(std::move(aStopRequested)) {}
    ~TPLXSysManConnector();
    TPLXSysManConnector(const TPLXSysManConnector&) = delete;
    TPLXSysManConnector& operator=(const TPLXSysManConnector&) = delete;

    // Connects to aHost:aPort as aConn says: directly (proxy NONE or SYSTEM)
    // within ServerConnectTimeoutTicks, or through the proxy within
    // ProxyConnectTimeoutTicks for the whole exchange.
    TPLXSysManConnection Connect(const TPLXConnectionParams& aConn, const std::string& aHost,
                                 std::int32_t aPort);

private:
    void TcpConnect(const std::string& aHost, std::int32_t aPort, bool aPreferIPv4);
    bool TryAddress(const std::string& aAddress, std::int32_t aPort, std::string& rError);
    // Waits until the socket shows aFlags; raises on time-out, stop or a
    // waiter error.
    void WaitFor(std::uint8_t aFlags);
    void SendAll(std::string_view aBytes);
    // Reads exactly aCount bytes (no more: what follows belongs to the manager).
    std::string ReadExact(std::size_t aCount);
    void HttpConnect(const TPLXConnectionParams& aConn, const std::string& aHost,
                     std::int32_t aPort);
    void Socks4Connect(const TPLXConnectionParams& aConn, const std::string& aHost,
                       std::int32_t aPort);
    void Socks5Connect(const TPLXConnectionParams& aConn, const std::string& aHost,
                       std::int32_t aPort);
    void Release();

    TWaiter2Base& f_Waiter;
    std::function<bool()> f_StopRequested;
    TSocketHandle f_Socket = sockets::kNoSocket;
    TWaiter2Resource* f_Resource = nullptr;
    TTick32 f_Start = 0;
    TTick32 f_Timeout = 0;
};

// The proxy user name or password in the proxy's charset (UTF-8 when the
// charset is UTF-8 or cannot be used).
std::string PLXSysManProxyText(const TPLXConnectionParams& aConn, std::string_view aUTF8);

// "Basic " credentials value of HTTP proxy authorisation.
std::string PLXSysManBasicAuth(std::string_view aUser, std::string_view aPassword);

} // namespace plx
