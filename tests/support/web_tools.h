// The real web clients the end-to-end tests use against the status
// endpoint: curl for single requests and headless Chromium for the page
// (its rendered DOM, and a screenshot). A missing tool fails the test with
// the name of the Debian package that provides it (scripts/install-deps.sh
// installs them); nothing is skipped. Every run has a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace plxtest {

// The path of a tool; an empty string after a test failure that names the
// Debian package to install.
std::string ToolPath(const std::string& aName, const std::string& aPackage);

struct THttpAnswer {
    int Status = 0; // 0: no answer
    std::string Body;
};

// One GET with curl; aExtra goes before the URL; curl gives up after
// aMaxSeconds.
THttpAnswer CurlGet(const std::string& aUrl, const std::vector<std::string>& aExtra = {},
                    int aMaxSeconds = 20);

// The network of a /status.json document by name; null when it is not listed.
const nlohmann::json* FindNetwork(const nlohmann::json& aDoc, const std::string& aName);

// Fetches the /status.json at aUrl every 200 ms until aDone accepts the
// document or aDeadline passes, and returns the last document. An answer
// that is not JSON, or no match in time, is a test failure (the second
// with what aContext gives then, e.g. the daemon's log).
nlohmann::json WaitStatusJson(const std::string& aUrl,
                              const std::function<bool(const nlohmann::json&)>& aDone,
                              const std::function<std::string()>& aContext = {},
                              std::chrono::seconds aDeadline = std::chrono::seconds(20));

struct TChromiumRun {
    bool Ran = false; // the browser ran and ended within its deadline
    std::string Out;  // its standard output (the DOM with --dump-dom)
    std::string Err;
};

// Loads aUrl in headless Chromium with a fresh profile under aProfileDir and
// lets its scripts run for aBudgetMs of virtual time, then prints the DOM.
TChromiumRun ChromiumDumpDom(const std::string& aUrl, const std::string& aProfileDir,
                             int aBudgetMs = 5000);

// The same, then writes a PNG of the page (aWidth x aHeight) to aPngPath.
TChromiumRun ChromiumScreenshot(const std::string& aUrl, const std::string& aProfileDir,
                                const std::string& aPngPath, int aWidth, int aHeight,
                                int aBudgetMs = 5000);

} // namespace plxtest
