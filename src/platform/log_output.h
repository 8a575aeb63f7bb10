// The log's output file: the console's standard output or a log file opened
// for appending, each written through a 4096-byte buffer.
//
// Thread contract: owned and used by the program's main thread only (the one
// log writer).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace plx {

class TLogOutput {
public:
    TLogOutput() = default;
    ~TLogOutput() { Close(); }
    TLogOutput(const TLogOutput&) = delete;
    TLogOutput& operator=(const TLogOutput&) = delete;

    // Writes to standard output from now on.
    void UseConsole();
    // Opens (creating it when missing) aFileName for appending. Raises
    // std::runtime_error "error [<code>] of opening or creating file
    // "<name>": <system message>" on failure; the old output stays then.
    void OpenAppend(const std::string& aFileName);
    // Writes the bytes; false when the write failed.
    bool Write(std::string_view aBytes);
    // False when buffered bytes could not be written; LastErrorCode() says
    // why.
    bool Flush();
    int LastErrorCode() const { return f_LastError; }
    void Close();
    bool IsFile() const { return f_IsFile; }

private:
    std::FILE* f_File = nullptr;
    bool f_IsFile = false;
    int f_LastError = 0;
    char f_Buffer[4096];
};

} // namespace plx
