// Saving and loading a workspace of 50 sessions (40 instruments on 8 lines,
// 10 computed values) and 20 measurements of 4 graphs with a recorder each
// (80 recording files opened by each load).
//   tarvio_workspace_bench FOLDER [ROUNDS]
// Prints "save MEDIAN_MS MAX_MS", "load MEDIAN_MS MAX_MS" (wall time of
// one save, with the flush to the disk, and of one load) and "bytes N".
// The instruments answer from memory, so a load measures the file and the
// session list, not a line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "measure/Measurement.h"
#include "measure/Session.h"
#include "measure/Workspace.h"

namespace {

using namespace tarvio::measure;

// An instrument that answers at once.
class TMemoryLink : public TInstrumentLink {
 public:
  // Keeps the caller's parameters so that Params() hands each session back the port, rate and
  // address its workspace entry gave.
  explicit TMemoryLink(const TLinkParams& params) : params_(params) {}
  const TLinkParams& Params() const override { return params_; }
  bool Connected() const override { return true; }
  std::string Identity() const override { return "QX50  UNI20  V2.03"; }
  bool Identify() override { return true; }
  uint32_t LastSuccessTick() const override { return 0; }
  // Sets only the text and returns 0, so every read succeeds at once and a load never waits on a
  // line.
  int32_t ReadValue(const std::string&, TRawValue& out) override {
    out.text = "1.0";
    return 0;
  }
  // "1X" is among the names, so every graph value the workspace names can be found on any
  // instrument.
  std::vector<std::string> ValueNames() override { return {"1X", "1x", "2x", "3x"}; }
  void ForgetValueNames() override {}
  std::string LastError() const override { return ""; }

 private:
  TLinkParams params_;
};

// Given to SetConnector: every session, whatever its kind, gets a memory link, and the error text
// is never set.
std::unique_ptr<TInstrumentLink> Connect(const TLinkParams& p, TSessionKind, std::string&) {
  return std::make_unique<TMemoryLink>(p);
}

// The workspace file as a user's would be.
std::string Workspace() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TarvioConfig>\n  <Header DateTime=\"2026-01-02 3:04:05\"/>\n  <Sessions>\n";
  char line[512];
  // 40 instruments, five to a port: i / 5 picks ttyUSB0..7 (8 lines) and i % 5 + 1 gives device
  // IDs 1..5, so i = 13 is ttyUSB2, ID 4.
  for (int i = 0; i < 40; ++i) {
    std::snprintf(line, sizeof line,
                  "    <Session Name=\"Boiler %d outlet temperature\" Mode=\"1\" QXID=\"QX50  UNI20  V2.03\" "
                  "CommPort=\"/dev/ttyUSB%d\" BaudRate=\"38400\" DeviceMode=\"0\" DeviceID=\"%d\" QXCableVersion=\"1\"/>\n",
                  i, i / 5, i % 5 + 1);
    xml += line;
  }
  // The 10 computed sessions bring the total to the 50 that the check after each load expects.
  for (int i = 0; i < 10; ++i) {
    std::snprintf(line, sizeof line, "    <Session Name=\"difference %d\" Mode=\"3\" Expression=\"A0 - B1 * %d.5\"/>\n", i,
                  i);
    xml += line;
  }
  xml += "  </Sessions>\n  <Measurements>\n";
  // 20 measurements of 4 graphs each; the MSR name rec_m_g is unique per graph, which gives the 80
  // recording files.
  for (int m = 0; m < 20; ++m) {
    std::snprintf(line, sizeof line, "    <Measurement Name=\"line %d\" InternalName=\"line%d\" Title=\"Line %d\">\n", m,
                  m, m);
    xml += line;
    xml += "      <TitleFont Name=\"Times New Roman\" Size=\"16\" Color=\"0\" Style=\"B\"/>\n";
    // Each graph reads one of the 40 instruments, (m * 4 + g) % 40: m = 12, g = 3 gives 51 % 40 =
    // 11, "Boiler 11 outlet temperature".
    for (int g = 0; g < 4; ++g) {
      std::snprintf(line, sizeof line,
                    "      <Graph Name=\"graph %d\" ActualHeight=\"200\">\n"
                    "        <Value Name=\"\" MSR=\"rec_%d_%d\" Session=\"Boiler %d outlet temperature\" ValueID=\"1X\" "
                    "ReadInterval=\"1000\" MinValue=\"0\" MaxValue=\"100\" ColorIndex=\"%d\" IndicatorMode=\"1\"/>\n"
                    "      </Graph>\n",
                    g, m, g, (m * 4 + g) % 40, g);
      xml += line;
    }
    xml += "    </Measurement>\n";
  }
  xml += "  </Measurements>\n  <Windows>\n";
  // The window entries use the same "line N" names as the measurements above.
  for (int w = 0; w < 20; ++w) {
    std::snprintf(line, sizeof line,
                  "    <Measurement Name=\"line %d\" Left=\"%d\" Top=\"%d\" Width=\"640\" Height=\"480\" Span=\"3600\"/>\n",
                  w, w * 10, w * 10);
    xml += line;
  }
  xml += "    <ConnectionManager Left=\"0\" Top=\"0\" Width=\"300\" Height=\"400\"/>\n  </Windows>\n</TarvioConfig>\n";
  return xml;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy to sort; the median is element size / 2 (the upper middle one for an even count).
// The vector must not be empty, which the clamp on rounds ensures.
void Print(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%s %.3f %.3f\n", what, times[times.size() / 2], times.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // At least one counted round; a non-numeric argument makes atoi return 0, so it becomes 1.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  // Written once before the rounds, so every round loads the same bytes.
  if (FILE* f = std::fopen((folder + "/source.cfg").c_str(), "wb")) {
    const std::string xml = Workspace();
    std::fwrite(xml.data(), 1, xml.size(), f);
    std::fclose(f);
  }
  std::vector<double> loads, saves;
  TMsrEnvironment env;
  env.DataFolder = folder + "/";
  // Round 0 makes the recording files and is not counted.
  for (int i = 0; i <= rounds; ++i) {
    // Fresh managers and workspace each round, so a load never finds sessions or measurements left
    // by the round before.
    TSessionManager sessions;
    sessions.SetConnector(Connect);
    TMsrManager measurements(env, &sessions);
    TMeasurementsSection section(measurements);
    TWorkspace ws(sessions, folder);
    ws.SetMeasurements(&section);
    auto t0 = std::chrono::steady_clock::now();
    const auto result = ws.Load("source.cfg");
    auto t1 = std::chrono::steady_clock::now();
    // Round 0's load time is dropped and its save skipped.
    if (i == 0) continue;
    // A load that leaves errors or the wrong counts ends the run before any timing is printed.
    if (!result.complete() || sessions.CountSessions({TSessionKind::Online, TSessionKind::Computed}) != 50 ||
        measurements.Count() != 20) {
      std::fprintf(stderr, "the workspace did not load: %s\n", result.errors.empty() ? "" : result.errors[0].c_str());
      return 1;
    }
    loads.push_back(Ms(t1 - t0));
    t0 = std::chrono::steady_clock::now();
    if (!ws.Save("saved.cfg")) return 1;
    t1 = std::chrono::steady_clock::now();
    saves.push_back(Ms(t1 - t0));
  }
  Print("load", loads);
  Print("save", saves);
  // The size of the file the last round saved.
  FILE* f = std::fopen((folder + "/saved.cfg").c_str(), "rb");
  long bytes = 0;
  if (f) {
    std::fseek(f, 0, SEEK_END);
    bytes = std::ftell(f);
    std::fclose(f);
  }
  std::printf("bytes %ld\n", bytes);
  return 0;
}
