// A stand-in for linux-gpib's libgpib.so.0 with the simulated bench on
// board 0: the NI-488.2 routines and status variables the program loads,
// with linux-gpib's C signatures. Built as libgpib.so.0 for the tests and
// benchmarks (TARVIO_LIBGPIB points the program to it); never installed.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "sim/gpib/Bench.h"

namespace {

using Addr4882_t = unsigned short;
// The padList given to FindLstn must end with this value, and resultList is ended with it when
// there is room.
constexpr Addr4882_t kNoAddr = 0xFFFF;
constexpr int kErr = 0x8000, kEnd = 0x2000, kCmpl = 0x100;
constexpr int kEDVR = 0, kENOL = 2, kEARG = 4, kEABO = 6;
// With this termination no byte ends a Receive; otherwise the read stops after the byte equal to
// termination.
constexpr int kStopEnd = 0x100;

// Function-local statics are built on first use, so the bench exists, at the default addresses,
// once any routine runs.
tarvio::sim::gpib::TBench& Bench() {
  static tarvio::sim::gpib::TBench bench;
  return bench;
}

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}

// What an instrument has said and the bus has not yet delivered.
std::map<int, std::string>& Pending() {
  static std::map<int, std::string> pending;
  return pending;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) volatile int ibsta = 0;
__attribute__((visibility("default"))) volatile int iberr = 0;
__attribute__((visibility("default"))) volatile int ibcnt = 0;
__attribute__((visibility("default"))) volatile long ibcntl = 0;

// Every routine ends here, so the four variables describe the last call; ibcnt is ibcntl cut to
// int.
static void Status(int status, int error, long count) {
  ibsta = status;
  iberr = error;
  ibcnt = int(count);
  ibcntl = count;
}

// Only board 0 exists; any other board gets an error with kEDVR.
static bool Board(int board) {
  if (board == 0) return true;
  Status(kErr | kCmpl, kEDVR, 0);
  return false;
}

__attribute__((visibility("default"))) void SendIFC(int board) {
  if (Board(board)) Status(kCmpl, 0, 0);
}

__attribute__((visibility("default"))) void SendLLO(int board) {
  if (Board(board)) Status(kCmpl, 0, 0);
}

__attribute__((visibility("default"))) void FindLstn(int board, const Addr4882_t padList[], Addr4882_t resultList[],
                                                     int maxNumResults) {
  if (!Board(board)) return;
  int n = 0;
  for (int i = 0; padList[i] != kNoAddr; ++i)
    if (Bench().Has(padList[i] & 0xFF) && n < maxNumResults) resultList[n++] = padList[i];
  if (n < maxNumResults) resultList[n] = kNoAddr;
  Status(kCmpl, 0, n);
}

__attribute__((visibility("default"))) void Send(int board, Addr4882_t address, const void* buffer, long count,
                                                 int /*eotMode*/) {
  if (!Board(board)) return;
  const int pad = address & 0xFF;
  // Primary addresses run 0..30, so a larger one is an argument error before the bench is asked.
  if (pad > 30 || count < 0) return Status(kErr | kCmpl, kEARG, 0);
  std::string text(static_cast<const char*>(buffer), size_t(count));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.find('?') != std::string::npos) {  // a new query: the rest of an unread answer goes too
    std::lock_guard lock(Mutex());
    // This mirrors the bench clearing its queue on a query, so the next Receive reads this query's
    // answer.
    Pending()[pad].clear();
  }
  if (!Bench().Write(pad, text)) return Status(kErr | kCmpl, kENOL, 0);
  Status(kCmpl | kEnd, 0, count);
}

__attribute__((visibility("default"))) void DevClear(int board, Addr4882_t address) {
  if (!Board(board)) return;
  const int pad = address & 0xFF;
  if (!Bench().Has(pad)) return Status(kErr | kCmpl, kENOL, 0);
  Bench().Clear(pad);
  std::lock_guard lock(Mutex());
  Pending()[pad].clear();
  Status(kCmpl, 0, 0);
}

__attribute__((visibility("default"))) void ReadStatusByte(int board, Addr4882_t address, short* result) {
  if (!Board(board)) return;
  const int pad = address & 0xFF;
  if (!Bench().Has(pad) || !result) return Status(kErr | kCmpl, kENOL, 0);
  std::lock_guard lock(Mutex());
  *result = short(Bench().StatusByte(pad) | (Pending()[pad].empty() ? 0 : 0x10));
  Status(kCmpl, 0, 0);
}

__attribute__((visibility("default"))) void Receive(int board, Addr4882_t address, void* buffer, long count,
                                                    int termination) {
  if (!Board(board)) return;
  const int pad = address & 0xFF;
  if (pad > 30 || count < 0) return Status(kErr | kCmpl, kEARG, 0);
  if (!Bench().Has(pad)) return Status(kErr | kCmpl, kENOL, 0);
  std::lock_guard lock(Mutex());
  std::string& pending = Pending()[pad];
  if (pending.empty()) pending = Bench().Read(pad);
  if (pending.empty()) return Status(kErr | kCmpl, kEABO, 0);  // the device said nothing: timeout
  long n = 0;
  char* out = static_cast<char*>(buffer);
  while (n < count && !pending.empty()) {
    const char c = pending.front();
    pending.erase(0, 1);
    out[n++] = c;
    // With pending "1.0\n", a count of 8 and termination '\n', all four bytes are copied and the
    // read stops after the '\n'; with a count of 2, only "1." goes and "0\n" waits for the next
    // call.
    if (termination != kStopEnd && c == char(termination)) break;
  }
  // The end bit is set only when the whole answer has been delivered.
  Status(kCmpl | (pending.empty() ? kEnd : 0), 0, n);
}

}  // extern "C"
