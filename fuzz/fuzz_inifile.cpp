// The INI file reader. Properties: a file either reads or raises one of the
// reader's own errors; what was read, rendered and read again renders the
// same bytes; every key line reported can be looked up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/inifile_utf8.h"
#include "fuzz_support.h"
#include "platform/files.h"

namespace plx::fuzz {
namespace {

// One private directory per run for the file the reader opens, in memory
// where the machine has /dev/shm; removed at exit.
std::string g_Dir;

void RemoveDir() {
    std::remove((g_Dir + "/fuzz.ini").c_str());
    ::rmdir(g_Dir.c_str());
}

const std::string& IniPath() {
    static const std::string path = [] {
        char shm[] = "/dev/shm/plx-fuzz-ini-XXXXXX";
        char tmp[] = "/tmp/plx-fuzz-ini-XXXXXX";
        const char* dir = mkdtemp(shm);
        if (dir == nullptr)
            dir = mkdtemp(tmp);
        FUZZ_CHECK(dir != nullptr);
        g_Dir = dir;
        std::atexit(RemoveDir);
        return g_Dir + "/fuzz.ini";
    }();
    return path;
}

void WriteFile(const std::string& aPath, std::string_view aBytes) {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
    FUZZ_CHECK(out.good());
}

} // namespace
} // namespace plx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    using namespace plx;
    const std::string& path = fuzz::IniPath();
    fuzz::WriteFile(path, fuzz::AsText(aData, aSize));
    std::string rendered;
    try {
        TIniFileUTF8 ini(path, true);
        for (const auto& key : ini.KeyLines())
            FUZZ_CHECK(ini.ValueExists(key.Section, key.Key));
        rendered = ini.Render();
    } catch (const EIniFileUTF8ExceptionInvalidCharacters&) {
        return 0;
    }
    fuzz::WriteFile(path, rendered);
    TIniFileUTF8 again(path, true);
    FUZZ_CHECK(again.IgnoredLines().empty());
    FUZZ_CHECK(again.Render() == rendered);
    return 0;
}
