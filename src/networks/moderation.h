// A network's moderation: its administrators, mutes, blocks, access list
// (rights) with the two access switches, and its notice.
//
// The component keeps the in-memory indexes, executes the client commands
// and channel orders that change them, applies their effect on the clients
// online (a mute takes the floor away, a block disconnects, a new or lost
// administrator logs in again), removes expired mutes and blocks, and sends
// the lists in both wire versions to the clients entitled to them. It also
// answers the attribute check of a joining client (owner, administrator,
// blocked, muted, may connect, may talk).
//
// Thread contract: owned by its network and, like it, lives on the service's
// timer thread only; nothing is locked. The network is its host: it gives
// the clients, the floor and the places, and takes the result bits. The data
// files never reach it directly: the service hands parsed entries over
// through the network's queue, and reads the file lines back from it on the
// timer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_context.h"
#include "lists/svc_admins_list.h"
#include "lists/svc_client_details.h"
#include "lists/svc_muteblock_list.h"
#include "lists/svc_notice_list.h"
#include "lists/svc_owner_info.h"
#include "lists/svc_rights_list.h"
#include "networks/network_options.h"
#include "protocol/server_commands.h"
#include "protocol/server_enums.h"

namespace plx {

// What the moderation needs from its network. Timer thread.
class TPLXNetModerationHost {
public:
    virtual ~TPLXNetModerationHost() = default;
    // The visible clients, and the newbies (they get the lists too).
    virtual std::span<TPLXSVCContext* const> tmModVisibleClients() = 0;
    virtual std::span<TPLXSVCContext* const> tmModNewbies() = 0;
    // The member with that client ID (any place), or nullptr.
    virtual TPLXSVCContext* tmModFindClient(std::string_view aClientId) = 0;
    virtual bool tmModIsNetOwnerHash(std::string_view aHash) const = 0;
    virtual std::string tmModServerOwnerHash() const = 0;
    // The server owner's callsign from the owner file.
    virtual TPLXSVCOwnerInfo tmModServerOwner() const = 0;
    virtual const TPLXSVCContext* tmModParrot() const = 0;
    virtual const TPLXSVCNetworkOptions& tmModOptions() const = 0;
    virtual const std::string& tmModNetworkNameUTF8() const = 0;
    // Bits for the network's results word and the service's changed-lists
    // word.
    virtual void tmModResults(std::uint32_t aNetBits, std::uint32_t aServiceBits) = 0;
    // A mute takes the floor from the client when it holds it (keep-alive
    // to all); its transmission ends as cut off by the mute.
    virtual void tmModReleaseFloor(TPLXSVCContext* aContext) = 0;
    // Disconnects a member with a cause, from whatever place it is in.
    virtual void tmModDisconnect(TPLXSVCContext* aContext, TPLXSVCDisconnectCause aCause) = 0;
    // Runs the access re-check over every place after a rights change.
    virtual void tmModAccessRecheck() = 0;
    // The client's status changed: the lists carry it at the next pass.
    virtual void tmModStatusChanged(TPLXSVCContext* aContext) = 0;
    virtual void tmModLog(std::string_view aLine) = 0;
    // Answers the command session a channel order came from.
    virtual void tmModAnswerSession(const TPLXSVCNetQueueRecord& aRec, std::string_view aText) = 0;
    // Current Unix time in seconds.
    virtual std::int64_t tmModUnixNow() const = 0;
};

// The issuer of a command: a client of the network, or the server owner
// acting through the command channel.
struct TPLXModIssuer {
    TPLXSVCContext* Context = nullptr; // nullptr for the command channel
    TPLXMuteBlockIssuer By;            // callsigns, client ID, privilege
};

// Result bits this component uses (network results word and service word).
enum : std::uint32_t {
    fmod_MutesChanged = 0x8,
    fmod_MutesWait = 0x10,
    fmod_BlocksChanged = 0x20,
    fmod_BlocksWait = 0x40,
    fmod_AdminsChanged = 0x80,
    fmod_AdminsWait = 0x100,
    fmod_ModesChanged = 0x200,
    fmod_ModesWait = 0x400,
    fmod_RightsChanged = 0x800,
    fmod_RightsWait = 0x1000,
    fmod_NoticeChanged = 0x2000,
    fmod_NoticeWait = 0x4000,
};

// A freshly read list for one network; the member the command names is
// used (snc_UpdateMutesList: Mutes, and so on).
struct TPLXNetListUpdate {
    std::unique_ptr<TPLXSVCMuteBlockList> Mutes;
    std::unique_ptr<TPLXSVCMuteBlockList> Blocks;
    std::unique_ptr<TPLXSVCAdminList> Admins;
    std::unique_ptr<TPLXSVCRightsList> Rights;
    std::optional<TPLXSVCModesData> Modes;
    std::optional<TPLXSVCNoticeData> Notice;
};

// The list kinds as the data files name them.
enum class TPLXModList { Admins, Mutes, Blocks, Rights, Modes, Notices };

class TPLXNetModeration {
public:
    explicit TPLXNetModeration(TPLXNetModerationHost& aHost);
    TPLXNetModeration(const TPLXNetModeration&) = delete;
    TPLXNetModeration& operator=(const TPLXNetModeration&) = delete;
    // Makes the empty lists of a network of that name (its file lines and
    // records carry it).
    void SetNetworkName(const std::string& aNetworkNameUTF8);

    // --- look-ups of the attribute check -----------------------------------
    bool IsNetOrServerOwnerByHash(std::string_view aHash) const;
    bool FindAdmin(const TPLXSVCContext& aCtx, bool& rDiffers) const;
    bool IsBlocked(const TPLXSVCContext& aCtx, bool& rDiffers) const;
    bool IsMuted(const TPLXSVCContext& aCtx, bool& rDiffers) const;
    TPLXRightsVerdict GetRights(const TPLXSVCContext& aCtx) const;
    // A newbie whose stored records differ from its current details: the
    // records follow the client and the lists are sent again.
    void tmRefreshFromClient(TPLXSVCContext* aCtx);

    // --- commands ------------------------------------------------------------
    // Executes a client command (aIssuerCtx is the issuer, already checked by
    // its context) or a channel order (aIssuerCtx nullptr); false for any
    // other command.
    bool tmExecuteCommand(const TPLXSVCNetQueueRecord& aRec, TPLXSVCContext* aIssuerCtx);

    // --- heartbeat -----------------------------------------------------------
    // Removes the expired temporary mutes and blocks.
    void tmExpire();
    // Sends the lists whose bits are set in aNetResults (changed: to every
    // entitled visible client; waiting only: to the newbies and the waiting
    // issuers), then empties the waiting lists of those lists.
    void tmSendLists(std::uint32_t aNetResults);
    // A member leaves: it no longer waits for any list.
    void tmForget(const TPLXSVCContext* aContext);

    // --- switches, notice ----------------------------------------------------
    bool ConnectOnlyListed() const { return f_Modes.md_ConnectOnlyListed; }
    bool TalkOnlyMarked() const { return f_Modes.md_TalkOnlyMarked; }
    // Sets a switch; when it changed: the modes bits, the service's bit and
    // the access re-check.
    bool SetAccessListEnabled(bool aOn);
    bool SetTalkMarkedOnly(bool aOn);
    // Sets the notice (both texts trimmed); true when it changed.
    bool SetAccessNotice(std::string_view aANSI, std::string_view aUTF8);
    const TPLXSVCNoticeData& Notice() const { return f_Notice; }
    // The notice texts a joining client's handshake answer carries, by the
    // network's notice mode.
    std::string NoticeActualANSI() const;
    std::string NoticeActualUTF8() const;

    // --- lists from files --------------------------------------------------
    // Executes snc_Update*List: merges the freshly read list of aUpdate into
    // the network's, and the clients online follow (mutes applied or lifted,
    // newly blocked and re-ranked clients disconnected, the access
    // re-checked). When anything changed, the list goes to the clients
    // entitled to it; the service's save follows the record's own flag.
    bool tmUpdateList(TPLXServNetworkCommand aCmd, TPLXNetListUpdate& aUpdate);
    bool tmTakeMutes(TPLXSVCMuteBlockList& aList);
    bool tmTakeBlocks(TPLXSVCMuteBlockList& aList);
    bool tmTakeAdmins(TPLXSVCAdminList& aList);
    bool tmTakeRights(TPLXSVCRightsList& aList);
    // The modes record (nullopt: none in the file, both off) and the notice
    // (nullopt: cleared).
    bool tmTakeModes(const std::optional<TPLXSVCModesData>& aModes);
    bool tmTakeNotice(const std::optional<TPLXSVCNoticeData>& aNotice);
    // Appends the data-file lines of a list (modes and notice: one line when
    // set).
    void AppendFileLines(TPLXModList aList, std::vector<std::string>& rLines) const;

    // --- the lists (timer thread) -------------------------------------------
    const TPLXSVCMuteBlockList& Mutes() const { return *f_Mutes; }
    const TPLXSVCMuteBlockList& Blocks() const { return *f_Blocks; }
    const TPLXSVCAdminList& Admins() const { return *f_Admins; }
    const TPLXSVCRightsList& Rights() const { return *f_Rights; }
    // RereadCompareAttr of the service: rereads also update entries whose
    // details differ.
    bool f_RereadCompareAttr = true;

private:
    TPLXModIssuer IssuerOf(TPLXSVCContext* aCtx) const;
    TPLXModIssuer ChannelIssuer() const;
    TPLXMuteBlockRules Rules() const;
    void Wait(TPLXSVCContext* aIssuer, std::uint32_t aBit);
    void Changed(std::uint32_t aBits);
    bool IsProtectedTarget(const TPLXSVCContext* aTarget) const;
    bool NoticeShown() const;

    void CmdMute(const TPLXModIssuer& aBy, std::string_view aTarget, std::int32_t aTime);
    void CmdUnmute(const TPLXModIssuer& aBy, std::string_view aTarget);
    void CmdBlock(const TPLXModIssuer& aBy, std::string_view aTarget, std::int32_t aTime);
    void CmdUnblock(const TPLXModIssuer& aBy, std::string_view aTarget);
    void CmdMakeAdmin(const TPLXModIssuer& aBy, std::string_view aTarget);
    void CmdDeleteAdmin(std::string_view aTarget);
    void CmdSwitchQuery(const TPLXSVCNetQueueRecord& aRec, bool aTalkSwitch);
    void LogAdminAdded(const TPLXModIssuer& aBy, const TPLXSVCContext& aTarget);
    bool RightsAddEmail(std::string_view aEMail);
    bool RightsDelEmail(std::string_view aEMail);
    bool RightsMark(std::string_view aEMail, bool aMarked);

    bool AddMuteBlock(TPLXSVCMuteBlockList& aList, const TPLXModIssuer& aBy,
                      std::string_view aTarget, const TPLXSVCContext* aOnline, std::int32_t aTime);
    void AutoMuteClient(std::string_view aHash, bool aMuted);
    bool SetClientMuted(TPLXSVCContext* aCtx, bool aMuted);
    void TerminateOnChangeAttributes(std::string_view aHash);
    void TerminateOnBlock(std::string_view aHash);
    void SendList(std::uint32_t aChangedBit, std::uint32_t aWaitBit, std::uint32_t aNetResults,
                  std::string_view aV0, std::string_view aV1, std::uint32_t aMask,
                  std::uint32_t aValueV1, std::uint32_t aValueV0);

    TPLXNetModerationHost& e_Host;
    std::unique_ptr<TPLXSVCMuteBlockList> f_Mutes, f_Blocks;
    std::unique_ptr<TPLXSVCAdminList> f_Admins;
    std::unique_ptr<TPLXSVCRightsList> f_Rights;
    TPLXSVCModesData f_Modes;
    TPLXSVCNoticeData f_Notice;
    // Issuers waiting for a list, by list bit (the "waits" bit).
    std::map<std::uint32_t, std::vector<TPLXSVCContext*>> f_Waiting;
};

} // namespace plx
