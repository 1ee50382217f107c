// What a GPIB device-connector service sends: the input is the stream of
// one connection (greeting and replies, framed by empty lines), read
// message by message through the client's framing, each taken as a reply:
// its lines, its "Status" and its decoded "Data".
#include <sys/socket.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "core/Errors.h"
#include "devices/GpibConnector.h"
#include "devices/GpibForm.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvio::devices;
  tarvio::fuzz::TMemoryBudget budget(tarvio::fuzz::kDefaultBudget);
  if (size > 64 * 1024) return 0;  // within one socket buffer
  const std::string text = tarvio::fuzz::Text(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const ssize_t written = ::write(fds[1], text.data(), text.size());
  ::close(fds[1]);
  if (written == ssize_t(text.size())) {
    std::string message;
    for (int i = 0; i < 64 && ReceiveConnectorMessage(fds[0], 0, message) == 0; ++i) {
      std::string status;
      ConnectorValue(message, "Status", status);
      try {
        ConnectorReplyData(message);
      } catch (const tarvio::core::EQXError&) {
      }
    }
  }
  ::close(fds[0]);
  try {
    FormDecode(text);
  } catch (const tarvio::core::EQXError&) {
  }
  return 0;
}
