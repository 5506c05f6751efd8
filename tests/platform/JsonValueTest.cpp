/*
 * Tests the JSON reader TJsonValue. One document holding every kind of value and every escape is
 * parsed, then read back through Find, FindString, FindNumber and the kind accessors. After that,
 * each malformed text in a table must throw EJsonError with a message that names an offset.
 * Together the last two checks pin the nesting limit at exactly MaxDepth + 1 levels.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/JsonValue.h"

namespace {

TEST(JsonValueTest, ReadsEveryKindOfValue) {
    // The leading blank and trailing CR LF check that whitespace around the value is accepted, and
    // the member named "0" checks that a digit-like name is an ordinary key.
    const TJsonValue v = TJsonValue::Parse(
        " {\"s\":\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u4e2d\\ud83d\\ude00\xe4\xb8\xad\",\"n\":-12.5e1,"
        "\"z\":0,\"t\":true,\"f\":false,\"0\":null,\"a\":[1,[],{}]}\r\n");
    EXPECT_EQ(v.FindString("s"), "a\"b\\c/\b\f\n\r\tA\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE4\xB8\xAD");
    // The value -12.5e1 is -12.5 times 10, which is -125.
    EXPECT_EQ(v.FindNumber("n"), -125.0);
    EXPECT_EQ(v.FindNumber("z"), 0.0);
    EXPECT_TRUE(v.Find("t")->Bool());
    EXPECT_FALSE(v.Find("f")->Bool());
    EXPECT_TRUE(v.Find("0")->IsNull());
    ASSERT_EQ(v.Find("a")->Array().size(), 3u);
    EXPECT_TRUE(v.Find("a")->Array()[1].IsArray());
    EXPECT_TRUE(v.Find("a")->Array()[2].IsObject());
    // The members in the order read; a member of another kind is no string.
    EXPECT_EQ(v.Object().front().first, "s");
    EXPECT_EQ(v.FindString("n"), std::nullopt);
    // An absent name gives a null pointer rather than an exception.
    EXPECT_EQ(v.Find("missing"), nullptr);
    EXPECT_THROW((void)v.Find("n")->String(), EJsonError);
}

// What a lenient reader would guess at is refused.
TEST(JsonValueTest, RefusesWhatIsNotJson) {
    // Each case has a name so that SCOPED_TRACE shows which text was wrongly accepted.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"blanks only", "  \n"},
        {"trailing comma in an object", "{\"a\":1,}"},
        {"trailing comma in an array", "[1,]"},
        {"two values", "{} {}"},
        {"text after the value", "{\"a\":1}x"},
        {"leading zero", "[01]"},
        {"plus sign", "[+1]"},
        {"bare dot", "[1.]"},
        {"exponent without digits", "[1e]"},
        {"beyond double", "[1e400]"},
        {"NaN", "[NaN]"},
        {"single quotes", "{'a':1}"},
        {"unquoted name", "{a:1}"},
        {"duplicate member", "{\"a\":1,\"a\":2}"},
        {"raw newline in a string", "[\"a\nb\"]"},
        {"raw NUL in a string", std::string("[\"a\0b\"]", 7)},
        {"unknown escape", "[\"\\x41\"]"},
        {"short \\u escape", "[\"\\u12\"]"},
        {"lone high surrogate", "[\"\\ud83d\"]"},
        {"lone low surrogate", "[\"\\ude00\"]"},
        {"high surrogate then no low", "[\"\\ud83d\\u0041\"]"},
        {"invalid UTF-8 byte", "[\"\xff\"]"},
        {"overlong UTF-8", "[\"\xc0\xaf\"]"},
        {"UTF-8 surrogate", "[\"\xed\xa0\x80\"]"},
        {"truncated UTF-8", "[\"\xe4\xb8\"]"},
        {"unclosed string", "[\"abc"},
        {"unclosed object", "{\"a\":1"},
        {"unclosed array", "[1,2"},
        {"missing colon", "{\"a\" 1}"},
        {"misspelt literal", "[tru]"},
        {"comment", "{/*x*/}"},
        {"nested too deeply", std::string(TJsonValue::MaxDepth + 2, '[') + std::string(TJsonValue::MaxDepth + 2, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted text is reported and the loop moves on to the next case.
        try {
            (void)TJsonValue::Parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const EJsonError& e) {
            // Every refusal, whichever rule caught it, must use the same message naming the
            // offset.
            EXPECT_NE(e.Message.find("malformed JSON at offset"), std::string::npos) << e.Message;
        }
    }
    // The deepest nesting allowed still reads.
    const int deepest = TJsonValue::MaxDepth + 1;
    // The table refuses MaxDepth + 2 brackets, and this accepts MaxDepth + 1: if MaxDepth were 64,
    // 65 nested arrays would read and 66 would fail.
    EXPECT_NO_THROW((void)TJsonValue::Parse(std::string(deepest, '[') + std::string(deepest, ']')));
}

} // namespace
