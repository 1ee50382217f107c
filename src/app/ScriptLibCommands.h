// `tarvio script lib`: the user script libraries, registered under the
// script command.
#pragma once

#include "app/Commands.h"

namespace tarvio::app {

void RegisterScriptLibCommands(CLI::App& script, TAction& action);

}  // namespace tarvio::app
