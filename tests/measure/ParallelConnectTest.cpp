// A loaded session list with parallel connecting: the instruments of
// different ports are connected side by side, those of one port one after
// the other, and the list comes out as the file has it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "FakeLink.h"
#include "measure/Session.h"

namespace tarvio::test {
namespace {

using namespace tarvio::measure;

TEST(ParallelConnectTest, PortsConnectSideBySideAndTheListKeepsItsOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0, most = 0, sameLineOverlaps = 0;
  std::map<std::string, int> perPort;
  TSessionManager m;
  m.SetParallelConnect(true);
  m.SetConnector([&](const TLinkParams& p, TSessionKind, std::string& error) -> std::unique_ptr<TInstrumentLink> {
    std::unique_lock lock(mutex);
    ++active;
    most = std::max(most, active);
    if (++perPort[p.port] > 1) ++sameLineOverlaps;
    changed.notify_all();
    // Meets the connection of another port, if one runs meanwhile.
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return most >= 2; });
    --active;
    --perPort[p.port];
    if (p.port == "/dev/gone") {
      error = "no answer";
      return nullptr;
    }
    return std::make_unique<TFakeLink>(p);
  });
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<Sessions>
    <Session Name="a1" Mode="1" Operand="A" QXID="QX FAKE 0001" CommPort="/dev/p1" BaudRate="9600" DeviceID="1"/>
    <Session Name="b" Mode="1" Operand="B" QXID="QX FAKE 0001" CommPort="/dev/p2" BaudRate="9600"/>
    <Session Name="gone" Mode="1" Operand="G" QXID="QX FAKE 0001" CommPort="/dev/gone" BaudRate="9600"/>
    <Session Name="bad" Mode="9"/>
    <Session Name="a2" Mode="1" Operand="C" QXID="QX FAKE 0001" CommPort="/dev/p1" BaudRate="9600" DeviceID="2"/>
    <Session Name="sum" Mode="3" Operand="D" Expression="A0 + B0"/>
  </Sessions>)"));
  std::vector<std::string> errors;
  EXPECT_EQ(m.ConfigureSessions(doc.document_element(), errors), 4);
  EXPECT_GE(most, 2);
  EXPECT_EQ(sameLineOverlaps, 0);
  std::vector<std::string> names;
  for (auto* s : m.ListSessions({TSessionKind::Online, TSessionKind::Computed})) names.push_back(s->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "b", "a2", "sum"}));
  // The problems in the order of the nodes: the unreachable one, then the
  // wrong node.
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "The instrument of a session could not be connected");
  EXPECT_NE(errors.back().find("invalid Mode (session \"bad\")"), std::string::npos);
}

}  // namespace
}  // namespace tarvio::test
