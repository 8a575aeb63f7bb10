// The small enumerations the server's subsystems share: why a connection
// ended and at which client log level that is written, where a client stands
// in the protocol, where a context sits in the bookkeeping, how it joined,
// what a system manager answered, client types, privileges and visible
// statuses with their words.
//
// The ordinal of every value is its position in its list, starting at 0; it
// is stored (data files, flag bits) and compared as such, so the order here is
// part of the file and wire formats. The listener IP versions live with the
// configuration enumerations and are reachable through this header too.
//
// Everything here is constant data and pure functions: callable from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/config_enums.h"

namespace plx {

// Why a client or command connection ended. Value 0 doubles as the mark that
// no cause has been set yet.
enum TPLXSVCDisconnectCause : std::uint8_t {
    fsdc_DisconnectWithoutAuth = 0,
    fsdc_HandshakeTimeout = 1,
    fsdc_KPAnswerTimeout = 2,
    fsdc_ManagerTimeout = 3,
    fsdc_ClientTimeout = 4,
    fsdc_InvalidConnectString = 5,
    fsdc_InvalidCharacter = 6,
    fsdc_InvalidKPAnswer = 7,
    fsdc_ClientWrongCommand = 8,
    fsdc_ServerError = 9,
    fsdc_ServerBlock = 10,
    fsdc_ServerWrongPassword = 11,
    fsdc_ServerDuplicate = 12,
    fsdc_BandWidthLimit = 13,
    fsdc_ManagerError = 14,
    fsdc_ManagerWrongPassword = 15,
    fsdc_ManagerDuplicate = 16,
    fsdc_ManagerBlock = 17,
    fsdc_ServerAdminBlock = 18,
    fsdc_ServerAccessDenied = 19,
    fsdc_ServerTerminate = 20,
    fsdc_ServerStopped = 21,
    fsdc_NetMaxClients = 22,
    fsdc_MaxTotalConnections = 23,
    fsdc_MaxConnectionPerAddress = 24,
    fsdc_ServOutOfMemory = 25,
    fsdc_ServInternalError = 26,
    fsdc_SocketError = 27,
    fsdc_GracefullDisconnect = 28,
    fsdc_SessionTimeLimit = 29,
    fsdc_ChangeRole = 30,
    fsdc_InvalidPeer = 31,
    fsdc_MaxCommandConnections = 32,
    fsdc_CommandWrongCommand = 33,
    fsdc_PrivilegeViolation = 34,
    fsdc_InvalidAudioData = 35,
    fsdc_TxRulesViolation = 36,
    fsdc_TxTempViolation = 37,
    fsdc_ExtProtoViolation = 38,
    fsdc_WrongUnicodePart = 39,
    fsdc_TooLongString = 40,
    fsdc_ByOwner = 41,
};

inline constexpr int kPLXDisconnectCauseCount = 42;

// How a disconnection is logged: `N` is the word written to the log, `L` the
// lowest client log level at which the line is written (written when `L` is
// not greater than the effective LogClientLevel).
struct TPLXSVCDisconnectRec {
    std::string_view N;
    std::int32_t L;
};

// One record per cause, indexed by the cause's ordinal.
inline constexpr std::array<TPLXSVCDisconnectRec, kPLXDisconnectCauseCount> DisconnectRec{{
    {"HANDSHAKE_NONE", 1},
    {"HANDSHAKE_TIMEOUT", 1},
    {"DISCONNECT_KP_ANSWER_TIMEOUT", 2},
    {"DISCONNECT_MANAGER_TIMEOUT", 5},
    {"DISCONNECT_TIMEOUT", 3},
    {"DISCONNECT_INVALID_HANDSHAKE", 1},
    {"DISCONNECT_INVALID_CHARACTERS", 1},
    {"DISCONNECT_INVALID_KP_ANSWER", 1},
    {"DISCONNECT_INVALID_COMMAND", 1},
    {"DISCONNECT_SERVER_ERROR", 3},
    {"DISCONNECT_SERVER_BLOCK", 3},
    {"DISCONNECT_SERVER_WRONG", 3},
    {"DISCONNECT_SERVER_DUPL", 3},
    {"DISCONNECT_BANDWIDTH", 2},
    {"DISCONNECT_MANAGER_ERROR", 3},
    {"DISCONNECT_MANAGER_WRONG", 3},
    {"DISCONNECT_MANAGER_DUPL", 3},
    {"DISCONNECT_MANAGER_BLOCK", 3},
    {"DISCONNECT_ADMIN_BLOCK", 3},
    {"DISCONNECT_ACCESS_DENIED", 3},
    {"DISCONNECT_TERMINATED_BY_SERVER", 4},
    {"DISCONNECT_SERVER_STOP", 4},
    {"DISCONNECT_MAX_CLIENTS", 2},
    {"DISCONNECT_LIMIT_TOTAL", 1},
    {"DISCONNECT_LIMIT_ADDRESS", 1},
    {"DISCONNECT_OUT_OF_MEMORY", 1},
    {"DISCONNECT_INTERNAL_ERROR", 1},
    {"DISCONNECT_SOCKET_ERROR", 3},
    {"DISCONNECT_BY_CLIENT", 4},
    {"DISCONNECT_LIMIT_TIME", 2},
    {"DISCONNECT_NEW_ROLE", 4},
    {"HANDSHAKE_INVALID_PEER", 1},
    {"DISCONNECT_MAX_COMMAND_CONNECTIONS", 2},
    {"DISCONNECT_INVALID_CONTROL_COMMAND", 1},
    {"DISCONNECT_PRIVILEGE_VIOLATION", 1},
    {"DISCONNECT_INVALID_AUDIO", 1},
    {"DISCONNECT_TX_RULES_VIOLATION", 1},
    {"DISCONNECT_TX_TEMP_VIOLATION", 1},
    {"DISCONNECT_EXT_PROTO_VIOLATION", 1},
    {"DISCONNECT_WRONG_UNICODE", 1},
    {"DISCONNECT_TOO_LONG", 1},
    {"DISCONNECT_BY_SERVER_OWNER", 4},
}};

// The record of a cause. A value outside the list (only possible through a
// corrupted ordinal) gets the internal-error record rather than reading past
// the table.
const TPLXSVCDisconnectRec& PLXDisconnectRec(TPLXSVCDisconnectCause aCause);

// The cause's log word, e.g. "DISCONNECT_LIMIT_TOTAL".
std::string_view PLXDisconnectCauseName(TPLXSVCDisconnectCause aCause);

// The cause's log level `L`.
std::int32_t PLXDisconnectCauseLogLevel(TPLXSVCDisconnectCause aCause);

// True when a disconnection with this cause is written at the given client log
// level (the cause's level is not greater than it).
bool PLXDisconnectCauseIsLogged(TPLXSVCDisconnectCause aCause, std::int32_t aLogClientLevel);

// A client session's protocol state.
enum TPLXProtocolStatus : std::uint8_t {
    PLX_PS_WORK = 0,
    PLX_PS_WAIT_CONNECT_STR = 1,
    PLX_PS_HOLLAND = 2,
    PLX_PS_WAIT_KP = 3,
    PLX_PS_ABORT = 4,
};

// What the first bytes of a TCP connection selected.
enum TServProtocol : std::uint8_t {
    PROTO_UNKNOWN = 0,
    PROTO_PLX = 1,
    PROTO_ABORT = 2,
};

// Why a context is attached to a network.
enum TPLXSVCClientHandshakeType : std::uint8_t {
    fscht_Connect = 0,        // a fresh connection
    fscht_Move = 1,           // moved by an administrator or the command channel
    fscht_Move_Back_Auto = 2, // returned automatically after a move
};

// Which of the service's and the network's collections holds a client context.
enum TPLXSVCContextPlace : std::uint8_t {
    fscp_Attach = 0,
    fscp_Approved = 1,
    fscp_Quarantine = 2,
    fscp_Newbie = 3,
    fscp_Del = 4,
    fscp_Visual = 5,
    fscp_ExtraDel = 6,
    fscp_ExtraDisp = 7,
    fscp_Disp = 8,
};

// The verdict on a client once the system managers answered.
enum TClientErrorType : std::uint8_t {
    cet_NONE = 0,
    cet_OK = 1,
    cet_ERROR = 2,
    cet_WRONG = 3, // wrong password
    cet_BLOCK = 4,
    cet_DUPL = 5, // duplicate
};

enum TPLXClientSysManStatus : std::uint8_t {
    csms_NoManager = 0,
    csms_Error = 1,
    csms_OK = 2,
};

// Index of a system manager; there are at most three.
enum TPLXSVCManagerIndex : std::uint8_t {
    fmi_Manager0 = 0,
    fmi_Manager1 = 1,
    fmi_Manager2 = 2,
};

inline constexpr int kPLXManagerCount = 3;

// Per client and system manager: what the manager was asked and answered.
struct TPLXSVCContextManagerInfo {
    std::string cmi_ManagerId;
    std::u16string cmi_ManagerIdA2;
    std::u16string cmi_IdxA2;
    std::uint32_t cmi_ManagerAnswerFlags = 0;
    TPLXClientSysManStatus cmi_ManagerStatus = csms_NoManager;
    TClientErrorType cmi_ManagerAnswer = cet_NONE;
    bool cmi_Approved = false;
    bool cmi_Requesting = false;
};

// The audio framing a client uses.
enum TSoundFrameType : std::uint8_t {
    SoundFrameNone = 0,
    SoundFrameLong = 1,  // 325-byte frames
    SoundFrameShort = 2, // 65-byte blocks
};

// When a joining client receives the network's access notice.
enum TPLXSVCAccessInfoMode : std::uint8_t {
    fsaim_Original = 0,
    fsaim_Always = 1,
    fsaim_Never = 2,
};

// Answer codes passed to a work context's command answer.
enum TPLXWrkAnswerCode : std::uint8_t {
    fwac_MoveClient = 0,
};

enum TPLXClientType : std::uint8_t {
    clt_CROSSLINK = 0,
    clt_GATEWAY = 1,
    clt_PC = 2,
};

enum TPLXClientPrivilege : std::uint8_t {
    clpr_USER = 0,
    clpr_ADMIN = 1,
    clpr_NETOWNER = 2,
    clpr_SERVOWNER = 3,
};

// A client's shown status.
enum TPLXVisibleStatus : std::uint8_t {
    vs_Available = 0,
    vs_NotAvailable = 1,
    vs_Absent = 2,
};

// "CROSSLINK", "GATEWAY" or "PC"; empty for a value outside the list.
std::string_view PLXClientTypeName(TPLXClientType aType);

// "CL", "GW" or "PC"; empty for a value outside the list.
std::string_view PLXClientTypeShortName(TPLXClientType aType);

// Reads a client type word from configuration, data files or commands, in any
// ASCII case: "CROSSLINK", "CROSS", "CL", "C"; "GATEWAY", "GATE", "GW", "G";
// "PC", "PCONLY", "P". Anything else gives no value.
std::optional<TPLXClientType> PLXClientTypeCfg_ConvertRecord(std::string_view aWord);

// "USER", "ADMIN", "NETOWNER" or "SERVOWNER"; empty outside the list.
std::string_view PLXClientPrivilegeName(TPLXClientPrivilege aPrivilege);

// "AVAILABLE", "NOTAVAILABLE" or "ABSENT"; empty outside the list.
std::string_view PLXVisibleStatusName(TPLXVisibleStatus aStatus);

// "AV", "NA" or "AB"; empty outside the list.
std::string_view PLXVisibleStatusShortName(TPLXVisibleStatus aStatus);

// "ORIGINAL", "ALWAYS" or "NEVER"; empty outside the list.
std::string_view PLXAccessInfoModeName(TPLXSVCAccessInfoMode aMode);

// The refusal answer word of a verdict: "ERROR", "WRONG", "BLOCK", "DUPL";
// empty for cet_NONE and cet_OK, which are no refusals.
std::string_view PLXClientErrorWord(TClientErrorType aError);

// Log line prefixes used throughout the service.
inline constexpr std::string_view kPLXLogError = "ERROR: ";
inline constexpr std::string_view kPLXLogWarning = "WARNING: ";
inline constexpr std::string_view kPLXLogDebug = "DEBUG: ";
inline constexpr std::string_view kPLXLogNetList = "NetList: ";

} // namespace plx
