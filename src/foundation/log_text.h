// Text from outside made safe for one log line.
//
// Log lines carry bytes that clients, managers and operators chose: refused
// commands, the first bytes of a foreign protocol, connect strings,
// callsigns, descriptions. Written as they are, a control byte could move the
// console's cursor, change its colours or end the line early, and a byte
// that is not UTF-8 would reach the console charset conversion. Every such
// text goes through PLXLogEscape before it is put into a line; the runner
// applies it once more to each whole line as it writes it.
//
// Pure functions: callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/text.h"

namespace plx {

// The text with every control character (bytes below 0x20, 0x7F, and the C1
// controls U+0080..U+009F) and every byte that is not part of a valid UTF-8
// sequence written as "\xNN" (two upper-case hex digits per byte). Valid
// UTF-8 otherwise stays as it is, so the result is valid UTF-8 and holds no
// control character. Escaping an escaped text changes nothing.
std::string PLXLogEscape(std::string_view aBytes);

} // namespace plx
