// The command channel: order lines as the daemon reads them, answer lines as
// the control tool reads them, and the printer of client listings.
// Properties: an order parses the same with blanks around it, and a parsed
// order keeps its texts free of control bytes other than TAB; answers ignore
// trailing white space and a list count reads back as written; the listing
// printer never raises and keeps to its records.
#include <string>
#include <vector>

#include "app/channel_printers.h"
#include "command/channel_commands.h"
#include "command/command_common.h"
#include "fuzz_support.h"

namespace plx::fuzz {
namespace {

bool SameCommand(const TChannelCommand& a, const TChannelCommand& b) {
    return a.cc_Word == b.cc_Word && a.cc_Network == b.cc_Network && a.cc_Text == b.cc_Text &&
           a.cc_Text2 == b.cc_Text2 && a.cc_Number == b.cc_Number && a.cc_Action == b.cc_Action &&
           a.cc_WholeServer == b.cc_WholeServer;
}

bool HasControlBytes(std::string_view aText) {
    for (const char c : aText)
        if (static_cast<unsigned char>(c) < 32 && c != '\t')
            return true;
    return false;
}

void CheckOrder(std::string_view aLine) {
    const auto parsed = ParseChannelLine(aLine);
    const auto padded = ParseChannelLine(" \t" + std::string(aLine) + "\t ");
    FUZZ_CHECK(parsed.has_value() == padded.has_value());
    if (!parsed)
        return;
    FUZZ_CHECK(SameCommand(*parsed, *padded));
    FUZZ_CHECK(!HasControlBytes(parsed->cc_Network));
    FUZZ_CHECK(!HasControlBytes(parsed->cc_Text));
    FUZZ_CHECK(!HasControlBytes(parsed->cc_Text2));
}

void CheckAnswer(std::string_view aLine) {
    const TPLXChannelCommandAnswer single = ClassifySingleAnswer(aLine);
    FUZZ_CHECK(ClassifySingleAnswer(std::string(aLine) + " \t") == single);
    std::uint32_t count = 0;
    const TPLXChannelCommandAnswer first = ClassifyListFirstLine(aLine, count);
    if (first == fsca_OK) {
        std::uint32_t again = 0;
        FUZZ_CHECK(ClassifyListFirstLine("+" + std::to_string(count), again) == fsca_OK);
        FUZZ_CHECK(again == count);
    }
    (void)ChannelAnswerExitCode(single);
}

std::vector<std::string> SplitLines(std::string_view aText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = aText.find('\n'); at != std::string_view::npos;
         start = at + 1, at = aText.find('\n', start))
        lines.emplace_back(aText.substr(start, at - start));
    lines.emplace_back(aText.substr(start));
    return lines;
}

void CheckListing(std::string_view aText, std::uint8_t aFlags) {
    TPLXCommandLineListFlags flags;
    flags.clf_ShowId = aFlags & 1;
    flags.clf_ShowIp = aFlags & 2;
    flags.clf_ShowEMail = aFlags & 4;
    flags.clf_ShowProto = aFlags & 8;
    flags.clf_Flat = aFlags & 16;
    flags.clf_Empty = aFlags & 32;
    flags.clf_ShowManagerIds = aFlags & 64;
    const TPLXClientListPrint print = ClientListPrintLines(SplitLines(aText), flags, "|");
    for (const std::string& line : print.Lines)
        FUZZ_CHECK(line.find('\n') == std::string::npos);
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx::fuzz;
    TFuzzInput input(aData, aSize);
    const std::uint8_t mode = input.Byte();
    const std::string_view text = input.Rest();
    switch (mode % 3) {
    case 0:
        CheckOrder(text.substr(0, text.find('\n')));
        break;
    case 1:
        CheckAnswer(text.substr(0, text.find('\n')));
        break;
    default:
        CheckListing(text, mode);
    }
    return 0;
}
