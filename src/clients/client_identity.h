// The client's identity: what its connect string says about it.
//
// A plain value record. The handshake fills it once (from the checked connect
// string) on the serving worker's thread before the client is handed to a
// network; from then on everybody reads it through the context's Identity()
// and nobody changes it. A context that never goes through a handshake (the
// parrot, a test fixture) fills it itself before the context is shared.
//
// The texts (TPLXClientTexts) are the connect string's, in the forms the
// clients and the managers use.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/connect_string.h"
#include "protocol/server_enums.h"

namespace plx {

// The value a context reports as its own version at creation.
inline constexpr std::int32_t kPLXActLikeServerVersion = 2014004;

struct TPLXClientIdentity : TPLXClientTexts {
    TPLXClientType ClientType = clt_PC;
    std::int32_t CliVersion = 0;
    std::int32_t LastClientVersion = kPLXActLikeServerVersion;
    // What the client asked for: protocol variants and extensions.
    std::uint32_t ProtocolFlags = 0;
    std::uint32_t RequestExtFlags = 0;
    // The client sent the UTF-8 part of the connect string.
    bool CliUtf8 = false;

    std::string CliHashA; // client ID

    // The key the system managers know the client by: callsign + " " +
    // e-mail, ANSI and UTF-8 (empty without UTF-8).
    std::string ManagerUKeyANSI, ManagerUKeyUTF8;
};

// The identity the connect-string check decided.
TPLXClientIdentity PLXClientIdentityOf(const TPLXConnectStrResult& aResult);

// A text of the identity as UTF-8 for display: the UTF-8 part of the connect
// string when the client sent one (aUcs2), else the 8-bit part (aA2).
std::string PLXIdentityTextUtf8(const std::u16string& aUcs2, const std::u16string& aA2);
// The callsign and operator name as UTF-8 for display.
std::string PLXIdentityCallsignUtf8(const TPLXClientIdentity& aIdentity);

} // namespace plx
