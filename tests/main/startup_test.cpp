#include "main/startup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorsel::agentmain {
namespace {

TEST(MaskedArgs, KeysNeverReachTheMetadata) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"/usr/sbin/vorsel-agent"}, "/usr/sbin/vorsel-agent "},
           {{"agent", "-secretaccesskey", "S3CRET", "-max-procs=2"}, "agent -secretaccesskey=redacted -max-procs=2 "},
           {{"agent", "--secretaccesskey=S3CRET"}, "agent -secretaccesskey=redacted "},
           {{"agent", "-accesskeyid", "AKID", "-x"}, "agent -accesskeyid=redacted -x "},
           {{"agent", "--accesskeyid=AKID"}, "agent -accesskeyid=redacted "},
           // The secret is tested first, so an argument naming both masks as the secret.
           {{"agent", "-accesskeyid-secretaccesskey=x"}, "agent -secretaccesskey=redacted "},
           // A text that merely contains the option is masked too, with the argument after it.
           {{"agent", "/tmp/-accesskeyid/dir", "next", "last"}, "agent -accesskeyid=redacted last "},
           // A masked option at the end leaves nothing to drop.
           {{"agent", "-secretaccesskey"}, "agent -secretaccesskey=redacted "},
       }) {
    EXPECT_EQ(MaskedArgs(c.args), c.want);
  }
}

}  // namespace
}  // namespace vorsel::agentmain
