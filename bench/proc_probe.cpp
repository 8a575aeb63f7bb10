// Readings of /proc and the open-file limit for the benchmarks.
#include "proc_probe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace plx::bench {

namespace {

// For example, "/proc/1234/status" for pid 1234 and "status".
std::string ProcPath(pid_t aPid, const char* aName) {
    return "/proc/" + std::to_string(aPid) + "/" + aName;
}

// The value after "<key>:" of a "key: value" file such as status or meminfo;
// empty when the key is missing.
std::string ValueOfKey(const std::string& aPath, const std::string& aKey) {
    // Trailing blanks and tabs are cut from the key, so "model name\t: x" matches "model name".
    // The first matching line wins. A file that cannot be opened reads as a missing key.
    std::ifstream in(aPath);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.pop_back();
        }
        if (key != aKey) {
            continue;
        }
        const size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

// A whole field of hexadecimal digits.
bool ParseHex(const std::string& aText, unsigned long& aOut) {
    // The empty check is needed because strtoul on "" stops at the terminator and would otherwise
    // report 0 as a success. "1F90" gives 8080; "1F90 " fails.
    if (aText.empty()) {
        return false;
    }
    char* end = nullptr;
    aOut = std::strtoul(aText.c_str(), &end, 16);
    return *end == '\0';
}

bool ParseLeadingInteger(const std::string& aText, std::int64_t& aOut) {
    // Reads the integer at the start and ignores the rest: "1234 kB" gives 1234. An empty string
    // fails.
    std::istringstream in(aText);
    return static_cast<bool>(in >> aOut);
}

// utime + stime: fields 14 and 15 of the stat line. The command name in
// parentheses may hold blanks, so the fields are counted after the last ')'.
bool ReadCpuTicks(pid_t aPid, std::uint64_t& aOut) {
    std::ifstream in(ProcPath(aPid, "stat"));
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    // rfind finds the last ')', so a ')' inside the command name does not shift the field count.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close + 1));
    // After the name: state (3), ppid .. cstime; utime is field 14.
    std::string skip;
    // Eleven fields, 3 to 13, are skipped to reach utime.
    for (int field = 3; field < 14; ++field) {
        if (!(fields >> skip)) {
            return false;
        }
    }
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    if (!(fields >> utime >> stime)) {
        return false;
    }
    aOut = utime + stime;
    return true;
}

} // namespace

// All three values are read before any is stored, so aOut is left unchanged on failure. VmRSS is
// given in kB, so 5000 kB gives 5120000 bytes.
bool ReadProcFigures(pid_t aPid, TProcFigures& aOut) {
    const std::string status = ProcPath(aPid, "status");
    std::int64_t threads = 0;
    std::int64_t rssKb = 0;
    if (!ParseLeadingInteger(ValueOfKey(status, "Threads"), threads) ||
        !ParseLeadingInteger(ValueOfKey(status, "VmRSS"), rssKb)) {
        return false;
    }
    std::uint64_t ticks = 0;
    if (!ReadCpuTicks(aPid, ticks)) {
        return false;
    }
    aOut.Threads = static_cast<int>(threads);
    aOut.VmRssBytes = rssKb * 1024;
    aOut.CpuTicks = ticks;
    return true;
}

// aOut is cleared first. Entries whose name is not a positive decimal number are skipped.
bool ReadThreadCpuNs(pid_t aPid, TThreadCpuNs& aOut) {
    aOut.clear();
    std::error_code ec;
    std::filesystem::directory_iterator it(ProcPath(aPid, "task"), ec);
    if (ec) {
        return false;
    }
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long tid = std::strtol(name.c_str(), &end, 10);
        if (name.empty() || *end != '\0' || tid <= 0) {
            continue;
        }
        std::ifstream in(entry.path() / "schedstat");
        std::uint64_t ns = 0;
        // A thread that ended while the directory was read is left out;
        // ThreadCpuNsBetween notices it when it was in the first reading.
        if (in >> ns) {
            aOut[static_cast<pid_t>(tid)] = ns;
        }
    }
    return !aOut.empty();
}

// Example: before {10: 500, 11: 300}, after {10: 900, 11: 300, 12: 50} gives 400 + 0 + 50 = 450. A
// thread whose counter shrank also fails the call, and aOut is then left unchanged.
bool ThreadCpuNsBetween(const TThreadCpuNs& aBefore, const TThreadCpuNs& aAfter,
                        std::uint64_t& aOut) {
    std::uint64_t total = 0;
    for (const auto& [tid, ns] : aBefore) {
        const auto later = aAfter.find(tid);
        if (later == aAfter.end() || later->second < ns) {
            return false;
        }
        total += later->second - ns;
    }
    for (const auto& [tid, ns] : aAfter) {
        if (aBefore.find(tid) == aBefore.end()) {
            total += ns;
        }
    }
    aOut = total;
    return true;
}

int CountOpenFiles(pid_t aPid) {
    std::error_code ec;
    std::filesystem::directory_iterator it(ProcPath(aPid, "fd"), ec);
    if (ec) {
        return -1;
    }
    int count = 0;
    // increment(ec) is used instead of ++ so that a read error returns -1 rather than throwing or
    // yielding a partial count.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return -1;
        }
        ++count;
    }
    return count;
}

// Columns are split on whitespace. The port is the hex after the colon of the local address, and
// the receive queue is the hex after the colon of the queues field. aOut is reset only once the
// heading has been read, so a failed read leaves it as it was.
bool CountTcpConnections(pid_t aPid, int aLocalPort, TTcpCounts& aOut) {
    constexpr unsigned kEstablished = 0x01;
    std::ifstream in(ProcPath(aPid, "net/tcp"));
    std::string line;
    if (!std::getline(in, line)) {
        return false; // not even the heading
    }
    aOut = {};
    while (std::getline(in, line)) {
        // "  sl: LLLLLLLL:PPPP RRRRRRRR:PPPP st TTTTTTTT:QQQQQQQQ ..." in hex.
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) {
            continue;
        }
        const size_t portAt = local.find(':');
        const size_t rxAt = queues.find(':');
        if (portAt == std::string::npos || rxAt == std::string::npos) {
            continue;
        }
        unsigned long port = 0;
        unsigned long st = 0;
        unsigned long rx = 0;
        if (!ParseHex(local.substr(portAt + 1), port) || !ParseHex(state, st) ||
            !ParseHex(queues.substr(rxAt + 1), rx)) {
            continue;
        }
        if (port != static_cast<unsigned long>(aLocalPort) || st != kEstablished) {
            continue;
        }
        ++aOut.Established;
        if (rx == 0) {
            ++aOut.Drained;
        }
    }
    return true;
}

double CpuTicksPerSecond() {
    const long ticks = sysconf(_SC_CLK_TCK);
    // sysconf returns -1 on failure, and then 100 ticks per second is assumed.
    return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

// A missing MemTotal leaves memKb at 0 and prints "0 MiB". The division truncates, so 16383 kB
// gives 15 MiB.
std::string MachineDescription() {
    std::string model = ValueOfKey("/proc/cpuinfo", "model name");
    if (model.empty()) {
        model = "unknown CPU";
    }
    std::int64_t memKb = 0;
    ParseLeadingInteger(ValueOfKey("/proc/meminfo", "MemTotal"), memKb);
    std::ostringstream out;
    out << "nproc " << std::thread::hardware_concurrency() << ", " << model << ", " << memKb / 1024
        << " MiB";
    return out.str();
}

// With soft 1024, hard 4096 and aWanted 20000, both limits are set to 20000, which the process may
// only do when it is allowed to raise its hard limit. The error message quotes the hard limit from
// before the attempt.
bool RaiseOpenFileLimit(std::uint64_t aWanted, std::string& aError) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        aError = std::string("getrlimit: ") + std::strerror(errno);
        return false;
    }
    if (lim.rlim_cur >= aWanted) {
        return true;
    }
    rlimit wanted = lim;
    wanted.rlim_cur = aWanted;
    if (wanted.rlim_max < aWanted) {
        wanted.rlim_max = aWanted;
    }
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
        return true;
    }
    aError = "cannot raise the open-file limit to " + std::to_string(aWanted) + " (hard limit " +
             std::to_string(lim.rlim_max) + "): " + std::strerror(errno);
    return false;
}

} // namespace plx::bench
