// Clients of the login benchmark: connect, log in, wait to see themselves.
#include "login_load.h"

#include "handshake.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace plx::bench {

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kKeepAliveNs = 3000 * kMs;
constexpr std::size_t kMaxAnswer = 4096;

enum TConnState : std::uint8_t {
    cs_Idle,
    cs_Connecting,
    cs_Answer,
    cs_Working,
    cs_Closed,
};

// A length as written before the fields of the UTF-8 part and of version-1
// list records: two upper-case hex digits below 128, else "8n" and n bytes.
std::string HexLength(std::size_t aLength) {
    char buf[8];
    if (aLength < 128) {
        std::snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned>(aLength));
        return buf;
    }
    std::string bytes;
    for (std::size_t v = aLength; v > 0; v >>= 8) {
        std::snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned>(v & 0xFF));
        bytes.insert(0, buf);
    }
    std::snprintf(buf, sizeof(buf), "8%u", static_cast<unsigned>(bytes.size() / 2));
    return buf + bytes;
}

void AddSubField(std::string& aOut, char aCode, const std::string& aValue) {
    aOut += aCode;
    aOut += HexLength(aValue.size());
    aOut += aValue;
}

bool IsListWithRecords(std::uint8_t aType) {
    return aType == smt_ListV0 || aType == smt_ListV1Full || aType == smt_ListV1Diff;
}

} // namespace

struct TLoginLoad::TConn {
    int Index = 0;
    TSocketHandle Fd = sockets::kNoSocket;
    TConnState State = cs_Idle;
    std::string ConnectString;
    std::string Answer;
    std::string Out;
    bool WantOut = false;
    std::string OwnMark; // what marks the client's own record in a list
    bool Visible = false;
    std::int64_t NextKeepAliveNs = 0;
    TServerStreamReader Reader;
};

class TLoginLoad::TConnSink final : public TServerStreamSink {
public:
    TConnSink(TLoginLoad& aLoad, TConn& aConn) : f_Load(aLoad), f_Conn(aConn) {}
    bool WantsBytes(std::uint8_t) const override { return !f_Conn.Visible; }
    void OnMessage(std::uint8_t aType, std::size_t aSize, std::string_view aBytes) override {
        f_Load.OnMessage(f_Conn, aType, aSize, aBytes);
    }

private:
    TLoginLoad& f_Load;
    TConn& f_Conn;
};

TLoginLoad::TLoginLoad(TLoginPlan aPlan) : f_Plan(std::move(aPlan)) {
    for (int i = 0; i < f_Plan.Clients; ++i) {
        auto c = std::make_unique<TConn>();
        c->Index = i;
        c->ConnectString = ConnectString(i);
        f_Conns.push_back(std::move(c));
    }
}

TLoginLoad::~TLoginLoad() {
    for (auto& c : f_Conns) {
        sockets::Close(c->Fd);
    }
}

std::string TLoginLoad::ConnectString(int aIndex) const {
    char who[32];
    std::snprintf(who, sizeof(who), "lb%05d", aIndex);
    const std::string ea = std::string(who) + "@login.bench.invalid";
    const std::string pw = "bench";
    const std::string on = "LB" + std::to_string(aIndex) + " Login Bench";
    const std::string bc = "PC Only";
    const std::string ct = "Bench City";
    const std::string nn = "Benchland";
    // Each field goes into a tag and, for UTF-8 clients, into the UTF-8
    // part under its one-character code, in the same order.
    const struct {
        const char* Tag;
        char Code;
        const std::string& Value;
    } fields[] = {{"EA", '0', ea},
                  {"PW", '1', pw},
                  {"ON", '2', on},
                  {"BC", '3', bc},
                  {"CT", '6', ct},
                  {"NN", '5', nn},
                  {"NT", '7', f_Plan.Network}};
    std::string s = "CT:";
    std::string part = "2";
    AddTag(s, "VX", "2014004");
    for (const auto& f : fields) {
        AddTag(s, f.Tag, f.Value);
        AddSubField(part, f.Code, f.Value);
    }
    if (f_Plan.Mode == llm_Diff) {
        AddTag(s, "CEF", "11");
        AddTag(s, "U8TF", part);
    }
    return s + "\n";
}

// A version-0 record holds the ID as a tagged element, a version-1 record as
// field "8" with its length.
std::string TLoginLoad::OwnRecordMark(const std::string& aId) const {
    if (f_Plan.Mode == llm_Full) {
        return "<ID>" + aId + "</ID>";
    }
    return "8" + HexLength(aId.size()) + aId;
}

bool TLoginLoad::Run(std::int64_t aDeadlineNs, std::string& aError) {
    if (!f_Epoll.IsOpen()) {
        aError = "no epoll set";
        return false;
    }
    f_Figures.FirstOpenNs = RelayNowNs();
    while (f_Figures.Visible < f_Plan.Clients && f_FirstError.empty()) {
        const std::int64_t now = RelayNowNs();
        if (now >= aDeadlineNs) {
            aError = "deadline passed with " + std::to_string(f_Figures.LoggedIn) +
                     " logged in and " + std::to_string(f_Figures.Visible) + " visible of " +
                     std::to_string(f_Plan.Clients);
            return false;
        }
        OpenMore();
        Pump(20);
        KeepAlive(RelayNowNs());
    }
    if (!f_FirstError.empty()) {
        aError = f_FirstError;
        return false;
    }
    return true;
}

void TLoginLoad::Finish(std::int64_t aQuietNs) {
    const std::int64_t end = RelayNowNs() + aQuietNs;
    while (RelayNowNs() < end) {
        Pump(20);
        KeepAlive(RelayNowNs());
    }
    for (auto& c : f_Conns) {
        sockets::Close(c->Fd);
        c->State = cs_Closed;
    }
}

void TLoginLoad::OpenMore() {
    std::size_t limit = f_Conns.size();
    if (f_Plan.Rate > 0) {
        const std::int64_t elapsedMs = (RelayNowNs() - f_Figures.FirstOpenNs) / kMs;
        limit = std::min(limit, static_cast<std::size_t>(1 + elapsedMs * f_Plan.Rate / 1000));
    }
    while (f_InFlight < f_Plan.Window && f_NextToOpen < limit) {
        TConn& c = *f_Conns[f_NextToOpen++];
        if (OpenConn(c)) {
            ++f_InFlight;
        }
    }
}

bool TLoginLoad::OpenConn(TConn& aConn) {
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
        err = f_Epoll.Add(aConn.Fd, rev_Out, static_cast<std::uint64_t>(aConn.Index));
    }
    if (err != 0) {
        Fail(aConn, "connect: " + sockets::ErrorText(err));
        return false;
    }
    aConn.State = cs_Connecting;
    return true;
}

void TLoginLoad::Pump(int aWaitMs) {
    TRelayEvent events[256];
    const int n = f_Epoll.Wait(events, 256, aWaitMs);
    for (int i = 0; i < n; ++i) {
        OnEvent(*f_Conns[events[i].Tag], events[i].Events);
    }
}

void TLoginLoad::KeepAlive(std::int64_t aNow) {
    for (auto& c : f_Conns) {
        if (c->State == cs_Working && aNow >= c->NextKeepAliveNs) {
            c->NextKeepAliveNs = aNow + kKeepAliveNs;
            Send(*c, "P\r\n", 3);
        }
    }
}

void TLoginLoad::OnEvent(TConn& aConn, std::uint32_t aEvents) {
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

void TLoginLoad::OnConnected(TConn& aConn) {
    int pending = 0;
    const int err = sockets::PendingError(aConn.Fd, pending);
    if (err != 0 || pending != 0) {
        Fail(aConn, "connect: " + sockets::ErrorText(err != 0 ? err : pending));
        return;
    }
    aConn.State = cs_Answer;
    f_Epoll.Modify(aConn.Fd, rev_In, static_cast<std::uint64_t>(aConn.Index));
    Send(aConn, aConn.ConnectString.data(), aConn.ConnectString.size());
}

void TLoginLoad::OnReadable(TConn& aConn) {
    // Reads until the socket is empty, so that a long list is taken at once.
    for (;;) {
        std::uint8_t buf[65536];
        std::size_t got = 0;
        const int err = sockets::Recv(aConn.Fd, buf, sizeof buf, got);
        if (err != 0 && sockets::IsWouldBlock(err)) {
            return;
        }
        if (err != 0) {
            Fail(aConn, "read: " + sockets::ErrorText(err));
            return;
        }
        if (got == 0) {
            Fail(aConn,
                 aConn.State == cs_Answer ? "closed before the answer" : "closed by the server");
            return;
        }
        if (aConn.State == cs_Answer) {
            OnAnswerBytes(aConn, buf, got);
        } else {
            OnStreamBytes(aConn, buf, got);
        }
        if (aConn.Fd == sockets::kNoSocket || got < sizeof buf) {
            return;
        }
    }
}

// The answer is the version line and then the tagged line, each ending in
// CR LF; bytes after it are already the working stream.
void TLoginLoad::OnAnswerBytes(TConn& aConn, const std::uint8_t* aData, std::size_t aLen) {
    aConn.Answer.append(reinterpret_cast<const char*>(aData), aLen);
    std::string line;
    std::string rest;
    if (TakeAnswerLine(aConn.Answer, line, rest)) {
        const std::string_view level = TagValue(line, "AL");
        if (!IsPositiveAccessLevel(level)) {
            Fail(aConn, "refused with " + std::string(level));
            return;
        }
        const std::string_view id = TagValue(line, "ID");
        if (id.empty()) {
            Fail(aConn, "answer without a client ID");
            return;
        }
        aConn.OwnMark = OwnRecordMark(std::string(id));
        aConn.State = cs_Working;
        aConn.NextKeepAliveNs = RelayNowNs() + kKeepAliveNs;
        --f_InFlight;
        ++f_Figures.LoggedIn;
        Send(aConn, "RX0\r\n", 5);
        OnStreamBytes(aConn, reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
        return;
    }
    if (aConn.Answer.size() > kMaxAnswer) {
        Fail(aConn, "answer too long");
    }
}

void TLoginLoad::OnStreamBytes(TConn& aConn, const std::uint8_t* aData, std::size_t aLen) {
    TConnSink sink(*this, aConn);
    if (!aConn.Reader.Feed(aData, aLen, sink)) {
        Fail(aConn, "stream: " + aConn.Reader.Error());
    }
}

void TLoginLoad::OnMessage(TConn& aConn, std::uint8_t aType, std::size_t aSize,
                           std::string_view aBytes) {
    TLoginListCount* count = nullptr;
    switch (aType) {
    case smt_ListV0:
        count = &f_Figures.ListV0;
        break;
    case smt_ListV1Full:
        count = &f_Figures.ListV1Full;
        break;
    case smt_ListV1Diff:
        count = &f_Figures.ListV1Diff;
        break;
    case smt_CountList:
        count = &f_Figures.CountList;
        break;
    default:
        f_Figures.OtherBytes += aSize;
        return;
    }
    count->Bytes += aSize;
    ++count->Messages;
    if (aConn.Visible || !IsListWithRecords(aType)) {
        return;
    }
    if (aBytes.find(aConn.OwnMark) == std::string_view::npos) {
        return;
    }
    aConn.Visible = true;
    ++f_Figures.Visible;
    if (f_Figures.Visible == f_Plan.Clients) {
        f_Figures.AllVisibleNs = RelayNowNs();
    }
}

void TLoginLoad::Send(TConn& aConn, const char* aData, std::size_t aLen) {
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
    f_Epoll.Modify(aConn.Fd, rev_In | rev_Out, static_cast<std::uint64_t>(aConn.Index));
}

void TLoginLoad::Flush(TConn& aConn) {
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
        f_Epoll.Modify(aConn.Fd, rev_In, static_cast<std::uint64_t>(aConn.Index));
    }
}

void TLoginLoad::Fail(TConn& aConn, const std::string& aWhy) {
    if (aConn.State == cs_Answer || aConn.State == cs_Connecting) {
        --f_InFlight;
    }
    if (f_FirstError.empty()) {
        f_FirstError = "client " + std::to_string(aConn.Index) + ": " + aWhy;
    }
    if (aConn.Fd != sockets::kNoSocket) {
        f_Epoll.Remove(aConn.Fd);
        sockets::Close(aConn.Fd);
    }
    aConn.State = cs_Closed;
}

} // namespace plx::bench
