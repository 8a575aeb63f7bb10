// The client handshake as pure functions: the connect string a client opens
// its connection with ("CT:" + tagged elements), the extension and protocol
// flags that follow from it, and the handshake answer it receives.
//
// The client context calls these with its own values and the server's, and
// copies the results into its fields; nothing here touches a context, a
// network or a socket, so every rule can be checked on its own.
//
// Everything here is pure and callable from any thread. The parse uses the
// converter it is handed, which belongs to the calling thread for the call.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/config_enums.h"
#include "protocol/server_enums.h"

namespace plx {

class TAnsiUnicodeConverter;

// Raised only for impossible verdicts or privileges in the answer builders:
// "Undetected client mode", "Unknown login error",
// "TCP_client_error: there is no any error".
class EPLXHandshakeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- flags -----------------------------------------------------------------------

// f_ProtocolFlags: protocol variants that follow from the client version.
enum : std::uint32_t {
    pf_KPAnswer = 0x1,        // the client must answer "KP" before working
    pf_ShortTxApproval = 0x2, // talk approval as one byte
    pf_NoOwnAddress = 0x4,    // no own address as backup in the answer
    pf_OldOwnerWord = 0x8,    // network owners are answered "OWNER"
    pf_ExtFlags = 0x10,       // the client requested extension flags
};

// Extension flags (requested in "CEF", answered in "SEF").
enum : std::uint32_t {
    ef_ListFormatMask = 0x3, // TPLXProtoListFormat of the client list
    ef_SoundAck = 0x4,
    ef_Utf8 = 0x8,
    ef_ShortFrames = 0x10,
    ef_SpeakerInfo = 0x80,
    ef_TempMuteBlock = 0x100,
    ef_NetChangeInfo = 0x200,
    ef_MoveClient = 0x400,
    ef_CacheList = 0x800,
};

// The client-list formats a client may ask for (low two extension bits).
enum TPLXProtoListFormat : std::uint8_t {
    fplf_PLX = 0, // full lists
    fplf_NOLIST = 1,
    fplf_COUNT = 2,
    fplf_DIFF = 3,
};

// Bits of the client's status word (CtxFlags) the connect string decides; the parse result's
// CtxFlagsSet holds those of them that are set.
enum : std::uint32_t {
    csf_ClientTypeShift = 4,
    csf_ClientTypeMask = 0x30,
    csf_Utf8 = 0x80,
    csf_ListFormatShift = 8,
    csf_ListFormatMask = 0x300,
    csf_SoundAck = 0x2000,
    csf_SpeakerInfo = 0x2000000,
    csf_CacheList = 0x4000000,
    csf_ConnectStringMask = csf_ClientTypeMask | csf_Utf8 | csf_ListFormatMask | csf_SoundAck |
                            csf_SpeakerInfo | csf_CacheList,
};

// The client versions that separate the protocol variants.
inline constexpr std::int32_t kPLXVersionOldKP = 2010002;
inline constexpr std::int32_t kPLXVersionOldOwner = 2012002;
inline constexpr std::int32_t kPLXVersionNoOwnAddress = 2014003;

// f_ProtocolFlags from the client version (without pf_ExtFlags): below
// 2010002 flags 9, up to 2012002 flag 8, below 2014003 none, then flag 4.
std::uint32_t PLXProtocolFlagsFromVersion(std::int32_t aClientVersion);

// The requested extension flags as the server takes them: a list format of 1
// or 2 keeps only sound acknowledgements, short frames and temporary mutes
// beside it unless UTF-8 is asked for too; list format 3 drops speaker
// information and the cache list and implies UTF-8; without a list format
// only those three flags stay. Masked with 0xF9F.
std::uint32_t PLXNormalizeExtFlags(std::uint32_t aRequested);

// What the connect string grants from the normalised request.
struct TPLXAnsweredExtFlags {
    std::uint32_t AnswExtFlags = 0; // f_AnswExtFlags
    std::uint32_t CtxFlagsSet = 0;  // bits of csf_ConnectStringMask to set
    bool CliUtf8 = false;           // f_CliUtf8
};

// The answered flags: list format, sound acknowledgements, UTF-8 when the
// client sent a complete UTF-8 part, speaker information or the cache list
// (which replaces it) for UTF-8 clients with list format 1 or 2. The other
// requested flags are granted later by the network.
TPLXAnsweredExtFlags PLXAnswerExtFlags(std::uint32_t aRequestNormalized, bool aUtf8Complete);

// Client type from the ANSI band/channel text: exactly "Crosslink" is a
// crosslink, exactly "PC Only" a PC client, anything else a gateway.
TPLXClientType PLXDetectClientType(std::string_view aBandChannel);

// --- connect string ----------------------------------------------------------

// Text limits of the connect string's ANSI fields, in bytes.
inline constexpr std::size_t kPLXPasswordLimit = 100;
inline constexpr std::size_t kPLXCallsignOpnameLimit = 50;
inline constexpr std::size_t kPLXBandChannelLimit = 36;
inline constexpr std::size_t kPLXCityCityPartLimit = 64;
inline constexpr std::size_t kPLXCountryLimit = 36;
inline constexpr std::size_t kPLXWishedNetworkLimit = 32;
inline constexpr std::size_t kPLXDescriptionLimit = 70;

// What an empty password is stored as (one byte, so that the stored value is
// never empty; a blank keeps the texts sent to system managers clean).
inline constexpr std::string_view kPLXEmptyPasswordPlaceholder = " ";

// The names of one network as the connect string is matched against them.
struct TPLXConnectNetworkNames {
    std::string NameUTF8;
    std::string NameANSI;
};

// What the parse needs from the server.
struct TPLXConnectStrServerInfo {
    // The configured default country in its three forms; empty when none.
    std::string DefaultCountryANSI;
    std::u16string DefaultCountryUCS2;
    std::string DefaultCountryUTF8;
    // The server's networks in their order, and the index of the default
    // network among them (-1 when none is configured or found).
    std::vector<TPLXConnectNetworkNames> Networks;
    int DefaultNetworkIndex = -1;
    // Messages whose level is above this are not returned.
    std::int32_t LogClientLevel = 2;
    // Converter of the server charset for the ANSI fields (not owned); without
    // one, each byte becomes the character of the same code.
    TAnsiUnicodeConverter* e_Converter = nullptr;
};

// One message of the parse, to be written through the context's error sink
// (errors) or its log (information).
struct TPLXConnectLogLine {
    std::int32_t Level = 1;
    bool IsError = true;
    std::string Text;
};

// What a connect string says about its client, in every form the daemon
// keeps a text in: ANSI bytes and their UTF-16 conversion (A2), the UTF-8
// text as received and its UTF-16 conversion (UCS2); the *Sort forms are the
// keys of a network's duplicate indexes. The parse fills it and the client's
// identity keeps it.
struct TPLXClientTexts {
    std::string EMailANSI, EMailSort, EMailUTF8;
    std::u16string EMailA2, EMailUCS2;
    std::string PasswordANSI, PasswordUTF8;
    std::u16string PasswordA2, PasswordUCS2;
    std::string CallsignOpnameANSI, CallsignOpnameANSISort, CallsignOpnameUTF8;
    std::u16string CallsignOpnameA2, CallsignOpnameUCS2;
    std::string BandChannelANSI, BandChannelUTF8;
    std::u16string BandChannelA2, BandChannelUCS2;
    std::string CityCityPartANSI, CityCityPartUTF8;
    std::u16string CityCityPartA2, CityCityPartUCS2;
    std::string CountryANSI, CountryUTF8;
    std::u16string CountryA2, CountryUCS2;
    std::string DescriptionANSI, DescriptionUTF8;
    std::u16string DescriptionA2, DescriptionUCS2;
    std::string WishedNetworkA, WishedNetworkUTF8;
    std::u16string WishedNetworkA2, WishedNetworkUCS2;
};

// Everything the parse decides and stores. Fields keep the context's names;
// on a failure, the values stored by the steps before it are kept.
struct TPLXConnectStrResult : TPLXClientTexts {
    TClientErrorType f_ClientError = cet_NONE;
    // The disconnect cause the parse sets itself; fsdc_DisconnectWithoutAuth
    // (0) when it sets none (a refusal then takes the cause of its verdict,
    // PLXClientErrorAnswer).
    TPLXSVCDisconnectCause Cause = fsdc_DisconnectWithoutAuth;

    std::int32_t CliVersion = 0;
    std::int32_t f_LastClientVersion = 2014004;
    TPLXClientType f_ClientType = clt_GATEWAY;

    std::uint32_t CtxFlagsSet = 0; // bits of csf_ConnectStringMask to set
    std::uint32_t f_ProtocolFlags = 0;
    std::uint32_t f_RequestExtFlags = 0; // normalised
    std::uint32_t f_AnswExtFlags = 0;
    bool f_CliUtf8 = false;

    int NetworkIndex = -1; // the chosen network on success
    std::string f_CliHashA;
    std::string f_ManagerUKeyANSI; // callsign + " " + e-mail, ANSI
    std::string f_ManagerUKeyUTF8; // the same in UTF-8; empty without UTF-8

    std::vector<TPLXConnectLogLine> LogLines;
};

// Checks a connect string (the bytes after "CT:"; a trailing line end is
// ignored) and decides the preliminary verdict: cet_NONE drops the connection
// without an answer, cet_OK asks for approval, any other verdict is refused
// with an answer. Never raises on bad input.
TPLXConnectStrResult PLXParseClientConnectStr(std::string_view aLine,
                                              const TPLXConnectStrServerInfo& aServer);

// --- refusals and answers ----------------------------------------------------

// The cause and the answer word of a refused client: cet_ERROR
// fsdc_ServerError "ERROR", cet_WRONG fsdc_ServerWrongPassword "WRONG",
// cet_BLOCK fsdc_ServerBlock "BLOCK", cet_DUPL fsdc_ServerDuplicate "DUPL"
// (fsdc_ServerBlock "BLOCK" with DisableDUPL). cet_OK raises
// "TCP_client_error: there is no any error", anything else
// "Unknown login error".
struct TPLXClientErrorAnswer {
    TPLXSVCDisconnectCause Cause;
    std::string_view Word;
};
TPLXClientErrorAnswer PLXClientErrorAnswer(TClientErrorType aError, bool aDisableDUPL);

// The access level word of a positive answer: "OK", "ADMIN", "NETOWNER"
// ("OWNER" with protocol flag 8), "OWNER"; another value raises
// "Undetected client mode".
std::string_view PLXAccessLevelWord(TPLXClientPrivilege aPrivilege, std::uint32_t aProtocolFlags);

// The access level word of a negative answer: "ERROR", "WRONG", "BLOCK",
// "DUPL" ("BLOCK" with DisableDUPL); another verdict raises
// "Unknown login error".
std::string_view PLXAccessLevelErrorWord(TClientErrorType aError, bool aDisableDUPL);

// The value of "KP" in answers to clients that must confirm with "KP".
inline constexpr std::string_view kPLXKPValue = "630518";
// The value of "CZ" for clients granted the cache list.
inline constexpr std::string_view kPLXCacheListSize = "32";
// The closing element of every answer.
inline constexpr std::string_view kPLXAnswerBuild = "v6584-Win32";

// What a handshake answer is built from.
struct TPLXHandshakeAnswerInput {
    std::int32_t f_LastClientVersion = 2014004;
    std::int32_t f_ActLikeServerVersion = 2014004;
    std::uint32_t f_ProtocolFlags = 0;
    std::uint32_t f_AnswExtFlags = 0;
    std::string f_CliHashA;
    // Configured backup server; empty address when none.
    std::string BackupServerAddr;
    std::string BackupServerPort;
    // The server's own published address and port.
    std::string PresentServerAddr;
    std::string PresentServerPort;
    // The network's values; HasNetwork false before a network is chosen.
    bool HasNetwork = false;
    std::string NoticeActualANSI;
    std::string NoticeActualUTF8;
    std::string NetworkNameANSI;
    std::string NetworkNameUTF8;
    std::int32_t SpeechLimitTime = 0;
    TPLXSystemManagerMode ManagerMode = smm_Standalone;
    std::uint32_t ServUptime = 0;
};

// The handshake answer: the client version alone on the first line, then the
// tagged elements on the second, each line ended with CR LF.
std::string PrepareHandshakeAnswer(const TPLXHandshakeAnswerInput& aIn, bool aPositive,
                                   std::string_view aAccessLevel);

// The negative answer of a verdict (see PLXAccessLevelErrorWord).
std::string PrepareHandshakeAnswerError(const TPLXHandshakeAnswerInput& aIn,
                                        TClientErrorType aError, bool aDisableDUPL);

} // namespace plx
