#include "common/JsonText.h"

#include <gtest/gtest.h>

using namespace kestrow;

TEST(JsonText, WritesCompactAsciiWithUpperCaseEscapes) {
    rapidjson::Document d(rapidjson::kObjectType);
    auto& a = d.GetAllocator();
    // quote, backslash, short escapes, another control character, "/", DEL,
    // e-acute, a character beyond U+FFFF (U+1F600)
    const std::string s = "q\"b\\\b\t\n\f\r\x01/\x7F\xC3\xA9\xF0\x9F\x98\x80";
    d.AddMember("Path", rapidjson::Value(s, a), a);
    d.AddMember("Size", rapidjson::Value(int64_t(5000000000)), a);
    EXPECT_EQ(ToCompactAsciiJson(d),
              "{\"Path\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001/\x7F\\u00E9\\uD83D\\uDE00\",\"Size\":5000000000}");
}

TEST(JsonText, MemberTextTakesTheFirstOfDuplicatesAndNullAsEmpty) {
    rapidjson::Document d;
    d.Parse("{\"A\":\"first\",\"A\":\"second\",\"N\":null,\"X\":3}");
    ASSERT_FALSE(d.HasParseError());
    EXPECT_EQ(MemberText(d, "A"), "first");
    EXPECT_EQ(MemberText(d, "N"), "");
    EXPECT_EQ(MemberText(d, "missing"), "");
    EXPECT_EQ(MemberText(d, "a"), "");
    EXPECT_THROW(MemberText(d, "X"), std::runtime_error);
}

TEST(JsonText, RecognisesValidUtf8) {
    EXPECT_TRUE(IsValidUtf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(IsValidUtf8("\xFF"));
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));     // overlong "/"
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80")); // a surrogate
    EXPECT_FALSE(IsValidUtf8("\xE2\x82"));     // cut short
}
