// Printing of the client's events.
#include "pcl_report.h"

#include "pcl_wire.h"

namespace plx {

TPLXReportEvent& TPLXReportEvent::Add(std::string aKey, std::string aValue) {
    Fields.push_back({std::move(aKey), std::move(aValue), false});
    return *this;
}

TPLXReportEvent& TPLXReportEvent::AddNumber(std::string aKey, std::int64_t aValue) {
    Fields.push_back({std::move(aKey), std::to_string(aValue), true});
    return *this;
}

TPLXReportEvent& TPLXReportEvent::AddFlag(std::string aKey, bool aValue) {
    Fields.push_back({std::move(aKey), aValue ? "true" : "false", true});
    return *this;
}

std::string TPLXReportEvent::Get(const std::string& aKey) const {
    for (const auto& f : Fields) {
        if (f.Key == aKey) {
            return f.Value;
        }
    }
    return "";
}

void TPLXJsonReport::Report(const TPLXReportEvent& aEvent) {
    std::string line = "{\"event\":" + PLXJsonString(aEvent.Kind);
    for (const auto& f : aEvent.Fields) {
        line += "," + PLXJsonString(f.Key) + ":";
        line += f.Number ? f.Value : PLXJsonString(f.Value);
    }
    line += "}\n";
    f_Out << line << std::flush;
}

namespace {

// "who" as a person reads it: callsign, else the ID.
std::string Who(const TPLXReportEvent& aEvent, const std::string& aPrefix) {
    const std::string call = aEvent.Get(aPrefix + "callsign");
    const std::string id = aEvent.Get(aPrefix + "id");
    if (call.empty()) {
        return id.empty() ? std::string("(unknown)") : id;
    }
    return id.empty() ? call : call + " [" + id + "]";
}

std::string HumanLine(const TPLXReportEvent& e) {
    const std::string& k = e.Kind;
    if (k == "connected") {
        return "Connected to " + e.Get("host") + " port " + e.Get("port");
    }
    if (k == "login") {
        return "Login accepted, access level " + e.Get("access") + ", network \"" +
               e.Get("network") + "\", client ID " + e.Get("id") + " (server version " +
               e.Get("version") + ")";
    }
    if (k == "refused") {
        return "Login refused: " + e.Get("access") + " - " + e.Get("reason");
    }
    if (k == "networks") {
        return "Networks: " + e.Get("names");
    }
    if (k == "members") {
        return "Members (" + e.Get("count") + "): " + e.Get("names");
    }
    if (k == "member_count") {
        return "Member count: " + e.Get("count");
    }
    if (k == "joined") {
        return "Joined: " + Who(e, "") + ", " + e.Get("city") + ", " + e.Get("country");
    }
    if (k == "left") {
        return "Left: " + Who(e, "");
    }
    if (k == "status") {
        return "Status of " + Who(e, "") + ": visible " + e.Get("visible") + ", muted " +
               e.Get("muted") + ", listen only " + e.Get("listen_only");
    }
    if (k == "changed") {
        return "Changed: " + Who(e, "") + ", " + e.Get("city") + ", " + e.Get("country");
    }
    if (k == "speaking") {
        return "Speaking: " + Who(e, "speaker_");
    }
    if (k == "speaking_end") {
        return "End of transmission from " + Who(e, "speaker_") + " (" + e.Get("frames") +
               " frames)";
    }
    if (k == "message") {
        return std::string(e.Get("private") == "true" ? "Private message" : "Message") + " from " +
               Who(e, "sender_") + ": " + e.Get("text");
    }
    if (k == "talk_granted") {
        return "Talk floor granted";
    }
    if (k == "transmit_end") {
        return "Transmission sent (" + e.Get("frames") + " frames)";
    }
    if (k == "error" || k == "warning") {
        return (k == "error" ? "Error: " : "Warning: ") + e.Get("text");
    }
    std::string line = k + ":";
    for (const auto& f : e.Fields) {
        line += " " + f.Key + "=" + f.Value;
    }
    return line;
}

} // namespace

void TPLXHumanReport::Report(const TPLXReportEvent& aEvent) {
    f_Out << PLXSanitizeUtf8(HumanLine(aEvent)) << "\n" << std::flush;
}

std::vector<TPLXReportEvent> TPLXCollectingReport::OfKind(const std::string& aKind) const {
    std::vector<TPLXReportEvent> out;
    for (const auto& e : f_Events) {
        if (e.Kind == aKind) {
            out.push_back(e);
        }
    }
    return out;
}

} // namespace plx
