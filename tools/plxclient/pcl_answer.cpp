// Reads the handshake answer.
#include "pcl_answer.h"

namespace plx {

namespace {

// Cap on each of the two answer lines. A buffer that grows past it without an LF is rejected
// instead of being waited on forever.
constexpr std::size_t kMaxAnswerLine = 8192;

// The line starting at aPos without its line end; aNext is past the LF.
bool TakeLine(std::string_view aBytes, std::size_t aPos, std::string_view& aLine,
              std::size_t& aNext) {
    // Example: for "12\r\nAL:..." at aPos 0, the LF is at 3, end becomes 2, aLine is "12" and
    // aNext is 4.
    const std::size_t lf = aBytes.find('\n', aPos);
    if (lf == std::string_view::npos) {
        return false;
    }
    std::size_t end = lf;
    // The end > aPos test stops an empty line "\n" from checking a byte before the line's start.
    if (end > aPos && aBytes[end - 1] == '\r') {
        --end;
    }
    aLine = aBytes.substr(aPos, end - aPos);
    aNext = lf + 1;
    return true;
}

// An empty run does not count as digits, so an empty version line is bad.
bool AllDigits(std::string_view aText) {
    if (aText.empty()) {
        return false;
    }
    for (const char ch : aText) {
        if (ch < '0' || ch > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

TPLXLoginVerdict PLXVerdictOfAccessWord(std::string_view aWord) {
    // Four access words mean acceptance. Any other word, including an empty one from a missing AL
    // element, gives plv_Unknown.
    if (aWord == "OK" || aWord == "ADMIN" || aWord == "NETOWNER" || aWord == "OWNER") {
        return plv_Accepted;
    }
    if (aWord == "WRONG") {
        return plv_Wrong;
    }
    if (aWord == "BLOCK") {
        return plv_Block;
    }
    if (aWord == "DUPL") {
        return plv_Dupl;
    }
    if (aWord == "ERROR") {
        return plv_Error;
    }
    return plv_Unknown;
}

TPLXAnswerRead PLXReadHandshakeAnswer(std::string_view aBytes, TPLXHandshakeAnswer& aAnswer,
                                      std::size_t& aConsumed, std::string& aError) {
    std::string_view version;
    std::string_view tagged;
    std::size_t afterVersion = 0;
    std::size_t afterTagged = 0;
    if (!TakeLine(aBytes, 0, version, afterVersion)) {
        // With no LF yet, more than 8192 buffered bytes is an error. Fewer means the line may
        // still be arriving.
        if (aBytes.size() > kMaxAnswerLine) {
            aError = "answer line too long";
            return TPLXAnswerRead::ar_Bad;
        }
        return TPLXAnswerRead::ar_NeedMore;
    }
    // The version is checked before the second line is looked for, so a non-numeric first line
    // fails even while the second is still incomplete.
    if (!AllDigits(version)) {
        aError = "answer does not start with a version number: " +
                 PLXSanitizeUtf8(version.substr(0, 80));
        return TPLXAnswerRead::ar_Bad;
    }
    if (!TakeLine(aBytes, afterVersion, tagged, afterTagged)) {
        // Only the bytes after the first line count toward the second line's limit.
        if (aBytes.size() - afterVersion > kMaxAnswerLine) {
            aError = "answer line too long";
            return TPLXAnswerRead::ar_Bad;
        }
        return TPLXAnswerRead::ar_NeedMore;
    }
    auto elements = PLXParseTagged(tagged);
    if (!elements) {
        aError = "answer elements are malformed";
        return TPLXAnswerRead::ar_Bad;
    }
    // The answer is reset and filled only once both lines have parsed, so on ar_NeedMore or ar_Bad
    // the caller's answer and aConsumed are left unchanged.
    aAnswer = TPLXHandshakeAnswer{};
    aAnswer.VersionLine = std::string(version);
    aAnswer.Elements = std::move(*elements);
    // An absent element becomes an empty string rather than an error.
    aAnswer.AccessLevel = PLXTaggedValue(aAnswer.Elements, "AL").value_or("");
    aAnswer.Verdict = PLXVerdictOfAccessWord(aAnswer.AccessLevel);
    aAnswer.ClientId = PLXTaggedValue(aAnswer.Elements, "ID").value_or("");
    aAnswer.Network = PLXTaggedValue(aAnswer.Elements, "NT").value_or("");
    aAnswer.KeepAliveProof = PLXTaggedValue(aAnswer.Elements, "KP").value_or("");
    aConsumed = afterTagged;
    return TPLXAnswerRead::ar_Complete;
}

} // namespace plx
