// The command line's front end for scripts: pages printed as text with
// numbered links, the user typing the number of the link to follow (or
// answers given in advance, in order, for runs without a terminal), and
// INPUTBOX read from the terminal.
#pragma once

#include <deque>
#include <iosfwd>
#include <string>
#include <vector>

#include "script/Host.h"

namespace tarvio::script::statements {

// A page as text: its words, each link's label followed by "[n]", and the
// links' targets in order.
struct TPageText {
  std::string text;
  std::vector<std::string> links;
};
TPageText RenderPage(const std::string& html);

class TTerminalFront : public IScriptFront {
 public:
  // follow: the targets that answer the waiting pages in order; interactive:
  // whether the user can be asked on in/out once they are used up.
  TTerminalFront(std::vector<std::string> follow, bool interactive, std::istream& in, std::ostream& out);

  bool InputText(const std::string& caption, const std::string& prompt, const std::string& def,
                 std::string& text) override;
  // GETFILENAME: a path typed on the terminal; an empty line cancels.
  bool ChooseFile(std::string& fileName) override;
  bool ShowsPages() const override { return true; }
  std::string ShowPage(const TPage& page, const std::atomic<bool>& stop) override;

 private:
  std::string Ask(const TPageText& page, const std::atomic<bool>& stop);

  std::deque<std::string> follow_;
  bool interactive_;
  std::istream& in_;
  std::ostream& out_;
};

}  // namespace tarvio::script::statements
