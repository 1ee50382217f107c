// The script-function definitions meet the compiler here: the database of
// definitions checks a definitions text by compiling it once.
#pragma once

namespace tarvio::script {

// Installs the compile check of the definitions database; call once at
// start-up, before the definitions are first loaded.
void InstallDefinitionsCheck();

}  // namespace tarvio::script
