// Percent-decoding ("%41" -> "A") shared by the URL parser and the request
// decoders.
//
// PercentDecode writes the decoded bytes of in to out, which may be in.data()
// itself (decoding never lengthens, so it works in place). An escape that is
// not "%" followed by two hexadecimal digits is copied as it is, and the offset
// of the first one is reported in badAt (npos when every escape was good), so
// a strict caller refuses it and a lenient one carries on. With plusAsSpace,
// "+" decodes to a space (form and query encoding).
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorsel::core {

// Returns the number of bytes written to out.
size_t PercentDecode(std::string_view in, char* out, bool plusAsSpace, size_t* badAt = nullptr);

// The decoded text of in, leniently (bad escapes kept as written).
std::string PercentDecoded(std::string_view in, bool plusAsSpace);

}  // namespace vorsel::core
