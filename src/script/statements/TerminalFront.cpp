/*
 * Turns HTML pages into plain text for the terminal and answers the page, input and file requests
 * of scripts. RenderPage parses with libxml2 in recovery mode and walks the tree with TRenderer,
 * which collapses whitespace, breaks lines around block elements and appends "[n]" after each link
 * that has an href, collecting the targets in order. ShowPage prints that text and the numbered
 * targets, then Ask answers a waiting page first from the queued follow targets and then from
 * typed lines. InputText and ChooseFile read one line each.
 */
#include "script/statements/TerminalFront.h"

#include <libxml/HTMLparser.h>

#include <cctype>
#include <istream>
#include <ostream>

#include "platform/Files.h"

namespace tarvio::script::statements {

namespace {

// Block elements start and end on their own line. Every other element, unknown tags included, is
// treated as inline.
bool IsBlock(std::string_view n) {
  static const char* const kBlocks[] = {"p",  "div", "h1", "h2", "h3",    "h4",   "h5",   "h6", "li",
                                        "tr", "ul",  "ol", "table", "form", "pre", "hr", "title", "body"};
  for (const char* b : kBlocks)
    if (n == b) return true;
  return false;
}

class TRenderer {
 public:
  TPageText page;

  // Visits node and its siblings depth first. Script and style subtrees are skipped along with
  // their text. A link's "[n]" follows its label because Link runs after the children have been
  // walked.
  void Walk(xmlNode* node) {
    for (xmlNode* n = node; n; n = n->next) {
      if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        Words(reinterpret_cast<const char*>(n->content));
        continue;
      }
      if (n->type != XML_ELEMENT_NODE) continue;
      const std::string_view name = reinterpret_cast<const char*>(n->name);
      if (name == "script" || name == "style") continue;
      if (name == "br") {
        Break();
        continue;
      }
      const bool block = IsBlock(name);
      if (block) Break();
      Walk(n->children);
      if (name == "a") Link(n);
      if (block) Break();
    }
  }

  // Strips trailing newlines and spaces so the printed page ends with its last word.
  void Finish() {
    while (!page.text.empty() && (page.text.back() == '\n' || page.text.back() == ' ')) page.text.pop_back();
  }

 private:
  // Collapses a run of whitespace into one space, written just before the next visible character
  // and never at the start of the text or of a line. space_ carries across text nodes, so "a" then
  // " b" in separate nodes gives "a b".
  void Words(const char* s) {
    if (!s) return;
    for (; *s; ++s) {
      const bool blank = std::isspace(static_cast<unsigned char>(*s));
      if (blank) {
        space_ = true;
        continue;
      }
      if (space_ && !page.text.empty() && page.text.back() != '\n') page.text += ' ';
      space_ = false;
      page.text += *s;
    }
  }
  // Adds at most one newline, so nested blocks leave no empty lines. It also drops a pending space
  // so the next line does not start with one.
  void Break() {
    if (!page.text.empty() && page.text.back() != '\n') page.text += '\n';
    space_ = false;
  }
  // Anchors without an href get no number. The number is the 1-based position in page.links,
  // matching the list ShowPage prints. The copy returned by xmlGetProp is released with xmlFree.
  void Link(xmlNode* a) {
    xmlChar* href = xmlGetProp(a, reinterpret_cast<const xmlChar*>("href"));
    if (!href) return;
    page.links.emplace_back(reinterpret_cast<const char*>(href));
    xmlFree(href);
    page.text += " [" + std::to_string(page.links.size()) + "]";
  }
  bool space_ = false;
};

bool IsFileUrl(const std::string& url) { return url.size() >= 7 && (url.compare(0, 7, "file://") == 0); }

}  // namespace

// Empty input and a failed parse both give an empty page. The length is capped at INT32_MAX
// because htmlReadMemory takes an int. NONET keeps the parser off the network. The document is
// freed before Finish, which only touches the copied text.
TPageText RenderPage(const std::string& html) {
  TRenderer r;
  if (html.empty()) return r.page;
  htmlDocPtr doc = htmlReadMemory(html.data(), int(std::min<size_t>(html.size(), INT32_MAX)), nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (!doc) return r.page;
  r.Walk(xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
  r.Finish();
  return r.page;
}

// Copies the follow targets into a deque so Ask can take them from the front in order.
TTerminalFront::TTerminalFront(std::vector<std::string> follow, bool interactive, std::istream& in,
                               std::ostream& out)
    : follow_(follow.begin(), follow.end()), interactive_(interactive), in_(in), out_(out) {}

// Returns false without prompting when the front is not interactive, and returns false at end of
// input. A trailing carriage return is dropped, and an empty line takes the default shown in
// brackets.
bool TTerminalFront::InputText(const std::string& caption, const std::string& prompt, const std::string& def,
                               std::string& text) {
  if (!interactive_) return false;
  out_ << caption << ": " << prompt << (def.empty() ? "" : " [" + def + "]") << " " << std::flush;
  if (!std::getline(in_, text)) return false;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) text = def;
  return true;
}

// An empty line, end of input and non-interactive use all cancel with false.
bool TTerminalFront::ChooseFile(std::string& fileName) {
  if (!interactive_) return false;
  out_ << "File name (an empty line cancels): " << std::flush;
  if (!std::getline(in_, fileName)) return false;
  if (!fileName.empty() && fileName.back() == '\r') fileName.pop_back();
  return !fileName.empty();
}

std::string TTerminalFront::ShowPage(const TPage& page, const std::atomic<bool>& stop) {
  if (page.mode == TPage::EMode::Blank) return {};
  TPageText shown;
  if (page.mode == TPage::EMode::Html) {
    shown = RenderPage(page.text);
  } else if (IsFileUrl(page.text)) {
    const std::string path = page.text.substr(7, page.text.find('?') == std::string::npos
                                                     ? std::string::npos
                                                     : page.text.find('?') - 7);
    std::string error;
    const auto html = platform::ReadRegularFile(path, &error);
    out_ << "Page " << page.text << "\n";
    if (html) shown = RenderPage(*html);
    else shown.text = "(" + error + ")";
  } else {
    out_ << "Page " << page.text << "\n";
  }
  out_ << shown.text << "\n";
  for (size_t i = 0; i < shown.links.size(); ++i) out_ << "  [" << (i + 1) << "] " << shown.links[i] << "\n";
  out_ << std::flush;
  if (page.noWait) return {};
  return Ask(shown, stop);
}

// A queued follow target answers first, even when the page has no links. Without one, a
// non-interactive run fails the script. Otherwise lines are read until one is usable: a blank line
// repeats the prompt, a non-number is returned as the target, and a number from 1 to the link
// count picks that link (with three links, "2" returns the second target).
std::string TTerminalFront::Ask(const TPageText& page, const std::atomic<bool>& stop) {
  if (!follow_.empty()) {
    std::string target = follow_.front();
    follow_.pop_front();
    out_ << "Following " << target << "\n" << std::flush;
    return target;
  }
  if (!interactive_)
    TCall::Fail("The page waits for a link to be followed and no --follow answer is left for it.");
  for (;;) {
    if (page.links.empty()) out_ << "Target to follow: " << std::flush;
    else out_ << "Link to follow (1-" << page.links.size() << ", or a target): " << std::flush;
    std::string line;
    if (!std::getline(in_, line)) {
      // When a stop has been requested, end of input answers "" instead of failing the script.
      if (stop) return {};
      TCall::Fail("The page waits for a link to be followed and the input has ended.");
    }
    if (stop) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    bool number = true;
    for (char c : line) number = number && std::isdigit(static_cast<unsigned char>(c));
    if (!number) return line;
    // Digit strings longer than six characters become 0, which no link matches, so stoul never
    // sees a value beyond its range. "0" also ends in the "No link" message.
    const size_t n = line.size() > 6 ? 0 : size_t(std::stoul(line));
    if (n >= 1 && n <= page.links.size()) return page.links[n - 1];
    out_ << "No link " << line << ".\n";
  }
}

}  // namespace tarvio::script::statements
