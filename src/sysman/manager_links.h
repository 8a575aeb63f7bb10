// The service's set of manager links: creates one link per enabled manager
// section, starts and stops them with the service, turns their results into
// server-queue records, registers and unregisters clients with them, and
// gives the command channel's manager orders their entry points.
//
// Thread contract:
// - Created and destroyed with the service; StartAll/StopAll run on the
//   service thread.
// - tm* methods run on the timer thread (they read client contexts and
//   networks, which belong to it) and keep the online mask.
// - The TPLXSysManHost methods are called by the link threads; they only
//   queue records (through the push function) and log lines.
// - The channel orders (DisconnectManager*, NewPassword*) may be called from
//   any thread: they only queue commands on a link.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/server_commands.h"
#include "sysman/manager_link.h"
#include "sysman/manager_params.h"

namespace plx {

class TPLXSVCContext;
class TPLXServNetwork;

class TPLXSysManLinks final : public TPLXSysManHost {
public:
    using TLogFn = std::function<void(std::string_view)>;
    using TPushFn = std::function<void(std::unique_ptr<TPLXSVCNetQueueRecord>)>;

    struct TOptions {
        std::string ProgramDir; // relative script paths start here
        bool LogExec = true;
        std::int64_t ProcessId = 0;
        bool StartThreads = true; // tests drive the links themselves
    };

    TPLXSysManLinks(const std::array<TPLXSvcSysmanParams, 3>& aParams, TOptions aOptions,
                    TLogFn aLog, TPushFn aPush);
    ~TPLXSysManLinks() override;
    TPLXSysManLinks(const TPLXSysManLinks&) = delete;
    TPLXSysManLinks& operator=(const TPLXSysManLinks&) = delete;

    // --- service thread ---------------------------------------------------
    // At start, before StartAll: only the links whose bit is in aNeededMask
    // (used by a network that is not stand-alone) are started; the others
    // stay unconnected until StartMore asks for them. Returns the mask of
    // enabled links that are not needed.
    std::int32_t SetNeeded(std::int32_t aNeededMask);
    // Starts the needed links.
    void StartAll();
    void StopAll();
    // Ends every link thread and waits for it; afterwards no link pushes or
    // logs anything. Part of the service's end, before its timer goes.
    void EndAll();

    // --- any thread -------------------------------------------------------
    // Bit i for each enabled manager section (a link exists).
    std::int32_t EnabledMask() const { return f_EnabledMask.load(std::memory_order_acquire); }
    TPLXSvcSysMan* Link(int aIndex) const;
    // A network switched to a manager mode at run time: the links of aMask
    // that were not needed yet are started.
    void StartMore(std::int32_t aMask);
    // The channel's disconnect order for the manager at an index, or for the
    // first one in use whose address (UTF-8, byte for byte) and port match.
    // The link answers the session; false when no manager is in use there
    // (the caller answers "-NOTCONNECTED").
    bool DisconnectManagerIdx(int aIndex, std::uint32_t aSessionKey);
    bool DisconnectManagerAddrPort(std::string_view aAddressUTF8, std::int32_t aPort,
                                   std::uint32_t aSessionKey);
    // A new password for the link at an index; false when none is in use.
    bool NewPasswordByIndex(int aIndex, std::string aPassword);
    // The same for every link whose address matches (case-insensitively);
    // returns how many matched.
    int NewPasswordByAddress(std::string_view aAddressUTF8, const std::string& aPassword);

    // --- timer thread -------------------------------------------------------
    std::int32_t tmOnlineMask() const { return f_OnlineMask; }
    // A link's active report arrived; returns whether the mask changed.
    bool tmSetOnline(int aIndex, bool aOnline);
    // Registers the client with every manager of aMask, or with one
    // manager; a manager without a link answers "no answer" (code 0) at
    // once. The network marks the asked slots before.
    void tmRegisterWithMask(std::int32_t aMask, TPLXSVCContext* aContext,
                            TPLXServNetwork* aNetwork);
    void tmRegisterWithTheManager(int aIndex, TPLXSVCContext* aContext, TPLXServNetwork* aNetwork);
    // Unregisters the client from every manager that approved it.
    void tmUnregister(TPLXSVCContext* aContext, TPLXServNetwork* aNetwork);

    // --- TPLXSysManHost (link threads) -------------------------------------
    void SysManLog(std::string_view aLine) override { f_Log(aLine); }
    void ServQueueSysmanActive(int aManagerIndex, bool aOnline) override;
    void ServQueue_SysmanAnswer(void* aNetwork, TPLXSVCWrkCtx* aContext, std::uint32_t aGlobalKey,
                                std::int32_t aFlags, std::string aAnswer, int aManagerIndex,
                                std::int32_t aCode) override;
    void ServQueue_ChannelAnswerText(std::uint32_t aChannelKey, std::string aText) override;
    bool SysManStartScript(const std::vector<std::string>& aArgs) override;
    bool SysManLogExec() const override { return f_Options.LogExec; }
    std::string SysManProgramDir() const override { return f_Options.ProgramDir; }
    std::int64_t SysManProcessId() const override { return f_Options.ProcessId; }

private:
    std::unique_ptr<TPLXSysManQueueData> RegistrationRecord(int aIndex, TPLXSVCContext* aContext,
                                                            TPLXServNetwork* aNetwork) const;

    std::array<std::unique_ptr<TPLXSvcSysMan>, 3> f_Links;
    std::array<bool, 3> f_WantsClientFields{};
    TOptions f_Options;
    TLogFn f_Log;
    TPushFn f_Push;
    std::atomic<std::int32_t> f_EnabledMask{0};
    std::atomic<std::int32_t> f_NeededMask{7}; // links StartAll starts
    std::int32_t f_OnlineMask = 0;
};

} // namespace plx
