// The forms of a page as a front end without form fields offers them, and
// the target a submission answers with.
#include <gtest/gtest.h>

#include "script/statements/PageForms.h"

namespace tarvio::script::statements {
namespace {

TEST(PageForms, FieldsAndTheirSubmission) {
  const auto forms = ParseForms(
      "<p>Setup</p><form action='value:set'>Limit: <input name=limit value='5'>"
      "<input type=hidden name=id value='a&b'> Pass: <input type=password name=pw>"
      "<input type=checkbox name=alarm> Alarm <input type=checkbox name=log value=yes checked>"
      "<select name=unit><option>C<option value=f selected>F</select>"
      "<input type=radio name=mode value=1> one <input type=radio name=mode value=2 checked> two"
      "<textarea name=note> a  b </textarea><input type=reset>"
      "<input type=submit name=go value=Apply><button name=go value=undo>Undo</button></form>"
      "<form action='other.html?x=1'><input name=q></form>");
  ASSERT_EQ(forms.size(), 2u);
  const auto& f = forms[0];
  ASSERT_EQ(f.fields.size(), 10u);  // the reset button is no field; the radios are one
  EXPECT_EQ(f.fields[0].label, "Limit:");
  EXPECT_EQ(f.fields[3].label, "Alarm");
  EXPECT_EQ(f.fields[5].label, "");  // a check box's words label it alone
  EXPECT_EQ(f.fields[6].options.size(), 2u);
  EXPECT_EQ(f.fields[6].value, "2");
  EXPECT_EQ(f.fields[6].options[0].second, "one");
  EXPECT_EQ(FormTarget(f, 8), "value:set?limit=5&id=a%26b&pw=&log=yes&unit=f&mode=2&note=+a++b+&go=Apply");
  EXPECT_EQ(FormTarget(f, 9).substr(FormTarget(f, 9).rfind('&')), "&go=undo");
  EXPECT_EQ(FormTarget(forms[1], -1), "other.html?x=1&q=");
}

TEST(PageForms, NoFormsOrGarbage) {
  for (const char* html : {"", "<p>no form</p>", "<form", "\x01\xff<form><input name=a>", "<<<>>>"})
    for (const auto& f : ParseForms(html)) EXPECT_LE(f.fields.size(), 1u) << html;
  EXPECT_TRUE(ParseForms("<p>no form</p>").empty());
}

}  // namespace
}  // namespace tarvio::script::statements
