// The small text rules shared by both halves: key folding, ASCII lower
// case, percent-decoding, white-space trimming, errno texts and the JSON kind
// words.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sdk/core/json.h"
#include "sdk/core/text.h"

using sdk::text::equalFold;

TEST(Text, EqualFoldMatchesKeysByUnicodeSimpleFolding) {
  struct Case {
    std::string key;
    std::string name;
    bool want;
  };
  const Case cases[] = {
      {"freqScale", "freqScale", true},
      {"FREQSCALE", "freqScale", true},
      {"frEqsCaLe", "FreqScale", true},
      {"\xC5\xBFtart", "start", true},  // U+017F long s folds to s
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // U+212A Kelvin sign folds to k
      {"\xE2\x84\xAA"
       "ey",
       "sey", false},  // ...and to nothing else
      {"\xC5\xBFtart", "ttart", false},
      {"freqScal", "freqScale", false},  // a prefix is no match
      {"freqScalee", "freqScale", false},
      {"", "", true},
      {"\xC3\x89U", "eu", false},  // other non-ASCII letters do not fold
      {"id_", "ID-", false},       // punctuation is compared as it is
  };
  for (const Case& c : cases)
    EXPECT_EQ(equalFold(c.key, c.name), c.want) << c.key << " / " << c.name;
}

TEST(Text, LowerAsciiLeavesOtherBytesAlone) {
  EXPECT_EQ(sdk::text::lowerAscii("MQTT.Host"), "mqtt.host");
  EXPECT_EQ(sdk::text::lowerAscii("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(sdk::text::lowerAscii('Z'), 'z');
  EXPECT_EQ(sdk::text::lowerAscii('['), '[');
}

TEST(Text, PercentDecode) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::string want;
  };
  const Case cases[] = {
      {"p%40ss%3Aword", false, "p@ss:word"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%E5%90%8D", false, "\xE5\x90\x8D"},
      {"100%", false, "100%"},  // a broken escape stays as written
      {"%4", false, "%4"},
      {"%zz%41", false, "%zzA"},
      {"%41", false, "A"},  // an escape at the very end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sdk::text::percentDecode(c.in, c.plusIsSpace), c.want) << c.in;
  }
}

TEST(Text, ErrnoTextStartsInLowerCase) {
  EXPECT_EQ(sdk::text::errnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(sdk::text::errnoText(EMFILE), "too many open files");
}

TEST(Text, CannotUnmarshalNamesTheJsonKind) {
  EXPECT_EQ(sdk::json::cannotUnmarshal(sdk::Kind::List, "debug record").text(),
            "json: cannot unmarshal array into debug record");
  EXPECT_EQ(sdk::json::kindWord(sdk::Kind::Map), "object");
  EXPECT_EQ(sdk::json::kindWord(sdk::Kind::Float64), "number");
  EXPECT_EQ(sdk::json::kindWord(sdk::Kind::Null), "null");
}

TEST(Text, TrimSpaceTakesAsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"", ""}, Case{" \t\n\v\f\r", ""}, Case{" a b ", "a b"},
                        Case{"\xE2\x80\x80x\xE2\x80\x8A", "x"}, Case{"\xC2\x85y\xE2\x80\xA9", "y"},
                        Case{"中文 ", "中文"}, Case{"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"}}) {
    EXPECT_EQ(sdk::text::trimSpace(c.in), c.want) << c.in;
  }
}
