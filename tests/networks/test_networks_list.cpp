// Tests of the networks list: the file format, the fallback set, the name
// lists, the look-ups, the read errors, ownership of the network objects and
// the distribution of the online managers.
#include "networks/networks_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"
#include "support/temp_dir.h"

namespace plx {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Service-wide defaults for every read in these tests. Names are converted to this charset when a
// network gives no CharsetName of its own, which is what the duplicate case in the error test
// relies on.
TPLXServiceNetOptions Defaults() {
    TPLXServiceNetOptions d;
    d.sno_CharsetName = "WINDOWS-1252";
    return d;
}

// A stand-in network that records its life in a shared journal.
struct TFakeNetwork {
    // Logs "create <name>" so tests can check the order of creation and that each creation is
    // matched by a free. Index is the network's position in file order, and the info handler is
    // whatever the list's factory hands in.
    TFakeNetwork(std::vector<std::string>& journal, const TPLXServNetworkRec& rec, int index,
                 TPLXNetworksListCore::TTextEvent info)
        : Journal(journal), Name(UnicodeToUtf8(rec.NetworkNameUCS2)), Index(index),
          OnNetInfo(std::move(info)) {
        Journal.push_back("create " + Name);
    }
    // Logs "free <name>", so tests can see exactly when the list deletes its network objects.
    ~TFakeNetwork() { Journal.push_back("free " + Name); }

    // Refers to the fixture's Journal. Because List is declared after Journal, List is destroyed
    // first, so every fake network can still write its "free" entry.
    std::vector<std::string>& Journal;
    std::string Name;
    int Index;
    TPLXNetworksListCore::TTextEvent OnNetInfo;
    // Filled in only by the managers callback given to the list, so tests read what the list last
    // distributed through FindNetwork.
    TPLXEffectiveManagers Managers;
};

using TFakeList = TPLXNetworksListOf<TFakeNetwork>;

class NetworksListTest : public testing::Test {
protected:
    // The list gets the shared charset list, a factory that builds one fake network per file
    // entry, and a callback that stores each network's effective managers.
    NetworksListTest()
        : List(
              SharedCharsetCodeList(),
              [this](TFakeList& list, const TPLXServNetworkRec& rec, int index) {
                  if (UnicodeToUtf8(rec.NetworkNameUCS2) == "Refused")
                      throw std::runtime_error("cannot create");
                  // The deleter is passed explicitly, so the list frees fake networks through it
                  // rather than through a default delete of its own.
                  return TFakeList::TNetworkPtr(
                      new TFakeNetwork(Journal, rec, index,
                                       list.NetInfoHandler(rec.NetworkNameUCS2)),
                      [](TFakeNetwork* n) { delete n; });
              },
              [](TFakeNetwork& n, const TPLXEffectiveManagers& em) { n.Managers = em; }) {
        // Both handlers collect their texts, letting tests compare the exact messages, including
        // the quoted network-name prefixes.
        List.OnNetListInfo = [this](std::string_view t) { Info.emplace_back(t); };
        List.OnNetListError = [this](std::string_view t) { Errors.emplace_back(t); };
    }

    // Each call overwrites the same networks.cfg and rereads it into the same list, replacing
    // whatever an earlier call loaded.
    void Read(std::string_view content) {
        Dir.WriteFile("networks.cfg", content);
        List.ReadListFromFile(Defaults(), Dir.File("networks.cfg"));
    }

    // The error text of a read that must fail.
    std::string ReadError(std::string_view content) {
        try {
            Read(content);
        } catch (const EPLXNetworksListError& e) {
            return e.what();
        }
        // Returns an empty string after recording the failure, so the caller's HasSubstr checks
        // fail as well instead of passing by accident.
        ADD_FAILURE() << "the read did not fail";
        return {};
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (int i = 0; i < List.Count(); ++i)
            names.push_back(List.EntryOriginal(i).NameUTF8);
        return names;
    }

    test::TTempDir Dir;
    std::vector<std::string> Journal;
    std::vector<std::string> Info;
    std::vector<std::string> Errors;
    TFakeList List;
};

// --- File format --------------------------------------------------------------

TEST_F(NetworksListTest, LinesCommentsAndFields) {
    // Traced line by line. The three bytes before "First" at the start of the file are dropped,
    // and the trailing CR is stripped. The "#" and ";" lines, the empty line and the
    // whitespace-only line are skipped. "   |MaxClients=3" has an empty name, so it yields no
    // network. "  Second  " is trimmed, its options are split at ";", and the field after the
    // second "|" is ignored. The same three bytes before "Third" are kept, because they do not
    // start the file.
    Read("\xEF\xBB\xBF"
         "First|MaxClients=50\r\n"
         "# comment\n"
         "; comment|too\n"
         "\n"
         "   \t  \r\n"
         "   |MaxClients=3\n"
         "  Second  |  ShortFrames=No ; ParrotEnable=Yes |ignored=1\n"
         "\xEF\xBB\xBF"
         "Third");
    EXPECT_THAT(Names(), ElementsAre("First", "Second", "\xEF\xBB\xBFThird"));
    EXPECT_EQ(List.EntryOriginal(0).Rec.NetworkOptions.no_NetMaxClients, 50);
    const TPLXSVCNetworkOptions& second = List.EntryOriginal(1).Rec.NetworkOptions;
    EXPECT_FALSE(second.no_ShortFrames);
    EXPECT_TRUE(second.no_Parrot.ParrotEnable);
    EXPECT_THAT(Journal, ElementsAre("create First", "create Second", "create \xEF\xBB\xBFThird"));
    // The index the factory receives equals the entry's position in file order.
    EXPECT_EQ(List.GetNetworkOriginal(2)->Index, 2);
}

TEST_F(NetworksListTest, NameIsCutToThirtyTwoCharacters) {
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
    // The first line has 40 ASCII characters. The second has one two-byte UTF-8 character followed
    // by 40 'x'. Both are cut to 32 UCS-2 characters, so the second name keeps 1 + 31 characters,
    // which is 34 UTF-8 bytes.
    Read(forty + "\n\xD0\x96" + std::string(40, 'x') + "\n");
    EXPECT_EQ(List.EntryOriginal(0).Rec.NetworkNameUCS2.size(), 32u);
    EXPECT_EQ(List.EntryOriginal(0).NameUTF8, forty.substr(0, 32));
    EXPECT_EQ(List.EntryOriginal(1).NameUTF8, "\xD0\x96" + std::string(31, 'x'));
}

TEST_F(NetworksListTest, OnlyCommentsGiveAnEmptyListAndTheFallbackSet) {
    // "|Hidden=1" has an empty name, so no network is read. A successful read of zero networks
    // still yields the name list "\x05" "0\r\n", unlike a failed read, which yields "".
    Read("# nothing\n\n ; still nothing\n|Hidden=1\n");
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(List.NetsV0(), "\x05"
                             "0\r\n");

    // Adds the built-in pair after the empty read. Only "Test" gets the parrot and its start-stop
    // switch.
    List.MakeTestNetwork();
    EXPECT_THAT(Names(), ElementsAre("Test", "Net01"));
    const TPLXSVCParrotOptions& test = List.EntryOriginal(0).Rec.NetworkOptions.no_Parrot;
    EXPECT_TRUE(test.ParrotEnable);
    EXPECT_TRUE(test.ParrotStartStopEnable);
    EXPECT_FALSE(List.EntryOriginal(1).Rec.NetworkOptions.no_Parrot.ParrotEnable);
    const std::string lists = "\x05"
                              "2\r\nTest\r\nNet01\r\n";
    EXPECT_EQ(List.NetsV0(), lists);
    EXPECT_EQ(List.NetsV1U(), lists);
    // Load lines list options only for the network that sets any; "Net01" shows just its name.
    EXPECT_THAT(List.NetworkLoadLines(),
                ElementsAre(" Net: \"Test\", options: ParrotEnable=Yes; ParrotStartStopEnable=Yes",
                            " Net: \"Net01\""));
}

TEST_F(NetworksListTest, FallbackSetTakesTheDefaultsOfTheLastRead) {
    TPLXServiceNetOptions d = Defaults();
    d.sno_MaxSpeechTicks = 60000;
    d.sno_ManagerMode = smm_Light;
    // Reads empty content under the source name "mem". The fallback pair must then pick up this
    // read's tick and manager-mode defaults rather than those from Defaults().
    List.ReadListFromContent(d, "", "mem");
    List.MakeTestNetwork();
    EXPECT_EQ(List.EntryOriginal(1).Rec.NetworkOptions.no_MaxSpeechTicks, 60000u);
    EXPECT_EQ(List.EntryOriginal(1).Rec.NetworkOptions.no_NetManagerMode, smm_Light);
}

// --- Name lists and look-ups --------------------------------------------------

TEST_F(NetworksListTest, NameListsUseEachNetworksCharsetAndSkipHiddenOnes) {
    // "Сеть" (Cyrillic) in WINDOWS-1251 is D1 E5 F2 FC.
    Read("Alpha\n"
         "\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C|CharsetName=WINDOWS-1251\n"
         "Secret|Hidden=Yes\n");
    // The byte-wise list converts each name to its own network's charset; the UTF-8 list keeps the
    // names as read. "Secret" is hidden, so both lists count 2.
    EXPECT_EQ(List.NetsV0(), "\x05"
                             "2\r\nAlpha\r\n\xD1\xE5\xF2\xFC\r\n");
    EXPECT_EQ(List.NetsV1U(), "\x05"
                              "2\r\nAlpha\r\n\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C\r\n");
    // A hidden network is still found, and FindNetwork ignores case.
    ASSERT_NE(List.FindNetwork(u"secret"), nullptr);
    EXPECT_EQ(List.FindNetwork(u"secret")->Name, "Secret");
}

TEST_F(NetworksListTest, LookUps) {
    Read("Net01\nalpha\n\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C|CharsetName=WINDOWS-1251\nZulu\n");
    ASSERT_EQ(List.Count(), 4);

    // FindNetwork folds case over the whole name, including Cyrillic letters (see the next-but-one
    // check). It needs the full length to match, so the prefix "Net0" and the empty name find
    // nothing.
    EXPECT_EQ(List.FindNetwork(u"NET01")->Name, "Net01");
    EXPECT_EQ(List.FindNetwork(u"ALPHA")->Name, "alpha");
    EXPECT_EQ(List.FindNetwork(u"\u0441\u0415\u0422\u042C")->Index, 2); // "сЕТЬ"
    EXPECT_EQ(List.FindNetwork(u"Net0"), nullptr);
    EXPECT_EQ(List.FindNetwork(u""), nullptr);

    // FindNetworkAsciiUpper folds only ASCII letters. So "zULU" finds "Zulu", but an all-lowercase
    // Cyrillic query fails, while one whose letters match the stored name exactly succeeds.
    EXPECT_EQ(List.FindNetworkAsciiUpper(u"zULU")->Name, "Zulu");
    EXPECT_EQ(List.FindNetworkAsciiUpper(u"\u0441\u0435\u0442\u044C"), nullptr);
    EXPECT_EQ(List.FindNetworkAsciiUpper(u"\u0421\u0435\u0442\u044C")->Index, 2);

    // FindNetworkLocal compares bytes in the network's own charset exactly and is case-sensitive,
    // so "NET01" finds nothing.
    EXPECT_EQ(List.FindNetworkLocal("\xD1\xE5\xF2\xFC")->Index, 2);
    EXPECT_EQ(List.FindNetworkLocal("Net01")->Index, 0);
    EXPECT_EQ(List.FindNetworkLocal("NET01"), nullptr);

    // The sorted order covers every network once and agrees with IndexInSorted.
    std::vector<int> seen;
    for (int i = 0; i < List.Count(); ++i) {
        const TFakeNetwork* n = List.GetNetworkSorted(i);
        ASSERT_NE(n, nullptr);
        // For every position i, IndexInSorted of that network's own name returns i again, tying
        // the two views together.
        EXPECT_EQ(List.IndexInSorted(List.EntryOriginal(n->Index).Rec.NetworkNameUCS2), i);
        seen.push_back(n->Index);
    }
    EXPECT_THAT(seen, testing::UnorderedElementsAre(0, 1, 2, 3));
    // An unknown name and positions out of range give -1 or nullptr rather than failing.
    EXPECT_EQ(List.IndexInSorted(u"none"), -1);
    EXPECT_EQ(List.GetNetworkSorted(4), nullptr);
    EXPECT_EQ(List.GetNetworkOriginal(-1), nullptr);
}

// --- Errors -------------------------------------------------------------------

TEST_F(NetworksListTest, ReadErrorsNameTheFileAndTheLineAndLeaveTheListEmpty) {
    const struct {
        const char* Content;
        const char* Text;
    } cases[] = {
        {"A\n# c\nB\na\n", "Line 4: Duplicate network name \"a\""},
        // Both names become "?1" in WINDOWS-1252.
        {"A\n\xD0\x96"
         "1\n\xD0\xA9"
         "1\n",
         "Line 3: Duplicate network name"},
        {"A\nB|MaxClients=5; CharsetName=NO-SUCH\n",
         "Line 2: Network option \"CharsetName\": Invalid or unknown charset name: NO-SUCH"},
        {"A\nB\xFF\xFE\n", "Line 2: Invalid UTF-8 characters"},
        {"A\nB|Hidden=\xC0\x80\n", "Line 2: Invalid UTF-8 characters"},
        {"A\nRefused\n", "Line 2: cannot create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Content);
        // Cleared per case, so the create and free counts cover only this read.
        Journal.clear();
        const std::string text = ReadError(c.Content);
        EXPECT_THAT(text, HasSubstr("Network file \"" + Dir.File("networks.cfg") + "\": "));
        EXPECT_THAT(text, HasSubstr(c.Text));
        EXPECT_EQ(List.Count(), 0);
        // A failed read leaves the list cleared, whose name list is "" and not the "0" list of a
        // read that found no networks.
        EXPECT_EQ(List.NetsV0(), "");
        EXPECT_EQ(List.FindNetwork(u"A"), nullptr);
        // Every network created before the failing line is freed again.
        const auto creates =
            std::count_if(Journal.begin(), Journal.end(),
                          [](const std::string& j) { return j.starts_with("create"); });
        // Each "create" entry is matched by exactly one "free" entry, so the journal is twice as
        // long as its creations.
        EXPECT_EQ(creates * 2, static_cast<long>(Journal.size()));
        EXPECT_THAT(Journal, testing::Contains("free A"));
    }
}

TEST_F(NetworksListTest, MissingFileIsAnError) {
    try {
        List.ReadListFromFile(Defaults(), Dir.File("absent.cfg"));
        FAIL() << "a missing file must fail";
    } catch (const EPLXNetworksListError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Network file \"" + Dir.File("absent.cfg") + "\": "));
    }
    // A file that cannot be opened leaves the list empty, just like a bad line does.
    EXPECT_EQ(List.Count(), 0);
}

TEST_F(NetworksListTest, RereadAndClearFreeInFileOrder) {
    Read("One\nTwo\n");
    Read("Three\n");
    // A reread frees the old networks in file order before it creates any new one.
    EXPECT_THAT(Journal,
                ElementsAre("create One", "create Two", "free One", "free Two", "create Three"));
    List.Clear();
    EXPECT_EQ(Journal.back(), "free Three");
    EXPECT_EQ(List.Count(), 0);
    // A cleared list gives "" for the UTF-8 name list as well.
    EXPECT_EQ(List.NetsV1U(), "");
}

// --- Managers and messages --------------------------------------------------

TEST_F(NetworksListTest, EffectiveManagersAndTheStandaloneWarning) {
    // "Plain" sets no manager mode and adds nothing. "Managed" wants mask 3 and "Light" wants mask
    // 4, so the wanted mask is 3 | 4 = 7.
    Read("Plain\nManaged|ManagerMode=PLX; ManagersMask=3\nLight|ManagerMode=L; ManagersMask=4\n");
    EXPECT_EQ(List.ManagersWantedMask(), 7);

    // With no manager active, each network that wanted one gets the warning and falls back to
    // standalone; "Plain" gets no message.
    List.SetManagersEffectiveMask(0);
    const std::string warning = std::string(kPLXNoActiveManagersWarning);
    EXPECT_THAT(Info, ElementsAre("\"Managed\": " + warning, "\"Light\": " + warning));
    EXPECT_EQ(List.FindNetwork(u"Managed")->Managers.em_Mode, smm_Standalone);

    Info.clear();
    // Mask 2: "Managed" gets 3 & 2 = 2, which is one manager and no warning. "Light" gets 4 & 2 =
    // 0, so it is warned again.
    List.SetManagersEffectiveMask(2);
    EXPECT_THAT(Info, ElementsAre("\"Light\": " + warning));
    const TPLXEffectiveManagers& managed = List.FindNetwork(u"Managed")->Managers;
    EXPECT_EQ(managed.em_Mode, smm_PLX);
    EXPECT_EQ(managed.em_Mask, 2);
    EXPECT_EQ(managed.em_Count, 1);
    // The list's own entry keeps the same effective managers it passed to the callback.
    EXPECT_EQ(List.EntryOriginal(1).EffManagers.em_Mask, 2);
}

TEST_F(NetworksListTest, StandaloneNetworksWantNoManagers) {
    // "A" sets a mask but no manager mode, so it adds nothing. The wanted mask is "B"'s 2 alone.
    Read("A|ManagersMask=1\nB|ManagerMode=N; ManagersMask=2\n");
    EXPECT_EQ(List.ManagersWantedMask(), 2);
}

TEST_F(NetworksListTest, NetworkMessagesCarryTheNetworkName) {
    Read("Room 1\n");
    // The handler built by NetInfoHandler prefixes the quoted network name. NetErrorHandler,
    // looked up by name, does the same for errors.
    List.GetNetworkOriginal(0)->OnNetInfo("hello");
    List.NetErrorHandler(u"Room 1")("bad");
    EXPECT_THAT(Info, ElementsAre("\"Room 1\": hello"));
    EXPECT_THAT(Errors, ElementsAre("\"Room 1\": bad"));
}

TEST_F(NetworksListTest, LoadLinesShowTheOptions) {
    // Options are written back as read, with "Hidden=1" shown as "Yes".
    Read("A\nB|MaxClients=20; Hidden=1\n");
    EXPECT_THAT(List.NetworkLoadLines(),
                ElementsAre(" Net: \"A\"", " Net: \"B\", options: MaxClients=20; Hidden=Yes"));
}

// ReadListOrFallback returns true exactly when it served the built-in "Test"/"Net01" pair. It does
// so for a missing file that was not required and for any file with no network, whether required
// or not.
TEST_F(NetworksListTest, TheBuiltInNetworksServeOnlyWhenTheFileHasNoNetworkOrWasNotNamed) {
    const std::string file = Dir.File("networks.cfg");
    struct {
        const char* Content; // nullptr: no file
        bool Required;
        std::vector<std::string> Names;
    } served[] = {
        {nullptr, false, {"Test", "Net01"}},
        {"# comments only\n\n", true, {"Test", "Net01"}},
        {"# comments only\n", false, {"Test", "Net01"}},
        {"Staff\n", true, {"Staff"}},
        {"Staff\n", false, {"Staff"}},
    };
    for (const auto& c : served) {
        SCOPED_TRACE(c.Content == nullptr ? "(no file)" : c.Content);
        // std::filesystem::remove returns false without throwing when the file is already gone, so
        // each case starts from a known state.
        std::filesystem::remove(file);
        if (c.Content != nullptr)
            Dir.WriteFile("networks.cfg", c.Content);
        EXPECT_EQ(List.ReadListOrFallback(Defaults(), file, c.Required), c.Names[0] == "Test");
        EXPECT_EQ(Names(), c.Names);
    }

    // A named file that is missing, and a bad line, fail and serve nothing.
    std::filesystem::remove(file);
    // A required file that is missing throws, and no fallback is served.
    EXPECT_THROW(List.ReadListOrFallback(Defaults(), file, true), EPLXNetworksListError);
    EXPECT_EQ(List.Count(), 0);
    Dir.WriteFile("networks.cfg", "Open\nStaff|CharsetName=NO-SUCH\n");
    // A bad line fails whether or not the file was required; the fallback never hides it.
    for (bool required : {true, false}) {
        try {
            List.ReadListOrFallback(Defaults(), file, required);
            ADD_FAILURE() << "a bad line was served";
        } catch (const EPLXNetworksListError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Network file \"" + file + "\": Line 2: "));
        }
        EXPECT_EQ(List.Count(), 0);
    }
}

// The example that ships with the server reads as it is.
TEST_F(NetworksListTest, ExampleFileReadsAsItIs) {
    const std::string example = std::string(PLX_SOURCE_DIR) + "/examples/networks.cfg";
    List.ReadListFromFile(Defaults(), example);
    EXPECT_THAT(Names(), ElementsAre("Net01", "Parrot", "Club", "Staff"));
    // Four networks are read but the name list counts 3, leaving out "Staff".
    EXPECT_EQ(List.NetsV1U(), "\x05"
                              "3\r\nNet01\r\nParrot\r\nClub\r\n");
    EXPECT_TRUE(List.FindNetwork(u"parrot")->Name == "Parrot");
}

// Lines built from pieces of keys, values and stray bytes either read or fail
// with a read error; nothing else escapes.
TEST(NetworksFileRobustness, GarbageLinesReadOrFailCleanly) {
    const std::string_view pieces[] = {
        "Net",
        "|",
        ";",
        "=",
        "MaxClients",
        "CharsetName",
        "ManagerMode",
        "OwnerEMail",
        "ClientSessionMaxTime",
        "99999999999999999999",
        "-",
        "1h",
        "\xFF",
        "\xD0",
        "\xEF\xBB\xBF",
        " ",
        "\r",
        "\n",
        "#",
        ",",
        "WINDOWS-1251",
        "BIN",
        "Yes",
        std::string_view("\0", 1),
    };
    // A fixed seed makes every run build the same 300 contents. Each step advances a 32-bit linear
    // congruential update, which wraps on overflow, and the bits from 16 up pick the next piece.
    std::uint32_t seed = 12345;
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
        std::string content;
        for (int i = 0; i < 40; ++i) {
            seed = seed * 1103515245u + 12345u;
            content += pieces[(seed >> 16) % std::size(pieces)];
        }
        // A new core for each round, so one round's result cannot leak into the next.
        TPLXNetworksListCore core(SharedCharsetCodeList());
        try {
            core.ReadListFromContent(Defaults(), content, "mem");
            // Any successful read, even of zero networks, yields a name list starting with byte 5,
            // so front() is always defined.
            EXPECT_EQ(core.NetsV0().front(), '\x05');
        } catch (const EPLXNetworksListError&) {
            ++failures;
            EXPECT_EQ(core.Count(), 0);
        }
    }
    // The two bounds make sure the pieces produce both outcomes, so both branches are exercised.
    EXPECT_GT(failures, 0); // the pieces do produce bad lines
    EXPECT_LT(failures, 300);
}

// The list alone, without network objects, checks the file.
TEST(NetworksListCore, ChecksAFileWithoutNetworks) {
    // A core without network objects still parses and checks the file. FindOriginalIndex ignores
    // case, and a failed reread empties the list read before it.
    TPLXNetworksListCore core(SharedCharsetCodeList());
    core.ReadListFromContent(Defaults(), "A\nB|Hidden=1\n", "mem");
    EXPECT_EQ(core.Count(), 2);
    EXPECT_EQ(core.FindOriginalIndex(u"b"), 1);
    EXPECT_THROW(core.ReadListFromContent(Defaults(), "A\nA\n", "mem"), EPLXNetworksListError);
    EXPECT_EQ(core.Count(), 0);
}

} // namespace
} // namespace plx
