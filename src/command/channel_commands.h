// The command lines of the command channel: the encoders the control tool
// uses to build each line, and the daemon's parse of a received line into
// one checked record.
//
// Pure functions; safe from any thread. The parse checks everything that can
// be checked without the service (shape, counted fields, UTF-8, numbers,
// client IDs); whether a named network exists is the session's look-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plx {

// The command character after "00" of each command word.
enum TChannelWord : char {
    chw_ManagerPasswordByIndex = '1',
    chw_ManagerPasswordByAddress = '2',
    chw_RereadAdmins = '3',
    chw_RereadMutes = '4',
    chw_RereadBlocks = '5',
    chw_RereadRights = '6',
    chw_RereadModes = '7',
    chw_RereadNotices = '8',
    chw_RereadAll = '9',
    chw_NoOperation = 'A',
    chw_Stop = 'B',
    chw_List = 'C',
    chw_Mute = 'D',
    chw_Block = 'E',
    chw_Admin = 'F',
    chw_Right = 'G',
    chw_RightMark = 'H',
    chw_NoticeSet = 'I',
    chw_NoticeClear = 'J',
    chw_ConnectListedOnly = 'K',
    chw_TalkMarkedOnly = 'L',
    chw_ReopenLog = 'M',
    chw_ServerManagerMode = 'N',
    chw_NetworkManagerMode = 'O',
    chw_Threads = 'P',
    chw_FlushData = 'Q',
    chw_Uptime = 'R',
    chw_MoveClient = 'S',
    chw_Disconnect = 'T',
    chw_LogText = 'W',
    chw_Pid = 'X',
    chw_DisconnectManagerIdx = 'Y',
    chw_DisconnectManagerAddrPort = 'Z',
    chw_LogLevel = 'b',
};

// The longest command line the daemon reads, without its line end.
inline constexpr std::int32_t kChannelMaxLine = 3000;
// The log text of "00W:" is cut to this many characters before encoding.
inline constexpr std::size_t kChannelLogTextMaxChars = 500;

// One parsed and checked command line. Which fields are used depends on the
// word; texts are the raw UTF-8 bytes of their fields.
struct TChannelCommand {
    TChannelWord cc_Word = chw_NoOperation;
    // The network (source network of a move); empty when none was given.
    std::string cc_Network;
    // Client ID, e-mail, notice, password, file, log text or manager address.
    std::string cc_Text;
    // Target network of a move; password of "002:".
    std::string cc_Text2;
    // Manager index, time in seconds, log level, manager port or mode.
    std::uint32_t cc_Number = 0;
    // 1 set/add/enable, 0 clear/delete/disable, -1 query.
    std::int32_t cc_Action = 0;
    // "00C:00": the whole server.
    bool cc_WholeServer = false;
};

// Parses one line without its line end by the channel's rules: control bytes
// other than TAB reject it, blanks around it are trimmed, the word must be
// known and every field check of the word must hold. Nothing when rejected.
std::optional<TChannelCommand> ParseChannelLine(std::string_view aLine);

// --- encoders (the control tool) --------------------------------------------
// Each returns the complete line with CR LF.

// A command without parameters: "00" + word + ":00".
std::string ChannelLineNoParams(TChannelWord aWord);
std::string ChannelLineManagerPasswordByIndex(int aIndex, std::string_view aPassword);
std::string ChannelLineManagerPasswordByAddress(std::string_view aAddress,
                                                std::string_view aPassword);
// aWord is one of the reread words; an empty file names the default file.
std::string ChannelLineReread(TChannelWord aWord, std::string_view aFile);
std::string ChannelLineListNetwork(std::string_view aNetwork);
// Mute or block; a time of 0 or less is sent as the empty field (permanent).
std::string ChannelLineMuteBlock(TChannelWord aWord, std::string_view aNetwork,
                                 std::int64_t aTimeSeconds, std::string_view aClientId, bool aAdd);
// Admin, right or right mark: the network, the client ID or e-mail, the flag.
std::string ChannelLineNetworkTextFlag(TChannelWord aWord, std::string_view aNetwork,
                                       std::string_view aText, bool aSet);
std::string ChannelLineNoticeSet(std::string_view aNetwork, std::string_view aNotice);
std::string ChannelLineNoticeClear(std::string_view aNetwork);
// Connect-listed-only or talk-marked-only: aFlag '1', '0' or '?'.
std::string ChannelLineNetworkMode(TChannelWord aWord, std::string_view aNetwork, char aFlag);
std::string ChannelLineServerManagerMode(int aMode);
std::string ChannelLineNetworkManagerMode(std::string_view aNetwork, int aMode);
std::string ChannelLineMoveClient(std::string_view aClientId, std::string_view aFrom,
                                  std::string_view aTo, std::int64_t aTimeSeconds);
// Both empty: the whole server; network only: that network; both: a client.
std::string ChannelLineDisconnect(std::string_view aNetwork, std::string_view aClientId);
// The UTF-8 text is cut to its first 500 characters.
std::string ChannelLineLogText(std::string_view aTextUTF8);
std::string ChannelLineDisconnectManagerIdx(int aIndex);
std::string ChannelLineDisconnectManagerAddrPort(std::string_view aAddress, int aPort);
std::string ChannelLineLogLevel(int aLevel);

} // namespace plx
