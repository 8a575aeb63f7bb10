// Temporary test directories.
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace plx::test {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in place, so the
// pattern is copied into a writable NUL-terminated buffer.
TTempDir::TTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/plxtest-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary directory from " + pattern);
    // weakly_canonical resolves symbolic links and a relative TMPDIR, so Path() is absolute.
    f_Path = std::filesystem::weakly_canonical(buf.data()).string();
}

TTempDir::~TTempDir() {
    // The error_code overload keeps removal failures from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(f_Path, ec);
}

std::string TTempDir::File(std::string_view name) const {
    return f_Path + "/" + std::string(name);
}

void TTempDir::WriteFile(std::string_view name, std::string_view content) const {
    std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream state also reflects a failed open, so one check covers both cases.
    if (!out)
        throw std::runtime_error("cannot write " + File(name));
}

std::string TTempDir::ReadFile(std::string_view name) const {
    std::ifstream in(File(name), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + File(name));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace plx::test
