// The command enumeration shared by the service's server queue and the
// networks' command arrays, and the command record both carry.
//
// A record is allocated by its producer (any thread), pushed onto the
// service's thread-safe server queue, and from then on belongs to the timer
// thread: the service either handles and frees it or hands it to a network,
// which frees it after execution.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plx {

enum TPLXServNetworkCommand : std::uint8_t {
    snc_UpdateAdminsList,
    snc_UpdateMutesList,
    snc_UpdateBlocksList,
    snc_UpdateRightsList,
    snc_UpdateModesList,
    snc_UpdateNoticesList,
    snc_AdminsListChanged,
    snc_MutesListChanged,
    snc_BlocksListChanged,
    snc_RightsListChanged,
    snc_ModesListChanged,
    snc_NoticesListChanged,
    snc_OwnerInfoChanged,
    snc_ChannelMute,
    snc_ChannelBlock,
    snc_ChannelAdmin,
    snc_ChannelRight,
    snc_ChannelRightMark,
    snc_ChannelRightNoticeSet,
    snc_ChannelConnectListedOnly,
    snc_ChannelTalkMarkedOnly,
    snc_ChannelListNet,
    snc_ChannelListServer,
    snc_ChannelThreads,
    snc_ChannelFlushData,
    snc_ChannelListAnswer,
    snc_ChannelServerManagerMode,
    snc_ChannelNetworkManagerMode,
    snc_ContextMoveClient,
    snc_ChannelMoveClient,
    snc_MoveClientAutoBack,
    snc_ChannelCommandAnswer,
    snc_ChannelLogText,
    snc_ChannelDisconnectManagerIdx,
    snc_ChannelDisconnectManagerAddrPort,
    snc_ChannelDisconnectNetworkClient,
    snc_ServConnectCommand,
    snc_ServConnectClient,
    snc_HandshakeClient,
    snc_HandshakeError,
    snc_ClientDisconnected,
    snc_CommandDisconnected,
    snc_FastOn,
    snc_FastOff,
    snc_ManagerAnswer,
    snc_ManagerOnline,
    snc_ManagerOffline,
    snc_ServWorkerStartHot,
    snc_ServWorkerFreeSlot,
    snc_ServWorkerMoveReject,
    snc_ServWorkerMovingContext,
    snc_ServWorkerIdle,
    snc_ServWorkerTerminated,
    snc_ServStopDisconnectAll,
    snc_ServAbortAllWorkers,
    snc_AttachNetwork,
    snc_CheckKP,
    snc_VisibleStatus,
    snc_RxRequest,
    snc_TxRequest,
    snc_TxSoundLong,
    snc_TxSoundShort,
    snc_MessageV0,
    snc_MessageV1,
    snc_MuteClient,
    snc_UnmuteClient,
    snc_BlockClient,
    snc_UnblockClient,
    snc_MakeAdmin,
    snc_DeleteAdmin,
    snc_RightsEnableConnectListedOnly,
    snc_RightsDisableConnectListedOnly,
    snc_RightsEnableTalkMarkedOnly,
    snc_RightsDisableTalkMarkedOnly,
    snc_RightsAddClient,
    snc_RightsDeleteClient,
    snc_RightsCopyToNet,
    snc_RightsMarkClient,
    snc_RightsUnmarkClient,
    snc_NetworkNotice,
    snc_NetworkNoticeExt,
    snc_NetServerStopDisconnectAll,
    snc_NetOwnerDisconnectAll,
    snc_RebuildClientListNow,
};

static_assert(snc_ServAbortAllWorkers == 54, "command ordinals are part of the protocol");
static_assert(snc_RebuildClientListNow == 83, "command ordinals are part of the protocol");

class TPLXSVCWrkCtx;
struct TPLXNetListUpdate;

struct TPLXSVCNetQueueRecord {
    TPLXSVCWrkCtx* nqr_Context = nullptr;
    void* nqr_SenderObj = nullptr;
    void* nqr_ReceiverObj = nullptr;
    std::vector<void*> nqr_ListArray;
    // The freshly read lists of snc_Update*List, one per network (network
    // index order); a record that goes away frees what it still holds.
    std::vector<std::shared_ptr<TPLXNetListUpdate>> nqr_Updates;
    std::string nqr_DataS1;
    std::string nqr_DataS2;
    std::string nqr_DataS3;
    std::uint32_t nqr_GlobalKey = 0;
    std::int32_t nqr_DataI0 = 0;
    std::int32_t nqr_DataI1 = 0;
    std::int32_t nqr_DataI2 = 0;
    TPLXServNetworkCommand nqr_Cmd = snc_UpdateAdminsList;
};

// A new record of aCmd that answers the command session of global key
// aSession (0: none) and goes to aReceiver (null: the service itself).
inline std::unique_ptr<TPLXSVCNetQueueRecord> PLXServerRecord(TPLXServNetworkCommand aCmd,
                                                              std::uint32_t aSession = 0,
                                                              void* aReceiver = nullptr) {
    auto rec = std::make_unique<TPLXSVCNetQueueRecord>();
    rec->nqr_Cmd = aCmd;
    rec->nqr_GlobalKey = aSession;
    rec->nqr_ReceiverObj = aReceiver;
    return rec;
}

} // namespace plx
