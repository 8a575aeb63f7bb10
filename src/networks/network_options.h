// The option records of networks: the server-wide defaults every network
// starts from, the parrot settings and the options of one network, each with
// its built-in defaults; the option items of the networks file, their
// rendering back to text, and the choice of a network's effective system
// managers.
//
// Plain records, copied by value, and pure functions over them; callable from
// any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/charset.h"
#include "platform/clock.h"
#include "protocol/config_enums.h"
#include "protocol/server_enums.h"

namespace plx {

using TPLXEMailArray = std::vector<std::string>;

// The server-wide network defaults, filled from the configuration before the
// networks file is read. Texts are UTF-8.
struct TPLXServiceNetOptions {
    std::string sno_CharsetName;
    TPLXSystemManagerMode sno_ManagerMode = smm_Standalone;
    std::int32_t sno_OutputBufferLimit = 131072;
    std::int32_t sno_OutputBufferFactor = 3;
    std::int32_t sno_LogClientLevel = 2;
    std::int32_t sno_SessionMaxTime = 0; // seconds, 0 = no limit
    TTick32 sno_MaxSpeechTicks = 300000;
    TTick32 sno_SpeechPauseTicks = 0;
    TTick32 sno_QuarantineTicks = 0;
    bool sno_ShortFrames = true;
    bool sno_SpeechLimit = true;
    bool sno_LogAdmin = true;
    bool sno_TempMuteBlock = true;
    bool sno_LevelMuteBlock = false;
    bool sno_ExactMuteBlock = false;
    bool sno_UniqCallsign = false;
};

// The parrot settings of one network.
struct TPLXSVCParrotOptions {
    bool ParrotEnable = false;
    bool ParrotStartStopEnable = false;
    bool ParrotMuteEnable = false;
    TTick32 ParrotMaxRecordTicks = 120000;
    TTick32 ParrotPauseTicks = 2000;
    std::int32_t ParrotRepeatCount = 1;
    bool ParrotMessageDisable = false;
    std::string ParrotPrefixFileName;
    std::int32_t ParrotPrefixMaxTime = 10; // seconds
    bool ParrotPrefixRepeatEach = false;
};

// The options of one network. The initialisers are the built-in values,
// before the server-wide defaults are laid over them.
struct TPLXSVCNetworkOptions {
    TPLXSVCParrotOptions no_Parrot;
    std::int32_t no_NetMaxClients = 65533;
    TPLXEMailArray no_NetOwnersEMails;
    std::u16string no_NetCharsetNameUCS2;
    std::string no_NetCharsetNameUTF8;
    TTick32 no_MaxSpeechTicks = 300000;
    TTick32 no_SpeechPauseTicks = 0;
    TTick32 no_QuarantineTicks = 0;
    TPLXSystemManagerMode no_NetManagerMode = smm_Standalone;
    bool no_NetManagerModeSpecific = false;
    std::int32_t no_OutputBufferLimit = 131072;
    std::int32_t no_OutputBufferFactor = 3;
    TPLXSVCAccessInfoMode no_AccessInfoMode = fsaim_Original;
    std::int32_t no_LogClientLevel = 2;
    std::int32_t no_ManagersMask = 7; // bit set of managers 1, 2, 4
    bool no_ShortFrames = true;
    bool no_SpeechLimit = true;
    std::int32_t no_SessionMaxTime = 0; // seconds
    bool no_Hidden = false;
    bool no_LogAdmin = true;
    bool no_TempMuteBlock = true;
    bool no_LevelMuteBlock = false;
    bool no_ExactMuteBlock = false;
    bool no_UniqCallsign = false;
    bool no_AdminMoveClient = false;
};

// One network as declared by a line of the networks file.
struct TPLXServNetworkRec {
    std::u16string NetworkNameUCS2;
    TPLXSVCNetworkOptions NetworkOptions;
};

// An option item that cannot be applied (an unknown charset name). The text
// starts with "Network option \"<key>\": ".
class EPLXNetworkOptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The options a network without any option item gets: the built-in values
// with the server-wide defaults laid over them.
TPLXSVCNetworkOptions MakeDefaultNetworkOptions(const TPLXServiceNetOptions& defaults);

// Applies one option item. `key` is compared without regard to ASCII case;
// `value` is UTF-8, already trimmed. Unknown keys are ignored; values that do
// not parse or lie out of range take the key's fallback. Raises
// EPLXNetworkOptionError for a "CharsetName" that `charsets` does not know.
void ApplyNetworkOption(TPLXSVCNetworkOptions& options, std::string_view key,
                        std::string_view value, const TPLXServiceNetOptions& defaults,
                        const TPLXCharsetCodeList& charsets);

// Applies an options text (UTF-8): items separated by ";", each "key=value" or
// a bare key, processed from left to right.
void ApplyNetworkOptionsText(TPLXSVCNetworkOptions& options, std::string_view text,
                             const TPLXServiceNetOptions& defaults,
                             const TPLXCharsetCodeList& charsets);

// The options that differ from the defaults as "Key=Value" items joined by
// "; ", in the fixed order the start-up log shows them; empty for a network
// with all defaults. `servCharsetName` is the server's charset name.
std::string NetworkOptionsText(const TPLXSVCNetworkOptions& options,
                               const TPLXServiceNetOptions& defaults,
                               std::string_view servCharsetName);

// Bits of the system managers: manager 1 is 1, manager 2 is 2, manager 3 is 4.
inline constexpr std::int32_t kPLXAllManagersMask = 7;

// The system managers a network really uses, given the managers online.
struct TPLXEffectiveManagers {
    std::int32_t em_Mask = 0;  // online managers the network accepts
    std::int32_t em_Count = 0; // number of bits in em_Mask
    TPLXSystemManagerMode em_Mode = smm_Standalone;
    bool em_SwitchedToStandalone = false; // the network wanted managers but has none
};

// "WARNING: no active managers for the net(room); switching net(room) manager
// mode to STANDALONE"
extern const std::string_view kPLXNoActiveManagersWarning;

// The effective managers of a network with `options` while the managers of
// `onlineMask` are online: a network that wants managers but has none of its
// own online works stand-alone.
TPLXEffectiveManagers ComputeEffectiveManagers(std::int32_t onlineMask,
                                               const TPLXSVCNetworkOptions& options);

} // namespace plx
