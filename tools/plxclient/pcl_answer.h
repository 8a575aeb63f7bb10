// The server's handshake answer as the client reads it: a line with the
// decimal version number, then a line of tagged elements, each ending in
// CR LF (a bare LF is accepted too).
//
// Pure data and functions; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pcl_wire.h"

namespace plx {

// How a login ended, by the access word of the answer.
enum TPLXLoginVerdict {
    plv_Accepted, // "OK", "ADMIN", "NETOWNER", "OWNER"
    plv_Wrong,    // "WRONG"
    plv_Block,    // "BLOCK"
    plv_Dupl,     // "DUPL"
    plv_Error,    // "ERROR"
    plv_Unknown,  // any other word, or none
};

struct TPLXHandshakeAnswer {
    std::string VersionLine;     // the first line as sent
    TPLXTaggedElements Elements; // every element of the second line
    std::string AccessLevel;     // "AL"
    TPLXLoginVerdict Verdict = plv_Unknown;
    std::string ClientId;       // "ID"
    std::string Network;        // "NT"
    std::string KeepAliveProof; // "KP", present for old client versions
};

enum class TPLXAnswerRead { ar_Complete, ar_NeedMore, ar_Bad };

// Reads the answer from the start of aBytes. On ar_Complete aConsumed is the
// number of bytes it took (what follows belongs to the binary stream); on
// ar_Bad aError says why. Lines longer than 8192 bytes are bad.
TPLXAnswerRead PLXReadHandshakeAnswer(std::string_view aBytes, TPLXHandshakeAnswer& aAnswer,
                                      std::size_t& aConsumed, std::string& aError);

TPLXLoginVerdict PLXVerdictOfAccessWord(std::string_view aWord);

} // namespace plx
