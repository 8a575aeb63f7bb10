// A temporary directory for the configuration tests, removed with its
// content at the end of the test, and small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plx::test {

class TCfgTestDir {
public:
    TCfgTestDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "plxcfg.XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        f_Path = templ;
    }
    ~TCfgTestDir() {
        std::error_code ec;
        std::filesystem::remove_all(f_Path, ec);
    }
    TCfgTestDir(const TCfgTestDir&) = delete;
    TCfgTestDir& operator=(const TCfgTestDir&) = delete;

    const std::string& Path() const { return f_Path; }
    std::string File(std::string_view name) const { return f_Path + "/" + std::string(name); }

    // Writes `content` byte for byte to `name` in the directory; returns the path.
    std::string Write(std::string_view name, std::string_view content) const {
        const std::string p = File(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string f_Path;
};

} // namespace plx::test
