// Printed forms of list answers: worker threads and client listings with
// the columns of the list flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/channel_printers.h"
#include "command/command_common.h"

namespace plx {
namespace {

// F encodes one field as ChannelField does, so records and listings are built from the printer's
// own field form.
std::string F(std::string_view aBytes) {
    return ChannelField(aBytes);
}

// A version-1 record of a UTF-8 client (bit 7 of the status).
std::string Record(const char* aStatusHex, std::string_view aCall, std::string_view aId) {
    // The fields carry one-digit tags out of display order, so the printer must place them by tag:
    // the default print is call;city;band;desc;country.
    return std::string(aStatusHex) + "5" + F("DE") + "6" + F("Berlin") + "3" + F("2m") + "2" +
           F(aCall) + "8" + F(aId) + "4" + F("desc");
}

// The fields after "03" are three, with aManager1 in the middle; the flags end the line in
// decimal.
std::string Listing(char aPrivilege, std::string_view aPeer, std::string_view aEmail,
                    std::string_view aManager1, std::uint32_t aFlags) {
    return std::string(1, aPrivilege) + F(aPeer) + F(aEmail) + "03" + F("") + F(aManager1) + F("") +
           std::to_string(aFlags);
}

// A block is a header (network name, an empty field, the parrot ID), the client count, then all
// records, then all listings, in the same client order, not interleaved.
std::vector<std::string> Block(std::string_view aNet, std::string_view aParrot,
                               const std::vector<std::pair<std::string, std::string>>& aClients) {
    std::vector<std::string> lines{F(aNet) + F("") + F(aParrot), std::to_string(aClients.size())};
    for (const auto& c : aClients)
        lines.push_back(c.first);
    for (const auto& c : aClients)
        lines.push_back(c.second);
    return lines;
}

// One input value per worker thread, numbered from 0 in input order.
TEST(ThreadsPrint, OneLinePerWorker) {
    EXPECT_EQ(ThreadsPrintLines({"5", "1"}),
              (std::vector<std::string>{"Working thread #0: 5 connection(s)",
                                        "Working thread #1: 1 connection(s)"}));
}

// With no flags the network name becomes a header line with a colon, and each client follows
// indented by four spaces, its columns joined by the separator.
TEST(ClientListPrint, DefaultColumnsUnderTheNetworkName) {
    const auto lines = Block(
        "Test", "",
        {{Record("80", "DL1ABC Anna", "ID1"), Listing('0', "127.0.0.1:5000", "a@b.c", "", 0)}});
    const TPLXClientListPrint print = ClientListPrintLines(lines, {}, ";");
    EXPECT_EQ(print.Error, "");
    EXPECT_EQ(print.Lines,
              (std::vector<std::string>{"Test:", "    DL1ABC Anna;Berlin;2m;desc;DE"}));
}

// clf_Flat moves the network name into each client line as the first column; the client whose ID
// equals the block's parrot ID is left out.
TEST(ClientListPrint, FullColumnsFlatAndTheParrotLeftOut) {
    const auto lines = Block(
        "Net01", "PARROT",
        {{Record("9A", "K1X", "ID2"), Listing('1', "[::1]:7", "x@y.z", "yes", 0x8 | 0x2 | 0x800)},
         {Record("80", "Parrot", "PARROT"), Listing('0', "", "", "", 0)}});
    TPLXCommandLineListFlags flags;
    flags.clf_ShowId = flags.clf_ShowIp = flags.clf_ShowEMail = flags.clf_ShowProto =
        flags.clf_ShowManagerIds = flags.clf_Flat = true;
    const TPLXClientListPrint print = ClientListPrintLines(lines, flags, "|");
    EXPECT_EQ(print.Error, "");
    // Status 0x9A: UTF-8, type G (bits 4-5 = 1), muted, may talk, status g.
    EXPECT_EQ(print.Lines,
              (std::vector<std::string>{
                  "Net01|K1X|Berlin|2m|desc|DE|x@y.z|[::1]:7|ID2|1=yes|gGM.A/CU.......H"}));
}

// The ESC byte is printed as \x1B in upper-case hex, while the printable bytes around it are kept.
TEST(ClientListPrint, ControlBytesOfClientFieldsAreShownEscaped) {
    const auto lines = Block(
        "Test", "",
        {{Record("80", "Evil\x1b[2J", "ID1"), Listing('0', "127.0.0.1:5000", "a@b.c", "", 0)}});
    const TPLXClientListPrint print = ClientListPrintLines(lines, {}, ";");
    ASSERT_EQ(print.Lines.size(), 2u);
    EXPECT_EQ(print.Lines[1], "    Evil\\x1B[2J;Berlin;2m;desc;DE");
}

// A block with no clients prints nothing unless clf_Empty is set, which prints just the header.
TEST(ClientListPrint, EmptyNetworksOnlyWithTheEmptyOption) {
    const auto lines = Block("Empty", "", {});
    EXPECT_TRUE(ClientListPrintLines(lines, {}, ";").Lines.empty());
    TPLXCommandLineListFlags flags;
    flags.clf_Empty = true;
    EXPECT_EQ(ClientListPrintLines(lines, flags, ";").Lines, std::vector<std::string>{"Empty:"});
}

// Each case checks only the error text; the name of a failing case is printed with the mismatch.
TEST(ClientListPrint, AMalformedLineStopsTheListing) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Lines;
        const char* Error;
    };
    const std::string good = Record("80", "A", "ID1");
    const std::string listing = Listing('0', "p", "e", "", 0);
    const TCase cases[] = {
        {"count past the end", {F("N") + F("") + F(""), "2", good, listing}, "Data is too short"},
        {"status bits 0-1 are 3", Block("N", "", {{Record("83", "A", "I"), listing}}),
         "Invalid status"},
        {"type bits are 3", Block("N", "", {{Record("B0", "A", "I"), listing}}), "Invalid status"},
        {"broken field", Block("N", "", {{"805" + std::string("09DE"), listing}}), "Invalid TLV"},
        {"bad listing line", Block("N", "", {{good, "7xyz"}}), "Invalid format client line"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ClientListPrintLines(c.Lines, {}, ";").Error, c.Error) << c.Name;
}

// The second client's status is invalid, yet the header and the first client already printed stay
// in Lines next to the error.
TEST(ClientListPrint, ClientsBeforeABadLineArePrinted) {
    const auto lines = Block("N", "",
                             {{Record("80", "A", "I1"), Listing('0', "p", "e", "", 0)},
                              {Record("83", "B", "I2"), Listing('0', "p", "e", "", 0)}});
    const TPLXClientListPrint print = ClientListPrintLines(lines, {}, ";");
    EXPECT_EQ(print.Error, "Invalid status");
    EXPECT_EQ(print.Lines, (std::vector<std::string>{"N:", "    A;Berlin;2m;desc;DE"}));
}

} // namespace
} // namespace plx
