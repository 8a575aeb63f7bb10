// Printed forms of the command channel's list answers (see channel_printers.h).
#include "app/channel_printers.h"

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "command/command_common.h"
#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "foundation/log_text.h"
#include "protocol/tagged_fields.h"

namespace plx {

namespace {

// A listing line that does not parse; its text is what the tool prints.
class EListFormat : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One version-1 client record: the status byte and the tagged fields.
struct TClientRecord {
    // Built by ParseRecord from the first two hex digits of the record line. Bits 0-1 and bits 4-5
    // each hold 0..2, because ParseRecord refuses 3. Bit 7 marks the record's texts as UTF-8 (see
    // TBlockText::Record). Bits 2 and 3 show as L and M in the -p column.
    std::uint8_t Status = 0;
    // Indexed by the tag digit. A tag that does not occur leaves its slot empty, and a tag that
    // occurs twice keeps its last value. ClientLine reads slots 2..6 and 8, and slot 8 is also the
    // one PrintBlock compares with the header's third field.
    std::array<std::string, 10> Fields; // by tag digit
};

// One channel-listing line of a client.
struct TClientListing {
    // One of '0'..'3', as ParseListing checks; ProtoColumn uses it as an index into ".ANS".
    char Privilege = '0';
    std::string PeerName;
    std::string EMail;
    // The count field of the listing line must equal the number of slots here (3), so every slot
    // gets filled.
    std::array<std::string, 3> Answers;
    // Bits 0-1 pick one of ".NCD" in the -p column, and the other bits shown there each give one
    // letter.
    std::uint32_t ExtFlags = 0;
};

// For example, "8A" gives hi 8 and lo 10, so Status is 0x8A. Bits 0-1 are 2 ('g'), bits 4-5 are 0
// ('C'), bit 3 is set ('M') and bit 7 is set, so the texts are UTF-8. A line of exactly two digits
// gives a record with every field empty.
TClientRecord ParseRecord(const std::string& aLine) {
    if (aLine.size() < 2)
        throw EListFormat("Data is too short");
    TClientRecord r;
    const int hi = PLXHexDigitValue(aLine[0]);
    const int lo = PLXHexDigitValue(aLine[1]);
    if (hi < 0 || lo < 0)
        throw EListFormat("Invalid status");
    r.Status = static_cast<std::uint8_t>(hi * 16 + lo);
    // ProtoColumn uses these two bit pairs as indexes into three-letter strings, so the value 3 is
    // refused here rather than looked up there.
    if ((r.Status & 0x3) == 3 || ((r.Status >> 4) & 0x3) == 3)
        throw EListFormat("Invalid status");
    // Each field is a tag byte followed by a value that a second reader takes. The main reader
    // then jumps to where that second reader stopped, so the next tag is read right after the
    // value.
    TChannelFieldReader reader(std::string_view(aLine).substr(2));
    while (!reader.AtEnd()) {
        const char tag = reader.Rest().front();
        TChannelFieldReader value(reader.Rest().substr(1));
        const std::optional<std::string_view> field = value.ReadField();
        if (tag < '0' || tag > '9' || !field)
            throw EListFormat("Invalid TLV");
        // The tag was checked to be '0'..'9' above, so the index is 0..9.
        r.Fields[static_cast<std::size_t>(tag - '0')] = std::string(*field);
        reader = value;
    }
    return r;
}

// The order is: the privilege digit, the peer name, the e-mail, a count of answers, that many
// answer fields, and then the extension flags as a decimal number made from everything left on the
// line.
TClientListing ParseListing(const std::string& aLine) {
    if (aLine.empty() || aLine[0] < '0' || aLine[0] > '3')
        throw EListFormat("Invalid format client line");
    TClientListing l;
    l.Privilege = aLine[0];
    TChannelFieldReader reader(std::string_view(aLine).substr(1));
    const auto peer = reader.ReadField();
    const auto email = reader.ReadField();
    const auto managers = reader.ReadNumber();
    // A count other than 3 is refused even when that many fields follow, because Answers has
    // exactly three slots.
    if (!peer || !email || !managers || *managers != l.Answers.size())
        throw EListFormat("Invalid format client line");
    l.PeerName = std::string(*peer);
    l.EMail = std::string(*email);
    for (std::string& answer : l.Answers) {
        const auto field = reader.ReadField();
        if (!field)
            throw EListFormat("Invalid format client line");
        answer = std::string(*field);
    }
    // The whole unread rest goes to ChannelParseDecimal; whether it accepts it decides if the line
    // parses.
    const std::optional<std::uint32_t> flags = ChannelParseDecimal(reader.Rest());
    if (!flags)
        throw EListFormat("Invalid format client line");
    l.ExtFlags = *flags;
    return l;
}

// Decodes the texts of a block: UTF-8 records as they are, the others (and
// the e-mail, which is in the network's charset) through the block's charset.
class TBlockText {
public:
    // With an empty charset name, or a name the converter refuses, f_Ansi stays null and Ansi
    // passes bytes through unchanged.
    explicit TBlockText(const std::string& aCharsetName) {
        if (aCharsetName.empty())
            return;
        try {
            f_Ansi = std::make_unique<TAnsiUnicodeConverter>(SharedCharsetCodeList(), aCharsetName);
        } catch (const std::exception&) {
            f_Ansi.reset(); // an unknown charset: the bytes are shown as they are
        }
    }
    // The block's charset bytes are converted to Unicode and then to UTF-8. Without a converter
    // the input comes back as it is.
    std::string Ansi(const std::string& aBytes) const {
        return f_Ansi ? UnicodeToUtf8(f_Ansi->AnsiToUnicode(aBytes)) : aBytes;
    }
    // Status bit 7 means the field is already UTF-8 and is returned raw. Otherwise it goes through
    // the block's charset.
    std::string Record(const TClientRecord& aRecord, int aTag) const {
        const std::string& bytes = aRecord.Fields[static_cast<std::size_t>(aTag)];
        return (aRecord.Status & 0x80) != 0 ? bytes : Ansi(bytes);
    }

private:
    std::unique_ptr<TAnsiUnicodeConverter> f_Ansi;
};

// The five status letters and the ten extension letters of -p.
std::string ProtoColumn(const TClientRecord& aRecord, const TClientListing& aListing) {
    // The output is always 16 characters. For example, status 0x8A, privilege '2' and ExtFlags
    // 0x0D give "gCM.N/NUA.......": 'g', 'C', 'M', '.', 'N', then '/', 'N' for bits 0-1 = 1, U for
    // 0x8, A for 0x4, and seven dots.
    std::string out;
    out += "ang"[aRecord.Status & 0x3];
    out += "CGP"[(aRecord.Status >> 4) & 0x3];
    out += (aRecord.Status & 0x8) ? 'M' : '.';
    out += (aRecord.Status & 0x4) ? 'L' : '.';
    out += ".ANS"[aListing.Privilege - '0'];
    out += '/';
    out += ".NCD"[aListing.ExtFlags & 0x3];
    // The letters appear in this table's order, not in bit order: U (0x8) comes before A (0x4).
    constexpr std::array<std::pair<std::uint32_t, char>, 9> kFlags{{{0x8, 'U'},
                                                                    {0x4, 'A'},
                                                                    {0x10, 'S'},
                                                                    {0x40, 'Z'},
                                                                    {0x80, 'I'},
                                                                    {0x100, 'T'},
                                                                    {0x200, 'G'},
                                                                    {0x400, 'V'},
                                                                    {0x800, 'H'}}};
    for (const auto& [bit, letter] : kFlags)
        out += (aListing.ExtFlags & bit) ? letter : '.';
    return out;
}

// Empty answers are left out together with their index. For example, answers {"", "x", "y"} give
// "1=x,2=y", and three empty answers give an empty column.
std::string ManagersColumn(const TClientListing& aListing) {
    std::string out;
    for (std::size_t i = 0; i < aListing.Answers.size(); ++i) {
        if (aListing.Answers[i].empty())
            continue;
        if (!out.empty())
            out += ',';
        out += std::to_string(i) + "=" + aListing.Answers[i];
    }
    return out;
}

std::string ClientLine(const std::string& aNetwork, const TClientRecord& aRecord,
                       const TClientListing& aListing, const TBlockText& aText,
                       const TPLXCommandLineListFlags& aFlags, const std::string& aSep) {
    // The flat form puts the network name at the start of every line. The grouped form indents the
    // line under the "network:" header that PrintBlock's flush adds.
    std::string line = aFlags.clf_Flat ? aNetwork + aSep : std::string(4, ' ');
    // These are record field tags, printed in this order; each one is decoded through
    // TBlockText::Record.
    constexpr std::array<int, 5> kColumns{2, 6, 3, 4, 5};
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        if (i > 0)
            line += aSep;
        line += aText.Record(aRecord, kColumns[i]);
    }
    // The optional columns always follow in this order (e-mail, IP, ID, managers, protocol),
    // whatever order the flags had on the command line. The e-mail always goes through the block's
    // charset, even for a UTF-8 record.
    if (aFlags.clf_ShowEMail)
        line += aSep + aText.Ansi(aListing.EMail);
    if (aFlags.clf_ShowIp)
        line += aSep + aListing.PeerName;
    // The ID is printed as its raw bytes, without charset decoding.
    if (aFlags.clf_ShowId)
        line += aSep + aRecord.Fields[8];
    if (aFlags.clf_ShowManagerIds)
        line += aSep + ManagersColumn(aListing);
    if (aFlags.clf_ShowProto)
        line += aSep + ProtoColumn(aRecord, aListing);
    return line;
}

// Prints the block that starts at aPos and moves aPos past it.
void PrintBlock(const std::vector<std::string>& aLines, std::size_t& aPos,
                const TPLXCommandLineListFlags& aFlags, const std::string& aSep,
                std::vector<std::string>& aOut) {
    // A block is laid out as: the header line (name, charset, third field), the count line, then
    // count record lines, then count listing lines. Record i pairs with listing i.
    if (aPos + 2 > aLines.size())
        throw EListFormat("Data is too short");
    TChannelFieldReader header(aLines[aPos]);
    const auto name = header.ReadField();
    const auto charset = header.ReadField();
    const auto parrot = header.ReadField();
    if (!name || !charset || !parrot)
        throw EListFormat("Invalid TLV");
    const std::optional<std::uint32_t> count = ChannelParseDecimal(aLines[aPos + 1]);
    if (!count)
        throw EListFormat("Invalid format client line");
    const std::size_t records = aPos + 2;
    // For example, aPos 0 and a count of 2 put the records at 2 and 3, the listings at 4 and 5,
    // and the next block at 6. A count that would run past the end stops the whole listing with
    // "Data is too short".
    const std::size_t listings = records + *count;
    if (listings + *count > aLines.size())
        throw EListFormat("Data is too short");
    aPos = listings + *count;
    const std::string network(*name);
    const TBlockText text{std::string(*charset)};
    std::vector<std::string> clients;
    // The clients before a line that does not parse are still printed.
    // Names and fields are the clients' own bytes: a control byte among them
    // must not reach the operator's terminal as such.
    auto flush = [&] {
        // A block with no clients to show prints nothing unless -t was given. In flat form no
        // header line is printed, because each client line already carries the name.
        if (clients.empty() && !aFlags.clf_Empty)
            return;
        if (!aFlags.clf_Flat)
            aOut.push_back(PLXLogEscape(network + ":"));
        for (const std::string& line : clients)
            aOut.push_back(PLXLogEscape(line));
    };
    try {
        for (std::size_t i = 0; i < *count; ++i) {
            const TClientRecord record = ParseRecord(aLines[records + i]);
            const TClientListing listing = ParseListing(aLines[listings + i]);
            // A non-empty third header field hides the client whose ID field equals it. Both of
            // its lines have already been parsed at this point, so a bad line still stops the
            // block.
            if (!parrot->empty() && record.Fields[8] == *parrot)
                continue;
            clients.push_back(ClientLine(network, record, listing, text, aFlags, aSep));
        }
    } catch (const EListFormat&) {
        flush();
        throw;
    }
    flush();
}

} // namespace

// The thread number is the line's position, counted from 0.
std::vector<std::string> ThreadsPrintLines(const std::vector<std::string>& aLines) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < aLines.size(); ++i)
        out.push_back("Working thread #" + std::to_string(i) + ": " + aLines[i] + " connection(s)");
    return out;
}

// Blocks are read one after another until every line has been used. The first EListFormat ends the
// loop with its text in Error, while Lines keeps everything printed before it, including the
// clients of the block that failed. Empty input gives no lines and no error.
TPLXClientListPrint ClientListPrintLines(const std::vector<std::string>& aLines,
                                         const TPLXCommandLineListFlags& aFlags,
                                         const std::string& aDelimiter) {
    TPLXClientListPrint print;
    std::size_t pos = 0;
    try {
        while (pos < aLines.size())
            PrintBlock(aLines, pos, aFlags, aDelimiter, print.Lines);
    } catch (const EListFormat& e) {
        print.Error = e.what();
    }
    return print;
}

} // namespace plx
