// The JSON reader of type library descriptions: what a document reads as,
// and the reason (with its byte offset) each kind of bad text gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/json.h"

using molvane::automation::json::Document;
using molvane::automation::json::Parse;
using molvane::automation::json::Value;

namespace {

std::string Reason(const std::string& text)
{
    Document doc;
    std::string error;
    EXPECT_FALSE(Parse(text, &doc, &error)) << text;
    return error;
}

// Twenty members k00..k19 and then more text: past the point where keys
// are no longer compared one by one.
std::string ManyKeys(const std::string& rest)
{
    std::string text = "{";
    for (int i = 0; i < 20; ++i) text += (i ? ", \"k" : "\"k") + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\": " + std::to_string(i);
    return text + rest;
}

}  // namespace

// Nested containers, every kind of value, decoded strings, members found by
// key whatever their order in the text; the values stay valid as long as
// the document.
TEST(Json, ReadsADocument)
{
    Document doc;
    std::string error;
    ASSERT_TRUE(Parse(R"( {"z": [1, -2, true, false, null, [], {}],
        "a": {"s": "x\u00e9\ud83d\ude00\n\"\/", "\u006Bey": "caf\u00e9 \u2603"},
        "m": "", "n": 9007199254740992} )",
                      &doc, &error))
        << error;
    const Value& root = doc.root();
    ASSERT_EQ(root.type, Value::Type::Object);
    std::vector<std::string> keys;
    for (const auto& [key, value] : root.object()) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "m", "n", "z"})) << "members in key order";
    EXPECT_EQ(root.object().find("absent"), root.object().end());
    EXPECT_EQ(root.object().count("z"), 1u);

    const auto z = root.object().find("z")->second.array();
    ASSERT_EQ(z.size(), 7u);
    EXPECT_EQ(z[0].number, 1);
    EXPECT_EQ(z[1].number, -2);
    EXPECT_TRUE(z[2].type == Value::Type::Bool && z[2].boolean);
    EXPECT_TRUE(z[3].type == Value::Type::Bool && !z[3].boolean);
    EXPECT_EQ(z[4].type, Value::Type::Null);
    EXPECT_TRUE(z[5].type == Value::Type::Array && z[5].array().size() == 0);
    EXPECT_TRUE(z[6].type == Value::Type::Object && z[6].object().size() == 0);

    const auto a = root.object().find("a")->second.object();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a.find("s")->second.string(), u"x\u00e9\U0001F600\n\"/");
    ASSERT_NE(a.find("key"), a.end()) << "an escaped key is found by its decoded text";
    EXPECT_EQ(a.find("key")->second.string(), u"caf\u00e9 \u2603");
    EXPECT_EQ(root.object().find("m")->second.string(), u"");
    EXPECT_EQ(root.object().find("m")->second.type, Value::Type::String);
    EXPECT_EQ(root.object().find("n")->second.number, 9007199254740992);
    EXPECT_EQ(z[0].string(), u"") << "a number has no text";
}

// A large object and a large array: every member is found, every item is
// where the text put it.
TEST(Json, ReadsLargeContainers)
{
    std::string text = "{";
    for (int i = 999; i >= 0; --i) text += "\"key" + std::to_string(i) + "\": [" + std::to_string(i) + ", \"" + std::to_string(i) + "\"]" + (i ? ", " : "}");
    Document doc;
    std::string error;
    ASSERT_TRUE(Parse(text, &doc, &error)) << error;
    const auto members = doc.root().object();
    ASSERT_EQ(members.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        const auto it = members.find("key" + std::to_string(i));
        ASSERT_NE(it, members.end()) << i;
        const auto items = it->second.array();
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].number, i);
        const std::string digits = std::to_string(i);
        EXPECT_EQ(items[1].string(), std::u16string(digits.begin(), digits.end()));
    }
}

// Each kind of bad text, and where it is noticed.
TEST(Json, NamesWhatIsWrongAndWhere)
{
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {R"({"b": 1, "a": [true, null], "b": 2})", "duplicate key at byte 31"},
        {R"({"\u0062": 1, "b": 2})", "duplicate key at byte 17"},
        {ManyKeys(", \"k07\": 1}"), "duplicate key at byte 216"},
        {ManyKeys(", \"k20\": 1, \"k20\": 2}"), "duplicate key at byte 226"},
        {ManyKeys(", \"k20\": 1, \"k21\" 2}"), "expected : at byte 227"},
        {R"({"k\u00e9": 1})", "key is not ASCII at byte 10"},
        {R"({"a": 1} x)", "text after the document at byte 9"},
        {R"({"a": 1.5})", "only integers are allowed at byte 7"},
        {R"({"a": 01})", "leading zero at byte 6"},
        {R"({"a": "\ud800"})", "unpaired surrogate at byte 13"},
        {R"({"a": [1, 2)", "unterminated array at byte 11"},
        {R"({"a": 1)", "unterminated object at byte 7"},
        {R"({1: 2})", "expected a key at byte 1"},
        {R"({"a": nul})", "unknown literal at byte 6"},
        {"", "unexpected end at byte 0"},
        {std::string(40, '[') + std::string(40, ']'), "nesting too deep at byte 33"},
    };
    for (const auto& c : cases) EXPECT_EQ(Reason(c.text), c.reason) << c.text;
}

// A document read again into the same Document holds the new text only.
TEST(Json, ReadsAgainIntoTheSameDocument)
{
    Document doc;
    std::string error;
    ASSERT_TRUE(Parse(R"({"a": ["one", "two"]})", &doc, &error)) << error;
    ASSERT_TRUE(Parse(R"({"b": "three"})", &doc, &error)) << error;
    EXPECT_EQ(doc.root().object().size(), 1u);
    EXPECT_EQ(doc.root().object().count("a"), 0u);
    EXPECT_EQ(doc.root().object().find("b")->second.string(), u"three");
    EXPECT_FALSE(Parse("[1,", &doc, &error));
}

// Text written as UTF-8 rather than escaped: every sequence length decoded
// where it meets ASCII on either side, and a sequence that is not UTF-8
// (overlong, cut short, a lone continuation byte, a surrogate, a control
// character) refused where it starts.
TEST(Json, DecodesUtf8BesideAscii)
{
    Document doc;
    std::string error;
    ASSERT_TRUE(Parse("[\"a\xC3\xA9z\", \"\xE2\x98\x83\", \"x\xF0\x9F\x98\x80y\\n\xC3\xA9\"]", &doc, &error)) << error;
    const auto& items = doc.root().array();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].string(), u"a\u00e9z");
    EXPECT_EQ(items[1].string(), u"\u2603");
    EXPECT_EQ(items[2].string(), u"x\U0001F600y\n\u00e9");

    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"[\"ab\xC0\xAF\"]", "bad UTF-8 at byte 4"},
        {"[\"ab\xE2\x98\"]", "bad UTF-8 at byte 4"},
        {"[\"ab\x80\"]", "bad UTF-8 at byte 4"},
        {"[\"ab\xED\xA0\x80\"]", "bad UTF-8 at byte 4"},
        {"[\"ab\x01\"]", "control character in string at byte 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(Reason(c.text), c.reason) << c.text;
}
