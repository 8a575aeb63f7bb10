// Buffered console / log-file output on stdio.
#include "platform/log_output.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plx {

void TLogOutput::UseConsole() {
    Close();
    f_File = stdout;
    f_IsFile = false; // stdout keeps the buffering the C library gave it
}

void TLogOutput::OpenAppend(const std::string& aFileName) {
    // Opened before the old output is closed, so a failure leaves that output in use; "ab" creates
    // the file and appends every write.
    std::FILE* f = std::fopen(aFileName.c_str(), "ab");
    if (f == nullptr) {
        const int err = errno;
        throw std::runtime_error("error [" + std::to_string(err) +
                                 "] of opening or creating file \"" + aFileName +
                                 "\": " + std::strerror(err));
    }
    Close();
    f_File = f;
    f_IsFile = true;
    // setvbuf must precede any I/O on the stream; the buffer belongs to the object, which is why
    // the destructor closes first.
    std::setvbuf(f_File, f_Buffer, _IOFBF, sizeof f_Buffer);
}

bool TLogOutput::Write(std::string_view aBytes) {
    if (f_File == nullptr) {
        return false;
    }
    if (aBytes.empty()) {
        return true;
    }
    // A short count from fwrite means failure.
    return std::fwrite(aBytes.data(), 1, aBytes.size(), f_File) == aBytes.size();
}

bool TLogOutput::Flush() {
    if (f_File == nullptr || std::fflush(f_File) == 0) {
        return true;
    }
    f_LastError = errno;
    return false;
}

void TLogOutput::Close() {
    if (f_File == nullptr) {
        return;
    }
    std::fflush(f_File);
    // Standard output is flushed but never closed.
    if (f_IsFile) {
        std::fclose(f_File);
    }
    f_File = nullptr;
    f_IsFile = false;
}

} // namespace plx
