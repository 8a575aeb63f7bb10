// A recording host for manager-link tests and a pump that drives a link
// without its thread, under a manual tick source.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "sysman/manager_link.h"

namespace plxtest {

// One recorded call of ServQueue_SysmanAnswer, with its arguments in call order. Index holds the
// manager index. Code starts at -1, outside the codes 0 to 5 that the link tests expect.
struct TRecordedAnswer {
    void* Network = nullptr;
    plx::TPLXSVCWrkCtx* Context = nullptr;
    std::uint32_t Key = 0;
    std::int32_t Flags = 0;
    std::string Text;
    int Index = 0;
    std::int32_t Code = -1;
};

// Each callback appends to its public vector under f_Lock, and every call returns at once. Tests
// that drive the link on their own thread can read the vectors directly after a pump. HasLog,
// AnswerCount and AllLogs take the lock, so they can be used while the link runs elsewhere.
class TSysManTestHost final : public plx::TPLXSysManHost {
public:
    void SysManLog(std::string_view aLine) override {
        std::lock_guard<std::mutex> lock(f_Lock);
        Logs.emplace_back(aLine);
    }
    void ServQueueSysmanActive(int aManagerIndex, bool aOnline) override {
        std::lock_guard<std::mutex> lock(f_Lock);
        Active.push_back({aManagerIndex, aOnline});
    }
    void ServQueue_SysmanAnswer(void* aNetwork, plx::TPLXSVCWrkCtx* aContext,
                                std::uint32_t aGlobalKey, std::int32_t aFlags, std::string aAnswer,
                                int aManagerIndex, std::int32_t aCode) override {
        std::lock_guard<std::mutex> lock(f_Lock);
        // The answer text is moved into the record, so a long answer is not copied a second time.
        Answers.push_back(
            {aNetwork, aContext, aGlobalKey, aFlags, std::move(aAnswer), aManagerIndex, aCode});
    }
    void ServQueue_ChannelAnswerText(std::uint32_t aKey, std::string aText) override {
        std::lock_guard<std::mutex> lock(f_Lock);
        // The key and text are joined by one blank; key 77 with "+OK\r\n" gives "77 +OK\r\n",
        // which is the form the disconnect test compares.
        ChannelAnswers.push_back(std::to_string(aKey) + " " + aText);
    }
    bool SysManStartScript(const std::vector<std::string>& aArgs) override {
        std::lock_guard<std::mutex> lock(f_Lock);
        Scripts.push_back(aArgs);
        // The script is only recorded, never run, and it is always reported as started.
        return true;
    }
    // These fixed values show up in the tests' expectations: scripts are prefixed with "/opt/plx",
    // and the process ID 4242 is the last script argument.
    bool SysManLogExec() const override { return true; }
    std::string SysManProgramDir() const override { return "/opt/plx"; }
    std::int64_t SysManProcessId() const override { return 4242; }

    // Substring match against every logged line, so a test can check part of a line without its
    // variable tail.
    bool HasLog(const std::string& aText) const {
        std::lock_guard<std::mutex> lock(f_Lock);
        for (const auto& l : Logs)
            if (l.find(aText) != std::string::npos)
                return true;
        return false;
    }
    // Any thread (the link may run its own thread).
    std::size_t AnswerCount() const {
        std::lock_guard<std::mutex> lock(f_Lock);
        return Answers.size();
    }
    std::string AllLogs() const {
        std::lock_guard<std::mutex> lock(f_Lock);
        std::string out;
        for (const auto& l : Logs)
            out += l + "\n";
        return out;
    }

    // The search resumes one character past each hit, so overlapping hits count: "aa" in "aaaa"
    // gives 3. An empty needle matches at every position from 0 to the size, giving size+1.
    static int CountOf(const std::string& aHaystack, const std::string& aNeedle) {
        int n = 0;
        for (std::size_t p = aHaystack.find(aNeedle); p != std::string::npos;
             p = aHaystack.find(aNeedle, p + 1))
            ++n;
        return n;
    }

    // Public so tests can compare the recorded calls directly. Read them without the lock only
    // while no other thread feeds the host.
    std::vector<std::string> Logs;
    std::vector<std::pair<int, bool>> Active;
    std::vector<TRecordedAnswer> Answers;
    std::vector<std::string> ChannelAnswers;
    std::vector<std::vector<std::string>> Scripts;

private:
    // Mutable so that the const helpers can lock it too.
    mutable std::mutex f_Lock;
};

// Parameters of a link to a manager on 127.0.0.1:aPort with short, fixed
// time-outs, no delay after the login and a 5 s reconnect interval.
inline plx::TPLXSvcSysmanParams TestManagerParams(int aPort) {
    // These are the values the link test expects in the login line and in the invalid-password
    // script's arguments. The reconnect interval of 5 is what the 5000-tick advance in the retry
    // tests covers.
    plx::TPLXSvcSysmanParams p;
    p.ManagerAddress = "127.0.0.1";
    p.ManagerPort = aPort;
    p.ManagerAuthEMail = "owner@example.org";
    p.ManagerAuthPassword = "secret";
    p.ManagerPresentServerAddr = "plx.example.org";
    p.ManagerPresentServerPort = "10024";
    p.ServerVersion = 2014004;
    p.ManagerDelayAfterConnect = 0;
    p.ManagerReconnectInterval = 5;
    p.ssmp_ManagerEnabled = true;
    p.Conn.ServerConnectTimeoutTicks = 5000;
    p.Conn.ProxyConnectTimeoutTicks = 5000;
    p.Conn.ReadTimeoutTicks = 8000;
    return p;
}

// Runs passes of the link until aDone holds or the (real) deadline passes.
inline bool Pump(plx::TPLXSvcSysMan& aLink, const std::function<bool()>& aDone,
                 std::chrono::milliseconds aDeadline = std::chrono::seconds(10)) {
    // The deadline uses the real steady clock, not the manual tick source, so a pump ends even
    // while the test keeps the ticks frozen.
    const auto until = std::chrono::steady_clock::now() + aDeadline;
    while (std::chrono::steady_clock::now() < until) {
        if (aDone())
            return true;
        aLink.RunOnce(10);
    }
    // aDone is checked once more, so work finished by the last pass before the deadline still
    // counts as success.
    return aDone();
}

} // namespace plxtest
