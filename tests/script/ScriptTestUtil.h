// Runs a script or an expression and describes the outcome as one text:
// "i:3", "f:3.5", "s:ab", "b:True", "u:", "a:[1, 2]", or the error.
#pragma once

#include <string>

#include "core/Errors.h"
#include "script/Host.h"
#include "script/Program.h"

namespace tarvio::script::test {

inline std::string Describe(const TValue& v) {
  const char* k = "?";
  switch (v.Kind()) {
    case QXVT_UNASSIGNED: k = "u"; break;
    case QXVT_INTEGER: k = "i"; break;
    case QXVT_FLOAT: k = "f"; break;
    case QXVT_BOOLEAN: k = "b"; break;
    case QXVT_STRING: k = "s"; break;
    case QXVT_SPECIAL: k = "x"; break;
    case QXVT_OBJECT: k = "o"; break;
    case QXVT_ARRAY: k = "a"; break;
  }
  return std::string(k) + ":" + DisplayText(v);
}

// The message of a run-time error without its line suffix.
inline std::string WithoutSuffix(const std::string& msg) {
  const auto p = msg.find("\r\nChyba při");
  return p == std::string::npos ? msg : msg.substr(0, p);
}

// Loads a program whose one function Body holds the text, runs it and
// describes its result, or gives the error's message without its suffix.
inline std::string RunBody(TRunner& runner, const std::string& body) {
  try {
    runner.LoadText("Body(" + body + ")");
    return Describe(runner.Run());
  } catch (const core::EQXError& e) {
    return WithoutSuffix(e.what());
  }
}

}  // namespace tarvio::script::test
