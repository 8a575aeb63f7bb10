// Connection benchmark: how fast the daemon places many waiting clients on
// its workers, how many worker threads it then runs, how much resident
// memory each waiting connection costs it and how much CPU it burns while
// they wait.
//
// For each count N a fresh daemon is started on a loopback port; N
// non-blocking connections each send "CT:" and stay silent, so the daemon
// keeps them waiting for their connect strings until the handshake time-out.
// Everything is observed from outside through /proc. See README.md for what
// each figure means exactly.
#include "client_swarm.h"
#include "kit/server_runner.h"
#include "proc_probe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace plx::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kContextsPerWorker = 63;
constexpr int kHandshakeTimeoutS = 20;
constexpr int kSmokeCount = 50;
constexpr int kMaxCount = 100000;
// Placement must end well before the first connections reach the handshake
// time-out, or the CPU window would see them being dropped.
constexpr auto kPlacementDeadline = 14s;
constexpr auto kStartDeadline = 20s;
constexpr auto kStopDeadline = 20s;
constexpr auto kIdleDeadline = 5s;
// Descriptors the benchmark and the daemon need besides the connections.
constexpr int kSpareDescriptors = 512;

struct TOptions {
    std::string Server;
    std::vector<int> Counts{1000, 5000};
    bool Smoke = false;
    int CpuWindowS = 5;
};

// One line of the table; Failure is empty when every figure was obtained.
struct TRow {
    int Count = 0;
    double WrittenMs = 0; // until every connection was connected and had written "CT:"
    double PlacementMs = 0;
    double PlacedPerSecond = 0;
    int Workers = 0;
    int ExpectedWorkers = 0;
    double RssPerConnection = 0;
    double CpuPercent = 0;
    std::string Note;
    std::string Failure;
};

// The daemon right after start, before any client.
struct TIdle {
    TProcFigures Figures;
};

const char* kUsage =
    "usage: plx_conn_bench --server <path-to-plxserver> [--counts N[,N...]] [--smoke]\n";

bool ParseCounts(const std::string& aText, std::vector<int>& aOut) {
    aOut.clear();
    std::istringstream in(aText);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::size_t used = 0;
        int n = 0;
        try {
            n = std::stoi(item, &used);
        } catch (const std::exception&) {
            return false;
        }
        if (used != item.size() || n < 1 || n > kMaxCount) {
            return false;
        }
        aOut.push_back(n);
    }
    return !aOut.empty();
}

std::optional<TOptions> ParseOptions(int argc, char** argv) {
    TOptions opt;
    bool countsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--server" && hasValue) {
            opt.Server = argv[++i];
        } else if (arg == "--counts" && hasValue) {
            if (!ParseCounts(argv[++i], opt.Counts)) {
                return std::nullopt;
            }
            countsGiven = true;
        } else if (arg == "--smoke") {
            opt.Smoke = true;
        } else {
            return std::nullopt;
        }
    }
    if (opt.Server.empty()) {
        return std::nullopt;
    }
    if (opt.Smoke) {
        opt.CpuWindowS = 1;
        if (!countsGiven) {
            opt.Counts = {kSmokeCount};
        }
    }
    return opt;
}

double MsBetween(Clock::time_point aFrom, Clock::time_point aTo) {
    return std::chrono::duration<double, std::milli>(aTo - aFrom).count();
}

void ConfigureServer(kit::TServerRunner& aServer, int aCount) {
    const int limit = std::min(aCount + 100, 1000000);
    aServer.Set("Server", "MaxTotalConnections", std::to_string(limit));
    aServer.Set("Server", "MaxConnectionsPerAddress", "0");
    aServer.Set("Server", "MaxWaitConnections", "1000");
    aServer.Set("Server", "ClientsPerThread", std::to_string(kContextsPerWorker));
    aServer.Set("Server", "ClientHandshakeTimeout", std::to_string(kHandshakeTimeoutS));
    aServer.Set("Server", "KeepHotThread", "0");
}

// Waits until the daemon's thread count has stayed the same for 200 ms and
// takes the idle figures.
bool ReadIdle(pid_t aPid, TIdle& aOut, std::string& aError) {
    const auto end = Clock::now() + kIdleDeadline;
    int stableSamples = 0;
    int lastThreads = -1;
    while (Clock::now() < end) {
        TProcFigures f;
        if (!ReadProcFigures(aPid, f)) {
            aError = "cannot read the daemon's /proc figures";
            return false;
        }
        stableSamples = f.Threads == lastThreads ? stableSamples + 1 : 0;
        lastThreads = f.Threads;
        if (stableSamples >= 10) {
            aOut.Figures = f;
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    aError = "the daemon's thread count did not settle after start";
    return false;
}

// The daemon's connections on its client port.
TTcpCounts DaemonConnections(const kit::TServerRunner& aServer) {
    TTcpCounts counts;
    CountTcpConnections(aServer.Pid(), aServer.Port(), counts);
    return counts;
}

// True once the daemon runs the expected threads and has read the mark of
// every connection: a session that took its first bytes was placed on a
// worker and started there.
bool DaemonPlacedAll(const kit::TServerRunner& aServer, int aCount, int aExpectedThreads) {
    TProcFigures f;
    if (!ReadProcFigures(aServer.Pid(), f) || f.Threads < aExpectedThreads) {
        return false;
    }
    return DaemonConnections(aServer).Drained >= aCount;
}

std::string PlacementState(const kit::TServerRunner& aServer, const TIdle& aIdle,
                           const TClientSwarm& aSwarm, int aCount) {
    TProcFigures f;
    ReadProcFigures(aServer.Pid(), f);
    const TTcpCounts counts = DaemonConnections(aServer);
    std::ostringstream out;
    out << aSwarm.Written() << "/" << aCount << " written, " << f.Threads - aIdle.Figures.Threads
        << " workers, " << counts.Established << " accepted, " << counts.Drained << " read";
    return out.str();
}

// Opens the connections and waits until all are placed; fills the placement
// figures of the row.
bool PlaceAll(kit::TServerRunner& aServer, const TIdle& aIdle, TClientSwarm& aSwarm, TRow& aRow) {
    const int expectedThreads = aIdle.Figures.Threads + aRow.ExpectedWorkers;
    const auto start = Clock::now();
    const auto end = start + kPlacementDeadline;
    if (!aSwarm.Open(aRow.Count, aServer.Port(), aRow.Failure)) {
        return false;
    }
    while (Clock::now() < end) {
        if (!aSwarm.Progress(1, aRow.Failure)) {
            return false;
        }
        if (!aSwarm.AllWritten()) {
            continue;
        }
        if (aRow.WrittenMs == 0) {
            aRow.WrittenMs = MsBetween(start, Clock::now());
        }
        if (DaemonPlacedAll(aServer, aRow.Count, expectedThreads)) {
            aRow.PlacementMs = MsBetween(start, Clock::now());
            aRow.PlacedPerSecond = aRow.Count / (aRow.PlacementMs / 1000.0);
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    aRow.Failure = "not placed within " + std::to_string(kPlacementDeadline.count()) + " s (" +
                   PlacementState(aServer, aIdle, aSwarm, aRow.Count) + ")";
    return false;
}

// Watches the waiting connections for the CPU window; fills the thread,
// memory and CPU figures of the row.
bool MeasureWaiting(const kit::TServerRunner& aServer, const TIdle& aIdle, int aWindowS,
                    TRow& aRow) {
    const pid_t pid = aServer.Pid();
    TProcFigures before;
    if (!ReadProcFigures(pid, before)) {
        aRow.Failure = "cannot read the daemon's /proc figures";
        return false;
    }
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(aWindowS));
    TProcFigures after;
    if (!ReadProcFigures(pid, after)) {
        aRow.Failure = "cannot read the daemon's /proc figures";
        return false;
    }
    const double seconds = MsBetween(from, Clock::now()) / 1000.0;
    const double cpuSeconds =
        static_cast<double>(after.CpuTicks - before.CpuTicks) / CpuTicksPerSecond();
    aRow.CpuPercent = 100.0 * cpuSeconds / seconds;
    aRow.Workers = after.Threads - aIdle.Figures.Threads;
    aRow.RssPerConnection =
        static_cast<double>(after.VmRssBytes - aIdle.Figures.VmRssBytes) / aRow.Count;
    if (DaemonConnections(aServer).Established < aRow.Count) {
        aRow.Failure = "connections were dropped during the CPU window";
        return false;
    }
    return true;
}

// Closes the connections and stops the daemon; notes a kill or an exit code
// other than 0.
void Finish(kit::TServerRunner& aServer, TClientSwarm& aSwarm, TRow& aRow) {
    aSwarm.CloseAll();
    if (!aServer.Running()) {
        return;
    }
    int exitCode = -1;
    if (!aServer.Stop(kStopDeadline, exitCode)) {
        aRow.Note = "killed after SIGINT";
        return;
    }
    if (exitCode != 0) {
        aRow.Note = "exit code " + std::to_string(exitCode);
    }
}

TRow RunCount(const TOptions& aOpt, int aCount) {
    TRow row;
    row.Count = aCount;
    row.ExpectedWorkers = (aCount + kContextsPerWorker - 1) / kContextsPerWorker;
    kit::TServerRunner server(aOpt.Server, kit::BenchmarkServerOptions());
    ConfigureServer(server, aCount);
    TClientSwarm swarm;
    TIdle idle;
    const bool measured =
        server.Start(kStartDeadline, row.Failure) && ReadIdle(server.Pid(), idle, row.Failure) &&
        PlaceAll(server, idle, swarm, row) && MeasureWaiting(server, idle, aOpt.CpuWindowS, row);
    Finish(server, swarm, row);
    if (measured && row.Workers != row.ExpectedWorkers) {
        row.Note += (row.Note.empty() ? "" : "; ") + std::string("expected ") +
                    std::to_string(row.ExpectedWorkers) + " workers";
    }
    return row;
}

std::string CommandLine(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        line += (i == 0 ? "" : " ") + std::string(argv[i]);
    }
    return line;
}

void PrintHeader(const std::string& aCommand, const TOptions& aOpt) {
    std::printf("command: %s\n", aCommand.c_str());
    std::printf("machine: %s\n", MachineDescription().c_str());
    std::printf("daemon:  %d contexts per worker, handshake time-out %d s, CPU window %d s\n\n",
                kContextsPerWorker, kHandshakeTimeoutS, aOpt.CpuWindowS);
    std::printf("%8s %11s %13s %11s %8s %11s %7s  %s\n", "N", "written ms", "placement ms",
                "placed/s", "workers", "RSS/conn B", "CPU %", "note");
    std::fflush(stdout);
}

void PrintRow(const TRow& aRow) {
    if (!aRow.Failure.empty()) {
        std::printf("%8d  FAILED: %s%s%s\n", aRow.Count, aRow.Failure.c_str(),
                    aRow.Note.empty() ? "" : "; ", aRow.Note.c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("%8d %11.1f %13.1f %11.0f %8d %11.0f %7.2f  %s\n", aRow.Count, aRow.WrittenMs,
                aRow.PlacementMs, aRow.PlacedPerSecond, aRow.Workers, aRow.RssPerConnection,
                aRow.CpuPercent, aRow.Note.c_str());
    std::fflush(stdout);
}

int Main(int argc, char** argv) {
    const std::optional<TOptions> opt = ParseOptions(argc, argv);
    if (!opt) {
        std::cerr << kUsage;
        return 2;
    }
    const int largest = *std::max_element(opt->Counts.begin(), opt->Counts.end());
    std::string error;
    if (!RaiseOpenFileLimit(static_cast<std::uint64_t>(largest) + kSpareDescriptors, error)) {
        std::cerr << "plx_conn_bench: " << error << "\n";
        return 1;
    }
    PrintHeader(CommandLine(argc, argv), *opt);
    bool allMeasured = true;
    for (const int count : opt->Counts) {
        const TRow row = RunCount(*opt, count);
        PrintRow(row);
        allMeasured = allMeasured && row.Failure.empty();
    }
    return allMeasured ? 0 : 1;
}

} // namespace
} // namespace plx::bench

int main(int argc, char** argv) {
    try {
        return plx::bench::Main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "plx_conn_bench: " << e.what() << "\n";
        return 1;
    }
}
