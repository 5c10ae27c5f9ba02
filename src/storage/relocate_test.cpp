#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "src/storage/storage.h"

namespace harbell::storage {
namespace {

namespace fs = std::filesystem;

struct Notices {
  std::mutex mu;
  std::vector<std::string> sent;
  void add(const std::string& s) {
    std::lock_guard l(mu);
    sent.push_back(s);
  }
  size_t size() {
    std::lock_guard l(mu);
    return sent.size();
  }
};

class RelocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    disk_ = fs::temp_directory_path() / ("relocate-" + std::to_string(::getpid()) + "-" + name);
    // /dev/shm is a tmpfs on Linux: another file system than the temporary directory's.
    shm_ = fs::path("/dev/shm") / ("relocate-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(disk_);
    fs::remove_all(shm_);
    fs::create_directories(disk_ / "store");
    fs::create_directories(disk_ / "books");
    fs::create_directories(shm_);
    os_ = StorageOS::Default();
    os_.notify = [this](const std::string& s) { notices_.add(s); };
    cap_ = std::make_shared<log::CaptureHandler>();
  }
  void TearDown() override {
    fs::remove_all(disk_);
    fs::remove_all(shm_);
  }
  std::unique_ptr<QuellarManager> manager(const std::string& bookPath) {
    return std::make_unique<QuellarManager>((disk_ / "kessa4").string(),
                                            std::vector<StoreConfig>{{"s", (disk_ / "store").string(), "100G", "", "",
                                                                      bookPath}},
                                            "", log::Logger(cap_), os_);
  }
  // The file text and layout of one configuration.
  std::pair<std::string, KESSAInfo> layout(const std::string& bookPath) {
    auto m = manager(bookPath);
    auto info = m->KESSAInfoFromConfig();
    EXPECT_TRUE(info);
    return {*m->GenerateConfig(*info), *info};
  }
  fs::path disk_, shm_;
  StorageOS os_;
  Notices notices_;
  std::shared_ptr<log::CaptureHandler> cap_;
};

TEST(DevicePaths, FromPreviousText) {
  std::string text =
      "\t\tid = \"a_book\";\n\t\tfilename = \"/x/a_book\";\n\t\t\tid = \"a_store\";\n"
      "\t\t\tfilename = \"/y/a_store\";\n\tfilename = \"/orphan\";\n\t\tid = \"b_book\";\n\t\tfilename = \"/x/b";
  auto paths = devicePathsFromConfig(text);
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"a_book", "/x/a_book"}, {"a_store", "/y/a_store"}}));
  EXPECT_EQ(configValue("  id = \"\";", "id"), std::string());
  EXPECT_FALSE(configValue("ids = \"x\";", "id"));
}

TEST_F(RelocateTest, CrossDeviceCopyThroughIncomingFile) {
  auto [oldText, oldInfo] = layout("");
  std::string oldBook = oldInfo.Books[0].Path;
  std::string content(3 << 20, 'k');
  ASSERT_TRUE(write_file_atomic(oldBook, content, 0640));
  auto [newText, newInfo] = layout(shm_.string());
  std::string newBook = newInfo.Books[0].Path;
  ASSERT_EQ(newBook, (shm_ / "s_book").string());
  ASSERT_NE(fs::status(disk_).type(), fs::file_type::not_found);

  std::vector<std::string> renames;
  auto real = os_.rename;
  os_.rename = [&](const std::string& from, const std::string& to) {
    renames.push_back(from + " -> " + to);
    return real(from, to);
  };
  auto m = manager(shm_.string());
  ASSERT_TRUE(m->relocateBooks(oldText, newInfo));
  EXPECT_EQ(*read_file(newBook), content);
  EXPECT_FALSE(path_exists(oldBook));
  EXPECT_FALSE(path_exists(newBook + ".incoming"));
  struct stat st;
  ASSERT_EQ(::stat(newBook.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The direct rename failed across devices; the synced temporary file was renamed.
  EXPECT_EQ(renames, (std::vector<std::string>{oldBook + " -> " + newBook, newBook + ".incoming -> " + newBook}));
  ASSERT_GE(notices_.size(), 1u);
  EXPECT_EQ(notices_.sent[0], "EXTEND_TIMEOUT_USEC=60000000");
  EXPECT_TRUE(cap_->has("moving the KESSA4 book"));
  EXPECT_TRUE(cap_->has("moved the KESSA4 book"));

  // Removing book_path brings it back; the relocation works both ways.
  auto m2 = manager("");
  ASSERT_TRUE(m2->relocateBooks(newText, oldInfo));
  EXPECT_EQ(*read_file(oldBook), content);
  EXPECT_FALSE(path_exists(newBook));
}

TEST_F(RelocateTest, SameDeviceRenameAndInjectedCrossDevice) {
  auto [oldText, oldInfo] = layout("");
  std::string oldBook = oldInfo.Books[0].Path;
  ASSERT_TRUE(write_file_atomic(oldBook, "book"));
  auto [newText, newInfo] = layout((disk_ / "books").string());
  auto m = manager((disk_ / "books").string());
  ASSERT_TRUE(m->relocateBooks(oldText, newInfo));
  EXPECT_EQ(*read_file(newInfo.Books[0].Path), "book");
  EXPECT_TRUE(notices_.sent.empty());

  // The same move when the first rename reports a cross-device link.
  auto real = os_.rename;
  bool first = true;
  os_.rename = [&](const std::string& from, const std::string& to) {
    if (first) {
      first = false;
      return EXDEV;
    }
    return real(from, to);
  };
  auto back = manager("");
  ASSERT_TRUE(back->relocateBooks(newText, oldInfo));
  EXPECT_EQ(*read_file(oldBook), "book");
  EXPECT_FALSE(path_exists(newInfo.Books[0].Path));
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(RelocateTest, FailingCopyKeepsSourceAndLeavesNoIncoming) {
  auto [oldText, oldInfo] = layout("");
  std::string oldBook = oldInfo.Books[0].Path;
  ASSERT_TRUE(write_file_atomic(oldBook, "book"));
  auto [newText, newInfo] = layout(shm_.string());
  os_.rename = [](const std::string& from, const std::string&) { return ends_with(from, ".incoming") ? EIO : EXDEV; };
  auto m = manager(shm_.string());
  auto st = m->relocateBooks(oldText, newInfo);
  ASSERT_FALSE(st);
  std::string target = newInfo.Books[0].Path;
  EXPECT_TRUE(starts_with(st.error().message(), "moving book \"s_book\" to " + target + ": rename \"" + target +
                                                    ".incoming\" \"" + target + "\": "))
      << st.error().message();
  EXPECT_EQ(*read_file(oldBook), "book");
  EXPECT_FALSE(path_exists(target + ".incoming"));
  EXPECT_FALSE(path_exists(target));
}

TEST_F(RelocateTest, WhatIsLeftAlone) {
  auto [oldText, oldInfo] = layout("");
  std::string oldBook = oldInfo.Books[0].Path;
  auto [newText, newInfo] = layout((disk_ / "books").string());
  std::string newBook = newInfo.Books[0].Path;
  auto m = manager((disk_ / "books").string());

  // No previous file, or no old book: nothing happens.
  ASSERT_TRUE(m->relocateBooks("", newInfo));
  ASSERT_TRUE(m->relocateBooks(oldText, newInfo));
  EXPECT_FALSE(cap_->has("moving the KESSA4 book"));

  // A store that moved keeps its book where it is.
  ASSERT_TRUE(write_file_atomic(oldBook, "book"));
  KESSAInfo movedStore = newInfo;
  movedStore.Books[0].Store.Path = (disk_ / "elsewhere" / "s_store").string();
  ASSERT_TRUE(m->relocateBooks(oldText, movedStore));
  EXPECT_TRUE(path_exists(oldBook));

  // One file under both names is fine; two different files stop the start.
  ASSERT_EQ(::link(oldBook.c_str(), newBook.c_str()), 0);
  ASSERT_TRUE(m->relocateBooks(oldText, newInfo));
  ASSERT_EQ(::unlink(newBook.c_str()), 0);
  ASSERT_TRUE(write_file_atomic(newBook, "other"));
  auto st = m->relocateBooks(oldText, newInfo);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "book \"s_book\" exists at both " + oldBook + " and " + newBook +
                                      ": remove the one to discard, keeping the book that matches the store");
  EXPECT_FALSE(cap_->has("moving the KESSA4 book"));
}

TEST(ExtendStartTimeout, NoticesWhileTheCopyGrows) {
  Notices notices;
  StorageOS os = StorageOS::Default();
  os.notify = [&](const std::string& s) { notices.add(s); };
  os.startTimeoutExtension = std::chrono::milliseconds(5);
  // Grows in three intervals, then stands still (and would grow again later).
  std::vector<int64_t> sizes = {0, 10, 20, 30, 30, 40, 50};
  std::atomic<size_t> calls{0};
  auto stop = extendStartTimeout(
      [&] {
        size_t i = calls.fetch_add(1);
        return sizes[std::min(i, sizes.size() - 1)];
      },
      os);
  for (int i = 0; i < 2000 && calls.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  stop();
  EXPECT_EQ(calls.load(), 5u);
  EXPECT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices.sent[0], "EXTEND_TIMEOUT_USEC=10000");
}

}  // namespace
}  // namespace harbell::storage
