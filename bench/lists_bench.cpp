// plx_lists_bench: what one save of a large mutes file costs.
//
// Builds one network's mute list of N records (every record with ANSI and
// UTF-8 details, half of them temporary), then measures, each R times:
//   lines  building the write array (every entry's file line, by time);
//   save   writing it through the safe replacement (work directory in the base
//          directory, flushed work file, CopyUp, hard-link backup, one
//          rename, directory flush, Commit) over the previous version;
//   read   reading the file back and sorting it into the network.
// A second save row keeps the work directory on another file system
// (/dev/shm) when there is one, so CopyUp copies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "lists/filemover.h"
#include "lists/svc_muteblock_list.h"
#include "platform/files.h"
#include "proc_probe.h"
#include "protocol/client_id.h"

namespace plx::bench {
namespace {

// A fixed clock for the whole run: BuildList stamps registration times against it and
// ReadMutesBlocksList is given the same value, so building and reading agree on the current time
// in every repeat.
constexpr std::int64_t kNow = 1700000000;

struct TOptions {
    int Records = 10000;
    int Repeat = 20;
    std::string Dir; // where the data file goes; empty: a new temporary directory
};

// Accepts only a whole decimal number from 1 to 10000000 with nothing after it; "12x", "0", "-3"
// and "" all fail, and rValue is left unchanged on failure.
bool ParsePositive(const char* aText, int& rValue) {
    char* end = nullptr;
    const long value = std::strtol(aText, &end, 10);
    if (end == aText || *end != '\0' || value <= 0 || value > 10000000)
        return false;
    rValue = static_cast<int>(value);
    return true;
}

// Walks argv once. An option lacking its value falls into the final else and fails, as does any
// unknown word. Later options override earlier ones: "--smoke --records 5000" keeps 5000 records
// with 3 repeats, while "--records 5000 --smoke" ends with 1000.
bool ParseOptions(int argc, char** argv, TOptions& rOpt) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--smoke") {
            rOpt.Records = 1000;
            rOpt.Repeat = 3;
        } else if (arg == "--records" && hasValue) {
            if (!ParsePositive(argv[++i], rOpt.Records))
                return false;
        } else if (arg == "--repeat" && hasValue) {
            if (!ParsePositive(argv[++i], rOpt.Repeat))
                return false;
        } else if (arg == "--dir" && hasValue) {
            rOpt.Dir = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// One network's mute list of aCount records.
std::unique_ptr<TPLXSVCMuteBlockList> BuildList(int aCount) {
    auto list = std::make_unique<TPLXSVCMuteBlockList>("Bench01", TPLXMuteBlockKind::mbk_Mutes);
    for (int i = 0; i < aCount; ++i) {
        const std::string n = std::to_string(i);
        TPLXSVCMuteBlockData data;
        // Registration times run from kNow - aCount up to kNow - 1, so every record has a distinct
        // time and the line array, built by time, has a fixed order; for aCount 3 the times are
        // kNow-3, kNow-2 and kNow-1.
        data.mbd_RegUnixTime = kNow - aCount + i;
        data.mbd_EMailHashA = MakeClientIdFromEMail("client" + n + "@example.com");
        data.mbd_CountryANSI = "Germany";
        data.mbd_CityCityPartANSI = "Berlin Mitte";
        data.mbd_BandChannelANSI = "PC Only";
        data.mbd_CallsignOpnameANSI = "DL" + n + " Operator";
        data.mbd_ByAdminNameANSI = "DA0ADM";
        data.mbd_CountryUTF8 = "Deutschland";
        data.mbd_CityCityPartUTF8 = "M\xC3\xBCnchen";
        data.mbd_BandChannelUTF8 = "PC Only";
        data.mbd_CallsignOpnameUTF8 = "DL" + n + " \xC3\x9C";
        data.mbd_ByAdminNameUTF8 = "DA0ADM";
        data.mbd_ByAdminId = MakeClientIdFromEMail("admin@example.com");
        // Even indices get 86400 * 30 seconds and odd ones 0, which makes half of the records
        // temporary; 10000 records give 5000 of each.
        data.mbd_Time = i % 2 == 0 ? 86400 * 30 : 0;
        data.mbd_UTF8 = true;
        list->AddMuteBlockFromData(data);
    }
    return list;
}

struct TFigures {
    std::vector<double> Ms;

    // Sorts in place and picks index floor(q * (size - 1)). With 20 samples, 0.5 gives index 9
    // (from 9.5), the lower of the two middle values; 0.0 and 1.0 give the minimum and maximum.
    double At(double aQuantile) {
        std::sort(Ms.begin(), Ms.end());
        return Ms[static_cast<std::size_t>(aQuantile * static_cast<double>(Ms.size() - 1))];
    }
};

// Uses the steady clock, so adjustments to the wall clock do not skew the figures; the result is
// milliseconds as a double.
double MsOf(const std::function<void()>& aStep) {
    const auto start = std::chrono::steady_clock::now();
    aStep();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// aFigures is taken by value, so At sorts a copy.
void PrintRow(const char* aName, TFigures aFigures, const std::string& aNote) {
    std::printf("%-22s %9.2f %9.2f %9.2f  %s\n", aName, aFigures.At(0.0), aFigures.At(0.5),
                aFigures.At(1.0), aNote.c_str());
}

int Run(const TOptions& aOpt, const std::string& aDir) {
    const std::string file = aDir + "/mutes.dat";
    const std::string work = aDir + "/work";
    // The /dev/shm work directory is named by process id so that runs in parallel do not share it;
    // it is removed once, after all repeats.
    const std::string shm = "/dev/shm/plx-lists-bench-" + std::to_string(::getpid());
    const auto list = BuildList(aOpt.Records);
    std::vector<std::string> lines;
    TFigures build, save, saveCopy, read;
    bool ok = true;
    // Each repeat builds, saves, optionally saves through /dev/shm, then reads. The read parses
    // whatever the last save of that repeat left, and from the second repeat on each save replaces
    // the previous repeat's file.
    for (int r = 0; r < aOpt.Repeat; ++r) {
        build.Ms.push_back(MsOf([&] {
            lines.clear();
            list->AppendFileLines(lines);
        }));
        save.Ms.push_back(MsOf([&] { WriteDataFile(file, work, lines); }));
        // Checked on every repeat; without /dev/shm, saveCopy stays empty and its row is skipped
        // below.
        if (plxDirectoryExists("/dev/shm"))
            saveCopy.Ms.push_back(MsOf([&] { WriteDataFile(file, shm, lines); }));
        read.Ms.push_back(MsOf([&] {
            auto records = ReadMutesBlocksList(file, kNow);
            TPLXKnownNetworks networks;
            networks.NamesUTF8 = {"Bench01"};
            const auto lists =
                GroupMuteBlockRecords(records, networks, TPLXMuteBlockKind::mbk_Mutes);
            // ok stays true only if every read reports no change and lists[0], for the single
            // network named above, holds exactly Records entries; one bad repeat marks the run as
            // lost.
            ok = ok && !records.Changed && lists[0]->Count() == aOpt.Records;
        }));
    }
    plxRemoveTree(shm);
    // The printed size is the header plus the lines of the last build, computed rather than read
    // from disk.
    std::size_t bytes = kPLXDataFileHeader.size();
    for (const std::string& line : lines)
        bytes += line.size();
    std::printf("records: %d, file: %zu bytes, repeats: %d, data directory: %s\n\n", aOpt.Records,
                bytes, aOpt.Repeat, aDir.c_str());
    std::printf("%-22s %9s %9s %9s  %s\n", "step", "min ms", "median ms", "max ms", "note");
    PrintRow("lines", build, "write array from the list");
    PrintRow("save", save, "work directory beside the data");
    if (!saveCopy.Ms.empty())
        PrintRow("save, copy", saveCopy, "work directory in /dev/shm (CopyUp copies)");
    PrintRow("read and sort", read, ok ? "every record read back" : "RECORDS LOST");
    return ok ? 0 : 1;
}

int Main(int argc, char** argv) {
    TOptions opt;
    if (!ParseOptions(argc, argv, opt)) {
        std::fprintf(stderr, "usage: %s [--records N] [--repeat R] [--dir D] [--smoke]\n", argv[0]);
        return 2;
    }
    // The full command line is echoed so that the output shows how it was produced.
    std::string command = argv[0];
    for (int i = 1; i < argc; ++i)
        command += std::string(" ") + argv[i];
    std::printf("command: %s\nmachine: %s\n", command.c_str(), MachineDescription().c_str());
    std::string dir = opt.Dir;
    // Only a directory this program created is removed at the end; one given with --dir is left in
    // place.
    const bool ownDir = dir.empty();
    if (ownDir) {
        const char* base = std::getenv("TMPDIR");
        // TMPDIR is used only when it is set and non-empty. mkdtemp fills in the XXXXXX inside the
        // string itself, which is why dir is taken from pattern afterwards.
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/plx-lists-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot create a temporary directory\n");
            return 1;
        }
        dir = pattern;
    }
    // Starts at 1 so that an exception from Run still ends in failure, after the directory has
    // been removed.
    int code = 1;
    try {
        code = Run(opt, dir);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
    }
    if (ownDir)
        plxRemoveTree(dir);
    return code;
}

} // namespace
} // namespace plx::bench

int main(int argc, char** argv) {
    return plx::bench::Main(argc, argv);
}
