// Direct and proxied connects of a manager link.
#include "sysman/manager_connect.h"

#include <openssl/evp.h>

#include <arpa/inet.h>

#include "foundation/ansi_unicode_converter.h"
#include "platform/resolver.h"
#include "platform/sockets.h"

namespace plx {

namespace {

// Upper bound on the HTTP proxy's answer header; HttpConnect checks it before each byte it reads,
// so 8192 bytes without the closing blank line end the attempt.
constexpr std::size_t kHttpAnswerLimit = 8192;

// Iteration handler that WaitFor gives the waiter: it copies the events the waiter saw onto the
// resource, where WaitFor, having cleared them before the wait, tests them against the flags it
// wants.
void IterStoreEvents(TWaiter2HandlerParams* aParams) {
    aParams->w2hp_Resource->OccurredEventsFlags = aParams->w2hp_EventFlags;
}

// inet_pton returns 1 only for a valid dotted IPv4 literal, so a host name gives false and rOut is
// meaningful only on true.
bool IsIPv4Literal(const std::string& aHost, unsigned char (&rOut)[4]) {
    return inet_pton(AF_INET, aHost.c_str(), rOut) == 1;
}

bool IsIPv6Literal(const std::string& aHost, unsigned char (&rOut)[16]) {
    return inet_pton(AF_INET6, aHost.c_str(), rOut) == 1;
}

// The port as two bytes, high byte first, the order SOCKS expects: 1080 gives 0x04 then 0x38.
std::string PortBytes(std::int32_t aPort) {
    return {static_cast<char>((aPort >> 8) & 0xFF), static_cast<char>(aPort & 0xFF)};
}

// host:port with IPv6 literals in brackets.
std::string HostPort(const std::string& aHost, std::int32_t aPort) {
    // Any colon is taken as an IPv6 literal: ("::1", 8080) gives "[::1]:8080", ("example.org",
    // 443) gives "example.org:443".
    const bool v6 = aHost.find(':') != std::string::npos;
    return (v6 ? "[" + aHost + "]" : aHost) + ":" + std::to_string(aPort);
}

} // namespace

// The text stays UTF-8 when there is no charset list or name, or the charset is spelled UTF-8 or
// UTF8; a converter that throws also falls back to the UTF-8 bytes.
std::string PLXSysManProxyText(const TPLXConnectionParams& aConn, std::string_view aUTF8) {
    if (aConn.CharsetsCodeList == nullptr || aConn.ProxyCharsetname.empty() ||
        aConn.ProxyCharsetname == "UTF-8" || aConn.ProxyCharsetname == "UTF8")
        return std::string(aUTF8);
    try {
        TAnsiUnicodeConverter conv(*aConn.CharsetsCodeList, aConn.ProxyCharsetname);
        return conv.UnicodeToAnsi(Utf8ToUnicode(aUTF8));
    } catch (const std::exception&) {
        return std::string(aUTF8);
    }
}

std::string PLXSysManBasicAuth(std::string_view aUser, std::string_view aPassword) {
    const std::string plain = std::string(aUser) + ":" + std::string(aPassword);
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a NUL: "a:b" needs 4 *
    // 1 + 1 = 5; the count it returns leaves out the NUL, which the resize drops.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
}

// Closes whatever an attempt that threw left open; after a successful Connect the members are
// already cleared.
TPLXSysManConnector::~TPLXSysManConnector() {
    Release();
}

// Unregisters before closing the socket, and nulls the resource so a later call does not
// unregister it again.
void TPLXSysManConnector::Release() {
    if (f_Resource != nullptr)
        f_Waiter.UnregisterResource(f_Resource);
    f_Resource = nullptr;
    sockets::Close(f_Socket);
}

TPLXSysManConnection TPLXSysManConnector::Connect(const TPLXConnectionParams& aConn,
                                                  const std::string& aHost, std::int32_t aPort) {
    Release();
    // Taken once per attempt: every WaitFor measures from it, so through a proxy one time-out
    // covers the TCP connect and the whole handshake.
    f_Start = plxGetTick32();
    // Proxy types other than HTTP, SOCKS4 and SOCKS5 connect straight to the host with the server
    // time-out.
    const bool viaProxy = aConn.ProxyType == ppt_HTTP || aConn.ProxyType == ppt_SOCKS4 ||
                          aConn.ProxyType == ppt_SOCKS5;
    f_Timeout = viaProxy ? aConn.ProxyConnectTimeoutTicks : aConn.ServerConnectTimeoutTicks;
    if (!viaProxy) {
        TcpConnect(aHost, aPort, aConn.PreferIPv4);
    } else {
        TcpConnect(aConn.ProxyAddress, aConn.ProxyPort, aConn.PreferIPv4);
        if (aConn.ProxyType == ppt_HTTP)
            HttpConnect(aConn, aHost, aPort);
        else if (aConn.ProxyType == ppt_SOCKS4)
            Socks4Connect(aConn, aHost, aPort);
        else
            Socks5Connect(aConn, aHost, aPort);
    }
    // Hands socket and registration to the caller and forgets them, so the destructor's Release
    // leaves them open.
    TPLXSysManConnection out{f_Socket, f_Resource};
    f_Socket = sockets::kNoSocket;
    f_Resource = nullptr;
    return out;
}

void TPLXSysManConnector::TcpConnect(const std::string& aHost, std::int32_t aPort,
                                     bool aPreferIPv4) {
    // Checked before resolving, so a bad port never reaches the resolver.
    if (aPort < 1 || aPort > 65535)
        throw ESysManConnect("invalid port " + std::to_string(aPort) + " of " + aHost);
    std::vector<std::string> addresses;
    std::string error;
    if (plxResolveTcpHost(aHost, aPreferIPv4, addresses, error) != 0)
        throw ESysManConnect("cannot resolve " + aHost + ": " + error);
    // Addresses are tried in the resolver's order; when all fail, the text of the last failure is
    // raised.
    for (const std::string& address : addresses) {
        if (TryAddress(address, aPort, error))
            return;
    }
    throw ESysManConnect(error);
}

bool TPLXSysManConnector::TryAddress(const std::string& aAddress, std::int32_t aPort,
                                     std::string& rError) {
    // Drops the socket of the address tried before.
    Release();
    // A colon in the resolved address selects an IPv6 socket.
    const TSockFamily family = aAddress.find(':') != std::string::npos ? sfam_IPv6 : sfam_IPv4;
    // Each step runs only if the ones before succeeded; on a non-blocking socket Connect usually
    // reports in-progress, which is not a failure.
    int err = sockets::CreateTcp(family, f_Socket);
    if (err == 0)
        err = sockets::SetNonBlocking(f_Socket, true);
    if (err == 0)
        err = sockets::SetReuseAddr(f_Socket, true);
    if (err == 0)
        err = sockets::Connect(f_Socket, aAddress, std::to_string(aPort));
    if (err != 0 && !sockets::IsInProgress(err)) {
        rError = sockets::ErrorText(err);
        Release();
        return false;
    }
    // Registered even when the connect finished at once, since the proxy handshake waits through
    // the same resource.
    f_Resource = f_Waiter.RegisterResource(this, f_Socket);
    // Non-zero here means in-progress: wait until writable, then read the socket's pending error.
    // A time-out or stop in WaitFor throws, ending the whole attempt rather than moving to the
    // next address.
    if (err != 0) {
        WaitFor(wtf_Connect);
        int pending = 0;
        sockets::PendingError(f_Socket, pending);
        if (pending != 0) {
            rError = sockets::ErrorText(pending);
            Release();
            return false;
        }
    }
    return true;
}

void TPLXSysManConnector::WaitFor(std::uint8_t aFlags) {
    f_Waiter.SetWaitMode(f_Resource, aFlags);
    for (;;) {
        // Remaining time is rechecked on each round: with a 10000 tick time-out and 9700 elapsed
        // the wait is at most 300, and never more than kWaiterMaxTimeout.
        const TTick32 elapsed = TickElapsed(plxGetTick32(), f_Start);
        if (elapsed >= f_Timeout)
            throw ESysManConnect("connect timed out");
        TWaiter2WaitParams params;
        params.w2wp_IterHandler = IterStoreEvents;
        params.w2wp_TimeoutTicks = std::min<TTick32>(f_Timeout - elapsed, kWaiterMaxTimeout);
        // Cleared so that only events of this wait are tested.
        f_Resource->OccurredEventsFlags = 0;
        switch (f_Waiter.WaitForHandler(params)) {
        case w2r_Ready:
            // Readiness for other events, and interruptions while the stop predicate is false or
            // absent, just wait again.
            if (f_Resource->OccurredEventsFlags & aFlags)
                return;
            break;
        case w2r_Interrupted:
            if (f_StopRequested && f_StopRequested())
                throw ESysManConnect("stopped");
            break;
        case w2r_Failed:
            throw ESysManConnect("wait error: " + sockets::ErrorText(f_Waiter.LastWaitErrorCode()));
        default:
            break;
        }
    }
}

void TPLXSysManConnector::SendAll(std::string_view aBytes) {
    while (!aBytes.empty()) {
        std::size_t sent = 0;
        // A partial send advances the view; a would-block with nothing sent waits until writable
        // and retries.
        const int err = sockets::Send(f_Socket, aBytes.data(), aBytes.size(), sent);
        if (err != 0 && !sockets::IsWouldBlock(err))
            throw ESysManConnect("proxy write error: " + sockets::ErrorText(err));
        aBytes.remove_prefix(sent);
        if (!aBytes.empty())
            WaitFor(wtf_Write);
    }
}

std::string TPLXSysManConnector::ReadExact(std::size_t aCount) {
    std::string out;
    while (out.size() < aCount) {
        char buf[512];
        std::size_t got = 0;
        // Asks for no more than is still missing, so no byte beyond aCount leaves the socket.
        const int err =
            sockets::Recv(f_Socket, buf, std::min(sizeof buf, aCount - out.size()), got);
        if (err != 0 && !sockets::IsWouldBlock(err))
            throw ESysManConnect("proxy read error: " + sockets::ErrorText(err));
        // Zero bytes without an error means the proxy closed its end.
        if (err == 0 && got == 0)
            throw ESysManConnect("proxy closed the connection");
        out.append(buf, got);
        if (out.size() < aCount)
            WaitFor(wtf_Read);
    }
    return out;
}

void TPLXSysManConnector::HttpConnect(const TPLXConnectionParams& aConn, const std::string& aHost,
                                      std::int32_t aPort) {
    // The host goes into the request in ASCII form, bracketed when it is an IPv6 literal, both as
    // target and Host header.
    const std::string target = HostPort(plxHostToAscii(aHost), aPort);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // Credentials are converted to the proxy's charset before Base64; a password is sent only
    // together with a user name.
    if (!aConn.ProxyUsername.empty())
        request += "Proxy-Authorization: " +
                   PLXSysManBasicAuth(PLXSysManProxyText(aConn, aConn.ProxyUsername),
                                      PLXSysManProxyText(aConn, aConn.ProxyPassword)) +
                   "\r\n";
    request += "\r\n";
    SendAll(request);
    // Byte by byte up to the blank line: what follows is the manager's.
    std::string answer;
    // One byte at a time, so the read stops exactly after the blank line that ends the header.
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        if (answer.size() >= kHttpAnswerLimit)
            throw ESysManConnect("proxy answer too long");
        answer += ReadExact(1);
    }
    // Only the status line is judged: it must start with "HTTP/" and contain a space, and any 2xx
    // code is accepted, so "HTTP/1.1 200 Connection established" passes and "HTTP/1.1 407 ..." is
    // refused.
    const std::string status = answer.substr(0, answer.find("\r\n"));
    const std::size_t sp = status.find(' ');
    if (status.rfind("HTTP/", 0) != 0 || sp == std::string::npos)
        throw ESysManConnect("proxy answered malformed: " + status);
    if (status.compare(sp + 1, 1, "2") != 0)
        throw ESysManConnect("proxy refused: " + status);
}

void TPLXSysManConnector::Socks4Connect(const TPLXConnectionParams& aConn, const std::string& aHost,
                                        std::int32_t aPort) {
    unsigned char ip[4];
    const bool literal = IsIPv4Literal(aHost, ip);
    // Version 4, command 1 (connect), then port, address and the NUL-ended user ID.
    std::string request = {4, 1};
    request += PortBytes(aPort);
    if (literal)
        request.append(reinterpret_cast<const char*>(ip), 4);
    else
        request.append("\0\0\0\x01", 4); // the name follows the user ID
    request += PLXSysManProxyText(aConn, aConn.ProxyUsername);
    request += '\0';
    if (!literal) {
        request += plxHostToAscii(aHost);
        request += '\0';
    }
    SendAll(request);
    // The reply is 8 bytes: version byte 0 and code 0x5A mean granted; the other six bytes are not
    // used.
    const std::string reply = ReadExact(8);
    if (reply[0] != 0)
        throw ESysManConnect("proxy answered malformed: SOCKS4 version " +
                             std::to_string(static_cast<unsigned char>(reply[0])));
    if (static_cast<unsigned char>(reply[1]) != 0x5A)
        throw ESysManConnect("proxy refused: SOCKS4 code " +
                             std::to_string(static_cast<unsigned char>(reply[1])));
}

void TPLXSysManConnector::Socks5Connect(const TPLXConnectionParams& aConn, const std::string& aHost,
                                        std::int32_t aPort) {
    const bool withUser = !aConn.ProxyUsername.empty();
    // Offers only method 0 (none) or, with a user name, methods 0 and 2 (user name and password).
    SendAll(withUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3));
    const std::string method = ReadExact(2);
    if (method[0] != 5)
        throw ESysManConnect("proxy answered malformed: SOCKS5 version " +
                             std::to_string(static_cast<unsigned char>(method[0])));
    const auto chosen = static_cast<unsigned char>(method[1]);
    // Method 2 is taken only if it was offered; the sub-negotiation is version 1 with one-byte
    // lengths, hence names and passwords cut to 255 bytes. Only the status byte of the reply is
    // checked.
    if (chosen == 2 && withUser) {
        const std::string user = PLXSysManProxyText(aConn, aConn.ProxyUsername).substr(0, 255);
        const std::string pass = PLXSysManProxyText(aConn, aConn.ProxyPassword).substr(0, 255);
        std::string auth = {1, static_cast<char>(user.size())};
        auth += user;
        auth += static_cast<char>(pass.size());
        auth += pass;
        SendAll(auth);
        const std::string authReply = ReadExact(2);
        if (authReply[1] != 0)
            throw ESysManConnect("proxy refused: SOCKS5 authentication failed");
    } else if (chosen != 0) {
        throw ESysManConnect("proxy refused: SOCKS5 method " + std::to_string(chosen));
    }
    // Version 5, command 1 (connect), reserved 0, then address type 1 (IPv4), 4 (IPv6) or 3 (name
    // with a length byte).
    std::string request = {5, 1, 0};
    unsigned char v4[4];
    unsigned char v6[16];
    if (IsIPv4Literal(aHost, v4)) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(v4), 4);
    } else if (IsIPv6Literal(aHost, v6)) {
        request += '\x04';
        request.append(reinterpret_cast<const char*>(v6), 16);
    } else {
        const std::string name = plxHostToAscii(aHost).substr(0, 255);
        request += '\x03';
        request += static_cast<char>(name.size());
        request += name;
    }
    request += PortBytes(aPort);
    SendAll(request);
    const std::string head = ReadExact(4);
    if (head[0] != 5)
        throw ESysManConnect("proxy answered malformed: SOCKS5 version " +
                             std::to_string(static_cast<unsigned char>(head[0])));
    if (head[1] != 0)
        throw ESysManConnect("proxy refused: SOCKS5 code " +
                             std::to_string(static_cast<unsigned char>(head[1])));
    // The reply ends with the proxy's bound address and port; they are read and dropped so the
    // manager's bytes start next. Type 3 with length byte 9 gives 9 + 2 = 11 more bytes.
    std::size_t rest = 0;
    switch (head[3]) {
    case 1:
        rest = 4 + 2;
        break;
    case 4:
        rest = 16 + 2;
        break;
    case 3:
        rest = static_cast<unsigned char>(ReadExact(1)[0]) + 2u;
        break;
    default:
        throw ESysManConnect("proxy answered malformed: SOCKS5 address type " +
                             std::to_string(static_cast<unsigned char>(head[3])));
    }
    ReadExact(rest);
}

} // namespace plx
