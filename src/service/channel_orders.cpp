// The orders of the command channel (see channel_orders.h for the thread
// contract).
#include "service/channel_orders.h"

#include <algorithm>

#include "command/command_common.h"
#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "networks/network.h"
#include "protocol/config_enums.h"
#include "sysman/manager_links.h"

namespace plx {

namespace {

// An order about one client or e-mail (mute, block, admin, right, mark):
// aText in nqr_DataS1 (mutes and blocks: nqr_DataS2), aFlag (add, mark) in
// nqr_DataI0 (mutes and blocks: nqr_DataI1, with the time in nqr_DataI0).
std::unique_ptr<TPLXSVCNetQueueRecord> TextRecord(TPLXServNetworkCommand aCmd,
                                                  TPLXSVCGlobalKey aSession,
                                                  TPLXServNetwork* aNetwork,
                                                  const std::string& aText, bool aFlag) {
    auto rec = PLXServerRecord(aCmd, aSession, aNetwork);
    rec->nqr_DataS1 = aText;
    rec->nqr_DataI0 = aFlag ? 1 : 0;
    return rec;
}

std::unique_ptr<TPLXSVCNetQueueRecord>
MuteBlockRecord(TPLXServNetworkCommand aCmd, TPLXSVCGlobalKey aSession, TPLXServNetwork* aNetwork,
                const std::string& aClientID, std::int32_t aTime, bool aAdd) {
    auto rec = PLXServerRecord(aCmd, aSession, aNetwork);
    rec->nqr_DataS2 = aClientID;
    rec->nqr_DataI0 = aTime;
    rec->nqr_DataI1 = aAdd ? 1 : 0;
    return rec;
}

std::unique_ptr<TPLXSVCNetQueueRecord> NumberRecord(TPLXServNetworkCommand aCmd,
                                                    TPLXSVCGlobalKey aSession,
                                                    TPLXServNetwork* aNetwork,
                                                    std::int32_t aNumber) {
    auto rec = PLXServerRecord(aCmd, aSession, aNetwork);
    rec->nqr_DataI0 = aNumber;
    return rec;
}

// Both forms of the notice travel together. chw_NoticeClear sends both empty.
std::unique_ptr<TPLXSVCNetQueueRecord> NoticeRecord(TPLXSVCGlobalKey aSession,
                                                    TPLXServNetwork* aNetwork,
                                                    const std::string& aNoticeANSI,
                                                    const std::string& aNoticeUTF8) {
    auto rec = PLXServerRecord(snc_ChannelRightNoticeSet, aSession, aNetwork);
    rec->nqr_DataS1 = aNoticeANSI;
    rec->nqr_DataS2 = aNoticeUTF8;
    return rec;
}

} // namespace

// Goes to the service thread through the ToService hook. The session key lets that thread's answer
// find the session later.
void TPLXChannelOrders::MainQueueOrder(TPLXSVCMainQueueCmd aCmd, const std::string& aFileUTF8,
                                       TPLXSVCGlobalKey aSession) {
    auto rec = std::make_unique<TPLXSVCMainQueueRec>();
    rec->fsmqr_Cmd = aCmd;
    rec->fsmqr_Str = aFileUTF8;
    rec->fsmqr_GlobalKey = aSession;
    f_Hooks.ToService(std::move(rec));
}

// The answer goes through the timer queue because the timer thread owns the sessions. DataI1 set
// to 1 makes the session end once the text is sent.
void TPLXChannelOrders::AnswerText(TPLXSVCGlobalKey aSession, const std::string& aAnswer,
                                   bool aEndSession) {
    auto rec = PLXServerRecord(snc_ChannelCommandAnswer, aSession);
    rec->nqr_DataS1 = aAnswer;
    rec->nqr_DataI1 = aEndSession ? 1 : 0;
    ToTimer(std::move(rec));
}

void TPLXChannelOrders::FlushData(TPLXSVCGlobalKey aSession) {
    ToTimer(PLXServerRecord(snc_ChannelFlushData, aSession));
}

// An empty return means the session gets its answer later, or has already been sent one through
// AnswerText. Returning ok as well would answer twice.
std::string TPLXChannelOrders::HandOver(const TChannelCommand& aCommand, TPLXServNetwork* aNetwork,
                                        TPLXServNetwork* aNetwork2, TPLXSVCGlobalKey aSession) {
    const std::string ok = ChannelAnswerLine(fsca_OK);
    // Only an action of 1 counts as add or mark. Any other value, 0 included, is false.
    const bool set = aCommand.cc_Action == 1;
    // The clamp keeps large unsigned numbers positive: 0x80000000 becomes 2147483647. Number, by
    // contrast, is a plain cast, so 0xFFFFFFFF gives -1.
    const auto time =
        static_cast<std::int32_t>(std::min<std::uint32_t>(aCommand.cc_Number, 0x7FFFFFFF));
    const auto number = static_cast<std::int32_t>(aCommand.cc_Number);
    switch (aCommand.cc_Word) {
    // The password is changed on the spot and answered here. A false result means no link uses
    // that index.
    case chw_ManagerPasswordByIndex: {
        const bool inUse = e_SysMans.NewPasswordByIndex(number, aCommand.cc_Text);
        AnswerText(aSession, ChannelAnswerLine(inUse ? fsca_OK : fsca_NotConnectedToServer));
        return {};
    }
    case chw_ManagerPasswordByAddress: {
        // The call's result counts the matching links, so any match answers OK.
        const bool matched =
            e_SysMans.NewPasswordByAddress(aCommand.cc_Text, aCommand.cc_Text2) > 0;
        AnswerText(aSession, ChannelAnswerLine(matched ? fsca_OK : fsca_NotConnectedToServer));
        return {};
    }
    case chw_RereadAdmins:
    case chw_RereadMutes:
    case chw_RereadBlocks:
    case chw_RereadRights:
    case chw_RereadModes:
    case chw_RereadNotices:
        // The word's offset from chw_RereadAdmins is added to fsmqc_RereadAdmins, so both enums
        // must list these six lists consecutively in the same order. For example, chw_RereadAdmins
        // plus 1 maps to fsmqc_RereadAdmins plus 1.
        MainQueueOrder(static_cast<TPLXSVCMainQueueCmd>(fsmqc_RereadAdmins +
                                                        (aCommand.cc_Word - chw_RereadAdmins)),
                       aCommand.cc_Text, aSession);
        return {};
    // Unlike a single reread, rereading all is answered with OK at once.
    case chw_RereadAll:
        MainQueueOrder(fsmqc_RereadALL, {}, aSession);
        return ok;
    case chw_ReopenLog:
        // Answered once the main thread has opened the new file.
        MainQueueOrder(fsmqc_ReopenLog, {}, aSession);
        return {};
    case chw_List:
        // Whole server lists every network, so the record carries no network.
        if (aCommand.cc_WholeServer)
            ToTimer(PLXServerRecord(snc_ChannelListServer, aSession));
        else
            ToTimer(PLXServerRecord(snc_ChannelListNet, aSession, aNetwork));
        return {};
    // The client ID goes in the record's text, the clamped time as the duration, and set says add
    // or remove.
    case chw_Mute:
        ToTimer(MuteBlockRecord(snc_ChannelMute, aSession, aNetwork, aCommand.cc_Text, time, set));
        return ok;
    case chw_Block:
        ToTimer(MuteBlockRecord(snc_ChannelBlock, aSession, aNetwork, aCommand.cc_Text, time, set));
        return ok;
    case chw_Admin:
        ToTimer(TextRecord(snc_ChannelAdmin, aSession, aNetwork, aCommand.cc_Text, set));
        return ok;
    case chw_Right:
        ToTimer(TextRecord(snc_ChannelRight, aSession, aNetwork, aCommand.cc_Text, set));
        return ok;
    case chw_RightMark:
        ToTimer(TextRecord(snc_ChannelRightMark, aSession, aNetwork, aCommand.cc_Text, set));
        return ok;
    case chw_NoticeSet: {
        // The notice in the network's own charset, else the server's.
        const std::string charset = aNetwork->Options().no_NetCharsetNameUTF8.empty()
                                        ? f_Hooks.ServerCharsetName()
                                        : aNetwork->Options().no_NetCharsetNameUTF8;
        // The UTF-8 text is turned into Unicode and then into the chosen charset. The UTF-8
        // original is queued beside it.
        TAnsiUnicodeConverter ansi(SharedCharsetCodeList(), charset);
        ToTimer(NoticeRecord(aSession, aNetwork,
                             ansi.UnicodeToAnsi(Utf8ToUnicode(aCommand.cc_Text)),
                             aCommand.cc_Text));
        return ok;
    }
    case chw_NoticeClear:
        ToTimer(NoticeRecord(aSession, aNetwork, {}, {}));
        return ok;
    case chw_ConnectListedOnly:
        // The raw action is passed as the number, not the set flag, so every action value reaches
        // the timer thread unchanged.
        ToTimer(NumberRecord(snc_ChannelConnectListedOnly, aSession, aNetwork, aCommand.cc_Action));
        return {};
    case chw_TalkMarkedOnly:
        ToTimer(NumberRecord(snc_ChannelTalkMarkedOnly, aSession, aNetwork, aCommand.cc_Action));
        return {};
    case chw_ServerManagerMode:
        // A manager mode needs the links a stand-alone start left unstarted
        // (every enabled one: any network may follow the server's mode).
        if (aCommand.cc_Number != smm_Standalone)
            e_SysMans.StartMore(7);
        // The record carries session 0 and no network: the mode change is answered with ok here,
        // not later.
        ToTimer(NumberRecord(snc_ChannelServerManagerMode, 0, nullptr, number));
        return ok;
    case chw_NetworkManagerMode:
        if (aCommand.cc_Number != smm_Standalone)
            e_SysMans.StartMore(aNetwork->Options().no_ManagersMask);
        ToTimer(NumberRecord(snc_ChannelNetworkManagerMode, 0, aNetwork, number));
        return ok;
    case chw_Threads:
        ToTimer(PLXServerRecord(snc_ChannelThreads, aSession));
        return {};
    case chw_FlushData:
        FlushData(aSession);
        return {};
    case chw_MoveClient: {
        // The record is addressed to the target network, aNetwork2. The source network rides as
        // the sender object, the client text as DataS1 and the clamped time as DataI0.
        auto rec = PLXServerRecord(snc_ChannelMoveClient, aSession, aNetwork2);
        rec->nqr_SenderObj = aNetwork;
        rec->nqr_DataS1 = aCommand.cc_Text;
        rec->nqr_DataI0 = time;
        ToTimer(std::move(rec));
        return {};
    }
    case chw_Disconnect: {
        auto rec = PLXServerRecord(snc_ChannelDisconnectNetworkClient, aSession, aNetwork);
        rec->nqr_DataS1 = aCommand.cc_Text;
        ToTimer(std::move(rec));
        // With no client named, the order is answered now. With a client named, the answer follows
        // later.
        return aCommand.cc_Text.empty() ? ok : std::string();
    }
    case chw_LogText:
        // Written through the Log hook on the calling thread, with nothing queued.
        f_Hooks.Log(aCommand.cc_Text);
        return ok;
    case chw_DisconnectManagerIdx:
        ToTimer(NumberRecord(snc_ChannelDisconnectManagerIdx, aSession, nullptr, number));
        return {};
    case chw_DisconnectManagerAddrPort: {
        // The address text goes in DataS1, beside the number in DataI0.
        auto rec = NumberRecord(snc_ChannelDisconnectManagerAddrPort, aSession, nullptr, number);
        rec->nqr_DataS1 = aCommand.cc_Text;
        ToTimer(std::move(rec));
        return {};
    }
    default:
        // The session answers the other words itself.
        return ChannelAnswerLine(fsca_NotSupported);
    }
}

} // namespace plx
