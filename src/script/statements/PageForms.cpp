/*
 * Turns an HTML text into a list of forms and builds the URL a chosen submission goes to.
 * ParseForms has libxml2 parse the text leniently, then TFormReader walks the tree in document
 * order. It opens a TPageForm at each form element and makes fields of the input, button, textarea
 * and select elements inside it. Each field takes the latest non-blank text seen before it as its
 * label. FormTarget reads those fields back into a query on the form's action.
 */
#include "script/statements/PageForms.h"

#include <libxml/HTMLparser.h>

#include <cctype>
#include <memory>
#include <string_view>

namespace tarvio::script::statements {

namespace {

// A missing attribute gives an empty string, the same as an empty one; Has tells the two apart
// where that matters.
std::string Attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return {};
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool Has(xmlNode* n, const char* name) { return xmlHasProp(n, reinterpret_cast<const xmlChar*>(name)) != nullptr; }

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Runs of whitespace become one space, and leading and trailing whitespace go: "  Your\n name: "
// gives "Your name:".
std::string Collapsed(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string TextOf(xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  if (!t) return {};
  std::string s = Collapsed(reinterpret_cast<const char*>(t));
  xmlFree(t);
  return s;
}

class TFormReader {
 public:
  std::vector<TPageForm> forms;

  // Siblings in order, descending into children. Text outside a form still sets text_, so text
  // just before a form can label its first field.
  void Walk(xmlNode* node) {
    for (xmlNode* n = node; n; n = n->next) {
      if (n->type == XML_TEXT_NODE) {
        if (n == used_) continue;  // a check box's words
        if (const auto t = Collapsed(reinterpret_cast<const char*>(n->content)); !t.empty()) text_ = t;
        continue;
      }
      if (n->type != XML_ELEMENT_NODE) continue;
      const std::string name = reinterpret_cast<const char*>(n->name);
      if (name == "form") {
        forms.push_back({Attr(n, "action"), {}});
        current_ = &forms.back();
        Walk(n->children);
        current_ = nullptr;
        continue;
      }
      // A field's children are not walked, so option, button and textarea text never becomes a
      // label.
      if (current_ && Field(n, name)) {
        text_.clear();  // a label belongs to one field
        continue;
      }
      Walk(n->children);
    }
  }

 private:
  // True when the element was a field (its children are not fields).
  bool Field(xmlNode* n, const std::string& name) {
    TFormField f;
    f.name = Attr(n, "name");
    f.label = text_;
    if (name == "input") {
      // An input with no type, or a type not named below (such as email), stays a Text field.
      const std::string type = Lower(Attr(n, "type"));
      f.value = Attr(n, "value");
      if (type == "hidden") f.kind = TFormField::EKind::Hidden;
      else if (type == "password") f.kind = TFormField::EKind::Password;
      else if (type == "radio") {  // the radios of one name are one choice
        // The last radio Select of this name takes the button; the first button of a name creates
        // it with no value. Radios named size, S "Small" and L checked "Large", give one field
        // with options (S, Small), (L, Large) and value L.
        TFormField* group = nullptr;
        for (auto& g : current_->fields)
          if (g.kind == TFormField::EKind::Select && g.name == f.name && g.radio) group = &g;
        if (!group) {
          f.kind = TFormField::EKind::Select;
          f.radio = true;
          f.value.clear();
          current_->fields.push_back(std::move(f));
          group = &current_->fields.back();
        }
        const std::string value = Has(n, "value") ? Attr(n, "value") : std::string("on");
        const std::string after = After(n);
        group->options.emplace_back(value, after.empty() ? value : after);
        // The first button is the default; any checked one replaces it, and the last checked wins.
        if (Has(n, "checked") || group->options.size() == 1) group->value = value;
        return true;
      } else if (type == "checkbox") {
        if (const auto after = After(n); !after.empty()) f.label = after;
        f.kind = TFormField::EKind::Checkbox;
        if (!Has(n, "value")) f.value = "on";
        f.checked = Has(n, "checked");
      } else if (type == "submit" || type == "image") {
        f.kind = TFormField::EKind::Submit;
        f.label = Has(n, "value") ? f.value : std::string("Submit");
      } else if (type == "reset" || type == "button" || type == "file") {
        // Not a field, but Walk still clears the pending label.
        return true;
      }
    } else if (name == "button") {
      const std::string type = Lower(Attr(n, "type"));
      if (!type.empty() && type != "submit") return true;
      f.kind = TFormField::EKind::Submit;
      f.value = Attr(n, "value");
      f.label = TextOf(n);
    } else if (name == "textarea") {  // its text as written
      // Not collapsed, unlike labels, so line breaks stay in the value.
      if (xmlChar* t = xmlNodeGetContent(n)) {
        f.value = reinterpret_cast<const char*>(t);
        xmlFree(t);
      }
    } else if (name == "select") {
      f.kind = TFormField::EKind::Select;
      // Only option elements directly inside the select are read.
      for (xmlNode* o = n->children; o; o = o->next) {
        if (o->type != XML_ELEMENT_NODE || std::string_view(reinterpret_cast<const char*>(o->name)) != "option")
          continue;
        const std::string text = TextOf(o);
        f.options.emplace_back(Has(o, "value") ? Attr(o, "value") : text, text);
        if (Has(o, "selected") || f.options.size() == 1) f.value = f.options.back().first;
      }
    } else {
      return false;
    }
    current_->fields.push_back(std::move(f));
    return true;
  }

  // The text right after an element (a check box's or radio button's
  // words), then no other field's label.
  std::string After(xmlNode* n) {
    // Marking the text node used_ makes Walk skip it later, because After runs before Walk reaches
    // n->next.
    if (!n->next || n->next->type != XML_TEXT_NODE) return {};
    used_ = n->next;
    return Collapsed(reinterpret_cast<const char*>(n->next->content));
  }

  TPageForm* current_ = nullptr;
  xmlNode* used_ = nullptr;
  std::string text_;  // the latest text seen: a field's label
};

// Byte by byte: letters, digits and -_.~ as they are, space as '+', any other byte as upper-case
// %XX. So "a&b c" gives "a%26b+c".
void Encode(std::string& out, std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else if (c == ' ') out += '+';
    else out += '%', out += kHex[c >> 4], out += kHex[c & 15];
  }
}

}  // namespace

std::vector<TPageForm> ParseForms(const std::string& html) {
  if (html.empty()) return {};
  // Recover mode with messages off lets broken HTML give what could be read. The document is freed
  // on return, after the reader has copied its strings into std::string.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      htmlReadMemory(html.data(), int(html.size()), nullptr, "UTF-8",
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
      xmlFreeDoc);
  TFormReader reader;
  if (doc) reader.Walk(xmlDocGetRootElement(doc.get()));
  return reader.forms;
}

std::string FormTarget(const TPageForm& form, int submit) {
  std::string query;
  for (size_t i = 0; i < form.fields.size(); ++i) {
    const auto& f = form.fields[i];
    if (f.name.empty()) continue;
    // Of the submit buttons only the one at index submit is sent; -1 sends none.
    if (f.kind == TFormField::EKind::Submit && int(i) != submit) continue;
    if (f.kind == TFormField::EKind::Checkbox && !f.checked) continue;
    if (!query.empty()) query += '&';
    Encode(query, f.name);
    query += '=';
    Encode(query, f.value);
  }
  std::string target = form.action;
  // An action that already has a query is joined with '&'. Action find?x=1, field q = "a b" and
  // pressed button go = Go give find?x=1&q=a+b&go=Go. With no field sent, the action is returned
  // unchanged.
  if (!query.empty()) target += (target.find('?') == std::string::npos ? "?" : "&") + query;
  return target;
}

}  // namespace tarvio::script::statements
