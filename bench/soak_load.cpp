// The soak's load generator: logins, churn, transmissions in turns, text
// messages, and the checks of what the stable members receive.
#include "soak_load.h"

#include "handshake.h"
#include "relay_stream.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace plx::bench {

namespace {

// OpenMore is handed this bound in every LoginAll round, which keeps the number of handshakes in
// flight limited while all clients log in.
constexpr int kMaxInFlight = 128;            // handshakes in flight while all log in
// Sweep does its work at most once per this interval. Rounds in between only lower the wake time
// to the next sweep.
constexpr std::int64_t kSweepNs = 250 * kMs; // keep-alives and deadlines
// ChurnStep adds budget once per step of this length. With 200 churning clients at 5 percent, that
// is ten logouts a second, so each step adds 1.0 to the budget.
constexpr std::int64_t kChurnStepNs = 100 * kMs;
constexpr std::int64_t kAskRepeatNs = 300 * kMs;   // "TX0" again until approved
constexpr std::int64_t kAskDeadlineNs = 10 * kSec; // approval of a talk request
constexpr std::int64_t kProbeRepeatNs = 300 * kMs;
constexpr std::int64_t kAnswerDeadlineNs = 15 * kSec;   // a login's answer
constexpr std::int64_t kReturnDeadlineNs = 20 * kSec;   // logged in again after a logout
constexpr std::int64_t kDuplicateRetryNs = 1 * kSec;    // after a DUPL answer
constexpr std::int64_t kQuietAfterMessageNs = 1 * kSec; // no logout right after a message

// The text of the soak's messages: a probe ("SOAK P <net>") or a counted
// message ("SOAK M <net> <sequence> <sender tag> <sender's count>").
const std::string_view kTextMark = "SOAK ";

// The decimal numbers of aText, separated by blanks.
bool ParseNumbers(std::string_view aText, std::int64_t* aOut, int aCount) {
    // Blanks are skipped before each number. Anything left after the last number, even a trailing
    // blank, makes the result false. With aCount 2, "3 7" gives true, "3 7 " gives false, and "3"
    // gives false because from_chars fails at the end.
    const char* at = aText.data();
    const char* end = aText.data() + aText.size();
    for (int i = 0; i < aCount; ++i) {
        while (at < end && *at == ' ') {
            ++at;
        }
        const auto r = std::from_chars(at, end, aOut[i]);
        if (r.ec != std::errc()) {
            return false;
        }
        at = r.ptr;
    }
    return at == end;
}

// The text line of a text message (0x04 or 0x85): the third of its four
// lines, without its line end.
std::string_view MessageText(std::string_view aMessage) {
    // The search starts at 1, so the first byte is never taken as a line end. Passing two line
    // ends reaches the start of the third line.
    std::size_t from = 1;
    for (int line = 0; line < 2; ++line) {
        const std::size_t lf = aMessage.find('\n', from);
        if (lf == std::string_view::npos) {
            // With fewer than two line ends there is no third line, so the result is empty.
            return {};
        }
        from = lf + 1;
    }
    const std::size_t lf = aMessage.find('\n', from);
    // A third line with no line end after it yields length 0, so it is empty. For "Xa\nb\nSOAK P
    // 1\r\nz" the result is "SOAK P 1".
    std::string_view text = aMessage.substr(from, lf == std::string_view::npos ? 0 : lf - from);
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

// What a stable member has received.
struct TSoakLoad::TStable {
    // NextDue compares turn % StablePerNetwork against this index. That is how a member skips the
    // frames of the turns it speaks itself.
    int Position = 0;           // among the stable members of its network: its turns
    bool Ready = false;         // a probe came
    std::int64_t NextFrame = 0; // frame number expected next (before skipping own turns)
    // One byte per network message sequence. OnText grows it and sets an entry to 1 the first time
    // that sequence arrives.
    std::vector<std::uint8_t> SeenMessages;   // by sequence
    std::int64_t MessagesSeen = 0;            // distinct
    // Indexed by client tag. It starts at -1, so any first count of 0 or more is in order.
    std::vector<std::int64_t> LastFromSender; // sender's count, by sender tag
};

struct TSoakLoad::TConn : TLoadConn {
    TNet* Net = nullptr;
    std::unique_ptr<TStable> Stable; // none for a churning client
    // Cleared at every login. SendMessage picks only proven members, so a new session must receive
    // something before it sends.
    bool Proven = false;             // this session received a frame or a message
    // Set only by Relogins. Sweep checks the answer deadline only when this is above 0, so first
    // logins fall under LoginAll's own deadline.
    std::int64_t LoginStartNs = 0;   // connect of the current login after a logout
    std::int64_t LogoutNs = 0;       // last logout, 0 once logged in again
    // Starts one second back, so a client that never sent a message already passes ChurnStep's
    // quiet check.
    std::int64_t LastMessageNs = -kSec;
    std::int64_t MessagesSent = 0; // over all sessions
};

struct TSoakLoad::TNet {
    // Per turn the floor goes from idle to asking when Talk starts a turn. OnMessage moves it to
    // speaking on approval, and Talk returns it to idle after "RX0".
    enum TFloor : std::uint8_t { tf_Idle, tf_Asking, tf_Speaking };

    int Number = 0;
    std::vector<TConn*> Members;
    std::vector<TConn*> Stable;
    // Counted up by OnText, once per stable member. SendProbes stops for this network once it
    // equals the size of Stable.
    int ReadyMembers = 0;
    std::int64_t NextProbeNs = 0;
    // Transmissions: turn t is spoken by Stable[t % size].
    TFloor Floor = tf_Idle;
    // Raised when a turn starts, so the turn being spoken is Turns - 1. The frame sequence is
    // built from that.
    std::int64_t Turns = 0; // started
    TConn* Speaker = nullptr;
    int Sent = 0;              // frames of the current turn
    // Upper bound of the frames that are due. OnFrame calls a frame at or above it foreign, and
    // DueBetween counts due frames up to it.
    std::int64_t SentUpTo = 0; // frame numbers below were sent
    std::int64_t NextTurnNs = 0;
    std::int64_t NextAskNs = 0;
    std::int64_t AskDeadlineNs = 0;
    std::int64_t NextFrameNs = 0;
    // Messages.
    std::int64_t MessagesSent = 0;
    std::int64_t NextMessageNs = 0;
    // Round-robin position in Members. It is kept across calls, so senders rotate.
    std::size_t NextSender = 0;
};

// f_Plan comes first among the members, so f_Plan.Port is set when f_Clients is built. Clients are
// dealt out in turn: with 3 networks and 10 clients, network 0 gets clients 0, 3, 6 and 9. With
// StablePerNetwork 2, clients 0 and 3 are stable and 6 and 9 churn.
TSoakLoad::TSoakLoad(TSoakPlan aPlan)
    : f_Plan(std::move(aPlan)), f_Clients(*this, f_Plan.Port, "server") {
    const int nets = static_cast<int>(f_Plan.Networks.size());
    for (int n = 0; n < nets; ++n) {
        f_Nets.push_back(std::make_unique<TNet>());
        f_Nets.back()->Number = n;
    }
    for (int i = 0; i < f_Plan.Clients; ++i) {
        TNet& net = *f_Nets[static_cast<std::size_t>(i % nets)];
        auto c = std::make_unique<TConn>();
        c->Net = &net;
        // The member count is taken before this client is appended, so exactly the first
        // StablePerNetwork members of each network are stable.
        const bool stable = static_cast<int>(net.Members.size()) < f_Plan.StablePerNetwork;
        const std::string who = (stable ? "st" : "ch") + std::to_string(i);
        c->ConnectString = NoListConnectString(who, "soak", f_Plan.Networks[net.Number]);
        if (stable) {
            c->Stable = std::make_unique<TStable>();
            c->Stable->Position = static_cast<int>(net.Stable.size());
            // Sized by all clients because OnText indexes it by the sender's tag, which it accepts
            // below f_Conns.size().
            c->Stable->LastFromSender.assign(static_cast<std::size_t>(f_Plan.Clients), -1);
            net.Stable.push_back(c.get());
        } else {
            f_Churners.push_back(c.get());
        }
        net.Members.push_back(c.get());
        f_Clients.Add(*c);
        // The callbacks look clients up as f_Conns[Tag], so this vector's order is the order of
        // the tags.
        f_Conns.push_back(std::move(c));
    }
}

TSoakLoad::~TSoakLoad() = default;

template <typename TDone, typename TTick>
bool TSoakLoad::Pump(std::int64_t aDeadlineNs, TDone aDone, TTick aTick) {
    for (;;) {
        const std::int64_t now = RelayNowNs();
        // Reset before the tick, so each round polls only until the earliest time that the tick or
        // Sweep asked for through WakeBy.
        f_WakeNs = aDeadlineNs;
        aTick(now);
        Sweep(now);
        // The error is checked before aDone, so a failure returns false even when the goal was
        // reached in the same round.
        if (!f_FirstError.empty()) {
            return false;
        }
        if (aDone()) {
            return true;
        }
        // The deadline is checked after aDone, so a goal reached in the last round still counts as
        // done.
        if (now >= aDeadlineNs) {
            return false;
        }
        f_Clients.PollUntil(now, f_WakeNs);
    }
}

void TSoakLoad::WakeBy(std::int64_t aNs) {
    // Only ever lowers the wake time, so the earliest request of the round wins.
    f_WakeNs = std::min(f_WakeNs, aNs);
}

void TSoakLoad::Failure(const std::string& aWhy) {
    // Keeps only the first reason. Pump stops in the round in which it sees one.
    if (f_FirstError.empty()) {
        f_FirstError = aWhy;
    }
}

bool TSoakLoad::LoginAll(std::int64_t aDeadlineNs, std::string& aError) {
    if (!f_Clients.IsOpen()) {
        aError = "no epoll set";
        return false;
    }
    const bool done = Pump(
        aDeadlineNs,
        [&] {
            return std::all_of(f_Conns.begin(), f_Conns.end(),
                               [](const auto& c) { return c->State == lcs_Working; });
        },
        [&](std::int64_t) { f_Clients.OpenMore(f_Conns.size(), kMaxInFlight); });
    if (!f_FirstError.empty()) {
        aError = "login: " + f_FirstError;
        return false;
    }
    if (!done) {
        aError = "login deadline passed with " + std::to_string(Figures().Online) + " of " +
                 std::to_string(f_Conns.size()) + " clients logged in";
        return false;
    }
    return true;
}

void TSoakLoad::SendProbes(std::int64_t aNow) {
    for (auto& net : f_Nets) {
        // Networks whose stable members are all ready send no probe and no longer wake the loop.
        if (net->ReadyMembers == static_cast<int>(net->Stable.size())) {
            continue;
        }
        if (aNow >= net->NextProbeNs) {
            net->NextProbeNs = aNow + kProbeRepeatNs;
            const std::string line = "TM:<MS>" + std::string(kTextMark) + "P " +
                                     std::to_string(net->Number) + "</MS>\r\n";
            // The probe goes from the first stable member as a "TM:" message, again every
            // kProbeRepeatNs. OnText marks each member ready only once, whatever the number of
            // probes.
            f_Clients.Send(*net->Stable[0], line.data(), line.size());
        }
        WakeBy(net->NextProbeNs);
    }
}

bool TSoakLoad::WaitReady(std::int64_t aDeadlineNs, std::string& aError) {
    // Compared with f_Ready, which OnText raises once per stable member that receives its
    // network's probe.
    int stable = 0;
    for (const auto& net : f_Nets) {
        stable += static_cast<int>(net->Stable.size());
    }
    const bool done = Pump(
        aDeadlineNs, [&] { return f_Ready == stable; },
        [&](std::int64_t aNow) { SendProbes(aNow); });
    if (!f_FirstError.empty()) {
        aError = "waiting for the members: " + f_FirstError;
        return false;
    }
    if (!done) {
        aError = "only " + std::to_string(f_Ready) + " of " + std::to_string(stable) +
                 " stable members received a probe message in time";
        return false;
    }
    return true;
}

bool TSoakLoad::Soak(std::int64_t aDurationNs,
                     const std::function<std::int64_t(std::int64_t)>& aSample,
                     std::string& aError) {
    const std::int64_t start = RelayNowNs();
    const std::int64_t frameNs = f_Plan.FrameMs * kMs;
    // The interval between messages of one network. At 60 a minute that is 1 s, and 0 turns
    // messages off. Integer division makes 7 a minute 8571428571 ns.
    const std::int64_t messageNs =
        f_Plan.MessagesPerMinute > 0 ? 60 * kSec / f_Plan.MessagesPerMinute : 0;
    const auto nets = static_cast<std::int64_t>(f_Nets.size());
    // The networks start their turns and messages spread over one interval.
    for (auto& net : f_Nets) {
        // Staggers the networks over one interval. With a frame interval of 200 ms and 4 networks,
        // turns start 0, 50, 100 and 150 ms after the start.
        net->NextTurnNs = start + frameNs * net->Number / nets;
        net->NextMessageNs = start + messageNs * net->Number / nets;
    }
    f_Churning = true;
    f_NextChurnNs = start;
    std::int64_t nextSample = 0;
    bool stopped = false;
    Pump(
        start + aDurationNs, [&] { return stopped; },
        [&](std::int64_t aNow) {
            // nextSample starts at 0, so the sampler runs in the first round. Its return value is
            // also relative to the start.
            if (aNow - start >= nextSample) {
                nextSample = aSample(aNow - start);
                // A negative value ends Pump through the done lambda. The run then reports false
                // below.
                stopped = nextSample < 0;
            }
            WakeBy(start + std::max<std::int64_t>(nextSample, 0));
            ChurnStep(aNow);
            Relogins(aNow);
            for (auto& net : f_Nets) {
                Talk(*net, aNow, true);
                if (messageNs > 0) {
                    SendMessage(*net, aNow, messageNs);
                }
            }
        });
    if (!f_FirstError.empty()) {
        aError = f_FirstError;
        return false;
    }
    if (stopped) {
        aError.clear(); // the sampler has recorded why
        return false;
    }
    return true;
}

void TSoakLoad::ChurnStep(std::int64_t aNow) {
    if (f_Churners.empty() || f_Plan.ChurnPercent <= 0) {
        return;
    }
    if (aNow < f_NextChurnNs) {
        WakeBy(f_NextChurnNs);
        return;
    }
    // Budget accrues per step and is capped at perSecond + 1. A stretch with no client to pick
    // then does not release a burst of logouts later.
    const double perSecond = static_cast<double>(f_Churners.size()) * f_Plan.ChurnPercent / 100.0;
    f_ChurnBudget = std::min(f_ChurnBudget + perSecond * kChurnStepNs / kSec, perSecond + 1);
    // Advances from the last step, not from now. A late round still sees aNow at or past it, and
    // the next rounds catch up one step each.
    f_NextChurnNs += kChurnStepNs;
    while (f_ChurnBudget >= 1) {
        // The next churning client in turn that is logged in and did not
        // just send a message (which must still reach its network).
        TConn* pick = nullptr;
        // Each churning client is tried at most once per pick. f_NextChurn keeps rotating across
        // calls, so logouts spread over all churning clients.
        for (std::size_t tried = 0; tried < f_Churners.size() && pick == nullptr; ++tried) {
            TConn* c = f_Churners[f_NextChurn++ % f_Churners.size()];
            if (c->State == lcs_Working && aNow - c->LastMessageNs >= kQuietAfterMessageNs) {
                pick = c;
            }
        }
        if (pick == nullptr) {
            // Nobody can be logged out now. The remaining budget is kept for the next step.
            return;
        }
        f_ChurnBudget -= 1;
        f_Clients.Disconnect(*pick);
        pick->LogoutNs = aNow;
        // Queued for Relogins ReloginMs later. LogoutNs starts the return deadline that Sweep
        // checks.
        f_Relogins.emplace_back(aNow + f_Plan.ReloginMs * kMs, pick);
    }
}

void TSoakLoad::Relogins(std::int64_t aNow) {
    std::vector<TConn*> due;
    for (auto it = f_Relogins.begin(); it != f_Relogins.end();) {
        // Due entries are removed and collected. The others only lower the wake time, so the loop
        // wakes for the earliest one.
        if (it->first <= aNow) {
            due.push_back(it->second);
            it = f_Relogins.erase(it);
        } else {
            WakeBy(it->first);
            ++it;
        }
    }
    for (TConn* c : due) {
        // Starts the answer deadline that Sweep checks while this login is connecting or waiting
        // for its answer.
        c->LoginStartNs = aNow;
        f_Clients.Reconnect(*c);
    }
}

// Keep-alives, and the deadlines of logins: every answer within
// kAnswerDeadlineNs, every churned client back within kReturnDeadlineNs.
void TSoakLoad::Sweep(std::int64_t aNow) {
    if (aNow < f_NextSweepNs) {
        WakeBy(f_NextSweepNs);
        return;
    }
    f_NextSweepNs = aNow + kSweepNs;
    f_Clients.SendKeepAlives(aNow);
    for (const auto& c : f_Conns) {
        const bool waiting = c->State == lcs_Connecting || c->State == lcs_Answer;
        if (waiting && c->LoginStartNs > 0 && aNow - c->LoginStartNs > kAnswerDeadlineNs) {
            Failure("client " + std::to_string(c->Tag) + ": login not answered within " +
                    std::to_string(kAnswerDeadlineNs / kSec) + " s");
        }
        // The return deadline counts from the logout and includes the relogin delay. With
        // ReloginMs 1000 it fails after 21 s. Repeated failures change nothing, because Failure
        // keeps the first.
        if (c->LogoutNs > 0 && aNow - c->LogoutNs > kReturnDeadlineNs + f_Plan.ReloginMs * kMs) {
            Failure("client " + std::to_string(c->Tag) + ": not logged in again within " +
                    std::to_string(kReturnDeadlineNs / kSec) + " s after its relogin was due");
        }
    }
}

void TSoakLoad::Talk(TNet& aNet, std::int64_t aNow, bool aStartTurns) {
    if (aNet.Floor == TNet::tf_Idle) {
        if (!aStartTurns) {
            return;
        }
        if (aNow < aNet.NextTurnNs) {
            WakeBy(aNet.NextTurnNs);
            return;
        }
        // Turn t goes to Stable[t % size]. With 3 stable members, turns 0, 1, 2 and 3 go to
        // positions 0, 1, 2 and 0, which is the rotation NextDue assumes.
        aNet.Speaker = aNet.Stable[static_cast<std::size_t>(aNet.Turns % aNet.Stable.size())];
        ++aNet.Turns;
        ++f_Figures.Turns;
        aNet.Sent = 0;
        aNet.Floor = TNet::tf_Asking;
        // The ask time is now, so the first "TX0" goes out in this same call through the asking
        // branch below.
        aNet.NextAskNs = aNow;
        aNet.AskDeadlineNs = aNow + kAskDeadlineNs;
    }
    if (aNet.Floor == TNet::tf_Asking) {
        if (aNow >= aNet.AskDeadlineNs) {
            Failure("network " + std::to_string(aNet.Number) + ": no talk approval for client " +
                    std::to_string(aNet.Speaker->Tag) + " within " +
                    std::to_string(kAskDeadlineNs / kSec) + " s");
            // The floor stays asking, but Pump ends the run on the recorded failure.
            return;
        }
        if (aNow >= aNet.NextAskNs) {
            aNet.NextAskNs = aNow + kAskRepeatNs;
            // "TX0" is resent every kAskRepeatNs until OnMessage sees the approval and switches
            // the floor to speaking.
            f_Clients.Send(*aNet.Speaker, "TX0\r\n", 5);
        }
        WakeBy(aNet.NextAskNs);
        return;
    }
    // The "TX1" command and the encoded payload go out as one write.
    char block[5 + kRelayPayloadSize];
    std::memcpy(block, "TX1\r\n", 5);
    // Sends every frame whose time has come, up to the turn's count. NextFrameNs advances from the
    // approval time in fixed steps, so a late round catches up and keeps the pace.
    while (aNet.Sent < f_Plan.TurnFrames && aNet.NextFrameNs <= aNow) {
        TRelayPayload p;
        p.Phase = rph_Measured;
        p.Network = static_cast<std::uint16_t>(aNet.Number);
        // Turn index times TurnFrames plus the frame within the turn. With TurnFrames 15, the
        // fifth frame (Sent 4) of the third turn (Turns 3) is 34.
        p.Sequence = static_cast<std::uint32_t>((aNet.Turns - 1) * f_Plan.TurnFrames + aNet.Sent);
        p.SentNs = RelayNowNs();
        EncodeRelayPayload(p, reinterpret_cast<std::uint8_t*>(block + 5));
        f_Clients.Send(*aNet.Speaker, block, sizeof block);
        ++aNet.Sent;
        // Raised after each frame, so receivers accept a frame only once it has actually been
        // sent.
        aNet.SentUpTo = static_cast<std::int64_t>(p.Sequence) + 1;
        ++f_Figures.FramesSent;
        aNet.NextFrameNs += f_Plan.FrameMs * kMs;
        // A frame was just written on this connection, so its next keep-alive is set a full
        // interval ahead.
        aNet.Speaker->NextKeepAliveNs = aNow + kLoadKeepAliveNs;
    }
    if (aNet.Sent < f_Plan.TurnFrames) {
        WakeBy(aNet.NextFrameNs);
        return;
    }
    f_Clients.Send(*aNet.Speaker, "RX0\r\n", 5);
    aNet.Floor = TNet::tf_Idle;
    aNet.Speaker = nullptr;
    // The next turn starts one frame interval after "RX0".
    aNet.NextTurnNs = aNow + f_Plan.FrameMs * kMs;
    WakeBy(aNet.NextTurnNs);
}

// The next member in turn that is logged in and known to be a visible
// member sends a message to its network.
void TSoakLoad::SendMessage(TNet& aNet, std::int64_t aNow, std::int64_t aIntervalNs) {
    if (aNow < aNet.NextMessageNs) {
        WakeBy(aNet.NextMessageNs);
        return;
    }
    // Advances even when no member can send, so a missed slot is skipped, not retried.
    aNet.NextMessageNs += aIntervalNs;
    WakeBy(aNet.NextMessageNs);
    for (std::size_t tried = 0; tried < aNet.Members.size(); ++tried) {
        TConn& c = *aNet.Members[aNet.NextSender++ % aNet.Members.size()];
        // A member must be logged in and proven this session, which means it has received a frame
        // or message and is known to the network.
        if (c.State != lcs_Working || !c.Proven) {
            continue;
        }
        // The fields are network, network sequence, sender tag and the sender's own count, the
        // order in which OnText parses them. An example is "SOAK M 2 17 40 5".
        const std::string line = "TM:<MS>" + std::string(kTextMark) + "M " +
                                 std::to_string(aNet.Number) + " " +
                                 std::to_string(aNet.MessagesSent) + " " + std::to_string(c.Tag) +
                                 " " + std::to_string(c.MessagesSent) + "</MS>\r\n";
        f_Clients.Send(c, line.data(), line.size());
        // Raised after the send. OnText rejects any sequence at or above this count as foreign.
        ++aNet.MessagesSent;
        ++f_Figures.MessagesSent;
        ++c.MessagesSent;
        // ChurnStep leaves this client logged in for kQuietAfterMessageNs, so the message can
        // still reach its network.
        c.LastMessageNs = aNow;
        return;
    }
}

bool TSoakLoad::Drain(std::int64_t aDrainNs, std::string& aError) {
    // Only relogins and unfinished turns go on. No churn, no new turns and no messages.
    Pump(
        RelayNowNs() + aDrainNs, [&] { return DrainComplete(); },
        [&](std::int64_t aNow) {
            Relogins(aNow);
            for (auto& net : f_Nets) {
                Talk(*net, aNow, false);
            }
        });
    if (!f_FirstError.empty()) {
        aError = f_FirstError;
        return false;
    }
    // Runs whether or not the drain completed. Whatever is still missing is counted as lost before
    // the floor and login checks.
    CountTails();
    for (const auto& net : f_Nets) {
        if (net->Floor != TNet::tf_Idle) {
            aError = "network " + std::to_string(net->Number) +
                     ": the last transmission did not end in time";
            return false;
        }
    }
    const int offline = static_cast<int>(f_Conns.size()) - Figures().Online;
    if (offline > 0) {
        aError = std::to_string(offline) + " client(s) not logged in again at the end";
        return false;
    }
    return true;
}

bool TSoakLoad::DrainComplete() const {
    for (const auto& net : f_Nets) {
        if (net->Floor != TNet::tf_Idle) {
            return false;
        }
        for (const TConn* c : net->Stable) {
            // A network is done once no due frame is missing for any stable member and each has
            // seen every message sent.
            if (DueBetween(*c->Stable, c->Stable->NextFrame, net->SentUpTo) > 0 ||
                c->Stable->MessagesSeen < net->MessagesSent) {
                return false;
            }
        }
    }
    return f_Relogins.empty() && Figures().Online == static_cast<int>(f_Conns.size());
}

// What a stable member never received by the end is lost.
void TSoakLoad::CountTails() {
    for (const auto& net : f_Nets) {
        for (TConn* c : net->Stable) {
            TStable& s = *c->Stable;
            // Frames still due are lost. NextFrame then moves past them, so a later call cannot
            // count them again.
            f_Figures.FramesLost += DueBetween(s, s.NextFrame, net->SentUpTo);
            s.NextFrame = std::max(s.NextFrame, net->SentUpTo);
            // Likewise for messages: the gap is counted, then closed.
            f_Figures.MessagesLost += net->MessagesSent - s.MessagesSeen;
            s.MessagesSeen = net->MessagesSent;
        }
    }
}

void TSoakLoad::Finish() {
    f_Clients.CloseAll();
}

TSoakFigures TSoakLoad::Figures() const {
    TSoakFigures f = f_Figures;
    // Online is counted fresh from the connection states at each call and is never stored.
    f.Online = static_cast<int>(std::count_if(
        f_Conns.begin(), f_Conns.end(), [](const auto& c) { return c->State == lcs_Working; }));
    return f;
}

std::int64_t TSoakLoad::NextDue(const TStable& aStable, std::int64_t aFrame) const {
    const std::int64_t turn = aFrame / f_Plan.TurnFrames;
    const auto speakers = static_cast<std::int64_t>(f_Plan.StablePerNetwork);
    // A frame in another member's turn is due as it is. One in the member's own turn maps to the
    // first frame of the next turn. With TurnFrames 15, StablePerNetwork 3 and Position 1, frame
    // 20 (turn 1) gives 30, and frame 31 (turn 2) gives 31.
    return turn % speakers == aStable.Position ? (turn + 1) * f_Plan.TurnFrames : aFrame;
}

std::int64_t TSoakLoad::DueBetween(const TStable& aStable, std::int64_t aFrom,
                                   std::int64_t aTo) const {
    std::int64_t due = 0;
    const std::int64_t frames = f_Plan.TurnFrames;
    // Walks turn by turn and counts only the frames of other members' turns. With TurnFrames 15, 3
    // speakers and Position 1, the range 10 to 50 gives 5 + 0 + 15 + 5 = 25.
    for (std::int64_t at = aFrom; at < aTo;) {
        const std::int64_t turnEnd = std::min(aTo, (at / frames + 1) * frames);
        if (NextDue(aStable, at) == at) {
            due += turnEnd - at;
        }
        at = turnEnd;
    }
    return due;
}

void TSoakLoad::OnLoggedIn(TLoadConn& aConn, std::string_view) {
    TConn& c = *f_Conns[aConn.Tag];
    // The speakers read on after their approval, which carries index bytes.
    c.Reader.SetIndexedApprovals();
    // A new session must receive something again before SendMessage picks it.
    c.Proven = false;
    // LogoutNs is above 0 only for a login after a logout, so first logins are not counted and the
    // return deadline is cleared.
    if (c.LogoutNs > 0) {
        ++f_Figures.Logins;
        c.LogoutNs = 0;
    }
}

bool TSoakLoad::WantsBytes(const TLoadConn&, std::uint8_t aType) const {
    // Only these types ask for their bytes. The approval branch of OnMessage uses none.
    return aType == smt_SoundLong || aType == smt_MessageV0 || aType == smt_MessageV1;
}

void TSoakLoad::OnMessage(TLoadConn& aConn, std::uint8_t aType, std::size_t,
                          std::string_view aBytes) {
    TConn& c = *f_Conns[aConn.Tag];
    switch (aType) {
    case smt_SoundLong:
        c.Proven = true;
        OnFrame(c, aBytes);
        return;
    case smt_MessageV0:
    case smt_MessageV1:
        c.Proven = true;
        OnText(c, aBytes);
        return;
    case smt_Approval:
        // Only the member asking for the floor right now takes an approval. Others, or a late one,
        // are ignored.
        if (c.Net->Speaker == &c && c.Net->Floor == TNet::tf_Asking) {
            c.Net->Floor = TNet::tf_Speaking;
            // The frames are paced from the time the approval was read.
            c.Net->NextFrameNs = f_Clients.ReadNs();
            WakeBy(c.Net->NextFrameNs);
        }
        return;
    default:
        return;
    }
}

// A stable member takes the frames of its network's transmissions in order:
// its next frame is the next one sent in a turn that is not its own.
void TSoakLoad::OnFrame(TConn& aConn, std::string_view aFrame) {
    // Churning clients do not check frames.
    if (!aConn.Stable) {
        return;
    }
    TRelayPayload p;
    // The payload starts 3 bytes into the frame. A frame that does not decode counts as silence,
    // not as a fault.
    if (!DecodeRelayPayload(reinterpret_cast<const std::uint8_t*>(aFrame.data()) + 3, p)) {
        ++f_Figures.Silence;
        return;
    }
    TStable& s = *aConn.Stable;
    const TNet& net = *aConn.Net;
    const std::int64_t frame = p.Sequence;
    // Foreign means another network's frame, another phase, one not yet sent, or one of the
    // member's own turn.
    if (p.Network != net.Number || p.Phase != rph_Measured || frame >= net.SentUpTo ||
        NextDue(s, frame) != frame) {
        ++f_Figures.FramesForeign;
        return;
    }
    const std::int64_t expected = NextDue(s, s.NextFrame);
    // A frame below the expected one came again or after a later one.
    if (frame < expected) {
        ++f_Figures.FramesBehind;
        return;
    }
    // The gap is counted lost. If the expected frame is 16 and 19 arrives in another member's
    // turn, 3 are lost.
    f_Figures.FramesLost += DueBetween(s, expected, frame);
    ++f_Figures.FramesDelivered;
    s.NextFrame = frame + 1;
}

// A stable member takes every counted message of its network once, those of
// one sender in the order sent; a probe makes it ready.
void TSoakLoad::OnText(TConn& aConn, std::string_view aMessage) {
    if (!aConn.Stable) {
        return;
    }
    const std::string_view text = MessageText(aMessage);
    if (!text.starts_with(kTextMark) || text.size() < kTextMark.size() + 1) {
        return;
    }
    TStable& s = *aConn.Stable;
    TNet& net = *aConn.Net;
    const char kind = text[kTextMark.size()];
    const std::string_view numbers = text.substr(kTextMark.size() + 1);
    std::int64_t v[4] = {};
    if (kind == 'P') {
        // Only a probe of the member's own network counts, and only once per member.
        if (ParseNumbers(numbers, v, 1) && v[0] == net.Number && !s.Ready) {
            s.Ready = true;
            ++net.ReadyMembers;
            ++f_Ready;
        }
        return;
    }
    // Besides the kind and network, the sequence must already have been sent and the tag must name
    // a client.
    if (kind != 'M' || !ParseNumbers(numbers, v, 4) || v[0] != net.Number || v[1] < 0 ||
        v[1] >= net.MessagesSent || v[2] < 0 || v[2] >= static_cast<std::int64_t>(f_Conns.size())) {
        ++f_Figures.MessagesForeign;
        return;
    }
    const auto seq = static_cast<std::size_t>(v[1]);
    if (s.SeenMessages.size() <= seq) {
        // Grows to the count sent so far, so sequences up to it fit without resizing for each
        // message.
        s.SeenMessages.resize(static_cast<std::size_t>(net.MessagesSent), 0);
    }
    // A nonzero entry means this sequence was taken before.
    if (s.SeenMessages[seq] != 0) {
        ++f_Figures.MessagesRepeated;
        return;
    }
    s.SeenMessages[seq] = 1;
    ++s.MessagesSeen;
    ++f_Figures.MessagesDelivered;
    std::int64_t& last = s.LastFromSender[static_cast<std::size_t>(v[2])];
    // A count below the highest seen from this sender means a later message came first. Keeping
    // the maximum counts each late message once.
    if (v[3] < last) {
        ++f_Figures.MessagesReordered;
    }
    last = std::max(last, v[3]);
}

void TSoakLoad::OnFailed(TLoadConn& aConn, const std::string& aWhy) {
    TConn& c = *f_Conns[aConn.Tag];
    // The retry applies only to churning clients once Soak has begun. Any other refusal fails the
    // run.
    if (f_Churning && !c.Stable && aWhy.ends_with("DUPL")) {
        // Its old session is still being closed: again a second later.
        ++f_Figures.Duplicates;
        // Relogins reconnects it. LogoutNs stays as it was, so the return deadline still counts
        // from the original logout.
        f_Relogins.emplace_back(RelayNowNs() + kDuplicateRetryNs, &c);
        return;
    }
    Failure("client " + std::to_string(aConn.Tag) + " (" + (c.Stable ? "stable" : "churning") +
            ", network " + std::to_string(c.Net->Number) + "): " + aWhy);
}

} // namespace plx::bench
