// The readers that keep text instead of a tree: the canonical re-encoding
// must give exactly what the tree reader and the writer give, and the member
// walk must hand on every member in document order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/json.h"

namespace {

using sdk::Kind;

// What write(parse(text)) gives, or the error's text in angle brackets.
std::string viaTree(std::string_view text, bool allowTrailing) {
  // Errors are folded into the returned string, so one comparison covers both outcomes. JSON text
  // cannot begin with '<', so an error is not mistaken for a result.
  auto v = sdk::json::parse(text, allowTrailing);
  if (v.err) return "<" + v.err.text() + ">";
  auto w = sdk::json::write(v.value);
  return w.err ? "<" + w.err.text() + ">" : w.value;
}

// Does in one call what viaTree does in two, with the same wrapping of errors.
std::string viaText(std::string_view text, bool allowTrailing) {
  auto c = sdk::json::canonical(text, allowTrailing);
  return c.err ? "<" + c.err.text() + ">" : c.value;
}

TEST(JsonCanonical, AgreesWithTheTreeReaderAndWriter) {
  // The inputs stress places where the two paths could part: repeated keys, keys whose order
  // depends on decoding their escapes, broken UTF-8, negative zeros, and nesting at 1000 and 1001
  // levels.
  const std::vector<std::string> texts = {
      R"({"b":1,"a":{"d":true,"c":null},"a":[1,{"z":0,"y":-0}]})",
      R"({"o":{"k":[1,-2.5,"s",true,false,null]},"big":18446744073709551616,"i":9007199254740993})",
      R"(["-0",0,-0,{"-0":-0.5},-0,1E2,1e21,1e-7,0.1])",
      R"({"":1,"\u0000":2,"<":3,"\\":4,"A":5,"a":6,"é":7,"\u2028":8,"a":9})",
      R"({"x":"<&>\u2028\n\t\u0001","y":{}, "z":[], "w":[[],[{}]]})",
      "[\"a\xff\xe4\xb8\",{\"\xfe\":1}]",
      "\xEF\xBB\xBF {\"bom\":1}",
      R"({"a":1} junk)",
      R"({"a":1}{"b":2})",
      "-0-5",
      "null",
      "\"text\"",
      "",
      "{",
      R"({"a":1,})",
      "1e400",
      R"({"a":[1e400]})",
      std::string(1001, '[') + std::string(1001, ']'),
      std::string(1000, '[') + std::string(1000, ']'),
  };
  for (const std::string& t : texts) {
    // Both settings matter: with trailing text refused, inputs such as {"a":1} junk compare error
    // texts instead of values.
    for (bool trailing : {false, true}) {
      EXPECT_EQ(viaText(t, trailing), viaTree(t, trailing)) << t << " trailing " << trailing;
    }
  }
}

TEST(JsonMembers, EveryMemberInDocumentOrderWithTheWantedTexts) {
  std::vector<sdk::json::Member> got;
  // The predicate picks the keys whose value is also wanted as JSON text; the callback receives
  // members whether picked or not.
  auto r = sdk::json::readMembers(
      R"({"a":"x","B":{"z":1,"y":[2]},"a":null,"c":[3,{"q":0}],"n":-0,"s":"<"} tail)", true,
      [](std::string_view key) { return key == "B" || key == "s"; },
      [&](sdk::json::Member&& m) { got.push_back(std::move(m)); });
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, Kind::Map);
  struct Want {
    std::string key;
    Kind kind;
    std::string string;
    std::string json;
  };
  // Both a members appear, since repeats are not merged here. B comes back with its keys sorted, y
  // before z. A string's decoded content is given even for a key that was not picked, while json
  // stays empty.
  const std::vector<Want> want = {
      {"a", Kind::String, "x", ""}, {"B", Kind::Map, "", R"({"y":[2],"z":1})"},
      {"a", Kind::Null, "", ""},    {"c", Kind::List, "", ""},
      {"n", Kind::Float64, "", ""}, {"s", Kind::String, "<", R"("\u003c")"},
  };
  // Fatal, because the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << i;
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].string, want[i].string) << i;
    EXPECT_EQ(got[i].json, want[i].json) << i;
  }
}

TEST(JsonMembers, OtherValuesGiveTheirKindAndNoMembers) {
  const struct {
    const char* text;
    Kind kind;
  } cases[] = {
      {"[{\"a\":1}]", Kind::List}, {"\"s\"", Kind::String}, {"2", Kind::Float64},
      {"false", Kind::Bool},       {"null", Kind::Null},
  };
  for (const auto& c : cases) {
    // The predicate accepts any key, so a zero count shows that the object inside the list is not
    // walked.
    int members = 0;
    auto r = sdk::json::readMembers(
        c.text, false, [](std::string_view) { return true; },
        [&](sdk::json::Member&&) { ++members; });
    ASSERT_FALSE(r.err) << c.text;
    EXPECT_EQ(r.value, c.kind) << c.text;
    EXPECT_EQ(members, 0) << c.text;
  }
  // The bad number sits in a nested list whose text nobody asked for, yet it must still fail the
  // read.
  auto bad =
      sdk::json::readMembers(R"({"a":1,"b":[1e400]})", false, nullptr, [](sdk::json::Member&&) {});
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err.text().find("1e400"), std::string::npos) << bad.err.text();
}

}  // namespace
