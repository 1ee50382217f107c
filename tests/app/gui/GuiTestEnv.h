// The program's folders in a temporary folder and the application context
// initialized, for the window tests (Qt Test, offscreen platform).
#pragma once

#include <cstdlib>
#include <filesystem>

#include "TempDir.h"
#include "core/AppInfo.h"
#include "core/UserInterface.h"

namespace tarvio::test {

class TGuiTestEnv {
 public:
  TGuiTestEnv() {
    setenv("TARVIO_APP_DIR", TARVIO_BUILD_DATA_DIR, 1);
    setenv("TARVIO_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("TARVIO_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    setenv("TARVIO_LOG_DIR", (dir_ / "log").c_str(), 1);
    setenv("TARVIO_MEASUREMENT_DIR", (dir_ / "msr").c_str(), 1);
    ok_ = core::App().Initialize("Tarvio.lng", "Tarvio");
    core::SetUI(&ui_);
  }
  ~TGuiTestEnv() {
    core::SetUI(nullptr);
    core::App().Finalize();
  }
  bool Ok() const { return ok_; }
  const TTempDir& Dir() const { return dir_; }
  core::TScriptedUI& UI() { return ui_; }

 private:
  TTempDir dir_;
  core::TScriptedUI ui_;
  bool ok_ = false;
};

}  // namespace tarvio::test
