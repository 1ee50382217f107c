// The program's exception types.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarvio::core {

// An error with a level (1 communication, 2 script), an error code and the
// connection it happened on (opaque here; the link layer knows the type).
class EQXError : public std::runtime_error {
 public:
  explicit EQXError(const std::string& message, int level = 0, int32_t errorCode = 0,
                    const void* connection = nullptr)
      : std::runtime_error(message), level_(level), errorCode_(errorCode), connection_(connection) {}
  int Level() const { return level_; }
  int32_t ErrorCode() const { return errorCode_; }
  const void* Connection() const { return connection_; }

 private:
  int level_;
  int32_t errorCode_;
  const void* connection_;
};

// Abandons the current user operation without a message; the global handler
// neither logs nor shows it.
class ESilentAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "operation abandoned"; }
};

}  // namespace tarvio::core
