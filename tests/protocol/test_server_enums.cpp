// Shared service enumerations: disconnect records, ordinals that files and
// flag bits store, and the words of types, privileges and statuses.
#include "protocol/server_enums.h"

#include <gtest/gtest.h>

#include <string>

namespace plx {
namespace {

// One expected disconnect record: the cause, the word it is logged under and the lowest log level
// at which it is logged; row i of kCauses describes the cause whose ordinal is i.
struct TCauseRow {
    TPLXSVCDisconnectCause cause;
    const char* word;
    int level;
};

// The full table, in ordinal order.
const TCauseRow kCauses[] = {
    {fsdc_DisconnectWithoutAuth, "HANDSHAKE_NONE", 1},
    {fsdc_HandshakeTimeout, "HANDSHAKE_TIMEOUT", 1},
    {fsdc_KPAnswerTimeout, "DISCONNECT_KP_ANSWER_TIMEOUT", 2},
    {fsdc_ManagerTimeout, "DISCONNECT_MANAGER_TIMEOUT", 5},
    {fsdc_ClientTimeout, "DISCONNECT_TIMEOUT", 3},
    {fsdc_InvalidConnectString, "DISCONNECT_INVALID_HANDSHAKE", 1},
    {fsdc_InvalidCharacter, "DISCONNECT_INVALID_CHARACTERS", 1},
    {fsdc_InvalidKPAnswer, "DISCONNECT_INVALID_KP_ANSWER", 1},
    {fsdc_ClientWrongCommand, "DISCONNECT_INVALID_COMMAND", 1},
    {fsdc_ServerError, "DISCONNECT_SERVER_ERROR", 3},
    {fsdc_ServerBlock, "DISCONNECT_SERVER_BLOCK", 3},
    {fsdc_ServerWrongPassword, "DISCONNECT_SERVER_WRONG", 3},
    {fsdc_ServerDuplicate, "DISCONNECT_SERVER_DUPL", 3},
    {fsdc_BandWidthLimit, "DISCONNECT_BANDWIDTH", 2},
    {fsdc_ManagerError, "DISCONNECT_MANAGER_ERROR", 3},
    {fsdc_ManagerWrongPassword, "DISCONNECT_MANAGER_WRONG", 3},
    {fsdc_ManagerDuplicate, "DISCONNECT_MANAGER_DUPL", 3},
    {fsdc_ManagerBlock, "DISCONNECT_MANAGER_BLOCK", 3},
    {fsdc_ServerAdminBlock, "DISCONNECT_ADMIN_BLOCK", 3},
    {fsdc_ServerAccessDenied, "DISCONNECT_ACCESS_DENIED", 3},
    {fsdc_ServerTerminate, "DISCONNECT_TERMINATED_BY_SERVER", 4},
    {fsdc_ServerStopped, "DISCONNECT_SERVER_STOP", 4},
    {fsdc_NetMaxClients, "DISCONNECT_MAX_CLIENTS", 2},
    {fsdc_MaxTotalConnections, "DISCONNECT_LIMIT_TOTAL", 1},
    {fsdc_MaxConnectionPerAddress, "DISCONNECT_LIMIT_ADDRESS", 1},
    {fsdc_ServOutOfMemory, "DISCONNECT_OUT_OF_MEMORY", 1},
    {fsdc_ServInternalError, "DISCONNECT_INTERNAL_ERROR", 1},
    {fsdc_SocketError, "DISCONNECT_SOCKET_ERROR", 3},
    {fsdc_GracefullDisconnect, "DISCONNECT_BY_CLIENT", 4},
    {fsdc_SessionTimeLimit, "DISCONNECT_LIMIT_TIME", 2},
    {fsdc_ChangeRole, "DISCONNECT_NEW_ROLE", 4},
    {fsdc_InvalidPeer, "HANDSHAKE_INVALID_PEER", 1},
    {fsdc_MaxCommandConnections, "DISCONNECT_MAX_COMMAND_CONNECTIONS", 2},
    {fsdc_CommandWrongCommand, "DISCONNECT_INVALID_CONTROL_COMMAND", 1},
    {fsdc_PrivilegeViolation, "DISCONNECT_PRIVILEGE_VIOLATION", 1},
    {fsdc_InvalidAudioData, "DISCONNECT_INVALID_AUDIO", 1},
    {fsdc_TxRulesViolation, "DISCONNECT_TX_RULES_VIOLATION", 1},
    {fsdc_TxTempViolation, "DISCONNECT_TX_TEMP_VIOLATION", 1},
    {fsdc_ExtProtoViolation, "DISCONNECT_EXT_PROTO_VIOLATION", 1},
    {fsdc_WrongUnicodePart, "DISCONNECT_WRONG_UNICODE", 1},
    {fsdc_TooLongString, "DISCONNECT_TOO_LONG", 1},
    {fsdc_ByOwner, "DISCONNECT_BY_SERVER_OWNER", 4},
};

// Checks the table against DisconnectRec position by position. Each cause's ordinal must equal its
// row, so DisconnectRec[ordinal] is that cause's record, and the name and level lookups must
// return the same word and level as the record.
TEST(DisconnectRecTest, OneRecordPerCauseInOrdinalOrder) {
    // Both counts are pinned at 42, so adding, removing or reordering a cause fails here until
    // kCauses is changed to match.
    ASSERT_EQ(std::size(kCauses), 42u);
    ASSERT_EQ(DisconnectRec.size(), 42u);
    for (std::size_t i = 0; i < std::size(kCauses); ++i) {
        const TCauseRow& row = kCauses[i];
        SCOPED_TRACE(row.word);
        // For example, fsdc_ManagerTimeout is the fourth row, so its ordinal must be 3 and
        // DisconnectRec[3] must hold DISCONNECT_MANAGER_TIMEOUT at level 5.
        EXPECT_EQ(static_cast<std::size_t>(row.cause), i);
        EXPECT_EQ(DisconnectRec[i].N, row.word);
        EXPECT_EQ(DisconnectRec[i].L, row.level);
        EXPECT_EQ(PLXDisconnectCauseName(row.cause), row.word);
        EXPECT_EQ(PLXDisconnectCauseLogLevel(row.cause), row.level);
    }
}

// A cause is logged when the given log level is at least the cause's level. fsdc_ManagerTimeout
// has level 5, so levels 4, 5 and 6 give false, true, true; the other rows probe just below and at
// levels 3 and 1.
TEST(DisconnectRecTest, LoggedFromTheCauseLevelOn) {
    struct TRow {
        TPLXSVCDisconnectCause cause;
        int logLevel;
        bool logged;
    };
    const TRow rows[] = {
        {fsdc_ManagerTimeout, 4, false},  {fsdc_ManagerTimeout, 5, true},
        {fsdc_ManagerTimeout, 6, true},   {fsdc_ClientTimeout, 2, false},
        {fsdc_ClientTimeout, 3, true},    {fsdc_HandshakeTimeout, 0, false},
        {fsdc_HandshakeTimeout, 1, true},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(std::string(PLXDisconnectCauseName(r.cause)) + " at " +
                     std::to_string(r.logLevel));
        EXPECT_EQ(PLXDisconnectCauseIsLogged(r.cause, r.logLevel), r.logged);
    }
}

// Ordinal 200 lies far past the 42 records. The lookups are expected to fall back to the
// DISCONNECT_INTERNAL_ERROR word and its level 1 instead of indexing DisconnectRec out of range.
TEST(DisconnectRecTest, CorruptedOrdinalDoesNotReadPastTheTable) {
    const auto bad = static_cast<TPLXSVCDisconnectCause>(200);
    EXPECT_EQ(PLXDisconnectCauseName(bad), "DISCONNECT_INTERNAL_ERROR");
    EXPECT_EQ(PLXDisconnectCauseLogLevel(bad), 1);
}

// Ordinals that data files, flag bits and records store.
TEST(ServiceEnumerationsTest, StoredOrdinals) {
    // Each expectation pins an enumerator's numeric value, so inserting or moving an enumerator
    // ahead of it makes stored values read back as a different member.
    EXPECT_EQ(PLX_PS_WORK, 0);
    EXPECT_EQ(PLX_PS_ABORT, 4);
    EXPECT_EQ(PROTO_ABORT, 2);
    EXPECT_EQ(fscht_Move_Back_Auto, 2);
    EXPECT_EQ(fscp_Visual, 5);
    EXPECT_EQ(fscp_Disp, 8);
    EXPECT_EQ(cet_WRONG, 3);
    EXPECT_EQ(cet_DUPL, 5);
    EXPECT_EQ(csms_OK, 2);
    EXPECT_EQ(fmi_Manager2, 2);
    EXPECT_EQ(SoundFrameShort, 2);
    EXPECT_EQ(fsaim_Never, 2);
    EXPECT_EQ(fwac_MoveClient, 0);
    EXPECT_EQ(clt_CROSSLINK, 0);
    EXPECT_EQ(clt_PC, 2);
    EXPECT_EQ(clpr_SERVOWNER, 3);
    EXPECT_EQ(vs_Absent, 2);
    EXPECT_EQ(ipver_6, 2);
}

// Checks the long and short words for client types, privileges, visible statuses and access-info
// modes, and the client error words; cet_OK must give an empty word.
TEST(ServiceEnumerationsTest, Words) {
    EXPECT_EQ(PLXClientTypeName(clt_CROSSLINK), "CROSSLINK");
    EXPECT_EQ(PLXClientTypeName(clt_GATEWAY), "GATEWAY");
    EXPECT_EQ(PLXClientTypeName(clt_PC), "PC");
    EXPECT_EQ(PLXClientTypeShortName(clt_CROSSLINK), "CL");
    EXPECT_EQ(PLXClientTypeShortName(clt_GATEWAY), "GW");
    EXPECT_EQ(PLXClientTypeShortName(clt_PC), "PC");
    EXPECT_EQ(PLXClientPrivilegeName(clpr_USER), "USER");
    EXPECT_EQ(PLXClientPrivilegeName(clpr_ADMIN), "ADMIN");
    EXPECT_EQ(PLXClientPrivilegeName(clpr_NETOWNER), "NETOWNER");
    EXPECT_EQ(PLXClientPrivilegeName(clpr_SERVOWNER), "SERVOWNER");
    EXPECT_EQ(PLXVisibleStatusName(vs_Available), "AVAILABLE");
    EXPECT_EQ(PLXVisibleStatusName(vs_NotAvailable), "NOTAVAILABLE");
    EXPECT_EQ(PLXVisibleStatusName(vs_Absent), "ABSENT");
    EXPECT_EQ(PLXVisibleStatusShortName(vs_Available), "AV");
    EXPECT_EQ(PLXVisibleStatusShortName(vs_NotAvailable), "NA");
    EXPECT_EQ(PLXVisibleStatusShortName(vs_Absent), "AB");
    EXPECT_EQ(PLXAccessInfoModeName(fsaim_Original), "ORIGINAL");
    EXPECT_EQ(PLXAccessInfoModeName(fsaim_Always), "ALWAYS");
    EXPECT_EQ(PLXAccessInfoModeName(fsaim_Never), "NEVER");
    EXPECT_EQ(PLXClientErrorWord(cet_ERROR), "ERROR");
    EXPECT_EQ(PLXClientErrorWord(cet_WRONG), "WRONG");
    EXPECT_EQ(PLXClientErrorWord(cet_BLOCK), "BLOCK");
    EXPECT_EQ(PLXClientErrorWord(cet_DUPL), "DUPL");
    EXPECT_EQ(PLXClientErrorWord(cet_OK), "");
    // Values outside a list give no word rather than a stray read.
    EXPECT_EQ(PLXClientTypeName(static_cast<TPLXClientType>(3)), "");
    // clpr_SERVOWNER is 3, so 7 is past the last privilege; like client type 3 after clt_PC (2),
    // it must give an empty word.
    EXPECT_EQ(PLXClientPrivilegeName(static_cast<TPLXClientPrivilege>(7)), "");
}

// Checks the words a configuration value may use for a client type. Matching ignores case, and the
// rows accept the full word, the shorter forms CROSS, C, GATE, G and P, the short names CL and GW,
// and PCONLY. An empty word, an extra letter, an inner or leading blank and a digit are all
// rejected.
TEST(ServiceEnumerationsTest, ClientTypeWordsAccepted) {
    struct TRow {
        const char* word;
        // std::nullopt marks a word that must be rejected rather than mapped to some type.
        std::optional<TPLXClientType> type;
    };
    const TRow rows[] = {
        {"CROSSLINK", clt_CROSSLINK},
        {"CROSS", clt_CROSSLINK},
        {"CL", clt_CROSSLINK},
        {"C", clt_CROSSLINK},
        {"crosslink", clt_CROSSLINK},
        {"GATEWAY", clt_GATEWAY},
        {"GATE", clt_GATEWAY},
        {"GW", clt_GATEWAY},
        {"G", clt_GATEWAY},
        {"Gw", clt_GATEWAY},
        {"PC", clt_PC},
        {"PCONLY", clt_PC},
        {"P", clt_PC},
        {"pc", clt_PC},
        {"", std::nullopt},
        {"PC ONLY", std::nullopt},
        {"CROSSLINKS", std::nullopt},
        {"1", std::nullopt},
        {" PC", std::nullopt},
    };
    for (const TRow& r : rows) {
        SCOPED_TRACE(std::string("word '") + r.word + "'");
        // Comparing optionals checks both that a rejected word yields no value and that an
        // accepted one yields exactly the given type.
        EXPECT_EQ(PLXClientTypeCfg_ConvertRecord(r.word), r.type);
    }
}

} // namespace
} // namespace plx
