// The hex-length codec of client texts: written forms, reading them back, and
// telling a text cut short from a wrong one (as a stream reader needs).
#include "protocol/tagged_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "protocol/client_lists.h"

namespace plx {
namespace {

// Each value below 128 takes two hex digits; larger values take a lead "8n" followed by n bytes,
// big-endian, e.g. 300 = 0x12C gives "82" then "012C".
TEST(HexLength, WritesAndReadsBack) {
    const std::pair<std::uint32_t, const char*> cases[] = {{0, "00"},
                                                           {127, "7F"},
                                                           {128, "8180"},
                                                           {255, "81FF"},
                                                           {300, "82012C"},
                                                           {65536, "83010000"},
                                                           {0x1000000, "8401000000"},
                                                           {0xFFFFFFFF, "84FFFFFFFF"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(PLXHexLength(value), text);
        std::size_t pos = 0;
        std::uint32_t back = 0;
        // A good read must advance pos past the whole text, so a stream reader can go on from
        // there.
        ASSERT_EQ(PLXTryReadHexLength(text, pos, back), TPLXHexLengthRead::hlr_Ok) << text;
        EXPECT_EQ(back, value);
        EXPECT_EQ(pos, std::string(text).size());
        pos = 0;
        // The bool form must agree with the tri-state form on every good text.
        ASSERT_TRUE(PLXReadHexLength(text, pos, back)) << text;
        EXPECT_EQ(back, value);
    }
}

TEST(HexLength, ReaderRejectsAndWaits) {
    std::size_t pos = 0;
    std::uint32_t v = 0;
    // A bare "80" lead with no bytes after it still reads as 128.
    EXPECT_EQ(PLXTryReadHexLength("80", pos, v), TPLXHexLengthRead::hlr_Ok);
    EXPECT_EQ(v, 128u);
    pos = 0;
    EXPECT_EQ(PLXTryReadHexLength("7f", pos, v), TPLXHexLengthRead::hlr_Ok);
    EXPECT_EQ(v, 127u);
    pos = 0;
    // A lead asking for five bytes is Bad, not NeedMore: no further input can make it valid.
    EXPECT_EQ(PLXTryReadHexLength("85000000000001", pos, v), TPLXHexLengthRead::hlr_Bad);
    EXPECT_EQ(PLXTryReadHexLength("G1", pos, v), TPLXHexLengthRead::hlr_Bad);
    EXPECT_EQ(PLXTryReadHexLength("81G1", pos, v), TPLXHexLengthRead::hlr_Bad);
    // A text cut short returns NeedMore, so a stream reader waits; "82FF" announces two bytes but
    // holds one.
    EXPECT_EQ(PLXTryReadHexLength("8", pos, v), TPLXHexLengthRead::hlr_NeedMore);
    EXPECT_EQ(PLXTryReadHexLength("82FF", pos, v), TPLXHexLengthRead::hlr_NeedMore);
    // Neither NeedMore nor Bad moves pos.
    EXPECT_EQ(pos, 0u);
    EXPECT_FALSE(PLXReadHexLength("82FF", pos, v));
    EXPECT_FALSE(PLXReadHexLength("G1", pos, v));
    EXPECT_EQ(pos, 0u);
}

TEST(HexLength, FieldsCarryTheirBytes) {
    EXPECT_EQ(PLXHexLengthField(""), "00");
    EXPECT_EQ(PLXHexLengthField("Land"), "04Land");
    const std::string big(300, 'x');
    // The 300-byte field has a multi-byte prefix, and the reader must stop exactly after its
    // bytes.
    const std::string field = PLXHexLengthField(big) + "rest";
    std::size_t pos = 0;
    std::string_view value;
    ASSERT_TRUE(PLXReadHexLengthField(field, pos, value));
    EXPECT_EQ(value, big);
    EXPECT_EQ(field.substr(pos), "rest");
    pos = 0;
    // "05" promises five bytes but only three follow, so the read fails and leaves pos unchanged.
    EXPECT_FALSE(PLXReadHexLengthField("05abc", pos, value));
    EXPECT_EQ(pos, 0u);
}

} // namespace
} // namespace plx
