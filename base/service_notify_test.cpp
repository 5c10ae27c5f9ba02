#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace harbell {
namespace {

// A manager's end of the socket: bound to a path or, when the name starts
// with '@', to an abstract name.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The next datagram, if one is queued.
  std::optional<std::string> next() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("notify-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(ServiceNotify, SendsTheStateToAPathOrAnAbstractName) {
  const std::string names[] = {
      (dir_ / "notify").string(),
      "@harbell-notify-test-" + std::to_string(::getpid()),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Listener l(name);
    ASSERT_TRUE(l.bound()) << std::strerror(errno);
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    EXPECT_GT(notifyServiceManagerSocket("READY=1"), 0);
    EXPECT_GT(notifyServiceManagerSocket("STATUS=relocating\nEXTEND_TIMEOUT_USEC=20000000"), 0);
    EXPECT_EQ(l.next(), "READY=1");
    EXPECT_EQ(l.next(), "STATUS=relocating\nEXTEND_TIMEOUT_USEC=20000000");
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), name.c_str()) << "later notices need the variable";
  }
}

TEST_F(ServiceNotify, NoManagerOrABadAddress) {
  struct Case {
    const char* env;  // null: unset
    int want;         // 0, or the sign of the answer
  };
  const std::string missing = (dir_ / "nobody-listens").string();
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"relative/notify", -1},
      {missing.c_str(), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) {
      ASSERT_EQ(::setenv("NOTIFY_SOCKET", c.env, 1), 0);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
    int rc = notifyServiceManagerSocket("READY=1");
    if (c.want == 0) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_LT(rc, 0);
    }
  }
  const std::string tooLong = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", tooLong.c_str(), 1), 0);
  EXPECT_EQ(notifyServiceManagerSocket("READY=1"), -EINVAL);
}

}  // namespace
}  // namespace harbell
