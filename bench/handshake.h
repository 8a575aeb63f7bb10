// The text of a client's handshake as the benchmarks' load generators
// write and read it: tagged elements "<TAG>value</TAG>" of connect strings
// and answers, the answer's tagged line and its access level.
//
// Free functions without state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace plx::bench {

// The value of the first tagged element "<aTag>value</aTag>" in aText; empty
// when there is none.
std::string_view TagValue(std::string_view aText, std::string_view aTag);

// Appends "<aTag>aValue</aTag>" to aOut.
void AddTag(std::string& aOut, std::string_view aTag, std::string_view aValue);

// "CT:" and the connect string of a PC client that asks for no client list
// (CEF 1): VX 2014004, EA "<aWho>@<aDomain>.bench.invalid", PW "bench", ON
// "<aWho> Bench", BC "PC Only", CT "Loopback", NN "Benchland", NT aNetwork;
// ends with CR LF.
std::string NoListConnectString(std::string_view aWho, std::string_view aDomain,
                                std::string_view aNetwork);

// True for the access levels of a client that was let in.
bool IsPositiveAccessLevel(std::string_view aLevel);

// The answer is a version line and then the tagged line (the one with an
// access level), each ending in LF. aAnswer holds the bytes read so far.
// When the tagged line is complete: true, aLine is that line and aRest the
// bytes after it (already the working stream), and aAnswer is emptied.
bool TakeAnswerLine(std::string& aAnswer, std::string& aLine, std::string& aRest);

} // namespace plx::bench
