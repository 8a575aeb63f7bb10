// The load generator of the soak: N clients spread over several networks of
// one daemon, driven by one thread through one epoll set (TLoadClients).
//
// In every network the first members are stable: they log in once and stay.
// The others churn: in turn, a share of them per second logs out and in
// again. Stable members take the floor in turns ("TX0", approval, a fixed
// number of long frames at a set pace, "RX0"), and members send text
// messages to their network ("TM:" to all). Each stable member checks what
// it is sent: every frame of every transmission of its network (its own
// excepted) once and in order, and every text message sent to its network
// once, in the order of each sender. Every login of a churning client must
// be answered and must succeed again in time (a client refused as a
// duplicate while its old session is still closing tries again a second
// later). Every wait has a deadline.
//
// Owned and driven by one thread; the sockets close when it goes away.
#pragma once

#include "load_clients.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plx::bench {

struct TSoakPlan {
    int Port = 0;
    std::vector<std::string> Networks;
    int Clients = 0;            // spread over the networks in turn
    int StablePerNetwork = 0;   // the first members of each network; at least 2
    int ChurnPercent = 5;       // of the churning clients, per second
    int ReloginMs = 1000;       // from a logout to the next login of the same client
    int TurnFrames = 15;        // long frames per transmission
    int FrameMs = 200;          // between two frames of a transmission (200: real pace)
    int MessagesPerMinute = 60; // text messages per network
};

// Running totals; the soak's table shows them at each sample.
struct TSoakFigures {
    int Online = 0;                   // clients logged in now
    std::int64_t Logins = 0;          // logins again after a logout
    std::int64_t Duplicates = 0;      // logins answered DUPL and tried again
    std::int64_t Turns = 0;           // transmissions started, all networks
    std::int64_t FramesSent = 0;      // long frames sent by the speakers
    std::int64_t FramesDelivered = 0; // frames taken in order by stable members
    std::int64_t MessagesSent = 0;
    std::int64_t MessagesDelivered = 0; // distinct messages received by stable members
    std::int64_t Silence = 0;           // long frames without the soak's marker (not a fault)
    // Faults: each fails the run.
    std::int64_t FramesLost = 0;    // skipped frames (a later one came first); the tail at the end
    std::int64_t FramesBehind = 0;  // received again or after a later one
    std::int64_t FramesForeign = 0; // another network's, a member's own, or never sent
    std::int64_t MessagesLost = 0;  // known at the end
    std::int64_t MessagesRepeated = 0;
    std::int64_t MessagesReordered = 0; // behind a later message of the same sender
    std::int64_t MessagesForeign = 0;
    std::int64_t Faults() const {
        return FramesLost + FramesBehind + FramesForeign + MessagesLost + MessagesRepeated +
               MessagesReordered + MessagesForeign;
    }
};

class TSoakLoad final : private TLoadClientHandler {
public:
    explicit TSoakLoad(TSoakPlan aPlan);
    ~TSoakLoad();
    TSoakLoad(const TSoakLoad&) = delete;
    TSoakLoad& operator=(const TSoakLoad&) = delete;

    // Logs every client in, at most a bounded number of handshakes in
    // flight. False with a message when a client was refused or dropped, or
    // the deadline passed.
    bool LoginAll(std::int64_t aDeadlineNs, std::string& aError);
    // In each network a stable member sends probe messages until every
    // stable member of the network has received one: from then on they are
    // visible members that are sent frames and messages. False with a
    // message on a failure or the deadline.
    bool WaitReady(std::int64_t aDeadlineNs, std::string& aError);
    // The soak: churn, transmissions and messages for aDurationNs. aSample
    // is called with the time since the start, first at 0; it returns when
    // it wants the next call (the time since the start), or a negative value
    // to stop the run. False with a message when a client failed or a
    // deadline passed (the run stops then); losses are only counted.
    bool Soak(std::int64_t aDurationNs, const std::function<std::int64_t(std::int64_t)>& aSample,
              std::string& aError);
    // Ends the soak: no more logouts, messages or transmissions; the current
    // transmissions are completed, logins in progress must succeed, and
    // every stable member must receive what is still due, within aDrainNs.
    // What was never received then is counted as lost. False with a message
    // on a failure.
    bool Drain(std::int64_t aDrainNs, std::string& aError);
    // Closes every connection.
    void Finish();

    // The totals so far, with the clients logged in now.
    TSoakFigures Figures() const;

private:
    struct TConn;
    struct TNet;
    struct TStable;

    // Runs rounds until aDone() holds, the deadline passes or a client
    // failed; aTick runs every round with the time. False on the deadline.
    template <typename TDone, typename TTick>
    bool Pump(std::int64_t aDeadlineNs, TDone aDone, TTick aTick);
    void WakeBy(std::int64_t aNs);
    void Sweep(std::int64_t aNow);
    void ChurnStep(std::int64_t aNow);
    void Relogins(std::int64_t aNow);
    void Talk(TNet& aNet, std::int64_t aNow, bool aStartTurns);
    void SendMessage(TNet& aNet, std::int64_t aNow, std::int64_t aIntervalNs);
    void SendProbes(std::int64_t aNow);
    bool DrainComplete() const;
    void CountTails();

    void OnLoggedIn(TLoadConn& aConn, std::string_view aLine) override;
    bool WantsBytes(const TLoadConn& aConn, std::uint8_t aType) const override;
    void OnMessage(TLoadConn& aConn, std::uint8_t aType, std::size_t aSize,
                   std::string_view aBytes) override;
    void OnFailed(TLoadConn& aConn, const std::string& aWhy) override;
    void OnFrame(TConn& aConn, std::string_view aFrame);
    void OnText(TConn& aConn, std::string_view aMessage);
    void Failure(const std::string& aWhy);

    // Frame numbers of a network: turn * TurnFrames + frame of the turn.
    std::int64_t NextDue(const TStable& aStable, std::int64_t aFrame) const;
    std::int64_t DueBetween(const TStable& aStable, std::int64_t aFrom, std::int64_t aTo) const;

    TSoakPlan f_Plan;
    std::vector<std::unique_ptr<TConn>> f_Conns; // by tag
    std::vector<std::unique_ptr<TNet>> f_Nets;
    std::vector<TConn*> f_Churners;
    TLoadClients f_Clients;
    std::size_t f_NextChurn = 0;
    double f_ChurnBudget = 0;
    std::int64_t f_NextChurnNs = 0;
    std::int64_t f_NextSweepNs = 0;
    std::int64_t f_WakeNs = 0;
    std::vector<std::pair<std::int64_t, TConn*>> f_Relogins; // when, who
    bool f_Churning = false;
    int f_Ready = 0; // stable members that received a probe
    std::string f_FirstError;
    TSoakFigures f_Figures;
};

} // namespace plx::bench
