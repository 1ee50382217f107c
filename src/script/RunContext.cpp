/*
 * Supplies the answers of a front end without dialogs, window or pages (cancelled input and file
 * choice, an untouched window, an empty page target) and the context's fallbacks to the process's
 * user interface and data folder.
 */
#include "script/RunContext.h"

#include "core/AppInfo.h"
#include "core/UserInterface.h"

namespace tarvio::script {

bool IScriptFront::InputText(const std::string&, const std::string&, const std::string&, std::string&) {
  return false;
}
bool IScriptFront::ChooseFile(std::string&) { return false; }
void IScriptFront::SetWindow(int&, int&, int&, int&) {}
std::string IScriptFront::ShowPage(const TPage&, const std::atomic<bool>&) { return {}; }

core::IUserInterface& TRunContext::UI() const { return ui ? *ui : core::UI(); }

std::string TRunContext::DataFolder() const { return dataFolder.empty() ? core::App().DataFolder : dataFolder; }

}  // namespace tarvio::script
