// Client lists queued on a socket writer for a receiver that falls behind: a
// newer full list replaces an older one that has not begun to go out, a
// difference list goes with the full lists it would contradict, a list that
// has begun is finished, and everything else keeps its order. The sends
// follow a script, so every case is exact.
#include "net/socket_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/param_names.h"
#include "support/scripted_writer.h"

namespace plx {
namespace {

using test::TScripted;
using TWriter = TScripted<TAsyncWriter2SocketThreadSafe>;

// Every piece of the stream names itself and ends with ';', so that what
// went out can be read back piece by piece:
//   own bytes  "o" label       a text message, queued as own bytes
//   frame      0x02 "f" label  plain shared output (a relayed frame)
//   F, G       0x03 "F" k / 0x83 "G" k   a full list of state k, two types
//   D          0x84 "D" k      the difference from state k - 1 to k
// The labels read back are "a", "f1", "F3", "G2", "D4".
class TListStream {
public:
    explicit TListStream(TWriter& aWriter) : f_Writer(aWriter) {}

    // One step of a script: "o:a" own bytes, "f:1" a frame, "F:1", "G:1"
    // full lists, "D:2" a difference; with a leading "n" ("nF:1") the piece
    // is offered for a send at once (SendNowOrPut*) instead of queued;
    // "x:N" the next send takes N bytes; "s:N" a flush that takes N bytes.
    void Step(const std::string& aStep) {
        const std::size_t colon = aStep.find(':');
        ASSERT_NE(colon, std::string::npos) << aStep;
        std::string op = aStep.substr(0, colon);
        const std::string arg = aStep.substr(colon + 1);
        const bool now = op.size() == 2 && op[0] == 'n';
        if (now)
            op.erase(0, 1);
        if (op == "x") {
            f_Writer.Accept(std::stoll(arg));
        } else if (op == "s") {
            f_Writer.Accept(std::stoll(arg));
            ASSERT_TRUE(f_Writer.Flush());
        } else if (op == "o") {
            const std::string bytes = "o" + arg + ";";
            if (now)
                f_Writer.SendNowOrPut(bytes);
            else
                f_Writer.PutStrA(bytes);
        } else {
            Queue(op[0], arg, now);
        }
        const TAsyncWriter2State s = f_Writer.State();
        EXPECT_EQ(s.Prev + s.Busy + s.Free, s.Total) << aStep;
        EXPECT_EQ(f_Writer.QueuedBytes(), s.Busy + s.Shared) << aStep;
    }

    // Flushes everything and returns the labels that went out, in order.
    std::string Drain() {
        while (f_Writer.NeedWrite()) {
            if (!f_Writer.Flush())
                return "flush failed";
        }
        std::string labels;
        std::istringstream in(f_Writer.f_Sent);
        std::string piece;
        while (std::getline(in, piece, ';')) {
            if (!labels.empty())
                labels += ' ';
            labels += Label(piece);
        }
        return labels;
    }

    // Lists of each type the writer still holds a reference to.
    std::map<char, int> HeldLists() const {
        std::map<char, int> held;
        for (const auto& [label, buffer] : f_Lists) {
            if (buffer.UseCount() > 1)
                ++held[label[0]];
        }
        return held;
    }

private:
    void Queue(char aOp, const std::string& aArg, bool aNow) {
        static const std::map<char, std::pair<char, TSharedKind>> kPieces = {
            {'f', {'\x02', TSharedKind::sk_Plain}},
            {'F', {'\x03', TSharedKind::sk_WholeState}},
            {'G', {'\x83', TSharedKind::sk_WholeState}},
            {'D', {'\x84', TSharedKind::sk_Change}},
        };
        const auto& [type, kind] = kPieces.at(aOp);
        const std::string label = std::string(1, aOp) + aArg;
        const TSharedBuffer buffer = TSharedBuffer::Make(std::string(1, type) + label + ";");
        if (kind != TSharedKind::sk_Plain)
            f_Lists.emplace_back(label, buffer);
        if (aNow)
            f_Writer.SendNowOrPutShared(buffer, kind);
        else
            f_Writer.PutShared(buffer, kind);
    }

    // A piece read back without its first byte ("o" or the type) is its label.
    static std::string Label(const std::string& aPiece) {
        return aPiece.empty() ? "?" : aPiece.substr(1);
    }

    TWriter& f_Writer;
    std::vector<std::pair<std::string, TSharedBuffer>> f_Lists;
};

struct TListCase {
    const char* Name;
    const char* Script;   // steps separated by blanks
    const char* Received; // labels in the order they went out
};

class WriterClientListsTest : public ::testing::TestWithParam<TListCase> {};

TEST_P(WriterClientListsTest, ReceiverGetsTheNewestListAndEverythingElseInOrder) {
    const TListCase& c = GetParam();
    TWriter w(256);
    w.SetSocket(7); // never touched: the scripted writer records instead
    TListStream stream(w);
    std::istringstream script(c.Script);
    std::string step;
    while (script >> step) {
        stream.Step(step);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    EXPECT_EQ(stream.Drain(), c.Received);
    EXPECT_TRUE(stream.HeldLists().empty()) << "a dropped or sent list is still referenced";
    EXPECT_EQ(w.QueuedBytes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriterClientListsTest,
    ::testing::Values(
        TListCase{"NewerFullReplacesAnUnbegunOlder", "f:1 F:1 f:2 F:2", "f1 f2 F2"},
        TListCase{"EachNewerFullReplacesTheLastUnbegun", "f:0 F:1 F:2 F:3 F:4", "f0 F4"},
        TListCase{"BegunFullIsFinishedThenTheNewest", "F:1 s:2 F:2 F:3", "F1 F3"},
        TListCase{"FullOfAnotherTypeStays", "G:1 F:1 G:2 F:2", "G2 F2"},
        TListCase{"DifferencesBehindAReplacedFullGoWithIt", "G:1 D:2 D:3 G:4", "G4"},
        TListCase{"DifferenceBehindABegunFullIsContainedInTheNext", "G:1 s:2 D:2 G:3", "G1 G3"},
        TListCase{"BegunDifferenceIsFinished", "G:1 s:3 D:2 s:2 D:3 G:4", "G1 D2 G4"},
        TListCase{"DifferenceBehindTheNewestFullStays", "G:1 G:2 D:3 D:4", "G2 D3 D4"},
        TListCase{"DifferencesWithoutANewerFullAllGo", "G:1 s:2 D:2 D:3 D:4", "G1 D2 D3 D4"},
        TListCase{"AudioAndTextKeepTheirOrder", "o:a F:1 f:1 o:b D:2 F:2 f:2 o:c F:3",
                  "a f1 b f2 c F3"},
        TListCase{"OwnBytesAroundADroppedListStayInOrder", "o:a F:1 o:b F:2 o:c", "a b F2 c"},
        TListCase{"SmallListOfferedAtOnceIsReplacedWhileQueued", "f:1 nF:1 nF:2", "f1 F2"},
        TListCase{"SmallListPartlySentAtOnceIsFinished", "x:2 nF:1 nF:2 nF:3", "F1 F3"},
        TListCase{"DifferenceOfferedAtOnceGoesWithAReplacedFull", "f:1 nG:1 nD:2 nG:3", "f1 G3"}),
    [](const ::testing::TestParamInfo<TListCase>& aInfo) { return aInfo.param.Name; });

// A network's lists for one receiver over many heartbeats, with frames, text
// and partial flushes in between, as a seeded random script: the receiver
// must apply every difference to the state it was made from, end with the
// newest state, and the writer must never hold more than two lists of one
// type (the one going out and the newest).
struct TModelCase {
    const char* Name;
    unsigned Seed;
    bool Differences; // a receiver of difference lists (else full lists only)
};

class WriterClientListsModelTest : public ::testing::TestWithParam<TModelCase> {};

TEST_P(WriterClientListsModelTest, EveryDifferenceMeetsItsStateAndTheLastStateArrives) {
    const TModelCase& c = GetParam();
    TWriter w(256);
    w.SetSocket(7);
    TListStream stream(w);
    std::minstd_rand random(c.Seed);
    const auto chance = [&](int aPercent) { return static_cast<int>(random() % 100) < aPercent; };

    int state = 0;
    stream.Step("G:0"); // the first list is whole
    for (int beat = 1; beat <= 400; ++beat) {
        // Between heartbeats: frames and text, and a socket that takes
        // nothing, a little or much.
        for (int n = static_cast<int>(random() % 4); n > 0; --n)
            stream.Step((chance(70) ? "f:" : "o:") + std::to_string(beat * 10 + n));
        if (chance(60))
            stream.Step("s:" + std::to_string(chance(20) ? 0 : random() % 40));
        ++state;
        const std::string k = std::to_string(state);
        if (!c.Differences)
            stream.Step((chance(80) ? "F:" : "G:") + k);
        else
            stream.Step((chance(10) ? "G:" : "D:") + k);
        if (::testing::Test::HasFatalFailure())
            return;
        const std::map<char, int> held = stream.HeldLists();
        for (const char full : {'F', 'G'}) {
            const auto it = held.find(full);
            ASSERT_LE(it == held.end() ? 0 : it->second, 2)
                << full << " lists held after beat " << beat;
        }
    }

    std::istringstream received(stream.Drain());
    int have = -1;
    std::string label;
    while (received >> label) {
        if (label[0] == 'F' || label[0] == 'G') {
            have = std::stoi(label.substr(1));
        } else if (label[0] == 'D') {
            const int to = std::stoi(label.substr(1));
            ASSERT_EQ(have, to - 1) << "difference " << label << " applied to state " << have;
            have = to;
        }
    }
    EXPECT_EQ(have, state);
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterClientListsModelTest,
                         ::testing::Values(TModelCase{"FullListsSeed1", 1, false},
                                           TModelCase{"FullListsSeed2", 2, false},
                                           TModelCase{"DifferencesSeed1", 1, true},
                                           TModelCase{"DifferencesSeed2", 2, true},
                                           TModelCase{"DifferencesSeed3", 3, true}),
                         [](const ::testing::TestParamInfo<TModelCase>& aInfo) {
                             return test::ParamNameOf(aInfo.param.Name);
                         });

} // namespace
} // namespace plx
