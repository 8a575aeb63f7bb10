// Console lines of the program: every line is converted from UTF-8 to the
// console charset and ended with the platform's line end (kPLXLineEnd) before it is written to the
// standard output or the error output.
//
// The console charset is chosen by the command-line encoding flag, or, when
// no flag is given, by the configuration's SystemCharsetName (before the
// configuration is loaded: the platform's default OEM charset).
#pragma once

#include "app/command_line.h"
#include "foundation/ansi_unicode_converter.h"

#include <string>
#include <string_view>
#include <vector>

namespace plx {

// The console charset name for an encoding flag; `configured` is the
// configuration's SystemCharsetName (empty when not loaded yet).
std::string ConsoleCharsetName(TPLXConsoleEncoding encoding, std::string_view configured);

// Owned and used by the program's main thread only.
class TPLXConsolePrinter {
public:
    // The code list is referenced, not owned, and must outlive the printer.
    explicit TPLXConsolePrinter(const TPLXCharsetCodeList& codeList);

    // Selects the console charset. An unknown name keeps the lines in UTF-8
    // and returns false.
    bool SetCharsetName(std::string_view name);
    const std::string& CharsetName() const { return f_Converter.GetCharsetName(); }

    // The bytes written for one line: the UTF-8 text converted to the console
    // charset, then the line end. Text that is not valid UTF-8 is written as it is.
    std::string EncodeLine(std::string_view utf8);

    void PrintLine(std::string_view utf8);
    void PrintErrorLine(std::string_view utf8);
    void PrintLines(const std::vector<std::string>& lines);
    void PrintErrorLines(const std::vector<std::string>& lines);

private:
    TAnsiUnicodeConverter f_Converter;
    bool f_Ready = false;
};

} // namespace plx
