// Headless Chromium through ChromeDriver; see web_driver.h.
#include "support/web_driver.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "kit/server_runner.h"
#include "support/process_runner.h"

namespace plxtest {

namespace {

// The first executable match among the three directories, searched in order; empty when there is
// none.
std::string Installed(const std::string& aName) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + aName;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

} // namespace

TWebDriver::TWebDriver(const std::string& aProfileDir, const std::vector<std::string>& aExtraArgs) {
    const std::string driver = Installed("chromedriver");
    const std::string chromium = Installed("chromium");
    f_Curl = Installed("curl");
    if (driver.empty() || chromium.empty() || f_Curl.empty()) {
        f_Error = "chromedriver, chromium or curl is missing: install the Debian packages "
                  "chromium-driver, chromium and curl (scripts/install-deps.sh does)";
        return;
    }
    const int port = plx::kit::FreeLoopbackPort();
    f_Base = "http://127.0.0.1:" + std::to_string(port);
    const std::string portArg = "--port=" + std::to_string(port);
    // The driver's log goes beside the profile directory, not inside it, and the driver accepts
    // requests only from 127.0.0.1.
    f_Pid = plx::test::SpawnBackground(driver, {portArg, "--allowed-ips=127.0.0.1"},
                                       aProfileDir + ".chromedriver.log", SIGKILL);
    if (f_Pid < 0) {
        f_Error = "fork failed";
        return;
    }
    // Ready when the driver answers its status request.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // Request sets f_Error while the driver is not yet answering, so each try starts clear;
        // only the time-out leaves an error.
        f_Error.clear();
        const nlohmann::json status = Request("GET", "/status");
        if (status.is_object() && status.value("ready", false))
            break;
        if (std::chrono::steady_clock::now() > until) {
            f_Error = "chromedriver did not get ready within 30 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> args = {"--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + aProfileDir};
    args.insert(args.end(), aExtraArgs.begin(), aExtraArgs.end());
    // W3C capabilities: alwaysMatch tells the driver which browser binary to use and which
    // arguments to give it.
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
    const nlohmann::json session = Request("POST", "/session", caps);
    // When Request already failed, its message is kept; otherwise the answer came back without a
    // sessionId and is quoted.
    if (session.is_object() && session.contains("sessionId"))
        f_Session = session["sessionId"].get<std::string>();
    else if (f_Error.empty())
        f_Error = "no browser session: " + session.dump();
}

TWebDriver::~TWebDriver() {
    // The session is ended before the driver is stopped, and only when one was opened.
    if (!f_Session.empty())
        Request("DELETE", "/session/" + f_Session);
    plx::test::StopBackground(f_Pid);
}

nlohmann::json TWebDriver::Request(const std::string& aMethod, const std::string& aPath,
                                   const nlohmann::json& aBody) {
    // -s hides progress while -S still prints errors to stderr for f_Error. curl's own 60 s limit
    // comes before the 70 s process deadline.
    std::vector<std::string> args = {"-s", "-S", "--max-time", "60", "-X", aMethod};
    plx::test::TProcessOptions options;
    options.Deadline = std::chrono::seconds(70);
    if (!aBody.is_null()) {
        // --data-binary @- makes curl send its standard input, which options.Input fills with the
        // body; a null body sends none.
        args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
        options.Input = aBody.dump();
    }
    args.push_back(f_Base + aPath);
    const auto r = plx::test::RunProcess(f_Curl, args, options);
    if (r.ExitCode != 0) {
        f_Error = aMethod + " " + aPath + ": curl failed: " + r.Err;
        return nullptr;
    }
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    const nlohmann::json answer = nlohmann::json::parse(r.Out, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("value")) {
        f_Error = aMethod + " " + aPath + ": not a WebDriver answer: " + r.Out;
        return nullptr;
    }
    const nlohmann::json& value = answer["value"];
    // WebDriver reports failures as a value object holding an error field, even when curl itself
    // succeeded.
    if (value.is_object() && value.contains("error")) {
        f_Error = aMethod + " " + aPath + ": " + value.dump();
        return nullptr;
    }
    return value;
}

bool TWebDriver::Navigate(const std::string& aUrl) {
    Request("POST", "/session/" + f_Session + "/url", {{"url", aUrl}});
    // Request sets f_Error but never clears it, so an earlier failure also makes this false.
    return f_Error.empty();
}

std::string TWebDriver::Find(const std::string& aCss) {
    const nlohmann::json v = Request("POST", "/session/" + f_Session + "/element",
                                     {{"using", "css selector"}, {"value", aCss}});
    // An empty or non-object value, including the null of a failed request, means no element.
    if (!v.is_object() || v.empty())
        return {};
    // The element reference is the one value of the object.
    return v.begin()->get<std::string>();
}

bool TWebDriver::Click(const std::string& aElement) {
    // An empty JSON object rather than null, so that this POST carries a body.
    Request("POST", "/session/" + f_Session + "/element/" + aElement + "/click",
            nlohmann::json::object());
    return f_Error.empty();
}

nlohmann::json TWebDriver::Execute(const std::string& aScript) {
    // Runs the script synchronously with no arguments; the answer's value is the script's return
    // value.
    return Request("POST", "/session/" + f_Session + "/execute/sync",
                   {{"script", aScript}, {"args", nlohmann::json::array()}});
}

} // namespace plxtest
