/*
 * Pins down how shell-like text is split into tokens, from byte classes up to words. A Reader
 * supplies the text, with an optional lead byte in front; the Tokenizer classifies bytes and
 * returns typed tokens with a Status; the Lexer hands out words only. Results come back as owned
 * strings through Next or as views through NextView, where the caller's PooledBuffer backs words
 * that quotes or escapes changed. The last tests check how buffers are reused, their size limit,
 * and lexers running in parallel.
 */
#include "injection/shlex/shlex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vorsel::injection::shlex {
namespace {

using namespace std::string_literals;

struct Scan {
  std::vector<std::string> tokens;  // "type:value"
  Status end;
};

Scan ScanAll(Reader input) {
  Tokenizer t(input);
  Scan out;
  // Bounds the loop, so a tokenizer that stopped making progress fails the test instead of hanging
  // it.
  for (int guard = 0; guard < 10000; ++guard) {
    Token tok;
    Status st = t.Next(tok);
    if (st != Status::Ok) {
      // An unclosed quote or a dangling escape still yields the partial token, which is recorded
      // with the others; a plain end of input carries none.
      if (st != Status::EndOfInput) out.tokens.push_back(std::to_string(tok.tokenType) + ":" + tok.value);
      out.end = st;
      return out;
    }
    out.tokens.push_back(std::to_string(tok.tokenType) + ":" + tok.value);
  }
  ADD_FAILURE() << "scan did not end";
  return out;
}

TEST(ShlexTokenizer, Tokens) {
  struct Case {
    std::string input;
    std::vector<std::string> tokens;
    Status end;
  };
  // The digit before the colon is the token type: 1 for words and operators, 3 for comments. An
  // operator run takes in digits that follow it, so "2>&1" gives the word 2 and then ">&1". A '#'
  // opens a comment only at the start of a token, which keeps "a#b" one word, and the comment runs
  // to the newline, tabs and carriage returns included. An escaping backslash is dropped outside
  // quotes and inside double quotes, but kept inside single quotes.
  const std::vector<Case> cases = {
      {"", {}, Status::EndOfInput},
      {"  \t\r\n ", {}, Status::EndOfInput},
      {"a;b", {"1:a", "1:;", "1:b"}, Status::EndOfInput},
      {"2>&1", {"1:2", "1:>&1"}, Status::EndOfInput},
      {"a >>2x", {"1:a", "1:>>2", "1:x"}, Status::EndOfInput},
      {"a&&&b||c", {"1:a", "1:&&&", "1:b", "1:||", "1:c"}, Status::EndOfInput},
      {"ab\" c\"d", {"1:ab cd"}, Status::EndOfInput},
      {"x\\ y", {"1:x y"}, Status::EndOfInput},
      {"c:\\windows\\system32", {"1:c:windowssystem32"}, Status::EndOfInput},
      {"'a\\b'", {"1:a\\b"}, Status::EndOfInput},
      {"\"a\\\"b\\\\c\\d\"", {"1:a\"b\\cd"}, Status::EndOfInput},
      {"\"a'b\" 'c\"d'", {"1:a'b", "1:c\"d"}, Status::EndOfInput},
      {"\"\"", {"1:"}, Status::EndOfInput},
      {"''x", {"1:x"}, Status::EndOfInput},
      {"# note", {"3: note"}, Status::EndOfInput},
      {"# a\nb", {"3: a", "1:b"}, Status::EndOfInput},
      {"#a b\tc\rd\ne", {"3:a b\tc\rd", "1:e"}, Status::EndOfInput},
      {"a#b", {"1:a#b"}, Status::EndOfInput},
      {"a #b", {"1:a", "3:b"}, Status::EndOfInput},
      {"a|#b", {"1:a", "1:|", "3:b"}, Status::EndOfInput},
      {";\"x\"", {"1:;", "1:x"}, Status::EndOfInput},
      {"x\\", {"1:x"}, Status::EOFAfterEscape},
      {"\"x\\", {"1:x"}, Status::EOFAfterEscape},
      {"a \"b c", {"1:a", "1:b c"}, Status::EOFAfterQuote},
      {"'b c", {"1:b c"}, Status::EOFAfterQuote},
      {"\\", {"1:"}, Status::EOFAfterEscape},
      {"a\0b"s, {"1:a\0b"s}, Status::EndOfInput},
      // A plain run that a quote, an escape or the end cuts short, and runs ended by each kind of byte.
      {"ab\"c d\" e", {"1:abc d", "1:e"}, Status::EndOfInput},
      {"ab'c d'", {"1:abc d"}, Status::EndOfInput},
      {"ab\\ c", {"1:ab c"}, Status::EndOfInput},
      {"ab\\", {"1:ab"}, Status::EOFAfterEscape},
      {"ab'", {"1:ab"}, Status::EOFAfterQuote},
      {" a\tb\rc\nd ", {"1:a", "1:b", "1:c", "1:d"}, Status::EndOfInput},
      {"a#b c# d", {"1:a#b", "1:c#", "1:d"}, Status::EndOfInput},
      {"12>&3x", {"1:12", "1:>&3", "1:x"}, Status::EndOfInput},
      {"&&\"x\"|'y'", {"1:&&", "1:x", "1:|", "1:y"}, Status::EndOfInput},
      {";#c\n;", {"1:;", "3:c", "1:;"}, Status::EndOfInput},
      {"<\\>", {"1:<", "1:>"}, Status::EndOfInput},
      {"x\xff\x80y\xc3", {"1:x\xff\x80y\xc3"}, Status::EndOfInput},
  };
  for (const Case& c : cases) {
    Scan s = ScanAll(Reader(c.input));
    EXPECT_EQ(s.tokens, c.tokens) << c.input;
    EXPECT_EQ(s.end, c.end) << c.input;
  }
}

TEST(ShlexTokenizer, CustomClassifier) {
  // A new classifier has no classes, so here blanks and quotes are ordinary bytes and the text
  // from c to d is one word. The 7 is a digit, which lets it join the operator run "+7".
  tokenClassifier custom;
  custom.addRuneClass(",", spaceRuneClass);
  custom.addRuneClass("+", operatorRuneClass);
  custom.addRuneClass("7", digitRuneClass);
  Tokenizer t(Reader("a,b+7c \"d"), custom);
  std::vector<std::string> got;
  Token tok;
  while (t.Next(tok) == Status::Ok) got.push_back(std::to_string(tok.tokenType) + ":" + tok.value);
  EXPECT_EQ(got, (std::vector<std::string>{"1:a", "1:b", "1:+7", "1:c \"d"}));
}

// The class the next token starts with, read before each token without moving the reader.
TEST(ShlexTokenizer, NextTokenClass) {
  struct Case {
    Reader input;
    std::vector<runeTokenClass> classes;  // before each token, then at the end
  };
  const std::vector<Case> cases = {
      {Reader(""), {eofRuneClass}},
      {Reader("  \t"), {eofRuneClass}},
      {Reader(" a 1 ;'x' \"y\" \\z #c"),
       {unknownRuneClass, digitRuneClass, operatorRuneClass, nonEscapingQuoteRuneClass, escapingQuoteRuneClass,
        escapeRuneClass, commentRuneClass, eofRuneClass}},
      {Reader('"', "x\""), {escapingQuoteRuneClass, eofRuneClass}},
      {Reader(' ', "x"), {unknownRuneClass, eofRuneClass}},
      {Reader(' ', ""), {eofRuneClass}},
  };
  for (const Case& c : cases) {
    Tokenizer t(c.input);
    std::vector<runeTokenClass> got;
    for (int guard = 0; guard < 20; ++guard) {
      // The class is recorded before the token is taken, so at the end of the input eofRuneClass
      // is already in the list when the failed NextView breaks the loop.
      got.push_back(t.NextTokenClass());
      PooledBuffer b;
      TokenType type;
      std::string_view text;
      if (t.NextView(b, type, text) != Status::Ok) break;
    }
    EXPECT_EQ(got, c.classes) << c.input.Text();
  }
}

TEST(ShlexTokenizer, LeadByteReadsAsPrepended) {
  // The lead byte opens a quote that closes after x; the final quote opens an empty one that never
  // closes, hence the last token "1:" and the error.
  Scan s = ScanAll(Reader('"', "x\" ; rm y \""));
  EXPECT_EQ(s.tokens, (std::vector<std::string>{"1:x", "1:;", "1:rm", "1:y", "1:"}));
  EXPECT_EQ(s.end, Status::EOFAfterQuote);
  Scan a = ScanAll(Reader('a', "b c"));
  EXPECT_EQ(a.tokens, (std::vector<std::string>{"1:ab", "1:c"}));
}

TEST(ShlexLexer, WordsSkipCommentsAndDropPartialWords) {
  Lexer lex(Reader("a # c\nb \"unterminated"));
  std::string w;
  ASSERT_EQ(lex.Next(w), Status::Ok);
  EXPECT_EQ(w, "a");
  ASSERT_EQ(lex.Next(w), Status::Ok);
  EXPECT_EQ(w, "b");
  // The partial word is dropped and w is cleared, although the tokenizer itself would report it;
  // after the error the lexer settles on EndOfInput.
  EXPECT_EQ(lex.Next(w), Status::EOFAfterQuote);
  EXPECT_EQ(w, "");
  EXPECT_EQ(lex.Next(w), Status::EndOfInput);
  EXPECT_EQ(lex.Next(w), Status::EndOfInput);
}

TEST(ShlexLexer, ViewsPointIntoTheInputUnlessTransformed) {
  const std::string input = "plain \"q\"uoted";
  // Braces are needed: with parentheses, Reader(input) would be read as a parameter named input
  // and the line would declare a function.
  Lexer lex{Reader(input)};
  PooledBuffer b0, b1;
  std::string_view w0, w1;
  ASSERT_EQ(lex.NextView(b0, w0), Status::Ok);
  ASSERT_EQ(lex.NextView(b1, w1), Status::Ok);
  EXPECT_EQ(w0, "plain");
  // Equal addresses prove that the word was not copied, so input has to outlive the view.
  EXPECT_EQ(w0.data(), input.data());
  EXPECT_EQ(w1, "quoted");
  EXPECT_EQ(b1.Get(), "quoted");
}

TEST(ShlexErrors, Texts) {
  EXPECT_EQ(ErrorOf(Status::EOFAfterEscape).What(), "EOF found after escape character");
  EXPECT_EQ(ErrorOf(Status::EOFAfterQuote).What(), "EOF found when expecting closing quote");
  EXPECT_EQ(ErrorOf(Status::EndOfInput).What(), "EOF");
  EXPECT_EQ(&ErrorOf(Status::EOFAfterQuote), &errorEOFAfterQuote());
}

TEST(ShlexClassifier, DefaultClasses) {
  const tokenClassifier& c = defaultClassifier();
  for (int b = 0; b < 256; ++b) {
    runeTokenClass want = unknownRuneClass;
    std::string_view sb(reinterpret_cast<const char*>(&b), 1);
    if (std::string_view(" \t\r\n").find(static_cast<char>(b)) != std::string_view::npos) want = spaceRuneClass;
    if (b == '"') want = escapingQuoteRuneClass;
    if (b == '\'') want = nonEscapingQuoteRuneClass;
    if (b == '\\') want = escapeRuneClass;
    if (b == '#') want = commentRuneClass;
    if (std::string_view(";|&><").find(static_cast<char>(b)) != std::string_view::npos) want = operatorRuneClass;
    if (b >= '0' && b <= '9') want = digitRuneClass;
    (void)sb;
    EXPECT_EQ(c.ClassifyRune(static_cast<unsigned char>(b)), want) << b;
  }
  tokenClassifier custom;
  custom.addRuneClass("ab", operatorRuneClass);
  EXPECT_EQ(custom.ClassifyRune('a'), operatorRuneClass);
  EXPECT_EQ(custom.ClassifyRune(' '), unknownRuneClass);
  // The set is read as code points, not bytes, so the class lands on 0x00 and the UTF-8 lead byte
  // 0xC4 stays unknown.
  custom.addRuneClass("\xc4\x80", spaceRuneClass);  // U+0100: its low byte is 0x00
  EXPECT_EQ(custom.ClassifyRune(0x00), spaceRuneClass);
  EXPECT_EQ(custom.ClassifyRune(0xC4), unknownRuneClass);
  Token a{WordToken, "x"}, b{WordToken, "x"}, d{CommentToken, "x"};
  EXPECT_TRUE(a.Equal(&b));
  EXPECT_FALSE(a.Equal(&d));
  EXPECT_FALSE(a.Equal(nullptr));
}

TEST(ShlexBufferPool, ReusesBuffersAndBoundsThem) {
  BufferPool pool;
  std::string big;
  big.reserve(BufferPool::kMaxKeptCapacity + 1);
  pool.Give(std::move(big));
  EXPECT_EQ(pool.Take().capacity(), std::string().capacity());  // the oversized buffer was not kept
  std::string b;
  // A capacity of 1000 puts the bytes on the heap, where a move hands over the same address; a
  // short string could keep them inside the object.
  b.reserve(1000);
  b = "leftover";
  const char* data = b.data();
  pool.Give(std::move(b));
  std::string again = pool.Take();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), data);
}

// Each thread has its own pool: a buffer given back on one thread is never
// taken on another, and no lock is shared between lexers.
TEST(ShlexThreadPool, EachThreadHasItsOwnPool) {
  std::string b;
  b.reserve(1000);
  const char* data = b.data();
  bufPool().Give(std::move(b));
  const char* taken = nullptr;
  // The join makes sure that taken is set before it is compared. Only the address is used, as the
  // temporary string is gone by then.
  std::thread([&] { taken = bufPool().Take().data(); }).join();
  EXPECT_NE(taken, data);
  EXPECT_EQ(bufPool().Take().data(), data);
}

TEST(ShlexConcurrency, ManyLexersShareThePool) {
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so counting needs no lock and the vector
  // does not move.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Captures t by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 2000; ++i) {
        // The escape makes the word leave the input and go through a pooled buffer.
        std::string tail = std::to_string(t) + "-" + std::to_string(i) + "-long-enough-to-leave-small-strings";
        std::string in = "w\\ " + tail + " ; x";
        Lexer lex{Reader(in)};
        std::string w;
        if (lex.Next(w) != Status::Ok || w != "w " + tail) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace
}  // namespace vorsel::injection::shlex
