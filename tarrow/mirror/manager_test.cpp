#include "tarrow/mirror/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.h"

namespace harbell::tarrow::mirror {
namespace {

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarrow-mirror-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)remove_all(dir_); }
  std::string dir_;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::Logger logger_{capture_};
};

TEST_F(ManagerTest, FailedFirstCloneLeavesNoMirror) {
  // Port 1 on loopback refuses the connection at once.
  Manager m(dir_, logger_, "");
  auto r = m.InitMirror("http://127.0.0.1:1", "acme", "tool.git");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed to clone mirror: git clone failed"), std::string::npos) << r.error().message();
  EXPECT_TRUE(is_directory(dir_ + "/127.0.0.1:1/acme"));
  EXPECT_FALSE(path_exists(dir_ + "/127.0.0.1:1/acme/tool.git"));
  // Nothing half-made stays beside it either.
  auto again = m.InitMirror("http://127.0.0.1:1", "acme", "tool.git");
  EXPECT_FALSE(again);
  EXPECT_FALSE(capture_->has("found existing mirror"));
}

TEST_F(ManagerTest, RefusesOriginsOutsideTheRemotes) {
  Manager m(dir_, logger_, "tok", [] { return std::vector<std::string>{"https://git.example.test/mirrors"}; });
  for (const char* origin : {"https://other.test/mirrors", "https://git.example.test/elsewhere",
                             "http://git.example.test/mirrors"}) {
    auto r = m.InitMirror(origin, "acme", "tool.git");
    ASSERT_FALSE(r) << origin;
    EXPECT_NE(r.error().message().find("not below a configured registry remote"), std::string::npos);
  }
  // Nothing was created for a refused origin.
  EXPECT_FALSE(path_exists(dir_ + "/other.test"));
}

TEST_F(ManagerTest, RefusesEscapesBeforeCreatingFolders) {
  Manager m(dir_ + "/store", logger_, "");
  auto r = m.InitMirror("http://127.0.0.1:1", "../..", "x.git");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "repository path \"127.0.0.1:1/../../x.git\" escapes storage directory");
  EXPECT_FALSE(path_exists(dir_ + "/store"));
}

TEST_F(ManagerTest, HasMirrorChecksLikeInitMirrorAndCreatesNothing) {
  Manager m(dir_ + "/store", logger_, "", [] { return std::vector<std::string>{"http://127.0.0.1:1"}; });
  ASSERT_TRUE(make_dirs(dir_ + "/store/127.0.0.1:1/acme/tool.git", 0755));
  struct Case {
    const char* origin;
    const char* org;
    const char* name;
    bool ok;
    bool has;
  } cases[] = {
      {"http://127.0.0.1:1", "acme", "tool.git", true, true},
      {"http://127.0.0.1:1", "x/../acme", "tool.git", false, false},
      {"http://127.0.0.1:1", "acme", "other.git", true, false},
      {"http://127.0.0.1:1", "new/org", "tool.git", true, false},
      {"http://127.0.0.1:2", "acme", "tool.git", false, false},
      {"http://127.0.0.1:1", "../..", "tool.git", false, false},
  };
  for (const auto& c : cases) {
    auto r = m.HasMirror(c.origin, c.org, c.name);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.origin << " " << c.org;
    if (r) EXPECT_EQ(*r, c.has) << c.org << "/" << c.name;
  }
  EXPECT_FALSE(path_exists(dir_ + "/store/127.0.0.1:1/new"));
  EXPECT_FALSE(path_exists(dir_ + "/store/127.0.0.1:2"));
}

TEST_F(ManagerTest, OpenRepositoryOfAPlainFolderFails) {
  Manager m(dir_, logger_, "");
  auto r = m.OpenRepository(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to open repository: ", 0), 0u);
}

}  // namespace
}  // namespace harbell::tarrow::mirror
