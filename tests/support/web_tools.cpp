// curl and headless Chromium for the end-to-end tests (see web_tools.h).
#include "support/web_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/process_runner.h"

namespace plxtest {

using plx::test::RunProcess;
using plx::test::TProcessOptions;

// Looks in the same three directories in order. When none holds an executable aName, it records a
// non-fatal gtest failure naming aPackage and returns empty, which callers treat as a failed run.
std::string ToolPath(const std::string& aName, const std::string& aPackage) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + aName;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    ADD_FAILURE() << aName << " is missing: install the Debian package " << aPackage
                  << " (scripts/install-deps.sh does)";
    return {};
}

THttpAnswer CurlGet(const std::string& aUrl, const std::vector<std::string>& aExtra,
                    int aMaxSeconds) {
    const std::string curl = ToolPath("curl", "curl");
    if (curl.empty())
        return {};
    // -w appends a line end and the status code after the body. For example, body "ok" with status
    // 404 gives "ok\n404", and the last line end splits them back apart.
    std::vector<std::string> args = {
        "-s", "-S", "--max-time", std::to_string(aMaxSeconds), "-w", "\n%{http_code}"};
    args.insert(args.end(), aExtra.begin(), aExtra.end());
    args.push_back(aUrl);
    TProcessOptions options;
    // Ten seconds beyond curl's own --max-time, so curl normally ends the request itself.
    options.Deadline = std::chrono::seconds(aMaxSeconds + 10);
    const auto r = RunProcess(curl, args, options);
    THttpAnswer a;
    const std::size_t cut = r.Out.rfind('\n');
    // Without any line end, the answer stays default-constructed.
    if (cut == std::string::npos)
        return a;
    a.Body = r.Out.substr(0, cut);
    a.Status = std::atoi(r.Out.c_str() + cut + 1);
    return a;
}

// A pointer into aDoc, valid only as long as aDoc lives. at() throws when networks or a name is
// missing.
const nlohmann::json* FindNetwork(const nlohmann::json& aDoc, const std::string& aName) {
    for (const nlohmann::json& n : aDoc.at("networks"))
        if (n.at("name") == aName)
            return &n;
    return nullptr;
}

nlohmann::json WaitStatusJson(const std::string& aUrl,
                              const std::function<bool(const nlohmann::json&)>& aDone,
                              const std::function<std::string()>& aContext,
                              std::chrono::seconds aDeadline) {
    nlohmann::json doc;
    const auto until = std::chrono::steady_clock::now() + aDeadline;
    // Polls every 200 ms. Non-200 answers are skipped; invalid JSON adds a non-fatal failure each
    // time, but polling goes on.
    while (std::chrono::steady_clock::now() < until) {
        const THttpAnswer a = CurlGet(aUrl);
        if (a.Status == 200) {
            doc = nlohmann::json::parse(a.Body, nullptr, false);
            EXPECT_FALSE(doc.is_discarded()) << "invalid JSON: " << a.Body;
            if (!doc.is_discarded() && aDone(doc))
                return doc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // On time-out, the last parsed document (null if no 200 answer came) is returned alongside a
    // failure carrying aContext's text.
    ADD_FAILURE() << "status never matched; last: " << doc.dump() << "\n"
                  << (aContext ? aContext() : std::string());
    return doc;
}

namespace {

// Runs a headless browser in aProfileDir. --virtual-time-budget lets page timers advance by
// aBudgetMs of virtual time before the dump or screenshot.
TChromiumRun RunChromium(const std::string& aProfileDir, int aBudgetMs,
                         std::vector<std::string> aArgs) {
    const std::string chromium = ToolPath("chromium", "chromium");
    if (chromium.empty())
        return {};
    std::vector<std::string> args = {"--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + aProfileDir,
                                     "--virtual-time-budget=" + std::to_string(aBudgetMs)};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    TProcessOptions options;
    options.Deadline = std::chrono::seconds(120);
    const auto r = RunProcess(chromium, args, options);
    // The first field is false only when RunProcess hit its 120 s deadline; output and errors are
    // passed through.
    return {!r.TimedOut, r.Out, r.Err};
}

} // namespace

TChromiumRun ChromiumDumpDom(const std::string& aUrl, const std::string& aProfileDir,
                             int aBudgetMs) {
    // --dump-dom prints the document after the budget to standard output, which the run returns as
    // its output.
    return RunChromium(aProfileDir, aBudgetMs, {"--dump-dom", aUrl});
}

TChromiumRun ChromiumScreenshot(const std::string& aUrl, const std::string& aProfileDir,
                                const std::string& aPngPath, int aWidth, int aHeight,
                                int aBudgetMs) {
    return RunChromium(aProfileDir, aBudgetMs,
                       {"--screenshot=" + aPngPath,
                        "--window-size=" + std::to_string(aWidth) + "," + std::to_string(aHeight),
                        aUrl});
}

} // namespace plxtest
