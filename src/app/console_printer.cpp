// Console lines converted to the console charset.
#include "app/console_printer.h"

#include "platform/console.h"

namespace plx {

// A flag always wins over the configuration; with ce_None the configured name is used, and an
// empty one (configuration not loaded yet) falls back to the platform's default OEM charset.
std::string ConsoleCharsetName(TPLXConsoleEncoding encoding, std::string_view configured) {
    switch (encoding) {
    case ce_UTF8:
        return "UTF-8";
    case ce_ANSI:
        return DefaultAnsiCharsetName();
    case ce_OEM:
        return DefaultOemCharsetName();
    case ce_None:
        break;
    }
    if (configured.empty())
        return DefaultOemCharsetName();
    return std::string(configured);
}

// A failing code list is swallowed here; f_Ready stays false until SetCharsetName succeeds, so
// lines are written as UTF-8 until then.
TPLXConsolePrinter::TPLXConsolePrinter(const TPLXCharsetCodeList& codeList) {
    try {
        f_Converter.SetCodeList(codeList);
    } catch (const std::exception&) {
        // An empty list: lines stay UTF-8.
    }
}

bool TPLXConsolePrinter::SetCharsetName(std::string_view name) {
    try {
        f_Converter.SetCharsetName(name);
        f_Ready = true;
    } catch (const std::exception&) {
        // After a failed name, EncodeLine passes text through unconverted rather than using any
        // earlier charset.
        f_Ready = false;
    }
    return f_Ready;
}

std::string TPLXConsolePrinter::EncodeLine(std::string_view utf8) {
    std::string out;
    const std::u16string text = Utf8ToUnicode(utf8);
    // An empty result from non-empty input is taken as invalid UTF-8, so the raw bytes are
    // written; empty input gives just the line end.
    if (!f_Ready || (text.empty() && !utf8.empty()))
        out.assign(utf8);
    else
        out = f_Converter.UnicodeToAnsi(text);
    // The line end is appended after conversion, so it stays in the platform's own bytes.
    out += kPLXLineEnd;
    return out;
}

void TPLXConsolePrinter::PrintLine(std::string_view utf8) {
    plxConsoleWrite(TConsoleStream::Output, EncodeLine(utf8));
}

void TPLXConsolePrinter::PrintErrorLine(std::string_view utf8) {
    plxConsoleWrite(TConsoleStream::Error, EncodeLine(utf8));
}

void TPLXConsolePrinter::PrintLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        PrintLine(line);
}

void TPLXConsolePrinter::PrintErrorLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        PrintErrorLine(line);
}

} // namespace plx
