// A temporary directory for one test, removed with everything in it when the
// object goes away.
#pragma once

#include <string>
#include <string_view>

namespace plx::test {

// Owned by the test that creates it; not shared between threads.
class TTempDir {
public:
    // Creates a fresh directory under $TMPDIR (or /tmp). Throws
    // std::runtime_error when it cannot be created.
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    // The absolute directory path, without a trailing delimiter.
    const std::string& Path() const { return f_Path; }
    // The absolute path of `name` inside the directory.
    std::string File(std::string_view name) const;
    // Writes (creates or truncates) the file `name` with `content`. Throws
    // std::runtime_error on failure.
    void WriteFile(std::string_view name, std::string_view content) const;
    // The whole content of the file `name`. Throws std::runtime_error when it
    // cannot be read.
    std::string ReadFile(std::string_view name) const;

private:
    std::string f_Path;
};

} // namespace plx::test
