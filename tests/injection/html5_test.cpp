/*
 * Checks the HTML tokenizer by comparing the complete token list of a scan with a written-out one.
 * An H5 object holds the text, a start context and the current token; H5Next moves it forward by
 * one token and returns 1, or 0 once the text is used up. The table tests cover page text, the
 * inside of a tag and the three kinds of quoted attribute value, since the same bytes give
 * different tokens in each. The remaining tests drive the object directly to check unknown
 * contexts, token storage, printed forms, white space and very long runs.
 */
#include "injection/html5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorsel::injection {
namespace {

using namespace std::string_literals;

// All tokens of a scan, each as its TokenString ("Type \"text\"").
std::vector<std::string> Tokens(std::string_view input, int flags) {
  H5 z(input, flags);
  std::vector<std::string> out;
  // A scan of n bytes produces at most about 2n + 2 tokens; the bound turns a looping scan into a failure.
  for (std::size_t guard = 0; guard < 2 * input.size() + 8; ++guard) {
    if (H5Next(z) == 0) {
      // Asking once more after the end catches a scan that would start again or repeat its last
      // token.
      EXPECT_EQ(H5Next(z), 0) << "a finished scan must stay finished";
      return out;
    }
    // The token is turned into text at once, because the next H5Next call replaces the one held in
    // z.
    out.push_back(z.TokenString());
  }
  // Reached only when the bound runs out. The partial list is still returned, so the comparison in
  // the caller shows which tokens were repeating.
  ADD_FAILURE() << "scan did not end";
  return out;
}

// The input is a std::string and not a C string, because some rows hold NUL bytes that would
// otherwise cut it short.
struct Case {
  std::string input;
  std::vector<std::string> tokens;
};

void RunCases(int flags, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Tokens(c.input, flags), c.tokens) << "input: " << c.input;
  }
}

// A tag name and its ">" are separate tokens, and quoted values come without their quotes. An end
// tag is a single TagClose only when ">" follows the name directly: "</a>" gives TagClose "a",
// while "</a b>" gives TagNameOpen "a" and then its attribute. A "<" before a byte that cannot
// start a tag is text of its own, so "a<1b" becomes three DataText tokens.
TEST(Html5Tokenizer, PageText) {
  // Many rows end the text in the middle of a construct, where the unfinished part is still
  // reported: "<!--x" gives the comment "x", and "<a b=" gives the attribute name "b=", as no
  // value follows. NUL bytes are skipped between the dashes that end a comment but kept in a tag
  // name. "[CDATA[" is matched by exact case, while "DOCTYPE" is matched in either case; a CDATA
  // opening in lower case becomes a comment.
  RunCases(
      kH5PageText,
      {
          {"", {}},
          {"abc", {R"(DataText "abc")"}},
          {"<", {}},
          {"abc<", {R"(DataText "abc")"}},
          {"<!", {R"(DataText "<")", R"(DataText "!")"}},
          {"</", {R"(DataText "<")", R"(DataText "/")"}},
          {"<?", {R"(DataText "<")", R"(DataText "?")"}},
          {"<%", {R"(DataText "<")", R"(DataText "%")"}},
          {"a<1b", {R"(DataText "a")", R"(DataText "<")", R"(DataText "1b")"}},
          {"<a>", {R"(TagNameOpen "a")", R"(TagNameClose ">")"}},
          {"<a>x", {R"(TagNameOpen "a")", R"(TagNameClose ">")", R"(DataText "x")"}},
          {"</a>", {R"(TagClose "a")"}},
          {"</a b>", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(TagNameClose ">")"}},
          {"</><b>", {R"(DataText ">")", R"(TagClose "b")"}},
          {"</ x>y", {R"(TagComment " x")", R"(DataText "y")"}},
          // The end-tag flag is cleared only by the end-tag name itself, by a '>' after a name, or by a
          // bogus end tag; other '>' paths keep it, so the next tag name is reported as an end tag.
          {"</a/><b>", {R"(TagNameOpen "a")", R"(TagNameSelfClose "/>")", R"(TagClose "b")"}},
          {"</a >x<b>", {R"(TagNameOpen "a")", R"(TagNameClose ">")", R"(DataText "x")", R"(TagClose "b")"}},
          {"</a b=\"c\"><d>",
           {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "c")", R"(TagNameClose ">")",
            R"(TagClose "d")"}},
          {"</a b ><d>",
           {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(TagNameClose ">")", R"(TagNameOpen "d")",
            R"(TagNameClose ">")"}},
          {"</a b><d>",
           {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(TagNameClose ">")", R"(TagNameOpen "d")",
            R"(TagNameClose ">")"}},
          {"<a b=c d=\"e\">",
           {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "c")", R"(AttributeName "d")",
            R"(AttributeValue "e")", R"(TagNameClose ">")"}},
          {"<a b='c' e=`f`>",
           {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "c")", R"(AttributeName "e")",
            R"(AttributeValue "f")", R"(TagNameClose ">")"}},
          {"<a\nhref=x>",
           {R"(TagNameOpen "a")", R"(AttributeName "")", R"(AttributeName "href")", R"(AttributeValue "x")",
            R"(TagNameClose ">")"}},
          {"<a =x>", {R"(TagNameOpen "a")", R"(AttributeName "=x")", R"(TagNameClose ">")"}},
          {"<img/src=x>",
           {R"(TagNameOpen "img")", R"(AttributeName "src")", R"(AttributeValue "x")", R"(TagNameClose ">")"}},
          {"<br/>", {R"(TagNameOpen "br")", R"(TagNameSelfClose "/>")"}},
          {"<br/>x", {R"(TagNameOpen "br")", R"(TagNameSelfClose "/>")", R"(DataText "x")"}},
          {"<a b c>", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeName "c")", R"(TagNameClose ">")"}},
          {"<a b = c>", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "c")", R"(TagNameClose ">")"}},
          {"<a b=>", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "")", R"(TagNameClose ">")"}},
          {"<a b", {R"(TagNameOpen "a")", R"(AttributeName "b")"}},
          {"<a b ", {R"(TagNameOpen "a")", R"(AttributeName "b ")"}},
          {"<a b=", {R"(TagNameOpen "a")", R"(AttributeName "b=")"}},
          {"<a b=\"x", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "x")"}},
          {"<a b=\"", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "")"}},
          {"<a b=\"x\"", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "x")"}},
          {"<a b=\"x\"c=d>",
           {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "x")", R"(AttributeName "c")",
            R"(AttributeValue "d")", R"(TagNameClose ">")"}},
          {"<a b=\"x\">",
           {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "x")", R"(TagNameClose ">")"}},
          {"<a b=x/>", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeValue "x/")", R"(TagNameClose ">")"}},
          {"<a b/c>", {R"(TagNameOpen "a")", R"(AttributeName "b")", R"(AttributeName "c")", R"(TagNameClose ">")"}},
          {"<a", {R"(TagNameOpen "a")"}},
          {"</a", {R"(TagNameOpen "a")"}},
          {"<a\0b>"s, {"TagNameOpen \"a\\x00b\"", R"(TagNameClose ">")"}},
          {"<\x00>"s, {"TagNameOpen \"\\x00\"", R"(TagNameClose ">")"}},
          {"<!-- x -->", {R"(TagComment " x ")"}},
          {"<!--x--!>", {R"(TagComment "x-")"}},
          {"<!--x", {R"(TagComment "x")"}},
          {"<!--", {R"(TagComment "")"}},
          {"<!--a->b-->c", {R"(TagComment "a->b")", R"(DataText "c")"}},
          {"<!--a-\x00-\x00>b"s, {R"(TagComment "a")", R"(DataText "b")"}},
          {"<!--a--", {R"(TagComment "a--")"}},
          {"<!x>y", {R"(TagComment "x")", R"(DataText "y")"}},
          {"<![CDATA[abc]]>def", {R"(DataText "abc")", R"(DataText "def")"}},
          {"<![CDATA[abc", {R"(DataText "abc")"}},
          {"<![CDATA[", {R"(TagComment "[CDATA[")"}},
          {"<![cdata[x]]>", {R"(TagComment "[cdata[x]]")"}},
          {"<!DOCTYPE html>", {R"(DocType "DOCTYPE html")"}},
          {"<!DocType x", {R"(DocType "DocType x")"}},
          {"<!doctype", {R"(TagComment "doctype")"}},
          {"<?xml version=\"1.0\"?>", {R"(TagComment "xml version=\"1.0\"?")"}},
          {"<% x %>", {R"(TagComment " x ")"}},
          {"<% x", {R"(TagComment " x")"}},
      });
}

// The scan starts as if the tag name had already been read, so the first word is an attribute
// name. No quote is open here, so a leading double quote becomes an attribute name itself, and "<"
// is an ordinary name byte. Slashes are skipped unless ">" follows: "///x" gives only "x", and
// "/>" closes the tag.
TEST(Html5Tokenizer, InsideTag) {
  RunCases(kH5InsideTag,
           {
               {"", {}},
               {" onload=alert(1)", {R"(AttributeName "onload")", R"t(AttributeValue "alert(1)")t"}},
               {"a=b c", {R"(AttributeName "a")", R"(AttributeValue "b")", R"(AttributeName "c")"}},
               {">x", {R"(TagNameClose ">")", R"(DataText "x")"}},
               {">", {R"(TagNameClose ">")"}},
               {"/>", {R"(TagNameSelfClose "/>")"}},
               {"/", {}},
               {"///x", {R"(AttributeName "x")"}},
               {"\" onmouseover=\"alert(1)\"",
                {R"(AttributeName "\"")", R"(AttributeName "onmouseover")", R"t(AttributeValue "alert(1)")t"}},
               {"<b>", {R"(AttributeName "<b")", R"(TagNameClose ">")"}},
           });
}

// The scan starts within a value, so the text up to the first single quote is the value and the
// rest is read as attributes: x' onload='y gives the value "x", then the name "onload" with the
// value "y". A double quote is plain text here. Even an empty input gives one token, an empty
// value, unlike page text or the inside of a tag.
TEST(Html5Tokenizer, InsideSingleQuote) {
  RunCases(
      kH5InSingleQuote,
      {
          {"", {R"(AttributeValue "")"}},
          {"x", {R"(AttributeValue "")"}},
          {"xy", {R"(AttributeValue "xy")"}},
          {"x' onload='y", {R"(AttributeValue "x")", R"(AttributeName "onload")", R"(AttributeValue "y")"}},
          {"x'", {R"(AttributeValue "x")"}},
          {"x'><b>", {R"(AttributeValue "x")", R"(TagNameClose ">")", R"(TagNameOpen "b")", R"(TagNameClose ">")"}},
          {"x\" y", {R"(AttributeValue "x\" y")"}},
      });
}

// The roles of the quotes are swapped: only a double quote ends the value. When it is the first
// byte, the value is empty and the scan goes on in the tag, so the "/>" after it is a self-closing
// end.
TEST(Html5Tokenizer, InsideDoubleQuote) {
  RunCases(kH5InDoubleQuote,
           {
               {"", {R"(AttributeValue "")"}},
               {"x", {R"(AttributeValue "")"}},
               {"x\" onload=\"y", {R"(AttributeValue "x")", R"(AttributeName "onload")", R"(AttributeValue "y")"}},
               {"\"/>", {R"(AttributeValue "")", R"(TagNameSelfClose "/>")"}},
               {"x' y", {R"(AttributeValue "x' y")"}},
           });
}

// The back quote ends a value just as the other two quotes do, and a double quote before it stays
// part of the value.
TEST(Html5Tokenizer, InsideBackQuote) {
  RunCases(kH5InBackQuote, {
                               {"x", {R"(AttributeValue "")"}},
                               {"x` a=b", {R"(AttributeValue "x")", R"(AttributeName "a")", R"(AttributeValue "b")"}},
                               {"x\"y", {R"(AttributeValue "x\"y")"}},
                           });
}

TEST(Html5Tokenizer, UnknownStartContextIsPageText) {
  for (int flags : {-1, 5, 99}) {
    H5 z("<a>", flags);
    // The unknown number is kept as given and not replaced by the page-text constant, so code that
    // reads z.flags must expect values outside the named contexts.
    EXPECT_EQ(z.flags, flags);
    EXPECT_FALSE(z.inQuote);
    EXPECT_EQ(Tokens("<a>", flags), (std::vector<std::string>{R"(TagNameOpen "a")", R"(TagNameClose ">")"}));
  }
}

// Tokens point into the caller's text and own nothing, so that text must outlive them. This is why
// the input is a named string here and not a temporary.
TEST(Html5Tokenizer, TokensAreViewsIntoTheInput) {
  const std::string input = "x<a b=\"c\">";
  H5 z(input, kH5PageText);
  while (H5Next(z) == 1) {
    EXPECT_GE(z.token.data(), input.data());
    // The end may equal the end of the input, since a token can reach the last byte; one byte
    // further would be outside the text.
    EXPECT_LE(z.token.data() + z.token.size(), input.data() + input.size());
  }
}

TEST(Html5Tokenizer, TextForms) {
  H5 z("</a b>", kH5PageText);
  ASSERT_EQ(H5Next(z), 1);
  // Whether a tag is an end tag is a flag beside the type: the type here is TagNameOpen although
  // the text began with "</". Code that looks for end tags by type alone would miss this one.
  EXPECT_EQ(z.String(), "Token: a\nType: TagNameOpen\nIs Close: true\nIn Quote: false");
  EXPECT_EQ(z.TokenString(), R"(TagNameOpen "a")");

  // The two forms treat unusual bytes differently. TokenString() quotes the token and escapes the
  // control byte, the backslash and the byte 0xff, while String() copies all four bytes unchanged.
  H5 q("x\x01\\\xff", kH5InDoubleQuote);
  ASSERT_EQ(H5Next(q), 1);
  EXPECT_EQ(q.TokenString(), R"(AttributeValue "x\x01\\\xff")");
  EXPECT_EQ(q.String(), "Token: x\x01\\\xff\nType: AttributeValue\nIs Close: false\nIn Quote: false");
  // The name table is indexed by token type, so a new type needs its name at the matching position
  // and a new count here.
  EXPECT_EQ(token2string.size(), 10u);
  EXPECT_EQ(token2string[TagData], "TagData");
}

TEST(Html5Tokenizer, WhiteBytes) {
  // NUL counts as white space too. It is added as a single char, and std::string keeps it because
  // it stores its length, so find() below can see it.
  const std::string all = " \t\n\v\f\r"s + '\0';
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(iswhite(static_cast<unsigned char>(c)), all.find(static_cast<char>(c)) != std::string::npos) << c;
  }
  H5 z(" \t\v\nx", kH5PageText);
  // The newline is white for iswhite, yet skipwhite stops at it and leaves it unread: the two
  // helpers do not accept the same set of bytes.
  EXPECT_EQ(skipwhite(z), '\n');
  EXPECT_EQ(z.s, "\nx");
  H5 e(" \t", kH5PageText);
  // When nothing but white space is left, 0xFF is returned as the end value; the empty rest
  // checked below confirms that the text was used up.
  EXPECT_EQ(skipwhite(e), 0xFF);
  EXPECT_TRUE(e.s.empty());
}

// Long runs that hand over between states many times inside one call must neither recurse nor go quadratic
// in the number of calls.
TEST(Html5Tokenizer, LongRunsEndInFewTokens) {
  const std::string slashes(1 << 20, '/');
  // No token comes out of this input, so a single H5Next call must cross all 1,048,576 slashes.
  // One nested call per slash could exhaust the stack.
  EXPECT_EQ(Tokens(slashes, kH5InsideTag), std::vector<std::string>{});
  const std::string tagSlashes = "<a" + slashes + "x";
  // Here the run lies between two tokens: the call after the tag name has to pass all the slashes
  // before it reaches the attribute "x".
  EXPECT_EQ(Tokens(tagSlashes, kH5PageText), (std::vector<std::string>{R"(TagNameOpen "a")", R"(AttributeName "x")"}));
}

}  // namespace
}  // namespace vorsel::injection
