// Thin wrapper over the C library's iconv character-set conversion.
//
// The charset layer of the server (foundation/charset, foundation/
// ansi_unicode_converter) reads like a table of code pages; this file is the
// only place that opens and drives iconv descriptors.
#pragma once

#include <cstddef>
#include <string>

namespace plx {

// One open conversion from `fromCode` to `toCode` (iconv names such as
// "WINDOWS-1252" or "UTF-16LE").
//
// Thread contract: an instance is used by one thread at a time (the iconv
// descriptor keeps shift state); it may be moved between threads when idle.
// It owns its descriptor and closes it on destruction.
class TIconvConverter {
public:
    TIconvConverter() = default;
    ~TIconvConverter();
    TIconvConverter(TIconvConverter&& other) noexcept;
    TIconvConverter& operator=(TIconvConverter&& other) noexcept;
    TIconvConverter(const TIconvConverter&) = delete;
    TIconvConverter& operator=(const TIconvConverter&) = delete;

    // Opens the conversion, closing any previous one. False when the C
    // library does not know one of the names.
    bool Open(const std::string& toCode, const std::string& fromCode);
    void Close();
    bool IsOpen() const { return f_Handle != nullptr; }

    // Resets the shift state before a new, independent input.
    void Reset();

    // Converts from `in` (advanced past what was consumed, `inLeft` lowered)
    // and appends the result to `out`. Returns true when all input was
    // consumed. Returns false and leaves `in` at the offending position when
    // the input holds an invalid or incomplete sequence or a character the
    // target cannot represent; the caller decides whether to skip it.
    bool Convert(const char*& in, std::size_t& inLeft, std::string& out);

    // Appends what the descriptor still holds back: a pending shift sequence,
    // or a decoded character kept to be combined with marks that may follow
    // (WINDOWS-1255 and WINDOWS-1258 do that). Call it before resetting after
    // a failed Convert, or that character is lost.
    void Flush(std::string& out);

    // True when the C library can convert between the two names.
    static bool IsSupported(const std::string& toCode, const std::string& fromCode);

private:
    void* f_Handle = nullptr;
};

} // namespace plx
