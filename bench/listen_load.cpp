// Browser-less listeners; see listen_load.h.
#include "listen_load.h"

#include <poll.h>
#include <string_view>
#include <vector>

#include "platform/sockets.h"

namespace plx::bench {

void TListenLoad::Start(int aPort, const std::string& aPath, int aCount) {
    // The flag is reset before the thread starts, so an earlier Stop does not end the new run at
    // once; aPath is captured by value because the thread outlives the caller's string.
    f_Stop = false;
    f_Thread = std::thread([this, aPort, aPath, aCount] { Run(aPort, aPath, aCount); });
}

// Run checks the flag at least once per 100 ms poll timeout, so join returns soon after.
void TListenLoad::Stop() {
    f_Stop = true;
    if (f_Thread.joinable())
        f_Thread.join();
}

void TListenLoad::Run(int aPort, std::string aPath, int aCount) {
    struct TListener {
        TTcpSocket Socket;
        std::string Head; // the first bytes, until the status line is in
        bool Counted = false;
    };
    std::vector<TListener> listeners(static_cast<std::size_t>(aCount));
    const std::string request =
        "GET " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
    std::vector<pollfd> fds;
    for (TListener& l : listeners) {
        TSocketHandle fd = sockets::kNoSocket;
        // A listener whose connect fails keeps no socket and is never polled, so it is never
        // counted as answered.
        if (sockets::ConnectTcp("127.0.0.1", std::to_string(aPort), fd) != 0)
            continue;
        l.Socket = TTcpSocket(fd);
        std::size_t sent = 0;
        sockets::Send(fd, request.data(), request.size(), sent);
        fds.push_back({fd, POLLIN, 0});
    }
    std::vector<char> buf(64 * 1024);
    while (!f_Stop.load() && !fds.empty()) {
        // Timeouts and poll errors both just loop back, so f_Stop is checked again.
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        for (pollfd& p : fds) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            std::size_t got = 0;
            if (sockets::Recv(p.fd, buf.data(), buf.size(), got, sockets::TSockWait::sw_Never) !=
                    0 ||
                got == 0) {
                // poll ignores entries with a negative descriptor and reports no events for them.
                p.fd = -1; // ended: poll ignores it from now on
                continue;
            }
            // Every received byte counts here, including those after the status line.
            f_Bytes += got;
            for (TListener& l : listeners) {
                if (l.Socket.Handle() != p.fd || l.Counted)
                    continue;
                // Only up to 64 bytes of each read are kept, so a status line split across reads
                // is assembled here. Once 12 bytes are in, the listener is counted exactly once,
                // and as answered only when they read "HTTP/1.1 200".
                l.Head.append(buf.data(), std::min<std::size_t>(got, 64));
                if (l.Head.size() >= 12) {
                    l.Counted = true;
                    if (std::string_view(l.Head).substr(0, 12) == "HTTP/1.1 200")
                        ++f_Answered;
                }
            }
        }
    }
}

} // namespace plx::bench
