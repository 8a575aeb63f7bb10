// Relay benchmark: how plxserver relays a speaker's long sound frames to
// the listeners of its network, against a minimal fan-out relay on the same
// load.
//
// Cases: one speaker to N listeners in one network (N = 100, 1000, 5000),
// and 50 networks of 20 members with one speaker each. The speakers send
// long frames at the real rate of five per second once every listener is
// logged in and served. For each case and relay the table gives the
// speaker-to-listener latency (median, 99th percentile, maximum), the frames
// lost, reordered, duplicated or misrouted (each counted), the relay
// process's CPU seconds (the scheduler's nanoseconds of each of its threads,
// or utime + stime of /proc/<pid>/stat in clock ticks when a thread ended
// during the speech) per 1000 delivered frames, its resident memory, and the
// daemon's CPU and latency as ratios to the minimal relay's.
//
// Usage: plx_relay_bench [--server PATH] [--smoke] [--frames N]
//                        [--only-minimal] [--require-daemon] [--status-poll]
//                        [--case NAME]  (one case of the table, by its name)
//                        [--repeat N]   (N rounds of each case, alternating)
//                        [--pin]        (load generator and relay on separate CPUs)
//                        [--pin-both]   (every case unpinned, then pinned)
//                        [--listeners N] (N browser-less listeners of the first network)
// --repeat runs each case N times, the minimal relay and the daemon in turn,
// and adds the median and the range of the ratios over the rounds: on a
// small shared machine one round's latency ratio moves by tenths.
// --pin keeps the load generator on the first CPU and starts each relay on
// the others, so that the two never queue behind each other on one CPU; the
// latency is then the relay's and the CPU crossings', not the scheduler's.
// --pin-both runs every case (and round) unpinned and then pinned, the
// pinned rows marked "(pinned)", so that both tables come from one run.
// --status-poll enables the daemon's status endpoint and polls it ten times
// a second during every daemon run.
// --listeners N runs every case twice for the daemon, without and with N
// connections that listen to the first network's audio on the status
// endpoint and read it as fast as it comes (rows "plxserver+N listen").
// --smoke runs N = 20 and 4 networks of 5 members for 2 s of speech. The
// exit code is 0 when every relay that ran delivered every frame in order;
// a daemon that cannot be run or does not relay yet is reported in the table
// and fails the run only with --require-daemon.
#include "kit/server_runner.h"
#include "listen_load.h"
#include "proc_probe.h"
#include "relay_load.h"
#include "relay_minimal.h"
#include "relay_os.h"
#include "relay_stream.h"
#include "status_poller.h"

#include "platform/process.h"
#include "platform/sockets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef PLX_SERVER_BINARY
#define PLX_SERVER_BINARY "plxserver"
#endif

namespace plx::bench {
namespace {

// The hidden first argument that makes the program the minimal relay on
// the inherited listening socket whose number follows.
constexpr const char* kMinimalRelayWord = "--serve-minimal-relay";

struct TOptions {
    std::string Server = PLX_SERVER_BINARY;
    bool Smoke = false;
    int Frames = 50;
    bool OnlyMinimal = false;
    bool RequireDaemon = false;
    bool StatusPoll = false;
    int Listeners = 0;    // --listeners: stream listeners in the second daemon run
    std::string Only;     // --case: run only the case of this name
    int Repeat = 1;       // --repeat: rounds of each case
    bool Pin = false;     // --pin: load generator and relay on separate CPUs
    bool PinBoth = false; // --pin-both: every case unpinned and pinned
    std::string CommandLine;
};

struct TCase {
    std::string Name;
    int Networks = 1;
    int ListenersPerNetwork = 0;
};

// One relay's run of one case.
struct TRow {
    std::string Case;
    std::string Relay;
    int Clients = 0;
    std::string Error; // empty when the run completed
    TRelayLoadFigures Figures;
    double CpuSeconds = 0;     // the relay process
    bool CpuInTicks = false;   // a thread ended during the speech: clock ticks only
    double LoadCpuSeconds = 0; // the benchmark itself, over the same time
    std::int64_t RssBytes = 0;
    double P50Ms = 0, P99Ms = 0, MaxMs = 0;
};

// A relay process the load talks to.
class TRelayTarget {
public:
    virtual ~TRelayTarget() = default;
    virtual bool Start(const TCase& aCase, std::string& aError) = 0;
    virtual pid_t Pid() const = 0;
    virtual int Port() const = 0;
    virtual void Stop() = 0;
    // After the speech, before Stop: what went wrong beside the relay
    // itself (empty when nothing).
    virtual std::string Problem() const { return {}; }
};

// "Bench01", "Bench02", ...
std::string NetworkName(int aIndex) {
    const std::string number = std::to_string(aIndex + 1);
    return "Bench" + std::string(number.size() < 2 ? 1 : 0, '0') + number;
}

// The minimal relay in a helper process (this program started again), on a
// listening socket made here.
class TMinimalTarget final : public TRelayTarget {
public:
    ~TMinimalTarget() override { Stop(); }
    bool Start(const TCase&, std::string& aError) override {
        TTcpSocket listener;
        TSocketHandle fd = sockets::kNoSocket;
        int err = sockets::CreateTcp(sfam_IPv4, fd);
        listener = TTcpSocket(fd);
        TSockAddress local;
        if (err == 0) {
            err = sockets::Bind(fd, "127.0.0.1", "0");
        }
        if (err == 0) {
            err = sockets::Listen(fd, 4096);
        }
        if (err == 0) {
            err = sockets::SetNonBlocking(fd, true);
        }
        if (err == 0) {
            err = sockets::LocalAddress(fd, local);
        }
        if (err != 0) {
            aError = "minimal relay: " + sockets::ErrorText(err);
            return false;
        }
        f_Port = local.Port;
        f_Pid = RelaySpawnSelf({kMinimalRelayWord, std::to_string(fd)}, fd);
        if (f_Pid < 0) {
            aError = "minimal relay: fork failed";
            return false;
        }
        return true;
    }
    pid_t Pid() const override { return f_Pid; }
    int Port() const override { return f_Port; }
    void Stop() override {
        RelayKillHelper(f_Pid);
        f_Pid = -1;
    }

private:
    pid_t f_Pid = -1;
    int f_Port = 0;
};

// The daemon with a networks file holding the case's networks.
class TDaemonTarget final : public TRelayTarget {
public:
    TDaemonTarget(std::string aBinary, bool aStatusPoll, int aListeners = 0)
        : f_Binary(std::move(aBinary)), f_StatusPoll(aStatusPoll), f_Listeners(aListeners) {}
    ~TDaemonTarget() override {
        Stop();
        RelayRemoveTree(f_Dir);
    }
    bool Start(const TCase& aCase, std::string& aError) override {
        f_Dir = RelayMakeTempDir();
        std::string networks = "# networks of the relay benchmark\r\n";
        for (int i = 0; i < aCase.Networks; ++i) {
            networks += NetworkName(i) + "\r\n";
        }
        const std::string netFile = f_Dir + "/networks.cfg";
        if (f_Dir.empty() || !RelayWriteFile(netFile, networks)) {
            aError = "cannot write the networks file";
            return false;
        }
        f_Server = std::make_unique<kit::TServerRunner>(f_Binary, kit::BenchmarkServerOptions());
        f_Server->Set("System", "NetworksFileName", netFile);
        f_Server->Set("Server", "MaxTotalConnections", "20000");
        f_Server->Set("Server", "MaxConnectionsPerAddress", "0");
        f_Server->Set("Server", "MaxWaitConnections", "1000");
        f_Server->Set("Server", "ClientHandshakeTimeout", "20");
        f_Server->Set("Server", "ClientActivityTimeout", "30");
        // The longest speech the daemon allows, so that long runs
        // (--frames) keep the floor.
        f_Server->Set("Server", "MaxSpeechTime", "1800");
        const bool status = f_StatusPoll || f_Listeners > 0;
        const int statusPort = status ? StatusFreePort() : 0;
        if (status) {
            f_Server->Set("Status", "StatusEnabled", "1");
            f_Server->Set("Status", "StatusPort", std::to_string(statusPort));
        }
        if (f_Listeners > 0) {
            f_Server->Set("Status", "ListenEnabled", "yes");
            f_Server->Set("Status", "ListenNetworks", NetworkName(0));
            f_Server->Set("Status", "ListenMaxListeners", std::to_string(f_Listeners));
            f_Server->Set("Status", "StatusMaxConnectionsPerAddress",
                          std::to_string(f_Listeners + 16));
        }
        if (!f_Server->Start(std::chrono::seconds(20), aError)) {
            aError = "daemon: " + aError;
            return false;
        }
        if (f_StatusPoll)
            f_Poller.Start(statusPort);
        if (f_Listeners > 0)
            f_Listen.Start(statusPort, "/listen/" + NetworkName(0), f_Listeners);
        return true;
    }
    pid_t Pid() const override { return f_Server ? f_Server->Pid() : -1; }
    int Port() const override { return f_Server ? f_Server->Port() : 0; }
    std::string Problem() const override {
        if (f_Listeners > 0 && f_Listen.Answered() < f_Listeners)
            return "only " + std::to_string(f_Listen.Answered()) + " of " +
                   std::to_string(f_Listeners) + " listeners were answered";
        if (f_Listeners > 0 && f_Listen.Bytes() == 0)
            return "the listeners heard nothing";
        return {};
    }
    void Stop() override {
        if (f_StatusPoll && f_Server) {
            f_Poller.Stop();
            std::fprintf(stderr, "status endpoint: %llu answered, %llu failed\n",
                         static_cast<unsigned long long>(f_Poller.Answered()),
                         static_cast<unsigned long long>(f_Poller.Failed()));
        }
        if (f_Listeners > 0 && f_Server) {
            f_Listen.Stop();
            std::fprintf(stderr, "listeners: %d of %d answered, %llu bytes heard\n",
                         f_Listen.Answered(), f_Listeners,
                         static_cast<unsigned long long>(f_Listen.Bytes()));
        }
        if (f_Server && f_Server->Running()) {
            int code = 0;
            f_Server->Stop(std::chrono::seconds(10), code);
        }
        f_Server.reset();
    }

private:
    std::string f_Binary;
    bool f_StatusPoll = false;
    int f_Listeners = 0;
    TListenLoad f_Listen;
    std::string f_Dir;
    std::unique_ptr<kit::TServerRunner> f_Server;
    TStatusPoller f_Poller;
};

double PercentileMs(std::vector<std::int64_t>& aValues, double aFraction) {
    if (aValues.empty()) {
        return 0;
    }
    const std::size_t k = std::min(
        aValues.size() - 1, static_cast<std::size_t>(aFraction * (aValues.size() - 1) + 0.5));
    std::nth_element(aValues.begin(), aValues.begin() + static_cast<std::ptrdiff_t>(k),
                     aValues.end());
    return static_cast<double>(aValues[k]) / kMs;
}

void SummariseLatency(TRow& aRow) {
    auto& v = aRow.Figures.LatenciesNs;
    aRow.P50Ms = PercentileMs(v, 0.5);
    aRow.P99Ms = PercentileMs(v, 0.99);
    aRow.MaxMs = v.empty() ? 0 : static_cast<double>(*std::max_element(v.begin(), v.end())) / kMs;
    v.clear();
    v.shrink_to_fit();
}

double CpuSecondsBetween(const TProcFigures& aBefore, const TProcFigures& aAfter) {
    return static_cast<double>(aAfter.CpuTicks - aBefore.CpuTicks) / CpuTicksPerSecond();
}

// Runs the load of one case against one relay; the CPU time is taken over
// the measured speech and its drain.
TRow RunCase(const TCase& aCase, const TOptions& aOptions, bool aPin, TRelayTarget& aTarget,
             const std::string& aRelayName) {
    TRow row;
    row.Case = aCase.Name + (aPin && aOptions.PinBoth ? " (pinned)" : "");
    row.Relay = aRelayName;
    row.Clients = aCase.Networks * (aCase.ListenersPerNetwork + 1);
    // The relay is forked while this thread is on the other CPUs, so it and
    // every thread it starts stay there; then the load goes back to its own.
    if (aPin && !RelayPinToOtherCpus(row.Error)) {
        return row;
    }
    const bool started = aTarget.Start(aCase, row.Error);
    if (aPin) {
        std::string error;
        if (!RelayPinToFirstCpu(error) && row.Error.empty()) {
            row.Error = error;
        }
    }
    if (!started || !row.Error.empty()) {
        return row;
    }
    TRelayLoadPlan plan;
    plan.Port = aTarget.Port();
    for (int i = 0; i < aCase.Networks; ++i) {
        plan.Networks.push_back(NetworkName(i));
    }
    plan.ListenersPerNetwork = aCase.ListenersPerNetwork;
    plan.Frames = aOptions.Frames;
    TRelayLoad load(plan);
    const std::int64_t now = RelayNowNs();
    const bool ready = load.LoginAll(now + 30 * kSec + row.Clients * 10 * kMs, row.Error) &&
                       load.TakeFloor(RelayNowNs() + 15 * kSec, row.Error) &&
                       load.WarmUp(RelayNowNs() + 20 * kSec, row.Error);
    if (ready) {
        const pid_t self = static_cast<pid_t>(plxProcessId());
        TProcFigures before, after, selfBefore, selfAfter;
        TThreadCpuNs threadsBefore, threadsAfter;
        const bool haveBefore =
            ReadThreadCpuNs(aTarget.Pid(), threadsBefore) && ReadProcFigures(aTarget.Pid(), before);
        ReadProcFigures(self, selfBefore);
        load.Speak(3 * kSec);
        ReadProcFigures(self, selfAfter);
        row.LoadCpuSeconds = CpuSecondsBetween(selfBefore, selfAfter);
        if (haveBefore && ReadProcFigures(aTarget.Pid(), after)) {
            std::uint64_t ns = 0;
            if (ReadThreadCpuNs(aTarget.Pid(), threadsAfter) &&
                ThreadCpuNsBetween(threadsBefore, threadsAfter, ns)) {
                row.CpuSeconds = static_cast<double>(ns) / 1e9;
            } else {
                row.CpuSeconds = CpuSecondsBetween(before, after);
                row.CpuInTicks = true;
            }
            row.RssBytes = after.VmRssBytes;
        } else {
            row.Error = "the relay process ended during the speech";
        }
    }
    row.Figures = load.Figures();
    load.Finish();
    if (const std::string problem = aTarget.Problem(); !problem.empty() && row.Error.empty())
        row.Error = problem;
    aTarget.Stop();
    SummariseLatency(row);
    return row;
}

bool RowClean(const TRow& aRow) {
    const auto& f = aRow.Figures;
    return aRow.Error.empty() && f.Lost == 0 && f.Reordered == 0 && f.Duplicated == 0 &&
           f.Foreign == 0 && f.Failed == 0;
}

std::string Fixed(double aValue, int aDigits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", aDigits, aValue);
    return buf;
}

// A figure below the resolution (0) gives no ratio.
std::string Ratio(double aDaemon, double aMinimal) {
    return aMinimal > 0 && aDaemon > 0 ? Fixed(aDaemon / aMinimal, 1) + "x" : "n/a";
}

// CPU seconds per 1000 delivered frames.
double Per1000(const TRow& aRow, double aSeconds) {
    return aRow.Figures.Delivered > 0
               ? aSeconds * 1000.0 / static_cast<double>(aRow.Figures.Delivered)
               : 0;
}

double CpuPer1000(const TRow& aRow) {
    return Per1000(aRow, aRow.CpuSeconds);
}

// CPU microseconds per delivered packet (one frame to one listener), the
// figure other relays are compared by.
double CpuUsPerPacket(const TRow& aRow) {
    return CpuPer1000(aRow) * 1000.0;
}

void PrintRow(const TRow& aRow, const TRow* aMinimal) {
    const auto& f = aRow.Figures;
    std::printf("%-23s %-19s %7d ", aRow.Case.c_str(), aRow.Relay.c_str(), aRow.Clients);
    if (!aRow.Error.empty() && f.Delivered == 0) {
        std::printf("not measured (see notes)\n");
        return;
    }
    std::printf("%9lld %6lld %6lld %6lld %8s %8s %8s %9s %7s %8s %9s",
                static_cast<long long>(f.Delivered), static_cast<long long>(f.Lost),
                static_cast<long long>(f.Reordered),
                static_cast<long long>(f.Duplicated + f.Foreign), Fixed(aRow.P50Ms, 2).c_str(),
                Fixed(aRow.P99Ms, 2).c_str(), Fixed(aRow.MaxMs, 2).c_str(),
                Fixed(CpuPer1000(aRow), 4).c_str(), Fixed(CpuUsPerPacket(aRow), 2).c_str(),
                Fixed(static_cast<double>(aRow.RssBytes) / (1024.0 * 1024.0), 1).c_str(),
                Fixed(Per1000(aRow, aRow.LoadCpuSeconds), 4).c_str());
    if (aMinimal != nullptr && aMinimal->Error.empty()) {
        std::printf(" %7s %7s %7s", Ratio(CpuPer1000(aRow), CpuPer1000(*aMinimal)).c_str(),
                    Ratio(aRow.P50Ms, aMinimal->P50Ms).c_str(),
                    Ratio(aRow.P99Ms, aMinimal->P99Ms).c_str());
    }
    std::printf("\n");
}

// The median and the range of a case's per-round ratios (Rounds 0: none).
struct TRatioSpread {
    int Rounds = 0;
    double Median = 0, Low = 0, High = 0;
};

TRatioSpread SpreadOf(std::vector<double> aRatios) {
    TRatioSpread s;
    if (aRatios.empty()) {
        return s;
    }
    std::sort(aRatios.begin(), aRatios.end());
    const std::size_t n = aRatios.size();
    s.Rounds = static_cast<int>(n);
    s.Median = n % 2 == 1 ? aRatios[n / 2] : (aRatios[n / 2 - 1] + aRatios[n / 2]) / 2;
    s.Low = aRatios.front();
    s.High = aRatios.back();
    return s;
}

std::string SpreadText(const TRatioSpread& aSpread) {
    if (aSpread.Rounds == 0) {
        return "n/a";
    }
    return Fixed(aSpread.Median, 2) + "x (" + Fixed(aSpread.Low, 2) + "-" + Fixed(aSpread.High, 2) +
           ")";
}

// With --repeat: per case, the median and the range of the ratios of the
// rounds in which both relays were measured.
void PrintRounds(const TOptions& aOptions, const std::vector<TRow>& aRows) {
    if (aOptions.Repeat < 2) {
        return;
    }
    std::printf("\nover the rounds, median (lowest-highest) of plxserver / minimal, and the median "
                "CPU microseconds per delivered packet of each (d = plxserver, m = minimal):\n");
    std::printf("%-43s %6s %22s %22s %22s %18s\n", "case", "rounds", "cpu x", "p50 x", "p99 x",
                "us/pkt d / m");
    // One line per case and daemon variant (with and without listeners).
    std::vector<std::string> seen;
    for (const TRow& first : aRows) {
        const std::string key = first.Case + "\n" + first.Relay;
        if (first.Relay == "minimal" || std::find(seen.begin(), seen.end(), key) != seen.end()) {
            continue;
        }
        seen.push_back(key);
        std::vector<double> cpu, p50, p99, daemonUs, minimalUs;
        const TRow* minimal = nullptr;
        for (const TRow& row : aRows) {
            if (row.Case != first.Case) {
                continue;
            }
            if (row.Relay == "minimal") {
                minimal = &row;
                continue;
            }
            if (row.Relay != first.Relay || minimal == nullptr || !minimal->Error.empty() ||
                !row.Error.empty()) {
                continue;
            }
            if (CpuPer1000(row) > 0 && CpuPer1000(*minimal) > 0) {
                cpu.push_back(CpuPer1000(row) / CpuPer1000(*minimal));
                daemonUs.push_back(CpuUsPerPacket(row));
                minimalUs.push_back(CpuUsPerPacket(*minimal));
            }
            if (row.P50Ms > 0 && minimal->P50Ms > 0) {
                p50.push_back(row.P50Ms / minimal->P50Ms);
            }
            if (row.P99Ms > 0 && minimal->P99Ms > 0) {
                p99.push_back(row.P99Ms / minimal->P99Ms);
            }
        }
        const TRatioSpread c = SpreadOf(cpu);
        const TRatioSpread d = SpreadOf(daemonUs);
        const TRatioSpread m = SpreadOf(minimalUs);
        const std::string us =
            d.Rounds > 0 ? Fixed(d.Median, 2) + " / " + Fixed(m.Median, 2) : "n/a";
        const std::string label =
            first.Relay == "plxserver" ? first.Case : first.Case + " " + first.Relay;
        std::printf("%-43s %6d %22s %22s %22s %18s\n", label.c_str(), c.Rounds,
                    SpreadText(c).c_str(), SpreadText(SpreadOf(p50)).c_str(),
                    SpreadText(SpreadOf(p99)).c_str(), us.c_str());
    }
}

void PrintTable(const TOptions& aOptions, const std::vector<TRow>& aRows,
                const std::string& aLoadAtStart) {
    std::printf("\nRelay benchmark: long sound frames, speaker to listeners\n");
    std::printf("command: %s\n", aOptions.CommandLine.c_str());
    std::printf("machine: %s; %s; load average at start %s, at end %s\n",
                RelayKernelDescription().c_str(), MachineDescription().c_str(),
                aLoadAtStart.c_str(), RelayLoadAverage().c_str());
    std::printf("speech:  %d measured long frames per speaker at 5 per second, after every "
                "listener is logged in and served\n",
                aOptions.Frames);
    std::printf("cpus:    %s\n\n",
                aOptions.PinBoth ? ("unpinned, then (pinned): " + RelayPinDescription()).c_str()
                : aOptions.Pin   ? RelayPinDescription().c_str()
                                 : "not pinned (the scheduler's choice)");
    std::printf("%-23s %-19s %7s %9s %6s %6s %6s %8s %8s %8s %9s %7s %8s %9s %7s %7s %7s\n", "case",
                "relay", "clients", "delivered", "lost", "reord", "other", "p50 ms", "p99 ms",
                "max ms", "cpu s/1k", "us/pkt", "rss MiB", "load s/1k", "cpu x", "p50 x", "p99 x");
    const TRow* minimal = nullptr;
    for (const TRow& row : aRows) {
        if (row.Relay == "minimal") {
            minimal = &row;
            PrintRow(row, nullptr);
            continue;
        }
        PrintRow(row, minimal != nullptr && minimal->Case == row.Case ? minimal : nullptr);
    }
    std::printf("\nother = duplicated or misrouted frames; cpu s/1k = the relay process's CPU "
                "seconds per 1000 delivered frames (the scheduler's nanoseconds of its threads); "
                "us/pkt = its CPU microseconds per delivered packet (one frame to one listener); "
                "load s/1k = the same for the load generator (clock-tick resolution); ratios are "
                "plxserver / minimal of the same round.\n");
    bool notes = false;
    for (const TRow& row : aRows) {
        const auto& f = row.Figures;
        if (row.Error.empty() && f.Failed == 0 && f.Silence == 0 && !row.CpuInTicks) {
            continue;
        }
        if (!notes) {
            std::printf("notes:\n");
            notes = true;
        }
        std::printf("  %s / %s:", row.Case.c_str(), row.Relay.c_str());
        if (!row.Error.empty()) {
            std::printf(" %s;", row.Error.c_str());
        }
        if (f.Silence > 0) {
            std::printf(" %lld silence frames;", static_cast<long long>(f.Silence));
        }
        if (f.Failed > 0) {
            std::printf(" %lld connections failed;", static_cast<long long>(f.Failed));
        }
        if (row.CpuInTicks) {
            std::printf(" a thread ended during the speech, cpu in clock ticks;");
        }
        std::printf("\n");
    }
    PrintRounds(aOptions, aRows);
    std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, TOptions& aOut) {
    aOut.CommandLine = argv[0];
    bool framesGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        aOut.CommandLine += " " + a;
        if (a == "--smoke") {
            aOut.Smoke = true;
        } else if (a == "--only-minimal") {
            aOut.OnlyMinimal = true;
        } else if (a == "--require-daemon") {
            aOut.RequireDaemon = true;
        } else if (a == "--status-poll") {
            aOut.StatusPoll = true;
        } else if (a == "--server" && i + 1 < argc) {
            aOut.Server = argv[++i];
            aOut.CommandLine += " " + aOut.Server;
        } else if (a == "--case" && i + 1 < argc) {
            aOut.Only = argv[++i];
            aOut.CommandLine += " '" + aOut.Only + "'";
        } else if (a == "--pin") {
            aOut.Pin = true;
        } else if (a == "--pin-both") {
            aOut.PinBoth = true;
        } else if (a == "--listeners" && i + 1 < argc) {
            aOut.Listeners = std::clamp(std::atoi(argv[++i]), 0, 1000);
            aOut.CommandLine += " " + std::to_string(aOut.Listeners);
        } else if (a == "--repeat" && i + 1 < argc) {
            aOut.Repeat = std::clamp(std::atoi(argv[++i]), 1, 99);
            aOut.CommandLine += " " + std::to_string(aOut.Repeat);
        } else if (a == "--frames" && i + 1 < argc) {
            aOut.Frames = std::max(1, std::atoi(argv[++i]));
            aOut.CommandLine += " " + std::to_string(aOut.Frames);
            framesGiven = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--server PATH] [--smoke] [--frames N] [--only-minimal] "
                         "[--require-daemon] [--status-poll] [--case NAME] [--repeat N] [--pin] "
                         "[--pin-both] [--listeners N]\n",
                         argv[0]);
            return false;
        }
    }
    if (aOut.Smoke && !framesGiven) {
        aOut.Frames = 10;
    }
    return true;
}

std::vector<TCase> CasesOf(const TOptions& aOptions) {
    if (aOptions.Smoke) {
        return {{"1 net x 20", 1, 20}, {"4 nets x 5", 4, 4}};
    }
    std::vector<TCase> all = {{"1 net x 100", 1, 100},
                              {"1 net x 1000", 1, 1000},
                              {"1 net x 5000", 1, 5000},
                              {"50 nets x 20", 50, 19}};
    if (!aOptions.Only.empty())
        std::erase_if(all, [&](const TCase& c) { return c.Name != aOptions.Only; });
    return all;
}

int Run(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kMinimalRelayWord) == 0) {
        return RunMinimalRelay(std::atoi(argv[2]));
    }
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        return 2;
    }
    const std::string selfCheck = RelayStreamSelfCheck();
    if (!selfCheck.empty()) {
        std::fprintf(stderr, "%s\n", selfCheck.c_str());
        return 2;
    }
    const std::vector<TCase> cases = CasesOf(options);
    if (cases.empty()) {
        std::fprintf(stderr, "no case is named '%s'\n", options.Only.c_str());
        return 2;
    }
    int most = 0;
    for (const TCase& c : cases) {
        most = std::max(most, c.Networks * (c.ListenersPerNetwork + 1));
    }
    std::string error;
    if (!RaiseOpenFileLimit(static_cast<std::uint64_t>(most) + 256, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const std::string loadAtStart = RelayLoadAverage();
    std::vector<TRow> rows;
    bool ok = true;
    std::vector<bool> pinModes = {options.Pin};
    if (options.PinBoth)
        pinModes = {false, true};
    for (int round = 1; round <= options.Repeat; ++round) {
        for (const bool pin : pinModes)
            for (const TCase& c : cases) {
                const std::string of = options.Repeat > 1
                                           ? " (round " + std::to_string(round) + " of " +
                                                 std::to_string(options.Repeat) + ")"
                                           : std::string();
                std::fprintf(stderr, "case %s: minimal relay%s\n", c.Name.c_str(), of.c_str());
                TMinimalTarget minimal;
                rows.push_back(RunCase(c, options, pin, minimal, "minimal"));
                ok = ok && RowClean(rows.back());
                if (options.OnlyMinimal) {
                    continue;
                }
                std::fprintf(stderr, "case %s: plxserver%s\n", c.Name.c_str(), of.c_str());
                TDaemonTarget daemon(options.Server, options.StatusPoll);
                rows.push_back(RunCase(c, options, pin, daemon,
                                       options.StatusPoll ? "plxserver+status" : "plxserver"));
                const TRow& d = rows.back();
                const bool measured = d.Figures.Delivered > 0;
                if (measured || options.RequireDaemon) {
                    ok = ok && RowClean(d);
                }
                if (options.Listeners > 0) {
                    std::fprintf(stderr, "case %s: plxserver with %d listeners%s\n", c.Name.c_str(),
                                 options.Listeners, of.c_str());
                    TDaemonTarget heard(options.Server, options.StatusPoll, options.Listeners);
                    rows.push_back(
                        RunCase(c, options, pin, heard,
                                "plxserver+" + std::to_string(options.Listeners) + " listen"));
                    ok = ok && RowClean(rows.back());
                }
            }
    }
    PrintTable(options, rows, loadAtStart);
    return ok ? 0 : 1;
}

} // namespace
} // namespace plx::bench

int main(int argc, char** argv) {
    return plx::bench::Run(argc, argv);
}
