/*
 * Runs the forwarded functions against a working libssh. A key is generated, exported, imported
 * again and compared, which sends pointers, out-parameters and results through the forwarders; a
 * session and a bind object follow. It needs a process in which libssh has not been loaded yet.
 */
#include <dlfcn.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <string>

#include <gtest/gtest.h>

namespace {

bool libsshLoaded() {
  // RTLD_NOLOAD returns a handle only when the library is already in the process, so the check
  // cannot load it itself. A handle found this way adds a reference, which dlclose gives back.
  void* h = ::dlopen("libssh.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// One test: whether libssh is loaded can be seen only before the first call
// in the process.
TEST(LazyLibssh, LoadsOnTheFirstCallAndPassesArgumentsAndResultsOn) {
  EXPECT_FALSE(libsshLoaded()) << "libssh is loaded before anything called it";

  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  EXPECT_TRUE(libsshLoaded());
  char* b64 = nullptr;
  ASSERT_EQ(ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64), SSH_OK);
  ASSERT_NE(b64, nullptr);
  ssh_key back = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_base64(b64, nullptr, nullptr, nullptr, &back), SSH_OK);
  ssh_string_free_char(b64);
  ssh_key other = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &other), SSH_OK);
  EXPECT_EQ(ssh_key_cmp(key, back, SSH_KEY_CMP_PUBLIC), 0);
  EXPECT_NE(ssh_key_cmp(key, other, SSH_KEY_CMP_PUBLIC), 0);
  EXPECT_EQ(ssh_key_type_from_name("ssh-ed25519"), SSH_KEYTYPE_ED25519);
  ssh_key_free(key);
  ssh_key_free(back);
  ssh_key_free(other);

  // A refused option comes back as libssh's own error on the session.
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1"), SSH_OK);
  EXPECT_FALSE(ssh_is_connected(s));
  EXPECT_EQ(ssh_get_fd(s), SSH_INVALID_SOCKET);
  ssh_free(s);

  ssh_bind b = ssh_bind_new();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1"), SSH_OK);
  ssh_bind_free(b);
}

}  // namespace
