// The network's command array and its command table: the records the
// service hands over wait in the array until the next heartbeat, which runs
// each through the handler the table holds for its command. Timer thread
// only, like the rest of the network. The array owns the records it holds;
// a heartbeat takes them out first, so each is freed exactly once whatever a
// handler raises. A record's context is only used when the network still
// holds it (RecordContext).
#include "networks/network.h"

#include <array>

#include "clients/client_context.h"
#include "foundation/ansi_unicode_converter.h"

namespace plx {

// ---------------------------------------------------------------------------
// Command array

void TPLXServNetwork::NetQueuePush(std::unique_ptr<TPLXSVCNetQueueRecord> aRecord) {
    if (!aRecord) {
        return;
    }
    if (f_NetCmdsCount >= kPLXNetCmdsCapacity) {
        throw EPLXNetworkError("NetQueuePush: network command array is full");
    }
    f_NetCmds[static_cast<std::size_t>(f_NetCmdsCount++)] = std::move(aRecord);
}

void TPLXServNetwork::PushSimple(TPLXServNetworkCommand aCmd, std::int32_t aDataI0) {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = aCmd;
    rec->nqr_ReceiverObj = this;
    rec->nqr_DataI0 = aDataI0;
    NetQueuePush(std::move(rec));
}

void TPLXServNetwork::NetQueue_FastOn() {
    PushSimple(snc_FastOn);
}
void TPLXServNetwork::NetQueue_FastOff() {
    PushSimple(snc_FastOff);
}
void TPLXServNetwork::NetQueue_ManagerOnline(int aManagerIndex) {
    PushSimple(snc_ManagerOnline, aManagerIndex);
}
void TPLXServNetwork::NetQueue_ManagerOffline(int aManagerIndex) {
    PushSimple(snc_ManagerOffline, aManagerIndex);
}
void TPLXServNetwork::NetQueue_ServerStopDisconnectAll() {
    PushSimple(snc_NetServerStopDisconnectAll);
}
void TPLXServNetwork::NetQueue_OwnerDisconnectAll() {
    PushSimple(snc_NetOwnerDisconnectAll);
}

bool TPLXServNetwork::NetExecuteNow(std::unique_ptr<TPLXSVCNetQueueRecord>& aRecord) {
    if (f_NetCmdsCount > 0)
        return false;
    f_HeartBeatTick = plxGetTick32();
    ExecuteCommands(std::span(&aRecord, 1), false);
    return true;
}

void TPLXServNetwork::ExecuteCommands(std::span<std::unique_ptr<TPLXSVCNetQueueRecord>> aCmds,
                                      bool aPingTime) {
    // A record that fails is reported once the batch is done; the records
    // after it still run, because among them may be disconnections and
    // handshakes whose loss would leave contexts that nobody frees.
    std::string firstError;
    for (auto& cmd : aCmds) {
        std::unique_ptr<TPLXSVCNetQueueRecord> rec = std::move(cmd);
        try {
            DispatchCommand(*rec);
        } catch (const std::exception& e) {
            if (firstError.empty()) {
                firstError = e.what();
            }
        }
        if (f_Fast) {
            f_NetResults |= fnr_Fast;
        }
        rec.reset();
        if ((f_NetResults & fnr_Fast) != 0) {
            DeferredWork(false);
        }
    }
    if (aPingTime && !aCmds.empty()) {
        DeferredWork(true);
    }
    if (!firstError.empty()) {
        throw EPLXNetworkError(firstError);
    }
}

// ---------------------------------------------------------------------------
// Dispatch

TPLXSVCContext* TPLXServNetwork::RecordContext(const TPLXSVCNetQueueRecord& aRec) const {
    if (aRec.nqr_Context == nullptr || !HoldsContext(aRec.nqr_Context)) {
        return nullptr;
    }
    auto* ctx = static_cast<TPLXSVCContext*>(aRec.nqr_Context);
    if (aRec.nqr_GlobalKey != 0 && aRec.nqr_GlobalKey != ctx->GlobalKey()) {
        return nullptr;
    }
    return ctx;
}

void TPLXServNetwork::UnknownCommand(const TPLXSVCNetQueueRecord& aRec) {
    throw EPLXNetworkError("Unknown network command: " +
                           std::to_string(static_cast<int>(aRec.nqr_Cmd)));
}

void TPLXServNetwork::DispatchCommand(TPLXSVCNetQueueRecord& aRec) {
    const auto index = static_cast<std::size_t>(aRec.nqr_Cmd);
    const TCommandHandler handler =
        index < kPLXServNetworkCommandCount ? CommandTable()[index] : nullptr;
    if (handler == nullptr) {
        UnknownCommand(aRec);
    }
    handler(*this, aRec);
}

bool TPLXServNetwork::CmdTalkFloor(TPLXSVCNetQueueRecord& aRec) {
    // A record about a context this network no longer holds (freed, or a
    // reused object) never reaches the floor.
    if (RecordContext(aRec) == nullptr) {
        return false;
    }
    return f_Talk.tmExecuteCommand(aRec);
}

// The command table: for each command a network executes, its handler. A
// command without an entry is not a network's and raises. Built once; the
// handlers are member code, so they reach the network's private parts.
const std::array<TPLXServNetwork::TCommandHandler, kPLXServNetworkCommandCount>&
TPLXServNetwork::CommandTable() {
    using TNet = TPLXServNetwork;
    using TRec = TPLXSVCNetQueueRecord;
    static const auto table = [] {
        std::array<TCommandHandler, kPLXServNetworkCommandCount> t{};
        const auto set = [&t](TPLXServNetworkCommand aCmd, TCommandHandler aHandler) {
            t[static_cast<std::size_t>(aCmd)] = aHandler;
        };
        // Membership: a new context becomes this network's with the
        // handshake; the others act on a context the network still holds.
        set(snc_HandshakeClient, [](TNet& n, TRec& r) {
            if (r.nqr_Context != nullptr) {
                n.CmdNetHandshakeClient(static_cast<TPLXSVCContext*>(r.nqr_Context));
            }
        });
        set(snc_ClientDisconnected, [](TNet& n, TRec& r) {
            if (TPLXSVCContext* ctx = n.RecordContext(r)) {
                n.CmdDisconnectClient(ctx);
            }
        });
        set(snc_AttachNetwork, [](TNet& n, TRec& r) {
            if (TPLXSVCContext* ctx = n.RecordContext(r)) {
                n.CmdAttachNetwork(ctx);
            }
        });
        set(snc_CheckKP, [](TNet& n, TRec& r) {
            if (TPLXSVCContext* ctx = n.RecordContext(r)) {
                n.CmdKP(ctx);
            }
        });
        set(snc_NetServerStopDisconnectAll,
            [](TNet& n, TRec&) { n.CmdDisconnectAll(fsdc_ServerStopped); });
        set(snc_NetOwnerDisconnectAll, [](TNet& n, TRec&) { n.CmdDisconnectAll(fsdc_ByOwner); });
        // The heartbeat's own switches.
        set(snc_FastOn, [](TNet& n, TRec&) { n.f_Fast = true; });
        set(snc_FastOff, [](TNet& n, TRec&) { n.f_Fast = false; });
        set(snc_RebuildClientListNow,
            [](TNet& n, TRec&) { n.f_NetResults |= fnr_Fast | fnr_Membership; });
        // The system managers.
        set(snc_ManagerAnswer, [](TNet& n, TRec& r) { n.CmdManagerAnswer(r); });
        set(snc_ManagerOnline, [](TNet& n, TRec& r) { n.CmdManagerOnline(r.nqr_DataI0); });
        set(snc_ManagerOffline, [](TNet& n, TRec& r) { n.CmdManagerOffline(r.nqr_DataI0); });
        for (auto cmd : {snc_ChannelServerManagerMode, snc_ChannelNetworkManagerMode}) {
            set(cmd, [](TNet& n, TRec& r) { n.CmdChannelManagerMode(r); });
        }
        // The talk floor, the relay and the status, executed by the floor.
        for (auto cmd : {snc_TxRequest, snc_RxRequest, snc_TxSoundLong, snc_TxSoundShort,
                         snc_MessageV0, snc_MessageV1}) {
            set(cmd, [](TNet& n, TRec& r) { n.CmdTalkFloor(r); });
        }
        set(snc_VisibleStatus, [](TNet& n, TRec& r) {
            if (!n.CmdTalkFloor(r)) {
                return;
            }
            // The full lists carry the status in place: the next send shows it.
            n.PatchClientStatus(static_cast<TPLXSVCContext*>(r.nqr_Context));
        });
        // The moderation: list updates, the command channel's orders and the
        // clients' own commands.
        for (auto cmd : {snc_UpdateAdminsList, snc_UpdateMutesList, snc_UpdateBlocksList,
                         snc_UpdateRightsList, snc_UpdateModesList, snc_UpdateNoticesList}) {
            set(cmd, [](TNet& n, TRec& r) { n.CmdUpdateList(r); });
        }
        for (auto cmd : {snc_ChannelMute, snc_ChannelBlock, snc_ChannelAdmin, snc_ChannelRight,
                         snc_ChannelRightMark, snc_ChannelRightNoticeSet,
                         snc_ChannelConnectListedOnly, snc_ChannelTalkMarkedOnly}) {
            set(cmd, [](TNet& n, TRec& r) { n.CmdChannelModeration(r); });
        }
        set(snc_ChannelDisconnectNetworkClient,
            [](TNet& n, TRec& r) { n.CmdDisconnectClientByOwner(r); });
        for (auto cmd : {snc_MuteClient, snc_UnmuteClient, snc_BlockClient, snc_UnblockClient,
                         snc_MakeAdmin, snc_DeleteAdmin, snc_RightsEnableConnectListedOnly,
                         snc_RightsDisableConnectListedOnly, snc_RightsEnableTalkMarkedOnly,
                         snc_RightsDisableTalkMarkedOnly, snc_RightsAddClient,
                         snc_RightsDeleteClient, snc_RightsMarkClient, snc_RightsUnmarkClient,
                         snc_NetworkNotice, snc_NetworkNoticeExt}) {
            set(cmd, [](TNet& n, TRec& r) { n.CmdClientModeration(r); });
        }
        return t;
    }();
    return table;
}

void TPLXServNetwork::CmdUpdateList(const TPLXSVCNetQueueRecord& aRec) {
    if (!aRec.nqr_Updates.empty() && aRec.nqr_Updates.front()) {
        f_Moderation.tmUpdateList(aRec.nqr_Cmd, *aRec.nqr_Updates.front());
    }
}

void TPLXServNetwork::CmdChannelModeration(const TPLXSVCNetQueueRecord& aRec) {
    f_Moderation.tmExecuteCommand(aRec, nullptr);
}

void TPLXServNetwork::CmdClientModeration(const TPLXSVCNetQueueRecord& aRec) {
    // A client command: its issuer must still be a member of this network.
    TPLXSVCContext* issuer = RecordContext(aRec);
    if (issuer == nullptr) {
        return;
    }
    if (aRec.nqr_Cmd == snc_NetworkNoticeExt) {
        TPLXSVCNetQueueRecord withAnsi = aRec;
        withAnsi.nqr_DataS1 = ToANSI(Utf8ToUnicode(aRec.nqr_DataS2));
        f_Moderation.tmExecuteCommand(withAnsi, issuer);
        return;
    }
    if (!f_Moderation.tmExecuteCommand(aRec, issuer)) {
        UnknownCommand(aRec);
    }
}

void TPLXServNetwork::CmdDisconnectClientByOwner(const TPLXSVCNetQueueRecord& aRec) {
    TPLXSVCContext* found = nullptr;
    for (int i = f_VisualOper.Count() - 1; i >= 0 && found == nullptr; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        if (ctx != f_Parrot && ctx->Identity().CliHashA == aRec.nqr_DataS1) {
            found = ctx;
        }
    }
    for (auto* hold : {&f_AttachHold, &f_ApprovedHold, &f_NewbieHold, &f_QuarantineHold}) {
        for (int i = hold->Count() - 1; i >= 0 && found == nullptr; --i) {
            if (hold->GetObject(i)->Identity().CliHashA == aRec.nqr_DataS1) {
                found = hold->GetObject(i);
            }
        }
    }
    if (found == nullptr) {
        f_Host->NetChannelAnswer(aRec, "-NOCLIENT\r\n");
        return;
    }
    tmModDisconnect(found, fsdc_ByOwner);
    f_Host->NetChannelAnswer(aRec, "+OK\r\n");
}

} // namespace plx
