// The forms of a page, for front ends whose view shows no form fields of
// its own: each form's fields and buttons, and the target a submission
// navigates to (the action with the fields as a query, as a browser sends
// a GET form), which is the page's answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvio::script::statements {

struct TFormField {
  enum class EKind { Text, Password, Hidden, Checkbox, Select, Submit };
  EKind kind = EKind::Text;
  std::string name;
  std::string value;   // the preset text, a checkbox's or button's value, the selected option's value
  std::string label;   // what the user sees: a button's text, the text before a field
  bool checked = false;
  bool radio = false;  // a select made of radio buttons of one name
  std::vector<std::pair<std::string, std::string>> options;  // a select's (value, text)
};

struct TPageForm {
  std::string action;
  std::vector<TFormField> fields;
};

// The forms of an HTML text in order (none: empty). Never fails: garbage
// gives what could be read of it.
std::vector<TPageForm> ParseForms(const std::string& html);

// A submission: action + "?" + the named fields' values (url-encoded,
// spaces as '+'), checkboxes only when checked, of the buttons only the one
// pressed (submit: its index in fields, or -1 for none).
std::string FormTarget(const TPageForm& form, int submit);

}  // namespace tarvio::script::statements
