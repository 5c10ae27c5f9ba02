// The libssh functions the SSH server calls, each loading libssh on the
// first call of any of them and passing the call on. Linked as a needed
// library, libssh brought Kerberos and GSSAPI with it, whose loading and
// relocation kept most of a megabyte resident in a daemon that serves no
// SSH unless a mirror asks for it. A program whose libssh cannot be loaded
// still starts: each call fails as libssh fails without a session (no
// session, no key, SSH_ERROR), and the reason is logged once.
#include <dlfcn.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <string>

#include "base/log.h"

// Every function as (return type, name, parameters, arguments, what it
// returns when libssh could not be loaded).
#define HB_LIBSSH_FUNCTIONS(X)                                                                                        \
  X(int, ssh_bind_accept, (ssh_bind b, ssh_session s), (b, s), SSH_ERROR)                                           \
  X(void, ssh_bind_free, (ssh_bind b), (b), void())                                                                 \
  X(socket_t, ssh_bind_get_fd, (ssh_bind b), (b), SSH_INVALID_SOCKET)                                               \
  X(int, ssh_bind_listen, (ssh_bind b), (b), SSH_ERROR)                                                             \
  X(ssh_bind, ssh_bind_new, (), (), nullptr)                                                                        \
  X(int, ssh_bind_options_set, (ssh_bind b, enum ssh_bind_options_e t, const void* v), (b, t, v), SSH_ERROR)        \
  X(int, ssh_channel_close, (ssh_channel c), (c), SSH_ERROR)                                                        \
  X(void, ssh_channel_free, (ssh_channel c), (c), void())                                                           \
  X(int, ssh_channel_is_closed, (ssh_channel c), (c), 1)                                                            \
  X(int, ssh_channel_is_eof, (ssh_channel c), (c), 1)                                                               \
  X(int, ssh_channel_read_timeout, (ssh_channel c, void* d, uint32_t n, int err, int ms), (c, d, n, err, ms),       \
    SSH_ERROR)                                                                                                        \
  X(int, ssh_channel_request_send_exit_status, (ssh_channel c, int s), (c, s), SSH_ERROR)                           \
  X(int, ssh_channel_send_eof, (ssh_channel c), (c), SSH_ERROR)                                                     \
  X(int, ssh_channel_write, (ssh_channel c, const void* d, uint32_t n), (c, d, n), SSH_ERROR)                       \
  X(int, ssh_channel_write_stderr, (ssh_channel c, const void* d, uint32_t n), (c, d, n), SSH_ERROR)                \
  X(void, ssh_disconnect, (ssh_session s), (s), void())                                                             \
  X(void, ssh_free, (ssh_session s), (s), void())                                                                   \
  X(const char*, ssh_get_error, (void* e), (e), "libssh could not be loaded")                                       \
  X(socket_t, ssh_get_fd, (ssh_session s), (s), SSH_INVALID_SOCKET)                                                 \
  X(int, ssh_get_status, (ssh_session s), (s), SSH_CLOSED_ERROR)                                                    \
  X(int, ssh_handle_key_exchange, (ssh_session s), (s), SSH_ERROR)                                                  \
  X(int, ssh_is_connected, (ssh_session s), (s), 0)                                                                 \
  /* Keys never compare equal without the library: 0 would mean a match. */                                         \
  X(int, ssh_key_cmp, (const ssh_key a, const ssh_key b, enum ssh_keycmp_e w), (a, b, w), 1)                        \
  X(void, ssh_key_free, (ssh_key k), (k), void())                                                                   \
  X(enum ssh_keytypes_e, ssh_key_type_from_name, (const char* n), (n), SSH_KEYTYPE_UNKNOWN)                         \
  X(ssh_key, ssh_message_auth_pubkey, (ssh_message m), (m), nullptr)                                                \
  X(enum ssh_publickey_state_e, ssh_message_auth_publickey_state, (ssh_message m), (m), SSH_PUBLICKEY_STATE_ERROR)   \
  X(int, ssh_message_auth_reply_pk_ok_simple, (ssh_message m), (m), SSH_ERROR)                                      \
  X(int, ssh_message_auth_reply_success, (ssh_message m, int partial), (m, partial), SSH_ERROR)                     \
  X(int, ssh_message_auth_set_methods, (ssh_message m, int methods), (m, methods), SSH_ERROR)                       \
  X(const char*, ssh_message_auth_user, (ssh_message m), (m), nullptr)                                              \
  X(ssh_channel, ssh_message_channel_request_channel, (ssh_message m), (m), nullptr)                                \
  X(const char*, ssh_message_channel_request_command, (ssh_message m), (m), nullptr)                                \
  X(ssh_channel, ssh_message_channel_request_open_reply_accept, (ssh_message m), (m), nullptr)                      \
  X(int, ssh_message_channel_request_reply_success, (ssh_message m), (m), SSH_ERROR)                                \
  X(void, ssh_message_free, (ssh_message m), (m), void())                                                           \
  X(ssh_message, ssh_message_get, (ssh_session s), (s), nullptr)                                                    \
  X(int, ssh_message_reply_default, (ssh_message m), (m), SSH_ERROR)                                                \
  X(int, ssh_message_service_reply_success, (ssh_message m), (m), SSH_ERROR)                                        \
  X(int, ssh_message_subtype, (ssh_message m), (m), -1)                                                             \
  X(int, ssh_message_type, (ssh_message m), (m), -1)                                                                \
  X(ssh_session, ssh_new, (), (), nullptr)                                                                          \
  X(int, ssh_options_set, (ssh_session s, enum ssh_options_e t, const void* v), (s, t, v), SSH_ERROR)               \
  X(int, ssh_pki_export_privkey_base64,                                                                             \
    (const ssh_key k, const char* pass, ssh_auth_callback fn, void* data, char** b64), (k, pass, fn, data, b64),    \
    SSH_ERROR)                                                                                                        \
  X(int, ssh_pki_generate, (enum ssh_keytypes_e t, int p, ssh_key* k), (t, p, k), SSH_ERROR)                        \
  X(int, ssh_pki_import_privkey_base64,                                                                             \
    (const char* b64, const char* pass, ssh_auth_callback fn, void* data, ssh_key* k), (b64, pass, fn, data, k),    \
    SSH_ERROR)                                                                                                        \
  X(int, ssh_pki_import_pubkey_base64, (const char* b64, enum ssh_keytypes_e t, ssh_key* k), (b64, t, k), SSH_ERROR) \
  X(void, ssh_set_auth_methods, (ssh_session s, int methods), (s, methods), void())                                 \
  X(void, ssh_string_free_char, (char* s), (s), void())

namespace {

// Holds one function pointer per row of HB_LIBSSH_FUNCTIONS, each field named after its function.
// load() returns either an Api with loaded set and no pointer null, or one with loaded false. The
// forwarders look at loaded alone, so no other combination may leave load().
struct Api {
#define HB_FIELD(ret, name, params, args, failed) ret(*name) params = nullptr;
  HB_LIBSSH_FUNCTIONS(HB_FIELD)
#undef HB_FIELD
  bool loaded = false;
};

// Looks one symbol up and stores it in f, whose type F is deduced from the Api field, so the cast
// gives the pointer the signature written in the table. dlsym cannot check that signature: a row
// that disagrees with the loaded library would bind all the same.
template <class F>
bool bind(void* lib, const char* name, F& f) {
  // The lookup goes through the handle, which searches that library and its dependencies. The
  // forwarders at the end of the file carry the same names, so a lookup in the global scope could
  // find them instead and make a forwarder call itself.
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

// Runs while the static in api() is still being initialised, so the logging path must not call a
// forwarded ssh_ function: that would enter the same initialisation again on the same thread,
// which the language leaves undefined.
void refuse(const std::string& why) {
  harbell::log::error("cannot load libssh: the SSH server cannot start", {{"error", why}});
}

Api load() {
  Api a;
  // The library's own name and ABI version, from the loader's usual search
  // path; never a path from the configuration or a request.
  void* lib = ::dlopen("libssh.so.4", RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the library's undefined functions during dlopen, so a dependency that cannot
  // be satisfied ends here too and not in the middle of a later SSH call.
  if (lib == nullptr) {
    // dlerror may return null, and a std::string must not be built from null, hence the fallback
    // text.
    const char* why = ::dlerror();
    refuse(why != nullptr ? why : "unknown error");
    return a;
  }
  bool all = true;
// After the first missing symbol all is false and && skips the remaining lookups, so later fields
// stay null. If ssh_bind_accept, the first row, is missing, no further dlsym call is made.
#define HB_BIND(ret, name, params, args, failed) all = all && bind(lib, #name, a.name);
  HB_LIBSSH_FUNCTIONS(HB_BIND)
#undef HB_BIND
  if (!all) {
    refuse("libssh.so.4 lacks a function this program calls");
    // A fresh Api is returned and not the partly filled a, so one missing function disables them
    // all: a caller cannot get a real session from ssh_new and then find another function absent.
    return Api{};
  }
  // Set only after every pointer is known to be non-null, which is what lets the forwarders call
  // without a check of their own. The handle is not closed, since the pointers lead into the
  // mapped library.
  a.loaded = true;
  return a;
}

// Loaded once, by whichever thread calls first; read-only afterwards.
const Api& api() {
  // Threads that arrive during load() wait for it to finish. A failed load is kept like a
  // successful one, so it is not retried. Api has a trivial destructor, so the pointers stay
  // usable in calls made while other statics are destroyed.
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

// Defines the public function for a row. For ssh_new the body returns nullptr when loaded is false
// and lib.ssh_new() otherwise. Void rows pass void() as failed, because "return void();" is valid
// in a void function and one macro body then serves all rows.
#define HB_FORWARD(ret, name, params, args, failed) \
  ret name params {                                 \
    const Api& lib = api();                         \
    if (!lib.loaded) return failed;                 \
    return lib.name args;                           \
  }
// The definitions must agree with the declarations in the libssh headers, since extern "C"
// functions cannot be overloaded. A new function needs one row in the table, which adds its field,
// its lookup and its forwarder together.
HB_LIBSSH_FUNCTIONS(HB_FORWARD)
#undef HB_FORWARD

}  // extern "C"
