/*
 * Tests how function-definition files are enciphered and deciphered, and how TQxsFuncDb uses them.
 * TQxsFuncDb loads a maker file and a user file, runs each text through an installable check,
 * writes the user's definitions back enciphered, and hands both texts to a TDefsTarget once per
 * version. The tests share the global UI, the event-log sink and the static check installed by
 * SetCheck. Each test that sets one of these resets it to nullptr before it ends, so later tests
 * start from the defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "config/FuncDefs.h"
#include "core/Errors.h"
#include "core/Log.h"
#include "core/UserInterface.h"

namespace tarvio::config {
namespace {

// The built, enciphered definitions and the source text they must decipher to. Both paths come
// from build-time macros.
const std::string kShipped = std::string(TARVIO_BUILD_DATA_DIR) + "/FuncDefs.qxsc";
const std::string kSource = std::string(TARVIO_SOURCE_DATA_DIR) + "/src/FuncDefs.qxs";

TEST(FuncDefsTest, ShippedDefinitionsDecipherToTheirSource) {
  const std::string cipher = test::ReadFile(kShipped);
  const std::string source = test::ReadFile(kSource);
  ASSERT_FALSE(source.empty());
  // Enciphering keeps the length but changes the bytes. The first 40 characters must differ, and
  // deciphering must give back the source exactly.
  EXPECT_EQ(cipher.size(), source.size());
  EXPECT_NE(cipher.substr(0, 40), source.substr(0, 40));
  EXPECT_EQ(DecipherDefinitions(cipher, kShipped, true), source);
}

TEST(FuncDefsTest, TextsRoundTripAndLegacyTextIsConverted) {
  // The round trip covers an empty text, a non-ASCII UTF-8 string and a 1000-character line, all
  // deciphered with true as the third argument.
  for (const std::string& text : std::vector<std::string>{"", "x\n", "Function F (A) (\n  Result = \"Čas\"\n)\n", std::string(1000, 'a') + "\n"})
    EXPECT_EQ(DecipherDefinitions(EncipherDefinitions(text), "f", true), text);
  // With false as the third argument, the single byte 0xC8 in the enciphered text comes back as
  // the UTF-8 "Č".
  EXPECT_EQ(DecipherDefinitions(EncipherDefinitions("// \xC8" "as\n"), "f", false), "// Čas\n");
}

TEST(FuncDefsTest, DamagedFilesAreRefused) {
  const std::string text =
      "// definitions\nFunction Twice (X) (\n  Result = X * 2\n)\nFunction Half (X) (\n  Result = X / 2\n)\n";
  const std::string cipher = EncipherDefinitions(text);
  // One copy has its last byte changed and another has byte 20 changed. Each damage must be
  // reported at the line it shows up on.
  std::string flippedTail = cipher;
  flippedTail.back() ^= 0x5A;
  std::string flippedMiddle = cipher;
  flippedMiddle[20] ^= 0x01;
  struct Case {
    std::string bytes;
    const char* error;
  };
  // Each expected error is a prefix that names the file and the line. The truncated cipher is
  // checked only up to "line ", because the line it fails on is not fixed by this test.
  const Case cases[] = {
      {flippedTail, "defs.qxsc, line 7: the deciphered definitions do not end with a line break"},
      {cipher.substr(0, cipher.size() - 3), "defs.qxsc, line "},
      {flippedMiddle, "defs.qxsc, line 2: the deciphered definitions are not text"},
      {std::string(64, '\0'), "defs.qxsc, line 1: the deciphered definitions are not text"},
  };
  for (const auto& c : cases) {
    try {
      DecipherDefinitions(c.bytes, "defs.qxsc", true);
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const core::EQXError& e) {
      // Only the start of the message is compared, so text after the expected prefix is free.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.error).size()), c.error) << e.what();
    }
  }
}

TEST(FuncDefsTest, LoadChecksTheMakerFileAndKeepsTheUserFile) {
  test::TTempDir dir;
  core::TScriptedUI ui;
  core::SetUI(&ui);
  const std::string maker = dir.Write("app/FuncDefs.qxsc", EncipherDefinitions("Function A () (Result = 1)\n"));
  const std::string user = dir.Write("data/FuncDefs.qxsc", EncipherDefinitions("Function B () (Result = 2)"));

  TQxsFuncDb db;
  // The maker text ends with a line break and the user text does not. Both are taken as they are,
  // and loading shows no message.
  db.Load(maker, user);
  // The first load gives version 1.
  EXPECT_EQ(db.Version(), 1);
  EXPECT_EQ(db.MakerText(), "Function A () (Result = 1)\n");
  EXPECT_EQ(db.GetUserDefinitions(), "Function B () (Result = 2)");
  EXPECT_TRUE(ui.Messages().empty());

  // The installed compiler check refuses the maker's text: it is dropped
  // and the user is told to reinstall.
  TQxsFuncDb::SetCheck([](const std::string& text, const std::string&) -> std::optional<TDefsError> {
    // The check refuses only texts containing "Result = 1". That matches the maker text, so the
    // user text still loads.
    if (text.find("Result = 1") != std::string::npos) return TDefsError{"Syntax error", 1, 17};
    return std::nullopt;
  });
  db.Load(maker, user);
  // A refused maker text is dropped and the user is shown exactly one message, but the user text
  // stays.
  EXPECT_FALSE(db.MakerText().has_value());
  EXPECT_TRUE(db.UserText().has_value());
  ASSERT_EQ(ui.Messages().size(), 1u);
  EXPECT_NE(ui.Messages()[0].text.find("You should reinstall the Tarvio application."), std::string::npos);

  // Setting the user's definitions checks them, then writes them enciphered.
  const int32_t version = db.Version();
  // The installed check's error is returned unchanged, with its column of 17, and nothing is
  // written.
  const std::optional<TDefsError> refused = db.SetUserDefinitions("Result = 1", user);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Column, 17);
  // An accepted text raises the version by one and is written enciphered. Deciphering the file
  // with false gives it back.
  EXPECT_FALSE(db.SetUserDefinitions("Function C () (Result = 3)\n", user).has_value());
  EXPECT_EQ(db.Version(), version + 1);
  EXPECT_EQ(DecipherDefinitions(test::ReadFile(user), user, false), "Function C () (Result = 3)\n");
  TQxsFuncDb::SetCheck(nullptr);

  // Missing files give no texts; a damaged user file is dropped, kept aside
  // where new definitions cannot replace it, and logged.
  std::vector<std::string> log;
  core::EventLog().SetSink([&](const std::string& line) { log.push_back(line); });
  // Sixteen zero bytes make the user file undecipherable.
  dir.Write("data/FuncDefs.qxsc", std::string(16, '\0'));
  // The maker path points to a nonexistent file, which leaves no maker text and causes no error.
  db.Load(dir / "none.qxsc", user);
  core::EventLog().SetSink(nullptr);
  EXPECT_FALSE(db.MakerText().has_value());
  EXPECT_FALSE(db.UserText().has_value());
  EXPECT_FALSE(std::filesystem::exists(user));
  std::string aside;
  // The damaged file is expected to be renamed with the "FuncDefs.qxsc.damaged-" prefix, and its
  // bytes are compared unchanged.
  for (const auto& e : std::filesystem::directory_iterator(dir / "data"))
    if (e.path().filename().string().rfind("FuncDefs.qxsc.damaged-", 0) == 0) aside = e.path().string();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(test::ReadFile(aside), std::string(16, '\0'));
  ASSERT_EQ(log.size(), 1u);
  // Exactly one log line is expected, and it names the path the damaged file was kept as.
  EXPECT_NE(log[0].find("the file is kept as " + aside), std::string::npos) << log[0];
  // Writing new user definitions creates the user path again and leaves the renamed file
  // untouched.
  EXPECT_FALSE(db.SetUserDefinitions("Function D () (Result = 4)\n", user).has_value());
  EXPECT_EQ(test::ReadFile(aside), std::string(16, '\0'));
  core::SetUI(nullptr);
}

// A program that records what it was given.
class TFakeProgram : public TDefsTarget {
 public:
  int32_t version = 0;
  std::vector<std::string> given;
  std::string refuse;
  int32_t DefinitionsVersion() const override { return version; }
  void SetDefinitionsVersion(int32_t v) override { version = v; }
  void RemoveDefinitions() override { given.clear(); }
  std::optional<TDefsError> AddDefinitions(const std::string& text, bool maker) override {
    if (!refuse.empty() && text.find(refuse) != std::string::npos) return TDefsError{"Syntax error", 2, 3};
    given.push_back((maker ? "maker:" : "user:") + text);
    return std::nullopt;
  }
};

TEST(FuncDefsTest, ProgramsGetTheDefinitionsOncePerVersion) {
  test::TTempDir dir;
  core::TScriptedUI ui;
  core::SetUI(&ui);
  const std::string maker = dir.Write("FuncDefs.qxsc", EncipherDefinitions("M\n"));
  const std::string user = dir / "user.qxsc";
  TQxsFuncDb db;
  db.Load(maker, user);
  TFakeProgram program;
  // No user file exists, so only the maker text is delivered.
  EXPECT_TRUE(db.ApplyFunctionDefinitions(program, true));
  EXPECT_EQ(program.given, (std::vector<std::string>{"maker:M\n"}));
  program.given.clear();
  // The program already holds this version, so a second apply delivers nothing and still reports
  // success.
  EXPECT_TRUE(db.ApplyFunctionDefinitions(program, true));
  EXPECT_TRUE(program.given.empty());  // already has this version
  // A reload is a new version, which the program takes.
  dir.Write("FuncDefs.qxsc", EncipherDefinitions("M2\n"));
  // Reloading raises the version even though the paths are the same, so the new maker text is
  // delivered.
  db.Load(maker, user);
  EXPECT_TRUE(db.ApplyFunctionDefinitions(program, true));
  EXPECT_EQ(program.given, (std::vector<std::string>{"maker:M2\n"}));

  // No check is installed here, so the database accepts "U bad" and raises the version.
  ASSERT_FALSE(db.SetUserDefinitions("U bad", user).has_value());
  program.refuse = "bad";
  // When the program refuses a text, apply returns false. With false as the second argument the
  // error is not shown.
  EXPECT_FALSE(db.ApplyFunctionDefinitions(program, false));
  EXPECT_TRUE(ui.Messages().empty());
  // With true, the program's error is shown once, with the line and column it gave, under the
  // user-definitions label.
  EXPECT_FALSE(db.ApplyFunctionDefinitions(program, true));
  ASSERT_EQ(ui.Messages().size(), 1u);
  EXPECT_EQ(ui.Messages()[0].text, "User's function definitions, line 2, column 3: Syntax error");
  program.refuse.clear();
  // The two failed applies did not record the version as delivered, so once refuse is cleared the
  // program gets the maker text and then the user text and takes the database's version.
  EXPECT_TRUE(db.ApplyFunctionDefinitions(program, true));
  EXPECT_EQ(program.given, (std::vector<std::string>{"maker:M2\n", "user:U bad"}));
  EXPECT_EQ(program.version, db.Version());
  core::SetUI(nullptr);
}

}  // namespace
}  // namespace tarvio::config
