// Tagged elements and the answer line of a client's handshake.
#include "handshake.h"

#include "protocol/tagged_fields.h"

namespace plx::bench {

// The closing tag is searched only after the opening one; if either is missing, the result is
// empty. The view points into aText, for example "OK" for aText "<AL>OK</AL>" and aTag "AL".
std::string_view TagValue(std::string_view aText, std::string_view aTag) {
    const std::string open = "<" + std::string(aTag) + ">";
    const std::string close = "</" + std::string(aTag) + ">";
    const std::size_t start = aText.find(open);
    if (start == std::string_view::npos) {
        return {};
    }
    const std::size_t from = start + open.size();
    const std::size_t end = aText.find(close, from);
    return end == std::string_view::npos ? std::string_view() : aText.substr(from, end - from);
}

void AddTag(std::string& aOut, std::string_view aTag, std::string_view aValue) {
    PLXAppendTaggedElement(aOut, aTag, aValue);
}

std::string NoListConnectString(std::string_view aWho, std::string_view aDomain,
                                std::string_view aNetwork) {
    // The elements are appended in this fixed order after the mark "CT:", and the final CR LF ends
    // the connect line.
    std::string s = "CT:";
    AddTag(s, "VX", "2014004");
    AddTag(s, "EA", std::string(aWho) + "@" + std::string(aDomain) + ".bench.invalid");
    AddTag(s, "PW", "bench");
    AddTag(s, "ON", std::string(aWho) + " Bench");
    AddTag(s, "BC", "PC Only");
    AddTag(s, "CT", "Loopback");
    AddTag(s, "NN", "Benchland");
    AddTag(s, "NT", aNetwork);
    AddTag(s, "CEF", "1");
    return s + "\r\n";
}

bool IsPositiveAccessLevel(std::string_view aLevel) {
    return aLevel == "OK" || aLevel == "ADMIN" || aLevel == "NETOWNER" || aLevel == "OWNER";
}

// Scans LF-ended lines from the start and skips those without "<AL>", such as the version line.
// While no such complete line exists, the result is false and aAnswer is left as is, so more bytes
// can be appended. Example: "V\n<AL>OK</AL>\nxy" gives aLine "<AL>OK</AL>" and aRest "xy"; a CR
// before the LF stays in aLine.
bool TakeAnswerLine(std::string& aAnswer, std::string& aLine, std::string& aRest) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t lf = aAnswer.find('\n', from);
        if (lf == std::string::npos) {
            return false;
        }
        const std::string_view line(aAnswer.data() + from, lf - from);
        from = lf + 1;
        if (line.find("<AL>") == std::string_view::npos) {
            continue;
        }
        // aLine and aRest are copied before aAnswer is cleared, because line views aAnswer's
        // storage.
        aLine = line;
        aRest = aAnswer.substr(from);
        aAnswer.clear();
        return true;
    }
}

} // namespace plx::bench
