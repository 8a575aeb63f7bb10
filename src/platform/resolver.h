// Host-name resolution and the IDNA (Punycode) form of host names.
//
// Pure functions, callable from any thread. Resolution blocks for as long as
// the system resolver takes; callers that must stay responsive keep it out of
// their hot paths (the manager links resolve once per connect).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plx {

// Numeric addresses of aHost for TCP, IPv4 first when aPreferIPv4, else IPv6
// first. Returns 0 and fills rAddresses, or a non-zero code with rErrorText
// set to the resolver's description.
int plxResolveTcpHost(std::string_view aHost, bool aPreferIPv4,
                      std::vector<std::string>& rAddresses, std::string& rErrorText);

// The ASCII form of a UTF-8 host name: every label with non-ASCII characters
// becomes "xn--" and its Punycode. A name that cannot be converted is
// returned as it was.
std::string plxHostToAscii(std::string_view aHostUTF8);

} // namespace plx
