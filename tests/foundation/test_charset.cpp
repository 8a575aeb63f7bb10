// Charset records, code list, the ANSI/Unicode converter and the UTF-8
// routines.
#include "foundation/ansi_unicode_converter.h"
#include "foundation/charset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace plx {
namespace {

using ::testing::ElementsAre;

// A charset name as a configuration would spell it, paired with the code page that the shared list
// is expected to resolve it to.
struct TNameCase {
    const char* Name;
    std::uint32_t CodePage;
};

TEST(CharsetCodeList, KnowsTheNamesConfigurationsUse) {
    // CP866 and IBM866 are two names for code page 866, so both must resolve to the same page. The
    // 0 given for BIN is never compared; see the branch below.
    const TNameCase cases[] = {
        {"UTF-8", 65001},       {"BIN", 0},
        {"WINDOWS-1250", 1250}, {"WINDOWS-1251", 1251},
        {"WINDOWS-1252", 1252}, {"WINDOWS-1253", 1253},
        {"WINDOWS-1254", 1254}, {"WINDOWS-1255", 1255},
        {"WINDOWS-1256", 1256}, {"WINDOWS-1257", 1257},
        {"WINDOWS-1258", 1258}, {"CP866", 866},
        {"IBM866", 866},        {"KOI8-R", 20866},
        {"KOI8-U", 21866},      {"ISO-8859-1", 28591},
        {"ISO-8859-2", 28592},  {"ISO-8859-5", 28595},
        {"ISO-8859-9", 28599},  {"ISO-8859-13", 28603},
        {"ISO-8859-15", 28605}, {"ISO-8859-16", 28606},
    };
    const TPLXCharsetCodeList& list = SharedCharsetCodeList();
    for (const TNameCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TAnsiUnicodeConverter converter(list, c.Name);
        // BIN resolves to a binary converter instead of a code page, so the test checks only
        // IsBinary and skips the page comparison.
        if (std::string_view(c.Name) == "BIN") {
            EXPECT_TRUE(converter.IsBinary());
            continue;
        }
        EXPECT_EQ(converter.GetCodePage(), c.CodePage);
    }
}

TEST(CharsetCodeList, LookupIgnoresCaseAndBlanks) {
    // Each spelling carries leading or trailing spaces or tabs, or mixed case. Lookup must trim
    // the blanks and ignore case, and always report the canonical upper-case entry.
    const char* const spellings[] = {" utf-8 ", "utf-8", "\tUtF-8\t", "UTF-8"};
    for (const char* spelling : spellings) {
        SCOPED_TRACE(spelling);
        TAnsiUnicodeConverter converter(SharedCharsetCodeList(), spelling);
        EXPECT_EQ(converter.GetCharsetName(), "UTF-8");
        EXPECT_EQ(converter.GetCharsetNameU(), u"UTF-8");
        EXPECT_EQ(converter.GetCodePage(), 65001);
    }
}

// The stored name is the first argument in upper case. The second Add equals the first ignoring
// case, so it is dropped together with its page 1. A name made only of blanks is rejected, which
// leaves exactly one entry.
TEST(CharsetCodeList, AddKeepsFirstOfDuplicateNames) {
    TPLXCharsetCodeList list;
    list.Add("koi8-r", 20866, "KOI8-R");
    list.Add("KOI8-R", 1, "X");
    list.Add("  ", 2, "Y");
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Entry(0).cce_Name, "KOI8-R");
    EXPECT_EQ(list.Entry(0).cce_CodePage, 20866u);
}

TEST(CharsetDefaults, AnsiIsWindows1252AndOemIsUtf8) {
    EXPECT_EQ(DefaultAnsiCharsetName(), "WINDOWS-1252");
    EXPECT_EQ(DefaultOemCharsetName(), "UTF-8");
    // Both defaults must be names that the shared list can resolve, or a converter built from a
    // default would fail.
    EXPECT_TRUE(SharedCharsetCodeList().Contains(DefaultAnsiCharsetName()));
    EXPECT_TRUE(SharedCharsetCodeList().Contains(DefaultOemCharsetName()));
}

TEST(CharsetRecords, MissingDefaultCodePagesAreAddedAsCpNumber) {
    TPLXCharsetRecords records;
    records.push_back({65001, 65001, "Unicode (UTF-8)", "UTF-8", "UTF-8", {}});

    // The arguments are the ANSI page (1251) and then the OEM page (866). Each page that no record
    // has yet is appended as a "CP<page>" record, the OEM one first, so one record becomes three.
    CompleteCharsetRecords(records, 1251, 866);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].cr_CharsetName, "CP866"); // the OEM one first
    EXPECT_EQ(records[1].cr_CodePage, 866u);
    EXPECT_EQ(records[2].cr_CharsetName, "CP1251");

    // When both roles name the same missing page, 437, only one record is added, giving 4. Calling
    // again with pages that are now present adds nothing.
    CompleteCharsetRecords(records, 437, 437); // same page added once
    EXPECT_EQ(records.size(), 4u);
    CompleteCharsetRecords(records, 1251, 866); // nothing missing
    EXPECT_EQ(records.size(), 4u);

    // The added records convert through the C library's "CP" names.
    TPLXCharsetCodeList list = BuildCharsetCodeList(records);
    // Lookup ignores case, so "cp866" finds the CP866 record appended above.
    TAnsiUnicodeConverter converter(list, "cp866");
    EXPECT_EQ(converter.AnsiToUnicode("\x8F"), u"\u041F");
}

TEST(CharsetRecords, ListingHasNameDescriptionAndDefaults) {
    TPLXCharsetRecords records;
    records.push_back({65001, 65001, "Unicode (UTF-8)", "UTF-8", "UTF-8", {}});
    records.push_back({1252, 1252, "", "WINDOWS-1252", "WINDOWS-1252", {}});
    // The listing starts with an empty line and then has one " - NAME" line per record. " /
    // description" is appended only when the description is not empty. Two lines naming the
    // default ANSI and OEM charsets come last.
    EXPECT_THAT(CharsetListingLines(records),
                ElementsAre("", " - UTF-8 / Unicode (UTF-8)", " - WINDOWS-1252",
                            "Default Windows ANSI charset name: WINDOWS-1252",
                            "Default Windows OEM charset name: UTF-8"));
}

// The shared code list is built from the shared records. Its first entry must be the first record,
// and every record's name must be found in it with the same code page.
TEST(CharsetRecords, SharedListFollowsTheRecords) {
    const TPLXCharsetRecords& records = SharedCharsetRecords();
    const TPLXCharsetCodeList& list = SharedCharsetCodeList();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().cr_CharsetName, list.Entry(0).cce_Name);
    for (const TPLXCharsetRecord& record : records) {
        SCOPED_TRACE(record.cr_CharsetName);
        const TPLXCharsetCodeEntry* entry = list.Find(record.cr_CharsetName);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->cce_CodePage, record.cr_CodePage);
    }
}

// The converter starts out valid with KOI8-R. A failed SetCharsetName must clear that charset
// rather than keep it, so the name afterwards is empty and the code page is -1.
TEST(AnsiUnicodeConverter, UnknownNameFailsAndLeavesNoCharset) {
    TAnsiUnicodeConverter converter(SharedCharsetCodeList(), "KOI8-R");
    try {
        converter.SetCharsetName(" xyz ");
        FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        // The message ends with the name exactly as passed, surrounding spaces included, which is
        // why two spaces follow the colon.
        EXPECT_STREQ(e.what(), "Invalid or unknown charset name:  xyz ");
    }
    EXPECT_EQ(converter.GetCharsetName(), "");
    EXPECT_EQ(converter.GetCodePage(), -1);
    // With no charset the default ANSI conversion applies.
    EXPECT_EQ(converter.AnsiToUnicode("\x80"), u"\u20AC");
}

TEST(AnsiUnicodeConverter, EmptyCodeListFails) {
    TPLXCharsetCodeList empty;
    TAnsiUnicodeConverter converter;
    try {
        // Assigning a list with no entries is an error in its own right, separate from an unknown
        // name.
        converter.SetCodeList(empty);
        FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterEmptyCharsetList& e) {
        EXPECT_STREQ(e.what(), "Empty charset list");
    }
}

// A name set before any list exists is kept and resolved once SetCodeList is called. An unknown
// name therefore fails only at that later call.
TEST(AnsiUnicodeConverter, NameSetBeforeListIsLookedUpWithTheList) {
    TAnsiUnicodeConverter converter;
    converter.SetCharsetName("koi8-u");
    converter.SetCodeList(SharedCharsetCodeList());
    EXPECT_EQ(converter.GetCharsetName(), "KOI8-U");
    EXPECT_EQ(converter.GetCodePage(), 21866);

    TAnsiUnicodeConverter unknown;
    unknown.SetCharsetName("NOPE");
    EXPECT_THROW(unknown.SetCodeList(SharedCharsetCodeList()),
                 EAnsiUnicodeConverterInvalidCharsetName);
}

// BIN maps byte b to character U+00b and back. The loop checks all 256 bytes both ways, and any
// character above U+00FF comes out as '?'.
TEST(AnsiUnicodeConverter, BinaryMapsBytesToCharactersOfTheSameCode) {
    TAnsiUnicodeConverter converter;
    converter.SetCharsetName(" bin ");
    EXPECT_EQ(converter.GetCharsetName(), "BIN");
    EXPECT_EQ(converter.AnsiToUnicode("\xE9"), u"\u00E9");
    EXPECT_EQ(converter.UnicodeToAnsi(u"\u00E9"), "\xE9");

    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    const std::u16string text = converter.AnsiToUnicode(all);
    ASSERT_EQ(text.size(), 256u);
    EXPECT_EQ(text[0xFF], u'\u00FF');
    EXPECT_EQ(converter.UnicodeToAnsi(text), all);
    // A character beyond one byte has no byte of the same code.
    EXPECT_EQ(converter.UnicodeToAnsi(u"a\u0100b"), "a?b");
}

struct TConversionCase {
    const char* Charset;
    std::string Bytes;
    std::u16string Text;
};

// For each charset the whole-string and the pointer-plus-length decoders must agree, and encoding
// must give back the original bytes. The last UTF-8 character is above U+FFFF, so in the u16string
// it is a surrogate pair.
TEST(AnsiUnicodeConverter, ConvertsBothWays) {
    const TConversionCase cases[] = {
        {"WINDOWS-1251", "\xCF\xF0\xE8", u"\u041F\u0440\u0438"},
        {"WINDOWS-1252", "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
        {"WINDOWS-1250", "\x8A", u"\u0160"},
        {"CP866", "\x8F\xE0", u"\u041F\u0440"},
        {"IBM866", "\x8F", u"\u041F"},
        {"KOI8-R", "\xF0\xD2", u"\u041F\u0440"},
        {"KOI8-U", "\xA4", u"\u0454"},
        {"ISO-8859-2", "\xA1", u"\u0104"},
        {"ISO-8859-15", "\xA4", u"\u20AC"},
        {"UTF-8", "\xC3\xA9\xF0\x9F\x98\x80", u"\u00E9\U0001F600"},
    };
    for (const TConversionCase& c : cases) {
        SCOPED_TRACE(c.Charset);
        TAnsiUnicodeConverter converter(SharedCharsetCodeList(), c.Charset);
        EXPECT_EQ(converter.AnsiToUnicode(c.Bytes), c.Text);
        EXPECT_EQ(converter.AnsiBufToUnicode(c.Bytes.data(), c.Bytes.size()), c.Text);
        EXPECT_EQ(converter.UnicodeToAnsi(c.Text), c.Bytes);
        // The converter keeps no state between texts.
        EXPECT_EQ(converter.AnsiToUnicode(c.Bytes), c.Text);
    }
}

// Decoding turns a byte with no mapping into U+FFFD, and encoding turns a character with no byte
// into '?'. A surrogate pair counts as one character and an unpaired surrogate also gives one '?'.
// The count of characters around the bad one is unchanged.
TEST(AnsiUnicodeConverter, UnconvertibleCharactersAreReplacedNotDropped) {
    TAnsiUnicodeConverter cp1252(SharedCharsetCodeList(), "WINDOWS-1252");
    EXPECT_EQ(cp1252.AnsiToUnicode("a\x81z"), u"a\uFFFDz");
    EXPECT_EQ(cp1252.UnicodeToAnsi(u"a\u4E2Dz"), "a?z");
    EXPECT_EQ(cp1252.UnicodeToAnsi(u"a\U0001F600z"), "a?z"); // one mark per character
    EXPECT_EQ(cp1252.UnicodeToAnsi(u"a\xD800z"), "a?z");     // unpaired surrogate

    TAnsiUnicodeConverter utf8(SharedCharsetCodeList(), "UTF-8");
    // Unlike Utf8ToUnicode, which returns an empty result for invalid input, the UTF-8 converter
    // replaces only the bad sequence, including a sequence cut off at the end.
    EXPECT_EQ(utf8.AnsiToUnicode("a\xFFz"), u"a\uFFFDz");
    EXPECT_EQ(utf8.AnsiToUnicode("a\xC3"), u"a\uFFFD"); // cut at the end
}

// WINDOWS-1255 and WINDOWS-1258 decoders hold a letter back until they know
// whether a combining mark follows; a byte that cannot be decoded right after
// it must not take the letter with it.
TEST(AnsiUnicodeConverter, LetterBeforeUndecodableByteIsKept) {
    const TConversionCase cases[] = {
        {"WINDOWS-1255", "\xE9\xFF", u"\u05D9\uFFFD"},
        {"WINDOWS-1255", "a\xE9\xFF\xE9", u"a\u05D9\uFFFD\u05D9"},
        {"WINDOWS-1255", "\xE9\xFF\xFF\xE0", u"\u05D9\uFFFD\uFFFD\u05D0"},
        {"WINDOWS-1258", "a\x81z", u"a\uFFFDz"},
        {"WINDOWS-1258", "e\x8D", u"e\uFFFD"},
    };
    // The index loop lets the trace name the case number, because the same charset appears in
    // several cases.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const TConversionCase& c = cases[i];
        SCOPED_TRACE(std::string(c.Charset) + " case " + std::to_string(i));
        TAnsiUnicodeConverter converter(SharedCharsetCodeList(), c.Charset);
        EXPECT_EQ(converter.AnsiToUnicode(c.Bytes), c.Text);
    }
}

TEST(AnsiUnicodeConverter, EmptyInputGivesEmptyOutput) {
    TAnsiUnicodeConverter converter(SharedCharsetCodeList(), "KOI8-R");
    EXPECT_EQ(converter.AnsiToUnicode(""), u"");
    // A null buffer must give an empty result even when the length passed is nonzero.
    EXPECT_EQ(converter.AnsiBufToUnicode(nullptr, 5), u"");
    EXPECT_EQ(converter.UnicodeToAnsi(u""), "");
}

TEST(AnsiUnicodeConverter, NameWithoutWorkingConverterGivesEmptyResults) {
    TPLXCharsetCodeList list;
    // The third argument is the name the conversion library uses. Here the lookup succeeds but no
    // converter can be opened, and both directions return empty strings instead of throwing.
    list.Add("BROKEN", 1, "NO-SUCH-ICONV-CHARSET");
    TAnsiUnicodeConverter converter(list, "broken");
    EXPECT_EQ(converter.GetCharsetName(), "BROKEN");
    EXPECT_EQ(converter.AnsiToUnicode("abc"), u"");
    EXPECT_EQ(converter.UnicodeToAnsi(u"abc"), "");
}

// After a move the new object must still convert in both directions with the charset it took over.
TEST(AnsiUnicodeConverter, MovedConverterKeepsConverting) {
    TAnsiUnicodeConverter first(SharedCharsetCodeList(), "KOI8-R");
    EXPECT_EQ(first.AnsiToUnicode("\xF0"), u"\u041F");
    TAnsiUnicodeConverter second(std::move(first));
    EXPECT_EQ(second.AnsiToUnicode("\xF0"), u"\u041F");
    EXPECT_EQ(second.UnicodeToAnsi(u"\u041F"), "\xF0");
}

// CheckCharsetName reports the same exception types as the converter, with the context and ": "
// put in front of the message. BIN counts as a valid name.
TEST(CheckCharsetName, PrefixesTheContext) {
    const TPLXCharsetCodeList& list = SharedCharsetCodeList();
    EXPECT_NO_THROW(CheckCharsetName("windows-1251", "Parameter [Server].ServerCharsetName", list));
    EXPECT_NO_THROW(CheckCharsetName("BIN", "Parameter [System].SystemCharsetName", list));
    try {
        CheckCharsetName("XYZ", "Parameter [Server].ServerCharsetName", list);
        FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
        EXPECT_STREQ(e.what(),
                     "Parameter [Server].ServerCharsetName: Invalid or unknown charset name: XYZ");
    }
    TPLXCharsetCodeList empty;
    try {
        CheckCharsetName("UTF-8", "Ctx", empty);
        FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterEmptyCharsetList& e) {
        EXPECT_STREQ(e.what(), "Ctx: Empty charset list");
    }
}

TEST(Utf8Routines, ValidTextConvertsBothWays) {
    // The last case is built with explicit lengths so the embedded NUL is kept. It must survive
    // both directions rather than end the text.
    const std::pair<std::string, std::u16string> cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", u"\u041F\u0440\u0438"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Utf8ToUnicode(bytes), text);
        EXPECT_EQ(UnicodeToUtf8(text), bytes);
    }
}

// Any invalid sequence empties the whole result, not just the bad part. For example, "abc\x80"
// gives "" rather than "abc".
TEST(Utf8Routines, InvalidSequenceGivesEmpty) {
    const char* const invalid[] = {
        "\xFF",         "abc\x80",          "\xC3", // stray, continuation, cut
        "\xC0\xAF",     "\xE0\x80\xAF",             // overlong
        "\xED\xA0\x80", "\xF4\x90\x80\x80",         // surrogate, beyond U+10FFFF
    };
    for (const char* bytes : invalid) {
        // PrintToString shows the bytes escaped, so the trace stays readable for bytes that are
        // not text.
        SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
        EXPECT_EQ(Utf8ToUnicode(bytes), u"");
    }
}

TEST(Utf8Routines, UnpairedSurrogatesBecomeReplacementCharacters) {
    // UnicodeToUtf8 writes the three-byte UTF-8 form of U+FFFD for an unpaired surrogate. The
    // three calls cover a high surrogate followed by a letter, a lone low surrogate, and a high
    // surrogate at the end.
    EXPECT_EQ(UnicodeToUtf8(u"a\xD800z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(UnicodeToUtf8(u"\xDC00"), "\xEF\xBF\xBD");
    EXPECT_EQ(UnicodeToUtf8(u"a\xD83D"), "a\xEF\xBF\xBD");
}

// Each thread owns its converter; the shared list and the UTF-8 routines are
// used from all of them at once.
TEST(CharsetThreads, ThreadsConvertIndependently) {
    // Every thread adds to the counter, so it is atomic; the check is made only after all threads
    // have joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each charset appears twice, so two converters for the same charset run at the same time.
    const char* const names[] = {"KOI8-R", "CP866", "KOI8-R", "CP866"};
    for (const char* name : names) {
        threads.emplace_back([name, &failures] {
            TAnsiUnicodeConverter converter(SharedCharsetCodeList(), name);
            for (int i = 0; i < 200; ++i) {
                const std::u16string text = u"\u041F\u0440\u0438";
                // Each of the 200 rounds sends the text through the converter and through the
                // UTF-8 routines. Any round that does not return the original text counts as a
                // failure.
                if (converter.AnsiToUnicode(converter.UnicodeToAnsi(text)) != text)
                    ++failures;
                if (Utf8ToUnicode(UnicodeToUtf8(text)) != text)
                    ++failures;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace plx
