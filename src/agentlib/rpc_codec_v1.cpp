/*
 * Reads the fixed front of a version 1 request and steps over the record of a call that cannot be
 * routed. ReadRequestHeader stops right before the record, so ReadRequestBody or SkipRequestBody
 * must run next to bring the reader to the following frame.
 */
#include "agentlib/rpc_codec_v1.h"

#include <string>

namespace vorsel::agentlib::rpc1 {
namespace {

std::unexpected<core::Error> Fail(std::string_view what, std::string_view cause) {
  std::string m(what);
  m += cause;
  return std::unexpected(core::Error(std::move(m)));
}

std::unexpected<core::Error> FailNum(std::string_view what, uint64_t n) {
  std::string m(what);
  m += std::to_string(n);
  return std::unexpected(core::Error(std::move(m)));
}

}  // namespace

core::Status ReadRequestHeader(msgp::Reader& r, RequestHeader& h, bool* incomplete) {
  // The header holds no record keys, so a short input here is always an
  // incomplete frame.
  auto cut = [incomplete](const msgp::Error& e) {
    if (incomplete != nullptr && e.Kind() == msgp::ErrorKind::kShortInput) *incomplete = true;
    return e.What();
  };
  // Cleared first because cut only sets it; a stale true would pass a malformed header off as a
  // short one.
  if (incomplete != nullptr) *incomplete = false;
  auto n = r.ReadArrayHeader();
  if (!n) return Fail("Failed ReadRequestHeader on initial array: ", cut(n.error()));
  // A wrong count is final: a leading 93 fails with "expected 4 got 3" and incomplete stays false.
  if (*n != 4) return FailNum("Failed ReadRequestHeader size wrong, expected 4 got ", *n);
  msgp::Reader::Nested in(r);
  auto type = r.ReadUint64();
  if (!type) return Fail("Failed ReadRequestHeader in mesage type: ", cut(type.error()));
  if (*type != 0) return FailNum("Failed ReadRequestHeader got invalid mesage type: ", *type);
  auto seq = r.ReadUint64();
  if (!seq) return Fail("Failed ReadRequestHeader in error type: ", cut(seq.error()));
  // Stored before the method is read, so a later failure leaves h partly filled.
  h.Seq = *seq;
  if (auto st = r.ReadString(h.Method); !st) return Fail("Failed ReadRequestHeader in method name: ", cut(st.error()));
  auto args = r.ReadArrayHeader();
  if (!args) return Fail("Failed ReadRequestBody got invalid args array: ", cut(args.error()));
  if (*args != 1) return FailNum("Failed ReadRequestBody expected arg array size of 1, got ", *args);
  return core::Ok();
}

core::Status SkipRequestBody(msgp::Reader& r) {
  msgp::Reader::Nested in(r);
  // The reader's text is passed on without a prefix, unlike the header errors.
  if (auto st = r.Skip(); !st) return std::unexpected(core::Error(st.error().What()));
  return core::Ok();
}

}  // namespace vorsel::agentlib::rpc1
