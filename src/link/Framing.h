// How a command template travels: the plain framing ends the text with a
// CR; the MODBUS RTU tunnel wraps it in a frame with the station address,
// function 0x20, a length byte and a CRC-16. The transaction asks its
// backend what differs and does the rest (retries, status, validation)
// the same way for both, as a protocol library's backend table would.
#pragma once

#include <cstdint>
#include <string>

#include "link/ExchangeFlags.h"

namespace tarvio::link {

enum class TDeviceMode : uint8_t { Standard = 0, Modbus = 1 };

class TFraming {
 public:
  virtual ~TFraming() = default;

  // The text of a template as the instrument receives it.
  virtual std::string TextAsSent(const std::string& command, uint8_t address) const = 0;
  // The bytes on the wire; false for a template that cannot be framed.
  virtual bool BuildFrame(const std::string& command, uint8_t address, std::string& frame) const = 0;
  // What the channel is asked to read for a reply of expectedLength
  // (0 none, n bytes with the CR, -1 up to the CR), and with which flags.
  virtual int32_t ChannelExpected(int32_t expectedLength) const = 0;
  virtual TFlags ChannelFlags(const std::string& command, int32_t expectedLength, TFlags flags) const = 0;
  // Turns what the channel returned into the reply text. Returns the code
  // of a reply the transaction may retry (no answer, bad frame) and clears
  // channelCode for it; 0 when the reply text is ready for the checks.
  virtual int32_t TakeReply(int32_t& channelCode, std::string& reply, int32_t expectedLength) const = 0;
  // Whether the reply text is judged by its first character and length
  // here (the MODBUS channel judged the frame already).
  virtual bool ChecksReplyText() const = 0;
  // Whether the instrument keeps a running checksum of this traffic.
  virtual bool HasRunningChecksum() const = 0;
  // Retries of a failed transaction, and whether a retry at the turbo rate
  // switches the turbo off and on again first.
  virtual int Retries(bool turboOn) const = 0;
  virtual bool CyclesTurboOnRetry() const = 0;
  // The command as shown in an error message.
  virtual const std::string& Shown(const std::string& command, const std::string& frame) const = 0;
  // The framing of a device mode.
  static const TFraming& For(TDeviceMode mode);
};

}  // namespace tarvio::link
