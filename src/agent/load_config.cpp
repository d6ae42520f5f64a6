/*
 * Builds the agent's configuration by laying sources over one RawConfig, later ones overwriting
 * earlier ones: defaults or a given base, the TOML file, the environment, the command line.
 * LoadConfig runs these steps and hands the record to ProcessConfig. Before that,
 * DetermineConfigFile makes a trial pass, because the file's path may itself come from the
 * environment or the command line. File text goes through MigrateConfigFormat before it is parsed.
 * BaseRawConfig turns a map of options into flags and sends them through the same parser as the
 * command line. The process's inputs and outputs sit behind a mutex and are used through copies.
 */
#include "agent/load_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <re2/re2.h>

#include <toml++/toml.h>

#include "agent/options.h"
#include "agent/process_config.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/sprintf.h"
#include "core/utf8.h"

namespace vorsel::agent {

namespace {

std::mutex sourcesMu;
LoadSources sources;  // guarded by sourcesMu

// Returns a copy so that the hooks in it run without the lock held; a hook may call SetLoadSources
// without a deadlock.
LoadSources Sources() {
  std::lock_guard lock(sourcesMu);
  return sources;
}

void WriteFd(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void WriteErr(const LoadSources& s, std::string_view text) {
  if (s.Stderr) {
    s.Stderr(text);
  } else {
    WriteFd(2, text);
  }
}

void WriteOut(const LoadSources& s, std::string_view text) {
  if (s.Stdout) {
    s.Stdout(text);
  } else {
    WriteFd(1, text);
  }
}

std::optional<std::string> Getenv(const LoadSources& s, const std::string& name) {
  if (s.Getenv) return s.Getenv(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A command-line flag bound to one record field. Its shown default is the
// field's value when the flag is defined, with secrets masked.
class FieldFlag final : public core::FlagValue {
 public:
  // Keeps references, so the record and the option entry must outlive the flag set that owns this
  // flag. ParseArgs keeps its flag set local for the length of one parse.
  FieldFlag(RawConfig& raw, const OptionInfo& opt) : raw_(raw), opt_(opt) {}
  std::string String() const override { return FieldString(raw_, opt_, /*mask=*/true); }
  core::Status Set(std::string_view text) override { return SetFieldFromText(raw_, opt_, text); }
  bool IsBoolFlag() const override { return opt_.Kind() == FieldKind::kBool; }

 private:
  RawConfig& raw_;
  const OptionInfo& opt_;
};

// With listUsage false (options the server sent), a bad flag writes only its
// error line: the usage listing is for whoever typed the command line.
core::Status ParseArgs(RawConfig& raw, const std::string& program, std::span<const std::string> args,
                       const LoadSources& src, bool listUsage = true) {
  core::FlagSet fs(program);
  fs.SetOutput([&src](std::string_view t) { WriteErr(src, t); });
  for (const OptionInfo& opt : OptionTable()) {
    if (!opt.HasField()) continue;
    fs.Var(std::make_unique<FieldFlag>(raw, opt), std::string(opt.option), FlagUsage(opt.option));
  }
  fs.SetUsage([&] {
    if (!listUsage) return;
    WriteErr(src, core::Sprintf("Usage of %s:\n", program));
    WriteErr(src, fs.Defaults());
    WriteErr(src, "\nGenerated environment variables:\n");
    std::vector<const OptionInfo*> fields;
    for (const OptionInfo& opt : OptionTable()) {
      if (opt.HasField()) fields.push_back(&opt);
    }
    std::sort(fields.begin(), fields.end(),
              [](const OptionInfo* a, const OptionInfo* b) { return a->field < b->field; });
    std::string out;
    for (const OptionInfo* opt : fields) out += "   " + opt->EnvName() + "\n";
    out += "\n";
    WriteOut(src, out);
  });
  return fs.Parse(args);
}

std::string_view TomlTypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "none";
  }
}

core::Error TypeError(const toml::node& n, std::string_view key, const OptionInfo& opt) {
  // The line number counts in the text ApplyFile was given, which for LoadConfig is the migrated
  // text and not the file itself.
  return core::Error(core::Sprintf("toml: line %d: cannot decode %s %q into %s field %s",
                                   static_cast<int64_t>(n.source().begin.line), TomlTypeName(n), key,
                                   FieldKindName(opt.Kind()), opt.field));
}

// The file key of a TOML key: exact, else ignoring letter case.
const OptionInfo* MatchFileKey(std::string_view key) {
  for (const OptionInfo& opt : OptionTable()) {
    if (opt.HasField() && opt.fileKey && opt.option == key) return &opt;
  }
  // A second pass, so an exact match anywhere in the table wins over a folded one. Only the key is
  // lowered, so the table's own spelling has to be lower case to match: "Upload-Interval" finds
  // "upload-interval".
  const std::string lower = core::ToLower(key);
  for (const OptionInfo& opt : OptionTable()) {
    if (opt.HasField() && opt.fileKey && opt.option == lower) return &opt;
  }
  return nullptr;
}

core::Status ApplyTomlValue(RawConfig& raw, const OptionInfo& opt, std::string_view key, const toml::node& n) {
  // opt.member holds a pointer to a RawConfig field, and its type picks the branch at compile
  // time. TOML types are not converted into each other: the integer 5 is refused for a string
  // field. A Duration field takes an integer too, which is why quoted durations must be rewritten
  // by MigrateConfigFormat first.
  return std::visit(
      [&](auto member) -> core::Status {
        using T = std::remove_cvref_t<decltype(raw.*member)>;
        T& field = raw.*member;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!n.is_string()) return std::unexpected(TypeError(n, key, opt));
          field = n.as_string()->get();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (!n.is_integer()) return std::unexpected(TypeError(n, key, opt));
          field = n.as_integer()->get();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!n.is_boolean()) return std::unexpected(TypeError(n, key, opt));
          field = n.as_boolean()->get();
        } else if constexpr (std::is_same_v<T, Duration>) {
          if (!n.is_integer()) return std::unexpected(TypeError(n, key, opt));
          field = Duration(n.as_integer()->get());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (!n.is_array()) return std::unexpected(TypeError(n, key, opt));
          // Collected aside, so a bad element leaves the field as it was; a good array replaces
          // the earlier list as a whole.
          std::vector<std::string> list;
          for (const toml::node& e : *n.as_array()) {
            if (!e.is_string()) return std::unexpected(TypeError(e, key, opt));
            list.push_back(e.as_string()->get());
          }
          field = std::move(list);
        } else {
          if (!n.is_table()) return std::unexpected(TypeError(n, key, opt));
          // Tables are merged, unlike arrays: entries already in the field stay unless the file
          // names the same key. On a bad value, the entries before it have already been stored.
          for (auto&& [k, v] : *n.as_table()) {
            if (!v.is_string()) return std::unexpected(TypeError(v, k.str(), opt));
            field.insert_or_assign(std::string(k.str()), v.as_string()->get());
          }
        }
        return core::Ok();
      },
      opt.member);
}

// Replaces every non-overlapping match of re in text, left to right, by
// what fn makes of it (fn gets the whole match and the groups).
template <typename Fn>
std::string ReplaceAll(const RE2& re, std::string_view text, Fn fn) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  std::string out;
  size_t pos = 0;
  // The whole text is passed with a start position, so the groups point into text and offsets
  // follow by subtraction. pos may equal text.size(), which lets an empty match at the very end
  // count.
  while (pos <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                                        groups.data(), ngroups)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    std::vector<std::string_view> g;
    for (const auto& s : groups) g.emplace_back(s.data(), s.size());
    out += fn(g);
    if (end == start) {  // never loop on an empty match
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

const RE2& BareValuePattern() {
  // The value may not begin with a double quote, so a line already in quoted form does not match:
  // upload-url = abc is rewritten, upload-url = "abc" is left alone. The pattern is compiled once,
  // on first use.
  static const RE2 re(
      "(rpc-address|accesskeyid|secretaccesskey|upload-url|download-url|server-hostname|client-ip-header)"
      "[ \\t\\r\\n\\f]*=[ \\t\\r\\n\\f]*([^\" \\t\\r\\n\\f]+)");
  return re;
}

const RE2& QuotedDurationPattern() {
  static const RE2 re(
      "(cleaner-interval|context-expiration|upload-interval|download-interval|debug-delay|"
      "reverse-proxy-shutdown-timeout|reverse-proxy-conn-timeout|reverse-proxy-conn-keepalive|"
      "reverse-proxy-conn-idle-timeout|reverse-proxy-expect-continue-timeout|reverse-proxy-tls-handshake-timeout)"
      "[ \\t\\r\\n\\f]*=[ \\t\\r\\n\\f]*[\"']([^\"]+)[\"']");
  return re;
}

core::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Err(core::PathError("open", path, errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return core::Err(core::PathError("read", path, errno));
  return ss.str();
}

}  // namespace

void SetLoadSources(LoadSources s) {
  std::lock_guard lock(sourcesMu);
  sources = std::move(s);
  // Args[0] is the program name. ParseArgs callers read Args.front() and LoadConfig takes
  // subspan(1), and both need at least one element.
  if (sources.Args.empty()) sources.Args.push_back("vorsel-agent");
}

// Rewrites older spellings into TOML that ApplyTomlValue accepts. The first pass puts quotes
// around bare strings, the second turns quoted durations into nanoseconds: cleaner-interval =
// "10s" becomes cleaner-interval = 10000000000. The two patterns share no option name.
std::string MigrateConfigFormat(std::string_view content) {
  std::string pass1 = ReplaceAll(BareValuePattern(), content, [](const std::vector<std::string_view>& g) {
    return std::string(g[1]) + " = \"" + std::string(g[2]) + "\"";
  });
  return ReplaceAll(QuotedDurationPattern(), pass1, [](const std::vector<std::string_view>& g) {
    auto d = core::ParseDuration(g[2]);
    if (!d) {
      core::Logf("Invalid time duration: %s", g[0]);
      // The text goes back unchanged, still a quoted string, so a Duration field will refuse it
      // with a type error when the file is applied.
      return std::string(g[0]);
    }
    return std::string(g[1]) + " = " + std::to_string(d->Nanoseconds());
  });
}

core::Status ApplyFile(RawConfig& raw, std::string_view tomlText, std::string_view path) {
  toml::table tbl;
  // toml::parse reports bad syntax by throwing; it is turned into a status here, before raw has
  // been touched. A type error further down is different: keys applied before it remain in raw.
  try {
    tbl = toml::parse(tomlText);
  } catch (const toml::parse_error& e) {
    return core::Err(
        core::Sprintf("toml: line %d: %s", static_cast<int64_t>(e.source().begin.line), std::string(e.description())));
  }
  for (auto&& [k, v] : tbl) {
    const OptionInfo* opt = MatchFileKey(k.str());
    if (opt == nullptr) {
      // A misspelt key would otherwise leave its option on the default
      // without a word. Keys of the table that the file may not set (the
      // print-and-exit modes, config) are not misspellings.
      if (!path.empty() && FindOption(k.str()) == nullptr && FindOption(core::ToLower(k.str())) == nullptr)
        core::Logf("[WARN] Ignoring unknown option %q in configuration file %s", k.str(), path);
      continue;
    }
    if (auto st = ApplyTomlValue(raw, *opt, k.str(), v); !st) return st;
  }
  return core::Ok();
}

core::Status ApplyEnvironment(RawConfig& raw) {
  const LoadSources src = Sources();
  for (const OptionInfo& opt : OptionTable()) {
    if (!opt.HasField()) continue;
    auto v = Getenv(src, opt.EnvName());
    // A variable that is set but empty counts as unset, so it cannot blank out a value from the
    // file.
    if (!v || v->empty()) continue;
    if (auto st = SetFieldFromText(raw, opt, *v); !st) return st;
  }
  return core::Ok();
}

core::Status ApplyCommandLine(RawConfig& raw, std::span<const std::string> args) {
  const LoadSources src = Sources();
  return ParseArgs(raw, src.Args.front(), args, src);
}

// Reads the environment and the command line into a throwaway record to learn the config path and
// whether it is still the default. A bad variable or flag fails here already, so LoadConfig
// returns before it opens the file and the error is printed once.
core::Result<std::pair<std::string, bool>> DetermineConfigFile() {
  const LoadSources src = Sources();
  RawConfig scratch;
  ApplyDefaults(scratch);
  if (auto st = ApplyEnvironment(scratch); !st) return std::unexpected(st.error());
  std::span<const std::string> args(src.Args);
  if (auto st = ApplyCommandLine(scratch, args.subspan(1)); !st) return std::unexpected(st.error());
  return std::make_pair(scratch.Config, scratch.IsDefault("Config"));
}

core::Result<std::shared_ptr<const Config>> LoadConfig(const RawConfig* base, bool starting) {
  auto file = DetermineConfigFile();
  if (!file) return std::unexpected(file.error());
  const auto& [path, isDefault] = *file;

  RawConfig raw;
  if (base != nullptr) {
    // The base is copied and stands in for the defaults; the file, the environment and the command
    // line still override what it holds.
    raw = *base;
  } else {
    ApplyDefaults(raw);
  }

  struct stat st;
  // A failed stat does not stop the load: the remaining sources are applied without a file, and
  // the warning is kept for a path that somebody set.
  if (::stat(path.c_str(), &st) == 0) {
    // On Linux a directory can be opened for reading, so it is refused here and not left to
    // ReadWholeFile.
    if (S_ISDIR(st.st_mode)) return core::Err(core::Sprintf("read %s: is a directory", path));
    auto content = ReadWholeFile(path);
    if (!content) return std::unexpected(content.error());
    if (starting) core::Logf("Reading configuration file %q", path);
    const std::string migrated = MigrateConfigFormat(*content);
    if (auto s = ApplyFile(raw, migrated, path); !s) return std::unexpected(s.error());
  } else if (!isDefault) {
    core::Logf("[WARN] Specified config file does not exist: %s", path);
  }

  // The order decides who wins: an option given in the file, the environment and the command line
  // ends up with the command line's value.
  if (auto s = ApplyEnvironment(raw); !s) return std::unexpected(s.error());
  const LoadSources src = Sources();
  std::span<const std::string> args(src.Args);
  if (auto s = ApplyCommandLine(raw, args.subspan(1)); !s) return std::unexpected(s.error());
  return ProcessConfig(std::move(raw), starting);
}

core::Result<std::shared_ptr<RawConfig>> BaseRawConfig(const tmpl::Value& dcfg) {
  // Filled with one argument per usable map entry. A dcfg that is not a map leaves it empty, and
  // the result is then the plain defaults.
  std::vector<std::string> args;
  if (const tmpl::MapObject* m = dcfg.Map()) {
    for (size_t i = 0; i < m->Size(); ++i) {
      const std::string_view name = m->KeyAt(i);
      const tmpl::Value& v = m->ValueAt(i);
      const OptionInfo* opt = FindOption(name);
      if (opt == nullptr) {
        core::Logf("Ignoring unknown option: %s", name);
        continue;
      }
      if (!opt->dynamic) {
        core::Logf("Ignoring non-dynamic option: %s", name);
        continue;
      }
      // An option without a field (server-timeout) has nothing to set.
      if (!opt->HasField()) continue;
      if (!v.IsValid()) continue;
      // Name and value share one argument, so a value that is empty, has spaces or starts with "-"
      // still belongs to its option: true for option x becomes "-x=true".
      std::string arg = "-" + std::string(name) + "=";
      if (tmpl::IsExactlyBool(v)) {
        arg += v.AsBool() ? "true" : "false";
      } else if (tmpl::IsExactlyString(v)) {
        arg += v.AsString();
      } else if (tmpl::IsExactlyInt(v)) {
        arg += std::to_string(v.AsInt());
      } else {
        continue;
      }
      args.push_back(std::move(arg));
    }
  }
  auto raw = std::make_shared<RawConfig>();
  // Starts from the defaults and not from an earlier record, so an option that is no longer in the
  // map falls back to its default.
  ApplyDefaults(*raw);
  const LoadSources src = Sources();
  if (auto st = ParseArgs(*raw, src.Args.front(), args, src, false); !st) {
    core::Logf("ERROR loading dynamic config: %s", st.error());
    return std::unexpected(st.error());
  }
  return raw;
}

}  // namespace vorsel::agent
