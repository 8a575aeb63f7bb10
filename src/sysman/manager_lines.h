// The lines a manager link writes and reads, as pure functions: the login
// line, the login answer, the registration and unregistration lines, the
// reading of a registration answer, and the UTF-8 part of a registration.
//
// Callable from any thread; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx {

// What the login line carries.
struct TPLXSysManLogin {
    std::int32_t ServerVersion = 0;
    std::string PresentServerAddr; // UTF-8; written in its ASCII (Punycode) form
    std::string PresentServerPort;
    std::string AuthEMail;
    std::string AuthPassword;
};

// "SC:" <VX> <SN> <PT> <OW> <PW>, without the line end.
std::string PLXSysManLoginLine(const TPLXSysManLogin& aLogin);

// Outcome of reading the manager's answer to the login line.
struct TPLXSysManLoginAnswer {
    bool Valid = false;    // the line held tagged elements with a decimal "AL"
    std::int32_t Code = 0; // the "AL" value when Valid
};
// A login answer is read up to this many elements; anything after them is
// not read (and so not checked).
inline constexpr std::size_t kPLXSysManLoginAnswerMaxElements = 16;
TPLXSysManLoginAnswer PLXSysManParseLoginAnswer(std::string_view aLine);

// The text logged for a non-zero login answer code: "manager returned code
// [" code "]: " and its meaning, or "manager returned code " and the number
// for an unknown code. aPresentAddr/aPresentPort complete the -5 text.
std::string PLXSysManLoginCodeText(std::int32_t aCode, std::string_view aPresentAddr,
                                   std::string_view aPresentPort);

// The code a registration answer gives the network: 2 ERROR, 3 WRONG,
// 4 BLOCK, 5 DUPL, 1 for any other line (an approval).
std::int32_t PLXSysManAnswerCode(std::string_view aLine);

// The approval's manager ID: the "ID" element of the answer line, or empty.
std::string PLXSysManAnswerId(std::string_view aLine);

// Registration line without the line end: the client's 8-bit connect string,
// then <NTU> (when aUnicode), then <IP> (127.0.0.1 when aSubstituteSource),
// then the UTF-8 part (when aUnicode and the client sent one).
std::string PLXSysManRegisterLine(std::string_view aConnectStrA, std::string_view aNetNameUTF8,
                                  std::string_view aPeerAddress, std::string_view aUtf8Part,
                                  bool aUnicode, bool aSubstituteSource);

// "CD:" <ID> <NT> [<NTU>], without the line end.
std::string PLXSysManUnregisterLine(std::string_view aManagerId, std::string_view aNetNameA,
                                    std::string_view aNetNameUTF8, bool aUnicode);

// The client fields of a UTF-8 registration part, all UTF-8.
struct TPLXSysManUtf8Fields {
    int ClientType = 0;
    std::string EMail, Password, CallsignOpname, BandChannel, Description, Country, City, Network;
};
// "<U8TF>" + the client type digit + code/hex-length/text fields + "</U8TF>".
std::string PLXSysManUtf8Part(const TPLXSysManUtf8Fields& aFields);

// True when the line reads as tagged elements.
bool PLXSysManIsTagged(std::string_view aLine);

} // namespace plx
