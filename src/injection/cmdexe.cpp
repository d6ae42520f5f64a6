#include "injection/cmdexe.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"
#include "injection/cmdexe_tables.h"
#include "injection/shlex/shlex.h"

namespace vorsel::injection {
namespace cmdexe {
namespace {

using shlex::Lexer;
using shlex::PooledBuffer;
using shlex::Reader;
using shlex::Status;

// The command table as an open-addressing hash over the word's length and three of its bytes, built once: a
// lookup is a few loads and, on a hit, one comparison.
struct CmdTable {
  static constexpr std::size_t kSlots = 256;  // a power of two, over three times the entries
  std::array<const ShellCmd*, kSlots> slots{};
  std::array<bool, 256> ends{};  // the bytes some word starts or ends with
  std::size_t maxLen = 0;

  static std::size_t Hash(std::string_view w) {
    const auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(w[i])); };
    return (w.size() * 29 + b(0) * 7 + b(w.size() / 2) * 3 + b(w.size() - 1)) & (kSlots - 1);
  }
  CmdTable() {
    for (const ShellCmd& c : shellcmdList) {
      std::size_t h = Hash(c.word);
      while (slots[h] != nullptr) h = (h + 1) & (kSlots - 1);
      slots[h] = &c;
      ends[static_cast<unsigned char>(c.word.front())] = ends[static_cast<unsigned char>(c.word.back())] = true;
      maxLen = std::max(maxLen, c.word.size());
    }
  }
  int Find(std::string_view word) const {
    if (word.empty() || word.size() > maxLen || !ends[static_cast<unsigned char>(word.front())] ||
        !ends[static_cast<unsigned char>(word.back())])
      return 0;
    for (std::size_t h = Hash(word);; h = (h + 1) & (kSlots - 1)) {
      const ShellCmd* c = slots[h];
      if (c == nullptr) return 0;
      if (c->word == word) return c->type;
    }
  }
};

const CmdTable& Commands() {
  static const CmdTable table;
  return table;
}

// The argument rule of word (exact), 0 when it is no command.
int shellcmd(std::string_view word) { return Commands().Find(word); }

bool isShellOp(std::string_view word) {
  if (word.empty() || word.size() > 3) return false;
  const char c = word[0];
  if (c != '&' && c != ';' && c != '|' && c != '<') return false;  // the first bytes of the operator words
  return std::find(shellops.begin(), shellops.end(), word) != shellops.end();
}

// s in lower case by the Unicode simple mapping (bytes that are not valid UTF-8 are kept). Returns s itself
// when nothing changes, otherwise a view into buf.
std::string_view LowerView(std::string_view s, PooledBuffer& buf) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) break;
    ++i;
  }
  if (i == s.size()) return s;
  std::string& out = buf.Get();
  out.reserve(s.size() + s.size() / 2);  // lower case may lengthen a few code points
  out.assign(s.substr(0, i));
  core::AppendToLower(out, s.substr(i));
  return out;
}

bool isOptionWord(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w != "--"; }

std::string Join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  out += ' ';
  out.append(b);
  return out;
}

CmdExeResult Match(std::string_view evidence) { return CmdExeResult{true, std::string(evidence)}; }

// One pass over the words of input (already trimmed).
CmdExeResult Pass(Reader input) {
  Lexer lex(input);
  PooledBuffer b0, b1, bl1, bcmd, blcmd, bnext, blnext;
  std::string_view word0, word1;
  if (lex.NextView(b0, word0) != Status::Ok) return {};
  if (word0.find("..") != std::string_view::npos && isAbsPath(word0)) return Match(word0);
  if (lex.NextView(b1, word1) != Status::Ok) return {};
  if (word0 == "(){" || (word0 == "()" && word1.starts_with('{'))) return Match("shellshock prefix");

  std::string_view w1 = LowerView(word1, bl1);
  const int atype = shellcmd(word0);
  if (atype != 0 && (isAbsPath(w1) || (w1.size() >= 2 && w1.starts_with("<?")))) {
    return CmdExeResult{true, Join(word0, w1)};
  }
  if ((atype == argOption || word0 == "perl") && isOptionWord(w1)) return CmdExeResult{true, Join(word0, w1)};

  std::string_view command;
  if (isShellOp(word0)) {
    command = w1;
  } else if (isShellOp(w1)) {
    std::string_view next;
    if (lex.NextView(bcmd, next) != Status::Ok) next = std::string_view();
    command = LowerView(next, blcmd);
  } else {
    return {};
  }
  if (command.find("=$(") != std::string_view::npos) return Match("found shell assignment and subshell '=$('");

  const int ctype = shellcmd(command);
  if (ctype == 0) return {};
  std::string_view next;
  switch (ctype) {
    case argWord:
      if (lex.NextView(bnext, next) != Status::Ok) next = std::string_view();
      return next.empty() ? CmdExeResult{} : Match(command);
    case argPath: {
      if (lex.NextView(bnext, next) != Status::Ok) next = std::string_view();
      std::string_view lower = LowerView(next, blnext);
      return isAbsPath(lower) ? Match(lower) : CmdExeResult{};
    }
    case argOption:
      if (lex.NextView(bnext, next) != Status::Ok) next = std::string_view();
      return isOptionWord(next) ? Match(command) : CmdExeResult{};
    default:
      return Match(command);
  }
}

bool IsTrimmed(char c) { return c == ' ' || c == '\'' || c == '`'; }

// The five bytes of each system directory prefix packed into an integer, for one comparison per '/'.
struct RootWords {
  std::array<std::uint64_t, kRootDirsCount> words{};
  std::array<bool, 256> second{};  // the bytes that follow the '/' of some prefix
  RootWords() {
    for (std::size_t i = 0; i < rootdirs.size(); ++i) {
      words[i] = Pack5(rootdirs[i].data());
      second[static_cast<unsigned char>(rootdirs[i][1])] = true;
    }
  }
  static std::uint64_t Pack5(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 5);
    return w;
  }
};

const RootWords& Roots() {
  static const RootWords r;
  return r;
}

}  // namespace

bool isAbsPath(std::string_view path) {
  const std::size_t n = path.size();
  if (n < 4) return false;
  for (std::size_t i = 0; i < n - 4; ++i) {
    if (path[i] == '%') {
      if (n - i >= 7 && path.substr(i, 7) == "%system") return true;
    } else if (path[i] == '/' && Roots().second[static_cast<unsigned char>(path[i + 1])]) {
      const std::uint64_t w = RootWords::Pack5(path.data() + i);  // i + 5 <= n
      for (std::uint64_t root : Roots().words) {
        if (w == root) return true;
      }
    }
  }
  return path.find("windowssystem32") != std::string_view::npos;
}

}  // namespace cmdexe

CmdExeResult IsCmdExeRaw(std::string_view s) {
  while (!s.empty() && cmdexe::IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && cmdexe::IsTrimmed(s.back())) s.remove_suffix(1);
  return cmdexe::Pass(shlex::Reader(s));
}

CmdExeResult IsCmdExe(std::string_view s) {
  if (s.empty()) return {};
  CmdExeResult r = IsCmdExeRaw(s);
  if (r.match || s.find('"') == std::string_view::npos) return r;
  // The same as IsCmdExeRaw of a double quote followed by s: the leading quote is not trimmed, so only the
  // end of s is.
  while (!s.empty() && cmdexe::IsTrimmed(s.back())) s.remove_suffix(1);
  return cmdexe::Pass(shlex::Reader('"', s));
}

}  // namespace vorsel::injection
