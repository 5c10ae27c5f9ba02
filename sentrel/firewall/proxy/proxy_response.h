// The response stage of the proxy: every upstream answer passes through
// firewallProxy::modifyResponse (declared with the proxy core), which hands
// a manifest to its ecosystem handler for rewriting and writes the request's
// audit entry. This header holds the pieces that stand on their own: the
// header lists a rewritten body must not carry, and the bounds on the memory
// rewrites take.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/firewall/handler/transformer.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/message.h"

namespace harbell::sentrel::firewall {

class firewallProxy;

// ETag, Last-Modified, Content-MD5, Digest, Content-Digest, Repr-Digest and
// every X-Checksum-* header (names compared without regard to case).
void dropValidators(http::Headers& h);
// Content-Length, Content-Encoding, Content-Type, then the validators.
void dropBodyHeaders(http::Headers& h);

// 2xx other than 200 and 204: a manifest that would pass unverified.
bool unverifiedSuccess(int status);
// Whether the handler rewrites download links (and so runs in report mode).
bool rewritesDownloadLinks(const Transformer* handler);
// Whether the package type's registry signatures are verified now.
bool verifyingNow(const firewallProxy& fp, const FirewallRequestContext& ctx, std::string_view packageType);

// Refuses (or in report mode records and lets pass) a manifest whose
// status would skip signature verification.
Status refuseUnverified(firewallProxy& fp, const http::Request& r, const http::ClientResponse& resp,
                        const FirewallRequestContext& ctx);
// Namespace and name of the package the upstream request asked about, as the
// handler saw the request; empty without a handler.
std::pair<std::string, std::string> requestedPackage(const firewallProxy& fp, const http::Request& r,
                                                     const FirewallRequestContext& ctx);

// Process-wide bounds on manifest rewrites. Each rewrite holds its
// decompressed manifest and the rewritten copy until the answer is sent, so
// the number that run at once bounds the memory they take together.
struct rewriteLimits {
  // Rewrites holding a body at once; further ones wait.
  int maxConcurrent = 32;
  // The longest a rewrite waits for a free slot before it is refused.
  std::chrono::milliseconds maxWait{10'000};
  // The longest one manifest's upstream body may take to read and decode,
  // however steadily the upstream keeps sending (a drip, endless empty gzip
  // members): each read is bounded by the idle time-out, the whole by this.
  std::chrono::milliseconds maxRead{300'000};
};
void setRewriteLimits(rewriteLimits limits);
rewriteLimits getRewriteLimits();

// No rewrite slot freed up in time: the answer is 503 with Retry-After.
extern const ErrorKind errRewriteBusy;

// The most decompressed bytes one manifest may have: max_manifest_size when
// above 0, but never more than the decompression ceiling every handler
// shares (which also stands in when max_manifest_size is 0 or less).
int64_t manifestLimit(int64_t maxManifestSize);

// A gzip body whose header cannot be read: no gzip stream at all.
extern const ErrorKind errGzipHeader;

// The body decoded by its content encoding (empty or "identity": as it is;
// "gzip": decompressed as it is read, concatenated members as one), at most
// limit + 1 bytes, so that a caller tells a body at the limit from one over
// it. A gzip stream that does not start is an error of kind errGzipHeader;
// one that breaks later, or a failed read, is the read's error. A gzip body
// that sends more than limit + limit / 4 + 1 MiB compressed bytes (more than
// any stream that decodes within the limit needs), or a read that is not done
// within the rewrite limits' maxRead, is an error too. Any other encoding is
// refused before anything is read.
Result<std::string> readManifestBody(http::BodyReader& body, std::string_view encoding, int64_t limit);

}  // namespace harbell::sentrel::firewall
