// Printing of the client's events.
#include "pcl_report.h"

#include <map>

#include "pcl_wire.h"

namespace plx {

// The value is quoted as a JSON string when written.
TPLXReportEvent& TPLXReportEvent::Add(std::string aKey, std::string aValue) {
    Fields.push_back({std::move(aKey), std::move(aValue), false});
    return *this;
}

TPLXReportEvent& TPLXReportEvent::AddNumber(std::string aKey, std::int64_t aValue) {
    // Stored as decimal text and written unquoted in JSON. For example, -3 is written as -3.
    Fields.push_back({std::move(aKey), std::to_string(aValue), true});
    return *this;
}

TPLXReportEvent& TPLXReportEvent::AddFlag(std::string aKey, bool aValue) {
    // The flag is written unquoted, so it becomes a JSON boolean. The human sentences compare it
    // against the exact text "true".
    Fields.push_back({std::move(aKey), aValue ? "true" : "false", true});
    return *this;
}

// Returns the first field with that key. An absent field and an empty value both give "", so
// callers cannot tell them apart.
std::string TPLXReportEvent::Get(const std::string& aKey) const {
    for (const auto& f : Fields) {
        if (f.Key == aKey) {
            return f.Value;
        }
    }
    return "";
}

void TPLXJsonReport::Report(const TPLXReportEvent& aEvent) {
    // "event" always comes first. The fields follow in the order they were added, and a repeated
    // key is written twice.
    std::string line = "{\"event\":" + PLXJsonString(aEvent.Kind, TPLXJsonLineSeparators::jls_Kept);
    for (const auto& f : aEvent.Fields) {
        line += "," + PLXJsonString(f.Key, TPLXJsonLineSeparators::jls_Kept) + ":";
        // Number values go in as stored, without any JSON escaping.
        line += f.Number ? f.Value : PLXJsonString(f.Value, TPLXJsonLineSeparators::jls_Kept);
    }
    line += "}\n";
    // The line is built whole and then written and flushed once, so each event shows up in the
    // output as soon as it is reported.
    f_Out << line << std::flush;
}

namespace {

// "who" as a person reads it: callsign, else the ID.
std::string Who(const TPLXReportEvent& aEvent, const std::string& aPrefix) {
    // The prefix chooses which fields to use, such as "speaker_" or "sender_". Examples: callsign
    // "DL1X" with id "12" gives "DL1X [12]", an empty callsign gives "12", and both empty give
    // "(unknown)".
    const std::string call = aEvent.Get(aPrefix + "callsign");
    const std::string id = aEvent.Get(aPrefix + "id");
    if (call.empty()) {
        return id.empty() ? std::string("(unknown)") : id;
    }
    return id.empty() ? call : call + " [" + id + "]";
}

std::string Quoted(const std::string& aText) {
    return "\"" + aText + "\"";
}

std::string MemberCount(const std::string& aCount) {
    // "1" gives "1 member", while "0" and "3" give "0 members" and "3 members".
    return aCount == "1" ? "1 member" : aCount + " members";
}

std::string StatusWords(const TPLXReportEvent& e) {
    // Missing flags count as false, so an event without them reads "not muted, may talk".
    return "visibility " + e.Get("visible") + ", " +
           (e.Get("muted") == "true" ? "muted" : "not muted") + ", " +
           (e.Get("listen_only") == "true" ? "listen only" : "may talk");
}

using THumanLine = std::string (*)(const TPLXReportEvent&);

// One sentence per kind of event; no event is printed as a raw dump.
const std::map<std::string, THumanLine>& HumanLines() {
    // A field the event lacks shows up as empty text within the sentence and does not cause a
    // failure.
    static const std::map<std::string, THumanLine> kLines = {
        {"connected",
         [](const TPLXReportEvent& e) {
             return "Connected to " + e.Get("host") + " port " + e.Get("port") + ".";
         }},
        {"login",
         [](const TPLXReportEvent& e) {
             return "Logged in to network " + Quoted(e.Get("network")) + " with access level " +
                    e.Get("access") + " as client ID " + e.Get("id") + " (server version " +
                    e.Get("version") + ").";
         }},
        {"refused",
         [](const TPLXReportEvent& e) {
             return "Login refused with " + e.Get("access") + ": " + e.Get("reason") + ".";
         }},
        {"networks",
         [](const TPLXReportEvent& e) {
             return "Networks on this server: " + e.Get("names") + ".";
         }},
        {"members",
         [](const TPLXReportEvent& e) {
             const std::string names = e.Get("names");
             // When names is empty, the colon is left out: "The network has 0 members."
             return "The network has " + MemberCount(e.Get("count")) +
                    (names.empty() ? "" : ": " + names) + ".";
         }},
        {"member_count",
         [](const TPLXReportEvent& e) {
             return "The network has " + MemberCount(e.Get("count")) + ".";
         }},
        {"joined",
         [](const TPLXReportEvent& e) {
             return Who(e, "") + " joined from " + e.Get("city") + ", " + e.Get("country") + ".";
         }},
        {"left", [](const TPLXReportEvent& e) { return Who(e, "") + " left."; }},
        {"status",
         [](const TPLXReportEvent& e) {
             return "Status of " + Who(e, "") + ": " + StatusWords(e) + ".";
         }},
        {"changed",
         [](const TPLXReportEvent& e) {
             return Who(e, "") + " changed their station details: " + e.Get("city") + ", " +
                    e.Get("country") + ".";
         }},
        {"network_changed",
         [](const TPLXReportEvent& e) {
             return "Moved to network " + Quoted(e.Get("network")) + " with access level " +
                    e.Get("access") + ".";
         }},
        {"speaking", [](const TPLXReportEvent& e) { return Who(e, "speaker_") + " is speaking."; }},
        {"speaking_end",
         [](const TPLXReportEvent& e) {
             return Who(e, "speaker_") + " stopped speaking after " + e.Get("frames") + " frames.";
         }},
        {"recording",
         [](const TPLXReportEvent& e) {
             return "Recording what is heard into " + e.Get("file") + ".";
         }},
        {"message",
         [](const TPLXReportEvent& e) {
             return std::string(e.Get("private") == "true" ? "Private message" : "Message") +
                    " from " + Who(e, "sender_") + ": " + e.Get("text");
         }},
        {"message_sent",
         [](const TPLXReportEvent& e) {
             const std::string to = e.Get("to");
             return (to.empty() ? std::string("Message sent to everybody")
                                : "Private message sent to " + to) +
                    ": " + e.Get("text");
         }},
        {"talk_granted", [](const TPLXReportEvent&) { return std::string("Talk floor granted."); }},
        {"transmit_end",
         [](const TPLXReportEvent& e) {
             return "Transmission of " + e.Get("frames") +
                    " frames sent; the talk floor is released.";
         }},
        {"stopped",
         [](const TPLXReportEvent&) {
             return std::string("Stopped on request; the client left the network.");
         }},
        {"error", [](const TPLXReportEvent& e) { return "Error: " + e.Get("text"); }},
        {"warning", [](const TPLXReportEvent& e) { return "Warning: " + e.Get("text"); }},
    };
    return kLines;
}

std::string HumanLine(const TPLXReportEvent& e) {
    const auto it = HumanLines().find(e.Kind);
    if (it != HumanLines().end()) {
        return it->second(e);
    }
    // Unknown kinds still produce a line that names the kind, instead of being dropped.
    return "Something happened that this client has no words for (" + e.Kind + ").";
}

} // namespace

void TPLXHumanReport::Report(const TPLXReportEvent& aEvent) {
    // The whole sentence goes through PLXSanitizeUtf8 before printing, and that includes any texts
    // taken from the server.
    f_Out << PLXSanitizeUtf8(HumanLine(aEvent)) << "\n" << std::flush;
}

std::vector<TPLXReportEvent> TPLXCollectingReport::OfKind(const std::string& aKind) const {
    // Returns copies of the matching events in the order they were reported. The result is empty
    // when none match.
    std::vector<TPLXReportEvent> out;
    for (const auto& e : f_Events) {
        if (e.Kind == aKind) {
            out.push_back(e);
        }
    }
    return out;
}

} // namespace plx
