// Starting a helper program with an argument vector: every argument arrives
// as it was given, whatever characters it holds; a program that cannot be
// started is reported.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

std::string ReadFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ProcessStart, ArgumentsArriveSeparatelyAndUninterpreted) {
    plx::test::TTempDir dir;
    const std::string out = dir.File("args.txt");
    // The script writes each argument on a line of its own, then a marker.
    dir.WriteFile("hook.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                 out + ".tmp\"\nmv \"" + out + ".tmp\" \"" + out + "\"\n");
    chmod(dir.File("hook.sh").c_str(), 0755);
    const std::vector<std::string> args{dir.File("hook.sh"),
                                        "a b",
                                        "$(touch " + dir.File("x") + ")",
                                        "; rm -rf /",
                                        "-n",
                                        "",
                                        "`id`"};
    const int code = plx::plxStartProcess(args);
    ASSERT_EQ(code, 0) << plx::plxSystemErrorText(code);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadFile(out).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFile(out), "a b\n$(touch " + dir.File("x") + ")\n; rm -rf /\n-n\n\n`id`\n");
    struct stat st {};
    EXPECT_NE(stat(dir.File("x").c_str(), &st), 0) << "nothing was run by a shell";
}

TEST(ProcessStart, MissingProgramIsReported) {
    const int code = plx::plxStartProcess({"/nonexistent/hook"});
    EXPECT_NE(code, 0);
    EXPECT_FALSE(plx::plxSystemErrorText(code).empty());
    EXPECT_NE(plx::plxStartProcess({}), 0);
}

// The relay decides whether other workers can help from the processors its
// threads may run on: a thread confined to one sees one, and the threads it
// starts inherit that.
TEST(ProcessorCount, FollowsTheCallingThreadsAffinity) {
    const int all = plx::plxUsableProcessorCount();
    EXPECT_GE(all, 1);
    int seenAlone = 0;
    int seenByChild = 0;
    std::thread confined([&] {
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        seenAlone = plx::plxUsableProcessorCount();
        std::thread child([&] { seenByChild = plx::plxUsableProcessorCount(); });
        child.join();
    });
    confined.join();
    EXPECT_EQ(seenAlone, 1);
    EXPECT_EQ(seenByChild, 1);
    EXPECT_EQ(plx::plxUsableProcessorCount(), all) << "other threads keep their own mask";
}

} // namespace
