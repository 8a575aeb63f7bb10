// The load generators' client connections: open, connect, write, read, fail.
#include "load_clients.h"

#include "handshake.h"

#include <algorithm>
#include <utility>

namespace plx::bench {

namespace {

// At most this many ready sockets are handled per Poll; since the set is level-triggered, any
// further ready sockets are reported again by the next wait.
constexpr int kMaxEvents = 512;
// Once the answer grows past this many bytes without being complete, the connection fails instead
// of buffering without end.
constexpr std::size_t kMaxAnswer = 8192;

// These are the two states counted in f_InFlight. Fail and Disconnect test this before Close sets
// lcs_Closed, so each connection leaves the count exactly once.
bool IsInFlight(const TLoadConn& aConn) {
    return aConn.State == lcs_Connecting || aConn.State == lcs_Answer;
}

// Hands the messages of one connection's stream on to the handler.
class TConnSink final : public TServerStreamSink {
public:
    // Built on the stack for a single Feed call in OnStreamBytes; it holds only references.
    TConnSink(TLoadClientHandler& aHandler, TLoadConn& aConn)
        : f_Handler(aHandler), f_Conn(aConn) {}
    bool WantsBytes(std::uint8_t aType) const override {
        return f_Handler.WantsBytes(f_Conn, aType);
    }
    void OnMessage(std::uint8_t aType, std::size_t aSize, std::string_view aBytes) override {
        f_Handler.OnMessage(f_Conn, aType, aSize, aBytes);
    }

private:
    TLoadClientHandler& f_Handler;
    TLoadConn& f_Conn;
};

} // namespace

TLoadClients::TLoadClients(TLoadClientHandler& aHandler, int aPort, std::string aPeer)
    : f_Handler(aHandler), f_Port(std::to_string(aPort)), f_Peer(std::move(aPeer)) {}

void TLoadClients::Add(TLoadConn& aConn) {
    // Tag is the index into f_Conns, so Poll maps an epoll event straight back to its connection.
    aConn.Tag = f_Conns.size();
    f_Conns.push_back(&aConn);
}

void TLoadClients::OpenMore(std::size_t aLimit, int aWindow) {
    // f_NextToOpen only grows, so OpenMore opens each connection at most once. A failed Open does
    // not count against the window, and the loop moves on to the next connection. For example,
    // with a window of 256 and 10 in flight, up to 246 more are opened.
    const std::size_t limit = std::min(aLimit, f_Conns.size());
    while (f_InFlight < aWindow && f_NextToOpen < limit) {
        if (Open(*f_Conns[f_NextToOpen++])) {
            ++f_InFlight;
        }
    }
}

bool TLoadClients::Open(TLoadConn& aConn) {
    // Each step runs only if the one before succeeded, so the error reported is the first one.
    int err = sockets::CreateTcp(sfam_IPv4, aConn.Fd);
    if (err == 0) {
        err = sockets::SetNonBlocking(aConn.Fd, true);
    }
    if (err == 0) {
        sockets::SetNoDelay(aConn.Fd, true);
        err = sockets::Connect(aConn.Fd, "127.0.0.1", f_Port);
        // A non-blocking connect normally reports that it is in progress; this counts as success,
        // and completion later shows up as writability.
        if (sockets::IsInProgress(err)) {
            err = 0;
        }
    }
    if (err == 0) {
        // Only writability is watched at first, because it signals that the connect finished;
        // OnConnected then switches the watch to readability.
        err = f_Epoll.Add(aConn.Fd, rev_Out, aConn.Tag);
    }
    if (err != 0) {
        Fail(aConn, "connect: " + sockets::ErrorText(err));
        return false;
    }
    aConn.State = lcs_Connecting;
    return true;
}

void TLoadClients::Poll(int aWaitMs) {
    TRelayEvent events[kMaxEvents];
    const int n = f_Epoll.Wait(events, kMaxEvents, aWaitMs);
    for (int i = 0; i < n; ++i) {
        OnEvent(*f_Conns[events[i].Tag], events[i].Events);
    }
}

void TLoadClients::PollUntil(std::int64_t aNow, std::int64_t aWakeNs) {
    // Rounds up to whole milliseconds so the wait does not end just short of aWakeNs: 2.3 ms ahead
    // gives 3 ms. A wake time already past gives 0, and anything over 100 ms is capped at 100.
    Poll(static_cast<int>(std::clamp<std::int64_t>((aWakeNs - aNow + kMs - 1) / kMs, 0, 100)));
}

void TLoadClients::OnEvent(TLoadConn& aConn, std::uint32_t aEvents) {
    // A connection closed by an earlier event in the same batch can still have an event in the
    // array; that event is skipped.
    if (aConn.Fd == sockets::kNoSocket) {
        return;
    }
    // While connecting, any event, including an error, goes to OnConnected, which reads the
    // socket's pending error.
    if (aConn.State == lcs_Connecting) {
        OnConnected(aConn);
        return;
    }
    if (aEvents & rev_Out) {
        Flush(aConn);
    }
    if (aEvents & (rev_In | rev_Error)) {
        OnReadable(aConn);
    }
}

void TLoadClients::OnConnected(TLoadConn& aConn) {
    int pending = 0;
    const int err = sockets::PendingError(aConn.Fd, pending);
    if (err != 0 || pending != 0) {
        Fail(aConn, "connect: " + sockets::ErrorText(err != 0 ? err : pending));
        return;
    }
    aConn.State = lcs_Answer;
    f_Epoll.Modify(aConn.Fd, rev_In, aConn.Tag);
    // The connect string goes through Send, so whatever the socket does not take is buffered and
    // writability is watched.
    Send(aConn, aConn.ConnectString.data(), aConn.ConnectString.size());
}

// Reads until the socket is empty, so that a long list is taken at once;
// each read is stamped with its own time.
void TLoadClients::OnReadable(TLoadConn& aConn) {
    for (;;) {
        std::uint8_t buf[65536];
        std::size_t got = 0;
        const int err = sockets::Recv(aConn.Fd, buf, sizeof buf, got);
        // Set before the bytes are handed on, so handlers reading ReadNs() see the time of the
        // read they are processing.
        f_ReadNs = RelayNowNs();
        if (err != 0 && sockets::IsWouldBlock(err)) {
            return;
        }
        if (err != 0) {
            Fail(aConn, "read: " + sockets::ErrorText(err));
            return;
        }
        // Zero bytes means the peer closed the connection; the message says whether the answer had
        // arrived yet.
        if (got == 0) {
            Fail(aConn, aConn.State == lcs_Answer ? "closed before the answer"
                                                  : "closed by the " + f_Peer);
            return;
        }
        if (aConn.State == lcs_Answer) {
            OnAnswerBytes(aConn, buf, got);
        } else {
            OnStreamBytes(aConn, buf, got);
        }
        // Stops once the connection has been closed or a read came back shorter than the buffer; a
        // full 65536-byte read loops to read again.
        if (aConn.Fd == sockets::kNoSocket || got < sizeof buf) {
            return;
        }
    }
}

// The answer is the version line and then the tagged line, which carries
// the access level; bytes after it are already the working stream.
void TLoadClients::OnAnswerBytes(TLoadConn& aConn, const std::uint8_t* aData, std::size_t aLen) {
    aConn.Answer.append(reinterpret_cast<const char*>(aData), aLen);
    std::string line;
    std::string rest;
    // Bytes keep accumulating in Answer until TakeAnswerLine reports a line; past kMaxAnswer the
    // connection fails.
    if (!TakeAnswerLine(aConn.Answer, line, rest)) {
        if (aConn.Answer.size() > kMaxAnswer) {
            Fail(aConn, "answer too long");
        }
        return;
    }
    const std::string_view level = TagValue(line, "AL");
    if (!IsPositiveAccessLevel(level)) {
        Fail(aConn, "refused with " + std::string(level));
        return;
    }
    aConn.State = lcs_Working;
    aConn.NextKeepAliveNs = RelayNowNs() + kLoadKeepAliveNs;
    // The connection leaves the in-flight window here, so OpenMore can start another handshake.
    // State is already lcs_Working, so a later Fail does not decrement again.
    --f_InFlight;
    f_Handler.OnLoggedIn(aConn, line);
    // OnLoggedIn may fail or disconnect the connection; in that case the remaining bytes are
    // dropped.
    if (aConn.State != lcs_Working) {
        return;
    }
    OnStreamBytes(aConn, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
}

void TLoadClients::OnStreamBytes(TLoadConn& aConn, const std::uint8_t* aData, std::size_t aLen) {
    TConnSink sink(f_Handler, aConn);
    if (!aConn.Reader.Feed(aData, aLen, sink)) {
        Fail(aConn, "stream: " + aConn.Reader.Error());
    }
}

void TLoadClients::Send(TLoadConn& aConn, const char* aData, std::size_t aLen) {
    if (aConn.Fd == sockets::kNoSocket) {
        return;
    }
    // While earlier bytes are still queued, new ones go behind them to keep the order, even if the
    // socket could take them now.
    if (!aConn.Out.empty()) {
        aConn.Out.append(aData, aLen);
        return;
    }
    std::size_t sent = 0;
    const int err = sockets::Send(aConn.Fd, aData, aLen, sent);
    if (err != 0 && !sockets::IsWouldBlock(err)) {
        Fail(aConn, "write: " + sockets::ErrorText(err));
        return;
    }
    if (sent == aLen) {
        return;
    }
    // On a partial send, the rest is queued and writability is added to the watch, so Flush runs
    // once the socket has room.
    aConn.Out.append(aData + sent, aLen - sent);
    aConn.WantOut = true;
    f_Epoll.Modify(aConn.Fd, rev_In | rev_Out, aConn.Tag);
}

void TLoadClients::Flush(TLoadConn& aConn) {
    if (aConn.Out.empty()) {
        return;
    }
    std::size_t sent = 0;
    const int err = sockets::Send(aConn.Fd, aConn.Out.data(), aConn.Out.size(), sent);
    if (err != 0 && !sockets::IsWouldBlock(err)) {
        Fail(aConn, "write: " + sockets::ErrorText(err));
        return;
    }
    aConn.Out.erase(0, sent);
    // Writability stays watched until Out is empty; after that only readability is watched, so
    // level-triggered writability does not wake every Poll.
    if (aConn.Out.empty() && aConn.WantOut) {
        aConn.WantOut = false;
        f_Epoll.Modify(aConn.Fd, rev_In, aConn.Tag);
    }
}

void TLoadClients::Fail(TLoadConn& aConn, const std::string& aWhy) {
    // Decrements before Close, because Close sets lcs_Closed and IsInFlight would then be false.
    if (IsInFlight(aConn)) {
        --f_InFlight;
    }
    Close(aConn);
    f_Handler.OnFailed(aConn, aWhy);
}

void TLoadClients::Disconnect(TLoadConn& aConn) {
    if (IsInFlight(aConn)) {
        --f_InFlight;
    }
    Close(aConn);
}

void TLoadClients::SendKeepAlives(std::int64_t aNow) {
    for (TLoadConn* c : f_Conns) {
        if (c->State == lcs_Working && aNow >= c->NextKeepAliveNs) {
            // The next keep-alive is scheduled from aNow rather than from the due time, so a late
            // call does not bring a burst of them.
            c->NextKeepAliveNs = aNow + kLoadKeepAliveNs;
            Send(*c, "P\r\n", 3);
        }
    }
}

// Resets everything tied to the old connection, including the stream reader, so the new login
// starts from scratch. A failed Open has already reported through Fail. The in-flight count is
// raised here because OpenMore is not involved.
bool TLoadClients::Reconnect(TLoadConn& aConn) {
    Disconnect(aConn);
    aConn.Answer.clear();
    aConn.Out.clear();
    aConn.WantOut = false;
    aConn.Reader = TServerStreamReader();
    if (!Open(aConn)) {
        return false;
    }
    ++f_InFlight;
    return true;
}

void TLoadClients::Close(TLoadConn& aConn) {
    if (aConn.Fd != sockets::kNoSocket) {
        f_Epoll.Remove(aConn.Fd);
        sockets::Close(aConn.Fd);
    }
    // The state becomes lcs_Closed even when there was no socket, so Close can be called again on
    // the same connection.
    aConn.State = lcs_Closed;
}

void TLoadClients::CloseAll() {
    for (TLoadConn* c : f_Conns) {
        Close(*c);
    }
}

} // namespace plx::bench
