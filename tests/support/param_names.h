// Readable names of parameterised test cases built from a text of the case:
// letters and digits are kept, every other byte becomes "_", an empty text is
// "Empty". The names stay the same from build to build, so that a case can be
// re-run by name.
#pragma once

#include <string>
#include <string_view>

namespace plx::test {

inline std::string ParamNameOf(std::string_view aText) {
    if (aText.empty())
        return "Empty";
    std::string name;
    for (const char c : aText) {
        const bool keep =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        name += keep ? c : '_';
    }
    return name;
}

} // namespace plx::test
