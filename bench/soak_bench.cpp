// Churn soak: N clients in several networks of one daemon log out and in
// again, talk in turns and send text messages for a given time, while the
// daemon's resident memory, threads and open files are sampled. The run
// fails when anything a stable member was due is lost, repeated or out of
// order, when a login is not answered or fails, when the daemon ends, or
// when after the warm-up its memory, threads or open files grow beyond
// their margins over the level at the end of the warm-up. One invocation
// prints one table of samples and a verdict line.
//
// Usage: see Usage() below. Exit code 0 on a pass, 1 on a failure, 2 for a
// wrong command line or a failed self-check.
#include "kit/server_runner.h"
#include "proc_probe.h"
#include "relay_os.h"
#include "relay_stream.h"
#include "soak_load.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef PLX_SERVER_BINARY
// Used as the --server default when the build does not define the path.
#define PLX_SERVER_BINARY "plxserver"
#endif

namespace plx::bench {
namespace {

// Divisor that turns the VmRssBytes figure into MiB.
constexpr double kMiB = 1024.0 * 1024.0;
// Absolute floors of the growth margins: small daemons move by a few MiB,
// threads and descriptors by a few, whatever their percentage says.
constexpr double kRssFloorMiB = 8;
// Example: a baseline of 20 threads at 10 % gives 2 (integer division), so the floor of 4 wins and
// the limit is 24.
constexpr int kThreadsFloor = 4;
constexpr int kFdsFloor = 64;

// Defaults for a full run. Stable counts per network, so 10 networks of 10 stable members leave
// 900 of the 1000 clients churning.
struct TOptions {
    std::string Server = PLX_SERVER_BINARY;
    int Clients = 1000;
    int Networks = 10;
    int Stable = 10; // per network
    int Seconds = 300;
    int Warmup = 60;
    int Sample = 10;
    int ChurnPercent = 5;
    int ReloginMs = 1000;
    int TurnFrames = 15;
    int FrameMs = 200;
    int MessagesPerMinute = 60;
    int RssMarginPct = 10;
    int ThreadsMarginPct = 10;
    int FdsMarginPct = 10;
    bool Smoke = false;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: plx_soak_bench [--server <plxserver>] [--clients N] [--networks K]\n"
                 "         [--stable S] [--seconds T] [--warmup W] [--sample I] [--churn PCT]\n"
                 "         [--relogin-ms MS] [--turn-frames F] [--frame-ms MS] [--messages M]\n"
                 "         [--rss-margin-pct P] [--threads-margin-pct P] [--fds-margin-pct P]\n"
                 "         [--smoke]\n");
}

// Accepts only a whole decimal number in [aMin, 1000000000]. Empty text or trailing characters
// such as "5s" fail, and aOut is then left unchanged.
bool ParseInt(const char* aText, int aMin, int& aOut) {
    char* end = nullptr;
    const long v = std::strtol(aText, &end, 10);
    if (end == aText || *end != '\0' || v < aMin || v > 1000000000L) {
        return false;
    }
    aOut = static_cast<int>(v);
    return true;
}

// The second pass applies each option's value. An unknown option, a missing value or a bad number
// fails the parse. The cross-field checks keep churners from going negative, keep the warm-up
// inside the soak, and keep network numbers at two digits for NetworkName.
bool ParseOptions(int argc, char** argv, TOptions& aOut) {
    // --smoke sets its own defaults first; options given beside it win.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            aOut.Smoke = true;
            aOut.Clients = 60;
            aOut.Networks = 4;
            aOut.Stable = 3;
            aOut.Seconds = 20;
            aOut.Warmup = 8;
            aOut.Sample = 2;
        }
    }
    // Maps each integer option to its lowest allowed value and the member it sets, for example
    // --frame-ms to at least 20.
    const struct {
        const char* Name;
        int Min;
        int TOptions::*Field;
    } ints[] = {
        {"--clients", 2, &TOptions::Clients},
        {"--networks", 1, &TOptions::Networks},
        {"--stable", 2, &TOptions::Stable},
        {"--seconds", 1, &TOptions::Seconds},
        {"--warmup", 0, &TOptions::Warmup},
        {"--sample", 1, &TOptions::Sample},
        {"--churn", 0, &TOptions::ChurnPercent},
        {"--relogin-ms", 0, &TOptions::ReloginMs},
        {"--turn-frames", 1, &TOptions::TurnFrames},
        {"--frame-ms", 20, &TOptions::FrameMs},
        {"--messages", 0, &TOptions::MessagesPerMinute},
        {"--rss-margin-pct", 0, &TOptions::RssMarginPct},
        {"--threads-margin-pct", 0, &TOptions::ThreadsMarginPct},
        {"--fds-margin-pct", 0, &TOptions::FdsMarginPct},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            continue;
        }
        // Every option except --smoke takes a value, so one left without a value at the end fails.
        if (i + 1 >= argc) {
            return false;
        }
        if (a == "--server") {
            aOut.Server = argv[++i];
            continue;
        }
        const auto* opt = std::find_if(std::begin(ints), std::end(ints),
                                       [&](const auto& o) { return a == o.Name; });
        // argv[++i] moves past the value even when parsing fails, but the whole parse returns
        // false anyway.
        if (opt == std::end(ints) || !ParseInt(argv[++i], opt->Min, aOut.*(opt->Field))) {
            return false;
        }
    }
    return !aOut.Server.empty() && aOut.Networks <= 99 && aOut.ChurnPercent <= 100 &&
           aOut.Clients >= aOut.Networks * aOut.Stable && aOut.Warmup < aOut.Seconds;
}

// Converts the 0-based index to a 1-based name: index 0 gives "Soak01".
std::string NetworkName(int aIndex) {
    char name[16];
    std::snprintf(name, sizeof name, "Soak%02d", aIndex + 1);
    return name;
}

// One reading of the daemon.
struct TSample {
    // Seconds since the soak started.
    double AtS = 0;
    double RssMiB = 0;
    int Threads = 0;
    int Fds = 0;
    // Stays -1 on the first reading, which has no earlier reading to measure against; Print shows
    // it as "-".
    double CpuPct = -1; // none before the second sample
    TSoakFigures Load;
    std::string Note;
};

// The margins over the level at the end of the warm-up.
struct TLimits {
    // False until the baseline sample. Before that, samples are marked warm-up and never checked.
    bool Set = false;
    TSample Base;
    double RssMiB = 0;
    int Threads = 0;
    int Fds = 0;
};

// Soak calls OnSample at each time it returns. Every failure is collected as a text fault for the
// verdict.
class TSoakRun {
public:
    TSoakRun(const TOptions& aOptions, kit::TServerRunner& aServer, TSoakLoad& aLoad)
        : f_Options(aOptions), f_Server(aServer), f_Load(aLoad) {}

    // Takes and prints a sample at aElapsedNs of the soak; returns when the
    // next is due, or -1 when the daemon has ended.
    std::int64_t OnSample(std::int64_t aElapsedNs) {
        // The baseline is the first sample at or after the end of the warm-up. A warm-up of 0
        // makes the very first sample the baseline.
        const bool atWarmup = !f_Limits.Set && aElapsedNs >= f_Options.Warmup * kSec;
        if (!Take(static_cast<double>(aElapsedNs) / kSec, atWarmup ? "baseline" : "")) {
            return -1;
        }
        const std::int64_t interval = f_Options.Sample * kSec;
        // The next multiple of the interval after now: with 10 s samples, 23 s gives 30 s. Before
        // the baseline it is pulled back to the warm-up end, so with an 8 s warm-up and 3 s
        // samples, 6 s gives 8 s rather than 9 s.
        std::int64_t next = (aElapsedNs / interval + 1) * interval;
        if (!f_Limits.Set && f_Options.Warmup * kSec < next) {
            next = f_Options.Warmup * kSec;
        }
        return next;
    }

    // The last sample, after the drain; false when the daemon has ended.
    bool TakeFinal(double aAtS) { return Take(aAtS, "end"); }

    const TLimits& Limits() const { return f_Limits; }
    const std::vector<std::string>& Faults() const { return f_Faults; }
    void AddFault(const std::string& aWhy) { f_Faults.push_back(aWhy); }
    const TSample& Peak() const { return f_Peak; }

private:
    // Any failed read, or a daemon that has ended, records one fault and returns false, which
    // makes OnSample return -1 and ends the soak.
    bool Take(double aAtS, const std::string& aNote) {
        std::string ended;
        TProcFigures proc;
        const int fds = CountOpenFiles(f_Server.Pid());
        if (!f_Server.StillRunning(ended) || !ReadProcFigures(f_Server.Pid(), proc) || fds < 0) {
            AddFault("daemon: " + (ended.empty() ? "its figures could not be read" : ended));
            return false;
        }
        TSample s;
        s.AtS = aAtS;
        s.RssMiB = static_cast<double>(proc.VmRssBytes) / kMiB;
        s.Threads = proc.Threads;
        s.Fds = fds;
        s.Load = f_Load.Figures();
        s.Note = aNote;
        const std::int64_t nowNs = RelayNowNs();
        if (f_LastNs > 0 && nowNs > f_LastNs) {
            // CPU share is tick difference divided by ticks per second and by wall seconds.
            // Example: 150 ticks at 100 per second over 10 s gives 15 %. Several busy threads can
            // push it past 100.
            s.CpuPct = 100.0 * static_cast<double>(proc.CpuTicks - f_LastTicks) /
                       CpuTicksPerSecond() / (static_cast<double>(nowNs - f_LastNs) / kSec);
        }
        f_LastNs = nowNs;
        f_LastTicks = proc.CpuTicks;
        // The final "end" sample is checked like any other once limits are set; before that its
        // note becomes "warm-up".
        if (aNote == "baseline") {
            SetLimits(s);
        } else if (f_Limits.Set) {
            Check(s);
        } else {
            s.Note = "warm-up";
        }
        Print(s);
        return true;
    }

    // Each limit is the baseline plus the larger of its percentage and its floor. Example: 50 MiB
    // at 10 % gives 5, so the floor of 8 wins and the limit is 58 MiB.
    void SetLimits(const TSample& aBase) {
        f_Limits.Set = true;
        f_Limits.Base = aBase;
        f_Limits.RssMiB =
            aBase.RssMiB + std::max(aBase.RssMiB * f_Options.RssMarginPct / 100.0, kRssFloorMiB);
        f_Limits.Threads =
            aBase.Threads +
            std::max(aBase.Threads * f_Options.ThreadsMarginPct / 100, kThreadsFloor);
        f_Limits.Fds = aBase.Fds + std::max(aBase.Fds * f_Options.FdsMarginPct / 100, kFdsFloor);
        // Peaks start at the baseline, so the summary's peak is never below it.
        f_Peak = aBase;
    }

    // Peaks are updated before the limit tests. Every sample over a limit adds its own fault, so a
    // lasting excess gives one fault per sample.
    void Check(TSample& aSample) {
        f_Peak.RssMiB = std::max(f_Peak.RssMiB, aSample.RssMiB);
        f_Peak.Threads = std::max(f_Peak.Threads, aSample.Threads);
        f_Peak.Fds = std::max(f_Peak.Fds, aSample.Fds);
        char at[32];
        std::snprintf(at, sizeof at, " at %.0f s", aSample.AtS);
        auto over = [&](bool aOver, const char* aWhat) {
            if (!aOver) {
                return;
            }
            aSample.Note += std::string(aSample.Note.empty() ? "" : ", ") + aWhat + " over limit";
            AddFault(std::string(aWhat) + " over its limit" + at);
        };
        over(aSample.RssMiB > f_Limits.RssMiB, "RSS");
        over(aSample.Threads > f_Limits.Threads, "threads");
        over(aSample.Fds > f_Limits.Fds, "fds");
        // "losses" marks only samples where the load's fault count rose. The losses become a fault
        // in Main, through figures.Faults().
        if (aSample.Load.Faults() > f_LastFaults) {
            aSample.Note += std::string(aSample.Note.empty() ? "" : ", ") + "losses";
        }
        f_LastFaults = aSample.Load.Faults();
    }

    // One table row in PrintHeader's column order. Flushing makes rows appear as they are taken
    // even when stdout is a pipe.
    static void Print(const TSample& aSample) {
        const TSoakFigures& f = aSample.Load;
        char cpu[16] = "    -";
        if (aSample.CpuPct >= 0) {
            std::snprintf(cpu, sizeof cpu, "%5.1f", aSample.CpuPct);
        }
        std::printf("| %7.0f | %7.1f | %7d | %5d | %6d | %6lld | %5lld | %9lld | %8lld | %6lld | "
                    "%s | %s\n",
                    aSample.AtS, aSample.RssMiB, aSample.Threads, aSample.Fds, f.Online,
                    static_cast<long long>(f.Logins), static_cast<long long>(f.Duplicates),
                    static_cast<long long>(f.FramesDelivered),
                    static_cast<long long>(f.MessagesDelivered), static_cast<long long>(f.Faults()),
                    cpu, aSample.Note.c_str());
        std::fflush(stdout);
    }

    const TOptions& f_Options;
    kit::TServerRunner& f_Server;
    TSoakLoad& f_Load;
    TLimits f_Limits;
    TSample f_Peak;
    std::vector<std::string> f_Faults;
    std::int64_t f_LastFaults = 0;
    std::int64_t f_LastNs = 0;
    std::uint64_t f_LastTicks = 0;
};

void PrintHeader(int argc, char** argv, const TOptions& aOptions) {
    std::string command;
    for (int i = 0; i < argc; ++i) {
        command += (i ? " " : "") + std::string(argv[i]);
    }
    std::printf("plx_soak_bench: clients log out and in, talk in turns and send messages while "
                "the daemon is sampled\n");
    std::printf("command: %s\n", command.c_str());
    std::printf("machine: %s; %s; load %s\n", MachineDescription().c_str(),
                RelayKernelDescription().c_str(), RelayLoadAverage().c_str());
    // Clients beyond the stable members of all networks are the ones that churn.
    const int churners = aOptions.Clients - aOptions.Networks * aOptions.Stable;
    std::printf("load: %d clients in %d networks, %d stable (%d per network), %d churning at %d %% "
                "per second (logged in again %d ms after the logout); transmissions of %d frames "
                "every %d ms; %d messages per minute and network; %d s with a %d s warm-up, a "
                "sample every %d s\n",
                aOptions.Clients, aOptions.Networks, aOptions.Networks * aOptions.Stable,
                aOptions.Stable, churners, aOptions.ChurnPercent, aOptions.ReloginMs,
                aOptions.TurnFrames, aOptions.FrameMs, aOptions.MessagesPerMinute, aOptions.Seconds,
                aOptions.Warmup, aOptions.Sample);
    std::printf("\n|  time s | RSS MiB | threads |   fds | online | logins |  dupl |    frames | "
                "messages | faults | cpu %% | note\n");
    std::printf("|---------|---------|---------|-------|--------|--------|-------|-----------|"
                "----------|--------|-------|-----\n");
    std::fflush(stdout);
}

void PrintSummary(const TSoakFigures& aLoad, const TSoakRun& aRun) {
    const TLimits& l = aRun.Limits();
    std::printf("\nframes: %lld sent in %lld transmissions, %lld taken in order by the stable "
                "members; lost %lld, repeated or late %lld, foreign %lld (silence frames: %lld)\n",
                static_cast<long long>(aLoad.FramesSent), static_cast<long long>(aLoad.Turns),
                static_cast<long long>(aLoad.FramesDelivered),
                static_cast<long long>(aLoad.FramesLost),
                static_cast<long long>(aLoad.FramesBehind),
                static_cast<long long>(aLoad.FramesForeign), static_cast<long long>(aLoad.Silence));
    std::printf(
        "messages: %lld sent, %lld received by the stable members; lost %lld, repeated "
        "%lld, out of order %lld, foreign %lld\n",
        static_cast<long long>(aLoad.MessagesSent), static_cast<long long>(aLoad.MessagesDelivered),
        static_cast<long long>(aLoad.MessagesLost), static_cast<long long>(aLoad.MessagesRepeated),
        static_cast<long long>(aLoad.MessagesReordered),
        static_cast<long long>(aLoad.MessagesForeign));
    std::printf("logins: %lld again after a logout, %lld answered DUPL and tried again\n",
                static_cast<long long>(aLoad.Logins), static_cast<long long>(aLoad.Duplicates));
    if (l.Set) {
        const TSample& p = aRun.Peak();
        std::printf("after the warm-up: RSS %.1f MiB, peak %.1f (limit %.1f); threads %d, peak %d "
                    "(limit %d); fds %d, peak %d (limit %d)\n",
                    l.Base.RssMiB, p.RssMiB, l.RssMiB, l.Base.Threads, p.Threads, l.Threads,
                    l.Base.Fds, p.Fds, l.Fds);
    }
}

// Order of a run: parse, self-check, open-file limit, networks file, daemon start, login, wait for
// ready, soak, drain, final sample, daemon stop, summary and verdict.
int Main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        Usage();
        return 2;
    }
    if (const std::string e = RelayStreamSelfCheck(); !e.empty()) {
        std::fprintf(stderr, "self-check failed: %s\n", e.c_str());
        return 2;
    }
    std::string error;
    // Asks for room for each client plus 512. Failing here counts as a setup error, exit code 2.
    if (!RaiseOpenFileLimit(static_cast<std::uint64_t>(options.Clients) + 512, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    PrintHeader(argc, argv, options);

    const std::string dir = RelayMakeTempDir();
    // A comment line, then one CRLF-terminated network name per line; the plan gets the same names
    // in the same order.
    std::string networks = "# networks of the soak\r\n";
    TSoakPlan plan;
    for (int i = 0; i < options.Networks; ++i) {
        networks += NetworkName(i) + "\r\n";
        plan.Networks.push_back(NetworkName(i));
    }
    const std::string netFile = dir + "/networks.cfg";
    // An empty dir means the temporary directory could not be made.
    if (dir.empty() || !RelayWriteFile(netFile, networks)) {
        std::printf("verdict: FAIL: cannot write the networks file\n");
        return 1;
    }
    auto server =
        std::make_unique<kit::TServerRunner>(options.Server, kit::BenchmarkServerOptions());
    server->Set("System", "NetworksFileName", netFile);
    // Leaves 100 connections of headroom over the client count.
    server->Set("Server", "MaxTotalConnections", std::to_string(options.Clients + 100));
    server->Set("Server", "MaxConnectionsPerAddress", "0");
    server->Set("Server", "MaxWaitConnections", "1000");
    server->Set("Server", "ClientHandshakeTimeout", "20");
    server->Set("Server", "ClientActivityTimeout", "30");
    if (!server->Start(std::chrono::seconds(20), error)) {
        std::printf("verdict: FAIL: daemon: %s\n", error.c_str());
        RelayRemoveTree(dir);
        return 1;
    }

    plan.Port = server->Port();
    plan.Clients = options.Clients;
    plan.StablePerNetwork = options.Stable;
    plan.ChurnPercent = options.ChurnPercent;
    plan.ReloginMs = options.ReloginMs;
    plan.TurnFrames = options.TurnFrames;
    plan.FrameMs = options.FrameMs;
    plan.MessagesPerMinute = options.MessagesPerMinute;
    TSoakLoad load(plan);
    TSoakRun run(options, *server, load);
    // Whole-number arithmetic on the options, in nanoseconds.
    const std::int64_t soakNs = options.Seconds * kSec;
    // Ten seconds plus one transmission's length: 15 frames of 200 ms give 13 s.
    const std::int64_t drainNs = 10 * kSec + options.TurnFrames * options.FrameMs * kMs;
    // The login deadline grows with the client count: 1000 clients give 30 s plus 10 s. Readiness
    // then has 20 s more.
    bool ok = load.LoginAll(RelayNowNs() + 30 * kSec + options.Clients * 10 * kMs, error) &&
              load.WaitReady(RelayNowNs() + 20 * kSec, error);
    // Taken after login, so the final sample's time counts from the start of the soak.
    const std::int64_t soakStart = RelayNowNs();
    // Short-circuit: the soak runs only after a good login, and the drain only after a good soak.
    ok = ok &&
         load.Soak(
             soakNs, [&](std::int64_t aAt) { return run.OnSample(aAt); }, error) &&
         load.Drain(drainNs, error);
    // Take records its own faults, so an empty error adds nothing here.
    if (!ok && !error.empty()) {
        run.AddFault(error);
    }
    // The final sample is taken only when soak and drain succeeded.
    if (ok) {
        run.TakeFinal(static_cast<double>(RelayNowNs() - soakStart) / kSec);
    }
    // Catches a daemon that ended on its own during the load.
    if (std::string ended; server->Running() && !server->StillRunning(ended)) {
        run.AddFault("daemon: " + ended);
    }
    load.Finish();
    int code = 0;
    // When the daemon is no longer running, Stop is skipped and code stays 0.
    if (server->Running() && !server->Stop(std::chrono::seconds(20), code)) {
        run.AddFault("the daemon did not stop within 20 s and was killed");
    } else if (code != 0) {
        run.AddFault("the daemon ended with exit code " + std::to_string(code));
    }
    // The temporary directory, which holds the networks file, is removed only after the runner is
    // gone.
    server.reset();
    RelayRemoveTree(dir);

    const TSoakFigures figures = load.Figures();
    PrintSummary(figures, run);
    std::vector<std::string> faults = run.Faults();
    // Load faults are added to the run's faults here, so any loss fails the run.
    if (figures.Faults() > 0) {
        faults.push_back(std::to_string(figures.Faults()) +
                         " frame or message faults at the stable members");
    }
    // PASS only when neither the run nor the load recorded a fault.
    if (faults.empty()) {
        std::printf("verdict: PASS: nothing lost, every login answered, growth after the warm-up "
                    "within the margins (RSS %d %% or %.0f MiB, threads %d %% or %d, fds %d %% or "
                    "%d)\n",
                    options.RssMarginPct, kRssFloorMiB, options.ThreadsMarginPct, kThreadsFloor,
                    options.FdsMarginPct, kFdsFloor);
        return 0;
    }
    std::string text;
    for (const std::string& f : faults) {
        text += (text.empty() ? "" : "; ") + f;
    }
    std::printf("verdict: FAIL: %s\n", text.c_str());
    return 1;
}

} // namespace
} // namespace plx::bench

// All the work happens in plx::bench::Main, whose return value is the exit code.
int main(int argc, char** argv) {
    return plx::bench::Main(argc, argv);
}
