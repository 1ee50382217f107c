/*
 * Loads the shipped function definitions, then checks that broken user definitions are refused
 * with a line and message, while valid ones are accepted and read back unchanged.
 */
#include <gtest/gtest.h>

#include "TempDir.h"
#include "config/FuncDefs.h"
#include "script/Definitions.h"

using namespace tarvio;

TEST(Definitions, ShippedDefinitionsCompileAndBrokenOnesAreRefused) {
  script::InstallDefinitionsCheck();
  test::TTempDir dir;
  config::TQxsFuncDb db;
  db.Load(std::string(TARVIO_BUILD_DATA_DIR) + "/FuncDefs.qxsc", dir / "FuncDefs.qxsc");
  ASSERT_TRUE(db.MakerText());  // deciphered and compiled once without error

  const auto error = db.SetUserDefinitions("Function Twice (X) (\n  Result = X * \n)\n", dir / "FuncDefs.qxsc");
  ASSERT_TRUE(error);
  // The incomplete expression sits on the second line of the text, so the reported line exceeds 1.
  EXPECT_GT(error->Line, 1);
  EXPECT_FALSE(error->Message.empty());
  EXPECT_FALSE(db.SetUserDefinitions("Function Twice (X) (\n  Result = X * 2\n)\n", dir / "FuncDefs.qxsc"));
  EXPECT_EQ(db.GetUserDefinitions(), "Function Twice (X) (\n  Result = X * 2\n)\n");
}
