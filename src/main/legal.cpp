#include "main/legal.h"

#include "core/sprintf.h"

namespace vorsel::agentmain {
namespace {

// Rows are filled by position and all fields have the same type, so two swapped values still
// compile and appear under the wrong label. No field may be null, since GetLegal appends them
// without a test.
struct Library {
  const char* path;     // where its source lives
  const char* rev;      // the Debian 12 package revision the agent links
  const char* date;     // the date of that package revision
  const char* license;  // short licence identifier
  const char* link;     // the licence text
};

// The libraries linked into vorsel-agent (see DESIGN.md's dependency table),
// as the Debian packages that scripts/install-deps.sh installs.
constexpr Library kLibraries[] = {
    {"github.com/boostorg/boost", "1.81.0-5+deb12u1", "Sun Jun 11 19:35:53 2023 +0200", "BSL-1.0",
     "https://www.boost.org/LICENSE_1_0.txt"},
    {"github.com/curl/curl", "7.88.1-10+deb12u15", "Fri May 8 07:16:21 2026 -0700", "curl",
     "https://github.com/curl/curl/blob/master/COPYING"},
    {"github.com/google/re2", "20220601+dfsg-1+b1", "Wed Jun 1 19:59:28 2022 +0100", "BSD-3-Clause",
     "https://github.com/google/re2/blob/main/LICENSE"},
    {"github.com/google/snappy", "1.1.9-3", "Thu Feb 16 20:31:32 2023 +0100", "BSD-3-Clause",
     "https://github.com/google/snappy/blob/main/COPYING"},
    {"github.com/gperftools/gperftools", "2.10-1", "Wed Jun 1 21:09:09 2022 +0200", "BSD-3-Clause",
     "https://github.com/gperftools/gperftools/blob/master/COPYING"},
    {"github.com/madler/zlib", "1:1.2.13.dfsg-1", "Sat Nov 5 12:24:46 2022 +0000", "Zlib",
     "https://github.com/madler/zlib/blob/master/LICENSE"},
    {"github.com/marzer/tomlplusplus", "3.3.0+ds-1", "Sat Feb 4 02:34:33 2023 +0100", "MIT",
     "https://github.com/marzer/tomlplusplus/blob/master/LICENSE"},
    {"github.com/nghttp2/nghttp2", "1.52.0-1+deb12u3", "Wed Apr 15 16:23:22 2026 +0200", "MIT",
     "https://github.com/nghttp2/nghttp2/blob/master/COPYING"},
    {"github.com/nlohmann/json", "3.11.2-2", "Mon Aug 15 17:20:13 2022 +0200", "MIT",
     "https://github.com/nlohmann/json/blob/develop/LICENSE.MIT"},
    {"github.com/openssl/openssl", "3.0.19-1~deb12u2", "Fri Apr 3 14:29:32 2026 +0200", "Apache-2.0",
     "https://github.com/openssl/openssl/blob/master/LICENSE.txt"},
    {"github.com/unicode-org/icu", "72.1-3+deb12u1", "Sun Jun 22 22:47:48 2025 +0300", "Unicode-DFS-2016",
     "https://github.com/unicode-org/icu/blob/main/LICENSE"},
};

#if defined(__clang__)
// Clang defines __GNUC__ too, so it has to be tested first; in the other order a clang build would
// name itself gcc. The version macros are string literals, which the compiler joins to the prefix.
constexpr const char* kRuntime = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kRuntime = "gcc " __VERSION__;
#else
constexpr const char* kRuntime = "unknown";
#endif

}  // namespace

std::string GetLegal() {
  std::string out = "\n";
  out += "Copyright (c) Quarnel Labs, Inc. All rights reserved.\n";
  out += "This software is confidential and proprietary to Quarnel Labs, Inc.\n";
  out += "\nBill of Materials:\n";
  out += core::Sprintf("\nRuntime: %s\n", kRuntime);
  // Blocks follow the order of the table, so a further library needs only a row there.
  for (const Library& l : kLibraries) {
    out += "\n";
    out += l.path;
    out += "\n";
    // Labels are padded to eight characters to keep the colons in one column; a longer label means
    // widening all four.
    out += core::Sprintf("   Rev     : %s\n", l.rev);
    out += core::Sprintf("   Date    : %s\n", l.date);
    out += core::Sprintf("   License : %s\n", l.license);
    out += core::Sprintf("   Link    : %s\n", l.link);
  }
  out += "\n";
  return out;
}

}  // namespace vorsel::agentmain
