// Hostile and random bodies: the walkers and NewWAFMsgIn never crash, keep
// their invariants, and never hold more pair memory than the body's budget.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/body_walk.h"
#include "agent/formpost.h"
#include "agent/jsoniterate.h"
#include "agent/wafmsg.h"
#include "agent/xmliterate.h"

namespace vorsel::agent {
namespace {

// Heap bytes the pairs hold (vector storage and texts beyond the inline buffer).
size_t Footprint(const std::vector<Pair>& pairs) {
  size_t n = pairs.capacity() * sizeof(Pair);
  // An empty string's capacity is its inline buffer, so a text with no more capacity than that
  // owns no heap block and adds nothing. A longer one adds its capacity plus one byte for the
  // terminator.
  const size_t inlineCap = std::string().capacity();
  for (const auto& p : pairs) {
    if (p.Name.capacity() > inlineCap) n += p.Name.capacity() + 1;
    if (p.Value.capacity() > inlineCap) n += p.Value.capacity() + 1;
  }
  return n;
}

// Sums what each pair costs by its two text sizes alone. Footprint depends on how the vector and
// strings happened to grow and this total does not, so a test can hold both against the same
// PairBudget.
size_t Charged(const std::vector<Pair>& pairs) {
  size_t n = 0;
  for (const auto& p : pairs) n += PairCharge(p.Name.size(), p.Value.size());
  return n;
}

constexpr size_t kMiB = 1024 * 1024;

// The 23 keys make a path of 460,023 bytes, and the array under it holds about 147,000 strings.
// Each would need its own copy of that path in its pair name, over 60 GB from a body of about 1
// MiB, so the walk has to stop on its budget. The nesting, 23 objects and one array, is still an
// allowed depth.
TEST(BodyWalkStress, DeeplyNestedLongNamesStopAtTheBudget) {
  std::string body;
  const std::string name(20000, 'n');
  for (int i = 0; i < 23; ++i) body += "{\"" + name + "\":";
  body += "[";
  while (body.size() < kMiB) body += "\"x\",";
  body += "\"x\"]";
  for (int i = 0; i < 23; ++i) body += "}";

  WalkResult r = JSONToPairs(body, "", 0);
  ASSERT_TRUE(IsResourceExceeded(r.err)) << ErrorText(r.err);
  const auto& e = std::get<ResourceExceededError>(r.err);
  EXPECT_EQ(e.Depth, 24);
  EXPECT_EQ(e.Elements, static_cast<int64_t>(r.pairs.size()));
  ASSERT_FALSE(r.pairs.empty());
  // Each key adds a slash and its 20,000 bytes, and the array index adds "/0": 23 * 20,001 + 2 =
  // 460,025.
  EXPECT_EQ(r.pairs[0].Name.size(), 23 * (name.size() + 1) + 2);
  EXPECT_LE(Charged(r.pairs), PairBudget(body.size()));
  EXPECT_LE(Footprint(r.pairs), PairBudget(body.size()));

  // The record keeps the pairs found before the budget ran out, then the whole body for the rest.
  RPCMsgIn in;
  in.HeadersIn = Pairs{{"Content-Type", "application/json"}};
  in.PostBody = body;
  auto m = NewWAFMsgIn(std::move(in), "h", "X-Forwarded-For", IPNetworks());
  ASSERT_EQ(m->PostArgs.size(), r.pairs.size() + 1);
  EXPECT_EQ(m->PostArgs[r.pairs.size()], (Pair{"jsonbody", body}));
}

TEST(BodyWalkStress, ManyShortKeysFitTheBudget) {
  std::string body = "{";
  while (body.size() < kMiB) body += "\"k\":\"v\",";
  body += "\"k\":\"v\"}";
  WalkResult r = JSONToPairs(body, "", 0);
  EXPECT_FALSE(Failed(r.err)) << ErrorText(r.err);
  // After the opening brace each member takes 8 bytes, its comma or the closing brace included.
  // 131,073 members make 1,048,585 bytes, and (1,048,585 - 1) / 8 gives the count back. Equal keys
  // are not merged.
  EXPECT_EQ(r.pairs.size(), (body.size() - 1) / 8);
  EXPECT_LE(Footprint(r.pairs), PairBudget(body.size()));

  std::string form;
  while (form.size() < kMiB) form += "k=v&";
  std::vector<Pair> f = ParseFormPost(form, 0);
  EXPECT_EQ(f.size(), form.size() / 4);
  EXPECT_LE(Footprint(f), PairBudget(form.size()));
}

TEST(BodyWalkStress, HostileXMLAndFormStayWithinTheBudget) {
  // The 24 open elements give a path of about 480,000 bytes, which each x element repeats in the
  // name of its attribute pair. The depth limit of 26 is above the 25 levels reached, so the
  // budget is what must end the walk.
  const std::string name(20000, 'e');
  std::string xml;
  for (int i = 0; i < 24; ++i) xml += "<" + name + ">";
  while (xml.size() < kMiB) xml += "<x a='-'/>";
  WalkResult r = XMLPairs{"/", 0, 26, true, false}.Parse(xml);
  ASSERT_TRUE(IsResourceExceeded(r.err)) << ErrorText(r.err);
  EXPECT_LE(Footprint(r.pairs), PairBudget(xml.size()));

  // Texts that would make a careless scanner quadratic: references that never end, quotes that are all escaped,
  // markup that never closes.
  for (std::string body : {std::string(kMiB, '&'), "<a>" + std::string(kMiB, '&'), "<!" + std::string(kMiB, '<'),
                           "<a b='" + std::string(kMiB, '&')}) {
    WalkResult w = XMLPairs{"/", 0, 25, true, false}.Parse(body);
    EXPECT_LE(Footprint(w.pairs), PairBudget(body.size()));
  }
  // Each appended piece is an escaped quote, so the string never closes. It still gives one pair,
  // because a string cut off by the end of the body is kept.
  std::string escaped = "[\"";
  while (escaped.size() < kMiB) escaped += "\\\"";
  WalkResult j = JSONToPairs(escaped, "", 0);
  EXPECT_EQ(j.pairs.size(), 1u);

  // A form value that would expand past what its piece is worth stays one plain pair.
  std::string form = std::string(100000, 'f') + "=[";
  while (form.size() < 200000) form += "\"x\",";
  form += "\"x\"]";
  std::vector<Pair> f = ParseFormPost(form, 0);
  // Expanding would give 25,001 pairs, each with the 100,000-byte name inside its own, about 2.5
  // GB. A name of exactly 100,000 bytes shows that no index or path was added.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Name.size(), 100000u);
  EXPECT_LE(Footprint(f), PairBudget(form.size()));
}

// Bodies made of the walkers' own syntax, so the random walk reaches deep states.
std::string RandomBody(std::mt19937& rng) {
  // static, so the list is built once and not on each call. The last atom is built from a count
  // and a character, because a plain literal holding one zero byte would convert to an empty
  // string.
  static const std::vector<std::string> atoms = {"{",
                                                 "}",
                                                 "[",
                                                 "]",
                                                 ":",
                                                 ",",
                                                 "\"",
                                                 "\"k\"",
                                                 "\"v\"",
                                                 "\\",
                                                 "\\u",
                                                 "\\ud800",
                                                 "\\udc00",
                                                 "00e9",
                                                 "1",
                                                 "true",
                                                 " ",
                                                 "\n",
                                                 "\r\n",
                                                 "<",
                                                 ">",
                                                 "/>",
                                                 "</",
                                                 "a",
                                                 "b:c",
                                                 "=",
                                                 "'",
                                                 "<!--",
                                                 "-->",
                                                 "<![CDATA[",
                                                 "]]>",
                                                 "<?",
                                                 "?>",
                                                 "<!",
                                                 "&",
                                                 "&amp;",
                                                 "&#",
                                                 "x",
                                                 ";",
                                                 "\xff",
                                                 "\xc3\xa9",
                                                 "%",
                                                 "%41",
                                                 "+",
                                                 "&",
                                                 "?",
                                                 "<a>",
                                                 "</a>",
                                                 "<?xml version='1.0' encoding='utf-8'?>",
                                                 "<!DOCTYPE a [<!ENTITY e 'x'>]>",
                                                 std::string(1, '\0')};
  // len counts pieces, not bytes, and may be 0, so empty bodies occur too. byte serves both as a
  // die and as a value: on a roll below 8 of 256, one piece in 32, a raw byte goes in instead of
  // an atom.
  std::uniform_int_distribution<size_t> len(0, 60), pick(0, atoms.size() - 1), byte(0, 255);
  std::string s;
  size_t n = len(rng);
  for (size_t i = 0; i < n; ++i) {
    if (byte(rng) < 8) {
      s.push_back(static_cast<char>(byte(rng)));
    } else {
      s += atoms[pick(rng)];
    }
  }
  return s;
}

TEST(BodyWalkStress, RandomBodiesNeverCrash) {
  std::mt19937 rng(20261216);
  static const char* kTypes[] = {"application/json", "text/xml", "application/x-www-form-urlencoded", "text/plain"};
  for (int iter = 0; iter < 20000; ++iter) {
    std::string body = RandomBody(rng);

    // The limit is 0 to 5, and 0 sets none. Wherever the walk stops, names must begin with the
    // given root, and a resource error must count exactly the pairs returned.
    WalkResult j = JSONToPairs(body, "/r", static_cast<int64_t>(rng() % 6));
    for (const auto& p : j.pairs) ASSERT_TRUE(p.Name.starts_with("/r/")) << body;
    ASSERT_LE(Charged(j.pairs), PairBudget(body.size()));
    if (IsResourceExceeded(j.err)) {
      ASSERT_EQ(std::get<ResourceExceededError>(j.err).Elements, static_cast<int64_t>(j.pairs.size()));
    }

    XMLPairs settings{"/", static_cast<int64_t>(rng() % 8), static_cast<int64_t>(1 + rng() % 6), (rng() & 1) != 0,
                      (rng() & 1) != 0};
    WalkResult x = settings.Parse(body);
    ASSERT_LE(Charged(x.pairs), PairBudget(body.size()));

    // The tokenizer is driven directly to check what a caller relies on: an end token comes only
    // while a start is open, so one level can be popped per end token.
    XMLTokenizer tz(body);
    XMLToken tok;
    size_t open = 0;
    XMLTokenizer::Status st;
    while ((st = tz.Next(tok)) == XMLTokenizer::Status::kToken) {
      if (tok.kind == XMLToken::Kind::kStartElement) ++open;
      if (tok.kind == XMLToken::Kind::kEndElement) {
        ASSERT_GT(open, 0u) << body;
        --open;
      }
      ASSERT_LE(tz.Offset(), body.size());
    }
    // A normal end means that every element was closed. Text that stops inside an element must
    // give an error instead, with a message of bounded length however long the body is.
    if (st == XMLTokenizer::Status::kEnd) {
      ASSERT_EQ(open, 0u) << body;
    } else {
      ASSERT_LE(tz.Err().msg.size(), 200u);
    }

    std::vector<Pair> f = ParseFormPost(body, static_cast<int64_t>(rng() % 4));

    RPCMsgIn in;
    // substr clamps, so a shorter body gives a shorter or empty ID; RequestIDStr must come out 24
    // characters long all the same.
    in.RequestID = body.substr(0, 24);
    in.URI = RandomBody(rng);
    in.RemoteAddr = (rng() & 1) ? "192.0.2.1" : RandomBody(rng);
    in.HeadersIn = Pairs{{"Content-Type", kTypes[rng() % 4]},
                         {RandomBody(rng), RandomBody(rng)},
                         {"X-Forwarded-For", RandomBody(rng)},
                         {"User-Agent", RandomBody(rng)}};
    // A copy, because in is moved from below and body is still needed for the final comparison.
    in.PostBody = body;
    auto m = NewWAFMsgIn(std::move(in), "h", "x-forwarded-for", IPNetworks());
    ASSERT_EQ(m->RequestIDStr.size(), 24u);
    ASSERT_EQ(m->PostBody, body);
  }
}

}  // namespace
}  // namespace vorsel::agent
