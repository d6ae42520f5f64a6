// Peer program for the rules-package interop tests: exposes the key pair, the
// rules package and the JWS envelope over files and pipes.
//
//   rules_package_tool derive ID SECRET              keys as hex: "upload HEX\ndownload HEX\n"
//   rules_package_tool unpack ID SECRET [--inflated] stdin package; stdout the record
//                                                    re-encoded (or the inflated bytes);
//                                                    stderr "kid=..." of the key request
//   rules_package_tool pack ID SECRET KID VERSION    stdin a WAFRules MessagePack map; stdout the package
//   rules_package_tool jws-sign KEYHEX HEADERJSON    stdin payload; stdout the compact JWS
//   rules_package_tool jws-verify KEYHEX             stdin compact JWS; stdout payload, stderr header
//
// Failures print the error text on stderr and exit with status 1; bad usage
// exits with status 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/hex.h"
#include "crypto/jws.h"
#include "scriptengine/site_keys.h"
#include "scriptengine/waf_rules.h"

namespace {

using vorsel::scriptengine::AgentSiteKeyPair;
using vorsel::scriptengine::GetKeyFn;
using vorsel::scriptengine::KeyHeaders;
using vorsel::scriptengine::WAFRules;

std::string ReadStdin() {
  std::string data;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  return data;
}

void WriteStdout(std::string_view data) {
  std::fwrite(data.data(), 1, data.size(), stdout);
  std::fflush(stdout);
}

int Fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

int Usage() {
  std::fputs("usage: rules_package_tool derive|unpack|pack|jws-sign|jws-verify ...\n", stderr);
  return 2;
}

std::string Hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view cmd = argv[1];

  if (cmd == "derive" || cmd == "unpack" || cmd == "pack") {
    if (argc < 4) return Usage();
    auto pair = vorsel::scriptengine::NewAgentSiteKeyPair(argv[2], argv[3]);
    if (!pair) return Fail(pair.error().What());
    if (cmd == "derive") {
      WriteStdout("upload " + Hex(pair->UploadSigningKey()) + "\ndownload " + Hex(pair->DownloadEncryptionKey()) +
                  "\n");
      return 0;
    }
    GetKeyFn keyFn = pair->DownloadEncryptionKeyFn();
    if (cmd == "unpack") {
      bool inflatedOut = argc > 4 && std::string_view(argv[4]) == "--inflated";
      std::string kidSeen;
      GetKeyFn recording = [&](const KeyHeaders& h) {
        auto it = h.find("kid");
        kidSeen = it == h.end() ? "<none>" : it->second;
        return keyFn(h);
      };
      WAFRules rules;
      auto inflated = rules.Unpack(ReadStdin(), recording);
      std::fprintf(stderr, "kid=%s\n", kidSeen.c_str());
      if (!inflated) return Fail(inflated.error().What());
      if (inflatedOut) {
        WriteStdout(*inflated);
        return 0;
      }
      std::string out;
      if (auto st = rules.MarshalMsg(out); !st) return Fail(st.error().What());
      WriteStdout(out);
      return 0;
    }
    if (argc < 6) return Usage();
    std::int64_t version = 0;
    try {
      version = std::stoll(argv[5]);
    } catch (...) {
      return Usage();
    }
    WAFRules rules;
    std::string in = ReadStdin();
    if (auto rest = rules.UnmarshalMsg(in); !rest) return Fail(rest.error().What());
    auto package = rules.Pack(argv[4], version, keyFn);
    if (!package) return Fail(package.error().What());
    WriteStdout(*package);
    return 0;
  }

  if (cmd == "jws-sign" || cmd == "jws-verify") {
    if (argc < 3) return Usage();
    std::optional<std::string> hexKey = vorsel::crypto::HexDecode(argv[2]);
    if (!hexKey) return Usage();
    const std::string& key = *hexKey;
    if (cmd == "jws-sign") {
      if (argc < 4) return Usage();
      WriteStdout(vorsel::crypto::SignJwsCompactHS256(argv[3], ReadStdin(), key));
      return 0;
    }
    auto v = vorsel::crypto::VerifyJwsCompactHS256(ReadStdin(), key);
    if (!v) return Fail(v.error().What());
    std::fprintf(stderr, "%s\n", v->header.c_str());
    WriteStdout(v->payload);
    return 0;
  }
  return Usage();
}
