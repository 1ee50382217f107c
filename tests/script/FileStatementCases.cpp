// The file statements on what is not a plain text file: a folder, links
// (dangling or not), and a line too long to keep. One row per case:
// the script, then its result or its error without the line suffix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "ScriptTestUtil.h"
#include "TempDir.h"
#include "core/UserInterface.h"
#include "script/Host.h"

namespace tarvio::script {
namespace {

class FileStatementCases : public ::testing::Test {
 protected:
  FileStatementCases() {
    context.dataFolder = dir.Path() + "/";
    context.ui = &ui;
    runner = std::make_unique<TRunner>(context);
  }
  std::string Run(const std::string& body) { return test::RunBody(*runner, body); }

  tarvio::test::TTempDir dir;
  core::TScriptedUI ui;
  TRunContext context;
  std::unique_ptr<TRunner> runner;
};

TEST_F(FileStatementCases, FoldersLinksAndLongLines) {
  const std::string text = dir.Write("text.txt", "ab\r\ncd");
  const std::string folder = dir / "folder";
  std::filesystem::create_directory(folder);
  const std::string link = dir / "link.txt", dangling = dir / "dangling.txt";
  std::filesystem::create_symlink(text, link);
  std::filesystem::create_symlink(dir / "gone.txt", dangling);
  // One line of 64 MiB and one byte, without a line end (a sparse file).
  const std::string huge = dir / "huge.txt";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t(64) << 20) + 1), 0);
    ::close(fd);
  }
  const auto q = [](const std::string& s) { return "\"" + s + "\""; };
  const struct {
    std::string body, want;
  } cases[] = {
      // A folder is no file: the open fails (-1) in every mode, READLN of it gives "".
      {"f.FILEOPEN(" + q(folder) + ", F_fmRead); result = [f, f.READLN]", "a:[-1, ]"},
      {"f.FILEOPEN(" + q(folder) + ", F_fmWrite, F_faAppend); result = f", "i:-1"},
      {"f.FILEOPEN(" + q(folder) + ", F_fmWrite, F_faRewrite); result = f", "i:-1"},
      // A link is the file it points at; a dangling one does not exist.
      {"f.FILEOPEN(" + q(link) + ", F_fmRead); result = [f > 0, f.READLN]", "a:[True, ab]"},
      {"f.FILEOPEN(" + q(dangling) + ", F_fmRead)", "File '" + dangling + "' doesn't exist."},
      {"f.FILEOPEN(" + q(dangling) + ", F_fmWrite, F_faAppend)", "File '" + dangling + "' doesn't exist."},
      // A line that cannot be kept stops the script, saying so.
      {"f.FILEOPEN(" + q(huge) + ", F_fmRead); result = LENGTH(f.READLN)",
       "The line is longer than 64 MiB (67108864 bytes): READLN reads text files of shorter lines."},
      // DELETEFILE removes the link itself, dangling or not.
      {"result = [DELETEFILE(" + q(dangling) + ", True), DELETEFILE(" + q(dangling) + ", True)]", "a:[1, 0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.body), c.want) << c.body;
  EXPECT_TRUE(std::filesystem::exists(text)) << "a link's target stays";
}

}  // namespace
}  // namespace tarvio::script
