// The libgit2 functions the repository mirror calls, each loading libgit2
// on the first call of any of them and passing the call on. Linked as a
// needed library, libgit2 brought mbed TLS, libssh2 and its HTTP parser with
// it, whose loading and relocation kept most of a megabyte resident in a
// daemon that opens no repository unless a mirror is configured. A program
// whose libgit2 cannot be loaded still starts: each call fails as libgit2
// fails on an object it could not find (GIT_ERROR, no object, an invalid
// type), git_error_last says why, and the reason is logged once.
#include <dlfcn.h>
#include <git2.h>

#include <string>

#include "base/log.h"

// Every function passed on as it is, as (return type, name, parameters,
// arguments, what it returns when libgit2 could not be loaded).
#define HB_LIBGIT2_FUNCTIONS(X)                                                                                       \
  X(void, git_commit_free, (git_commit * c), (c), void())                                                           \
  X(int, git_commit_lookup, (git_commit * *out, git_repository * r, const git_oid* id), (out, r, id), GIT_ERROR)    \
  X(const git_oid*, git_commit_parent_id, (const git_commit* c, unsigned int n), (c, n), nullptr)                   \
  X(unsigned int, git_commit_parentcount, (const git_commit* c), (c), 0)                                            \
  X(const git_oid*, git_commit_tree_id, (const git_commit* c), (c), nullptr)                                        \
  X(void, git_config_free, (git_config * c), (c), void())                                                           \
  X(int, git_config_get_string, (const char** out, const git_config* c, const char* name), (out, c, name),         \
    GIT_ERROR)                                                                                                        \
  X(int, git_graph_descendant_of, (git_repository * r, const git_oid* c, const git_oid* a), (r, c, a), GIT_ERROR)   \
  X(int, git_libgit2_init, (), (), GIT_ERROR)                                                                       \
  X(int, git_libgit2_version, (int* major, int* minor, int* rev), (major, minor, rev), GIT_ERROR)                   \
  X(void, git_object_free, (git_object * o), (o), void())                                                           \
  X(const git_oid*, git_object_id, (const git_object* o), (o), nullptr)                                             \
  X(int, git_object_lookup, (git_object * *out, git_repository * r, const git_oid* id, git_object_t t),             \
    (out, r, id, t), GIT_ERROR)                                                                                       \
  X(int, git_object_peel, (git_object * *out, const git_object* o, git_object_t t), (out, o, t), GIT_ERROR)         \
  X(git_object_t, git_object_type, (const git_object* o), (o), GIT_OBJECT_INVALID)                                  \
  X(int, git_odb_exists, (git_odb * db, const git_oid* id), (db, id), 0)                                            \
  X(void, git_odb_free, (git_odb * db), (db), void())                                                               \
  X(const void*, git_odb_object_data, (git_odb_object * o), (o), nullptr)                                           \
  X(void, git_odb_object_free, (git_odb_object * o), (o), void())                                                   \
  X(size_t, git_odb_object_size, (git_odb_object * o), (o), 0)                                                      \
  X(git_object_t, git_odb_object_type, (git_odb_object * o), (o), GIT_OBJECT_INVALID)                               \
  X(int, git_odb_read, (git_odb_object * *out, git_odb * db, const git_oid* id), (out, db, id), GIT_ERROR)          \
  X(int, git_odb_read_header, (size_t * len, git_object_t * type, git_odb * db, const git_oid* id),                \
    (len, type, db, id), GIT_ERROR)                                                                                   \
  /* Ids never compare equal without the library. */                                                                \
  X(int, git_oid_cmp, (const git_oid* a, const git_oid* b), (a, b), 1)                                              \
  X(int, git_oid_equal, (const git_oid* a, const git_oid* b), (a, b), 0)                                            \
  X(int, git_oid_fromstrn, (git_oid * out, const char* s, size_t n), (out, s, n), GIT_ERROR)                        \
  X(int, git_packbuilder_foreach, (git_packbuilder * pb, git_packbuilder_foreach_cb cb, void* p), (pb, cb, p),     \
    GIT_ERROR)                                                                                                        \
  X(void, git_packbuilder_free, (git_packbuilder * pb), (pb), void())                                               \
  X(int, git_packbuilder_insert, (git_packbuilder * pb, const git_oid* id, const char* n), (pb, id, n), GIT_ERROR)  \
  X(int, git_packbuilder_insert_commit, (git_packbuilder * pb, const git_oid* id), (pb, id), GIT_ERROR)             \
  X(int, git_packbuilder_insert_recur, (git_packbuilder * pb, const git_oid* id, const char* n), (pb, id, n),      \
    GIT_ERROR)                                                                                                        \
  X(int, git_packbuilder_insert_walk, (git_packbuilder * pb, git_revwalk * w), (pb, w), GIT_ERROR)                  \
  X(int, git_packbuilder_new, (git_packbuilder * *out, git_repository * r), (out, r), GIT_ERROR)                    \
  X(size_t, git_packbuilder_object_count, (git_packbuilder * pb), (pb), 0)                                          \
  X(unsigned int, git_packbuilder_set_threads, (git_packbuilder * pb, unsigned int n), (pb, n), 0)                  \
  X(void, git_reference_free, (git_reference * r), (r), void())                                                     \
  X(void, git_reference_iterator_free, (git_reference_iterator * i), (i), void())                                   \
  X(int, git_reference_iterator_new, (git_reference_iterator * *out, git_repository * r), (out, r), GIT_ERROR)      \
  X(int, git_reference_lookup, (git_reference * *out, git_repository * r, const char* n), (out, r, n), GIT_ERROR)   \
  X(const char*, git_reference_name, (const git_reference* r), (r), nullptr)                                        \
  X(int, git_reference_name_to_id, (git_oid * out, git_repository * r, const char* n), (out, r, n), GIT_ERROR)      \
  X(int, git_reference_next, (git_reference * *out, git_reference_iterator * i), (out, i), GIT_ERROR)               \
  X(int, git_reference_resolve, (git_reference * *out, const git_reference* r), (out, r), GIT_ERROR)                \
  X(const char*, git_reference_symbolic_target, (const git_reference* r), (r), nullptr)                             \
  X(const git_oid*, git_reference_target, (const git_reference* r), (r), nullptr)                                   \
  X(git_reference_t, git_reference_type, (const git_reference* r), (r), GIT_REFERENCE_INVALID)                      \
  X(int, git_repository_config_snapshot, (git_config * *out, git_repository * r), (out, r), GIT_ERROR)              \
  X(void, git_repository_free, (git_repository * r), (r), void())                                                   \
  X(int, git_repository_odb, (git_odb * *out, git_repository * r), (out, r), GIT_ERROR)                             \
  X(int, git_repository_open_ext, (git_repository * *out, const char* path, unsigned int flags, const char* ceil), \
    (out, path, flags, ceil), GIT_ERROR)                                                                              \
  X(void, git_revwalk_free, (git_revwalk * w), (w), void())                                                         \
  X(int, git_revwalk_hide, (git_revwalk * w, const git_oid* id), (w, id), GIT_ERROR)                                \
  X(int, git_revwalk_new, (git_revwalk * *out, git_repository * r), (out, r), GIT_ERROR)                            \
  X(int, git_revwalk_next, (git_oid * out, git_revwalk * w), (out, w), GIT_ERROR)                                   \
  X(int, git_revwalk_push, (git_revwalk * w, const git_oid* id), (w, id), GIT_ERROR)                                \
  X(void, git_tag_free, (git_tag * t), (t), void())                                                                 \
  X(int, git_tag_lookup, (git_tag * *out, git_repository * r, const git_oid* id), (out, r, id), GIT_ERROR)          \
  X(const git_oid*, git_tag_target_id, (const git_tag* t), (t), nullptr)                                            \
  X(const git_tree_entry*, git_tree_entry_byindex, (const git_tree* t, size_t i), (t, i), nullptr)                  \
  X(const git_oid*, git_tree_entry_id, (const git_tree_entry* e), (e), nullptr)                                     \
  X(git_object_t, git_tree_entry_type, (const git_tree_entry* e), (e), GIT_OBJECT_INVALID)                          \
  X(size_t, git_tree_entrycount, (const git_tree* t), (t), 0)                                                       \
  X(void, git_tree_free, (git_tree * t), (t), void())                                                               \
  X(int, git_tree_lookup, (git_tree * *out, git_repository * r, const git_oid* id), (out, r, id), GIT_ERROR)

namespace {

// The table of libgit2's entry points, one pointer for each row of the list above plus the two
// functions written by hand below. It is either complete, with loaded true, or wholly null with
// loaded false; load() returns nothing in between, so a forwarder needs to test loaded alone and
// not its own pointer.
struct Api {
// Turns a row into a function pointer of the same name and signature: the row of git_oid_cmp
// becomes a field git_oid_cmp that takes two const git_oid pointers and returns int. The arguments
// and the failure value are not used here.
#define HB_FIELD(ret, name, params, args, failed) ret(*name) params = nullptr;
  HB_LIBGIT2_FUNCTIONS(HB_FIELD)
#undef HB_FIELD
  const git_error* (*git_error_last)() = nullptr;
  // This and git_error_last stay out of the list because a constant is not enough when the library
  // is absent: one must hand out an error object, the other must write to the caller's buffer.
  // Each therefore needs its field, its bind() call in load() and its definition kept in step by
  // hand.
  char* (*git_oid_tostr)(char*, size_t, const git_oid*) = nullptr;
  // Set only after every pointer has been found.
  bool loaded = false;
};

// Looks one function up and stores it in its field, with the type taken from the field. dlsym
// knows names but no signatures, so nothing here notices a function whose parameters differ; that
// the library is opened under the ABI version of the headers is what makes the cast fit.
template <class F>
bool bind(void* lib, const char* name, F& f) {
  // Searches from the handle of the opened library, not the whole program. The forwarders below
  // bear the same names, and a program-wide search could find them instead, so that a call would
  // end up calling itself.
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

// The library's own name and the ABI version the headers are of (libgit2
// changes its ABI between minor versions), from the loader's usual search
// path; never a path from the configuration or a request.
constexpr const char* kSoname = "libgit2.so." LIBGIT2_SOVERSION;

// Called from load() alone, on one of two paths that each return straight after it. As load() runs
// once per process, the reason is logged at most once, however many calls fail later.
void refuse(const std::string& why) {
  harbell::log::error("cannot load libgit2: repository mirrors cannot be served", {{"error", why}});
}

// Opens the library and fills a table, or logs why not and returns an empty one. It reports
// failure through the loaded flag rather than to its caller, as the caller is whichever git
// function happened to come first.
Api load() {
  Api a;
  // RTLD_NOW resolves the library's own symbols here, so a missing dependency fails at this point,
  // where it can be reported, and not in the middle of a later call. RTLD_LOCAL keeps its names
  // from serving other libraries' lookups. The handle is not closed after success, since the
  // pointers in the table are valid only while the library stays loaded.
  void* lib = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // Read right away, as a further call of the dl functions may replace the text. dlerror can
    // return null, from which no std::string may be built.
    const char* why = ::dlerror();
    refuse(why != nullptr ? why : "unknown error");
    return a;
  }
  bool all = bind(lib, "git_error_last", a.git_error_last) && bind(lib, "git_oid_tostr", a.git_oid_tostr);
// The field and the looked-up string both come from the row's name, so they cannot drift apart.
// After the first miss all stays false and the && skips the remaining lookups, leaving their
// fields null.
#define HB_BIND(ret, name, params, args, failed) all = all && bind(lib, #name, a.name);
  HB_LIBGIT2_FUNCTIONS(HB_BIND)
#undef HB_BIND
  if (!all) {
    // Reached when a library of the right name opens but is not a usable libgit2, as with the fake
    // one built for the test.
    refuse(std::string(kSoname) + " lacks a function this program calls");
    // A new, empty table instead of a, which may hold some pointers already.
    return Api{};
  }
  a.loaded = true;
  return a;
}

// Loaded once, by whichever thread calls first; read-only afterwards.
const Api& api() {
  // Threads that arrive during the first call wait until load() is done. A failure is kept as
  // well: there is no second attempt before the process restarts. Nothing that load() calls,
  // logging included, may call a git function from here, as that would enter this initialization
  // again while it is running.
  static const Api a = load();
  return a;
}

}  // namespace

extern "C" {

// Defines the function that git2.h declares, so callers link against this one and need no libgit2
// at link time. For git_oid_cmp without the library it returns 1, otherwise what the pointer
// returns for (a, b). Rows of type void use void() as their failure value, which a void function
// may return. On failure the out parameters are left untouched, so callers should set them
// beforehand, as with a repository pointer started at null.
#define HB_FORWARD(ret, name, params, args, failed) \
  ret name params {                                 \
    const Api& lib = api();                         \
    if (!lib.loaded) return failed;                 \
    return lib.name args;                           \
  }
// One row in the list yields the field, the lookup and this definition together. A new row also
// makes the function a requirement: if the installed library lacks it, load() refuses the library
// and all the others fail too.
HB_LIBGIT2_FUNCTIONS(HB_FORWARD)
#undef HB_FORWARD

const git_error* git_error_last(void) {
  // An array and not a literal, because the message field of git_error is a pointer to non-const
  // char. Both objects are static, so the returned pointer stays valid however long the caller
  // keeps it.
  static char message[] = "libgit2 could not be loaded";
  static const git_error unloaded{message, GIT_ERROR_OS};
  const Api& a = api();
  // Never null when the library is absent, so callers may then read the message without a check.
  // With the library loaded the answer is its own, which concerns the calling thread's last error.
  return a.loaded ? a.git_error_last() : &unloaded;
}

// Writes an empty string, as libgit2 does for an id it cannot write.
char* git_oid_tostr(char* out, size_t n, const git_oid* id) {
  const Api& a = api();
  if (a.loaded) return a.git_oid_tostr(out, n, id);
  // A size of 1 is enough, as only the terminator is written: a buffer holding "garbage" reads as
  // empty afterwards. With a null buffer or size 0 nothing is written, and out is returned in
  // either case.
  if (out != nullptr && n > 0) out[0] = '\0';
  return out;
}

}  // extern "C"
