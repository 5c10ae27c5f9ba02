// Helpers of the template tests: render one embedded template with the
// generation's functions, compare with golden files, check a program made
// of rendered files plus stand-ins for the files other templates provide,
// and run the regular expressions written in rendered files.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/bclcheck/check.h"
#include "base/files.h"
#include "src/bcl/generate.h"
#include "src/bcl/templates.h"

namespace harbell::bcl::testing {

inline std::string render(const std::string& name, const tmpl::Value& data) {
  auto text = template_file("templates/" + name);
  EXPECT_TRUE(text) << name;
  if (!text) return "";
  auto t = tmpl::Template::parse(name, *text, bclFuncs());
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return "";
  auto out = t->render(data);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

inline std::string static_file(const std::string& name) {
  auto text = template_file("templates/" + name);
  EXPECT_TRUE(text) << name;
  return text ? std::string(*text) : "";
}

inline void expect_golden(const std::string& name, const std::string& got) {
  std::string path = "testdata/golden/" + name;
  if (std::getenv("HARBELL_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(make_dirs("testdata/golden"));
    ASSERT_TRUE(write_file_atomic(path, got));
  }
  auto want = read_file(path);
  ASSERT_TRUE(want) << "missing golden file " << path << " (run with HARBELL_UPDATE_GOLDEN=1)";
  EXPECT_EQ(got, *want) << "golden " << path;
}

// Subroutines and objects that the parser, glue and cluster files of a
// registry program define, as empty stand-ins: the files under test are
// then checked on their own, whatever state the others are in.
inline constexpr std::string_view kRegistryStandIns = R"(bcl 4.1;
import cubby;
import rewrite;
sub bcl_init {
  new hb_req = cubby.req_store();
}
sub hb_rulesets {}
sub hb_req_init {}
sub hb_classify {}
sub hb_parse {}
sub hb_apply_resource_defaults {}
sub hb_cache_req_body {}
sub hb_adopt_response_inputs {}
sub hb_verify_content {}
sub hb_filestore_etag {}
sub hb_rewrite_beresp {}
sub hb_bodyedit {}
sub hb_rewrite_auth_realm {}
sub hb_cluster_init {}
sub hb_cluster_control {}
sub hb_firewall_eval {}
sub hb_firewall_fetch {}
sub hb_firewall_synth {}
sub hb_mirror_backend {}
)";

inline constexpr std::string_view kClassifyStandIn = R"(bcl 4.1;
import rewrite;
sub bcl_init {
  new hb_accept_headers = rewrite.ruleset({"
glob "*" ""
"});
  new hb_user_agents = rewrite.ruleset({"
glob "*" ""
"});
  new hb_urls = rewrite.ruleset({"
glob "*" ""
"});
}
sub hb_rulesets {}
)";

// Writes files into a fresh directory and checks `main` there.
class ProgramDir {
 public:
  ProgramDir() {
    char tmpl[] = "/tmp/bcltpl-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~ProgramDir() { (void)remove_all(dir_); }
  void write(const std::string& name, std::string_view text) {
    ASSERT_TRUE(write_file_atomic(path_join(dir_, name), std::string(text)));
  }
  Result<bclcheck::CheckedProgram> check(const std::string& main, std::vector<std::string> labels = {}) {
    bclcheck::CheckOptions opts;
    opts.label_exists = [labels](std::string_view l) {
      return std::find(labels.begin(), labels.end(), l) != labels.end();
    };
    return bclcheck::check_program(path_join(dir_, main), dir_, opts);
  }

 private:
  std::string dir_;
};

// A compiled PCRE2 pattern, as the engine compiles the literals.
class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &code, &offset, nullptr);
    EXPECT_NE(re_, nullptr) << pattern;
  }
  ~Regex() { pcre2_code_free(re_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool match(const std::string& s) const {
    if (re_ == nullptr) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

  // regsub/regsuball: the subject unchanged when nothing matches; "\N" in
  // the replacement is group N.
  std::string sub(const std::string& s, const std::string& replacement, bool all = false) const {
    if (re_ == nullptr) return s;
    std::string rep;
    for (size_t i = 0; i < replacement.size(); ++i) {
      if (replacement[i] == '\\' && i + 1 < replacement.size() && isdigit(static_cast<unsigned char>(replacement[i + 1]))) {
        rep += "${";
        rep += replacement[++i];
        rep += "}";
      } else if (replacement[i] == '$') {
        rep += "$$";
      } else {
        rep += replacement[i];
      }
    }
    std::vector<char> out(s.size() * 4 + rep.size() * 4 + 64);
    PCRE2_SIZE len = out.size();
    uint32_t opts = all ? PCRE2_SUBSTITUTE_GLOBAL : 0;
    int rc = pcre2_substitute(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, opts, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(rep.data()), rep.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    EXPECT_GE(rc, 0) << "substitute failed";
    if (rc < 0) return s;
    return std::string(out.data(), len);
  }

 private:
  pcre2_code* re_ = nullptr;
};

// The double-quoted literals of the first line of text that holds `marker`.
inline std::vector<std::string> literals_on_line(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << "no line with " << marker;
  if (at == std::string::npos) return {};
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = text.find('\n', at);
  std::string line = text.substr(begin, end - begin);
  std::vector<std::string> out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    size_t j = line.find('"', i + 1);
    if (j == std::string::npos) break;
    out.push_back(line.substr(i + 1, j - i - 1));
    i = j;
  }
  return out;
}

}  // namespace harbell::bcl::testing
