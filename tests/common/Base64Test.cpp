#include "common/Base64.h"

#include <gtest/gtest.h>

using namespace kestrow;

TEST(Base64, EncodesOnOneLineWithPaddingAndDecodesBack) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(EncodeBase64(bytes), text);
        EXPECT_EQ(DecodeBase64(text), bytes) << text;
    }
    const std::string long_(1000, 'k');
    EXPECT_EQ(EncodeBase64(long_).find('\n'), std::string::npos);
    EXPECT_EQ(DecodeBase64(EncodeBase64(long_)), long_);
}

TEST(Base64, DecodeSkipsBlanksTakesMissingPaddingAndRefusesTheRest) {
    EXPECT_EQ(DecodeBase64(" Zm9v\r\nYg==\t"), "foob");
    EXPECT_EQ(DecodeBase64("Zm9vYg"), "foob");
    EXPECT_EQ(DecodeBase64("Zm8"), "fo");
    for (const char* bad : {"Zm9v!", "not base64!", "Zm9vY", "Z", "Zm9v-_"}) {
        EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
    }
}
