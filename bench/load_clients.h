// The client side that the load generators share: many non-blocking
// loopback connections to one daemon port, driven by one thread through one
// level-triggered epoll set. It opens connections within a window of
// handshakes in flight, completes their connects and sends each its connect
// string, writes with a per-connection output buffer that is flushed when
// the socket takes more, reads until the socket is empty, checks the
// answer's access level, splits the working stream into messages, and
// closes a failed connection. What the messages mean and how a failure is
// recorded stay with the benchmark (TLoadClientHandler).
//
// Owned and driven by one thread. The connections belong to the benchmark;
// each closes its socket when it goes away.
#pragma once

#include "platform/sockets.h"
#include "relay_os.h"
#include "server_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plx::bench {

// A logged-in client sends "P" this often.
inline constexpr std::int64_t kLoadKeepAliveNs = 3000LL * 1000000;

// Where a connection stands.
enum TLoadConnState : std::uint8_t {
    lcs_Idle,       // not opened yet
    lcs_Connecting, // connect started
    lcs_Answer,     // connect string sent, waiting for the answer lines
    lcs_Working,    // logged in
    lcs_Closed,     // failed or closed at the end
};

// One client connection; a benchmark derives its own record from it.
struct TLoadConn {
    TLoadConn() = default;
    ~TLoadConn() { sockets::Close(Fd); }
    TLoadConn(const TLoadConn&) = delete;
    TLoadConn& operator=(const TLoadConn&) = delete;

    std::uint64_t Tag = 0; // position among the connections, the epoll tag
    TSocketHandle Fd = sockets::kNoSocket;
    TLoadConnState State = lcs_Idle;
    std::string ConnectString; // sent as soon as the connect completes
    std::string Answer;        // answer bytes read so far
    std::string Out;           // bytes the socket has not taken yet
    bool WantOut = false;      // writability is watched
    std::int64_t NextKeepAliveNs = 0;
    TServerStreamReader Reader;
};

// What a benchmark does with its clients' answers, messages and failures.
// Called on the thread that drives TLoadClients, from inside its calls.
class TLoadClientHandler {
public:
    // aConn got a positive answer (aLine is its tagged line) and works now;
    // the handler may still fail it. The stream after the answer follows.
    virtual void OnLoggedIn(TLoadConn& aConn, std::string_view aLine) = 0;
    // True when OnMessage needs the bytes of aConn's message of aType.
    virtual bool WantsBytes(const TLoadConn& aConn, std::uint8_t aType) const = 0;
    // One whole message of aConn's stream, as TServerStreamSink hands it on.
    virtual void OnMessage(TLoadConn& aConn, std::uint8_t aType, std::size_t aSize,
                           std::string_view aBytes) = 0;
    // aConn has failed and is already closed; records the failure.
    virtual void OnFailed(TLoadConn& aConn, const std::string& aWhy) = 0;

protected:
    ~TLoadClientHandler() = default;
};

class TLoadClients {
public:
    // aPeer names the other side in "closed by the <aPeer>".
    TLoadClients(TLoadClientHandler& aHandler, int aPort, std::string aPeer);
    TLoadClients(const TLoadClients&) = delete;
    TLoadClients& operator=(const TLoadClients&) = delete;

    bool IsOpen() const { return f_Epoll.IsOpen(); }
    // Takes aConn on as the next connection (its Tag is set); it must live
    // as long as this object is used.
    void Add(TLoadConn& aConn);

    // Opens the next connections in order while fewer than aWindow are
    // connecting or waiting for their answer, and fewer than aLimit have
    // been opened.
    void OpenMore(std::size_t aLimit, int aWindow);
    // Waits at most aWaitMs for readiness and handles every ready socket.
    void Poll(int aWaitMs);
    // Poll() until the next timed action at aWakeNs (rounded up to whole
    // milliseconds), at most 100 ms; aNow is the current RelayNowNs().
    void PollUntil(std::int64_t aNow, std::int64_t aWakeNs);
    // RelayNowNs() right after the read whose messages are being handled.
    std::int64_t ReadNs() const { return f_ReadNs; }

    // Sends at once what the socket takes and keeps the rest for later.
    void Send(TLoadConn& aConn, const char* aData, std::size_t aLen);
    // Closes aConn and reports the failure to the handler.
    void Fail(TLoadConn& aConn, const std::string& aWhy);
    // Closes every connection.
    void CloseAll();
    // Closes aConn without a failure: the client logs out. Reconnect()
    // logs it in again later.
    void Disconnect(TLoadConn& aConn);
    // Sends "P" to every working client whose keep-alive is due at aNow.
    void SendKeepAlives(std::int64_t aNow);
    // Closes a working aConn without a failure and opens it again at once,
    // so that the same client logs out and in again. False (the failure
    // reported) when the new connect could not be started.
    bool Reconnect(TLoadConn& aConn);

private:
    bool Open(TLoadConn& aConn);
    void OnEvent(TLoadConn& aConn, std::uint32_t aEvents);
    void OnConnected(TLoadConn& aConn);
    void OnReadable(TLoadConn& aConn);
    void OnAnswerBytes(TLoadConn& aConn, const std::uint8_t* aData, std::size_t aLen);
    void OnStreamBytes(TLoadConn& aConn, const std::uint8_t* aData, std::size_t aLen);
    void Flush(TLoadConn& aConn);
    void Close(TLoadConn& aConn);

    TLoadClientHandler& f_Handler;
    const std::string f_Port;
    const std::string f_Peer;
    TRelayEpoll f_Epoll;
    std::vector<TLoadConn*> f_Conns; // by tag
    std::size_t f_NextToOpen = 0;
    int f_InFlight = 0; // connecting or waiting for the answer
    std::int64_t f_ReadNs = 0;
};

} // namespace plx::bench
