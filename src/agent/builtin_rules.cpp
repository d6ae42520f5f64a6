/*
 * Holds the rule sets as template source and hands them out as RuleTexts; nothing is parsed or run
 * here. The init text stores switches, word matchers and address lists with $.Set, and the request
 * text reads them back as fields of $.Config, so a name changed in one must change in the other.
 * The request text first collects signals from arguments, headers and path, then sets the response
 * to 200, and last lets the address and path lists replace it. That order matters, because the
 * last list branch walks the signals gathered before it.
 */
#include "agent/builtin_rules.h"

namespace vorsel::agent {

namespace {

// Both texts are raw literals that end at the first closing parenthesis directly followed by a
// double quote. The space between the two in calls such as (printf "%s=%s" $k $v) "INJECTSCAN"
// must therefore stay. Backslashes reach the template doubled, and its own quoted strings turn
// each pair into one. The matchers are built here so that requests share them. RelPathMatcher and
// TraversalMatcher work as a pair: "../../etc/passwd" holds "/.." and "/etc/", so it gives a
// TRAVERSAL signal, while "/etc/passwd" alone holds no relative word and gives none.
constexpr std::string_view kInit = R"({{- $.Set "RuleCharEncodingEnabled" true -}}
{{- $.Set "RuleTraversalEnabled" true -}}
{{- $.Set "TraversalMatcher" (NewAhoCorasickMatcher (array "/etc/" "/MySQL/data/" "/ProgramFiles/"
    "/Volumes/Macintosh_HD1/" "/home/bin/" "/opt/apache/" "/opt/lampp/" "/opt/xampp/" "/passwd" "/proc/"
    "/usr/bin/" "/usr/local/" "/usr/sbin/" "/var/lib/" "/var/log/" "/var/www/" "/winnt/system32/" "WEB-INF"
    "boot.ini" "config.ini" "windows" "wp-config.php" "winnt")) -}}
{{- $.Set "LfiTraversalMatcher" (NewAhoCorasickMatcher (array "/etc/" "\\windows\\win.ini" "/windows/win.ini"
    "\\windows\\system32\\" "/windows/system32/" "\\winnt\\system32\\" "/winnt/system32/")) -}}
{{- $.Set "RelPathMatcher" (NewAhoCorasickMatcher (array "/.." "\\..\\" "/..\\" "\\../" "....//" "....\\"
    "%5c..%5c")) -}}
{{- $.Set "RuleCmdExeEnabled" false -}}
{{- $.Set "RuleCmdExeV0Enabled" true -}}
{{- $.Set "RuleCodeInjectionV2Enabled" true -}}
{{- $.Set "WhiteList" NewIPDecision -}}
{{- $.Set "BlackList" NewIPDecision -}}
{{- $.Set "BlockList" NewIPDecision -}}
)";

// Each argument is every pair of QueryArgs (QUERYSTRING) and then of PostArgs (POST); the argument text is
// "key=value", the header text "name:value".
constexpr std::string_view kPre = R"({{- $c := $.Config -}}
{{- /* SQL injection and cross-site scripting: one signal per argument, the key's answer first */ -}}
{{- range $p := $.QueryArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
  {{- with or (injectscan $k) (injectscan $v) -}}
    {{- $.AddSignal . "QUERYSTRING" (printf "%s=%s" $k $v) "INJECTSCAN" -}}
  {{- end -}}
{{- end -}}
{{- range $p := $.PostArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
  {{- with or (injectscan $k) (injectscan $v) -}}
    {{- $.AddSignal . "POST" (printf "%s=%s" $k $v) "INJECTSCAN" -}}
  {{- end -}}
{{- end -}}
{{- with injectscan $.UserAgent }}{{ $.AddSignal . "USERAGENT" $.UserAgent "INJECTSCAN" }}{{ end -}}
{{- $h := "Referer" | Lookup $.RequestHeaders -}}
{{- with injectscan $h }}{{ $.AddSignal . "REFERER" $h "INJECTSCAN" }}{{ end -}}
{{- $h = "Referrer" | Lookup $.RequestHeaders -}}
{{- with injectscan $h }}{{ $.AddSignal . "REFERRER" $h "INJECTSCAN" }}{{ end -}}
{{- $h = "X-Forwarded-For" | Lookup $.RequestHeaders -}}
{{- with injectscan $h }}{{ $.AddSignal . "X-FORWARDED-FOR" $h "INJECTSCAN" }}{{ end -}}
{{- $h = "X-Real-IP" | Lookup $.RequestHeaders -}}
{{- with injectscan $h }}{{ $.AddSignal . "X-REAL-IP" $h "INJECTSCAN" }}{{ end -}}
{{- with injectscan $.Path }}{{ $.AddSignal . "PATH" $.Path "INJECTSCAN" }}{{ end -}}
{{- /* encodings */ -}}
{{- if $c.RuleCharEncodingEnabled -}}
  {{- range $p := $.QueryArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
    {{- if or (hasNull $k) (hasNull $v) -}}
      {{- $.AddSignal "NULLBYTE" "QUERYSTRING" (printf "%s=%s" $k $v) "ENCODING" -}}
    {{- end -}}
    {{- if not (and (isUTF8 $k) (isUTF8 $v)) -}}
      {{- $.AddSignal "NOTUTF8" "QUERYSTRING" (printf "%s=%s" $k $v) "ENCODING" -}}
    {{- end -}}
  {{- end -}}
  {{- range $p := $.PostArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
    {{- if or (hasNull $k) (hasNull $v) -}}
      {{- $.AddSignal "NULLBYTE" "POST" (printf "%s=%s" $k $v) "ENCODING" -}}
    {{- end -}}
    {{- if not (and (isUTF8 $k) (isUTF8 $v)) -}}
      {{- $.AddSignal "NOTUTF8" "POST" (printf "%s=%s" $k $v) "ENCODING" -}}
    {{- end -}}
  {{- end -}}
{{- end -}}
{{- /* path traversal: a relative-path word and a target word, or file:/// and a local-file word */ -}}
{{- if $c.RuleTraversalEnabled -}}
  {{- range $p := $.QueryArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
    {{- range $s := $p -}}
      {{- if $c.RelPathMatcher.MatchOne $s -}}
        {{- if $c.TraversalMatcher.MatchOne $s -}}
          {{- $.AddSignal "TRAVERSAL" "QUERYSTRING" (printf "%s=%s" $k $v) "DIR1" -}}
        {{- end -}}
      {{- else if contains "file:///" $s -}}
        {{- if $c.LfiTraversalMatcher.MatchOne $s -}}
          {{- $.AddSignal "TRAVERSAL" "QUERYSTRING" (printf "%s=%s" $k $v) "DIR1" -}}
        {{- end -}}
      {{- end -}}
    {{- end -}}
  {{- end -}}
  {{- range $p := $.PostArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
    {{- range $s := $p -}}
      {{- if $c.RelPathMatcher.MatchOne $s -}}
        {{- if $c.TraversalMatcher.MatchOne $s -}}
          {{- $.AddSignal "TRAVERSAL" "POST" (printf "%s=%s" $k $v) "DIR1" -}}
        {{- end -}}
      {{- else if contains "file:///" $s -}}
        {{- if $c.LfiTraversalMatcher.MatchOne $s -}}
          {{- $.AddSignal "TRAVERSAL" "POST" (printf "%s=%s" $k $v) "DIR1" -}}
        {{- end -}}
      {{- end -}}
    {{- end -}}
  {{- end -}}
  {{- $s := $.Path -}}
  {{- if $c.RelPathMatcher.MatchOne $s -}}
    {{- if $c.TraversalMatcher.MatchOne $s }}{{ $.AddSignal "TRAVERSAL" "PATH" $s "DIR1" }}{{ end -}}
  {{- else if contains "file:///" $s -}}
    {{- if $c.LfiTraversalMatcher.MatchOne $s }}{{ $.AddSignal "TRAVERSAL" "PATH" $s "DIR1" }}{{ end -}}
  {{- end -}}
{{- end -}}
{{- /* shell commands */ -}}
{{- if $c.RuleCmdExeV0Enabled -}}
  {{- range $p := $.QueryArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
    {{- if IsCmdExeV0 $v -}}
      {{- $.AddSignal "CMDEXE" "QUERYSTRING" (printf "%s=%s" $k $v) "CMDEXEV2" -}}
    {{- end -}}
  {{- end -}}
  {{- range $p := $.PostArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
    {{- if IsCmdExeV0 $v -}}
      {{- $.AddSignal "CMDEXE" "POST" (printf "%s=%s" $k $v) "CMDEXEV2" -}}
    {{- end -}}
  {{- end -}}
  {{- range $p := $.HeadersIn }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
    {{- if or (IsCmdExeV0 $k) (IsCmdExeV0 $v) -}}
      {{- $.AddSignal "CMDEXE" "HEADERIN" (printf "%s:%s" $k $v) "SHELLSHOCK1" -}}
    {{- end -}}
  {{- end -}}
  {{- if IsCmdExeV0 (lower $.Path) }}{{ $.AddSignal "CMDEXE" "PATH" $.Path "CMDEXE1" }}{{ end -}}
{{- end -}}
{{- /* PHP code: values over 128 bytes count only when the call lies within their first 127 */ -}}
{{- if $c.RuleCodeInjectionV2Enabled -}}
  {{- range $p := $.QueryArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
        {{- if gt (len $v) 128 -}}
      {{- if and (IsCodeInjectionPhpV0 $v 128) (IsCodeInjectionPhpV0 $v 127) -}}
        {{- $.AddSignal "CODEINJECTION" "QUERYSTRING" (printf "%s=%s..." $k $v) "CODEINJECTION" -}}
      {{- end -}}
    {{- else if IsCodeInjectionPhpV0 $v 0 -}}
      {{- $.AddSignal "CODEINJECTION" "QUERYSTRING" (printf "%s=%s" $k $v) "CODEINJECTION" -}}
    {{- end -}}
  {{- end -}}
  {{- range $p := $.PostArgs }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
        {{- if gt (len $v) 128 -}}
      {{- if and (IsCodeInjectionPhpV0 $v 128) (IsCodeInjectionPhpV0 $v 127) -}}
        {{- $.AddSignal "CODEINJECTION" "POST" (printf "%s=%s..." $k $v) "CODEINJECTION" -}}
      {{- end -}}
    {{- else if IsCodeInjectionPhpV0 $v 0 -}}
      {{- $.AddSignal "CODEINJECTION" "POST" (printf "%s=%s" $k $v) "CODEINJECTION" -}}
    {{- end -}}
  {{- end -}}
  {{- range $p := $.HeadersIn }}{{ $k := index $p 0 }}{{ $v := index $p 1 -}}
    {{- if or (IsCodeInjectionPhpV0 $k 0) (IsCodeInjectionPhpV0 $v 0) -}}
      {{- $.AddSignal "CODEINJECTION" "HEADERIN" (printf "%s:%s" $k $v) "CODEINJECTION" -}}
    {{- end -}}
  {{- end -}}
  {{- if IsCodeInjectionPhpV0 $.Path 0 }}{{ $.AddSignal "CODEINJECTION" "PATH" $.Path "CODEINJECTION" }}{{ end -}}
{{- end -}}
{{- $.SetResponse 200 -}}
{{- /* allow and deny lists */ -}}
{{- $v16 := and $c.SemVer ($c.SemVer.MinVersion 1 6 0) -}}
{{- if or ($c.WhiteListCIDR.Contains $.ClientIP) ($c.WhiteList.Match $.ClientIP $.Timestamp) ($c.WhiteListPath.MatchOne $.Path) -}}
  {{- if $v16 }}{{ $.SetAttr "list" "whitelist" }}{{ end -}}
{{- else if or ($c.BlackListCIDR.Contains $.ClientIP) ($c.BlackList.Match $.ClientIP $.Timestamp) -}}
  {{- if $v16 }}{{ $.SetAttr "list" "blacklist" }}{{ end -}}
  {{- with $c.BlockHTTPCode }}{{ $.SetResponse . }}{{ end -}}
{{- else if $c.BlockList.Match $.ClientIP $.Timestamp -}}
  {{- range $sig := $.Signals -}}
    {{- if $c.Blockable.MatchOne $sig.Type -}}
      {{- if $v16 }}{{ $.SetAttr "list" "flagged" }}{{ $.AddAttack $sig.Type }}{{ end -}}
      {{- with $c.EnabledState }}{{ if eq . 2 }}{{ with $c.BlockHTTPCode }}{{ $.SetResponse . }}{{ end }}{{ end }}{{ end -}}
    {{- end -}}
  {{- end -}}
{{- end -}}
)";

}  // namespace

// RuleTexts is filled by position, so the init text must stay ahead of the request text. In the
// latter the lists are tried in turn: an address on both the white and the black list keeps 200,
// though its signals stay recorded. A blacklisted address gets BlockHTTPCode whatever EnabledState
// is, or keeps 200 when no code is set. For an address on BlockList the code applies only if a
// signal's type is in Blockable and EnabledState is 2; with 3 the answer stays 200. The list
// attribute and AddAttack also need a SemVer that passes the 1.6.0 check, but the response code
// does not.
RuleTexts BuiltinRules() { return {kInit, kPre, ""}; }

// The request text here reads no $.Config field, so it depends on none of the switches, matchers
// or lists that BuiltinRules sets up. It adds no signal and tests no address, which leaves the
// answer at 200 even for a client that the blacklist branch of the full rules would give
// BlockHTTPCode. The 200 is set explicitly, as in the full rules, where it is the value that
// stands when no list branch replaces it.
RuleTexts BuiltinAnswerOnlyRules() { return {"", "{{ $.SetResponse 200 }}", ""}; }

}  // namespace vorsel::agent
