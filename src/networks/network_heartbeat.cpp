// The network's heartbeats: the light step of every 100 ms and the full one
// that executes the pending commands and, on ping time or in fast mode, the
// deferred work (session limits, quarantine, injection into the visible
// list, the list passes, the floor's ping step, the newbies' completion and
// the freeing of disposed contexts). Timer thread only. Disposed contexts
// leave the network here: they are handed back to the service, which frees
// them; the floor is told first, so it keeps nothing of them.
#include "networks/network.h"

#include "clients/client_context.h"
#include "networks/network_context_flags.h"
#include "networks/parrot.h"

namespace plx {

namespace {

using netctx::FlagsOf;
using netctx::IsWorking;

} // namespace

// ---------------------------------------------------------------------------
// Heartbeats

void TPLXServNetwork::PrevNetHeartBeat(TTick32 aTick) {
    f_Talk.tmPrevHeartBeat(aTick);
    if (f_ParrotOwned && f_ParrotOwned->NeedsHeartBeat()) {
        f_ParrotOwned->ParrotHeartBeat(aTick);
    }
}

bool TPLXServNetwork::IdleUntilPing() const {
    return f_NetCmdsCount == 0 && !f_Talk.SpeechPauseRunning() &&
           !(f_ParrotOwned && f_ParrotOwned->NeedsHeartBeat());
}

void TPLXServNetwork::NetHeartBeat(bool aPingTime) {
    f_HeartBeatTick = plxGetTick32();
    if (aPingTime) {
        f_NetPingLastTick += kPLXNetPingPeriod;
    }
    // The records leave the array first: whatever happens below, each is
    // freed exactly once and the array is empty for the next cycle.
    std::array<std::unique_ptr<TPLXSVCNetQueueRecord>, kPLXNetCmdsCapacity> cmds;
    const int count = f_NetCmdsCount;
    for (int n = 0; n < count; ++n) {
        cmds[static_cast<std::size_t>(n)] = std::move(f_NetCmds[static_cast<std::size_t>(n)]);
    }
    f_NetCmdsCount = 0;
    if (count > 0 && f_Host != nullptr) {
        f_Host->AddTimerResults(0x10000);
    }
    if (!aPingTime && count == 0) {
        return;
    }
    if (aPingTime) {
        DeferredWork(true);
    }
    ExecuteCommands(std::span(cmds.data(), static_cast<std::size_t>(count)), aPingTime);
}

void TPLXServNetwork::DeferredWork(bool aPingTime) {
    f_Moderation.tmExpire();
    if (f_NetOpts.no_SessionMaxTime > 0) {
        hbSessionLimit();
    }
    if (f_QuarantineHold.Count() > 0) {
        hbQuarantine();
    }
    if (f_NewbieHold.Count() > 0) {
        hbInjection();
    }
    bool rebuilt = false;
    if ((f_NetResults & fnr_ListsMask) != 0) {
        hbDiffClientsList();
    }
    if ((f_NetResults & (fnr_Membership | fnr_Record)) != 0) {
        hbRebuildClientsList();
        rebuilt = true;
        if (f_VisualOper.Count() > 0) {
            SendListOfClients_WOLock();
        }
    }
    if (!rebuilt && (f_NetResults & fnr_Status) != 0 && f_VisualOper.Count() > 0) {
        SendListOfClients_WOLock();
    }
    // A client the ping step drops has left the visible list after this
    // pass's difference list was built: the next pass must still tell the
    // others, or the client would never be freed.
    std::uint32_t carry = 0;
    if (aPingTime && hbPing()) {
        carry = fnr_Membership;
    }
    if ((f_NetResults &
         (fnr_Mutes | fnr_Blocks | fnr_Admins | fnr_Modes | fnr_Rights | fnr_Notices)) != 0) {
        f_Moderation.tmSendLists(f_NetResults);
    }
    if (f_NewbieHold.Count() > 0) {
        hbNewbieCompletion();
    }
    hbFreeDisposed();
    f_NetResults = carry;
}

// ---------------------------------------------------------------------------
// Deferred work

void TPLXServNetwork::hbSessionLimit() {
    for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_VisualOper.GetObject(i);
        if (ctx == f_Parrot) {
            continue;
        }
        while (TickElapsed(f_HeartBeatTick, ctx->SessionStartTick()) > 999) {
            ctx->CountDownSessionLifeTime();
            ctx->SetSessionStartTick(ctx->SessionStartTick() + 1000);
        }
        if (ctx->SessionLifeTime() < 1) {
            LeaveVisual(ctx);
            DeleteExtraMember(ctx, fsdc_SessionTimeLimit);
        }
    }
}

void TPLXServNetwork::hbQuarantine() {
    for (int i = f_QuarantineHold.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_QuarantineHold.GetObject(i);
        const TTick32 start = ctx->QuarantineStartTick();
        if (TickElapsed(f_HeartBeatTick, start) >= f_NetOpts.no_QuarantineTicks) {
            f_QuarantineHold.Delete(i);
            BecomeNewbie(ctx);
        }
    }
}

void TPLXServNetwork::hbInjection() {
    for (int i = f_NewbieHold.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_NewbieHold.GetObject(i);
        if (ctx->Place() == fscp_Visual || f_VisualOper.IndexOfObject(ctx) >= 0) {
            throw EPLXNetworkError("Context already in VISUAL list");
        }
        ctx->RefreshStatusInfo();
        ctx->SetSessionStartTick(f_HeartBeatTick);
        ctx->SetSessionLifeTime(f_NetOpts.no_SessionMaxTime);
        if (ctx->CtxMovingFromNetToNet() && (ctx->AnswExtFlags() & aef_NetChangeInfo) != 0) {
            tmSendNetChangeInfo(ctx);
        }
        f_VisualOper.AddObject(VisualKey(ctx), ctx);
        f_TalkVisibleStale = true;
        ctx->SetPlace(fscp_Visual);
        f_Moderation.tmRefreshFromClient(ctx);
        if (f_NetOpts.no_LogClientLevel >= 4) {
            std::string description = ctx->ClientLogDescription();
            if (description.rfind(ctx->ClientString(), 0) == 0) {
                description.erase(0, ctx->ClientString().size());
            }
            std::string how = " LOGIN";
            if (ctx->CtxMovingFromNetToNet() && ctx->CtxMovedFromNetwork() != nullptr) {
                how = " MOVED NetFrom=`" + ctx->CtxMovedFromNetwork()->f_NetworkName_UTF8 + "`";
            }
            f_Host->NetLog(ctx->ClientString() + how + description);
        }
    }
}

bool TPLXServNetwork::hbPing() {
    // The speaker's timing, the keep-alive or silence traffic and the output
    // limit; the floor drops clients through tmTalkExtraDeleteClient.
    f_TalkDropped = false;
    f_Talk.tmPingHeartBeat();
    return f_TalkDropped;
}

void TPLXServNetwork::hbNewbieCompletion() {
    const std::string netsV1 = f_Host->NetsV1U();
    const std::string netsV0 = f_Host->NetsV0();
    const std::string greeting = f_ParrotOwned ? f_ParrotOwned->GetParrotDirectMessage() : "";
    for (int i = f_NewbieHold.Count() - 1; i >= 0; --i) {
        TPLXSVCContext* ctx = f_NewbieHold.GetObject(i);
        if (IsWorking(ctx)) {
            ctx->vSendBytes((FlagsOf(ctx) & ncf_Utf8) ? netsV1 : netsV0);
            SendParrotGreeting(ctx, greeting);
        }
        ctx->ClearCtxFlagBits(ncf_Newbie);
        ctx->SetCtxMovingFromNetToNet(false);
        if (f_Talk.SpeakingContext() == ctx) {
            TPLXNetTalkFloor::SendTXAPPROVAL(*ctx);
        }
    }
    f_NewbieHold.Clear();
}

void TPLXServNetwork::SendParrotGreeting(TPLXSVCContext* aContext, const std::string& aGreeting) {
    if (aGreeting.empty()) {
        return;
    }
    // The greeting names the parrot as its sender: clients that show the
    // sender's record get it first.
    const std::uint32_t flags = FlagsOf(aContext);
    const bool info = (flags & (ncf_SpeakerInfo | ncf_Utf8)) == (ncf_SpeakerInfo | ncf_Utf8);
    const bool cache = (flags & (ncf_CacheList | ncf_Utf8)) == (ncf_CacheList | ncf_Utf8);
    if (cache) {
        aContext->SetCtxCacheLastMessengerIndex(-1);
    }
    if (info || cache) {
        aContext->vSendBytes(std::string(1, static_cast<char>(tlk_MessengerInfo)) +
                             f_Parrot->ClientListItemV1U());
    }
    aContext->vSendBytes(aGreeting);
}

void TPLXServNetwork::hbFreeDisposed() {
    while (f_DispHold.Count() > 0) {
        TPLXSVCContext* ctx = f_DispHold.Pull(f_DispHold.Count() - 1);
        f_Members.erase(ctx);
        ctx->SetNetworkClientsLists(nullptr, nullptr, nullptr);
        // Whatever way it left, the floor keeps nothing of a freed context.
        f_Talk.tmClientLeaving(ctx);
        f_Host->FreeContext(ctx);
    }
}

} // namespace plx
