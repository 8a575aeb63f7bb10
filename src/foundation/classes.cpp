// Sort keys and key comparison of the sorted string list.
#include "foundation/classes.h"

#include <algorithm>
#include <cstring>

namespace plx {

void PLXListIndexError(int aIndex) {
    throw EPLXListError("List index out of bounds (" + std::to_string(aIndex) + ")");
}

// Pads with zero bytes up to the next multiple of four: "abcde" (5 bytes) gives (5 + 3) / 4 * 4 =
// 8 bytes, and an empty text stays empty.
std::string PLXSortKey(std::string_view aText) {
    std::string key(aText);
    key.resize((key.size() + 3) / 4 * 4, '\0');
    return key;
}

std::string PLXSortKeyOrdered(std::string_view aText) {
    std::string key = PLXSortKey(aText);
    // Reverses each four-byte group, so "ab" padded to "ab\0\0" becomes "\0\0ba"; KeyWord then
    // puts 'a' in the top byte, making unsigned word order match byte order.
    for (std::size_t i = 0; i < key.size(); i += 4) {
        std::reverse(key.begin() + static_cast<std::ptrdiff_t>(i),
                     key.begin() + static_cast<std::ptrdiff_t>(i + 4));
    }
    return key;
}

std::string PLXSortKeyOrdered(const void* aBuffer, std::size_t aLength) {
    // An empty buffer gives an empty key without building a view over the pointer.
    if (aLength == 0) {
        return {};
    }
    return PLXSortKeyOrdered(std::string_view(static_cast<const char*>(aBuffer), aLength));
}

namespace {

// The little-endian 32-bit word starting at byte `aPos`; bytes past the end
// of the key read as zero.
std::uint32_t KeyWord(std::string_view aKey, std::size_t aPos) {
    std::uint32_t word = 0;
    // Callers pass only aPos below the key size, so the subtraction does not wrap; n is below 4
    // only for a last partial word.
    const std::size_t n = std::min<std::size_t>(4, aKey.size() - aPos);
    for (std::size_t i = 0; i < n; ++i) {
        word |= static_cast<std::uint32_t>(static_cast<unsigned char>(aKey[aPos + i])) << (8 * i);
    }
    return word;
}

} // namespace

int PLXCompareSortKeys(std::string_view a, std::string_view b, TPLXSortMode aMode) {
    const std::size_t shorter = std::min(a.size(), b.size());
    // Only words that both keys reach are compared; "ab" and "ab\0\0" tie here, and the length
    // check below puts "ab" first.
    for (std::size_t pos = 0; pos < shorter; pos += 4) {
        const std::uint32_t wa = KeyWord(a, pos);
        const std::uint32_t wb = KeyWord(b, pos);
        if (wa == wb) {
            continue;
        }
        const bool aFirst = aMode == TPLXSortMode::psm_Ordered ? wa < wb : wa > wb;
        return aFirst ? -1 : 1;
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

} // namespace plx
