/*
 * Checks that StaticFiles serves a file under its root with a content type, and answers 404 for
 * any path that leaves the root or does not name an existing regular file. The fixture builds a
 * fresh temporary tree for each test, with a file outside the root and two symlinks leading out of
 * it, and removes the tree afterwards.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvane::http {
namespace {

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    // The random seed and the fixture's address keep separate test runs from sharing one
    // directory.
    base = std::filesystem::temp_directory_path() /
           ("korvane-static-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(base / "root" / "thumbs");
    write(base / "root" / "thumbs" / "a.svg", "<svg/>");
    write(base / "secret.txt", "secret");
    std::filesystem::create_symlink(base / "secret.txt", base / "root" / "leak.txt");
    std::filesystem::create_directory_symlink(base, base / "root" / "up");
  }
  ~StaticFilesTest() override { std::filesystem::remove_all(base); }
  static void write(const std::filesystem::path& p, const std::string& content) { std::ofstream(p) << content; }

  int status_of(const std::string& relative, const std::string& raw = "") {
    try {
      // An empty raw path defaults to the route prefix plus the relative path. A refusal may
      // arrive as a thrown HttpError or as a response status, and both become a plain number.
      return StaticFiles(base / "root").serve(relative, raw.empty() ? "/static/classic/" + relative : raw).status;
    } catch (const HttpError& e) {
      return e.status();
    }
  }
  std::filesystem::path base;
};

TEST_F(StaticFilesTest, ServesFilesBelowTheRootWithTheirType) {
  const auto response = StaticFiles(base / "root").serve("thumbs/a.svg", "/static/classic/thumbs/a.svg");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "<svg/>");
  EXPECT_EQ(response.content_type, "image/svg+xml");
}

TEST_F(StaticFilesTest, NothingOutsideTheRootIsServed) {
  struct Case {
    std::string relative, raw;
  };
  // Each case must end in 404. The encoded-slash case pairs a valid relative path with a raw path
  // holding %2F.
  const std::vector<Case> cases = {
      {"../secret.txt", ""},
      {"thumbs/../../secret.txt", ""},
      {"/etc/passwd", ""},
      {"leak.txt", ""},             // symlink to a file outside
      {"up/secret.txt", ""},        // symlinked directory leading out
      {"thumbs/a.svg", "/static/classic/thumbs%2Fa.svg"},
      {"thumbs\\a.svg", ""},
      {"thumbs", ""},               // a directory is not a file
      {"missing.svg", ""},
      {"", "/static/classic/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(c.relative, c.raw), 404) << c.relative << " " << c.raw;
  }
}

}  // namespace
}  // namespace korvane::http
