#include <curl/curl.h>

#include <gtest/gtest.h>

#include "base/log.h"

namespace {

// This binary finds a library called libcurl.so.4 that lacks libcurl's
// functions before the system's: every call fails as libcurl fails without
// a handle, nothing crashes, and the reason is logged once.
TEST(LazyCurlMissing, EveryCallFailsCleanlyAndTheReasonIsLogged) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_FAILED_INIT);
  EXPECT_EQ(curl_easy_init(), nullptr);
  EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/"), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_perform(nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
  long code = 0;
  EXPECT_EQ(curl_easy_getinfo(nullptr, CURLINFO_RESPONSE_CODE, &code), CURLE_BAD_FUNCTION_ARGUMENT);
  curl_easy_cleanup(nullptr);
  EXPECT_STREQ(curl_easy_strerror(CURLE_FAILED_INIT), "libcurl could not be loaded");
  EXPECT_EQ(curl_slist_append(nullptr, "A: b"), nullptr);
  curl_slist_free_all(nullptr);
  EXPECT_EQ(curl_url(), nullptr);
  char* part = reinterpret_cast<char*>(1);
  EXPECT_EQ(curl_url_set(nullptr, CURLUPART_URL, "http://127.0.0.1/", 0), CURLUE_BAD_HANDLE);
  EXPECT_EQ(curl_url_get(nullptr, CURLUPART_HOST, &part, 0), CURLUE_BAD_HANDLE);
  EXPECT_EQ(part, nullptr);
  curl_url_cleanup(nullptr);
  curl_free(nullptr);
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("cannot load libcurl"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("cannot load libcurl"), logged.rfind("cannot load libcurl")) << "logged more than once";
}

}  // namespace
