#include "injection/cmdexe.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "injection/cmdexe_tables.h"

namespace vorsel::injection {
namespace {

using cmdexe::argNone;
using cmdexe::argOption;
using cmdexe::argPath;
using cmdexe::argWord;

TEST(CmdExeTables, CountsAndRules) {
  EXPECT_EQ(cmdexe::shellcmdList.size(), 70u);
  EXPECT_EQ(cmdexe::shellops.size(), 12u);
  EXPECT_EQ(cmdexe::rootdirs.size(), 8u);
  std::set<std::string_view> words;
  int counts[5] = {};
  for (const auto& c : cmdexe::shellcmdList) {
    words.insert(c.word);
    ++counts[c.type];
  }
  EXPECT_EQ(words.size(), 70u);
  EXPECT_EQ(counts[argNone], 51);
  EXPECT_EQ(counts[argWord], 9);
  EXPECT_EQ(counts[argPath], 1);
  EXPECT_EQ(counts[argOption], 9);
  EXPECT_EQ(cmdexe::shellcmdList.front().word, "[");
  EXPECT_EQ(cmdexe::shellcmdList.back().word, "z:windowssystem32whoami.exe");
  EXPECT_TRUE(words.count("c:tmpnmap.exe"));
  EXPECT_TRUE(words.count("windowssystem32tracert"));
  for (auto d : cmdexe::rootdirs) EXPECT_EQ(d.size(), 5u) << d;
}

// Every command of the table after an operator, with an argument its rule accepts and one it rejects.
TEST(CmdExeTables, EveryCommandAfterAnOperator) {
  for (const auto& c : cmdexe::shellcmdList) {
    const std::string cmd(c.word);
    switch (c.type) {
      case argNone:
        EXPECT_EQ(IsCmdExe("; " + cmd), (CmdExeResult{true, cmd})) << cmd;
        break;
      case argWord:
        EXPECT_EQ(IsCmdExe("; " + cmd + " x"), (CmdExeResult{true, cmd})) << cmd;
        EXPECT_EQ(IsCmdExe("; " + cmd), CmdExeResult{}) << cmd;
        break;
      case argPath:
        EXPECT_EQ(IsCmdExe("; " + cmd + " /tmp/x"), (CmdExeResult{true, "/tmp/x"})) << cmd;
        EXPECT_EQ(IsCmdExe("; " + cmd + " x"), CmdExeResult{}) << cmd;
        break;
      case argOption:
        EXPECT_EQ(IsCmdExe("; " + cmd + " -x"), (CmdExeResult{true, cmd})) << cmd;
        EXPECT_EQ(IsCmdExe("; " + cmd + " x"), CmdExeResult{}) << cmd;
        break;
    }
  }
}

// Every command of the table as the first word, with a system path after it; the word is looked up exactly, so
// the same word in another case or with a byte more or less is no command.
TEST(CmdExeTables, EveryCommandAsTheFirstWord) {
  std::set<std::string_view> words;
  for (const auto& c : cmdexe::shellcmdList) words.insert(c.word);
  for (const auto& c : cmdexe::shellcmdList) {
    const std::string cmd(c.word);
    EXPECT_EQ(IsCmdExe(cmd + " /etc/passwd"), (CmdExeResult{true, cmd + " /etc/passwd"})) << cmd;
    EXPECT_EQ(IsCmdExe(cmd + "x /etc/passwd"), CmdExeResult{}) << cmd;
    EXPECT_EQ(IsCmdExe("x" + cmd + " /etc/passwd"), CmdExeResult{}) << cmd;
    if (!words.count(cmd.substr(1))) {  // "[[" and "ssh" hold the commands "[" and "sh"
      EXPECT_EQ(IsCmdExe(cmd.substr(1) + " /etc/passwd"), CmdExeResult{}) << cmd;
    }
    std::string upper = cmd;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper != cmd) {
      EXPECT_EQ(IsCmdExe(upper + " /etc/passwd"), CmdExeResult{}) << cmd;
    }
  }
}

TEST(CmdExeTables, EveryOperatorIntroducesACommand) {
  for (auto op : cmdexe::shellops) {
    const std::string o(op);
    EXPECT_EQ(IsCmdExe(o + " wget"), (CmdExeResult{true, "wget"})) << o;
    EXPECT_EQ(IsCmdExe("x " + o + " wget"), (CmdExeResult{true, "wget"})) << o;
  }
}

TEST(CmdExeAbsPath, Table) {
  struct Case {
    std::string path;
    bool abs;
  };
  const std::vector<Case> cases = {
      {"/etc/passwd", true},
      {"x/tmp/y", true},
      {"%systemroot%", true},
      {"/home/x", false},
      {"/etc", false},
      {"/etc/", true},
      {"/sbin", true},
      {"/sbi", false},
      {"/winnt/x", true},
      {"abc", false},
      {"", false},
      {"%SYSTEMROOT%", false},
      {"%system", true},
      {"a%system", true},
      {"%syste", false},
      {"c:windowssystem32", true},
      {"/ETC/passwd", false},
      {"x/usr/", true},
      {"x/usr", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cmdexe::isAbsPath(c.path), c.abs) << c.path;
}

TEST(CmdExeDetector, Table) {
  struct Case {
    std::string input;
    bool match;
    std::string evidence;
  };
  const std::string assign = "found shell assignment and subshell '=$('";
  const std::vector<Case> cases = {
      {"", false, ""},
      {"ls -la", false, ""},
      {"hello", false, ""},
      {"cat /etc/passwd", true, "cat /etc/passwd"},
      {"cat /ETC/PASSWD", true, "cat /etc/passwd"},
      {"echo \"<?php x\"", true, "echo <?php x"},
      {"echo <?php", false, ""},
      {"bash -c id", true, "bash -c"},
      {"bash --version", true, "bash --version"},
      {"bash --", false, ""},
      {"bash -", false, ""},
      {"perl -e x", true, "perl -e"},
      {"/usr/bin/perl -e x", false, ""},
      {"nc -e /bin/sh", false, ""},
      {"nc /bin/sh", true, "nc /bin/sh"},
      {"; nc -e x", true, "nc"},
      {"x; cat /etc/passwd", true, "cat"},
      {"a && sleep 5", true, "sleep"},
      {"a && sleep", false, ""},
      {"a | id", false, ""},
      {"; NC x", true, "nc"},
      {"NC /etc/x", false, ""},
      {"; type /etc/x", true, "/etc/x"},
      {"; type /ETC/X", true, "/etc/x"},
      {"; type x", false, ""},
      {"a; x=$(id)", true, assign},
      {"; x=$(id)", true, assign},
      {"() { :; }; /bin/bash -c x", true, "shellshock prefix"},
      {"(){ :;}", true, "shellshock prefix"},
      {"() '' x", false, ""},
      {"../../etc/passwd", true, "../../etc/passwd"},
      {"/etc/passwd", false, ""},
      {"x\" ; rm y \"", true, "rm"},
      {"' ; ls `", false, ""},
      {"` ; rm x`", true, "rm"},
      {"a ; ps", false, ""},
      {"a ; ps -ef", true, "ps"},
      {"a ; ps --", false, ""},
      {"; [ x", true, "["},
      {"; echo", false, ""},
      {"a;c:\\windows\\system32\\net.exe", true, "c:windowssystem32net.exe"},
      {"a || wget x", true, "wget"},
      {"a |& wget x", true, "wget"},
      {"a &| wget x", true, "wget"},
      {"a >& wget", false, ""},  // ">&" is no shell operator of the table
      {"a ; \"unterminated", false, ""},
      {"a # ; rm x", false, ""},
      {"a ;", false, ""},
      {"price: 10 EUR", false, ""},
  };
  for (const Case& c : cases) {
    CmdExeResult r = IsCmdExe(c.input);
    EXPECT_EQ(r.match, c.match) << c.input;
    EXPECT_EQ(r.evidence, c.evidence) << c.input;
  }
}

TEST(CmdExeDetector, SecondPassReadsTheValueInsideDoubleQuotes) {
  const std::string in = "x\" ; rm y \"";
  EXPECT_EQ(IsCmdExeRaw(in), CmdExeResult{});
  EXPECT_EQ(IsCmdExeRaw("\"" + in), (CmdExeResult{true, "rm"}));
  EXPECT_EQ(IsCmdExe(in), (CmdExeResult{true, "rm"}));
  // Trimming: spaces, single quotes and back quotes go from both ends, the added double quote stays.
  EXPECT_EQ(IsCmdExeRaw("  'cat /etc/passwd` "), (CmdExeResult{true, "cat /etc/passwd"}));
  // The second pass reads a lead byte instead of building the concatenated text; both must agree.
  for (const std::string s : {"x\"; rm y '' ", "x\";rm y", "\"\" ; rm", "a\"b ; rm x", "\" '` ", "\"",
                              "a\" ;cat /etc/x", "' \" ; wget '", "\"\\\"; nc"}) {
    CmdExeResult raw = IsCmdExeRaw(s);
    EXPECT_EQ(IsCmdExe(s), raw.match ? raw : IsCmdExeRaw("\"" + s)) << s;
  }
}

TEST(CmdExeDetector, UnicodeLowerCasing) {
  // The command after an operator is lower-cased per code point by the simple mapping: the dotted capital I
  // (U+0130) becomes 'i' and the Kelvin sign (U+212A) becomes 'k'.
  EXPECT_EQ(IsCmdExe("; P\xc4\xb0NG x"), (CmdExeResult{true, "ping"}));
  EXPECT_EQ(IsCmdExe("; /usr/\xe2\x84\xaa"
                     "erberos/bin/ftp"),
            (CmdExeResult{true, "/usr/kerberos/bin/ftp"}));
  // Bytes that are not UTF-8 are kept.
  EXPECT_EQ(IsCmdExe("cat /etc/\xff\xc3"), (CmdExeResult{true, "cat /etc/\xff\xc3"}));
}

}  // namespace
}  // namespace vorsel::injection
