/*
 * Checks, against the real libcurl, that the wrapped functions load it only on first use and hand
 * their arguments on unchanged. It probes the dynamic loader before and after the first call, then
 * takes URLs apart, then runs file transfers that set options of several argument types and read
 * results back. The order matters: loading lasts for the rest of the process, so the probe for an
 * unloaded library has to come first.
 */
#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does not
// load it. A handle obtained this way adds a reference, which dlclose drops again.
bool curlLoaded() {
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// Returning any count other than the bytes offered would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One test: whether libcurl is loaded can be seen only before the first
// call in the process.
TEST(LazyCurl, LoadsOnTheFirstCallAndPassesEveryKindOfArgumentOn) {
  EXPECT_FALSE(curlLoaded()) << "libcurl is loaded before anything called it";

  // The URL interface.
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(curlLoaded());
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "HTTP://Example.ORG:8080/a/../b?q=1", 0), CURLUE_OK);
  char* part = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &part, 0), CURLUE_OK);
  EXPECT_STREQ(part, "Example.ORG");
  curl_free(part);
  ASSERT_EQ(curl_url_get(u, CURLUPART_URL, &part, 0), CURLUE_OK);
  // The scheme is lower-cased and /a/../b collapses to /b, while the host keeps its case.
  EXPECT_STREQ(part, "http://Example.ORG:8080/b?q=1");
  curl_free(part);
  curl_url_cleanup(u);
  u = curl_url();
  ASSERT_NE(u, nullptr);
  EXPECT_NE(curl_url_set(u, CURLUPART_URL, "http://exa mple.org/", 0), CURLUE_OK);
  EXPECT_STRNE(curl_url_strerror(CURLUE_MALFORMED_INPUT), "");
  curl_url_cleanup(u);

  // A transfer from a file, setting an option of each type: a string, a
  // long, a callback, a pointer and a 64-bit offset, and reading back.
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  auto path = std::filesystem::temp_directory_path() / ("lazy-curl-" + std::to_string(::getpid()));
  std::string content;
  // Ends at 3002 bytes: 290 for the numbers 0 to 99, then 678 numbers of four bytes each.
  for (int i = 0; content.size() < 3000; ++i) content += std::to_string(i) + ",";
  std::ofstream(path, std::ios::binary) << content;
  std::string url = "file://" + path.string();
  // The second offset is 2992, so that transfer must deliver just the last 10 bytes, which shows
  // that the 64-bit value arrived intact.
  for (curl_off_t from : {curl_off_t{0}, static_cast<curl_off_t>(content.size() - 10)}) {
    SCOPED_TRACE(from);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    std::string body;
    curl_slist* headers = curl_slist_append(nullptr, "X-Unused: 1");
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, from), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "file"), CURLE_OK);
    CURLcode rc = curl_easy_perform(h);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(body, content.substr(static_cast<size_t>(from)));
    curl_off_t got = 0;
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got), CURLE_OK);
    EXPECT_EQ(got, static_cast<curl_off_t>(body.size()));
    char* effective = nullptr;
    EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
    EXPECT_STREQ(effective, url.c_str());
    // An unknown option is refused by libcurl, not taken for another.
    EXPECT_NE(curl_easy_setopt(h, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLE_OK);
    // The handle refers to this list without copying it, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  std::filesystem::remove(path);
}

}  // namespace
