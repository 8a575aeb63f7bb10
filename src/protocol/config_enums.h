// Enumerations of the server configuration that other subsystems share: the
// system-manager mode, the listener IP versions and the proxy type of a
// manager link, with their value words and printed names.
//
// Pure functions over constant tables; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace plx {

// How a network (or the whole server) uses the external system managers.
enum TPLXSystemManagerMode : std::uint8_t {
    smm_Standalone = 0,
    smm_Notify = 1,
    smm_Light = 2,
    smm_PLX = 3,
};

// Which address families a listening port binds.
enum TSynapseListenerIPVersions : std::uint8_t {
    ipver_46 = 0,
    ipver_4 = 1,
    ipver_6 = 2,
};

// How a system-manager link reaches its manager.
enum TPLXProxyType : std::uint8_t {
    ppt_None = 0,
    ppt_System = 1,
    ppt_HTTP = 2,
    ppt_SOCKS4 = 3,
    ppt_SOCKS5 = 4,
};

// "STANDALONE", "NOTIFY", "LIGHT" or "PLX".
std::string_view SystemManagerModeName(TPLXSystemManagerMode mode);

// Parses a manager-mode word, trimmed and in any ASCII case: "STANDALONE" or
// "S", "NOTIFY" or "N", "LIGHT" or "L", "PLX" or "P", or a decimal 0..3.
bool TryParseSystemManagerMode(std::string_view text, TPLXSystemManagerMode& mode);

// The accepted manager-mode words, for error messages.
inline constexpr std::string_view kPLXManagerModeWordsText =
    "STANDALONE (S), NOTIFY (N), LIGHT (L), PLX (P) or 0..3";

// "46", "4" or "6".
std::string_view IPVersionName(TSynapseListenerIPVersions ver);

// Parses an IP-version word, trimmed: "46" or "64", "4", "6".
bool TryParseIPVersion(std::string_view text, TSynapseListenerIPVersions& ver);

// "NONE", "SYSTEM", "HTTP", "SOCKS4" or "SOCKS5".
std::string_view ProxyTypeName(TPLXProxyType type);

// Parses a proxy-type word, trimmed and in any ASCII case: "N", "NO", "NOT",
// "NON", "NONE"; "S", "SY", "SYS", "SYST", "SYSTEM"; "H", "HT", "HTTP";
// "SOCKS4", "S4"; "SOCKS5", "S5".
bool TryParseProxyType(std::string_view text, TPLXProxyType& type);

} // namespace plx
