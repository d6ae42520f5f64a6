#include "http/head_scan.h"

#include <boost/beast/http/detail/rfc7230.hpp>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorsel::http::detail {
namespace {

bool IsToken(char c) { return boost::beast::http::detail::is_token_char(c) != 0; }

// Where a run of bytes of one kind ends: a target's at a byte up to the blank
// or DEL, a value's (and a reason's) at a control byte other than the tab or
// DEL. Sixteen bytes a step: targets and values are most of a head.
template <bool kTarget>
const char* RunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(kTarget ? 0x20 : 0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i tab = _mm_set1_epi8('\t');
  while (end - p >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_cmpeq_epi8(_mm_min_epu8(w, low), w);  // w <= low, unsigned
    if (!kTarget) stop = _mm_andnot_si128(_mm_cmpeq_epi8(w, tab), stop);
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(w, del));
    if (const int m = _mm_movemask_epi8(stop); m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0x7f || (kTarget ? c <= 0x20 : (c < 0x20 && c != '\t'))) return p;
  }
  return end;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "HTTP/1.0" or "HTTP/1.1" at p (eight bytes there): 10 or 11, else 0.
int Version(const char* p) {
  if (std::memcmp(p, "HTTP/1.", 7) != 0) return 0;
  return p[7] == '0' ? 10 : p[7] == '1' ? 11 : 0;
}

// A Content-Length the parser reads as one number that fits an int64.
bool PlainLength(std::string_view v) {
  if (v.empty() || v.size() > 18) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Calls fn with each token of a list with one comma (and blanks or tabs
// around it if any) between two; false where the list is not of that form.
template <class F>
bool PlainList(std::string_view v, F&& fn) {
  size_t i = 0;
  for (;;) {
    const size_t start = i;
    while (i < v.size() && IsToken(v[i])) i++;
    if (i == start) return false;
    fn(v.substr(start, i - start));
    while (i < v.size() && IsBlank(v[i])) i++;
    if (i == v.size()) return true;
    if (v[i++] != ',') return false;
    while (i < v.size() && IsBlank(v[i])) i++;
  }
}

bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

FramingHead::FramingHead(std::string_view line, bool codings) : codings_(codings) { Add(line); }

bool FramingHead::Add(std::string_view text) {
  if (at_ + text.size() > sizeof buf_) return false;
  std::memcpy(buf_ + at_, text.data(), text.size());
  at_ += text.size();
  return true;
}

bool FramingHead::Field(boost::beast::http::field f, std::string_view value) {
  using boost::beast::http::field;
  switch (f) {
    case field::content_length: {
      const bool ok = !sawLength_ && !sawCoding_ && PlainLength(value);
      sawLength_ = true;
      if (ok) {
        for (char c : value) length_ = length_ * 10 + static_cast<uint64_t>(c - '0');
      }
      return ok && Add("Content-Length:") && Add(value) && Add("\r\n");
    }
    case field::transfer_encoding: {
      const bool ok = codings_ && !sawLength_ && !sawCoding_ && PlainList(value, [](std::string_view) {});
      sawCoding_ = true;
      return ok && Add("Transfer-Encoding:") && Add(value) && Add("\r\n");
    }
    case field::connection:
    case field::proxy_connection:
      return PlainList(value, [this](std::string_view token) {
        if (EqualFold(token, "close")) close_ = true;
        if (EqualFold(token, "keep-alive")) keepAlive_ = true;
      });
    default:
      return true;
  }
}

const char* TargetEnd(const char* p, const char* end) { return RunEnd<true>(p, end); }

const char* ScanRequestLine(const char* p, const char* end, std::string_view& method, std::string_view& target,
                            int& version) {
  const char* m = p;
  while (p < end && IsToken(*p)) ++p;
  if (p == m || p == end || *p != ' ') return nullptr;
  method = std::string_view(m, static_cast<size_t>(p - m));
  const char* t = ++p;
  p = RunEnd<true>(p, end);
  if (p == t || p == end || *p != ' ') return nullptr;
  target = std::string_view(t, static_cast<size_t>(p - t));
  ++p;
  if (end - p < 10 || (version = Version(p)) == 0 || p[8] != '\r' || p[9] != '\n') return nullptr;
  return p + 10;
}

const char* ScanStatusLine(const char* p, const char* end, int& version, int& status, std::string_view& reason) {
  if (end - p < 13 || (version = Version(p)) == 0 || p[8] != ' ') return nullptr;
  p += 9;
  for (int i = 0; i < 3; i++) {
    if (p[i] < '0' || p[i] > '9') return nullptr;
  }
  if (p[3] != ' ') return nullptr;
  status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  const char* r = p + 4;
  p = RunEnd<false>(r, end);
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return nullptr;
  reason = std::string_view(r, static_cast<size_t>(p - r));
  return p + 2;
}

const char* ScanFieldLines(const char* p, const char* end, ScannedField* fields, size_t cap, size_t& count) {
  count = 0;
  for (;;) {
    if (end - p < 2) return nullptr;
    if (p[0] == '\r') return p[1] == '\n' ? p + 2 : nullptr;
    if (count == cap) return nullptr;
    const char* n = p;
    while (p < end && IsToken(*p)) ++p;
    if (p == n || p == end || *p != ':') return nullptr;
    const std::string_view name(n, static_cast<size_t>(p - n));
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    const char* v = p;
    p = RunEnd<false>(p, end);
    // The line's CR LF, and a first byte of the next line that does not fold it.
    if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || IsBlank(p[2])) return nullptr;
    const char* last = p;
    while (last != v && IsBlank(last[-1])) --last;
    fields[count++] = ScannedField{name, std::string_view(v, static_cast<size_t>(last - v))};
    p += 2;
  }
}

}  // namespace vorsel::http::detail
