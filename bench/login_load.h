// The load generator of the login benchmark: N clients log in to one
// network of the daemon over loopback, driven by one thread through one
// epoll set with non-blocking sockets, with a bounded number of handshakes
// in flight. Each client sends "CT:" and its connect string, reads the
// two-line answer (taking its client ID from it), sends "RX0" and then "P"
// every 3 s, and reads its stream until a client list carries its own
// record: from then on it is a visible member. Every byte of every list
// message is counted by message type, also after the client is visible.
//
// Owned and driven by one thread; the sockets close when it goes away.
#pragma once

#include "load_clients.h"
#include "server_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plx::bench {

// The client-list form the clients ask for in their connect strings.
enum TLoginListMode : std::uint8_t {
    llm_Full = 0, // version-0 full lists (0x03), no extension flags
    llm_Diff = 3, // UTF-8 with difference lists: CEF 11, a full 0x83 list as a newbie, then 0x84
};

struct TLoginPlan {
    int Port = 0;
    int Clients = 0;
    TLoginListMode Mode = llm_Full;
    int Window = 256; // handshakes in flight at most
    int Rate = 0;     // connects started per second at most; 0: as fast as the window allows
    std::string Network;
};

// Bytes and messages of one list type received by all clients together.
struct TLoginListCount {
    std::uint64_t Bytes = 0;
    std::uint64_t Messages = 0;
};

struct TLoginFigures {
    int LoggedIn = 0;             // positive answers
    int Visible = 0;              // clients that found their own record
    std::int64_t FirstOpenNs = 0; // before the first connect
    std::int64_t AllVisibleNs = 0;
    TLoginListCount ListV0;     // 0x03
    TLoginListCount ListV1Full; // 0x83
    TLoginListCount ListV1Diff; // 0x84
    TLoginListCount CountList;  // 0x82
    std::uint64_t OtherBytes = 0;
};

class TLoginLoad final : private TLoadClientHandler {
public:
    explicit TLoginLoad(TLoginPlan aPlan);
    ~TLoginLoad();
    TLoginLoad(const TLoginLoad&) = delete;
    TLoginLoad& operator=(const TLoginLoad&) = delete;

    // Logs every client in and waits until each is visible. False with a
    // message when a client was refused or dropped, or the deadline passed.
    bool Run(std::int64_t aDeadlineNs, std::string& aError);
    // Churn after Run: every second the next aPerSecond clients (in turn)
    // log out and in again, for aDurationNs; aSample is called about every
    // aSampleNs with the seconds since the start. False with a message when
    // a client failed.
    template <class TSample>
    bool Churn(std::int64_t aDurationNs, int aPerSecond, std::int64_t aSampleNs, TSample aSample,
               std::string& aError);
    // Reads what is still arriving for aQuietNs (keeping the counts), then
    // closes every connection.
    void Finish(std::int64_t aQuietNs);

    const TLoginFigures& Figures() const { return f_Figures; }

private:
    struct TConn;
    // Reconnects the next aCount clients in turn.
    void ReconnectNext(int aCount);
    std::size_t f_NextChurn = 0;
    bool f_Churning = false;
    // Clients the daemon refused as duplicates while their old session was
    // still being closed; they try again at the next churn step.
    std::vector<std::size_t> f_Retry;

    void OpenMore();
    void KeepAlive(std::int64_t aNow);
    void OnLoggedIn(TLoadConn& aConn, std::string_view aLine) override;
    bool WantsBytes(const TLoadConn& aConn, std::uint8_t aType) const override;
    void OnMessage(TLoadConn& aConn, std::uint8_t aType, std::size_t aSize,
                   std::string_view aBytes) override;
    void OnFailed(TLoadConn& aConn, const std::string& aWhy) override;
    std::string ConnectString(int aIndex) const;
    std::string OwnRecordMark(const std::string& aId) const;

    TLoginPlan f_Plan;
    std::vector<std::unique_ptr<TConn>> f_Conns; // by tag
    TLoadClients f_Clients;
    std::string f_FirstError;
    TLoginFigures f_Figures;
};

template <class TSample>
bool TLoginLoad::Churn(std::int64_t aDurationNs, int aPerSecond, std::int64_t aSampleNs,
                       TSample aSample, std::string& aError) {
    const std::int64_t start = RelayNowNs();
    f_Churning = true;
    std::int64_t nextChurn = start;
    std::int64_t nextSample = start;
    while (f_FirstError.empty()) {
        const std::int64_t now = RelayNowNs();
        if (now >= nextSample) {
            aSample(static_cast<double>(now - start) / 1e9);
            nextSample += aSampleNs;
        }
        if (now - start >= aDurationNs) {
            return true;
        }
        if (now >= nextChurn) {
            ReconnectNext(aPerSecond);
            nextChurn += 1000LL * 1000000;
        }
        f_Clients.Poll(20);
        KeepAlive(RelayNowNs());
    }
    aError = f_FirstError;
    return false;
}

} // namespace plx::bench
