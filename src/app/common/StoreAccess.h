// The instrument's menu access as the one store sequence
// (config::TSessionConfig::Store) takes it: the command line and the desktop
// program both store through it with their own prompt.
#pragma once

#include "access/MenuAccess.h"
#include "config/SessionConfig.h"

namespace tarvio::app {

class TMenuAccessAroundStore final : public config::IStoreAccess {
 public:
  // prompt may be null: the access is then not renewed after storing.
  TMenuAccessAroundStore(access::TMenuAccess& access, access::IMenuAccessPrompt* prompt)
      : access_(access), prompt_(prompt) {}
  void BeforeStore() override { access_.BeforeStore(); }
  bool AfterStore() override { return !prompt_ || access_.AfterStore(*prompt_); }

 private:
  access::TMenuAccess& access_;
  access::IMenuAccessPrompt* prompt_;
};

}  // namespace tarvio::app
