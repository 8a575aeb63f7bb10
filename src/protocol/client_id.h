// Client IDs and the EPLXError exception family.
//
// A client ID is 24 characters of the ID alphabet
// "A..Z a..z 0..9 [ ] =": the first 22 characters of the base64 form (with
// "[" and "]" in place of "+" and "/") of the MD5 digest of the client's
// e-mail bytes, followed by two check characters computed from those 22 with
// a CRC-16. The check lets a mistyped ID be refused before any lookup.
// Every function here is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plx {

// Length of a client ID and of its body (the part the check is computed from).
inline constexpr std::size_t kClientIdLength = 24;
inline constexpr std::size_t kClientIdBodyLength = 22;

// Base of the errors raised by the checked object references.
class EPLXError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EPLXErrorNullClientContext : public EPLXError {
public:
    EPLXErrorNullClientContext() : EPLXError("Null client context") {}
};

class EPLXErrorNullNetwork : public EPLXError {
public:
    EPLXErrorNullNetwork() : EPLXError("Null network") {}
};

class EPLXErrorWrongTypeClientContext : public EPLXError {
public:
    EPLXErrorWrongTypeClientContext() : EPLXError("Wrong type client context") {}
};

class EPLXErrorWrongTypeNetwork : public EPLXError {
public:
    EPLXErrorWrongTypeNetwork() : EPLXError("Wrong type network") {}
};

// The 24-character client ID of the e-mail bytes, taken exactly as given.
std::string MakeClientIdFromEMail(std::string_view email);

// The first 22 bytes of `source` followed by their two check characters.
// Raises std::runtime_error("Invalid source id length") when `source` is
// shorter than 22 bytes.
std::string AddClientIdCheck(std::string_view source);

// True only for exactly 24 bytes whose first 22 are characters of the
// alphabet without "=" and whose last two equal their check characters.
bool IsValidClientId(std::string_view id);
bool IsValidClientId(const char* data, std::size_t length);

// Repairs an ID read from a data file: a 22-byte body gets its check
// characters, a 24-byte form ending in "==" has them replaced (the body must
// consist of alphabet characters without "="); `changed` is set when `id`
// was rewritten. Returns true when `id` is (now) a valid ID; otherwise `id`
// is left as it was and false is returned.
bool NormalizeClientId(std::string& id, bool& changed);

} // namespace plx
