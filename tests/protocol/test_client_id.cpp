// Client IDs: known answers, check characters, validation and repair.
#include "protocol/client_id.h"

#include <gtest/gtest.h>

namespace plx {
namespace {

// This is the expected id for the e-mail "abc". The repair and change-detection tests use it as
// their base.
constexpr std::string_view kAbcId = "kAFQmDzST7DWlj99KOF]cgkd";
// These are the 64 characters ids are written in; the change-detection test tries each of them.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]";

// The known answers fix the exact output. An empty e-mail still yields a full-length valid id.
TEST(ClientId, KnownAnswers) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"abc", kAbcId},
        {"", "1B2M2Y8AsgTpgAmY7PhCfgR5"},
    };
    for (const auto& [email, id] : cases) {
        SCOPED_TRACE(email);
        EXPECT_EQ(MakeClientIdFromEMail(email), id);
        EXPECT_TRUE(IsValidClientId(id));
    }
}

// Case, a leading space and a trailing NUL byte each give a different id, so the e-mail bytes are
// used exactly as given.
TEST(ClientId, EMailBytesAreTakenExactly) {
    const std::string ids[] = {
        MakeClientIdFromEMail("abc"),
        MakeClientIdFromEMail("ABC"),
        MakeClientIdFromEMail(" abc"),
        MakeClientIdFromEMail(std::string("abc\0", 4)),
    };
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        EXPECT_EQ(ids[i].size(), kClientIdLength);
        EXPECT_TRUE(IsValidClientId(ids[i]));
        // Starting j at i+1 compares each pair once.
        for (std::size_t j = i + 1; j < std::size(ids); ++j)
            EXPECT_NE(ids[i], ids[j]) << i << " vs " << j;
    }
}

// Only the first 22 characters are kept, whatever follows them ("==", nothing or other text), and
// the two check characters are appended. Fewer than 22 characters throws runtime_error.
TEST(ClientId, AddCheckReplacesPaddingAndRejectsShortSources) {
    EXPECT_EQ(AddClientIdCheck("kAFQmDzST7DWlj99KOF]cg=="), kAbcId);
    EXPECT_EQ(AddClientIdCheck("kAFQmDzST7DWlj99KOF]cg"), kAbcId);
    EXPECT_EQ(AddClientIdCheck("kAFQmDzST7DWlj99KOF]cgXXXXXX"), kAbcId);
    try {
        AddClientIdCheck("kAFQmDzST7DWlj99KOF]c");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid source id length");
    }
}

TEST(ClientId, Validation) {
    // '|' lies outside the alphabet, so this id has correct check characters but a body that
    // cannot occur.
    const std::string withSeparator = AddClientIdCheck("kAFQmDzST7DWlj99KOF|cg");
    const std::pair<std::string, bool> cases[] = {
        {std::string(kAbcId), true},
        {"", false},
        {"kAFQmDzST7DWlj99KOF]cgk", false},   // 23
        {"kAFQmDzST7DWlj99KOF]cgkdA", false}, // 25
        {"kAFQmDzST7DWlj99KOF]cgkD", false},  // check characters compare case-sensitively
        {"kAFQmDzST7DWlj99KOF]cg==", false},  // unchecked form
        {"KAFQMDZST7DWLJ99KOF]CGKD", false},  // upper-cased
        {withSeparator, false},               // a byte no digest yields
    };
    for (const auto& [id, valid] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(IsValidClientId(id), valid);
        // The string and pointer-plus-length overloads must agree on every case.
        EXPECT_EQ(IsValidClientId(id.data(), id.size()), valid);
    }
    // A null pointer is refused even when it comes with the full length.
    EXPECT_FALSE(IsValidClientId(nullptr, 24));
}

TEST(ClientId, AlmostEverySingleCharacterChangeIsDetected) {
    int accepted = 0;
    int tried = 0;
    for (std::size_t pos = 0; pos < kClientIdBodyLength; ++pos) {
        for (char c : kAlphabet) {
            if (c == kAbcId[pos])
                continue;
            std::string id(kAbcId);
            id[pos] = c;
            ++tried;
            accepted += IsValidClientId(id) ? 1 : 0;
        }
    }
    // 22 body positions times 63 other characters gives 1386 variants.
    EXPECT_EQ(tried, 22 * 63);
    // Two 6-bit check characters: about one change in 4096 slips through.
    EXPECT_LE(accepted * 100, tried) << "the check characters catch nearly all typing errors";
}

struct TNormalizeCase {
    std::string In;
    bool Result;
    std::string Out;
    bool Changed;
};

// NormalizeClientId repairs only two forms: the bare 22-character body and the body padded with
// "==". Every other input is left unchanged and false is returned.
TEST(ClientId, NormalizeRepairsOnlyRecognisedForms) {
    const std::string abc(kAbcId);
    const TNormalizeCase cases[] = {
        {"kAFQmDzST7DWlj99KOF]cg", true, abc, true},
        {"kAFQmDzST7DWlj99KOF]cg==", true, abc, true},
        {abc, true, abc, false},
        {"kAFQmDzST7DWlj99KOF]cgAA", false, "kAFQmDzST7DWlj99KOF]cgAA", false},
        {"kAFQmDzST7DWlj99KOF]c", false, "kAFQmDzST7DWlj99KOF]c", false},
        {"kAFQmDzST7DWlj99KOF]cgk", false, "kAFQmDzST7DWlj99KOF]cgk", false},
        {"", false, "", false},
        {"kAFQmDzST7DWlj99KOF|cg", false, "kAFQmDzST7DWlj99KOF|cg", false},
        {"kAFQmDzST7DWlj99KOF\r\ncg==", false, "kAFQmDzST7DWlj99KOF\r\ncg==", false},
    };
    for (const TNormalizeCase& c : cases) {
        SCOPED_TRACE(c.In);
        std::string id = c.In;
        // changed starts at the opposite of the expected value, which proves the function writes
        // it in every case.
        bool changed = !c.Changed;
        EXPECT_EQ(NormalizeClientId(id, changed), c.Result);
        EXPECT_EQ(id, c.Out);
        EXPECT_EQ(changed, c.Changed);
    }
}

TEST(PLXError, FamilyMessages) {
    // "not an EPLXError" comes back only if raise returns without throwing; any other exception
    // type passes through.
    auto messageOf = [](auto raise) -> std::string {
        try {
            raise();
        } catch (const EPLXError& e) {
            return e.what();
        }
        return "not an EPLXError";
    };
    EXPECT_EQ(messageOf([] { throw EPLXErrorNullClientContext(); }), "Null client context");
    EXPECT_EQ(messageOf([] { throw EPLXErrorNullNetwork(); }), "Null network");
    EXPECT_EQ(messageOf([] { throw EPLXErrorWrongTypeClientContext(); }),
              "Wrong type client context");
    EXPECT_EQ(messageOf([] { throw EPLXErrorWrongTypeNetwork(); }), "Wrong type network");
}

} // namespace
} // namespace plx
