// The load generator of the relay benchmark: speakers and listeners on
// loopback connections to one relay (the daemon or the minimal relay),
// driven by one thread through one epoll set with non-blocking sockets.
//
// Each network gets listeners and one speaker. Every client logs in with a
// connect string asking for no client list (CEF 1), keeps alive with "P",
// and the speakers take the floor ("TX0", approval 0x01) and send "TX1"
// long frames at the real rate of five per second. Each payload carries a
// send time and a sequence number, so that every listener measures the
// latency of each frame and counts what was lost, reordered, duplicated or
// came from another network. Every phase has a deadline.
//
// Owned and driven by one thread; the sockets close when it goes away.
#pragma once

#include "load_clients.h"
#include "relay_stream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plx::bench {

// What a run is made of.
struct TRelayLoadPlan {
    int Port = 0;
    std::vector<std::string> Networks; // one speaker each
    int ListenersPerNetwork = 0;
    int Frames = 50; // measured frames per speaker
};

// What the listeners saw of the measured frames.
struct TRelayLoadFigures {
    std::int64_t Expected = 0;  // listeners x frames
    std::int64_t Delivered = 0; // distinct measured frames received
    std::int64_t Lost = 0;      // expected but never received
    std::int64_t Reordered = 0; // received after a later frame of the same speaker
    std::int64_t Duplicated = 0;
    std::int64_t Foreign = 0;              // carrying another network, or a sequence out of range
    std::int64_t Silence = 0;              // long frames without the benchmark marker
    std::int64_t Failed = 0;               // connections that ended or broke during the run
    std::vector<std::int64_t> LatenciesNs; // one per received measured frame
};

class TRelayLoad final : private TLoadClientHandler {
public:
    explicit TRelayLoad(TRelayLoadPlan aPlan);
    ~TRelayLoad();
    TRelayLoad(const TRelayLoad&) = delete;
    TRelayLoad& operator=(const TRelayLoad&) = delete;

    // Connects and logs in every listener, then every speaker, with at most
    // a bounded number of handshakes in flight. False with a message when a
    // client was refused or dropped, or the deadline passed.
    bool LoginAll(std::int64_t aDeadlineNs, std::string& aError);
    // Every speaker asks for the floor (repeating "TX0" each second) until
    // it has the approval. False with a message on the deadline.
    bool TakeFloor(std::int64_t aDeadlineNs, std::string& aError);
    // The speakers send warm-up frames at the real rate until every listener
    // has received one from its speaker. False with a message on the
    // deadline.
    bool WarmUp(std::int64_t aDeadlineNs, std::string& aError);
    // Sends the measured frames at the real rate, then waits until every
    // listener has them all or aDrainNs has passed since the last send.
    void Speak(std::int64_t aDrainNs);
    // Releases the floor ("RX0") and closes every connection.
    void Finish();

    TRelayLoadFigures Figures() const;

private:
    struct TConn;

    // Runs the event loop until aDone() holds or the deadline passes; false
    // on the deadline. aTick runs on every round with the current time.
    template <typename TDone, typename TTick>
    bool Pump(std::int64_t aDeadlineNs, TDone aDone, TTick aTick);
    void OnLoggedIn(TLoadConn& aConn, std::string_view aLine) override;
    bool WantsBytes(const TLoadConn& aConn, std::uint8_t aType) const override;
    void OnMessage(TLoadConn& aConn, std::uint8_t aType, std::size_t aSize,
                   std::string_view aBytes) override;
    void OnFailed(TLoadConn& aConn, const std::string& aWhy) override;
    void OnLongFrame(TConn& aConn, const std::uint8_t* aPayload);
    void KeepAlive(std::int64_t aNow);
    // Asks the current round of Pump() to wake no later than aNs.
    void WakeBy(std::int64_t aNs);
    // Sends the frames that are due; false once every speaker sent aLimit.
    bool SendDueFrames(std::int64_t aNow, TRelayPhase aPhase, std::uint32_t aLimit);
    void ScheduleFrames(std::int64_t aStartNs);
    std::string FailureSummary() const;

    TRelayLoadPlan f_Plan;
    std::vector<std::unique_ptr<TConn>> f_Conns; // by tag: listeners first, then speakers
    TLoadClients f_Clients;
    std::vector<TConn*> f_Speakers;
    std::size_t f_Listeners = 0;
    int f_LoggedIn = 0;
    int f_Approved = 0;
    int f_Warm = 0;           // listeners that received a warm-up frame
    int f_Complete = 0;       // listeners that received every measured frame
    bool f_Measuring = false; // from the first measured frame on
    std::int64_t f_NextKeepAliveSweepNs = 0;
    std::int64_t f_WakeNs = 0; // the earliest timed action of this round
    TRelayLoadFigures f_Figures;
    std::vector<std::string> f_FailureTexts; // the first few
};

} // namespace plx::bench
