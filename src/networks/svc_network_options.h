// The option records of networks: the server-wide defaults every network
// starts from, the parrot settings and the options of one network, each with
// its built-in defaults.
//
// Plain records, copied by value; no thread ownership of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/svc_config_enums.h"
#include "net/svc_globals.h"
#include "platform/clock.h"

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

} // namespace plx
