/*
 * Decides whether a BCL program is accepted. With HARBELL_HAVE_BCLCHECK defined the checker reads
 * the program and its error is passed on; without it the file only has to be readable, so its
 * contents are not judged.
 */
#include "base/files.h"
#include "engine/rovarir/program_check.h"

#ifdef HARBELL_HAVE_BCLCHECK
#include "engine/bclcheck/check.h"
#endif

namespace harbell::rovarir {

Result<void> check_program(const std::string& path, const std::string& bcl_path,
                           const std::function<bool(std::string_view)>& label_exists) {
#ifdef HARBELL_HAVE_BCLCHECK
  bclcheck::CheckOptions options;
  options.label_exists = label_exists;
  auto checked = bclcheck::check_program(path, bcl_path, options);
  if (!checked) return fail(checked.error());
  return {};
#else
  (void)bcl_path;
  (void)label_exists;
  auto content = read_file(path);
  if (!content) return fail(fmt::format("Message from BCC-compiler:\nCannot read file '{}': {}", path, content.error().message()));
  return {};
#endif
}

}  // namespace harbell::rovarir
