// Login benchmark: how fast the daemon takes N clients into one network
// until every one of them is a visible member, what the client lists cost
// as the network grows (bytes received per join, by list type, and the
// daemon's CPU time per join), and the daemon's memory at the end. One
// invocation prints one table.
#include "kit/server_runner.h"
#include "login_load.h"
#include "proc_probe.h"
#include "relay_os.h"
#include "server_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef PLX_SERVER_BINARY
// Empty unless the build defines it; ParseOptions then requires --server.
#define PLX_SERVER_BINARY ""
#endif

namespace plx::bench {
namespace {

// The only network in the daemon's networks file; every client logs into it.
const char* const kNetwork = "LoginBench";

struct TOptions {
    std::string Server = PLX_SERVER_BINARY;
    // Each count is run as its own row, for each mode.
    std::vector<int> Counts{250, 500, 1000, 2000};
    std::vector<TLoginListMode> Modes{llm_Full, llm_Diff};
    int Window = 256;
    // 0 leaves the rate unset; --rate only accepts positive values, and the footer mentions the
    // rate only when it is set.
    int Rate = 0;
    int ChurnSeconds = 0; // after the logins: clients log out and in again this long
    bool Smoke = false;
};

struct TRow {
    TLoginListMode Mode = llm_Full;
    int Clients = 0;
    bool Ok = false;
    std::string Note;
    double LoginMs = 0;
    TLoginFigures Load;
    double CpuSeconds = 0;
    double RssMiB = 0;
};

// Splits on commas. Any item that atoi reads as zero or less, including words and empty items as
// in "250,,500", empties the whole result, which ParseOptions treats as an error; "250,500" gives
// {250, 500}.
std::vector<int> ParseList(const std::string& aText) {
    std::vector<int> out;
    std::stringstream in(aText);
    std::string item;
    while (std::getline(in, item, ',')) {
        const int v = std::atoi(item.c_str());
        if (v <= 0) {
            return {};
        }
        out.push_back(v);
    }
    return out;
}

// Only "0" (full lists) and "3" (difference lists) are accepted; an empty argument gives no modes
// and fails.
bool ParseModes(const std::string& aText, std::vector<TLoginListMode>& aOut) {
    aOut.clear();
    std::stringstream in(aText);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item == "0") {
            aOut.push_back(llm_Full);
        } else if (item == "3") {
            aOut.push_back(llm_Diff);
        } else {
            return false;
        }
    }
    return !aOut.empty();
}

bool ParseOptions(int argc, char** argv, TOptions& aOut) {
    bool countsGiven = false;
    // Later options override earlier ones; an option missing its value fails.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--server" && hasValue) {
            aOut.Server = argv[++i];
        } else if (a == "--counts" && hasValue) {
            aOut.Counts = ParseList(argv[++i]);
            countsGiven = true;
            if (aOut.Counts.empty()) {
                return false;
            }
        } else if (a == "--modes" && hasValue) {
            if (!ParseModes(argv[++i], aOut.Modes)) {
                return false;
            }
        } else if (a == "--window" && hasValue) {
            aOut.Window = std::atoi(argv[++i]);
            if (aOut.Window <= 0) {
                return false;
            }
        } else if (a == "--rate" && hasValue) {
            aOut.Rate = std::atoi(argv[++i]);
            if (aOut.Rate <= 0) {
                return false;
            }
        } else if (a == "--churn" && hasValue) {
            aOut.ChurnSeconds = std::atoi(argv[++i]);
            if (aOut.ChurnSeconds <= 0) {
                return false;
            }
        } else if (a == "--smoke") {
            aOut.Smoke = true;
        } else {
            return false;
        }
    }
    // Checked after the loop, so --smoke shrinks the counts to one run of 20 clients unless
    // --counts was given, whichever comes first.
    if (aOut.Smoke && !countsGiven) {
        aOut.Counts = {20};
    }
    // Without a server binary, from the build or from --server, the run is a usage error.
    return !aOut.Server.empty();
}

const char* ModeName(TLoginListMode aMode) {
    return aMode == llm_Full ? "0 full" : "3 diff";
}

// The churn run: 5 % of the clients (at least one) log out and in again
// every second; the daemon's VmRSS is sampled every 10 s into the row's note.
void RunChurn(TLoginLoad& aLoad, kit::TServerRunner& aServer, int aClients, int aSeconds,
              TRow& aRow) {
    std::string samples = "churn RSS MiB by second:";
    auto sample = [&](double aAt) {
        TProcFigures f;
        if (!ReadProcFigures(aServer.Pid(), f)) {
            return;
        }
        char buf[48];
        std::snprintf(buf, sizeof buf, " %.0fs=%.1f", aAt,
                      static_cast<double>(f.VmRssBytes) / (1024.0 * 1024.0));
        samples += buf;
    };
    const int loginsBefore = aLoad.Figures().LoggedIn;
    std::string error;
    // aClients / 20 with integer division, at least 1: 250 clients give 12 per second, and 10
    // clients give 1.
    const int perSecond = std::max(1, aClients / 20);
    // aSeconds is converted through milliseconds into kMs units of the load's clock, and sample is
    // called every 10000 ms.
    if (!aLoad.Churn(aSeconds * 1000LL * kMs, perSecond, 10000LL * kMs, sample, error)) {
        samples += "; churn failed: " + error;
    }
    samples += "; logins again: " + std::to_string(aLoad.Figures().LoggedIn - loginsBefore);
    // Appends with "; " only when the note already has text.
    aRow.Note += (aRow.Note.empty() ? "" : "; ") + samples;
}

// One fresh daemon, N logins, the figures.
TRow RunRow(const TOptions& aOptions, TLoginListMode aMode, int aClients) {
    TRow row;
    row.Mode = aMode;
    row.Clients = aClients;
    // Each row gets a fresh temporary directory and daemon, so rows share no state; an empty dir
    // means the directory could not be made.
    const std::string dir = RelayMakeTempDir();
    const std::string netFile = dir + "/networks.cfg";
    if (dir.empty() || !RelayWriteFile(netFile, std::string(kNetwork) + "\r\n")) {
        row.Note = "cannot write the networks file";
        return row;
    }
    auto server =
        std::make_unique<kit::TServerRunner>(aOptions.Server, kit::BenchmarkServerOptions());
    server->Set("System", "NetworksFileName", netFile);
    // Sized so that all clients fit, with 100 connections to spare.
    server->Set("Server", "MaxTotalConnections", std::to_string(aClients + 100));
    server->Set("Server", "MaxConnectionsPerAddress", "0");
    server->Set("Server", "MaxWaitConnections", "1000");
    server->Set("Server", "ClientHandshakeTimeout", "20");
    server->Set("Server", "ClientActivityTimeout", "30");
    std::string error;
    if (!server->Start(std::chrono::seconds(20), error)) {
        row.Note = "daemon: " + error;
        RelayRemoveTree(dir);
        return row;
    }
    // Taken after the daemon has started and before any client connects, so startup CPU is left
    // out of the per-join figures.
    TProcFigures before;
    ReadProcFigures(server->Pid(), before);

    TLoginPlan plan;
    plan.Port = server->Port();
    plan.Clients = aClients;
    plan.Mode = aMode;
    plan.Window = aOptions.Window;
    plan.Rate = aOptions.Rate;
    plan.Network = kNetwork;
    TLoginLoad load(plan);
    // The deadline grows with the count: 60 s plus 30 ms per client, so 1000 clients get 90 s.
    const std::int64_t deadline = RelayNowNs() + (60000 + 30 * aClients) * kMs;
    row.Ok = load.Run(deadline, error);
    TProcFigures after;
    // Read right after the logins and before any churn, so CPU and RSS describe the logins alone.
    const bool probed = ReadProcFigures(server->Pid(), after);
    row.Load = load.Figures();
    if (!row.Ok) {
        row.Note = error;
    } else if (!probed) {
        row.Ok = false;
        row.Note = "the daemon's figures could not be read";
    }
    // Computed even for a failed row; PrintRow shows it only for rows that are Ok.
    row.LoginMs = static_cast<double>(row.Load.AllVisibleNs - row.Load.FirstOpenNs) / kMs;
    row.CpuSeconds = static_cast<double>(after.CpuTicks - before.CpuTicks) / CpuTicksPerSecond();
    row.RssMiB = static_cast<double>(after.VmRssBytes) / (1024.0 * 1024.0);
    if (row.Ok && aOptions.ChurnSeconds > 0) {
        RunChurn(load, *server, aClients, aOptions.ChurnSeconds, row);
    }
    load.Finish(0);
    int code = 0;
    // A daemon that has to be killed or ends with a nonzero code does not fail the row; it only
    // adds to the note.
    if (!server->Stop(std::chrono::seconds(20), code)) {
        row.Note += (row.Note.empty() ? "" : "; ") + std::string("the daemon had to be killed");
    } else if (code != 0) {
        row.Note +=
            (row.Note.empty() ? "" : "; ") + ("the daemon ended with " + std::to_string(code));
    }
    // The daemon goes away before the directory holding its networks file is removed.
    server.reset();
    RelayRemoveTree(dir);
    return row;
}

double PerJoin(std::uint64_t aValue, int aClients) {
    return static_cast<double>(aValue) / aClients;
}

void PrintRow(const TRow& aRow) {
    const auto& f = aRow.Load;
    const int n = aRow.Clients;
    if (!aRow.Ok) {
        std::printf("| %-6s | %5d | failed: %s\n", ModeName(aRow.Mode), n, aRow.Note.c_str());
        return;
    }
    // List bytes and messages are summed over the four list types the load counts.
    const std::uint64_t listBytes =
        f.ListV0.Bytes + f.ListV1Full.Bytes + f.ListV1Diff.Bytes + f.CountList.Bytes;
    const std::uint64_t listMsgs =
        f.ListV0.Messages + f.ListV1Full.Messages + f.ListV1Diff.Messages + f.CountList.Messages;
    // Clients per second is N divided by the login seconds, so 1000 clients in 2000 ms give 500.
    // CPU ms per join is CPU seconds × 1000 / N.
    std::printf("| %-6s | %5d | %8.0f | %9.0f | %11.0f | %9.0f | %9.0f | %9.0f | %6.1f | %8.3f "
                "| %7.2f | %7.1f |\n",
                ModeName(aRow.Mode), n, aRow.LoginMs, n / (aRow.LoginMs / 1000.0),
                PerJoin(listBytes, n), PerJoin(f.ListV0.Bytes, n), PerJoin(f.ListV1Full.Bytes, n),
                PerJoin(f.ListV1Diff.Bytes, n), PerJoin(listMsgs, n), aRow.CpuSeconds * 1000.0 / n,
                aRow.CpuSeconds, aRow.RssMiB);
    if (!aRow.Note.empty()) {
        std::printf("|        |       | note: %s\n", aRow.Note.c_str());
    }
}

void PrintHeader(int argc, char** argv) {
    std::string command;
    for (int i = 0; i < argc; ++i) {
        command += (i ? " " : "") + std::string(argv[i]);
    }
    std::printf(
        "plx_login_bench: logins into one network until every client is a visible member\n");
    std::printf("command: %s\n", command.c_str());
    std::printf("machine: %s; %s; load %s\n", MachineDescription().c_str(),
                RelayKernelDescription().c_str(), RelayLoadAverage().c_str());
    std::printf("\n| mode   |     N | login ms | clients/s | list B/join |  0x03 B/j |  0x83 B/j "
                "|  0x84 B/j | msgs/j | cpu ms/j |   cpu s | rss MiB |\n");
    std::printf("|--------|-------|----------|-----------|-------------|-----------|-----------"
                "|-----------|--------|----------|---------|---------|\n");
}

int Main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: plx_login_bench [--server <plxserver>] [--counts N[,N...]] "
                             "[--modes 0,3] [--window W] [--rate R] [--churn S] [--smoke]\n");
        return 2;
    }
    // The stream reader checks itself before any daemon starts; a failure exits with 2, like a
    // usage error.
    if (const std::string e = ServerStreamSelfCheck(); !e.empty()) {
        std::fprintf(stderr, "stream reader self-check failed: %s\n", e.c_str());
        return 2;
    }
    int most = 0;
    for (int n : options.Counts) {
        most = std::max(most, n);
    }
    std::string error;
    // Raised once, for the largest count plus 512 descriptors to spare, since each client holds
    // one socket.
    if (!RaiseOpenFileLimit(static_cast<std::uint64_t>(most) + 512, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    PrintHeader(argc, argv);
    // Flushing after the header and after each row shows progress while long rows are still
    // running.
    std::fflush(stdout);
    bool allOk = true;
    for (TLoginListMode mode : options.Modes) {
        for (int n : options.Counts) {
            const TRow row = RunRow(options, mode, n);
            // Every row runs even after a failure; the exit code is 1 if any row failed.
            allOk = allOk && row.Ok;
            PrintRow(row);
            std::fflush(stdout);
        }
    }
    std::printf("\nmode 0: version-0 clients without extension flags (full lists 0x03); mode 3: "
                "UTF-8 clients with difference lists (CEF 11; a full 0x83 list as a newbie, then "
                "0x84).\nlogin ms: from before the first connect until the last client found its "
                "own record in a list; at most %d handshakes in flight%s.\nB/join: list bytes all "
                "clients received during that time, divided by N; cpu: the daemon's user + system "
                "time over the same time; rss: the daemon's VmRSS when all were visible.\n",
                options.Window,
                options.Rate > 0
                    ? (", at most " + std::to_string(options.Rate) + " connects per second").c_str()
                    : "");
    return allOk ? 0 : 1;
}

} // namespace
} // namespace plx::bench

int main(int argc, char** argv) {
    return plx::bench::Main(argc, argv);
}
