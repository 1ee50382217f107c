// The clock, the computer's name, values shared by the programs of the
// process, and the host's window.
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "core/AppInfo.h"
#include "core/DayTime.h"
#include "script/statements/Statements.h"

namespace tarvio::script::statements {

namespace {

// These are the keys passed to App().TextOr for the default patterns of GETSYSDATESTR and
// GETSYSTIMESTR. When the application has no text for a key, the built-in pattern after it
// applies.
constexpr uint32_t kTextDateFormat = 0x1020004;
constexpr uint32_t kTextTimeFormat = 0x1020007;

// Appends v and puts a leading zero before values below 10, so 7 gives "07" and 12 gives "12".
// Values of 100 or more keep all their digits.
void Two(std::string& out, int v) {
  if (v < 10) out += '0';
  out += std::to_string(v);
}

// Counts how many characters from i on equal c once ORed with 0x20, which folds ASCII letters to
// lower case. With 'y', "YYyy" at 0 gives 4. c must already be lower case.
size_t Run(const std::string& s, size_t i, char c) {
  size_t n = 0;
  while (i + n < s.size() && (s[i + n] | 0x20) == c) ++n;
  return n;
}

// Floors the day count so the pattern sees the start of today. Argument 0 overrides the
// application's default pattern.
void SysDate(TCall& call) {
  const std::string fmt = call.Str(0, "Format", core::App().TextOr(kTextDateFormat, "dd.mm.yyyy"));
  call.Result() = TValue::Str(FormatDayPattern(fmt, std::floor(core::NowDays())));
}

// Passes only the fraction of the day, so date fields in the pattern show whatever date a day
// count of zero splits into, not today's.
void SysTime(TCall& call) {
  const std::string fmt = call.Str(0, "Format", core::App().TextOr(kTextTimeFormat, "hh:nn:ss"));
  const double now = core::NowDays();
  call.Result() = TValue::Str(FormatDayPattern(fmt, now - std::floor(now)));
}

// The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
// terminated even when truncated. A failure gives an empty name, and the result is cut to 63
// characters.
void ComputerName(TCall& call) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
  std::string s(name);
  if (s.size() > 63) s.resize(63);
  call.Result() = TValue::Str(std::move(s));
}

// The values shared by every program of the process; programs on the
// measurement thread and on the user-interface thread may both use them.
std::mutex& SharedLock() {
  // Function-local statics are built on first use in a thread-safe way, so no cross-file
  // initialisation order matters.
  static std::mutex m;
  return m;
}
std::vector<TValue>& SharedValues() {
  static std::vector<TValue> v;
  return v;
}

// Stores a value and answers its index. An index below 0 or past the end appends, so -1 on an
// empty list gives 0 and 5 on a list of two gives 2. Any other index overwrites in place. A
// missing value stores an empty string.
void SaveShared(TCall& call) {
  TValue value = call.HasArg(0) ? call.Any(0) : TValue::Str("");
  const int32_t index = call.Int(1, "Index", -1);
  std::lock_guard<std::mutex> lock(SharedLock());
  auto& values = SharedValues();
  int32_t used = index;
  if (index < 0 || size_t(index) >= values.size()) {
    values.push_back(std::move(value));
    used = int32_t(values.size() - 1);
  } else {
    values[size_t(index)] = std::move(value);
  }
  call.Result().SetInt(used);
}

// An index out of range clears the result instead of failing. The copy is taken under the lock, so
// a concurrent append cannot reallocate the vector during the read.
void LoadShared(TCall& call) {
  const int32_t index = call.Int(0, "Index", -1);
  std::lock_guard<std::mutex> lock(SharedLock());
  const auto& values = SharedValues();
  if (index < 0 || size_t(index) >= values.size()) call.Result().Clear();
  else call.Result() = values[size_t(index)];
}

// Without a front end that has a window, the statement does nothing and answers "". Otherwise it
// answers the four numbers as passed, joined by ';', for example "10;20;800;600".
void SetWindow(TCall& call) {
  IScriptFront* front = call.Context().front;
  if (!front || !front->HasWindow()) {
    call.Result() = TValue::Str("");
    return;
  }
  int left = call.Int(0, "Left", 0), top = call.Int(1, "Top", 0);
  int width = call.Int(2, "Width", 0), height = call.Int(3, "Height", 0);
  front->SetWindow(left, top, width, height);
  call.Result() = TValue::Str(std::to_string(left) + ";" + std::to_string(top) + ";" + std::to_string(width) + ";" +
                              std::to_string(height));
}

const TStatementReg kRows[] = {
    {"GETSYSDATESTR", SysDate},   {"GETSYSTIMESTR", SysTime},     {"GETCOMPUTERNAME", ComputerName},
    {"SAVESHAREDVAR", SaveShared}, {"LOADSHAREDVAR", LoadShared}, {"SETWINDOW", SetWindow},
};

}  // namespace

// Scans the pattern once. Quoted text is copied without its quotes up to the matching quote, or to
// the end when unclosed. A run of one letter is a field whose length picks its form, and anything
// else is copied as is. For example, "dd.mm" with Day 5 and Month 3 gives "05.03".
std::string FormatDayPattern(const std::string& p, double days) {
  const core::TDayTime t = core::SplitDayCount(days);
  std::string out;
  bool afterHour = false;  // "m" after "h" means minutes
  for (size_t i = 0; i < p.size();) {
    const char c = char(p[i] | 0x20);
    if (p[i] == '"' || p[i] == '\'') {
      const size_t end = p.find(p[i], i + 1);
      out += p.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? p.size() : end + 1;
      continue;
    }
    // Only letters form runs, and n is 0 for any other character, which then falls to default as a
    // single character.
    const size_t n = (c >= 'a' && c <= 'z') ? Run(p, i, c) : 0;
    switch (n ? c : 0) {
      case 'y':
        // A run of four or more y's prints the full year. One to three y's print its last two
        // digits.
        if (n >= 4) out += std::to_string(t.Year);
        else Two(out, t.Year % 100);
        break;
      // Only an m or an h changes afterHour. In "hh:mm" the ':' between them leaves it set, so m
      // prints minutes, and a later m prints the month again.
      case 'm':
        if (afterHour) Two(out, t.Minute);
        else if (n >= 2) Two(out, t.Month);
        else out += std::to_string(t.Month);
        afterHour = false;
        break;
      case 'd':
        if (n >= 2) Two(out, t.Day);
        else out += std::to_string(t.Day);
        break;
      case 'h':
        if (n >= 2) Two(out, t.Hour);
        else out += std::to_string(t.Hour);
        afterHour = true;
        break;
      case 'n':
        if (n >= 2) Two(out, t.Minute);
        else out += std::to_string(t.Minute);
        break;
      case 's':
        if (n >= 2) Two(out, t.Second);
        else out += std::to_string(t.Second);
        break;
      // A run of three or more z's pads the milliseconds to three digits (7 gives "007"). One or
      // two z's print them unpadded.
      case 'z': {
        char ms[8];
        std::snprintf(ms, sizeof ms, "%03d", t.Millisecond);
        out += n >= 3 ? ms : std::to_string(t.Millisecond);
        break;
      }
      // Copies unknown letter runs and other characters verbatim. It advances here and skips the
      // shared i += n below, which would not move for n = 0.
      default:
        out.append(p, i, n ? n : 1);
        i += n ? n : 1;
        continue;
    }
    i += n;
  }
  return out;
}

void RegisterSystem(THost& host) { host.Register(kRows); }

}  // namespace tarvio::script::statements
