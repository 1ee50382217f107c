/*
 * Checks the two non-interactive user interfaces and the failure path. The headless interface
 * answers No, or Cancel when there is no No button. The scripted one plays back queued answers and
 * then answers the same way. Its wait window reports a stop only when the window allows one.
 * FailWith logs and shows its message and throws only when asked to abort.
 */
#include <gtest/gtest.h>

#include "core/Errors.h"
#include "core/Log.h"
#include "core/UserInterface.h"

using namespace tarvio::core;

TEST(UserInterface, QuestionsDefaultToNo) {
  THeadlessUI headless;
  EXPECT_EQ(headless.AskQuestion("Store?", TButtons::YesNo), TAnswer::No);
  EXPECT_EQ(headless.AskQuestion("Store?", TButtons::YesNoCancel), TAnswer::No);
  EXPECT_EQ(headless.AskQuestion("Go on?", TButtons::OkCancel), TAnswer::Cancel);
  TScriptedUI scripted;
  scripted.QueueAnswer(TAnswer::Yes);
  EXPECT_EQ(scripted.AskQuestion("a", TButtons::YesNo), TAnswer::Yes);
  EXPECT_EQ(scripted.AskQuestion("b", TButtons::YesNo), TAnswer::No);
}

TEST(UserInterface, WaitWindowStopsOnlyWhenAllowed) {
  TScriptedUI ui;
  EXPECT_TRUE(ui.SetWaitPosition(5));  // no window: go on
  ui.StopAtPosition(3);
  ui.ShowWait("Reading", 10, true);
  EXPECT_TRUE(ui.SetWaitPosition(2));
  EXPECT_FALSE(ui.SetWaitPosition(3));
  ui.HideWait();
  ui.ShowWait("Storing", 10, false);  // a new window clears the request; stopping not allowed
  EXPECT_TRUE(ui.SetWaitPosition(9));
  ui.HideWait();
  EXPECT_FALSE(ui.WaitShown());
}

TEST(UserInterface, FailWithLogsShowsAndAborts) {
  TScriptedUI ui;
  SetUI(&ui);
  std::vector<std::string> lines;
  EventLog().SetSink([&](const std::string& l) { lines.push_back(l); });
  EXPECT_THROW(FailWith("bad\r\nthing", true), ESilentAbort);
  EXPECT_NO_THROW(FailWith("soft", false));
  EventLog().SetSink(nullptr);
  SetUI(nullptr);
  ASSERT_EQ(ui.Messages().size(), 2u);
  EXPECT_EQ(ui.Messages()[0].text, "bad\r\nthing");
  ASSERT_EQ(lines.size(), 2u);
  // In the log line each of CR and LF became a space, hence the two spaces.
  EXPECT_NE(lines[0].find(";80000000;;bad  thing\r\n"), std::string::npos);
}
