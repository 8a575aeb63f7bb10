// Headless Chromium driven through ChromeDriver (Debian chromium-driver),
// for tests of pages that need time to pass in a real browser: clicks,
// scripts and what a page's script wrote into its document.
//
// The driver runs on a free loopback port with PR_SET_PDEATHSIG, the browser
// in a profile inside the test's own directory; every request has a
// deadline, and the object ends the session and the driver when it goes.
// A missing chromedriver or chromium makes Error() name the package.
// Owned and used by one thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

namespace plxtest {

class TWebDriver {
public:
    // Starts ChromeDriver and a headless browser session whose profile
    // lives in aProfileDir; aExtraArgs are added to the browser's command
    // line.
    TWebDriver(const std::string& aProfileDir, const std::vector<std::string>& aExtraArgs = {});
    ~TWebDriver();
    TWebDriver(const TWebDriver&) = delete;
    TWebDriver& operator=(const TWebDriver&) = delete;

    // Empty when the session is up.
    const std::string& Error() const { return f_Error; }

    bool Navigate(const std::string& aUrl);
    // The first element matching aCss; empty when none.
    std::string Find(const std::string& aCss);
    bool Click(const std::string& aElement);
    // The script's return value (null when it failed; see Error()).
    nlohmann::json Execute(const std::string& aScript);

private:
    // One WebDriver request; the "value" of its answer, or null with
    // f_Error set.
    nlohmann::json Request(const std::string& aMethod, const std::string& aPath,
                           const nlohmann::json& aBody = nullptr);

    std::string f_Error;
    std::string f_Curl;
    std::string f_Base; // http://127.0.0.1:<port>
    std::string f_Session;
    pid_t f_Pid = -1;
};

} // namespace plxtest
