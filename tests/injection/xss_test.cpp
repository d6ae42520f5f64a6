/*
 * Drives the HTML injection detector from its smallest helpers up to its final decision. The early
 * tests pin the name tables and the comparisons that skip NUL bytes, then the decoders for
 * character references and CSS escapes. The middle tests check the tag, attribute, URL and style
 * rules that use those helpers. The last tests run isxss, one walk over the input from a chosen
 * start context, and IsXSS, which decides from several such walks. Expected results sit mostly in
 * tables of rows, and a failing check prints the row's text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "injection/html5.h"
#include "injection/xss.h"
#include "injection/xss_data.h"
#include "injection/xss_internal.h"

namespace vorsel::injection::xss {
namespace {

using namespace std::string_literals;

// Pins the size of each table and its end entries, so that an entry lost or added by accident
// shows up here and not as a missed finding.
TEST(XssTables, CountsAndContents) {
  EXPECT_EQ(blacktags.size(), 16u);
  EXPECT_EQ(blackattr.size(), 24u);
  EXPECT_EQ(objattr.size(), 3u);
  EXPECT_EQ(xssEventsList.size(), 187u);
  // A set drops duplicates, so a set that still holds 187 names proves that no event name is
  // listed twice.
  EXPECT_EQ(std::set<std::string_view>(xssEventsList.begin(), xssEventsList.end()).size(), 187u);
  EXPECT_EQ(blacktags.front(), "APPLET");
  EXPECT_EQ(blacktags.back(), "XSS");
  EXPECT_EQ(blackattr.front().name, "ACTION");
  EXPECT_EQ(blackattr.front().ttype, attrURL);
  EXPECT_EQ(blackattr.back().name, "XLINK:HREF");
  EXPECT_EQ(blackattr.back().ttype, attrBlack);
  EXPECT_EQ(objattr[1].name, "DATA");
  EXPECT_EQ(xssEventsList.front(), "ONABORT");
  EXPECT_EQ(xssEventsList.back(), "ONWHEEL");
  EXPECT_EQ(snippetXMLProlog, "XML VERSION=\"1.0\"");
  // The 17 characters are 11 for XML VERSION, one for the equals sign and five for the quoted 1.0.
  // The backslashes belong to the literal and are not counted.
  EXPECT_EQ(snippetXMLProlog.size(), 17u);
  // Names are kept as listed, misspellings included.
  EXPECT_TRUE(isEventName("ONLOSTPOINTERCAPUTURE"));
  EXPECT_FALSE(isEventName("ONLOSTPOINTERCAPTURE"));
  for (auto e : xssEventsList) {
    EXPECT_TRUE(isEventName(e)) << e;
    // ONERROR must come out as attrBlack and not as attrEvent. The difference matters in the walk:
    // onerror=x is a finding whatever its value, while an event attribute needs a value that looks
    // like script.
    EXPECT_EQ(isBlackAttr(e, false), e == "ONERROR" ? attrBlack : attrEvent) << e;
  }
}

TEST(XssCompare, CaseInsensitiveForms) {
  struct Case {
    std::string src, pattern;
    // Expected answers of the four comparison forms for the same source and pattern, in the order
    // they are checked below.
    bool equal, prefix, suffix, contains;
  };
  // The s suffix keeps the bytes after a NUL; a plain literal would end there and "SCR\0IPT" would
  // test just "SCR". NUL bytes in the source are skipped for equality, prefix and containment. The
  // suffix form answers false for "SCR\0IPT", whose last six bytes "CR\0IPT" are one letter short
  // of the pattern. An empty pattern is a prefix and a suffix of "ab" but is not contained in it.
  const std::vector<Case> cases = {
      {"script", "SCRIPT", true, true, true, true},
      {"SCR\0IPT"s, "SCRIPT", true, true, false, true},
      {"script\0"s, "SCRIPT", true, true, false, true},
      {"scripts", "SCRIPT", false, true, false, true},
      {"scrip", "SCRIPT", false, false, false, false},
      {"xscript", "SCRIPT", false, false, true, true},
      {"SC\0RIP"s, "SCRIPT", false, false, false, false},
      {"", "A", false, false, false, false},
      {"ab", "", false, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strcasecmpWithNull(c.src, c.pattern), c.equal) << c.src;
    EXPECT_EQ(strcasecmpStartsWith(c.src, c.pattern), c.prefix) << c.src;
    EXPECT_EQ(strcasecmpEndsWith(c.src, c.pattern), c.suffix) << c.src;
    EXPECT_EQ(strcontains(c.src, c.pattern), c.contains) << c.src;
  }
  // Two empty strings are equal, while the table has an empty source failing against the pattern
  // "A".
  EXPECT_TRUE(strcasecmpWithNull("", ""));
  // The prefix form stops as soon as the pattern is matched, before any NUL run.
  EXPECT_TRUE(strcontains("a e\0x\0pression"s, "EXPRESSION"));
  // Nine of the ten letters are there, so a match cut off by the end of the input must not count
  // as found.
  EXPECT_FALSE(strcontains("expressio", "EXPRESSION"));
}

// htmldecodeCharAt returns one character and moves the view past what it used. A numeric reference
// is decoded with or without its semicolon. Where nothing can be decoded the answer is a plain
// '&', and for "&lt;" just that one byte is consumed, leaving "lt;": named references stay as they
// are.
TEST(XssEntities, DecodeOneCharacter) {
  struct Case {
    std::string in;
    unsigned char c;
    std::string rest;
  };
  // The large values show the limits. 256 does not fit in one byte and gives '?', as does 1048831,
  // which is 1000FF in hex. One more digit goes too far: in "&#10488310;" the digits up to 1048831
  // are consumed, the result is '&' and "0;" remains. Leading zeros do no harm, so "&#0000000065;"
  // is still 'A'.
  const std::vector<Case> cases = {
      {"abc", 'a', "bc"},         {"&#9", '&', "#9"},  // fewer than 4 bytes
      {"&lt;", '&', "lt;"},       {"&#106;x", 'j', "x"},   {"&#106x", 'j', "x"},         {"&#106", 'j', ""},
      {"&#x4A;a", 'J', "a"},      {"&#X4a", 'J', ""},      {"&#x0A;JaVa", '\n', "JaVa"}, {"&#xg;", '&', "#xg;"},
      {"&#a;x", '&', "a;x"},      {"&#256;", '?', ""},     {"&#0000000065;", 'A', ""},   {"&#1048831;", '?', ""},
      {"&#10488310;", '&', "0;"}, {"&#x1000FF;", '?', ""}, {"&#x1000FFF;", '&', "F;"},   {"&#9999999", '&', "9"},
  };
  for (const Case& c : cases) {
    // The decoder changes v in place, so the second check sees what one call left over, while c.in
    // stays whole for the failure message.
    std::string_view v = c.in;
    EXPECT_EQ(htmldecodeCharAt(v), c.c) << c.in;
    EXPECT_EQ(v, c.rest) << c.in;
  }
}

// htmlencodeStartsWith decodes references while it compares. Blanks and control bytes before the
// word are skipped, and so is a NUL inside it, raw or written as "&#0;". A space inside the word
// ends the match, so "ja va" fails.
TEST(XssEntities, EncodedPrefix) {
  struct Case {
    std::string in;
    bool java;
  };
  // "&#106ava" works without a semicolon because 'a' is not a decimal digit. The hex form
  // "&#x4A;AVA" needs its semicolon, as the following 'A' would otherwise count as another digit.
  const std::vector<Case> cases = {
      {"java", true},      {"JaVa", true},    {"&#106;ava", true},        {"&#x4A;AVA", true},
      {" java", true},     {"ja\0va"s, true}, {"&#x0A;JaVaScRiPt", true}, {"\x01\x02java", true},
      {"jav", false},      {"ja va", false},  {"j&#0;ava", true},         {"&#106ava", true},
      {"&lt;java", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlencodeStartsWith(c.in, "JAVA"), c.java) << c.in;
}

// decodeCSS replaces backslash escapes. It reads up to six hex digits and then swallows one blank,
// with CR LF taken as a single blank, so "\65  x" keeps its second space and gives "e x". A
// backslash before another character just disappears, and so does one at the end of the text.
TEST(XssCss, DecodeEscapes) {
  struct Case {
    std::string in, out;
  };
  // In "\0000651" the six digits 000065 make 'e' and the 1 is ordinary text. The surrogate D800
  // becomes U+FFFD. In the "\110000" row the expected string is split in two because "\x800" would
  // be read as one hex escape.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"expr\\65ssion", "expression"},
      {"\\65 x", "ex"},
      {"\\65\tx", "ex"},
      {"\\65\r\nx", "ex"},
      {"\\65\rx", "ex"},
      {"\\65  x", "e x"},
      {"\\000065x", "ex"},
      {"\\0000651", "e1"},
      {"\\110000",
       "\xf0\x91\x80\x80"
       "0"},  // beyond U+10FFFF: five digits, the sixth stays
      {"\\D800x", "\xef\xbf\xbdx"},
      {"\\0", "\0"s},
      {"a\\", "a"},
      {"\\:x", ":x"},
      {"\\\\", "\\"},
      {"\\\xc3\xa9x", "\xc3\xa9x"},
      {"\\\xffx", "\xffx"},
      {"\\\xc3", "\xc3"},
  };
  for (const Case& c : cases) {
    std::string buf;
    EXPECT_EQ(decodeCSS(c.in, buf), c.out) << c.in;
  }
  std::string buf;
  std::string_view plain = "no escapes";
  // Equal pointers show that text without escapes comes back as the caller's own bytes and not as
  // a copy, so such a result is valid just as long as the input is.
  EXPECT_EQ(decodeCSS(plain, buf).data(), plain.data());
  EXPECT_EQ(hexDecode("10FFFF"), 0x10FFFFu);
  EXPECT_EQ(hexDecode("a"), 10u);
}

TEST(XssCss, UrlsAndBadCss) {
  // The keyword matches in either case, and blanks and quotes around the address are stripped. The
  // last address has no closing bracket and runs to the end of the text.
  EXPECT_EQ(extractURLs("background:url(x.png) url( 'a b' )URL(\"c\")url(d"),
            (std::vector<std::string_view>{"x.png", "a b", "c", "d"}));
  // An opening bracket with nothing after it still yields one empty address, which isBadCSS treats
  // as bad in "background:url()". Without the bracket there is no address.
  EXPECT_EQ(extractURLs("url("), (std::vector<std::string_view>{""}));
  EXPECT_EQ(extractURLs("url"), std::vector<std::string_view>{});
  // The URL starts four bytes after the 'U' even when NUL bytes stood inside "URL(".
  EXPECT_EQ(extractURLs("u\0rl(x)"s), (std::vector<std::string_view>{"(x"}));

  struct Case {
    std::string css;
    bool bad;
  };
  // Image and font addresses pass, in upper case too, while an address ending in .css does not.
  // Keywords are looked for after decoding: in "JAVA\53 CRIPT" the escape 53 is 'S' and takes the
  // space with it, which leaves JAVASCRIPT.
  const std::vector<Case> cases = {
      {"x", false},
      {"color:red", false},
      {"background:url(x.png)", false},
      {"background:url(X.PNG) url('f.woff2') url(a.jpeg)", false},
      {"background:url(x.css)", true},
      {"background:url()", true},
      {"width:expression(x)", true},
      {"width:expr\\65ssion(x)", true},
      {"@import 'x'", true},
      {"a/*/b", true},
      {"x:javascript:y", true},
      {"x:JAVA\\53 CRIPT", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isBadCSS(c.css), c.bad) << c.css;
}

TEST(XssTags, BlackTagsAndAttributes) {
  struct TagCase {
    std::string name;
    bool black;
  };
  // A listed tag has to match as a whole, so "scripts" is not SCRIPT, but after a namespace prefix
  // the start is enough and "a:SCRIPTx" is found. SVG and XSL match as beginnings, as "SVGx" and
  // "xslt" show. That test does not skip NUL bytes, so "s\0vg" passes.
  const std::vector<TagCase> tags = {
      {"script", true},  {"SCRIPT", true},      {"scr\0ipt"s, true},      {"iframe", true},   {"xss", true},
      {"svg", true},     {"SVGx", true},        {"xslt", true},           {"x:script", true}, {"a:SCRIPTx", true},
      {"sv", false},     {"b", false},          {"scripts", false},       {"x:scrip", false}, {"div", false},
      {"s\0vg"s, false}, {"\0\0script"s, true}, {"\0"s + "\0\0"s, false},
  };
  for (const TagCase& c : tags) EXPECT_EQ(isBlackTag(c.name), c.black) << c.name;
  for (auto t : blacktags) EXPECT_TRUE(isBlackTag(t)) << t;

  struct AttrCase {
    std::string name;
    // True while the attribute belongs to an OBJECT tag. DATA and CLASSID are attrBlack there and
    // attrNone elsewhere.
    bool isobject;
    attrClass cls;
  };
  // NUL bytes are skipped in names, also in front. Names starting with XLINK are black whatever
  // follows. The literal with the bytes C5 BF is split because the 'c' of "croll" would otherwise
  // be read as a further hex digit.
  const std::vector<AttrCase> attrs = {
      {"on", false, attrNone},
      {"onerror", false, attrBlack},
      {"on\0error"s, false, attrBlack},
      {"ONCLICK", false, attrEvent},
      {"onClick", false, attrEvent},
      {"onfoo", false, attrNone},
      {"onsrc", false, attrNone},  // an ON name gets no further rule
      {"on\xc5\xbf"
       "croll",
       false, attrEvent},  // U+017F upper-cases to 'S'
      {"href", false, attrURL},
      {"\0hr\0ef"s, false, attrURL},
      {"\0da\0ta"s, true, attrBlack},
      {"HREF", false, attrURL},
      {"style", false, attrStyle},
      {"type", true, attrType},
      {"http-equiv", false, attrHTTPEquiv},
      {"xlink:href", false, attrBlack},
      {"xlinkfoo", false, attrBlack},
      {"foo:handler", false, attrBlack},
      {"attributename", false, attrAttributeName},
      {"data", false, attrNone},
      {"data", true, attrBlack},
      {"classid", true, attrBlack},
      {"classid", false, attrNone},
      {"title", false, attrNone},
  };
  for (const AttrCase& c : attrs) EXPECT_EQ(isBlackAttr(c.name, c.isobject), c.cls) << c.name;
  // Rows shorter than three bytes ("BY", "TO") are never reached: short names are attrNone first.
  for (const xsstoken& row : blackattr) {
    EXPECT_EQ(isBlackAttr(row.name, false), row.name.size() < 3 ? attrNone : row.ttype) << row.name;
  }
}

TEST(XssValues, ValueTests) {
  // KCF counts in upper case alone, while msgbox and InputBox are found in other spellings. The
  // word alert is not enough by itself: "alert(1)" passes and "alert me" does not.
  EXPECT_FALSE(isJavascript("ab"));
  EXPECT_TRUE(isJavascript("KCF"));
  EXPECT_FALSE(isJavascript("kcf"));
  EXPECT_TRUE(isJavascript("msgbox"));
  EXPECT_TRUE(isJavascript("InputBox"));
  EXPECT_TRUE(isJavascript("alert(1)"));
  EXPECT_TRUE(isJavascript("a;b"));
  EXPECT_TRUE(isJavascript("x1"s + "x"));
  EXPECT_FALSE(isJavascript("alert me"));

  // Blanks and control bytes before the scheme are skipped, and references are decoded first, so
  // "&#x0A;JaVaScRiPt:x" is read as a newline and then the scheme. Text made of blanks alone has
  // no scheme and is not black.
  EXPECT_TRUE(isBlackURL("javascript:x"));
  EXPECT_TRUE(isBlackURL("  \x01vbscript:x"));
  EXPECT_TRUE(isBlackURL("data:text/html"));
  EXPECT_TRUE(isBlackURL("view-source:x"));
  EXPECT_TRUE(isBlackURL("&#x0A;JaVaScRiPt:x"));
  EXPECT_FALSE(isBlackURL("page.html"));
  EXPECT_FALSE(isBlackURL("   "));

  EXPECT_TRUE(isBadAttrType("text/JavaScript"));
  EXPECT_TRUE(isBadAttrType("text/x-scriptlet"));
  EXPECT_FALSE(isBadAttrType("text/html"));
  EXPECT_TRUE(isBadCharset("utf-7"));
  // The charset name is found behind other text, and with or without its hyphen.
  EXPECT_TRUE(isBadCharset("x;UTF7"));
  EXPECT_TRUE(isBadCharset("mac-farsi"));
  EXPECT_FALSE(isBadCharset("utf-8"));
  EXPECT_TRUE(isBadHTTPEquiv("refresh"));
  EXPECT_TRUE(isBadHTTPEquiv("Set-Cookie"));
  EXPECT_TRUE(isBadHTTPEquiv("link"));
  EXPECT_FALSE(isBadHTTPEquiv("content-type"));
  EXPECT_TRUE(isValidDocType("DOCTYPE html"));
  // Exactly one space is accepted after DOCTYPE.
  EXPECT_FALSE(isValidDocType("DOCTYPE  html"));
  EXPECT_TRUE(isXMLProlog("xml version=\"1.0\"?"));
  // The prolog is compared with snippetXMLProlog, which has double quotes, so single quotes do not
  // pass.
  EXPECT_FALSE(isXMLProlog("xml version='1.0'?"));
}

// One walk from each start context, and the detector on top.
TEST(XssDetector, WalksAndDecisions) {
  // Each row has two answers because a walk as page text and IsXSS can differ. Input that breaks
  // out of a quoted value gives xssNone as page text but is found from another context. A whole
  // document gives xssDocument as page text, yet IsXSS lets it pass.
  struct Case {
    std::string input;
    XSSCase pageText;  // the walk as page text
    bool xss;          // IsXSS
  };
  // Neighbouring rows often differ in one detail. "onerror=>" is a finding while "onerror==>" is
  // not. "<script type=text/javascript>" is reported for its tag, since the walk stops there
  // before it reaches the type. Style text is judged as CSS up to the closing tag, so the same
  // @import after "</style>" is plain text.
  const std::vector<Case> cases = {
      {"", xssNone, false},
      {"hello world", xssNone, false},
      {"<script>alert(1)</script>", xssBlackTag, true},
      {"<iframe src=x>", xssBlackTag, true},
      {"<svg/onload=x>", xssBlackTag, true},
      {"<xsl:stylesheet>", xssBlackTag, true},
      {"<x:script>", xssBlackTag, true},
      {"</script x>", xssBlackTag, true},
      {"<b onclick=alert(1)>", xssEventHandler, true},
      {"<b onclick=alert>", xssNone, false},
      {"<b onfoo=alert(1)>", xssNone, false},
      {"<img src=x onerror=x>", xssBlackAttr, true},
      {"<img onerror==>", xssNone, false},
      {"<img onerror=>", xssBlackAttr, true},
      {"<meta http-equiv=refresh content=0>", xssHTTPEquiv, true},
      {"<meta charset=utf-7>", xssCharset, true},
      {"<meta content=\"x;charset=utf-7\">", xssCharset, true},
      {"<script type=text/javascript>", xssBlackTag, true},
      {"<b type=text/javascript>", xssAttrType, true},
      {"<animate attributename=href>", xssAttributeName, true},
      {"<animate attributename=title>", xssNone, false},
      {"<a href=javascript:alert(1)>", xssBlackURL, true},
      {"<a href=&#x0A;JaVaScRiPt:x>", xssBlackURL, true},
      {"<a href=&#106;avascript:x>", xssBlackURL, true},
      {"<a href=page.html>", xssNone, false},
      {"<a href='page.html'>", xssNone, false},
      {"<div style=background:url(x.png)>", xssNone, false},
      {"<div style=background:url(x.css)>", xssStyleAttr, true},
      {"<div style=width:expr\\65ssion(x)>", xssStyleAttr, true},
      {"<style>@import url(x.css)</style>", xssStyleText, true},
      {"<style>b{}</style>@import url(x.css)", xssNone, false},
      {"<style><![CDATA[x:expression(1)]]>", xssStyleText, true},
      {"<link rel=stylesheet href=x.css>", xssLinkOutsideHead, true},
      {"<head></head><link href=x>", xssLinkOutsideHead, true},
      {"<!DOCTYPE html><html><head><title>x</title>", xssDocument, false},
      {"<html><head>", xssDocument, false},
      {"<!DOCTYPE html><html><head><script>", xssBlackTag, true},
      // Not a document as page text, but from inside a tag "<b" is an attribute name, so HTML comes first there
      // and the walk reports a document, which counts as a finding in a context walk.
      {"<b><html><head>", xssNone, true},
      {"<!DOCTYPE foo>", xssBadDocType, true},
      {"<?xml version=\"1.0\"?><x>y</x>", xssDocument, false},
      {"<?xml-stylesheet href=x?>", xssCommentXML, true},
      {"<b><?xml version=\"1.0\"?>", xssCommentXML, true},
      {"<!ENTITY x SYSTEM y>", xssCommentEntity, true},
      {"<!ENTITY x &#x3C;>", xssCommentEntity, true},
      {"<!ENTITY x system y>", xssNone, false},
      {"<!--import x-->", xssCommentImport, true},
      {"<!-- import -->", xssNone, false},
      {"<object data=x>", xssBlackAttr, true},
      {"<object type=text/html>", xssNone, false},
      {"<object><b data=x>", xssNone, false},  // the OBJECT attributes end with its '>'
      {"\" onmouseover=\"alert(1)\"", xssNone, true},
      {"' onmouseover='alert(1)'", xssNone, true},
      {"` onmouseover=`alert(1)`", xssNone, true},
      {" onload=alert(1)", xssNone, true},
      {"x\" style=\"x:expression(1)", xssNone, true},
      {"O'Reilly & Sons <b>bold</b>", xssNone, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isxss(c.input, kH5PageText), c.pageText) << c.input;
    EXPECT_EQ(IsXSS(c.input), c.xss) << c.input;
  }
}

// A LINK inside HEAD passes the page-text walk, but the walk from inside a tag reads "<head" as an attribute
// name, so the HEAD flag is never set there and the LINK that follows is outside a HEAD.
TEST(XssDetector, LinkInsideHeadIsFoundFromInsideATag) {
  const std::string input = "<head><link rel=stylesheet href=x.css>";
  EXPECT_EQ(isxss(input, kH5PageText), xssNone);
  EXPECT_EQ(isxss(input, kH5InsideTag), xssLinkOutsideHead);
  EXPECT_TRUE(IsXSS(input));
}

// The start context decides how the first bytes are read. From inside a single-quoted value, the
// quote in "x' onclick='a(1)" closes that value and onclick becomes an attribute, whose own value
// may end with the input.
TEST(XssDetector, ContextWalks) {
  EXPECT_EQ(isxss("\" onmouseover=\"alert(1)\"", kH5InsideTag), xssEventHandler);
  EXPECT_EQ(isxss("x' onclick='a(1)", kH5InSingleQuote), xssEventHandler);
  EXPECT_EQ(isxss("x\" onclick=\"a(1)", kH5InDoubleQuote), xssEventHandler);
  EXPECT_EQ(isxss("x` onclick=`a(1)", kH5InBackQuote), xssEventHandler);
  // Read from inside a double-quoted value, the same text has no closing quote and stays one
  // harmless value.
  EXPECT_EQ(isxss("x' onclick='a(1)", kH5InDoubleQuote), xssNone);
  // Empty input must end without a finding for each start value from 0 to 4.
  for (int flags = 0; flags <= 4; ++flags) EXPECT_EQ(isxss("", flags), xssNone) << flags;
}

}  // namespace
}  // namespace vorsel::injection::xss
