// The framer of the server-to-client stream: every message type, whole, cut
// at every byte and fed byte by byte, under each reader's options; unknown
// type bytes and truncated input.
#include "protocol/server_stream.h"

#include <gtest/gtest.h>

#include "protocol/client_lists.h"
#include "protocol/tagged_fields.h"

#include <string>
#include <vector>

namespace plx {
namespace {

using Options = TPLXServerStreamOptions;

// Builds reader options from the three choices these tests vary: how many bytes an approval
// message spans, which line end closes a line, and what to do with a type byte that no message
// uses.
Options MakeOptions(std::uint8_t aApproval, Options::TLineEnd aLineEnd,
                    Options::TUnknown aUnknown) {
    Options o;
    o.ApprovalBytes = aApproval;
    o.LineEnd = aLineEnd;
    o.Unknown = aUnknown;
    return o;
}

// Builds a string byte by byte so that zero bytes, such as the keep-alive 0x00, are kept; a
// literal passed as a C string would end at the first zero.
std::string Bytes(std::initializer_list<int> aBytes) {
    std::string out;
    for (int b : aBytes) {
        out += static_cast<char>(b);
    }
    return out;
}

// Builds a sound frame of aSize bytes: the type byte, then 0x00 and 0x07, then aFill. The tests
// fill with LF or CR, so a frame comes out whole only if it is framed by its fixed size rather
// than cut at a line end. aSize must be at least 3.
std::string Frame(int aType, std::size_t aSize, char aFill) {
    std::string f(aSize, aFill);
    f[0] = static_cast<char>(aType);
    f[1] = '\x00';
    f[2] = '\x07';
    return f;
}

struct TCase {
    const char* Name;
    std::string Message;
    TPLXServerMessageKind Kind;
};

// One message of every type, as the daemon writes them.
std::vector<TCase> Messages() {
    using K = TPLXServerMessageKind;
    // A 32-character client identifier reused by the list samples below.
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    return {
        {"keep-alive", Bytes({0x00}), K::smk_KeepAlive},
        {"extended keep-alive", Bytes({0x89}), K::smk_KeepAliveExt},
        {"approval", Bytes({0x01, 0x00, 0x05}), K::smk_TalkApproval},
        {"long frame", Frame(0x02, kPLXSoundLongSize, '\n'), K::smk_SoundLong},
        {"short frame", Frame(0x81, kPLXSoundShortSize, '\r'), K::smk_SoundShort},
        {"list v0", Bytes({0x03, 0x00, 0x00}) + "2\r\n<S>0</S><ID>" + id + "</ID>\r\n<S>1</S>\r\n",
         K::smk_ListV0},
        {"list v1", Bytes({0x83, 0x00, 0x01}) + "1\r\n00582020" + id + "\r\n", K::smk_ListV1},
        {"difference list",
         Bytes({0x84, 0x00, 0x00}) + "000003\r\n0001+00x\r\n0002-1\r\n0000*03\r\n",
         K::smk_ListDiff},
        {"empty difference list", Bytes({0x84, 0x00, 0x0A}) + "000000\r\n", K::smk_ListDiff},
        {"member count",
         "\x82"
         "12\r\n",
         K::smk_MemberCount},
        {"text v0",
         "\x04"
         "3\r\nID\r\nhello\r\nP\r\n",
         K::smk_TextV0},
        {"text v1",
         "\x85"
         "3\r\nID\r\n\r\nA\r\n",
         K::smk_TextV1},
        {"network names",
         "\x05"
         "2\r\nTest\r\nNet01\r\n",
         K::smk_Networks},
        {"admins v0",
         "\x06"
         "1\r\n<ID>a</ID>\r\n",
         K::smk_Moderation},
        {"rights v0",
         "\x07"
         "0\r\n",
         K::smk_Moderation},
        {"blocks v0",
         "\x08"
         "1\r\nb\r\n",
         K::smk_Moderation},
        {"mutes v0",
         "\x09"
         "2\r\nm\r\nn\r\n",
         K::smk_Moderation},
        {"modes",
         "\x0A"
         "2\r\n1\r\n0\r\n",
         K::smk_Moderation},
        {"notice v0",
         "\x0B"
         "1\r\nnotice\r\n",
         K::smk_Moderation},
        {"blocks v1", Bytes({0x86}) + "1\r\nb\r\n", K::smk_Moderation},
        {"mutes v1", Bytes({0x87}) + "1\r\nm\r\n", K::smk_Moderation},
        {"admins v1", Bytes({0x88}) + "2\r\na\r\nb\r\n", K::smk_Moderation},
        {"notice v1", Bytes({0x8A}) + "1\r\nnotice\r\n", K::smk_Moderation},
        {"rights v1", Bytes({0x8B}) + "1\r\nr\r\n", K::smk_Moderation},
        {"speaker info",
         "\x8E"
         "00501X\r\n",
         K::smk_SpeakerInfo},
        {"messenger info",
         "\x8F"
         "00501Y\r\n",
         K::smk_MessengerInfo},
        {"network change",
         "\x90"
         "<NN>x</NN>\r\n",
         K::smk_NetChange},
        {"cache set",
         "\x91"
         "0100501X\r\n",
         K::smk_CacheSet},
        {"cache speaker",
         "\x92"
         "01\r\n",
         K::smk_CacheSpeaker},
        {"cache messenger",
         "\x93"
         "02\r\n",
         K::smk_CacheMessenger},
    };
}

// One framed message as Split saw it: the framer's type byte and every byte fed for it, from the
// type byte to the end.
struct TSeen {
    std::uint8_t Type;
    std::string Bytes;
};

// Feeds aStream cut at aCuts, keeping each message's bytes.
std::vector<TSeen> Split(const std::string& aStream, const std::vector<std::size_t>& aCuts,
                         const Options& aOptions, bool* aBroken = nullptr) {
    // A fresh framer per call. Its state carries a message in progress across cut points. The cuts
    // must be ascending and no greater than the stream size, because each piece is aStream[from,
    // to).
    TPLXServerStreamFramer framer(aOptions);
    std::vector<TSeen> seen;
    std::string current;
    std::size_t from = 0;
    // The stream end is added as the last cut so the bytes after the final cut are fed too; with
    // no cuts the whole stream is a single input.
    std::vector<std::size_t> ends = aCuts;
    ends.push_back(aStream.size());
    for (std::size_t to : ends) {
        std::string_view input(aStream.data() + from, to - from);
        from = to;
        while (!input.empty()) {
            // Take consumes a prefix of the input (step.Used bytes) and sets Complete when that
            // prefix ends a message. One input may therefore yield several messages, and one
            // message may span several inputs.
            const TPLXFrameStep step = framer.Take(input);
            if (step.Broken) {
                if (aBroken != nullptr) {
                    *aBroken = true;
                }
                // A broken framer ends the split. Messages finished before it are still returned,
                // and aBroken, when given, records the break.
                return seen;
            }
            // A step that used no bytes would make this loop spin forever, so each step must
            // consume at least one.
            EXPECT_GT(step.Used, 0u);
            current.append(input.substr(0, step.Used));
            input.remove_prefix(step.Used);
            if (step.Complete) {
                // After a message completes, the framer's size must match the bytes collected, and
                // the framer must be waiting for the next type byte.
                EXPECT_EQ(framer.Size(), current.size());
                seen.push_back({framer.Type(), current});
                current.clear();
                EXPECT_TRUE(framer.AtStart());
            }
        }
    }
    // Bytes left here mean the stream ended inside a message.
    EXPECT_TRUE(current.empty()) << "a message was left unfinished";
    return seen;
}

// Compares framed messages with the wanted ones in order; the wanted type is the first byte of
// each wanted message.
void ExpectSame(const std::vector<TSeen>& aSeen, const std::vector<std::string>& aWanted,
                const std::string& aHow) {
    ASSERT_EQ(aSeen.size(), aWanted.size()) << aHow;
    for (std::size_t i = 0; i < aWanted.size(); ++i) {
        EXPECT_EQ(aSeen[i].Type, static_cast<std::uint8_t>(aWanted[i][0])) << aHow << " #" << i;
        EXPECT_EQ(aSeen[i].Bytes, aWanted[i]) << aHow << " #" << i;
    }
}

// Options for most tests: a three-byte approval message, CR LF or LF line ends, and an unknown
// type byte breaks the stream.
const Options kCrLf = MakeOptions(3, Options::le_CrLf, Options::un_Error);
const Options kLf = MakeOptions(3, Options::le_Lf, Options::un_Error);

// Each sample's first byte must map to the sample's kind; 0x7F and 0x8C, which no sample uses,
// must map to smk_Unknown.
TEST(ServerStream, EveryTypeHasItsKind) {
    for (const TCase& c : Messages()) {
        EXPECT_EQ(PLXServerMessageKind(static_cast<std::uint8_t>(c.Message[0])), c.Kind) << c.Name;
    }
    EXPECT_EQ(PLXServerMessageKind(0x7F), TPLXServerMessageKind::smk_Unknown);
    EXPECT_EQ(PLXServerMessageKind(0x8C), TPLXServerMessageKind::smk_Unknown);
}

TEST(ServerStream, EachMessageAloneIsOneMessage) {
    for (const Options& o : {kCrLf, kLf}) {
        for (const TCase& c : Messages()) {
            ExpectSame(Split(c.Message, {}, o), {c.Message}, c.Name);
        }
    }
}

// Each sample is cut into two inputs at every inner position, for example a three-byte approval at
// 1 and at 2, so the framer must resume after any byte.
TEST(ServerStream, EachMessageCutAtEveryByte) {
    for (const Options& o : {kCrLf, kLf}) {
        for (const TCase& c : Messages()) {
            for (std::size_t cut = 1; cut < c.Message.size(); ++cut) {
                ExpectSame(Split(c.Message, {cut}, o), {c.Message},
                           std::string(c.Name) + " cut at " + std::to_string(cut));
            }
        }
    }
}

// All samples are joined with nothing between them, so the framer must find each boundary from the
// bytes alone. The joined stream is fed whole, one byte per input, and cut at every seventh
// position.
TEST(ServerStream, AllMessagesWholeCutAndByteByByte) {
    std::vector<std::string> wanted;
    std::string all;
    for (const TCase& c : Messages()) {
        wanted.push_back(c.Message);
        all += c.Message;
    }
    for (const Options& o : {kCrLf, kLf}) {
        ExpectSame(Split(all, {}, o), wanted, "whole");
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < all.size(); ++i) {
            every.push_back(i);
        }
        ExpectSame(Split(all, every, o), wanted, "byte by byte");
        for (std::size_t cut = 1; cut < all.size(); cut += 7) {
            ExpectSame(Split(all, {cut}, o), wanted, "cut at " + std::to_string(cut));
        }
    }
}

// With ApprovalBytes 1, the byte 0x01 is a whole approval, so 0x01 0x00 0x01 reads as approval,
// keep-alive, approval. With 3, the same bytes are one approval, whether fed whole or split after
// each byte.
TEST(ServerStream, ApprovalOfOneByte) {
    const Options one = MakeOptions(1, Options::le_Lf, Options::un_Error);
    const std::string stream = Bytes({0x01, 0x00, 0x01});
    ExpectSame(Split(stream, {}, one), {Bytes({0x01}), Bytes({0x00}), Bytes({0x01})}, "one byte");
    ExpectSame(Split(stream, {}, kLf), {stream}, "three bytes");
    ExpectSame(Split(stream, {1, 2}, kLf), {stream}, "three bytes cut");
}

TEST(ServerStream, LineEnds) {
    // A lone LF inside a text ends a line only under le_Lf.
    const std::string text = "\x85"
                             "3\r\nID\r\na\nb\r\nP\r\n";
    ExpectSame(Split(text, {}, kCrLf), {text}, "CR LF");
    // Under le_Lf the text's three lines are ID, a and b, so the message ends before the P line
    // and the bytes left give no further message. Under CR LF the lines are ID, a\nb and P.
    std::vector<TSeen> lf = Split(text, {}, kLf);
    ASSERT_EQ(lf.size(), 1u);
    EXPECT_EQ(lf[0].Bytes, text.substr(0, text.find("P\r\n")));
    // A CR at the end of one input and the LF at the start of the next.
    const std::string count = "\x82"
                              "5\r\n";
    // The eight bytes are cut at 3, 4 and 7. The cut at 3 leaves the first message's CR at the end
    // of one input and its LF alone in the next; the cut at 7 splits the second message's CR from
    // its LF.
    ExpectSame(Split(count + count, {3, 4, 7}, kCrLf), {count, count}, "CR LF cut");
}

TEST(ServerStream, CountLineForms) {
    // Padded with blanks or zeros; reading stops at the first other byte.
    for (const std::string& head : {std::string("  2"), std::string("0002"), std::string("2x9")}) {
        // "  2", "0002" and "2x9" all read as a count of 2, so each message spans the count line
        // and two more lines.
        const std::string m = "\x05" + head + "\r\na\r\nb\r\n";
        ExpectSame(Split(m, {}, kCrLf), {m}, head);
    }
    const std::string none = "\x06"
                             "x\r\n";
    // A count line with no digits acts as zero: the message ends with that line.
    ExpectSame(Split(none, {}, kCrLf), {none}, "no digits");
}

TEST(ServerStream, UnknownType) {
    const std::string stream = "\x7F"
                               "ab\r\n\x82"
                               "1\r\n";
    bool broken = false;
    // Under un_Error the unknown 0x7F breaks the stream before any message is complete, so nothing
    // is returned.
    EXPECT_TRUE(Split(stream, {}, kCrLf, &broken).empty());
    EXPECT_TRUE(broken);

    TPLXServerStreamFramer framer(kCrLf);
    EXPECT_TRUE(framer.Take(stream).Broken);
    EXPECT_TRUE(framer.Broken());
    // Once broken, the framer stays broken: even a valid member-count message is refused.
    EXPECT_TRUE(framer
                    .Take("\x82"
                          "1\r\n")
                    .Broken);

    // Under un_Line the unknown type byte and the rest of its line form one message, and reading
    // resumes at the next byte.
    ExpectSame(Split(stream, {}, MakeOptions(3, Options::le_CrLf, Options::un_Line)),
               {"\x7F"
                "ab\r\n",
                "\x82"
                "1\r\n"},
               "a line");
    // 0x0A (a line feed) would start a moderation list: not used here.
    const std::string bytes = "\x7F\x7E\x0D\x82"
                              "1\r\n";
    // Under un_TypeByte each unknown byte is a one-byte message, even a CR.
    ExpectSame(Split(bytes, {}, MakeOptions(3, Options::le_CrLf, Options::un_TypeByte)),
               {"\x7F", "\x7E", "\x0D",
                "\x82"
                "1\r\n"},
               "the byte");
}

// Every proper prefix of each sample, the empty one included, must give no message and must not
// count as broken: too few bytes are not an error.
TEST(ServerStream, TruncatedInputIsNoMessage) {
    for (const TCase& c : Messages()) {
        for (std::size_t len = 0; len < c.Message.size(); ++len) {
            bool broken = true;
            EXPECT_FALSE(PLXFrontServerMessage(c.Message.substr(0, len), kCrLf, broken))
                << c.Name << " at " << len;
            EXPECT_FALSE(broken);
        }
    }
}

TEST(ServerStream, FrontMessageSpans) {
    for (const TCase& c : Messages()) {
        // A trailing zero byte begins another message, which shows that the span stops at the
        // sample's own end.
        const std::string buffer = c.Message + std::string(1, '\0');
        bool broken = true;
        const auto span = PLXFrontServerMessage(buffer, kCrLf, broken);
        ASSERT_TRUE(span) << c.Name;
        EXPECT_FALSE(broken);
        EXPECT_EQ(span->Bytes, c.Message) << c.Name;
        EXPECT_EQ(span->Kind, c.Kind) << c.Name;
        // The span's bytes point into the buffer itself, so the span is usable only while the
        // buffer lives.
        EXPECT_EQ(span->Bytes.data(), buffer.data()) << "a span into the buffer";
        // The body starts after the type byte and the index bytes that this type has under these
        // options.
        const std::size_t skip = 1 + PLXServerMessageIndexBytes(span->Type, kCrLf);
        EXPECT_EQ(span->Body, c.Message.substr(skip)) << c.Name;
    }
    bool broken = false;
    // A lone unknown byte breaks at once, while an empty buffer is neither a message nor broken;
    // the second call clears the flag that the first one set.
    EXPECT_FALSE(PLXFrontServerMessage("\x7F", kCrLf, broken));
    EXPECT_TRUE(broken);
    EXPECT_FALSE(PLXFrontServerMessage("", kCrLf, broken));
    EXPECT_FALSE(broken);
}

// Checked reading: records by their field lengths, structure checked as the
// bytes come.

const Options kCheckedLf = [] {
    // Checked options read records by their field lengths and check structure as bytes arrive. One
    // set uses LF and one-byte unknown messages; the other uses CR LF and breaks on an unknown
    // type.
    Options o = MakeOptions(3, Options::le_Lf, Options::un_TypeByte);
    o.Checked = true;
    return o;
}();
const Options kCheckedCrLf = [] {
    Options o = MakeOptions(3, Options::le_CrLf, Options::un_Error);
    o.Checked = true;
    return o;
}();

// A version-1 record as the daemon writes it; aDescription may hold line ends.
std::string Record(std::uint8_t aStatus, std::string_view aCall, std::string_view aDescription) {
    // Encodes one version-1 list record with fixed fields through PLXClientListItemV1; only the
    // status, call sign and description vary.
    TPLXClientListFields f;
    f.clf_Country = "Land";
    f.clf_City = "Town";
    f.clf_BandChannel = "PC Only";
    f.clf_CallsignOpname = aCall;
    f.clf_ClientId = "0123456789ABCDEF0123456789ABCDEF";
    f.clf_Description = aDescription;
    return PLXClientListItemV1(aStatus, f);
}

// Messages whose records are real field records, some with line ends and
// field-like bytes inside values.
std::vector<std::string> CheckedMessages() {
    // The awkward description holds CR LF, a lone LF and bytes shaped like a difference-list
    // status entry, so a reader that splits on line ends would cut the record short or misread
    // what follows.
    const std::string awkward = "two\r\nlines\nand 0000*03\r\n";
    const std::string longValue(300, 'v');
    return {
        Bytes({0x00}),
        Bytes({0x01, 0x00, 0x05}),
        Frame(0x02, kPLXSoundLongSize, '\n'),
        Bytes({0x03, 0x00, 0x00}) + "1\r\n<S>0</S><ID>x</ID>\r\n",
        Bytes({0x83, 0x00, 0x01}) + "2\r\n" + Record(0x20, "A", awkward) + Record(0x58, "B", ""),
        Bytes({0x83, 0x00, 0x00}) + "000000\r\n",
        Bytes({0x84, 0x00, 0x02}) + "000004\r\n" + "0001+" + Record(0x20, "C", longValue) +
            "0000=" + Record(0x21, "D", "\r\n") + "0002-3\r\n" + "0000*03\r\n",
        "\x82"
        "12\r\n",
        "\x85"
        "3\r\nID\r\nhello\r\nP\r\n",
        "\x05"
        "  2\r\nTest\r\nNet01\r\n",
        "\x09"
        "1\r\nm\r\n",
        "\x8E" + Record(0x20, "S", awkward),
        "\x91"
        "1F" +
            Record(0x20, "E", ""),
        "\x91"
        "820100" +
            Record(0x20, "F", "x"),
        "\x93"
        "02\r\n",
        "\x90<NN>x</NN>\r\n",
    };
}

// Checked reading must frame records whose values hold line ends. The messages are fed whole, byte
// by byte, and cut at every position under both checked options.
TEST(ServerStreamChecked, RecordsAreReadByTheirFieldLengths) {
    const std::vector<std::string> wanted = CheckedMessages();
    std::string all;
    for (const std::string& m : wanted) {
        all += m;
    }
    for (const Options& o : {kCheckedLf, kCheckedCrLf}) {
        ExpectSame(Split(all, {}, o), wanted, "whole");
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < all.size(); ++i) {
            every.push_back(i);
        }
        ExpectSame(Split(all, every, o), wanted, "byte by byte");
        for (std::size_t cut = 1; cut < all.size(); ++cut) {
            ExpectSame(Split(all, {cut}, o), wanted, "cut at " + std::to_string(cut));
        }
    }
    // Read as lines, the record whose value holds a line end is cut short.
    const std::string list = wanted[4];
    bool broken = false;
    const auto asLines = PLXFrontServerMessage(list, kCrLf, broken);
    ASSERT_TRUE(asLines);
    EXPECT_LT(asLines->Bytes.size(), list.size());
    const auto asFields = PLXFrontServerMessage(list, kCheckedCrLf, broken);
    ASSERT_TRUE(asFields);
    EXPECT_EQ(asFields->Bytes, list);
}

// Each case feeds the good bytes plus the offending one. The framer must break without completing
// a message, use exactly the good bytes so the bad one is refused, give a reason containing the
// expected word, and refuse later input.
TEST(ServerStreamChecked, BrokenStructureIsSeenAtItsByte) {
    struct TBad {
        const char* Name;
        std::string Good; // the bytes before the offending one
        char Bad;
        std::string_view Reason;
    };
    const std::string list = Bytes({0x83, 0x00, 0x00});
    const std::string diff = Bytes({0x84, 0x00, 0x00}) + "000001\r\n";
    const TBad cases[] = {
        {"count too large", list + "10000", '1', "count"},
        {"count of letters", "\x05", 'x', "count"},
        {"letter after the count", list + "2", 'x', "count"},
        {"status not hexadecimal", list + "1\r\n", 'Z', "status"},
        {"length prefix too long", list + "1\r\n2058", '5', "length"},
        {"length not hexadecimal", list + "1\r\n205", 'G', "length"},
        {"position not hexadecimal", diff + "00", 'g', "position"},
        {"unknown operation", diff + "0000", '?', "operation"},
        {"status entry without line end", diff + "0000*03", 'x', "line end"},
        {"text of another form", "\x85", '9', "form"},
        {"cache slot without line end",
         "\x92"
         "01",
         'x', "line end"},
    };
    for (const TBad& c : cases) {
        // The bad byte may be part of Good's tail (a length prefix is judged
        // once its digits are in); the stream breaks at the last byte.
        const std::string stream = c.Good + c.Bad + "\r\nmore\r\n";
        for (const Options& o : {kCheckedLf, kCheckedCrLf}) {
            TPLXServerStreamFramer framer(o);
            // Only the good bytes and the bad one are fed; the line ends after them are never
            // reached.
            const TPLXFrameStep step =
                framer.Take(std::string_view(stream).substr(0, c.Good.size() + 1));
            EXPECT_TRUE(step.Broken) << c.Name;
            EXPECT_FALSE(step.Complete) << c.Name;
            EXPECT_EQ(step.Used, c.Good.size()) << c.Name;
            EXPECT_NE(std::string_view(framer.BrokenReason()).find(c.Reason),
                      std::string_view::npos)
                << c.Name << ": " << framer.BrokenReason();
            // After breaking, any further Take call must report Broken.
            EXPECT_TRUE(framer.Take("\x00").Broken) << c.Name;
        }
    }
}

TEST(ServerStreamChecked, UnknownTypeUnderEachChoice) {
    // Under checked reading with un_TypeByte, 0x7F is a one-byte message and the following 0x00 a
    // keep-alive.
    ExpectSame(Split(Bytes({0x7F, 0x00}), {}, kCheckedLf), {"\x7F", std::string(1, '\0')},
               "the byte");
    TPLXServerStreamFramer framer(kCheckedCrLf);
    // With un_Error the same byte breaks the stream, and the reason names it as unknown.
    EXPECT_TRUE(framer.Take("\x7F").Broken);
    EXPECT_NE(std::string_view(framer.BrokenReason()).find("unknown"), std::string_view::npos);
}

} // namespace
} // namespace plx
