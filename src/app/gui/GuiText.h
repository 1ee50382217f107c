// The windows' texts: from the language file, with the English text when
// the file has none. Captions and menus are read again when the language
// setting changes (TGuiEvents::SettingsChanged).
#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "core/AppInfo.h"

namespace tarvio::gui {

inline QString Tx(uint32_t id, const char* english) {
  return QString::fromStdString(core::App().TextOr(id, english));
}
inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::string S(const QString& s) { return s.toStdString(); }

}  // namespace tarvio::gui
