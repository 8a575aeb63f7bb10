// Clients of the login benchmark: connect, log in, wait to see themselves.
#include "login_load.h"

#include "handshake.h"
#include "protocol/tagged_fields.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace plx::bench {

namespace {

// Appends one sub-field to the UTF-8 part: the one-character code, then the length of aValue as
// PLXHexLength renders it, then the value itself, with no separator between fields.
void AddSubField(std::string& aOut, char aCode, const std::string& aValue) {
    aOut += aCode;
    aOut += PLXHexLength(static_cast<std::uint32_t>(aValue.size()));
    aOut += aValue;
}

// Only these three list types carry member records, so OnMessage searches only them for a client's
// own mark; the count list is tallied but never searched.
bool IsListWithRecords(std::uint8_t aType) {
    return aType == smt_ListV0 || aType == smt_ListV1Full || aType == smt_ListV1Diff;
}

} // namespace

// Per-client state kept beside the connection: OwnMark is set in OnLoggedIn from the client ID,
// and Visible flips to true once, in OnMessage, when a list first holds that mark.
struct TLoginLoad::TConn : TLoadConn {
    std::string OwnMark; // what marks the client's own record in a list
    bool Visible = false;
};

// f_Clients is built from f_Plan.Port, which works because f_Plan is declared before f_Clients.
// Each TConn sits behind a unique_ptr, so the reference handed to Add keeps pointing at the same
// object when f_Conns grows. f_Conns[i] is client i, and the handlers look clients up there by
// Tag.
TLoginLoad::TLoginLoad(TLoginPlan aPlan)
    : f_Plan(std::move(aPlan)), f_Clients(*this, f_Plan.Port, "server") {
    for (int i = 0; i < f_Plan.Clients; ++i) {
        auto c = std::make_unique<TConn>();
        c->ConnectString = ConnectString(i);
        f_Clients.Add(*c);
        f_Conns.push_back(std::move(c));
    }
}

TLoginLoad::~TLoginLoad() = default;

std::string TLoginLoad::ConnectString(int aIndex) const {
    char who[32];
    // The index is zero-padded to five digits; larger indices only make the name longer, so names
    // stay distinct.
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
    // The UTF-8 part starts with "2", and AddSubField then appends each field in the table's
    // order.
    std::string part = "2";
    AddTag(s, "VX", "2014004");
    for (const auto& f : fields) {
        AddTag(s, f.Tag, f.Value);
        AddSubField(part, f.Code, f.Value);
    }
    // Only the difference mode sends the extension flags and the UTF-8 part, so a full-mode client
    // asks for version-0 lists with plain tags alone.
    if (f_Plan.Mode == llm_Diff) {
        AddTag(s, "CEF", "11");
        AddTag(s, "U8TF", part);
    }
    return s + "\n";
}

// A version-0 record holds the ID as a tagged element, a version-1 record as
// field "8" with its length.
std::string TLoginLoad::OwnRecordMark(const std::string& aId) const {
    // The mark must match byte for byte what the daemon writes into a list of the requested mode;
    // the version-1 form uses the same code, length and value layout as AddSubField, with code
    // '8'.
    if (f_Plan.Mode == llm_Full) {
        return "<ID>" + aId + "</ID>";
    }
    return "8" + PLXHexLength(static_cast<std::uint32_t>(aId.size())) + aId;
}

// Each turn first checks the deadline, then starts allowed connects, then polls and sends due
// keep-alives. FirstOpenNs is stamped here so that OpenMore's rate budget counts from the start of
// Run.
bool TLoginLoad::Run(std::int64_t aDeadlineNs, std::string& aError) {
    if (!f_Clients.IsOpen()) {
        aError = "no epoll set";
        return false;
    }
    f_Figures.FirstOpenNs = RelayNowNs();
    // Any failure recorded by OnFailed ends the loop at once, even when clients are still logging
    // in.
    while (f_Figures.Visible < f_Plan.Clients && f_FirstError.empty()) {
        const std::int64_t now = RelayNowNs();
        if (now >= aDeadlineNs) {
            aError = "deadline passed with " + std::to_string(f_Figures.LoggedIn) +
                     " logged in and " + std::to_string(f_Figures.Visible) + " visible of " +
                     std::to_string(f_Plan.Clients);
            return false;
        }
        OpenMore();
        f_Clients.Poll(20);
        KeepAlive(RelayNowNs());
    }
    if (!f_FirstError.empty()) {
        aError = f_FirstError;
        return false;
    }
    return true;
}

// Keeps polling for aQuietNs so that list messages still arriving are counted into the figures,
// and only then closes the sockets.
void TLoginLoad::Finish(std::int64_t aQuietNs) {
    const std::int64_t end = RelayNowNs() + aQuietNs;
    while (RelayNowNs() < end) {
        f_Clients.Poll(20);
        KeepAlive(RelayNowNs());
    }
    f_Clients.CloseAll();
}

// Swapping f_Retry out before reconnecting means any client that OnFailed queues while these
// reconnects run waits for the next churn step instead of being retried in this one. The churn
// cursor wraps around f_Conns. With 10 clients, f_NextChurn at 8 and aCount 3, clients 8, 9 and 0
// are taken. A client that is not working still uses up its turn.
void TLoginLoad::ReconnectNext(int aCount) {
    std::vector<std::size_t> retry;
    retry.swap(f_Retry);
    for (const std::size_t tag : retry) {
        f_Clients.Reconnect(*f_Conns[tag]);
    }
    for (int i = 0; i < aCount && !f_Conns.empty(); ++i) {
        TConn& c = *f_Conns[f_NextChurn++ % f_Conns.size()];
        if (c.State == lcs_Working) {
            f_Clients.Reconnect(c);
        }
    }
}

// Allows at most 1 + elapsedMs * Rate / 1000 clients to be started. For example, Rate 500 after 30
// ms allows 1 + 15000 / 1000 = 16. The 1 lets the first client start at once. With Rate 0 only the
// handshake window limits.
void TLoginLoad::OpenMore() {
    std::size_t limit = f_Conns.size();
    if (f_Plan.Rate > 0) {
        const std::int64_t elapsedMs = (RelayNowNs() - f_Figures.FirstOpenNs) / kMs;
        limit = std::min(limit, static_cast<std::size_t>(1 + elapsedMs * f_Plan.Rate / 1000));
    }
    f_Clients.OpenMore(limit, f_Plan.Window);
}

void TLoginLoad::KeepAlive(std::int64_t aNow) {
    f_Clients.SendKeepAlives(aNow);
}

// The mark is stored before "RX0" is sent, so every list that follows the request can already be
// searched. An answer without an ID fails the connection and counts no login.
void TLoginLoad::OnLoggedIn(TLoadConn& aConn, std::string_view aLine) {
    const std::string_view id = TagValue(aLine, "ID");
    if (id.empty()) {
        f_Clients.Fail(aConn, "answer without a client ID");
        return;
    }
    f_Conns[aConn.Tag]->OwnMark = OwnRecordMark(std::string(id));
    ++f_Figures.LoggedIn;
    f_Clients.Send(aConn, "RX0\r\n", 5);
}

// Until the client is visible, every list is searched for its own record.
bool TLoginLoad::WantsBytes(const TLoadConn& aConn, std::uint8_t) const {
    return !f_Conns[aConn.Tag]->Visible;
}

// All four list types count both bytes and messages. Every other type adds only to OtherBytes. A
// client becomes visible at most once, because the Visible check returns first, and AllVisibleNs
// is stamped when the last client turns visible.
void TLoginLoad::OnMessage(TLoadConn& aConn, std::uint8_t aType, std::size_t aSize,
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
    TConn& c = *f_Conns[aConn.Tag];
    if (c.Visible || !IsListWithRecords(aType)) {
        return;
    }
    // This is a plain substring search over the whole message, including its type byte.
    if (aBytes.find(c.OwnMark) == std::string_view::npos) {
        return;
    }
    c.Visible = true;
    ++f_Figures.Visible;
    if (f_Figures.Visible == f_Plan.Clients) {
        f_Figures.AllVisibleNs = RelayNowNs();
    }
}

// While churning, a refusal whose reason ends in "DUPL" is queued for a retry instead of ending
// the run. Otherwise only the first failure is kept, and Run or Churn stop on it.
void TLoginLoad::OnFailed(TLoadConn& aConn, const std::string& aWhy) {
    if (f_Churning && aWhy.ends_with("DUPL")) {
        f_Retry.push_back(aConn.Tag);
        return;
    }
    if (f_FirstError.empty()) {
        f_FirstError = "client " + std::to_string(aConn.Tag) + ": " + aWhy;
    }
}

} // namespace plx::bench
