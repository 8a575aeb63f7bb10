// Growth and copying of FastStringA.
#include "foundation/fast_string_a.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace plx {

namespace {

// Capacity for a content of aLen bytes: a quarter more plus slack, a multiple
// of 16; always at least aLen + 1 so the terminating 0 fits.
std::int64_t GrownCapacity(std::int64_t aLen) {
    // For aLen 10: 2 + 10 + 31 = 43, masked to 32; for 100: 25 + 100 + 31 = 156, masked to 144.
    // The mask drops at most 15 of the 31, so the result is at least aLen + 16.
    return ((aLen / 4) + aLen + 31) & ~std::int64_t{15};
}

} // namespace

FastStringA::~FastStringA() {
    std::free(fs_Str);
}

FastStringA::FastStringA(const FastStringA& aOther) {
    // Starts empty and appends the other's bytes; copying an empty string allocates nothing and
    // leaves fs_Str null.
    Append(aOther.fs_Str, aOther.fs_Len);
}

FastStringA& FastStringA::operator=(const FastStringA& aOther) {
    if (this == &aOther)
        return *this;
    // Keeps this buffer's capacity; Append reallocates only when the other's content does not fit.
    Clear();
    Append(aOther.fs_Str, aOther.fs_Len);
    return *this;
}

FastStringA::FastStringA(FastStringA&& aOther) noexcept
    : fs_Str(std::exchange(aOther.fs_Str, nullptr)), fs_All(std::exchange(aOther.fs_All, 0)),
      fs_Len(std::exchange(aOther.fs_Len, 0)) {}

FastStringA& FastStringA::operator=(FastStringA&& aOther) noexcept {
    if (this == &aOther)
        return *this;
    // Frees this buffer before taking over the other's; the source is left empty and null, like a
    // default string.
    std::free(fs_Str);
    fs_Str = std::exchange(aOther.fs_Str, nullptr);
    fs_All = std::exchange(aOther.fs_All, 0);
    fs_Len = std::exchange(aOther.fs_Len, 0);
    return *this;
}

void FastStringA::Append(const void* aPtr, std::int32_t aLen) {
    // A length of 0 or less appends nothing and leaves a null buffer unallocated.
    if (aLen <= 0)
        return;
    const std::int64_t newLen = std::int64_t{fs_Len} + aLen;
    char* dst = fs_Str;
    // The + 1 keeps room for the terminating 0; a string never allocated has fs_All 0 and so
    // always allocates here.
    if (std::int64_t{fs_All} < newLen + 1) {
        const std::int64_t cap = GrownCapacity(newLen);
        if (cap > std::numeric_limits<std::int32_t>::max())
            throw std::length_error("FastStringA: length over limit");
        dst = static_cast<char*>(std::malloc(static_cast<std::size_t>(cap)));
        if (!dst)
            throw std::bad_alloc();
        // The old content is carried into the new buffer; the old one is freed below, only after
        // the new bytes are copied.
        if (fs_Len > 0)
            std::memcpy(dst, fs_Str, static_cast<std::size_t>(fs_Len));
        fs_All = static_cast<std::int32_t>(cap);
    }
    // The source may lie inside the old buffer, so it is freed only after the copy.
    std::memmove(dst + fs_Len, aPtr, static_cast<std::size_t>(aLen));
    if (dst != fs_Str) {
        std::free(fs_Str);
        fs_Str = dst;
    }
    fs_Len = static_cast<std::int32_t>(newLen);
    // In both branches fs_Str now points to the buffer holding the content.
    fs_Str[fs_Len] = 0;
}

void FastStringA::Append(std::string_view aText) {
    if (aText.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("FastStringA: length over limit");
    Append(aText.data(), static_cast<std::int32_t>(aText.size()));
}

void FastStringA::TruncateTo(std::int32_t aLen) {
    // A negative length counts as 0; a length above fs_Len leaves the content unchanged but still
    // rewrites the terminator.
    if (aLen < 0)
        aLen = 0;
    if (aLen < fs_Len)
        fs_Len = aLen;
    // A string never allocated has no buffer to terminate.
    if (fs_Str)
        fs_Str[fs_Len] = 0;
}

} // namespace plx
