/*
 * Parses protected headers and reads string members from them, turning bad input into error values
 * instead of exceptions.
 */
#include "crypto/json_text.h"

namespace vorsel::crypto::detail {

core::Result<nlohmann::json> ParseHeaderObject(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Tested before is_object, which a discarded value would fail too, with the wrong message.
  if (j.is_discarded()) return core::Err("protected header is not valid JSON");
  if (!j.is_object()) return core::Err("protected header is not a JSON object");
  return j;
}

core::Result<std::string> HeaderString(const nlohmann::json& header, const char* name) {
  auto it = header.find(name);
  if (it == header.end()) return std::string();
  // A null counts as present: {"kid":null} is an error, while {} gives an empty string.
  if (!it->is_string()) return core::Err(std::string("protected header member \"") + name + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace vorsel::crypto::detail
