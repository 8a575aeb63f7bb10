// The relay benchmark's load generator.
#include "relay_load.h"

#include "handshake.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace plx::bench {

namespace {

constexpr int kMaxInFlight = 128;
constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kFrameIntervalNs = 200 * kMs; // five long frames per second
constexpr std::int64_t kKeepAliveNs = 3000 * kMs;
constexpr std::int64_t kSweepNs = 250 * kMs;
constexpr std::int64_t kTxRepeatNs = 1000 * kMs;
constexpr std::size_t kMaxAnswer = 8192;
constexpr std::size_t kMaxFailureTexts = 5;

// Client states.
enum TConnState : std::uint8_t {
    cs_Idle,       // not opened yet
    cs_Connecting, // connect started
    cs_Answer,     // connect string sent, waiting for the answer lines
    cs_Working,
    cs_Failed,
    cs_Closed,
};

} // namespace

// One client connection.
struct TRelayLoad::TConn {
    std::uint64_t Id = 0; // position in f_Conns, the epoll tag
    bool Speaker = false;
    std::uint16_t Net = 0;
    TConnState State = cs_Idle;
    TSocketHandle Fd = sockets::kNoSocket;
    std::string ConnectString;
    std::string Answer;
    std::string Out;
    bool WantOut = false;
    std::int64_t NextKeepAliveNs = 0;
    TServerStreamReader Reader;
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

// Routes what the stream reader finds back to the load.
class TRelayLoad::TConnSink final : public TServerStreamSink {
public:
    TConnSink(TRelayLoad& aLoad, TConn& aConn) : f_Load(aLoad), f_Conn(aConn) {}
    // Only long frames are looked into: two index bytes, then the payload.
    bool WantsBytes(std::uint8_t aType) const override { return aType == smt_SoundLong; }
    void OnMessage(std::uint8_t aType, std::size_t, std::string_view aBytes) override {
        if (aType == smt_SoundLong) {
            f_Load.OnLongFrame(f_Conn, reinterpret_cast<const std::uint8_t*>(aBytes.data()) + 3);
            return;
        }
        if (aType == smt_Approval && f_Conn.Speaker && !f_Conn.Approved) {
            f_Conn.Approved = true;
            f_Conn.Reader.Detach();
            ++f_Load.f_Approved;
        }
    }

private:
    TRelayLoad& f_Load;
    TConn& f_Conn;
};

TRelayLoad::TRelayLoad(TRelayLoadPlan aPlan) : f_Plan(std::move(aPlan)) {
    const int nets = static_cast<int>(f_Plan.Networks.size());
    auto add = [&](bool aSpeaker, int aNet, int aNumber) {
        auto c = std::make_unique<TConn>();
        c->Id = f_Conns.size();
        c->Speaker = aSpeaker;
        c->Net = static_cast<std::uint16_t>(aNet);
        const std::string who = (aSpeaker ? "s" : "l") + std::to_string(aNumber);
        c->ConnectString =
            "CT:<VX>2014004</VX><EA>" + who + "@relay.bench.invalid</EA><PW>bench</PW>" + "<ON>" +
            who + " Bench</ON><BC>PC Only</BC><CT>Loopback</CT>" + "<NN>Benchland</NN><NT>" +
            f_Plan.Networks[aNet] + "</NT><CEF>1</CEF>\r\n";
        if (!aSpeaker) {
            c->Seen.assign(static_cast<std::size_t>(f_Plan.Frames), 0);
        }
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
    f_Figures.Expected = static_cast<std::int64_t>(f_Listeners) * f_Plan.Frames;
    f_Figures.LatenciesNs.reserve(static_cast<std::size_t>(f_Figures.Expected));
}

TRelayLoad::~TRelayLoad() {
    for (auto& c : f_Conns) {
        sockets::Close(c->Fd);
    }
}

template <typename TDone, typename TTick>
bool TRelayLoad::Pump(std::int64_t aDeadlineNs, TDone aDone, TTick aTick) {
    TRelayEvent events[512];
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
        // Sleep until the next timed action (rounded up to whole
        // milliseconds), or at most 100 ms.
        const std::int64_t wait =
            std::clamp<std::int64_t>((f_WakeNs - now + kMs - 1) / kMs, 0, 100);
        const int n = f_Epoll.Wait(events, 512, static_cast<int>(wait));
        for (int i = 0; i < n; ++i) {
            OnEvent(*f_Conns[events[i].Tag], events[i].Events);
        }
    }
}

bool TRelayLoad::LoginAll(std::int64_t aDeadlineNs, std::string& aError) {
    if (!f_Epoll.IsOpen()) {
        aError = "no epoll set";
        return false;
    }
    const int total = static_cast<int>(f_Conns.size());
    const bool done = Pump(
        aDeadlineNs, [&] { return f_LoggedIn == total || f_Figures.Failed > 0; },
        [&](std::int64_t aNow) { OpenMore(aNow); });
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

void TRelayLoad::OpenMore(std::int64_t) {
    while (f_InFlight < kMaxInFlight && f_NextToOpen < f_Conns.size()) {
        TConn& c = *f_Conns[f_NextToOpen++];
        if (OpenConn(c)) {
            ++f_InFlight;
        }
    }
}

bool TRelayLoad::OpenConn(TConn& aConn) {
    int err = sockets::CreateTcp(sfam_IPv4, aConn.Fd);
    if (err == 0) {
        err = sockets::SetNonBlocking(aConn.Fd, true);
    }
    if (err == 0) {
        sockets::SetNoDelay(aConn.Fd, true);
        err = sockets::Connect(aConn.Fd, "127.0.0.1", std::to_string(f_Plan.Port));
        if (sockets::IsInProgress(err)) {
            err = 0;
        }
    }
    if (err == 0) {
        err = f_Epoll.Add(aConn.Fd, rev_Out, aConn.Id);
    }
    if (err != 0) {
        Fail(aConn, "connect: " + sockets::ErrorText(err));
        return false;
    }
    aConn.State = cs_Connecting;
    return true;
}

void TRelayLoad::OnEvent(TConn& aConn, std::uint32_t aEvents) {
    if (aConn.Fd == sockets::kNoSocket) {
        return;
    }
    if (aConn.State == cs_Connecting) {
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

void TRelayLoad::OnConnected(TConn& aConn) {
    int pending = 0;
    const int err = sockets::PendingError(aConn.Fd, pending);
    if (err != 0 || pending != 0) {
        Fail(aConn, "connect: " + sockets::ErrorText(err != 0 ? err : pending));
        return;
    }
    aConn.State = cs_Answer;
    f_Epoll.Modify(aConn.Fd, rev_In, aConn.Id);
    Send(aConn, aConn.ConnectString.data(), aConn.ConnectString.size());
}

void TRelayLoad::OnReadable(TConn& aConn) {
    std::uint8_t buf[65536];
    std::size_t got = 0;
    const int err = sockets::Recv(aConn.Fd, buf, sizeof buf, got);
    f_RecvNs = RelayNowNs();
    if (err != 0 && sockets::IsWouldBlock(err)) {
        return;
    }
    if (err != 0) {
        Fail(aConn, "read: " + sockets::ErrorText(err));
        return;
    }
    if (got == 0) {
        Fail(aConn, aConn.State == cs_Answer ? "closed before the answer" : "closed by the relay");
        return;
    }
    if (aConn.State == cs_Answer) {
        OnAnswerBytes(aConn, buf, got);
        return;
    }
    OnStreamBytes(aConn, buf, got);
}

// The answer is a line with the version number and then the tagged line;
// the tagged line carries the access level. Bytes after it are already the
// working stream.
void TRelayLoad::OnAnswerBytes(TConn& aConn, const std::uint8_t* aData, std::size_t aLen) {
    aConn.Answer.append(reinterpret_cast<const char*>(aData), aLen);
    std::string line;
    std::string rest;
    if (TakeAnswerLine(aConn.Answer, line, rest)) {
        const std::string_view level = TagValue(line, "AL");
        if (!IsPositiveAccessLevel(level)) {
            Fail(aConn, "refused with " + std::string(level));
            return;
        }
        const bool needsKeepAliveLine = !TagValue(line, "KP").empty();
        aConn.State = cs_Working;
        aConn.NextKeepAliveNs = RelayNowNs() + kKeepAliveNs;
        --f_InFlight;
        ++f_LoggedIn;
        if (needsKeepAliveLine) {
            Send(aConn, "P\r\n", 3);
        }
        OnStreamBytes(aConn, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
        return;
    }
    if (aConn.Answer.size() > kMaxAnswer) {
        Fail(aConn, "answer too long");
    }
}

void TRelayLoad::OnStreamBytes(TConn& aConn, const std::uint8_t* aData, std::size_t aLen) {
    TConnSink sink(*this, aConn);
    if (!aConn.Reader.Feed(aData, aLen, sink)) {
        Fail(aConn, "stream: " + aConn.Reader.Error());
    }
}

void TRelayLoad::OnLongFrame(TConn& aConn, const std::uint8_t* aPayload) {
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
    f_Figures.LatenciesNs.push_back(f_RecvNs - p.SentNs);
    if (aConn.Seen[p.Sequence] != 0) {
        ++f_Figures.Duplicated;
        return;
    }
    aConn.Seen[p.Sequence] = 1;
    if (static_cast<std::int64_t>(p.Sequence) < aConn.MaxSeq) {
        ++f_Figures.Reordered;
    }
    aConn.MaxSeq = std::max<std::int64_t>(aConn.MaxSeq, p.Sequence);
    if (++aConn.Received == aConn.Seen.size()) {
        ++f_Complete;
    }
}

void TRelayLoad::Send(TConn& aConn, const char* aData, std::size_t aLen) {
    if (aConn.Fd == sockets::kNoSocket) {
        return;
    }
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
    aConn.Out.append(aData + sent, aLen - sent);
    aConn.WantOut = true;
    f_Epoll.Modify(aConn.Fd, rev_In | rev_Out, aConn.Id);
}

void TRelayLoad::Flush(TConn& aConn) {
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
    if (aConn.Out.empty() && aConn.WantOut) {
        aConn.WantOut = false;
        f_Epoll.Modify(aConn.Fd, rev_In, aConn.Id);
    }
}

void TRelayLoad::Fail(TConn& aConn, const std::string& aWhy) {
    if (aConn.State == cs_Answer || aConn.State == cs_Connecting) {
        --f_InFlight;
    }
    aConn.State = cs_Failed;
    ++f_Figures.Failed;
    if (f_FailureTexts.size() < kMaxFailureTexts) {
        f_FailureTexts.push_back((aConn.Speaker ? "speaker " : "listener ") +
                                 std::to_string(aConn.Id) + ": " + aWhy);
    }
    if (aConn.Fd != sockets::kNoSocket) {
        f_Epoll.Remove(aConn.Fd);
        sockets::Close(aConn.Fd);
    }
}

void TRelayLoad::WakeBy(std::int64_t aNs) {
    f_WakeNs = std::min(f_WakeNs, aNs);
}

void TRelayLoad::KeepAlive(std::int64_t aNow) {
    if (aNow < f_NextKeepAliveSweepNs) {
        WakeBy(f_NextKeepAliveSweepNs);
        return;
    }
    f_NextKeepAliveSweepNs = aNow + kSweepNs;
    for (auto& c : f_Conns) {
        if (c->State == cs_Working && c->NextKeepAliveNs <= aNow) {
            c->NextKeepAliveNs = aNow + kKeepAliveNs;
            Send(*c, "P\r\n", 3);
        }
    }
}

bool TRelayLoad::TakeFloor(std::int64_t aDeadlineNs, std::string& aError) {
    const int speakers = static_cast<int>(f_Speakers.size());
    const bool done = Pump(
        aDeadlineNs, [&] { return f_Approved == speakers || f_Figures.Failed > 0; },
        [&](std::int64_t aNow) {
            for (TConn* s : f_Speakers) {
                if (s->Approved || s->State != cs_Working) {
                    continue;
                }
                if (s->NextTxRequestNs <= aNow) {
                    s->NextTxRequestNs = aNow + kTxRepeatNs;
                    Send(*s, "TX0\r\n", 5);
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
        while (s->Sent < aLimit && s->NextFrameNs <= aNow && s->State == cs_Working) {
            TRelayPayload p;
            p.Phase = aPhase;
            p.Network = s->Net;
            p.Sequence = s->Sent++;
            p.SentNs = RelayNowNs();
            EncodeRelayPayload(p, reinterpret_cast<std::uint8_t*>(block + 5));
            Send(*s, block, sizeof block);
            s->NextFrameNs += kFrameIntervalNs;
            s->NextKeepAliveNs = aNow + kKeepAliveNs;
        }
        if (s->Sent < aLimit && s->State == cs_Working) {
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
        if (s->State == cs_Working) {
            Send(*s, "RX0\r\n", 5);
        }
    }
    for (auto& c : f_Conns) {
        if (c->Fd != sockets::kNoSocket) {
            f_Epoll.Remove(c->Fd);
            sockets::Close(c->Fd);
        }
        if (c->State == cs_Working) {
            c->State = cs_Closed;
        }
    }
}

TRelayLoadFigures TRelayLoad::Figures() const {
    TRelayLoadFigures f = f_Figures;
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
