// JSON and Prometheus renderings of the status snapshot and the counters.
#include "status/status_render.h"

#include <cstdio>

#include "foundation/text.h"

namespace plx {

namespace {

// Quote, backslash and line feed as a Prometheus label value escapes them, in
// text already made valid UTF-8.
std::string EscapeLabel(std::string_view aText) {
    // The reserve is only a lower bound: each escaped character adds one byte.
    std::string out;
    out.reserve(aText.size());
    // Bytes are copied one by one, and only the three ASCII characters are escaped. Bytes of
    // multibyte UTF-8 sequences are all at or above 0x80, so they never match a case. For example,
    // a"b\c becomes a\"b\\c.
    for (const char c : aText) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// --- JSON writer ----------------------------------------------------------

// Appends members of one object; the caller opens and closes the braces.
class TJsonObject {
public:
    // Holds a reference to the caller's string, so the object must not outlive it. Every member
    // call appends straight into that string.
    explicit TJsonObject(std::string& rOut) : f_Out(rOut) {}
    // The value goes through PLXJsonString, but the key is written verbatim by Key, so keys must
    // be text that needs no JSON escaping.
    TJsonObject& Str(std::string_view aKey, std::string_view aValue) {
        Key(aKey);
        f_Out += PLXJsonString(aValue);
        return *this;
    }
    // Signed values are written as std::to_string decimal text, e.g. -5 becomes -5.
    TJsonObject& Int(std::string_view aKey, std::int64_t aValue) {
        Key(aKey);
        f_Out += std::to_string(aValue);
        return *this;
    }
    TJsonObject& UInt(std::string_view aKey, std::uint64_t aValue) {
        Key(aKey);
        f_Out += std::to_string(aValue);
        return *this;
    }
    TJsonObject& Bool(std::string_view aKey, bool aValue) {
        Key(aKey);
        f_Out += aValue ? "true" : "false";
        return *this;
    }
    // A string that is null when empty.
    TJsonObject& StrOrNull(std::string_view aKey, std::string_view aValue) {
        if (!aValue.empty())
            return Str(aKey, aValue);
        Key(aKey);
        f_Out += "null";
        return *this;
    }
    // Opens a value written by the caller (an object or an array).
    std::string& Raw(std::string_view aKey) {
        Key(aKey);
        return f_Out;
    }

private:
    // A comma goes before every member but the first. For example, Int("a",1).Bool("b",true)
    // yields "a":1,"b":true.
    void Key(std::string_view aKey) {
        if (!f_First)
            f_Out += ',';
        f_First = false;
        f_Out += '"';
        f_Out += aKey;
        f_Out += "\":";
    }
    std::string& f_Out;
    bool f_First = true;
};

// Appends one JSON object whose fields aWrite writes.
template <typename TWrite> void AppendObject(std::string& rOut, TWrite aWrite) {
    // Each object gets a fresh TJsonObject, so a nested object starts its own comma state. The
    // target can be the string reference that Raw returned.
    rOut += '{';
    TJsonObject object(rOut);
    aWrite(object);
    rOut += '}';
}

// Items are separated by commas, each written as an object through aWrite; an empty vector gives
// [].
template <typename TItem, typename TWrite>
void AppendArray(std::string& rOut, const std::vector<TItem>& aItems, TWrite aWrite) {
    rOut += '[';
    for (std::size_t i = 0; i < aItems.size(); ++i) {
        if (i > 0)
            rOut += ',';
        AppendObject(rOut, [&](TJsonObject& aObject) { aWrite(aObject, aItems[i]); });
    }
    rOut += ']';
}

// A manager whose section the configuration does not have shows neither
// address nor port: it has none.
void WriteManager(TJsonObject& o, const TPLXStatusManager& m) {
    // configured and enabled are written for every manager, whatever its state.
    o.Int("index", m.Index).Bool("configured", m.Configured).Bool("enabled", m.Enabled);
    if (m.Configured)
        o.Str("address", m.Address).Int("port", m.Port);
    // An unconfigured manager always reports "not_configured", whatever m.State holds. The page
    // also checks configured itself.
    o.Str("state", m.Configured ? m.State : std::string_view("not_configured"));
}

// The cause key is left out entirely when empty; the page then shows only the end word.
void WriteHeard(TJsonObject& o, const TPLXStatusHeard& h) {
    o.Str("callsign", h.Callsign).Str("id", h.Id).Str("network", h.Network);
    o.Int("start_ms", h.StartUnixMs).Int("duration_ms", h.DurationMs).UInt("frames", h.Frames);
    o.Str("end", h.End).Bool("cut_off", h.CutOff);
    if (!h.Cause.empty())
        o.Str("cause", h.Cause);
    o.Bool("parrot", h.Parrot);
}

void WriteTransmissions(TJsonObject& o, const TPLXStatusTransmissions& t) {
    o.UInt("total", t.Total).UInt("cut_off", t.CutOff).UInt("airtime_ms", t.AirtimeMs);
    // The ended object takes its keys from ByEnd in vector order, with one member per recorded way
    // of ending.
    AppendObject(o.Raw("ended"), [&](TJsonObject& e) {
        for (const auto& [end, count] : t.ByEnd)
            e.UInt(end, count);
    });
}

// The address key is present only when addresses are shown. The page tests for the key itself to
// decide on the address column.
void WriteMember(TJsonObject& o, const TPLXStatusMember& m, bool aShowAddresses) {
    o.Str("callsign", m.Callsign).Str("id", m.Id).Str("client_type", m.ClientType);
    o.Str("status", m.Status).Str("place", m.Place).Str("description", m.Description);
    o.Int("connected_since_ms", m.ConnectedSinceUnixMs);
    o.Bool("speaking", m.Speaking).Bool("muted", m.Muted).Bool("parrot", m.Parrot);
    if (aShowAddresses)
        o.Str("address", m.Address);
}

// members is the Visible count, while member_list holds every listed entry, the parrot included;
// the page recounts visible non-parrot members.
void WriteNetwork(TJsonObject& o, const TPLXStatusNetwork& n, bool aShowAddresses) {
    o.Str("name", n.Name).Str("mode", n.Mode);
    o.Int("members", n.Visible).Int("pending", n.Pending);
    o.Bool("parrot", n.Parrot).Bool("speech_pause", n.SpeechPause);
    std::string& floor = o.Raw("floor");
    // An empty SpeakerId means nobody holds the floor. The floor value is then JSON null, which
    // the page treats as idle.
    if (n.SpeakerId.empty()) {
        floor += "null";
    } else {
        AppendObject(floor, [&](TJsonObject& f) {
            f.Str("callsign", n.SpeakerCallsign).Str("id", n.SpeakerId);
            f.Int("since_ms", n.SpeakingSinceUnixMs).UInt("frames", n.SpeakerFrames);
        });
    }
    // Zero limits are written as 0, and the page shows them as unlimited or none.
    AppendObject(o.Raw("limits"), [&](TJsonObject& l) {
        l.Int("max_clients", n.MaxClients).Int("max_speech_ms", n.MaxSpeechMs);
        l.Int("speech_pause_ms", n.SpeechPauseMs).Int("session_max_s", n.SessionMaxSeconds);
    });
    AppendObject(o.Raw("moderation"), [&](TJsonObject& md) {
        md.Int("mutes", n.Mutes).Int("blocks", n.Blocks);
        md.Int("administrators", n.Admins).Int("access", n.AccessRecords);
    });
    AppendArray(o.Raw("member_list"), n.Members,
                [aShowAddresses](TJsonObject& m, const TPLXStatusMember& member) {
                    WriteMember(m, member, aShowAddresses);
                });
    AppendObject(o.Raw("transmissions"),
                 [&](TJsonObject& t) { WriteTransmissions(t, n.Transmissions); });
    // WriteHeard already has the (object, item) signature, so it is passed as is.
    AppendArray(o.Raw("last_heard"), n.LastHeard, WriteHeard);
    o.Bool("listenable", n.Listenable).Int("listeners", n.Listeners);
}

// --- Prometheus writer ----------------------------------------------------

void Help(std::string& rOut, std::string_view aName, std::string_view aType,
          std::string_view aHelp) {
    // Writes the HELP and TYPE lines of the text exposition format. The help text is written as
    // given, without escaping.
    rOut += "# HELP ";
    rOut += aName;
    rOut += ' ';
    rOut += aHelp;
    rOut += "\n# TYPE ";
    rOut += aName;
    rOut += ' ';
    rOut += aType;
    rOut += '\n';
}

// Writes a sample line: name, labels in braces only when there are any, a space, then the value.
void Sample(std::string& rOut, std::string_view aName, std::string_view aLabels,
            std::string_view aValue) {
    rOut += aName;
    if (!aLabels.empty()) {
        rOut += '{';
        rOut += aLabels;
        rOut += '}';
    }
    rOut += ' ';
    rOut += aValue;
    rOut += '\n';
}

// Each counter is read on its own with relaxed order, so two counters in one output may come from
// slightly different moments.
std::string Load(const TPLXStatusCounters::TCounter& aCounter) {
    return std::to_string(aCounter.load(std::memory_order_relaxed));
}

// Converts microseconds to seconds with six decimals, e.g. 1500 gives 0.001500.
std::string Seconds(std::uint64_t aMicros) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(aMicros) / 1e6);
    return buf;
}

// Builds name="value", with the value sanitised to UTF-8 and then escaped.
std::string Label(std::string_view aName, std::string_view aValue) {
    return std::string(aName) + "=\"" + PLXPromLabelValue(aValue) + '"';
}

void Counter(std::string& rOut, std::string_view aName, std::string_view aHelp,
             const TPLXStatusCounters::TCounter& aCounter) {
    Help(rOut, aName, "counter", aHelp);
    Sample(rOut, aName, "", Load(aCounter));
}

// One series per cause that occurred (all causes would be forty mostly
// empty series).
void CauseCounters(
    std::string& rOut, std::string_view aName, std::string_view aPrefixLabels,
    const std::array<TPLXStatusCounters::TCounter, kPLXDisconnectCauseCount>& aByCause) {
    // Prefix labels are joined to the cause label with a comma, e.g. result="refused",cause="…".
    for (int i = 0; i < kPLXDisconnectCauseCount; ++i) {
        const std::uint64_t value = aByCause[static_cast<std::size_t>(i)].load();
        if (value == 0)
            continue;
        const std::string cause =
            Label("cause", PLXDisconnectCauseName(static_cast<TPLXSVCDisconnectCause>(i)));
        Sample(rOut, aName,
               aPrefixLabels.empty() ? cause : std::string(aPrefixLabels) + ',' + cause,
               std::to_string(value));
    }
}

// One series with a sample per network; a gauge unless said otherwise.
template <typename TValue>
void PerNetwork(std::string& rOut, const TPLXStatusSnapshot& aSnap, std::string_view aName,
                std::string_view aHelp, TValue aValue, std::string_view aType = "gauge") {
    // Writes one HELP/TYPE header, then a sample labelled network="name" for each network. With no
    // networks only the header is written. aValue must return an integer type, because its result
    // goes through std::to_string.
    Help(rOut, aName, aType, aHelp);
    for (const TPLXStatusNetwork& n : aSnap.Networks)
        Sample(rOut, aName, Label("network", n.Name), std::to_string(aValue(n)));
}

void NetworkSeries(std::string& rOut, const TPLXStatusSnapshot& aSnap) {
    PerNetwork(rOut, aSnap, "plx_network_members", "Visible members of a network.",
               [](const TPLXStatusNetwork& n) { return n.Visible; });
    PerNetwork(rOut, aSnap, "plx_network_audio_listeners",
               "Browser listeners of a network's audio.",
               [](const TPLXStatusNetwork& n) { return n.Listeners; });
    PerNetwork(rOut, aSnap, "plx_network_pending_members",
               "Members of a network on their way to the visible list.",
               [](const TPLXStatusNetwork& n) { return n.Pending; });
    PerNetwork(rOut, aSnap, "plx_network_speaking", "1 while somebody holds the network's floor.",
               [](const TPLXStatusNetwork& n) { return n.SpeakerId.empty() ? 0 : 1; });
    PerNetwork(rOut, aSnap, "plx_network_mutes", "Mute records of a network.",
               [](const TPLXStatusNetwork& n) { return n.Mutes; });
    PerNetwork(rOut, aSnap, "plx_network_blocks", "Block records of a network.",
               [](const TPLXStatusNetwork& n) { return n.Blocks; });
    PerNetwork(rOut, aSnap, "plx_network_administrators", "Administrators of a network.",
               [](const TPLXStatusNetwork& n) { return n.Admins; });
    PerNetwork(rOut, aSnap, "plx_network_access_records", "Access (rights) records of a network.",
               [](const TPLXStatusNetwork& n) { return n.AccessRecords; });
    PerNetwork(
        rOut, aSnap, "plx_network_transmissions_total", "Transmissions a network had.",
        [](const TPLXStatusNetwork& n) { return n.Transmissions.Total; }, "counter");
    PerNetwork(
        rOut, aSnap, "plx_network_transmissions_cut_off_total",
        "Transmissions of a network cut off (speech limit, mute, talk right, disconnection, move).",
        [](const TPLXStatusNetwork& n) { return n.Transmissions.CutOff; }, "counter");
    // Airtime is kept in milliseconds and multiplied by 1000 for Seconds: 2500 ms becomes 2500000
    // µs, written as 2.500000.
    Help(rOut, "plx_network_airtime_seconds_total", "counter",
         "Seconds of finished transmissions of a network.");
    for (const TPLXStatusNetwork& n : aSnap.Networks)
        Sample(rOut, "plx_network_airtime_seconds_total", Label("network", n.Name),
               Seconds(n.Transmissions.AirtimeMs * 1000));
}

// Transmissions of all networks by the way they ended; every way has its
// series from the start.
void TransmissionCounters(std::string& rOut, const TPLXStatusSnapshot& aSnap) {
    // Sums by position, not by name. The name at each position comes from the first network that
    // has it, so every network's ByEnd must list the ways in the same order. For example,
    // [released 3, muted 1] and [released 2, muted 0] give released 5 and muted 1.
    std::vector<std::pair<std::string, std::uint64_t>> byEnd;
    for (const TPLXStatusNetwork& n : aSnap.Networks) {
        for (std::size_t i = 0; i < n.Transmissions.ByEnd.size(); ++i) {
            if (byEnd.size() <= i)
                byEnd.push_back({n.Transmissions.ByEnd[i].first, 0});
            byEnd[i].second += n.Transmissions.ByEnd[i].second;
        }
    }
    Help(rOut, "plx_transmissions_total", "counter",
         "Transmissions of all networks by the way they ended.");
    for (const auto& [end, count] : byEnd)
        Sample(rOut, "plx_transmissions_total", Label("end", end), std::to_string(count));
}

} // namespace

// Sanitising comes first, so EscapeLabel only ever sees valid UTF-8.
std::string PLXPromLabelValue(std::string_view aBytes) {
    return EscapeLabel(PLXSanitizeUtf8(aBytes));
}

// A null snapshot yields only schema and ready:false in one object, and the page skips rendering
// such a document.
std::string PLXStatusJson(const TPLXStatusSnapshot* aSnapshot) {
    std::string out = "{";
    TJsonObject doc(out);
    doc.Int("schema", kPLXStatusSchemaVersion).Bool("ready", aSnapshot != nullptr);
    if (aSnapshot == nullptr) {
        out += '}';
        return out;
    }
    const TPLXStatusSnapshot& s = *aSnapshot;
    doc.Int("generated_ms", s.BuiltUnixMs);
    // The server object is opened by hand with its own writer sv, because it holds nested arrays
    // and objects. It is closed below after the listen object.
    std::string& server = doc.Raw("server");
    server += '{';
    TJsonObject sv(server);
    sv.Str("version", s.Server.Version).Int("start_time_ms", s.Server.StartUnixMs);
    sv.Int("uptime_s", s.Live.UptimeSeconds).Str("config_file", s.Server.ConfigFile);
    sv.Int("connections", s.Live.Connections);
    sv.Int("listeners_down", s.Live.ListenersDown);
    // The cast makes the value fit Int's signed parameter.
    sv.Int("connections_refused_exhausted",
           static_cast<std::int64_t>(s.Live.ConnectionsRefusedExhausted));
    AppendArray(sv.Raw("managers"), s.Server.Managers, WriteManager);
    AppendObject(sv.Raw("listen"), [&](TJsonObject& l) {
        l.Bool("enabled", s.Live.ListenEnabled).Int("listeners", s.Live.Listeners);
        l.Int("max_listeners", s.Live.MaxListeners);
    });
    server += '}';
    // Whether addresses appear is decided once per snapshot and applies to every network's
    // members.
    const bool show = s.Server.ShowAddresses;
    AppendArray(doc.Raw("networks"), s.Networks,
                [show](TJsonObject& o, const TPLXStatusNetwork& n) { WriteNetwork(o, n, show); });
    AppendArray(doc.Raw("last_heard"), s.LastHeard, WriteHeard);
    out += '}';
    return out;
}

// The counters are always written. The gauges and per-network series need a snapshot, so before
// the first one is published the output holds counters only.
std::string PLXStatusMetrics(const TPLXStatusCounters& c, const TPLXStatusSnapshot* aSnapshot) {
    std::string out;
    if (aSnapshot != nullptr) {
        Help(out, "plx_connections_open", "gauge", "Client connections open now.");
        Sample(out, "plx_connections_open", "", std::to_string(aSnapshot->Live.Connections));
        Help(out, "plx_uptime_seconds", "gauge", "Seconds since the service started.");
        Sample(out, "plx_uptime_seconds", "", std::to_string(aSnapshot->Live.UptimeSeconds));
        Help(out, "plx_listeners_down", "gauge",
             "Configured listening addresses that are not open now.");
        Sample(out, "plx_listeners_down", "", std::to_string(aSnapshot->Live.ListenersDown));
        Help(out, "plx_connections_refused_exhausted_total", "counter",
             "Connections refused for want of descriptors or memory.");
        Sample(out, "plx_connections_refused_exhausted_total", "",
               std::to_string(aSnapshot->Live.ConnectionsRefusedExhausted));
        Help(out, "plx_audio_listeners", "gauge", "Browser listeners of the networks' audio now.");
        Sample(out, "plx_audio_listeners", "", std::to_string(aSnapshot->Live.Listeners));
    }
    Counter(out, "plx_connections_accepted_total", "Client connections accepted.",
            c.ConnectionsAccepted);
    Help(out, "plx_logins_total", "counter", "Logins by result; refusals by cause.");
    // Accepted logins are a single sample. Refusals get one series per cause that occurred, all
    // under the same metric name.
    Sample(out, "plx_logins_total", "result=\"accepted\"", Load(c.LoginsAccepted));
    CauseCounters(out, "plx_logins_total", "result=\"refused\"", c.LoginsRefused);
    Help(out, "plx_disconnections_total", "counter", "Client connections ended, by cause.");
    CauseCounters(out, "plx_disconnections_total", "", c.Disconnections);
    Counter(out, "plx_frames_relayed_total", "Sound frames relayed to the listeners.",
            c.FramesRelayed);
    Counter(out, "plx_bytes_in_total", "Bytes received from clients.", c.BytesIn);
    Counter(out, "plx_bytes_out_total", "Bytes sent to clients.", c.BytesOut);
    Counter(out, "plx_output_drops_total",
            "Listeners dropped because their output backlog passed the limit.", c.OutputDrops);
    Counter(out, "plx_command_answers_dropped_total",
            "Deferred command answers dropped because their session had ended.",
            c.CommandAnswersDropped);
    Counter(out, "plx_list_bytes_sent_total", "Client-list bytes handed to members.",
            c.ListBytesSent);
    // Written as a summary with only _sum and _count: the mean pass length is sum divided by
    // count.
    Help(out, "plx_timer_pass_seconds", "summary", "Duration of the timer passes.");
    Sample(out, "plx_timer_pass_seconds_sum", "", Seconds(c.TimerPassMicrosTotal.load()));
    Sample(out, "plx_timer_pass_seconds_count", "", Load(c.TimerPasses));
    Help(out, "plx_timer_pass_last_seconds", "gauge", "Duration of the last timer pass.");
    Sample(out, "plx_timer_pass_last_seconds", "", Seconds(c.TimerPassMicrosLast.load()));
    Help(out, "plx_timer_pass_max_seconds", "gauge", "Longest timer pass so far.");
    Sample(out, "plx_timer_pass_max_seconds", "", Seconds(c.TimerPassMicrosMax.load()));
    if (aSnapshot != nullptr) {
        NetworkSeries(out, *aSnapshot);
        TransmissionCounters(out, *aSnapshot);
    }
    return out;
}

} // namespace plx
