// The status feed: the server's part of the snapshot, read from the
// configuration and from the networks on the timer thread.
#include "service/status_feed.h"

#include <utility>

#include "clients/client_context.h"
#include "foundation/version.h"
#include "networks/last_heard.h"
#include "networks/network.h"
#include "protocol/config_enums.h"
#include "protocol/server_enums.h"

namespace plx {

namespace {

// The unix time of a tick in the past, given one instant on both clocks.
std::int64_t UnixMsOfTick(TTick32 aTick, TTick32 aNow, std::int64_t aNowUnixMs) {
    // One tick is treated as one millisecond. If now is 1,000,000 ms and the tick lies 2,500 ticks
    // back, the result is 997,500.
    return aNowUnixMs - static_cast<std::int64_t>(TickElapsed(aNow, aTick));
}

// The entries keep the list's newest-first order.
std::vector<TPLXStatusHeard> HeardOf(const TPLXLastHeard& aList) {
    std::vector<TPLXStatusHeard> out;
    out.reserve(aList.Size());
    for (const TPLXHeardEntry& e : aList.NewestFirst()) {
        TPLXStatusHeard h;
        h.Callsign = e.Callsign;
        h.Id = e.ClientId;
        h.Network = e.Network;
        h.StartUnixMs = e.StartUnixMs;
        h.DurationMs = e.DurationMs;
        h.Frames = e.Frames;
        h.End = std::string(PLXTxEndName(e.End));
        h.CutOff = PLXTxEndIsCutOff(e.End);
        // A cause is given only for transmissions that ended by disconnect, and not when the cause
        // is a disconnect without authentication.
        if (e.End == TPLXTxEnd::Disconnected && e.Cause != fsdc_DisconnectWithoutAuth)
            h.Cause = std::string(PLXDisconnectCauseName(e.Cause));
        h.Parrot = e.Parrot;
        out.push_back(std::move(h));
    }
    return out;
}

// ByEnd gets one entry for each end kind in enum order, zeros included. CutOff sums the kinds that
// count as cut off.
TPLXStatusTransmissions TransmissionsOf(const TPLXTransmissionLog& aLog) {
    TPLXStatusTransmissions t;
    t.Total = aLog.EndedTotal();
    t.AirtimeMs = aLog.AirtimeMs();
    for (std::size_t i = 0; i < kPLXTxEndCount; ++i) {
        const auto end = static_cast<TPLXTxEnd>(i);
        t.ByEnd.emplace_back(std::string(PLXTxEndName(end)), aLog.Ended(end));
        if (PLXTxEndIsCutOff(end))
            t.CutOff += aLog.Ended(end);
    }
    return t;
}

// Any place other than the five listed is named "leaving".
std::string PlaceName(TPLXSVCContextPlace aPlace) {
    switch (aPlace) {
    case fscp_Attach:
        return "attach";
    case fscp_Approved:
        return "approved";
    case fscp_Quarantine:
        return "quarantine";
    case fscp_Newbie:
        return "newbie";
    case fscp_Visual:
        return "visible";
    default:
        return "leaving";
    }
}

TPLXStatusMember MemberOf(const TPLXSVCContext& aCtx, const TPLXServNetwork& aNet,
                          const TPLXStatusServerInfo& aServer, TTick32 aNow,
                          std::int64_t aNowUnixMs) {
    // The flags are loaded once, so status, mute and parrot come from the same reading.
    const std::uint32_t flags = aCtx.CtxFlags(std::memory_order_relaxed);
    TPLXStatusMember m;
    m.Callsign = PLXIdentityCallsignUtf8(aCtx.Identity());
    m.Id = aCtx.Identity().CliHashA;
    m.ClientType = std::string(PLXClientTypeName(aCtx.Identity().ClientType));
    m.Status = std::string(
        PLXVisibleStatusName(static_cast<TPLXVisibleStatus>(flags & ctxf_VisibleStatusMask)));
    m.Place = PlaceName(aCtx.Place());
    m.Description =
        PLXIdentityTextUtf8(aCtx.Identity().DescriptionUCS2, aCtx.Identity().DescriptionA2);
    if (aServer.ShowAddresses)
        m.Address = aCtx.PeerAddress();
    m.ConnectedSinceUnixMs = UnixMsOfTick(aCtx.SessionStartTick(), aNow, aNowUnixMs);
    // Compared by pointer with the network's current speaker.
    m.Speaking = aNet.Talk().SpeakingContext() == &aCtx;
    m.Muted = (flags & ctxf_Muted) != 0;
    m.Parrot = (flags & nctf_Parrot) != 0;
    return m;
}

// Null entries in a list are skipped.
template <typename TList>
void AddMembers(const TList& aList, TPLXStatusNetwork& aOut, const TPLXServNetwork& aNet,
                const TPLXStatusServerInfo& aServer, TTick32 aNow, std::int64_t aNowUnixMs) {
    for (int i = 0; i < aList.Count(); ++i) {
        const TPLXSVCContext* ctx = aList.GetObject(i);
        if (ctx != nullptr)
            aOut.Members.push_back(MemberOf(*ctx, aNet, aServer, aNow, aNowUnixMs));
    }
}

TPLXStatusNetwork NetworkOf(const TPLXServNetwork& aNet, const TPLXStatusServerInfo& aServer,
                            TTick32 aNow, std::int64_t aNowUnixMs) {
    TPLXStatusNetwork n;
    n.Name = aNet.NameUTF8();
    n.Mode = std::string(SystemManagerModeName(aNet.ManagerMode()));
    n.Visible = aNet.Visible().Count();
    // Pending is the sum of the four hold lists; Visible is counted apart.
    n.Pending = aNet.AttachHold().Count() + aNet.ApprovedHold().Count() +
                aNet.QuarantineHold().Count() + aNet.NewbieHold().Count();
    n.Parrot = aNet.Parrot() != nullptr;
    n.SpeechPause = aNet.Talk().SpeechPauseRunning();
    const TPLXSVCNetworkOptions& o = aNet.Options();
    n.MaxClients = o.no_NetMaxClients;
    // Zero means the network does not limit speech.
    n.MaxSpeechMs = o.no_SpeechLimit ? static_cast<std::int64_t>(o.no_MaxSpeechTicks) : 0;
    n.SpeechPauseMs = o.no_SpeechPauseTicks;
    n.SessionMaxSeconds = o.no_SessionMaxTime;
    // The moderation lists belong to the timer thread, which runs this.
    const TPLXNetModeration& mod = aNet.Moderation();
    n.Mutes = mod.Mutes().Count();
    n.Blocks = mod.Blocks().Count();
    n.Admins = mod.Admins().Count();
    n.AccessRecords = mod.Rights().Count();
    // The speaker fields stay at their defaults when nobody speaks.
    if (const TPLXSVCContext* speaker = aNet.Talk().SpeakingContext()) {
        n.SpeakerCallsign = PLXIdentityCallsignUtf8(speaker->Identity());
        n.SpeakerId = speaker->Identity().CliHashA;
        n.SpeakingSinceUnixMs = UnixMsOfTick(speaker->CliTxStartTick(), aNow, aNowUnixMs);
        n.SpeakerFrames = aNet.Talk().Transmissions().Current().Frames;
    }
    n.Transmissions = TransmissionsOf(aNet.Talk().Transmissions());
    n.LastHeard = HeardOf(aNet.Talk().Transmissions().LastHeard());
    // Members are appended with the visible ones first, then newbie, quarantine, approved and
    // attach holds.
    AddMembers(aNet.Visible(), n, aNet, aServer, aNow, aNowUnixMs);
    AddMembers(aNet.NewbieHold(), n, aNet, aServer, aNow, aNowUnixMs);
    AddMembers(aNet.QuarantineHold(), n, aNet, aServer, aNow, aNowUnixMs);
    AddMembers(aNet.ApprovedHold(), n, aNet, aServer, aNow, aNowUnixMs);
    AddMembers(aNet.AttachHold(), n, aNet, aServer, aNow, aNowUnixMs);
    return n;
}

} // namespace

// One entry is made per manager index from 0 to kPLXManagerCount-1. The state here is only
// "offline" or "disabled"; each snapshot raises an online manager's state to "online".
TPLXStatusServerInfo PLXStatusServerInfo(const TPLXServiceConfig& aConfig) {
    TPLXStatusServerInfo s;
    s.Version = kPLXVersionLine;
    s.ConfigFile = aConfig.ServParams.ssp_ConfigFileName;
    s.StartUnixMs = PLXStatusWallClockMs();
    s.ShowAddresses = aConfig.cfg_Status.sts_ShowAddresses;
    for (int i = 0; i < kPLXManagerCount; ++i) {
        const TPLXSvcSysmanParams& p = aConfig.ManagerParams[static_cast<std::size_t>(i)];
        TPLXStatusManager m;
        m.Index = i;
        m.Enabled = p.ssmp_ManagerEnabled;
        m.Configured = aConfig.cfg_ManagerSectionPresent[static_cast<std::size_t>(i)];
        m.Address = p.ManagerAddress;
        m.Port = p.ManagerPort;
        // An enabled manager's state follows its link at every snapshot.
        m.State = p.ssmp_ManagerEnabled ? "offline" : "disabled";
        s.Managers.push_back(std::move(m));
    }
    return s;
}

std::shared_ptr<TPLXStatusSnapshot>
tmBuildStatusSnapshot(const TPLXStatusServerInfo& aServer,
                      std::span<TPLXServNetwork* const> aNetworks, const TPLXStatusLive& aLive,
                      TTick32 aNow, std::int64_t aNowUnixMs, const TPLXLastHeard* aServerHeard) {
    auto snap = std::make_shared<TPLXStatusSnapshot>();
    snap->Server = aServer;
    snap->Live = aLive;
    for (TPLXStatusManager& m : snap->Server.Managers) {
        // A mask of 0b101 marks managers 0 and 2 online, but only if they are enabled.
        if (m.Enabled && (aLive.ManagersOnlineMask & (1u << m.Index)) != 0)
            m.State = "online";
    }
    snap->BuiltUnixMs = aNowUnixMs;
    snap->BuiltTick = aNow;
    snap->Networks.reserve(aNetworks.size());
    // Null network pointers are skipped, so the list can be shorter than aNetworks.
    for (const TPLXServNetwork* net : aNetworks) {
        if (net != nullptr)
            snap->Networks.push_back(NetworkOf(*net, aServer, aNow, aNowUnixMs));
    }
    // The server-wide last-heard list is added only when one is given.
    if (aServerHeard != nullptr)
        snap->LastHeard = HeardOf(*aServerHeard);
    return snap;
}

} // namespace plx
