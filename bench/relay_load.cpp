// The relay benchmark's load generator.
#include "relay_load.h"

#include "handshake.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace plx::bench {

namespace {

constexpr int kMaxInFlight = 128;
constexpr std::int64_t kFrameIntervalNs = 200 * kMs; // five long frames per second
constexpr std::int64_t kSweepNs = 250 * kMs;
constexpr std::int64_t kTxRepeatNs = 1000 * kMs;
constexpr std::size_t kMaxFailureTexts = 5;

} // namespace

// One client connection.
struct TRelayLoad::TConn : TLoadConn {
    bool Speaker = false;
    std::uint16_t Net = 0;
    // Speaker.
    bool Approved = false;
    std::int64_t NextTxRequestNs = 0;
    std::int64_t NextFrameNs = 0;
    std::uint32_t Sent = 0; // frames of the current phase
    // Listener.
    bool Warm = false;
    std::uint32_t Received = 0;
    std::int64_t MaxSeq = -1;
    std::vector<std::uint8_t> Seen;
};

// Listeners are added before speakers, so f_Conns[0..f_Listeners) holds every listener and Figures
// sums only those. OnMessage and OnFailed look connections up by Tag in f_Conns, so each Add is
// paired with a push_back at the same position. Example: 2 networks of 3 listeners gives l0..l5 at
// 0-5 and speakers s0, s1 at 6 and 7.
TRelayLoad::TRelayLoad(TRelayLoadPlan aPlan)
    : f_Plan(std::move(aPlan)), f_Clients(*this, f_Plan.Port, "relay") {
    const int nets = static_cast<int>(f_Plan.Networks.size());
    auto add = [&](bool aSpeaker, int aNet, int aNumber) {
        auto c = std::make_unique<TConn>();
        c->Speaker = aSpeaker;
        c->Net = static_cast<std::uint16_t>(aNet);
        const std::string who = (aSpeaker ? "s" : "l") + std::to_string(aNumber);
        c->ConnectString = NoListConnectString(who, "relay", f_Plan.Networks[aNet]);
        if (!aSpeaker) {
            // One flag per measured sequence number; a sequence at or past Frames is counted as
            // foreign.
            c->Seen.assign(static_cast<std::size_t>(f_Plan.Frames), 0);
        }
        f_Clients.Add(*c);
        f_Conns.push_back(std::move(c));
    };
    int number = 0;
    for (int net = 0; net < nets; ++net) {
        for (int i = 0; i < f_Plan.ListenersPerNetwork; ++i) {
            add(false, net, number++);
        }
    }
    f_Listeners = f_Conns.size();
    for (int net = 0; net < nets; ++net) {
        add(true, net, net);
        f_Speakers.push_back(f_Conns.back().get());
    }
    // Expected is listeners times frames, for example 1000 x 50 = 50000, and that many latencies
    // are reserved up front.
    f_Figures.Expected = static_cast<std::int64_t>(f_Listeners) * f_Plan.Frames;
    f_Figures.LatenciesNs.reserve(static_cast<std::size_t>(f_Figures.Expected));
}

TRelayLoad::~TRelayLoad() = default;

template <typename TDone, typename TTick>
bool TRelayLoad::Pump(std::int64_t aDeadlineNs, TDone aDone, TTick aTick) {
    for (;;) {
        const std::int64_t now = RelayNowNs();
        f_WakeNs = aDeadlineNs;
        aTick(now);
        KeepAlive(now);
        if (aDone()) {
            return true;
        }
        if (now >= aDeadlineNs) {
            return false;
        }
        f_Clients.PollUntil(now, f_WakeNs);
    }
}

bool TRelayLoad::LoginAll(std::int64_t aDeadlineNs, std::string& aError) {
    if (!f_Clients.IsOpen()) {
        aError = "no epoll set";
        return false;
    }
    const int total = static_cast<int>(f_Conns.size());
    // Stops early at the first failed connection instead of waiting out the deadline.
    const bool done = Pump(
        aDeadlineNs, [&] { return f_LoggedIn == total || f_Figures.Failed > 0; },
        [&](std::int64_t) { f_Clients.OpenMore(f_Conns.size(), kMaxInFlight); });
    if (f_Figures.Failed > 0) {
        aError = "login failed: " + FailureSummary();
        return false;
    }
    if (!done) {
        aError = "login deadline passed with " + std::to_string(f_LoggedIn) + " of " +
                 std::to_string(total) + " clients logged in";
        return false;
    }
    return true;
}

void TRelayLoad::OnLoggedIn(TLoadConn& aConn, std::string_view aLine) {
    ++f_LoggedIn;
    // A login line carrying a KP tag is answered with a P line.
    if (!TagValue(aLine, "KP").empty()) {
        f_Clients.Send(aConn, "P\r\n", 3);
    }
}

// Only long frames are looked into: two index bytes, then the payload.
bool TRelayLoad::WantsBytes(const TLoadConn&, std::uint8_t aType) const {
    return aType == smt_SoundLong;
}

void TRelayLoad::OnMessage(TLoadConn& aConn, std::uint8_t aType, std::size_t,
                           std::string_view aBytes) {
    // Tag indexes f_Conns, matching the order the constructor used.
    TConn& c = *f_Conns[aConn.Tag];
    if (aType == smt_SoundLong) {
        OnLongFrame(c, reinterpret_cast<const std::uint8_t*>(aBytes.data()) + 3);
        return;
    }
    // Counted once per speaker, so f_Approved can reach exactly the number of speakers.
    if (aType == smt_Approval && c.Speaker && !c.Approved) {
        c.Approved = true;
        c.Reader.Detach();
        ++f_Approved;
    }
}

void TRelayLoad::OnLongFrame(TConn& aConn, const std::uint8_t* aPayload) {
    // A speaker hearing its own network's frames is not a listener and is not counted.
    if (aConn.Speaker) {
        return;
    }
    TRelayPayload p;
    if (!DecodeRelayPayload(aPayload, p)) {
        // Silence while the floor waits for other speakers or for the
        // warm-up is expected; during the speech it means a late frame.
        f_Figures.Silence += f_Measuring ? 1 : 0;
        return;
    }
    if (p.Network != aConn.Net) {
        ++f_Figures.Foreign;
        return;
    }
    // Warm-up frames only mark the listener warm, once, and never count as delivered.
    if (p.Phase == rph_WarmUp) {
        if (!aConn.Warm) {
            aConn.Warm = true;
            ++f_Warm;
        }
        return;
    }
    if (p.Sequence >= aConn.Seen.size()) {
        ++f_Figures.Foreign;
        return;
    }
    // The latency is recorded before the duplicate test, so a duplicate also adds a latency
    // sample.
    f_Figures.LatenciesNs.push_back(f_Clients.ReadNs() - p.SentNs);
    if (aConn.Seen[p.Sequence] != 0) {
        ++f_Figures.Duplicated;
        return;
    }
    aConn.Seen[p.Sequence] = 1;
    // Example: arrivals 0, 2, 1 give MaxSeq 2 when 1 arrives, so one reordering is counted, yet
    // all three frames still count as received.
    if (static_cast<std::int64_t>(p.Sequence) < aConn.MaxSeq) {
        ++f_Figures.Reordered;
    }
    aConn.MaxSeq = std::max<std::int64_t>(aConn.MaxSeq, p.Sequence);
    // Received counts distinct sequences only, so a listener completes exactly once, when every
    // measured frame has arrived.
    if (++aConn.Received == aConn.Seen.size()) {
        ++f_Complete;
    }
}

void TRelayLoad::OnFailed(TLoadConn& aConn, const std::string& aWhy) {
    // Every failure is counted, but only the first kMaxFailureTexts are described in
    // FailureSummary.
    ++f_Figures.Failed;
    if (f_FailureTexts.size() < kMaxFailureTexts) {
        f_FailureTexts.push_back((f_Conns[aConn.Tag]->Speaker ? "speaker " : "listener ") +
                                 std::to_string(aConn.Tag) + ": " + aWhy);
    }
}

void TRelayLoad::WakeBy(std::int64_t aNs) {
    // Only ever moves the wake time earlier; the earliest request in a pass wins.
    f_WakeNs = std::min(f_WakeNs, aNs);
}

void TRelayLoad::KeepAlive(std::int64_t aNow) {
    // Between sweeps the loop still wakes in time for the next sweep.
    if (aNow < f_NextKeepAliveSweepNs) {
        WakeBy(f_NextKeepAliveSweepNs);
        return;
    }
    f_NextKeepAliveSweepNs = aNow + kSweepNs;
    f_Clients.SendKeepAlives(aNow);
}

bool TRelayLoad::TakeFloor(std::int64_t aDeadlineNs, std::string& aError) {
    const int speakers = static_cast<int>(f_Speakers.size());
    const bool done = Pump(
        aDeadlineNs, [&] { return f_Approved == speakers || f_Figures.Failed > 0; },
        [&](std::int64_t aNow) {
            for (TConn* s : f_Speakers) {
                // An unapproved working speaker repeats TX0 once every kTxRepeatNs until approval
                // arrives.
                if (s->Approved || s->State != lcs_Working) {
                    continue;
                }
                if (s->NextTxRequestNs <= aNow) {
                    s->NextTxRequestNs = aNow + kTxRepeatNs;
                    f_Clients.Send(*s, "TX0\r\n", 5);
                }
                WakeBy(s->NextTxRequestNs);
            }
        });
    if (f_Figures.Failed > 0) {
        aError = "floor request failed: " + FailureSummary();
        return false;
    }
    if (!done) {
        aError = "no talk approval for " + std::to_string(speakers - f_Approved) + " of " +
                 std::to_string(speakers) + " speakers";
        return false;
    }
    return true;
}

// Speakers are spread evenly over one frame interval, as independent
// speakers would be.
void TRelayLoad::ScheduleFrames(std::int64_t aStartNs) {
    // Example: 50 speakers give a step of 200 ms / 50 = 4 ms, so speaker i starts at aStartNs + 4i
    // ms. Sent is reset, so each phase numbers its frames from 0.
    const std::int64_t step = kFrameIntervalNs / static_cast<std::int64_t>(f_Speakers.size());
    for (std::size_t i = 0; i < f_Speakers.size(); ++i) {
        f_Speakers[i]->NextFrameNs = aStartNs + step * static_cast<std::int64_t>(i);
        f_Speakers[i]->Sent = 0;
    }
}

bool TRelayLoad::SendDueFrames(std::int64_t aNow, TRelayPhase aPhase, std::uint32_t aLimit) {
    bool more = false;
    char block[5 + kRelayPayloadSize];
    std::memcpy(block, "TX1\r\n", 5);
    for (TConn* s : f_Speakers) {
        // The loop catches up: a speaker woken late sends every frame that has come due.
        // NextFrameNs advances by whole intervals, not from now, so the rhythm does not drift.
        while (s->Sent < aLimit && s->NextFrameNs <= aNow && s->State == lcs_Working) {
            TRelayPayload p;
            p.Phase = aPhase;
            p.Network = s->Net;
            p.Sequence = s->Sent++;
            // Stamped just before encoding, so the measured latency leaves out the time spent
            // waiting for the loop.
            p.SentNs = RelayNowNs();
            EncodeRelayPayload(p, reinterpret_cast<std::uint8_t*>(block + 5));
            f_Clients.Send(*s, block, sizeof block);
            s->NextFrameNs += kFrameIntervalNs;
            // A speaker that has just sent a frame is not due a keep-alive for kLoadKeepAliveNs.
            s->NextKeepAliveNs = aNow + kLoadKeepAliveNs;
        }
        // True while any working speaker has frames left under aLimit; Speak stops sending when
        // this turns false.
        if (s->Sent < aLimit && s->State == lcs_Working) {
            more = true;
            WakeBy(s->NextFrameNs);
        }
    }
    return more;
}

bool TRelayLoad::WarmUp(std::int64_t aDeadlineNs, std::string& aError) {
    ScheduleFrames(RelayNowNs());
    const int listeners = static_cast<int>(f_Listeners);
    const bool done = Pump(
        aDeadlineNs, [&] { return f_Warm == listeners || f_Figures.Failed > 0; },
        [&](std::int64_t aNow) { SendDueFrames(aNow, rph_WarmUp, UINT32_MAX); });
    if (f_Figures.Failed > 0) {
        aError = "warm-up failed: " + FailureSummary();
        return false;
    }
    if (!done) {
        aError = "only " + std::to_string(f_Warm) + " of " + std::to_string(listeners) +
                 " listeners received a frame";
        return false;
    }
    // The measured frames go on in the rhythm of the warm-up.
    const std::int64_t next = f_Speakers.empty() ? RelayNowNs() : f_Speakers[0]->NextFrameNs;
    ScheduleFrames(next);
    return true;
}

void TRelayLoad::Speak(std::int64_t aDrainNs) {
    const std::uint32_t frames = static_cast<std::uint32_t>(f_Plan.Frames);
    bool sending = true;
    std::int64_t drainEnd = INT64_MAX;
    const int listeners = static_cast<int>(f_Listeners);
    // The last speaker's last frame leaves one interval plus `frames`
    // intervals from now at the latest; a few seconds more are a safe bound.
    const std::int64_t deadline =
        RelayNowNs() + (frames + 1) * kFrameIntervalNs + aDrainNs + 5000 * kMs;
    // Set before the first measured frame, so undecodable frames from then on count as silence.
    f_Measuring = true;
    Pump(
        deadline, [&] { return !sending && (f_Complete == listeners || RelayNowNs() >= drainEnd); },
        [&](std::int64_t aNow) {
            if (sending && !SendDueFrames(aNow, rph_Measured, frames)) {
                sending = false;
                drainEnd = aNow + aDrainNs;
            }
            WakeBy(drainEnd);
        });
}

void TRelayLoad::Finish() {
    for (TConn* s : f_Speakers) {
        // Only working speakers are sent RX0 before all connections are closed.
        if (s->State == lcs_Working) {
            f_Clients.Send(*s, "RX0\r\n", 5);
        }
    }
    f_Clients.CloseAll();
}

TRelayLoadFigures TRelayLoad::Figures() const {
    TRelayLoadFigures f = f_Figures;
    // Delivered counts distinct measured frames per listener, so duplicates and foreign frames
    // never reduce Lost. Lost is Expected minus Delivered.
    f.Delivered = 0;
    for (std::size_t i = 0; i < f_Listeners; ++i) {
        f.Delivered += f_Conns[i]->Received;
    }
    f.Lost = f.Expected - f.Delivered;
    return f;
}

std::string TRelayLoad::FailureSummary() const {
    std::string text = std::to_string(f_Figures.Failed) + " client(s)";
    for (const std::string& t : f_FailureTexts) {
        text += "; " + t;
    }
    return text;
}

} // namespace plx::bench
