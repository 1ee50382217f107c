// An online session of the desktop program's tests: connected on a port
// (a simulated one: sim:PROFILE), given to the context's session list.
#pragma once

#include <QtGlobal>
#include <memory>
#include <string>

#include "app/common/Connector.h"
#include "app/gui/GuiContext.h"
#include "measure/Session.h"

namespace tarvio::test {

// The session, owned by the list; null (the reason in the test's log) when
// the port did not connect. name: the session's name, the port without one.
inline measure::TSession* AddOnlineSession(gui::TGuiContext& context, const std::string& port,
                                           const std::string& name = {}) {
  measure::TLinkParams params;
  params.port = port;
  std::string error;
  auto link = app::Connect(params, measure::TSessionKind::Online, error);
  if (!link) {
    qWarning("%s: %s", port.c_str(), error.c_str());
    return nullptr;
  }
  auto s = std::make_unique<measure::TSession>(context.Sessions());
  s->SetKind(measure::TSessionKind::Online);
  s->SetLink(std::move(link));
  s->SetName(name.empty() ? port : name);
  s->Init("", false);
  measure::TSession* raw = s.get();
  context.Sessions().AddSession(std::move(s));
  return raw;
}

}  // namespace tarvio::test
