// Tagged elements and hex-length fields of client texts.
//
// Clients speak in tagged elements: "<" NAME ">" VALUE "</" NAME ">", with
// optional tabs and spaces between elements and no escaping (a value runs up
// to the first closing tag of its own name, so it may contain "<"). The
// connect string, the handshake answer and the client commands with
// parameters all use them. Inside some values, texts are prefixed with a
// length in hexadecimal digits in the form of a definite BER length: two
// digits give a byte L; L up to 128 is the length itself, L from 129 up says
// that L - 128 more bytes, each two hex digits, give the length, most
// significant first.
//
// Everything here is a pure function or a value object: callable from any
// thread; a TPLXTaggedFields belongs to whoever made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"

namespace plx {

// Outcome of reading a text of tagged elements.
enum TPLXTaggedFieldsResult : std::uint8_t {
    tfr_OK = 0,
    tfr_NoFields = 1,       // only blanks: not a single element
    tfr_FormatError = 2,    // no "<", a closing tag first, a blank in a name, no closing tag
    tfr_WrongCharacter = 3, // a byte below 9 or from 10 to 31
};

// How many elements are read at most by default; the rest of a text is not read.
inline constexpr std::size_t kPLXTaggedFieldsMaxElements = 64;
// The shortest element: "<" + one name byte + ">" + "</" + name + ">".
inline constexpr std::size_t kPLXTaggedElementMinLength = 7;

// True for the bytes no client text may contain: below 9 and from 10 to 31.
// Tab (9) and every byte from 32 up are allowed.
inline bool PLXIsWrongTextByte(unsigned char aByte) {
    return aByte < 9 || (aByte >= 10 && aByte < 32);
}

// True when any byte of the text is a wrong one.
bool PLXHasWrongTextBytes(std::string_view aText);

// The text without leading and trailing bytes 0 to 32.
std::string_view PLXTrimControlAndBlanks(std::string_view aText);

// The elements of one client text.
//
// Parse reads the elements in order; a field is looked up by exact,
// case-sensitive name and the first element of that name counts. Values are
// kept as received; Find gives them trimmed of bytes 0 to 32 at both ends,
// FindRaw as received. Views stay valid until the next Parse or the object's
// end.
class TPLXTaggedFields {
public:
    struct TElement {
        std::string Name;
        std::string RawValue;
    };

    // Reads aText. Every byte of the whole text is checked for wrong
    // characters first; then at most aMaxElements elements are read and
    // anything after them is ignored. On a failure the elements read so far
    // are dropped.
    TPLXTaggedFieldsResult Parse(std::string_view aText,
                                 std::size_t aMaxElements = kPLXTaggedFieldsMaxElements);

    // The trimmed value of the first element named aName, if there is one.
    std::optional<std::string_view> Find(std::string_view aName) const;
    // The untrimmed value of the first element named aName.
    std::optional<std::string_view> FindRaw(std::string_view aName) const;
    bool Has(std::string_view aName) const { return FindElement(aName) != nullptr; }

    std::size_t Count() const { return f_Elements.size(); }
    const std::vector<TElement>& Elements() const { return f_Elements; }

private:
    const TElement* FindElement(std::string_view aName) const;
    TPLXTaggedFieldsResult ReadElements(std::string_view aText, std::size_t aMaxElements);

    std::vector<TElement> f_Elements;
};

// Appends "<" aTag ">" aValue "</" aTag ">" to rOut.
void PLXAppendTaggedElement(std::string& rOut, std::string_view aTag, std::string_view aValue);

// The largest number of length bytes a hex length may announce ("84"): a
// length is a 32-bit number.
inline constexpr std::uint32_t kPLXHexLengthMaxBytes = 4;

// Reads a hex length at rPos (digits in upper or lower case) and moves rPos
// past it. False, with rPos unchanged, when fewer than two digits remain, a
// character is not a hex digit, the length announces more than four length
// bytes or its length bytes run past the end of the text.
bool PLXReadHexLength(std::string_view aText, std::size_t& rPos, std::uint32_t& rLength);

// Outcome of reading a hex length from a text that may still grow (a stream).
enum class TPLXHexLengthRead : std::uint8_t {
    hlr_Ok,       // read; the position moved past it
    hlr_NeedMore, // the text ends inside the length: more bytes may complete it
    hlr_Bad,      // a character is not a hex digit, or more than four length bytes
};

// PLXReadHexLength telling a text cut short from a wrong one; rPos moves only
// on hlr_Ok.
TPLXHexLengthRead PLXTryReadHexLength(std::string_view aText, std::size_t& rPos,
                                      std::uint32_t& rLength);

// Reads a hex length and the bytes it counts, moving rPos past both. False,
// with rPos unchanged, when the length cannot be read or counts more bytes
// than remain in the text.
bool PLXReadHexLengthField(std::string_view aText, std::size_t& rPos, std::string_view& rValue);

// Writes a length in upper-case hex: below 128 as two digits, otherwise "81"
// to "84" followed by the fewest length bytes that hold it.
std::string PLXHexLength(std::uint32_t aLength);

// What the log shows in place of a password.
inline constexpr std::string_view kPLXLogPasswordMask = "*****";

// A text of tagged elements as the log may show it: the value of every "PW"
// element and the password sub-field (code "1") of every "U8TF" part replaced
// by kPLXLogPasswordMask. Every line that logs a connect string, a
// registration or login line sent to a system manager or any other tagged
// text that may carry a password builds its text with this function; a line
// about a bare password (a manager's new password) writes the mask itself.
// Where a UTF-8 part cannot be read to its end, the unread rest is masked,
// since the password may lie in it. An element without its closing tag is
// masked to the end of the text.
std::string PLXLogMaskPasswords(std::string_view aText);

// PLXLogMaskPasswords, then PLXLogEscape: a tagged text from outside ready
// to be put into a log line.
std::string PLXLogTaggedText(std::string_view aText);

} // namespace plx
