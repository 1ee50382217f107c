/*
 * Installs a check that the definitions database runs on a definitions text. The check compiles
 * the text as a producer library in a fresh program and returns nothing on success, or the
 * failure's message, line and column.
 */
#include "script/Definitions.h"

#include "config/FuncDefs.h"
#include "core/Errors.h"
#include "script/Program.h"

namespace tarvio::script {

void InstallDefinitionsCheck() {
  config::TQxsFuncDb::SetCheck(
      [](const std::string& text, const std::string& /*fileName*/) -> std::optional<config::TDefsError> {
        TQXProgram program;
        try {
          program.LoadFromString(text, {}, TProgramMode::ProducerLibrary);
          return std::nullopt;
        } catch (const core::EQXError&) {
          return config::TDefsError{program.ErrorText(), program.ErrorPos().Line, program.ErrorPos().Column};
        }
      });
}

}  // namespace tarvio::script
