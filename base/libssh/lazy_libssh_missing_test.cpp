#include <libssh/libssh.h>
#include <libssh/server.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// This binary finds a library called libssh.so.4 that lacks libssh's
// functions before the system's: every call fails as libssh fails without
// a session, no two keys compare equal, nothing crashes, and the reason is
// logged once.
TEST(LazyLibsshMissing, EveryCallFailsCleanlyAndTheReasonIsLogged) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(ssh_new(), nullptr);
  EXPECT_EQ(ssh_bind_new(), nullptr);
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_ERROR);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(ssh_pki_import_pubkey_base64("AAAA", SSH_KEYTYPE_ED25519, &key), SSH_ERROR);
  EXPECT_NE(ssh_key_cmp(nullptr, nullptr, SSH_KEY_CMP_PUBLIC), 0);
  EXPECT_EQ(ssh_bind_listen(nullptr), SSH_ERROR);
  EXPECT_EQ(ssh_bind_get_fd(nullptr), SSH_INVALID_SOCKET);
  EXPECT_EQ(ssh_message_get(nullptr), nullptr);
  EXPECT_EQ(ssh_channel_write(nullptr, "x", 1), SSH_ERROR);
  EXPECT_TRUE(ssh_channel_is_closed(nullptr));
  EXPECT_STREQ(ssh_get_error(nullptr), "libssh could not be loaded");
  ssh_free(nullptr);
  ssh_bind_free(nullptr);
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("cannot load libssh"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("cannot load libssh"), logged.rfind("cannot load libssh")) << "logged more than once";
}

}  // namespace
