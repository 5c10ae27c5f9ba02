// Feeds arbitrary bytes to the HTML form of the project page rewrite: no
// crash, a page whose anchors are all allowed comes out unchanged but for
// an anchor still open at its end, which is cut off from its start tag on
// (or, when it cannot be read to its end, is refused), and under a policy
// that denies, hides and quarantines it answers exactly what the
// token-by-token filter answers. The tokenizer's shortcut for tags in the
// plain spelling reads as its general reading does.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sentrel/pypi/fuzz_util.h"
#include "sentrel/pypi/html_tokenizer.h"
#include "sentrel/pypi/reference_rewrite.h"

using namespace harbell::sentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  // Every token's bytes, in order, are the input, in either reading.
  {
    pypi::html::Tokenizer html5(in);
    std::string joined;
    while (auto t = html5.Next()) joined += t->raw;
    if (!html5.error() && joined != in) std::abort();
  }
  // The shortcut for tags in the plain spelling reads every token as the
  // general reading does, in either detail, recycled tokens and all.
  for (auto detail : {pypi::html::Tokenizer::Detail::kFull, pypi::html::Tokenizer::Detail::kAnchors}) {
    pypi::html::Tokenizer fast(in, detail, pypi::html::Tokenizer::Reading::kInstaller);
    pypi::html::Tokenizer full(in, detail, pypi::html::Tokenizer::Reading::kInstaller);
    full.ReadEveryTagInFull();
    for (;;) {
      auto a = fast.Next();
      auto b = full.Next();
      if (a.has_value() != b.has_value()) std::abort();
      if (!a) break;
      if (a->type != b->type || a->raw.data() != b->raw.data() || a->raw.size() != b->raw.size() ||
          a->data != b->data || a->attrs.size() != b->attrs.size()) {
        std::abort();
      }
      for (size_t i = 0; i < a->attrs.size(); ++i) {
        if (a->attrs[i].key != b->attrs[i].key || a->attrs[i].val != b->attrs[i].val ||
            a->attrs[i].hasValue != b->attrs[i].hasValue) {
          std::abort();
        }
      }
      fast.Recycle(std::move(*a));
    }
    if (fast.error().has_value() != full.error().has_value()) std::abort();
    if (fast.error() && fast.error()->message() != full.error()->message()) std::abort();
  }
  // The filter reads the page as the installer does.
  pypi::html::Tokenizer z(in, pypi::html::Tokenizer::Detail::kFull, pypi::html::Tokenizer::Reading::kInstaller);
  std::string joined;
  // Where the anchor still open at the end of the page starts; nested start
  // tags belong to the anchor already open, as they do to the filter.
  bool open = false;
  size_t openAt = 0;
  while (auto t = z.Next()) {
    if (!open && t->type == pypi::html::TokenType::kStartTag && t->data == "a") {
      open = true;
      openAt = joined.size();
    } else if (open && t->type == pypi::html::TokenType::kEndTag && t->data == "a") {
      open = false;
    }
    joined += t->raw;
  }
  if (!z.error() && joined != in) std::abort();
  const std::string expected = open ? in.substr(0, openAt) : in;

  auto ctx = pypi::fuzzing::context(jsoncodec::Jsonmap());
  firewall::UpstreamResponse resp;
  resp.Headers.set("Content-Type", "text/html");
  std::string judged = pypi::Transformer()->TransformManifest(in, resp, ctx);
  auto before = pypi::fuzzing::context(jsoncodec::Jsonmap());
  firewall::UpstreamResponse respBefore;
  respBefore.Headers.set("Content-Type", "text/html");
  std::string filtered = pypi::reference::TransformManifest(in, respBefore, before);
  if (judged != filtered || resp.Status != respBefore.Status) std::abort();
  auto a = ctx.Evaluation.Decisions();
  auto b = before.Evaluation.Decisions();
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Purl != b[i].Purl || a[i].Effect != b[i].Effect || a[i].RuleID != b[i].RuleID) std::abort();
  }

  auto allowing = pypi::fuzzing::context(jsoncodec::Jsonmap(), firewall::allowAll());
  firewall::UpstreamResponse resp2;
  resp2.Headers.set("Content-Type", "text/html");
  // A page the tokenizer cannot read to its end is refused instead.
  std::string out = pypi::Transformer()->TransformManifest(in, resp2, allowing);
  if (z.error() ? resp2.Status != 502 : out != expected) std::abort();
  return 0;
}
