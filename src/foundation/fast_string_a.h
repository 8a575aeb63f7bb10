// FastStringA: a growable byte buffer whose bytes are always followed by a 0
// byte, so that its content can be patched in place and handed on as a plain
// C string. Used for lines read by the collector and for pre-built client
// lists.
//
// A plain value owned by one thread at a time; not thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace plx {

struct FastStringA {
    char* fs_Str = nullptr;  // fs_Len bytes, then a 0 byte (null until the first append)
    std::int32_t fs_All = 0; // allocated capacity
    std::int32_t fs_Len = 0; // used length

    FastStringA() = default;
    ~FastStringA();
    FastStringA(const FastStringA& aOther);
    FastStringA& operator=(const FastStringA& aOther);
    FastStringA(FastStringA&& aOther) noexcept;
    FastStringA& operator=(FastStringA&& aOther) noexcept;

    // Appends aLen bytes (nothing when aLen <= 0). When the capacity is short
    // of fs_Len + aLen + 1, reallocates to ((L / 4) + L + 31) rounded down to
    // a multiple of 16, L being the new length. Throws std::length_error when
    // the length would pass the 32-bit limit.
    void Append(const void* aPtr, std::int32_t aLen);
    void Append(std::string_view aText);

    // Empties the content, keeping the capacity.
    void Clear() { TruncateTo(0); }

    // Cuts the content to aLen bytes (no effect when already shorter) and
    // writes the terminating 0 behind it.
    void TruncateTo(std::int32_t aLen);

    // The content; also valid (empty) before anything was allocated.
    std::string_view View() const {
        return {fs_Str ? fs_Str : "", static_cast<std::size_t>(fs_Len)};
    }
    const char* CStr() const { return fs_Str ? fs_Str : ""; }
};

using PFastStringA = FastStringA*;

} // namespace plx
