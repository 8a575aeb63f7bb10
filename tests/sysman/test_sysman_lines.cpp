// The manager protocol lines as pure functions: the UTF-8 registration part,
// the unregistration line, the approval's manager ID, the login answer.
#include <gtest/gtest.h>

#include <string>

#include "protocol/tagged_fields.h"
#include "sysman/manager_lines.h"

using namespace plx;

namespace {

// The part starts with "<U8TF>" followed directly by the client type digit, here 2.
TEST(SysManLines, Utf8PartIsBuiltLikeTheClientsOwn) {
    TPLXSysManUtf8Fields f;
    f.ClientType = 2;
    f.EMail = "a@x.org";
    f.Password = "pw";
    f.CallsignOpname = "\xC3\x84rger";
    f.City = std::string(200, 'c');
    f.Network = "Net";
    const std::string part = PLXSysManUtf8Part(f);
    ASSERT_EQ(part.rfind("<U8TF>2", 0), 0u) << part;
    ASSERT_EQ(part.substr(part.size() - 7), "</U8TF>");
    // Read it back field by field, as the client's part is read.
    const std::string body = part.substr(7, part.size() - 14);
    std::string seen;
    // Each field is a one-character code followed by a hex-length field. PLXReadHexLengthField
    // moves pos past that field, so the loop walks field by field until the body is used up.
    for (std::size_t pos = 0; pos < body.size();) {
        const char code = body[pos++];
        std::string_view value;
        ASSERT_TRUE(PLXReadHexLengthField(body, pos, value)) << body;
        seen += code;
        if (code == '6') {
            EXPECT_EQ(value, std::string(200, 'c'));
        }
        if (code == '2') {
            EXPECT_EQ(value, "\xC3\x84rger");
        }
    }
    // Only the five fields that were set appear, in code order. Codes 3 to 5 belong to fields this
    // test leaves empty.
    EXPECT_EQ(seen, "0126"
                    "7")
        << "empty fields are left out";
    EXPECT_NE(part.find("681C8"), std::string::npos) << "a length of 200 as 81C8";
}

TEST(SysManLines, UnregistrationLine) {
    EXPECT_EQ(PLXSysManUnregisterLine("ID1", "Net", "N\xC3\xA9t", true),
              "CD:<ID>ID1</ID><NT>Net</NT><NTU>N\xC3\xA9t</NTU>");
    EXPECT_EQ(PLXSysManUnregisterLine("ID1", "Net", "N\xC3\xA9t", false),
              "CD:<ID>ID1</ID><NT>Net</NT>");
}

TEST(SysManLines, ManagerIdOfAnApproval) {
    // The ID is taken from its own tag among others, with the blanks around it trimmed. No ID tag,
    // or a closing tag that does not match, gives an empty string.
    EXPECT_EQ(PLXSysManAnswerId("<XX>1</XX><ID> M-5 </ID>"), "M-5");
    EXPECT_EQ(PLXSysManAnswerId("YES"), "");
    EXPECT_EQ(PLXSysManAnswerId("<ID>1</XX>"), "");
}

TEST(SysManLines, LoginAnswerAllowsBlanksAndAtMostSixteenElements) {
    std::string many;
    for (int i = 0; i < 16; ++i)
        many += "<E" + std::to_string(i) + ">x</E" + std::to_string(i) + ">";
    // Sixteen elements fill the limit, so the <AL> after them is never reached and the answer is
    // invalid.
    EXPECT_FALSE(PLXSysManParseLoginAnswer(many + "<AL>0</AL>").Valid)
        << "the code past the sixteenth element is not read";
    // Blanks and a tab outside the tags are accepted. A value that is not one whole number, such
    // as "1 2", is not.
    const TPLXSysManLoginAnswer a = PLXSysManParseLoginAnswer(" <AL>-4</AL>\t ");
    EXPECT_TRUE(a.Valid);
    EXPECT_EQ(a.Code, -4);
    EXPECT_FALSE(PLXSysManParseLoginAnswer("<AL>1 2</AL>").Valid);
}

} // namespace
