// Helpers the fuzz targets share: a property check that stops the run with
// the input saved, and a reader that splits the input into a few control
// bytes and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Stops the run when a property does not hold, so that libFuzzer keeps the
// input as a crash.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);      \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace plx::fuzz {

// The input as bytes to take from: control bytes from the front, the rest as
// the payload.
class TFuzzInput {
public:
    TFuzzInput(const std::uint8_t* aData, std::size_t aSize)
        : f_Rest(reinterpret_cast<const char*>(aData), aSize) {}

    // The next byte, or 0 when the input is used up.
    std::uint8_t Byte() {
        if (f_Rest.empty())
            return 0;
        const auto b = static_cast<std::uint8_t>(f_Rest.front());
        f_Rest.remove_prefix(1);
        return b;
    }
    std::string_view Rest() const { return f_Rest; }

private:
    std::string_view f_Rest;
};

inline std::string_view AsText(const std::uint8_t* aData, std::size_t aSize) {
    return {reinterpret_cast<const char*>(aData), aSize};
}

} // namespace plx::fuzz
