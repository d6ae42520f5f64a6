/*
 * Keeps flag definitions in an ordered map and parses by consuming args_ from the front. Parse
 * copies the arguments in, then calls ParseOne for one flag at a time until it stops or fails, so
 * what is left in args_ is what Args() returns. Values are set as their flags are read, so those
 * set before a failing argument stay changed. Fail writes the message and the usage before handing
 * back the error.
 */
#include "core/flags.h"

#include <unistd.h>
#include <cstdio>

#include "core/quote.h"

namespace vorsel::core {

std::pair<std::string, std::string> UnquoteUsage(std::string_view usage) {
  size_t a = usage.find('`');
  if (a != std::string_view::npos) {
    size_t b = usage.find('`', a + 1);
    // Without a closing back-quote the usage is returned unchanged; with a pair, "write to `file`"
    // gives "file" and "write to file".
    if (b != std::string_view::npos) {
      std::string word(usage.substr(a + 1, b - a - 1));
      std::string u(usage.substr(0, a));
      u += word;
      u += usage.substr(b + 1);
      return {word, u};
    }
  }
  return {"", std::string(usage)};
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  // The default is captured here, before parsing can change the value. The name is copied because
  // the next line moves it into the key.
  Flag f{name, std::move(usage), value->String(), value};
  formal_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  FlagValue* v = value.get();
  // A replaced flag's owned value stays here until the set is destroyed.
  owned_.push_back(std::move(value));
  Var(v, std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

std::vector<const Flag*> FlagSet::SortedFlags() const {
  std::vector<const Flag*> out;
  out.reserve(formal_.size());
  for (const auto& [name, f] : formal_) out.push_back(&f);  // std::map keeps byte order
  return out;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const Flag* f : SortedFlags()) {
    auto [word, usage] = UnquoteUsage(f->usage);
    std::string line = "  -" + f->name;
    if (!word.empty()) line += " " + word;
    // Two spaces, a dash and a one-byte name make 4, so only such a flag without a word keeps its
    // usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (f->defValue != "" && f->defValue != "0" && f->defValue != "false") {
      line += " (default " + f->defValue + ")";
    }
    out += line;
    out += "\n";
  }
  return out;
}

void FlagSet::Write(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    // write may accept only part of the text, so the loop resumes at done.
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void FlagSet::CallUsage() {
  if (usage_) {
    usage_();
    return;
  }
  Write("Usage of " + name_ + ":\n");
  Write(Defaults());
}

Error FlagSet::Fail(std::string message) {
  Write(message + "\n");
  CallUsage();
  return Error(ErrorCode::kUsage, std::move(message));
}

FlagSet::Step FlagSet::ParseOne(Error& err) {
  if (args_.empty()) return Step::kStop;
  // A copy is needed because the argument is erased from args_ while its text is still in use.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return Step::kStop;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      // The "--" itself is removed and does not show up in Args().
      args_.erase(args_.begin());
      return Step::kStop;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return Step::kError;
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Only the first '=' splits, so "-a=b=c" sets a to "b=c".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // This is reached only for undefined names, so a set can define its own -h or -help.
    if (name == "help" || name == "h") {
      CallUsage();
      err = Error(ErrorCode::kHelpRequested, "flag: help requested");
      return Step::kError;
    }
    err = Fail("flag provided but not defined: -" + name);
    // Fail returns kUsage; the error is rebuilt with the same text and the more specific code.
    err = Error(ErrorCode::kUndefinedFlag, err.What());
    return Step::kError;
  }
  FlagValue* v = it->second.value;
  // A boolean flag does not take the next argument: after "-v false", "false" remains and stops
  // the parsing.
  if (v->IsBoolFlag()) {
    if (hasValue) {
      if (auto st = v->Set(value); !st) {
        err = Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + st.error().What());
        return Step::kError;
      }
    } else {
      (void)v->Set("true");
    }
    return Step::kFlag;
  }
  // The next argument is taken whatever it looks like, so "-n -5" passes "-5". "-n=" already has a
  // value, the empty one.
  if (!hasValue && !args_.empty()) {
    hasValue = true;
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!hasValue) {
    err = Fail("flag needs an argument: -" + name);
    return Step::kError;
  }
  if (auto st = v->Set(value); !st) {
    err = Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + st.error().What());
    return Step::kError;
  }
  return Step::kFlag;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  for (;;) {
    Error err;
    switch (ParseOne(err)) {
      case Step::kFlag:
        continue;
      case Step::kStop:
        return Ok();
      case Step::kError:
        return std::unexpected(std::move(err));
    }
  }
}

}  // namespace vorsel::core
