#include "agentlib/rpc_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace vorsel::agentlib {
namespace {

using namespace std::string_literals;

TEST(RpcFrame, ItemBytesNeeded) {
  struct Case {
    std::string bytes;
    uint64_t want;
  } cases[] = {
      // Whole items: their own size, whatever follows.
      {"\x05"s, 1},
      {"\xc0\x01\x02"s, 1},
      {"\xa3"
       "abc"
       "\x01"s,
       4},
      {"\x92\x01\xa1x"s, 4},
      {"\x82\xa1k\x01\xa1l\x92\xc3\xc2"s, 9},
      {"\xcf\x00\x00\x00\x00\x00\x00\x00\x01"s, 9},
      {"\xd7\x01"
       "12345678"s,
       10},  // fixext 8
      {"\xc7\x02\x05"
       "ab"s,
       5},                            // ext 8
      {"\xdc\x00\x02\x01\x02"s, 5},   // array 16
      {"\xde\x00\x01\xa1k\xc0"s, 6},  // map 16
      {"\xc1"s, 0},                   // not MessagePack: for its reader to refuse
      // Cut short: no fewer bytes can complete them.
      {""s, 1},
      {"\xa3"
       "ab"s,
       4},
      {"\x93\x01"s, 4},   // three items of a byte at least
      {"\x82\xa1k"s, 6},  // the key's value and a pair to come
      {"\xcd\x01"s, 3},
      {"\xdb"s, 5},  // str 32: its length not here yet
      {"\xdb\x00\x00\x00\x10"
       "ab"s,
       21},
      {"\xdb\xff\xff\xff\xff"s, 5 + 0xffffffffull},   // past any frame
      {"\xdd\xff\xff\xff\xff"s, 5 + 0xffffffffull},   // so many items, a byte each
      {"\xdf\x80\x00\x00\x00"s, 5 + 0x100000000ull},  // pairs: twice the count
      {"\x91\x91\xc6\x00\x01\x00\x00"s, 7 + 65536},   // nested: the bin inside decides
      {"\x94\x00\x01\xaeRPC.PreRequest\x91\x81\xa3URI\xdb\x7f\xff\xff\xff"s, 29 + 0x7fffffffull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ItemBytesNeeded(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(ItemBytesNeeded(c.bytes) > c.bytes.size(), c.want > c.bytes.size());
  }
  // Deep nesting is walked without recursion.
  std::string deep(1 << 20, '\x91');
  EXPECT_EQ(ItemBytesNeeded(deep), deep.size() + 1);
  deep += '\xc0';
  EXPECT_EQ(ItemBytesNeeded(deep), deep.size());
}

}  // namespace
}  // namespace vorsel::agentlib
