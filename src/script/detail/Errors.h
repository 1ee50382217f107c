// Run-time errors inside the interpreter. They carry only the message; the
// program adds the line suffix of the statement that was running when it
// turns them into the error the host sees.
#pragma once

#include <string>

namespace tarvio::script::detail {

struct ERuntime {
  explicit ERuntime(std::string m, std::string after = {}) : message(std::move(m)), tail(std::move(after)) {}
  std::string message;  // goes before the line suffix
  std::string tail;     // goes after the line suffix
};

// Value and expression messages (exact texts, typos included).
inline constexpr const char* kMsgUnassigned = "Reading from unassigned variable '%s' is hazardous. Process stoped.";
inline constexpr const char* kMsgUnavailableItem = "Unavailable array item.";
inline constexpr const char* kMsgNegativeIndex = "Array index must be a non-negative integer (>= 0).";
inline constexpr const char* kMsgIndexOutOfRange = "The index is out of the array range.";
inline constexpr const char* kMsgIncompatible = "Incompatible operand type(s).";
inline constexpr const char* kMsgMustBeBoolean = "Expression must be boolean.";
inline constexpr const char* kMsgCannotEvaluate = "Expression cannot be evaluated.";
inline constexpr const char* kMsgInvalidAttribute = "Invalid value for attribute '%s'.";
inline constexpr const char* kMsgInvalidArgument = "Invalid argument value.";
inline constexpr const char* kMsgFunctionStackEmpty = "Function stack is empty";
// Faults the numeric library would raise, and the limits that keep a
// script from exhausting the machine.
inline constexpr const char* kMsgDivisionByZero = "Division by zero";
inline constexpr const char* kMsgIntegerOverflow = "Integer overflow";
inline constexpr const char* kMsgInvalidFloat = "Invalid floating point operation";
inline constexpr const char* kMsgFloatOverflow = "Floating point overflow";
inline constexpr const char* kMsgArrayTooLarge = "The array is too large.";
inline constexpr const char* kMsgArrayTooDeep = "Arrays are nested too deeply.";
inline constexpr const char* kMsgTextTooLong = "The text is too long.";
inline constexpr const char* kMsgRecursionTooDeep = "User functions are nested too deeply.";

// Replaces the first "%s" of a message text by the argument (the text is
// never used as a format string).
inline std::string FormatMsg(std::string text, const std::string& arg) {
  const auto p = text.find("%s");
  if (p != std::string::npos) text.replace(p, 2, arg);
  return text;
}

}  // namespace tarvio::script::detail
