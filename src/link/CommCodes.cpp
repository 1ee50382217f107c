/*
 * Turns link result codes into texts by a linear search of kCodeTexts; unlisted codes get a
 * generic message carrying the decimal number.
 */
#include "link/CommCodes.h"

namespace tarvio::link {

const char* FindCodeText(int32_t code) {
  for (const auto& entry : kCodeTexts)
    if (ToInt(entry.code) == code) return entry.text;
  return nullptr;
}

std::string ErrorText(int32_t code) {
  if (const char* text = FindCodeText(code)) return text;
  return "Communication error (" + std::to_string(code) + ")";
}

}  // namespace tarvio::link
