#include "sentrel/firewall/proxy/proxy_response.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/handler/link_origins.h"
#include "sentrel/firewall/proxy/proxy_request.h"
#include "base/body_budget.h"
#include "base/format.h"
#include "base/redact.h"

namespace harbell::sentrel::firewall {

const ErrorKind errRewriteBusy{"too many manifest rewrites in progress"};
const ErrorKind errGzipHeader{"gzip header unreadable"};

// ---- header lists ----

void dropValidators(http::Headers& h) {
  for (auto name : {"ETag", "Last-Modified", "Content-MD5", "Digest", "Content-Digest", "Repr-Digest"}) h.del(name);
  std::vector<std::string> checksums;
  for (const auto& f : h.fields()) {
    if (f.name.size() >= 11 && http::iequals(std::string_view(f.name).substr(0, 11), "X-Checksum-")) {
      checksums.push_back(f.name);
    }
  }
  for (const auto& name : checksums) h.del(name);
}

void dropBodyHeaders(http::Headers& h) {
  for (auto name : {"Content-Length", "Content-Encoding", "Content-Type"}) h.del(name);
  dropValidators(h);
}

bool unverifiedSuccess(int status) { return status >= 200 && status <= 299 && status != 200 && status != 204; }

bool rewritesDownloadLinks(const Transformer* handler) {
  return handler_cast<DownloadLinkRewriter>(handler) != nullptr;
}

bool verifyingNow(const firewallProxy& fp, const FirewallRequestContext& ctx, std::string_view packageType) {
  auto it = fp.cfg.VerifiesSignatures.find(std::string(packageType));
  if (it == fp.cfg.VerifiesSignatures.end() || !it->second) return false;
  return it->second(ctx.Logger);
}

std::pair<std::string, std::string> requestedPackage(const firewallProxy& fp, const http::Request& r,
                                                     const FirewallRequestContext& ctx) {
  const Transformer* handler = fp.transformer(ctx.PackageType);
  if (handler == nullptr) return {};
  http::Request seen;
  seen.method = r.method;
  seen.headers = r.headers;
  seen.path = ctx.StripPath(r.path);
  seen.query = r.query;
  seen.target = seen.path + (r.query.empty() ? "" : "?" + r.query);
  http::StringBodyReader empty("");
  seen.body = &empty;
  auto pkg = handler->ExtractPackageInfo(seen);
  if (!pkg) return {};
  return {pkg->Namespace, pkg->Name};
}

Status refuseUnverified(firewallProxy& fp, const http::Request& r, const http::ClientResponse& resp,
                        const FirewallRequestContext& ctx) {
  ctx.Logger.debug("manifest status would skip signature checks", {{"status_code", resp.status},
                                                                    {"package_type", ctx.PackageType},
                                                                    {"remote", redact_url(ctx.RemoteURL)}});
  auto [ns, name] = requestedPackage(fp, r, ctx);
  Evaluation ev = ctx.Evaluation;
  auto st = ev.Unverifiable(ctx.PackageType, ns, name, errorf("manifest served with status {}", resp.status));
  if (st) return ok();
  if (fp.metrics && fp.metrics->ManifestsTotal) {
    std::string mode = ev.present() ? ev.Mode() : "normal";
    fp.metrics->ManifestsTotal->add(1, {{"package_type", ctx.PackageType}, {"status", "error"}, {"mode", mode}});
  }
  return st;
}

// ---- bounds ----

namespace {

std::mutex g_slotMu;
std::condition_variable g_slotCv;
rewriteLimits g_limits;
int g_running = 0;

// One rewrite's claim on the memory budget, given back when the rewritten
// answer has been sent (or dropped).
class rewriteSlot {
 public:
  ~rewriteSlot() {
    {
      std::lock_guard lock(g_slotMu);
      --g_running;
    }
    g_slotCv.notify_one();
  }
};

Result<std::shared_ptr<rewriteSlot>> acquireSlot() {
  std::unique_lock lock(g_slotMu);
  auto limits = g_limits;
  auto freed = [&] { return g_running < std::max(1, g_limits.maxConcurrent); };
  if (!g_slotCv.wait_for(lock, limits.maxWait, freed)) {
    return fail(Error(errRewriteBusy, errorf("{} ({} running)", errRewriteBusy.name, g_running).message()));
  }
  ++g_running;
  return std::make_shared<rewriteSlot>();
}

// The rewritten manifest as the body the reverse proxy sends; it keeps the
// rewrite's slot until the proxy is done with it.
class rewrittenBody : public http::ResponseBody {
 public:
  rewrittenBody(std::string body, std::shared_ptr<rewriteSlot> slot) : body_(std::move(body)), slot_(std::move(slot)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, body_.size() - pos_);
    std::copy_n(body_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void close() override {}

 private:
  std::string body_;
  std::size_t pos_ = 0;
  std::shared_ptr<rewriteSlot> slot_;
};

constexpr const char* kManifestReadTooSlow = "upstream body not read within the time allowed";

// A gzip stream decoded as it is read from the upstream body. Concatenated
// members read as one stream, as the format allows.
class gzipReader {
 public:
  gzipReader(http::BodyReader& src, int64_t maxInput, std::chrono::steady_clock::time_point deadline)
      : src_(src), maxInput_(maxInput), deadline_(deadline) {}
  ~gzipReader() {
    if (init_) inflateEnd(&zs_);
  }
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  // Reads the first member's header, so that a body that is no gzip
  // stream is told apart from one that breaks later.
  Status start() {
    zs_ = z_stream{};
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail(Error("gzip: cannot initialise"));
    init_ = true;
    head_ = gz_header{};
    inflateGetHeader(&zs_, &head_);
    while (head_.done == 0) {
      if (zs_.avail_in == 0) {
        HB_TRY(fill());
        if (eof_) return fail(Error("unexpected EOF"));
      }
      zs_.next_out = reinterpret_cast<Bytef*>(pending_);
      zs_.avail_out = sizeof(pending_);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      pendingLen_ = sizeof(pending_) - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(Error("gzip: invalid header"));
    }
    return ok();
  }

  // Up to n decoded bytes; 0 at the end of the stream.
  Result<std::size_t> read(char* buf, std::size_t n) {
    if (pendingPos_ < pendingLen_) {
      std::size_t k = std::min(n, pendingLen_ - pendingPos_);
      std::copy_n(pending_ + pendingPos_, k, buf);
      pendingPos_ += k;
      return k;
    }
    for (;;) {
      if (ended_) {
        // Another member may follow; the end of the body ends the stream.
        if (zs_.avail_in == 0) {
          HB_TRY(fill());
          if (eof_) return std::size_t{0};
        }
        if (inflateReset(&zs_) != Z_OK) return fail(Error("gzip: reset failed"));
        ended_ = false;
      }
      if (zs_.avail_in == 0 && !eof_) HB_TRY(fill());
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
      int rc = inflate(&zs_, Z_NO_FLUSH);
      std::size_t got = std::min<std::size_t>(n, 1u << 30) - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_OK || (rc == Z_BUF_ERROR && !eof_)) {
        if (got > 0) return got;
        continue;
      }
      if (rc == Z_BUF_ERROR) return fail(Error("unexpected EOF"));
      return fail(Error(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data")));
    }
  }

 private:
  Status fill() {
    // Empty members decode to nothing, so neither the output bound nor the
    // idle time-out ends a body made of them: the input and the time do.
    if (std::chrono::steady_clock::now() >= deadline_) return fail(Error(kManifestReadTooSlow));
    auto n = src_.read(in_, sizeof(in_));
    if (!n) return fail(n.error());
    if (*n == 0) eof_ = true;
    read_ += static_cast<int64_t>(*n);
    if (read_ > maxInput_) return fail(errorf("gzip: more than {} compressed bytes", maxInput_));
    zs_.next_in = reinterpret_cast<Bytef*>(in_);
    zs_.avail_in = static_cast<uInt>(*n);
    return ok();
  }

  http::BodyReader& src_;
  const int64_t maxInput_;
  const std::chrono::steady_clock::time_point deadline_;
  int64_t read_ = 0;
  z_stream zs_{};
  gz_header head_{};
  bool init_ = false;
  bool eof_ = false;
  bool ended_ = false;
  char in_[16 * 1024];
  char pending_[16 * 1024];
  std::size_t pendingLen_ = 0;
  std::size_t pendingPos_ = 0;
};

// A full budget, in the words of the manifest read.
Error budgetError(const Error& e) {
  if (!is(e, ErrBodyBudget)) return e;
  return errorf("manifest bodies being read hold {} bytes already", BodyBudget::process().limit()).with_kind(ErrBodyBudget);
}

// Reads at most limit + 1 bytes from next(): one more than allowed tells a
// body at the limit from one over it. The buffer is charged to the budget
// that every body read of the process shares, so a burst of decompression
// bombs, each within its own limit, cannot add up to more memory than it;
// a failed read's pages go back to the system at once.
template <class Next>
Result<std::string> readBounded(Next&& next, int64_t limit) {
  BoundedBuffer out(BodyBudget::process(), static_cast<std::size_t>(limit) + 1);
  char buf[32 * 1024];
  while (out.room() > 0) {
    auto n = next(buf, std::min(sizeof(buf), out.room()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = out.append(std::string_view(buf, *n)); !st) return fail(budgetError(st.error()));
  }
  auto whole = out.take();
  if (!whole) return fail(budgetError(whole.error()));
  return whole;
}

// What an inflater holds besides its output: zlib's state and window, and
// the reader's own buffers. Counted in the budget too, so that many streams
// at once cannot pass it on their state alone.
constexpr std::size_t kInflaterBytes = 64 * 1024 + 2 * 16 * 1024;

}  // namespace

void setRewriteLimits(rewriteLimits limits) {
  {
    std::lock_guard lock(g_slotMu);
    g_limits = limits;
  }
  g_slotCv.notify_all();
}

rewriteLimits getRewriteLimits() {
  std::lock_guard lock(g_slotMu);
  return g_limits;
}

int64_t manifestLimit(int64_t maxManifestSize) {
  auto ceiling = static_cast<int64_t>(compresscodec::GetLimits().max_bytes);
  if (maxManifestSize <= 0) return ceiling;
  return std::min(maxManifestSize, ceiling);
}

Result<std::string> readManifestBody(http::BodyReader& body, std::string_view encoding, int64_t limit) {
  const auto deadline = std::chrono::steady_clock::now() + getRewriteLimits().maxRead;
  if (encoding.empty() || encoding == "identity") {
    return readBounded(
        [&](char* b, std::size_t n) -> Result<std::size_t> {
          if (std::chrono::steady_clock::now() >= deadline) return fail(Error(kManifestReadTooSlow));
          return body.read(b, n);
        },
        limit);
  }
  if (encoding != "gzip") return fail(errorf("unsupported content encoding {}", quote(encoding)));
  auto state = BudgetCharge::take(BodyBudget::process(), kInflaterBytes);
  if (!state) return fail(budgetError(state.error()));
  gzipReader gz(body, limit + limit / 4 + (int64_t{1} << 20), deadline);
  if (auto st = gz.start(); !st) return fail(st.error().with_kind(errGzipHeader));
  return readBounded([&](char* b, std::size_t n) { return gz.read(b, n); }, limit);
}

// ---- the response hook ----

namespace {

void countManifest(const firewallProxy& fp, const FirewallRequestContext& ctx, std::string_view status) {
  if (!fp.metrics || !fp.metrics->ManifestsTotal) return;
  std::string mode = ctx.Evaluation.Mode();
  fp.metrics->ManifestsTotal->add(1, {{"package_type", ctx.PackageType}, {"status", status}, {"mode", mode}});
}

bool hasTransferEncoding(const http::ClientResponse& resp) { return resp.headers.has("Transfer-Encoding"); }

// The upstream answer as a handler sees it: the request's path with the
// repository manager's prefix removed again, and no request body.
UpstreamResponse upstreamResponseOf(const http::Request& r, const http::ClientResponse& resp,
                                    const FirewallRequestContext& ctx, http::BodyReader* noBody) {
  UpstreamResponse upstream;
  upstream.Status = resp.status;
  upstream.Headers = resp.headers;
  upstream.Request.method = r.method;
  upstream.Request.headers = r.headers;
  upstream.Request.path = ctx.PathPrefix.empty() ? r.path : ctx.StripPath(r.path);
  upstream.Request.query = r.query;
  upstream.Request.target = upstream.Request.path + (r.query.empty() ? "" : "?" + r.query);
  upstream.Request.remote_address = r.remote_address;
  upstream.Request.body = noBody;
  return upstream;
}

// Report mode changes no answer, but a user reads in the audit entry what
// enforcing would do to the listing: the handler runs under the real policy
// on a copy whose answer is thrown away, and its decisions (enforced as
// "none") join the request's entry.
void recordReportDecisions(const Transformer& handler, std::string body, const UpstreamResponse& upstream,
                           FirewallRequestContext& ctx) {
  FirewallRequestContext shadow = ctx;
  shadow.Evaluation = ctx.Evaluation.Fork();
  shadow.Integrity = shadow.Evaluation;
  shadow.Metrics = nullptr;
  UpstreamResponse copy = upstream;
  (void)handler.TransformManifest(std::move(body), copy, shadow);
  ctx.Evaluation.Adopt(shadow.Evaluation.Decisions());
}

// Report mode with a handler that rewrites no links: the client gets the
// upstream's bytes as they came (encoding and validators included), read
// whole within the manifest limits so that the decisions can be recorded.
Status reportListing(firewallProxy& fp, http::Request& r, http::ClientResponse& resp, FirewallRequestContext& ctx,
                     const Transformer& handler, std::string_view contentEncoding,
                     std::shared_ptr<rewriteSlot> slot) {
  const int64_t limit = manifestLimit(ctx.MaxManifestSize);
  auto raw = readManifestBody(*resp.body, "", limit);
  resp.body->close();
  if (!raw) {
    countManifest(fp, ctx, "error");
    if (is(raw.error(), kCanceled)) {
      ctx.Logger.debug("client disconnected during the body read");
    } else {
      ctx.Logger.error("error reading response body", {{"err", raw.error()}});
    }
    return fail(raw.error());
  }
  if (static_cast<int64_t>(raw->size()) > limit) {
    countManifest(fp, ctx, "error");
    ctx.Logger.error("upstream manifest exceeds maximum size",
                     {{"size", static_cast<int64_t>(raw->size())}, {"max", limit}});
    return fail(errorf("manifest body exceeds maximum allowed size ({} bytes)", limit));
  }
  http::StringBodyReader encoded(*raw);
  auto body = readManifestBody(encoded, contentEncoding, limit);
  if (body && static_cast<int64_t>(body->size()) <= limit) {
    http::StringBodyReader noBody("");
    recordReportDecisions(handler, std::move(*body), upstreamResponseOf(r, resp, ctx, &noBody), ctx);
  } else {
    ctx.Logger.warn("report mode: a listing could not be read for the decisions enforcing would take",
                    {{"package_type", ctx.PackageType},
                     {"err", body ? Error("decoded listing exceeds maximum size") : body.error()}});
  }
  resp.headers.del("Transfer-Encoding");
  resp.headers.set("Content-Length", std::to_string(raw->size()));
  resp.content_length = static_cast<int64_t>(raw->size());
  resp.body = std::make_unique<rewrittenBody>(std::move(*raw), std::move(slot));
  countManifest(fp, ctx, "report_only");
  return ok();
}

// Everything of the hook after the context checks; the audit step runs on
// whatever this returns.
Status rewrite(firewallProxy& fp, http::Request& r, http::ClientResponse& resp, FirewallRequestContext& ctx,
               std::string_view contentEncoding, std::chrono::steady_clock::time_point start) {
  // Every answer passes here: the attributes are built only for a logger that keeps them.
  const bool debug = ctx.Logger.enabled(log::Level::kDebug);
  if (debug) {
    ctx.Logger.debug("modifyResponse start", {{"Content-Type", resp.headers.get("Content-Type")},
                                              {"Content-Encoding", contentEncoding},
                                              {"ContentLength", resp.content_length},
                                              {"TransferEncoding", resp.headers.get("Transfer-Encoding")},
                                              {"PackageType", ctx.PackageType},
                                              {"Uncompressed", false}});
  }
  std::string mode = ctx.Evaluation.Mode();
  const Transformer* handler = ctx.handler != nullptr ? ctx.handler : fp.transformer(ctx.PackageType);

  if (ctx.TransformResponse && r.method != "HEAD" && unverifiedSuccess(resp.status) &&
      verifyingNow(fp, ctx, ctx.PackageType)) {
    return refuseUnverified(fp, r, resp, ctx);
  }
  // Clients read a listing from any success, so one answered with another
  // 2xx than 200 (203 from a transforming proxy, 206 to a range) carries
  // versions the firewall never judged: refused, or passed and marked in
  // report mode.
  if (ctx.TransformResponse && r.method != "HEAD" && unverifiedSuccess(resp.status)) {
    if (mode == "report") {
      ctx.Evaluation.Unfiltered();
      countManifest(fp, ctx, "unfiltered");
      return ok();
    }
    countManifest(fp, ctx, "error");
    ctx.Logger.warn("refusing a listing answered with a status the firewall does not filter",
                    {{"status_code", resp.status}, {"package_type", ctx.PackageType}});
    return fail(errorf("listing served with status {}", resp.status));
  }
  // A listing answered with anything but a success ("not here", a
  // redirect, an error) may still carry the upstream's document in its
  // body, every version and link unjudged, while clients act on the status
  // (and a redirect's Location) alone: it goes on with the status, no body.
  // "Not modified" has none.
  if (ctx.TransformResponse && resp.status >= 300 && resp.status != 304) {
    ctx.Logger.debug("dropping the body of a listing not served", {{"status_code", resp.status}});
    resp.body->close();
    dropBodyHeaders(resp.headers);
    resp.headers.del("Transfer-Encoding");
    resp.headers.set("Content-Length", "0");
    resp.content_length = 0;
    resp.body = std::make_unique<rewrittenBody>(std::string(), nullptr);
    return ok();
  }
  if (resp.status != 200) {
    ctx.Logger.debug("skipping response modification", {{"status_code", resp.status}});
    return ok();
  }
  if (!ctx.TransformResponse) {
    countManifest(fp, ctx, "passthrough");
    if (debug) ctx.Logger.debug("skipping response modification", {{"reason", "not a transform path"}, {"path", r.path}});
    return ok();
  }
  if (r.method == "HEAD") {
    dropBodyHeaders(resp.headers);
    ctx.Logger.debug("skipping response modification", {{"method", r.method}});
    return ok();
  }
  if (resp.content_length == 0 && !hasTransferEncoding(resp)) {
    ctx.Logger.debug("skipping response modification",
                     {{"content_length", resp.content_length},
                      {"transfer_encoding", resp.headers.get("Transfer-Encoding")}});
    return ok();
  }
  bool verifying = verifyingNow(fp, ctx, ctx.PackageType);
  if (ctx.PreserveManifest && !verifying) {
    countManifest(fp, ctx, "preserved");
    ctx.Logger.debug("skipping response modification", {{"preserve_manifest", true}});
    return ok();
  }
  // In report mode a handler that rewrites no links changes nothing the
  // client gets; its listing is still judged for the audit entry.
  const bool reportOnly = mode == "report" && !rewritesDownloadLinks(handler);
  if (reportOnly && (handler == nullptr || (!contentEncoding.empty() && contentEncoding != "identity" &&
                                            contentEncoding != "gzip"))) {
    countManifest(fp, ctx, "report_only");
    ctx.Logger.debug("skipping response modification", {{"mode", mode}});
    return ok();
  }

  telemetry::SpanStartOptions so;
  so.attributes = {{"firewall.package_type", ctx.PackageType}, {"firewall.mode", mode}};
  auto span = fp.traceStart("firewall.transform_manifest", std::move(so));
  struct spanEnd {
    telemetry::Span& s;
    ~spanEnd() { s.end(); }
  } ender{*span};

  if (!contentEncoding.empty() && contentEncoding != "identity" && contentEncoding != "gzip") {
    countManifest(fp, ctx, "error");
    ctx.Logger.error("upstream used a content encoding this proxy cannot decompress",
                     {{"content_encoding", contentEncoding}, {"package_type", ctx.PackageType}});
    return fail(errorf("unsupported content encoding {}", quote(contentEncoding)));
  }

  // The slot is held from the read until the rewritten answer is sent, so
  // the rewrites running at once bound the memory they hold.
  auto slot = acquireSlot();
  if (!slot && reportOnly) {
    // Report mode never refuses: the listing passes without its decisions.
    countManifest(fp, ctx, "report_only");
    ctx.Logger.warn("report mode: too many listings read at once, one passes without its decisions",
                    {{"err", slot.error()}});
    return ok();
  }
  if (!slot) {
    countManifest(fp, ctx, "error");
    ctx.Logger.warn("refusing a manifest rewrite: too many in progress", {{"err", slot.error()}});
    return fail(slot.error());
  }
  if (reportOnly) return reportListing(fp, r, resp, ctx, *handler, contentEncoding, std::move(*slot));

  int64_t limit = manifestLimit(ctx.MaxManifestSize);
  auto body = readManifestBody(*resp.body, contentEncoding, limit);
  resp.body->close();
  if (!body && is(body.error(), errGzipHeader)) {
    countManifest(fp, ctx, "error");
    ctx.Logger.error("error creating gzip reader", {{"err", body.error()}});
    return fail(wrap(body.error(), "gzip decompression failed"));
  }
  if (!body) {
    countManifest(fp, ctx, "error");
    if (is(body.error(), kCanceled)) {
      ctx.Logger.debug("client disconnected during the body read");
    } else {
      ctx.Logger.error("error reading response body", {{"err", body.error()}});
    }
    return fail(body.error());
  }
  if (static_cast<int64_t>(body->size()) > limit) {
    ctx.Logger.error("upstream manifest exceeds maximum size",
                     {{"size", static_cast<int64_t>(body->size())}, {"max", limit}});
    return fail(errorf("manifest body exceeds maximum allowed size ({} bytes)", limit));
  }
  auto readAt = std::chrono::steady_clock::now();
  if (handler == nullptr) {
    ctx.Logger.error("unsupported package type for response modification", {{"package_type", ctx.PackageType}});
    return fail(errorf("unsupported package type: {}", ctx.PackageType));
  }

  http::StringBodyReader noBody("");
  UpstreamResponse upstream = upstreamResponseOf(r, resp, ctx, &noBody);

  FirewallRequestContext linksOnly;
  FirewallRequestContext* tctx = &ctx;
  if (mode == "report") {
    recordReportDecisions(*handler, *body, upstream, ctx);
    // Links still point at the firewall, but no version is removed; what
    // must count even in report mode is recorded on the real evaluation.
    linksOnly = ctx;
    linksOnly.Integrity = ctx.Evaluation;
    linksOnly.Evaluation = Evaluation::New(allowAll(), "listing", ctx.RegistryName);
    linksOnly.Metrics = nullptr;
    tctx = &linksOnly;
  }
  std::size_t inputBytes = body->size();
  std::string out = handler->TransformManifest(std::move(*body), upstream, *tctx);

  resp.status = upstream.Status;
  resp.headers = std::move(upstream.Headers);
  if (resp.status == 403) setRuleHeaders(resp.headers, ctx.Evaluation.BlockingRule().get());
  dropValidators(resp.headers);
  resp.headers.del("Content-Encoding");
  resp.headers.del("Transfer-Encoding");
  resp.headers.set("Content-Length", std::to_string(out.size()));
  resp.content_length = static_cast<int64_t>(out.size());
  std::size_t outputBytes = out.size();
  resp.body = std::make_unique<rewrittenBody>(std::move(out), std::move(*slot));

  auto end = std::chrono::steady_clock::now();
  span->set_attribute("firewall.manifest.input_bytes", static_cast<int64_t>(inputBytes));
  span->set_attribute("firewall.manifest.output_bytes", static_cast<int64_t>(outputBytes));
  if (fp.metrics && fp.metrics->ManifestDuration) {
    fp.metrics->ManifestDuration->record(std::chrono::duration<double>(end - start).count(),
                                         {{"package_type", ctx.PackageType}});
  }
  // A handler that had to pass the upstream document unchanged marked the
  // evaluation; the manifest counts once, under that status, not as "ok".
  std::string_view outcome = ctx.PreserveManifest ? "preserved" : "ok";
  if (tctx->Evaluation.WasUnfiltered()) {
    outcome = "unfiltered";
    // In report mode the handler worked on a stand-in evaluation; the mark
    // belongs on the request's audit entry.
    if (tctx != &ctx) ctx.Evaluation.Unfiltered();
  }
  countManifest(fp, ctx, outcome);
  ctx.Logger.debug("modifyResponse completed", {{"fetch_time", readAt - start}, {"response_time", end - readAt}});
  return ok();
}

}  // namespace

Status firewallProxy::modifyResponse(http::Request& r, http::ClientResponse& resp) {
  auto start = std::chrono::steady_clock::now();
  // Only a debug line reads the media type: a copy of it for every answer
  // was an allocation of its own.
  std::string contentEncoding = resp.headers.get("Content-Encoding");

  const attachedContext* attached = attachedContext::current();
  if (attached == nullptr) {
    logger.error("missing firewall context in request");
    return fail(Error("missing firewall context in request"));
  }
  if (auto st = attached->context().Validate(); !st) {
    logger.error("invalid firewall request context", {{"err", st.error()}});
    return fail(wrap(st.error(), "invalid firewall request context"));
  }
  // Changed in place: what the response stage records is the request's,
  // and the request path reads nothing of it after the exchange.
  FirewallRequestContext& ctx = attached->context();
  int upstreamStatus = resp.status;
  // Only a handler names the origins the cache may follow links to: the
  // upstream cannot open one by sending the header itself.
  resp.headers.del(kLinkOriginsHeader);

  Status result = rewrite(*this, r, resp, ctx, contentEncoding, start);

  int status = resp.status;
  if (!result) {
    if (is(result.error(), kCanceled)) ctx.Evaluation.Abandoned();
    ctx.Evaluation.Blocked(nullptr);
    status = is(result.error(), errRewriteBusy) ? 503 : 502;
  } else if (upstreamStatus == 200 && resp.status >= 400) {
    ctx.Evaluation.Blocked(nullptr);
  }
  if (auto st = finish(ctx, status); !st && result) {
    logger.error("refusing a response with no audit entry", {{"err", st.error()}});
    result = fail(st.error());
  }
  return result;
}

}  // namespace harbell::sentrel::firewall
