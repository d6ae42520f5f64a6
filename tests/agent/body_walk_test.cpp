/*
 * Checks content type guessing, the JSON, form and XML walks and the XML tokenizer against small
 * inputs with exact results. The tables compare pairs as flattened text, so order and duplicates
 * count. The JSON and XML walks return pairs and an error side by side, and pairs found before an
 * error are kept, so both are checked. Form parsing expands JSON values into pairs of their own,
 * which is why some expected names carry a piece index and a path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/body_walk.h"
#include "agent/content_type.h"
#include "agent/formpost.h"
#include "agent/jsoniterate.h"
#include "agent/xmliterate.h"

namespace vorsel::agent {
namespace {

using PV = std::vector<Pair>;

std::string Show(const PV& pairs) {
  std::string s;
  for (const auto& p : pairs) s += "[" + p.Name + " " + p.Value + "]";
  return s;
}

TEST(GuessContentType, Table) {
  // The match is case-sensitive, and the types differ in how they treat parameters: form and JSON
  // are still recognised with a charset after them, while XML has to stand at the very end with a
  // slash or plus before it.
  const std::pair<const char*, std::string_view> cases[] = {
      {"application/x-www-form-urlencoded", "form"},
      {"application/x-www-form-urlencoded; charset=UTF-8", "form"},
      {"application/x-www-form-urlencode", ""},
      {"text/javascript", "json"},
      {"application/json", "json"},
      {"application/vnd.api+json", "json"},
      {"application/json; charset=utf-8", "json"},
      {"text/xml", "xml"},
      {"application/soap+xml", "xml"},
      {"/xml", "xml"},
      {"xml", ""},
      {"Application/JSON", ""},
      {"application/xml; charset=utf-8", ""},
      {"multipart/form-data", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GuessContentType(in), want) << in;
}

struct JSONCase {
  std::string body;
  std::string root;
  int64_t limit;
  PV want;
  WalkError err;
};

TEST(JSONToPairs, Table) {
  using R = ResourceExceededError;
  using S = JSONSyntaxError;
  // 24 nested arrays pass and the 25th bracket is refused, giving R{25, 0, 25}: offset, pairs so
  // far, depth. An object is a level too, so one object and 24 arrays also fail, at offset 13 + 24
  // = 37.
  std::string nest24 = std::string(24, '[') + "\"x\"" + std::string(24, ']');
  std::string nest25 = std::string(25, '[') + "\"x\"" + std::string(25, ']');
  std::string deepName = "/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0";
  // Numbers, booleans and null yield no pair but use up an array index, so [1,"a",true,"b"] gives
  // /1 and /3. A string with an unknown escape becomes an empty value and the walk goes on; a lone
  // surrogate becomes U+FFFD. A pair limit is reported as soon as it is reached: three strings
  // under limit 3 are all returned, yet with the error, at offset 12 just after the last one.
  const JSONCase cases[] = {
      {R"({"a":"x","b":{"c":"y"},"d":["p","q"]})",
       "",
       0,
       {{"/a", "x"}, {"/b/c", "y"}, {"/d/0", "p"}, {"/d/1", "q"}},
       {}},
      {R"({"a":["x"],"b":"y"})", "", 0, {{"/a/0", "x"}, {"/b", "y"}}, {}},
      {R"({"a":["x"],"b":"y"})", "/0/f", 0, {{"/0/f/a/0", "x"}, {"/0/f/b", "y"}}, {}},
      {R"([{"k":"a"},{"k":"b"},"c"])", "", 0, {{"/0/k", "a"}, {"/1/k", "b"}, {"/2", "c"}}, {}},
      {R"([["a"],"b"])", "", 0, {{"/0/0", "a"}, {"/1", "b"}}, {}},
      {R"([1,"a",true,"b"])", "", 0, {{"/1", "a"}, {"/3", "b"}}, {}},
      {R"({"n":1,"t":true,"z":null})", "", 0, {}, {}},
      {"", "", 0, {}, {}},
      {"   ", "", 0, {}, {}},
      {"{}", "", 0, {}, {}},
      {R"({"a"})", "", 0, {}, {}},
      {R"({"a":})", "", 0, {}, {}},
      {R"({"a":"x"}{"b":"y"})", "", 0, {{"/a", "x"}, {"/b", "y"}}, {}},
      {R"({"a":"x"} z)", "", 0, {{"/a", "x"}}, S{10, "start of input is not JSON"}},
      {R"({"a":"x")", "", 0, {{"/a", "x"}}, S{8, "message truncated"}},
      {R"({a:"x"})", "", 0, {}, S{1, "found bareword as map key"}},
      {R"(["a":"b"])", "", 0, {{"/0", "a"}}, S{4, "found '}' or ':' in array"}},
      {R"({"a":"x",["y"]})", "", 0, {{"/a", "x"}}, S{9, "found delimiter inside map key"}},
      {R"({"a":"x",:})", "", 0, {{"/a", "x"}}, S{9, "found delimiter inside map key"}},
      {"x", "", 0, {}, S{0, "start of input is not JSON"}},
      {R"({"a/b":"c"})", "", 0, {{"/a/b", "c"}}, {}},
      {R"({"a":"1","a":"2"})", "", 0, {{"/a", "1"}, {"/a", "2"}}, {}},
      {R"({"a":"\u00e9"})", "", 0, {{"/a", "\xc3\xa9"}}, {}},
      {R"({"a":"\ud83d\ude00"})", "", 0, {{"/a", "\xf0\x9f\x98\x80"}}, {}},
      {R"({"a":"\ud83dx"})", "", 0, {{"/a", "\xef\xbf\xbdx"}}, {}},
      {R"({"a":"\ude00"})", "", 0, {{"/a", "\xef\xbf\xbd"}}, {}},
      {R"({"a":"\q","b":"y"})", "", 0, {{"/a", ""}, {"/b", "y"}}, {}},
      {R"({"a":"\u12"})", "", 0, {{"/a", ""}}, {}},
      {"{\"a\":\"x\ty\"}", "", 0, {{"/a", ""}}, {}},
      {R"({"a":"\"\\\/\b\f\n\r\t\'"})", "", 0, {{"/a", "\"\\/\b\f\n\r\t'"}}, {}},
      {"{\"a\":\"\xff\"}", "", 0, {{"/a", "\xef\xbf\xbd"}}, {}},
      {R"({"a":"x\\"})", "", 0, {{"/a", "\"x\\\\\"}"}}, S{11, "message truncated"}},
      {R"({"a":"abc)", "", 0, {{"/a", "\"abc"}}, S{9, "message truncated"}},
      {R"({"a":{"b":["c",{"d":"e"}]},"f":"g"})", "", 0, {{"/a/b/0", "c"}, {"/a/b/1/d", "e"}, {"/f", "g"}}, {}},
      {nest24, "", 0, {{deepName, "x"}}, {}},
      {nest25, "", 0, {}, R{25, 0, 25}},
      {"{\"a\":\"x\",\"b\":" + std::string(24, '['), "", 0, {{"/a", "x"}}, R{37, 1, 25}},
      {R"(["a","b","c"])", "", 2, {{"/0", "a"}, {"/1", "b"}}, R{8, 2, 1}},
      {R"(["a","b","c"])", "", 3, {{"/0", "a"}, {"/1", "b"}, {"/2", "c"}}, R{12, 3, 1}},
  };
  for (const auto& c : cases) {
    WalkResult r = JSONToPairs(c.body, c.root, c.limit);
    EXPECT_EQ(Show(r.pairs), Show(c.want)) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body << " got " << ErrorText(r.err);
  }
}

TEST(JSONToPairs, ScannerFunctions) {
  // getu4 needs all six bytes of the escape. -1 is free to mean failure, since four hex digits
  // give 0 to 65,535.
  EXPECT_EQ(getu4("\\u00e9"), 0xe9);
  EXPECT_EQ(getu4("\\uABcd"), 0xabcd);
  EXPECT_EQ(getu4("\\u00e"), -1);
  EXPECT_EQ(getu4("\\x00e9"), -1);
  EXPECT_EQ(getu4("\\u00g9"), -1);
  EXPECT_EQ(getWord("123, 4"), 3u);
  EXPECT_EQ(getWord("true}"), 4u);
  EXPECT_EQ(getWord("rest"), 4u);
  EXPECT_EQ(skipWhitespace(" \t\r\nx", 0), 4u);
  EXPECT_EQ(skipWhitespace("  ", 0), 2u);
  EXPECT_EQ(unquote("\"a\\nb\""), "a\nb");
  EXPECT_EQ(unquote("\"a"), "");
  EXPECT_EQ(unquote("\""), "");
  std::string out;
  // The result is the length consumed from the input, both quotes and the backslash included, so
  // 6, while out gets the 3 decoded bytes.
  EXPECT_EQ(getString(R"("a\"b" rest)", out), 6u);
  EXPECT_EQ(out, "a\"b");
}

TEST(ResourceExceededError, Texts) {
  EXPECT_EQ(ErrorText(WalkError{ResourceExceededError{}}), "resource exceeded");
  EXPECT_EQ(ErrorText(WalkError{JSONSyntaxError{3, "message truncated"}}), "message truncated");
  EXPECT_EQ(ErrorText(WalkError{}), "");
}

TEST(ParseFormPost, Table) {
  // The number in an expanded name is the position of the piece, from 0, so b in the first row is
  // piece 1. A piece with a semicolon is kept whole and then split again with the count running
  // on: whole 0, a 1, b 2. Values are decoded before the JSON check, and an unclosed object stays
  // plain.
  const std::pair<const char*, PV> cases[] = {
      {R"(a=1&b={"x":"y"})", {{"a", "1"}, {"/1/b/x", "y"}}},
      {R"(b={"n":1})", {}},
      {R"(b={"x")", {{"b", R"({"x")"}}},
      {"b={}", {{"b", "{}"}}},
      {"b=%7B%22x%22%3A%22y%22%7D", {{"/0/b/x", "y"}}},
      {R"(a=1;b={"x":"y"})", {{"a", R"(1;b={"x":"y"})"}, {"a", "1"}, {"/2/b/x", "y"}}},
      {R"(q=["a","b"])", {{"/0/q/0", "a"}, {"/0/q/1", "b"}}},
      {"a+b=c+d&&e", {{"a b", "c d"}, {"e", ""}}},
      {"x=%zz", {{"x", "%zz"}}},
      {"", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Show(ParseFormPost(in, 0)), Show(want)) << in;
  // A positive limit bounds the pairs, and a value whose walk would pass it stays plain.
  EXPECT_EQ(Show(ParseFormPost("a=1&b=2&c=3", 2)), "[a 1][b 2]");
  // The first pair takes one of the two places and the array would need two more, so it is kept as
  // text and not expanded in part.
  EXPECT_EQ(Show(ParseFormPost(R"(a=1&b=["x","y"])", 2)), R"([a 1][b ["x","y"]])");
}

TEST(ParseFormPost, SpentExpansionsLeaveEveryLaterPartPlain) {
  // Parts whose JSON values expand to nearly what their bytes may spend: 1,100 of them spend the walk's budget.
  std::string form;
  // 88 empty strings in 265 bytes. Expanded, they become 88 pairs whose names each repeat the
  // 106-byte key, more than 9,000 bytes of names from one part of 372.
  std::string array = "[";
  for (int i = 0; i < 87; ++i) array += "\"\",";
  array += "\"\"]";
  for (int i = 0; i < 1100; ++i) {
    std::string num = std::to_string(i);
    form += std::string(106 - num.size(), 'k') + num + "=" + array + "&";
  }
  form += "q=<script>&r={\"x\":\"y\"}";
  std::vector<Pair> pairs = ParseFormPost(form, 0);
  ASSERT_GE(pairs.size(), 2u);
  // The last parts come through: q as it is, r's value plain or expanded, never dropped.
  EXPECT_EQ(pairs[pairs.size() - 2], (Pair{"q", "<script>"}));
  // Either form is accepted, since it depends on what is left of the budget by then. 1,100 padding
  // parts and q come first, so r is piece 1101.
  EXPECT_TRUE(pairs.back() == (Pair{"r", R"({"x":"y"})"}) || pairs.back() == (Pair{"/1101/r/x", "y"}));
  // Of the 1,100 padding parts, some were expanded (88 pairs each) and the rest, once the budget was spent, kept
  // plain: none is missing.
  size_t plain = 0, expanded = 0;
  for (size_t i = 0; i + 2 < pairs.size(); ++i) (pairs[i].Name.starts_with("/") ? expanded : plain) += 1;
  EXPECT_GT(expanded, 0u);
  EXPECT_GT(plain, 0u);
  // No remainder fits the rule that a part is expanded completely or not at all. Dividing by 88
  // then turns pairs back into parts, so a lost part shows up in the sum below.
  EXPECT_EQ(expanded % 88, 0u);
  EXPECT_EQ(plain + expanded / 88, 1100u);
}

// Root "/", no pair limit, depth limit 25. With these switches a value of only letters and digits
// gives no pair, so abc is absent from the expected results while 1-1 is present, and instructions
// and directives are reported.
const XMLPairs kRequestSettings{"/", 0, 25, true, false};

struct XMLCase {
  std::string body;
  PV want;
  bool syntaxError = false;
};

TEST(XMLPairs, Table) {
  // Namespace prefixes are cut from names. An entity declared in the DOCTYPE is not expanded and
  // stays as written, like a malformed reference. Inside open elements, an end tag that names none
  // of them closes the innermost one, so the tag for c ends b and y.2 belongs to a. The ISO-8859-1
  // declaration is refused before it gives a pair of its own.
  const XMLCase cases[] = {
      {R"(<a x="1 2"><b>hello world</b><c>abc</c></a>)", {{"/a[@x]", "1 2"}, {"/a/b", "hello world"}}},
      {"<?xml version=\"1.0\"?><!DOCTYPE a><a>x y</a>",
       {{"_XML_PROCINST", "xml version=\"1.0\""}, {"_XML_DIRECTIVE", "DOCTYPE a"}, {"/a", "x y"}}},
      {"<a>x y", {{"/a", "x y"}}, true},
      {"", {}},
      {"top level<a/>", {{"/", "top level"}}},
      {"<s:Env xmlns:s=\"urn:x\"><s:Body s:k=\"v v\">t t</s:Body></s:Env>",
       {{"/Env[@s]", "urn:x"}, {"/Env/Body[@k]", "v v"}, {"/Env/Body", "t t"}}},
      // Comments, CDATA and processing instructions cut the text into pieces of their own.
      {"<a>one 1<!-- c -->two 2<![CDATA[<raw> & 3]]>four 4<?pi  data ?>five 5</a>",
       {{"/a", "one 1"},
        {"/a", "two 2"},
        {"/a", "<raw> & 3"},
        {"/a", "four 4"},
        {"_XML_PROCINST", "pi data"},
        {"/a", "five 5"}}},
      {"<a>&lt;&gt;&amp;&apos;&quot; &#65;&#x42;&#x1F600;</a>", {{"/a", "<>&'\" AB\xf0\x9f\x98\x80"}}},
      {"<a>&unknown; &# &#xZZ; &#0; &amp</a>", {{"/a", "&unknown; &# &#xZZ; &#0; &amp"}}},
      {"<a>l1\r\nl2\rl3</a>", {{"/a", "l1\nl2\nl3"}}},
      {"<a b=un-quoted c d='x&amp;y'/>", {{"/a[@b]", "un-quoted"}, {"/a[@d]", "x&y"}}},
      {"<a b=1-1/>", {{"/a[@b]", "1-1"}}},
      {"<a><b>x.1</c>y.2</a>", {{"/a/b", "x.1"}, {"/a", "y.2"}}},
      // An end tag of an open element that is not the innermost one is no well-formed markup.
      {"<a><b>t t</a>", {{"/a/b", "t t"}}, true},
      {"<a><b><c>t t</b></c></a>", {{"/a/b/c", "t t"}}, true},
      {"<a attr=\"  \t\">  </a>", {}},
      {"<!DOCTYPE a [<!ENTITY e \"boom\"><!-- > -->]><a>&e;</a>",
       {{"_XML_DIRECTIVE", "DOCTYPE a [<!ENTITY e \"boom\"><!-- > -->]"}, {"/a", "&e;"}}},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>x y</a>", {}, true},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", {{"_XML_PROCINST", "xml version=\"1.0\" encoding=\"utf-8\""}}},
      {"</a>", {}, true},
      {"<a></a></b>", {}, true},
      {"<>", {}, true},
      {"<a b=\"x></a>", {}, true},
      {"<!-- open", {}, true},
      {"<a><![CDATA[x", {}, true},
      {"<a>\u00e9t\u00e9 \u00e0</a>", {{"/a", "\u00e9t\u00e9 \u00e0"}}},
  };
  for (const auto& c : cases) {
    WalkResult r = kRequestSettings.Parse(c.body);
    EXPECT_EQ(Show(r.pairs), Show(c.want)) << c.body;
    EXPECT_EQ(std::holds_alternative<XMLSyntaxError>(r.err), c.syntaxError) << c.body << " " << ErrorText(r.err);
    if (!c.syntaxError) {
      EXPECT_FALSE(Failed(r.err)) << c.body << " " << ErrorText(r.err);
    }
  }
}

TEST(XMLPairs, LimitsAndSettings) {
  std::string deep;
  for (int i = 0; i < 25; ++i) deep += "<e>";
  WalkResult r = kRequestSettings.Parse(deep);
  ASSERT_TRUE(IsResourceExceeded(r.err));
  EXPECT_EQ(std::get<ResourceExceededError>(r.err), (ResourceExceededError{75, 0, 25}));

  std::string deep24 = "<a x='v.v'>";
  for (int i = 0; i < 23; ++i) deep24 += "<e>";
  deep24 += "t.t";
  r = kRequestSettings.Parse(deep24);
  ASSERT_EQ(r.pairs.size(), 2u);
  EXPECT_EQ(r.pairs[1].Name, "/a/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e/e");
  EXPECT_TRUE(std::holds_alternative<XMLSyntaxError>(r.err));  // ends inside elements

  // The root is joined as given, with no slash added, hence /ra. The limit of 2 is reported right
  // after the text of b, at offset 8 + 8 + 4 = 20, while that one element is still open.
  XMLPairs limited{"/r", 2, 5, false, true};
  r = limited.Parse("<?pi x?><a>1</a><b>2</b><c>3</c>");
  EXPECT_EQ(Show(r.pairs), "[/ra 1][/rb 2]");
  EXPECT_EQ(std::get<ResourceExceededError>(r.err), (ResourceExceededError{20, 2, 1}));

  XMLPairs unbounded{"/", 0, int64_t{1} << 50, true, false};
  r = unbounded.Parse("<a><b>x y</b></a>");
  EXPECT_EQ(Show(r.pairs), "[/a/b x y]");

  // Depth limit 1 refuses the first element, at offset 7, but the text before it is kept, as the
  // letters-and-digits filter is off.
  XMLPairs keepAll{"", 0, 1, false, false};
  r = keepAll.Parse("abc<a/>");
  EXPECT_EQ(Show(r.pairs), "[/ abc]");
  EXPECT_EQ(std::get<ResourceExceededError>(r.err), (ResourceExceededError{7, 1, 1}));
}

TEST(XMLTokenizer, EndsMatchStarts) {
  // b closes itself and still yields a start and an end. The end tag for d matches nothing open,
  // so it closes c and is reported as c.
  XMLTokenizer tz("<a><b/><c x=1></d></a>");
  XMLToken tok;
  std::vector<std::string> seen;
  while (tz.Next(tok) == XMLTokenizer::Status::kToken) {
    char k = tok.kind == XMLToken::Kind::kStartElement ? '+' : tok.kind == XMLToken::Kind::kEndElement ? '-' : '?';
    seen.push_back(k + std::string(tok.Name));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"+a", "+b", "-b", "+c", "-c", "-a"}));
  EXPECT_EQ(tz.Depth(), 0u);
}

}  // namespace
}  // namespace vorsel::agent
