// The fake system manager: one poll loop over the listener, the connection
// and a wake pipe.
#include "support/fake_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace plxtest {

TFakeManager::TFakeManager(int aPort) : f_Port(aPort) {
    f_Policy = ApproveAll();
    // When pipe2 fails both wake ends stay -1. Writes to them then fail quietly and poll ignores
    // the negative descriptor, so the loop notices changes only at its 200 ms poll timeout.
    if (pipe2(f_Wake, O_CLOEXEC | O_NONBLOCK) != 0)
        f_Wake[0] = f_Wake[1] = -1;
    // Listen runs before the thread starts, so Port() already holds the bound port when the
    // constructor returns. A failed bind leaves f_Listener at -1, and nothing is ever accepted.
    Listen();
    f_Thread = std::thread([this] { Run(); });
}

TFakeManager::~TFakeManager() {
    {
        std::lock_guard<std::mutex> lock(f_Lock);
        // f_Stop is set under the lock and the wake byte that follows makes poll return at once,
        // so join does not sit out the 200 ms poll timeout.
        f_Stop = true;
    }
    (void)!write(f_Wake[1], "x", 1);
    f_Thread.join();
    // Once the thread is joined, no other thread touches the descriptors. The lock is still taken
    // because CloseLocked expects it and notifies waiters.
    std::lock_guard<std::mutex> lock(f_Lock);
    CloseLocked();
    if (f_Listener >= 0)
        close(f_Listener);
    close(f_Wake[0]);
    close(f_Wake[1]);
}

bool TFakeManager::Listen() {
    std::lock_guard<std::mutex> lock(f_Lock);
    if (f_Listener >= 0)
        return true;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets a Listen that follows StopListening bind the same port again while old
    // connections on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(f_Port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    // With aPort 0 the kernel picks a free port, and getsockname reads it back. Later calls to
    // Listen then reuse that number: port 0 becomes, say, 41234, and StopListening followed by
    // Listen binds 41234 again.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    f_Port = ntohs(addr.sin_port);
    f_Listener = fd;
    (void)!write(f_Wake[1], "x", 1);
    return true;
}

void TFakeManager::StopListening() {
    std::lock_guard<std::mutex> lock(f_Lock);
    CloseLocked();
    if (f_Listener >= 0)
        close(f_Listener);
    f_Listener = -1;
    (void)!write(f_Wake[1], "x", 1);
}

void TFakeManager::SetLoginAnswer(std::string aLine) {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_LoginAnswer = std::move(aLine);
}

void TFakeManager::SetAck(std::string aLine) {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Ack = std::move(aLine);
}

void TFakeManager::SetPong(bool aOn) {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Pong = aOn;
}

void TFakeManager::SetAnswerPolicy(TAnswerPolicy aPolicy) {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Policy = std::move(aPolicy);
}

TFakeManager::TAnswerPolicy TFakeManager::ApproveAll() {
    // Copies of the returned policy share this counter, so approvals are numbered M-1, M-2, …
    // across them. Each new ApproveAll call starts again at 1.
    auto counter = std::make_shared<int>(0);
    return [counter](const std::string&) -> std::optional<std::string> {
        return "<ID>M-" + std::to_string(++*counter) + "</ID>";
    };
}

TFakeManager::TAnswerPolicy TFakeManager::AnswerAll(std::string aLine) {
    return [aLine](const std::string&) -> std::optional<std::string> { return aLine; };
}

TFakeManager::TAnswerPolicy TFakeManager::Hold() {
    return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

void TFakeManager::Send(const std::string& aBytes) {
    std::lock_guard<std::mutex> lock(f_Lock);
    SendLocked(aBytes);
}

void TFakeManager::SendLocked(const std::string& aBytes) {
    std::size_t off = 0;
    // Sends until every byte is out and stops silently on an error, on a zero return or when there
    // is no connection. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
    while (f_Conn >= 0 && off < aBytes.size()) {
        const ssize_t n = send(f_Conn, aBytes.data() + off, aBytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

void TFakeManager::CloseConnection() {
    std::lock_guard<std::mutex> lock(f_Lock);
    CloseLocked();
    (void)!write(f_Wake[1], "x", 1);
}

void TFakeManager::CloseLocked() {
    if (f_Conn >= 0)
        close(f_Conn);
    f_Conn = -1;
    // Dropping f_Input discards a partial line, so it is never joined with the first bytes of the
    // next connection.
    f_Input.clear();
    // Wakes WaitFor callers so predicates such as Connected() are checked at once.
    f_Changed.notify_all();
}

std::vector<std::string> TFakeManager::Lines() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Lines;
}

std::vector<std::string> TFakeManager::LinesStartingWith(const std::string& aPrefix) const {
    std::lock_guard<std::mutex> lock(f_Lock);
    std::vector<std::string> out;
    for (const auto& l : f_Lines)
        if (l.rfind(aPrefix, 0) == 0)
            out.push_back(l);
    return out;
}

std::size_t TFakeManager::CountPrefixLocked(const std::string& aPrefix) const {
    std::size_t n = 0;
    for (const auto& l : f_Lines)
        n += l.rfind(aPrefix, 0) == 0 ? 1 : 0;
    return n;
}

std::vector<std::string> TFakeManager::PeerAddresses() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Peers;
}

int TFakeManager::Connections() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Connections;
}

bool TFakeManager::Connected() const {
    std::lock_guard<std::mutex> lock(f_Lock);
    return f_Conn >= 0;
}

bool TFakeManager::WaitFor(const std::function<bool()>& aPredicate,
                           std::chrono::milliseconds aDeadline) {
    const auto until = std::chrono::steady_clock::now() + aDeadline;
    // The predicate is called without f_Lock held, because WaitForLines' predicate takes the lock
    // itself. A last check after the deadline catches a change that came during the final wait.
    while (std::chrono::steady_clock::now() < until) {
        if (aPredicate())
            return true;
        std::unique_lock<std::mutex> lock(f_Lock);
        // The 20 ms cap bounds the delay when a notification fires between the predicate check and
        // this wait, and rechecks state that changes without notifying.
        f_Changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return aPredicate();
}

bool TFakeManager::WaitForLines(const std::string& aPrefix, std::size_t aCount,
                                std::chrono::milliseconds aDeadline) {
    return WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(f_Lock);
            return CountPrefixLocked(aPrefix) >= aCount;
        },
        aDeadline);
}

void TFakeManager::Run() {
    for (;;) {
        // poll ignores entries whose descriptor is -1, so a missing listener or connection simply
        // never reports.
        pollfd fds[3] = {{f_Wake[0], POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(f_Lock);
            if (f_Stop)
                return;
            // The descriptors are copied under the lock but used after it is released. Code that
            // changes them writes the wake byte, so the loop starts over with fresh values.
            fds[1].fd = f_Listener;
            fds[2].fd = f_Conn;
        }
        // The timeout lets f_Stop be rechecked even when no wake byte arrives.
        if (poll(fds, 3, 200) <= 0)
            continue;
        if (fds[0].revents) {
            char buf[64];
            // The read end is non-blocking, so this drains every queued wake byte and the pipe
            // does not stay readable.
            while (read(f_Wake[0], buf, sizeof buf) > 0) {
            }
            continue; // the descriptors may have changed
        }
        if (fds[1].revents)
            Accept();
        if (fds[2].revents)
            ReadConnection();
    }
}

void TFakeManager::Accept() {
    std::lock_guard<std::mutex> lock(f_Lock);
    // StopListening may have closed the listener between poll and this point.
    if (f_Listener < 0)
        return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(f_Listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    f_Peers.emplace_back(text);
    // The peer is recorded first, then the old connection is closed and replaced.
    CloseLocked(); // one manager connection at a time: the newest wins
    f_Conn = fd;
    // A new connection starts with no pending login acknowledgement.
    f_AckPending = false;
    ++f_Connections;
    f_Changed.notify_all();
}

void TFakeManager::ReadConnection() {
    std::unique_lock<std::mutex> lock(f_Lock);
    if (f_Conn < 0)
        return;
    char buf[4096];
    // MSG_DONTWAIT keeps the thread from blocking while it holds the lock if readiness was stale.
    const ssize_t n = recv(f_Conn, buf, sizeof buf, MSG_DONTWAIT);
    // Zero bytes means the peer closed; any error other than EAGAIN or EINTR also drops the
    // connection.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseLocked();
        return;
    }
    if (n < 0)
        return;
    f_Input.append(buf, static_cast<std::size_t>(n));
    std::size_t lf;
    // Each complete line is taken out; a tail without '\n' waits in f_Input for more bytes. For
    // example, "SC:a\r\nP\r\nCC" yields "SC:a" and "P" and keeps "CC".
    while ((lf = f_Input.find('\n')) != std::string::npos) {
        std::string line = f_Input.substr(0, lf);
        f_Input.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The line is recorded before it is answered, so tests see it whatever the answer does.
        f_Lines.push_back(line);
        OnLine(line);
        if (f_Conn < 0)
            break;
    }
    f_Changed.notify_all();
}

void TFakeManager::OnLine(const std::string& aLine) {
    if (aLine.rfind("SC:", 0) == 0) {
        // A login marks the next "P" as the one to acknowledge with f_Ack instead of a pong.
        f_AckPending = true;
        if (!f_LoginAnswer.empty())
            SendLocked(f_LoginAnswer + "\r\n");
        return;
    }
    if (aLine == "P") {
        // The first ping after a login takes f_Ack and later pings take "F" while f_Pong is on.
        // With the defaults both are "F".
        if (f_AckPending) {
            f_AckPending = false;
            if (!f_Ack.empty())
                SendLocked(f_Ack + "\r\n");
        } else if (f_Pong) {
            SendLocked("F\r\n");
        }
        return;
    }
    if (aLine.rfind("CC:", 0) == 0 && f_Policy) {
        // The policy runs with f_Lock held, so it must not call members of this manager that take
        // the lock.
        const std::optional<std::string> answer = f_Policy(aLine);
        // A nullopt answer sends nothing, which leaves the test to Send its own answer later.
        if (answer)
            SendLocked(*answer + "\r\n");
    }
}

} // namespace plxtest
