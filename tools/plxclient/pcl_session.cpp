// The socket loop of plxclient.
#include "pcl_session.h"

#include "pcl_engine.h"
#include "pcl_report.h"
#include "platform/sockets.h"

namespace plx {

namespace {

// Unsent bytes beyond this mean the server stopped reading.
constexpr std::size_t kMaxUnsent = 256 * 1024;
// Time given to queued bytes (a release, a last frame) after the engine ends.
constexpr TTick32 kFinalFlushMs = 2000;

// Tries each address until one connects within the remaining time.
int ConnectAny(const std::vector<std::string>& aAddresses, int aPort, TTick32 aTimeoutMs,
               TTcpSocket& aOut, std::string& aError) {
    // The deadline is shared by all addresses because start is read once; with a 5000 ms timeout
    // and 3000 ms spent on the first address, the second gets 2000 ms, and if the time is already
    // gone it polls with 0.
    const TTick32 start = plxGetTick32();
    for (const auto& address : aAddresses) {
        TSocketHandle h = sockets::kNoSocket;
        // The addresses come back numeric from PLXResolveHost, so a colon marks an IPv6 literal
        // and anything else is taken as IPv4.
        const TSockFamily fam = address.find(':') != std::string::npos ? sfam_IPv6 : sfam_IPv4;
        int rc = sockets::CreateTcp(fam, h);
        // The handle is wrapped before any result is checked, so the same object is the one moved
        // into aOut on success.
        TTcpSocket sock(h);
        if (rc == 0) {
            rc = sockets::SetNonBlocking(h, true);
        }
        if (rc == 0) {
            sockets::SetNoDelay(h, true);
            rc = sockets::Connect(h, address, std::to_string(aPort));
        }
        // A non-blocking connect normally reports in-progress; writability within the remaining
        // time then means the attempt has finished, successfully or not.
        if (rc != 0 && sockets::IsInProgress(rc)) {
            const TTick32 gone = TickElapsed(plxGetTick32(), start);
            sockets::TSockPollEntry entry{h, sockets::spoll_Out, 0};
            int ready = 0;
            rc = sockets::Poll(&entry, 1, gone >= aTimeoutMs ? 0 : aTimeoutMs - gone, ready);
            // A timeout returns at once and leaves any later addresses untried, unlike a refused
            // connection, which moves on to the next address.
            if (rc == 0 && ready == 0) {
                aError =
                    "connection to " + address + " port " + std::to_string(aPort) + " timed out";
                return pce_TimedOut;
            }
            // Writability alone does not mean success; the socket's pending error holds the real
            // outcome, and zero means connected.
            int pending = 0;
            if (rc == 0) {
                rc = sockets::PendingError(h, pending);
            }
            if (rc == 0) {
                rc = pending;
            }
        }
        if (rc == 0) {
            aOut = std::move(sock);
            return pce_OK;
        }
        // Each failed address overwrites aError, so only the last address's reason reaches the
        // caller.
        aError = "cannot connect to " + address + " port " + std::to_string(aPort) + ": " +
                 sockets::ErrorDescription(rc);
    }
    return pce_ConnectFailed;
}

// Sends what it can of aPending; false on a send error.
bool FlushSome(TSocketHandle aSocket, std::string& aPending, std::string& aError) {
    // Send may take only part of the buffer; the sent prefix is erased and the loop retries until
    // the socket would block.
    while (!aPending.empty()) {
        std::size_t sent = 0;
        const int rc = sockets::Send(aSocket, aPending.data(), aPending.size(), sent);
        if (rc != 0) {
            // A full send buffer is not an error; the rest stays in aPending for a later round.
            if (sockets::IsWouldBlock(rc)) {
                return true;
            }
            aError = "send failed: " + sockets::ErrorDescription(rc);
            return false;
        }
        aPending.erase(0, sent);
    }
    return true;
}

void ReportError(TPLXClientReport& aReport, const std::string& aText, int aCode) {
    TPLXReportEvent e;
    e.Kind = "error";
    e.Add("text", aText).AddNumber("exit_code", aCode);
    aReport.Report(e);
}

} // namespace

int PLXRunClientSession(const std::string& aHost, int aPort, TTick32 aConnectTimeoutMs,
                        TPLXClientEngine& aEngine, TPLXClientReport& aReport,
                        const std::atomic<bool>& aStop) {
    std::string error;
    const std::vector<std::string> addresses = PLXResolveHost(aHost, error);
    if (addresses.empty()) {
        ReportError(aReport, error, pce_ConnectFailed);
        return pce_ConnectFailed;
    }
    TTcpSocket sock;
    const int rc = ConnectAny(addresses, aPort, aConnectTimeoutMs, sock, error);
    if (rc != pce_OK) {
        ReportError(aReport, error, rc);
        return rc;
    }
    TPLXReportEvent connected;
    connected.Kind = "connected";
    connected.Add("host", aHost).AddNumber("port", aPort);
    aReport.Report(connected);

    // The loop gathers engine output, flushes, checks for the end, enforces the unsent limit,
    // handles stop, then waits, reads and ticks, in that order.
    aEngine.Start();
    std::string pending;
    TTick32 finishedAt = 0;
    bool finishing = false;
    while (true) {
        pending += aEngine.TakeOutput();
        // On a send error, an engine that had already finished keeps its own exit code.
        if (!FlushSome(sock.Handle(), pending, error)) {
            aEngine.OnClosed();
            return aEngine.Finished() ? aEngine.ExitCode() : pce_ConnectionLost;
        }
        if (aEngine.Finished()) {
            if (!finishing) {
                finishing = true;
                finishedAt = plxGetTick32();
            }
            // After the engine finishes, queued bytes get up to kFinalFlushMs; only then, or once
            // empty, is the write side shut down.
            if (pending.empty() || TickElapsed(plxGetTick32(), finishedAt) >= kFinalFlushMs) {
                sockets::ShutdownWrite(sock.Handle());
                return aEngine.ExitCode();
            }
        }
        if (pending.size() > kMaxUnsent) {
            ReportError(aReport, "the server does not read what the client sends",
                        pce_ConnectionLost);
            return pce_ConnectionLost;
        }
        // The continue skips the wait, so output queued by RequestStop is flushed in the next
        // round at once; once the engine reports Finished, this branch no longer runs.
        if (aStop.load() && !aEngine.Finished()) {
            aEngine.RequestStop();
            continue;
        }
        // While finishing, reading stops and write readiness is asked for only while bytes remain
        // unsent.
        sockets::TSockPollEntry entry{
            sock.Handle(),
            static_cast<std::uint16_t>((finishing ? 0 : sockets::spoll_In) |
                                       (pending.empty() ? 0 : sockets::spoll_Out)),
            0};
        int ready = 0;
        // While finishing, the 20 ms wait keeps the flush deadline checked often; otherwise the
        // engine decides how long to sleep.
        sockets::Poll(&entry, 1, finishing ? 20 : aEngine.NextWakeMs(), ready);
        // Hang-up and error events also lead to a Recv, which then reports the end or the failure.
        if (!finishing && (entry.REvents & (sockets::spoll_In | sockets::spoll_Hup |
                                            sockets::spoll_Err | sockets::spoll_RdHup)) != 0) {
            char buf[8192];
            std::size_t got = 0;
            const int r = sockets::Recv(sock.Handle(), buf, sizeof buf, got);
            if (r == 0 && got > 0) {
                aEngine.OnReceived(std::string_view(buf, got));
            } else if (r == 0 || !sockets::IsWouldBlock(r)) {
                aEngine.OnClosed();
            }
        }
        // The engine ticks every round, whether or not the wait saw any event.
        aEngine.OnTick();
    }
}

} // namespace plx
