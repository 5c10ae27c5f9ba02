#include "sentrel/oci/oci.h"

#include <openssl/evp.h>

#include <algorithm>

#include "sentrel/ecosystem/family.h"
#include "sentrel/jsoncodec/writer.h"
#include "sentrel/model/selector.h"
#include "base/format.h"
#include "base/http/message.h"

namespace harbell::sentrel::oci {

namespace {

bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool isDigest(std::string_view ref) { return model::IsOCIDigest(ref); }

// A manifest asked for by its sha256 digest is judged by that digest: the
// client checks the bytes it gets against it, and rules name manifests by
// it. Any other reference, a tag or a digest of another algorithm that a
// rule naming the sha256 digest would never match, is judged by the digests
// of the bytes served as well.
bool judgedByReference(std::string_view ref) {
  if (ref.size() != 71 || !ref.starts_with("sha256:")) return false;
  return std::all_of(ref.begin() + 7, ref.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "sha256:<hex>" of the bytes: the digest a client computes of a manifest.
std::string sha256Digest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The path as a registry that decodes it before routing reads it: an
// escaped "/" or letter must not move where the repository name ends or
// hide the "/v2/" of a manifest. A malformed escape reads as nothing.
std::optional<std::string> routedPath(std::string_view path) {
  if (path.find('%') == std::string_view::npos) return std::string(path);
  auto decoded = http::percent_decode(path);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::optional<ociRequest> parse(std::string_view raw) {
  const std::optional<std::string> routed = routedPath(raw);
  if (!routed) return std::nullopt;
  const std::string_view path = *routed;
  constexpr std::string_view kPrefix = "/v2/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view rest = path.substr(kPrefix.size());
  const size_t last = rest.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view reference = rest.substr(last + 1);
  if (reference.empty()) return std::nullopt;
  const std::string_view dir = rest.substr(0, last);
  for (std::string_view resource : {"manifests", "blobs", "tags", "referrers"}) {
    const std::string suffix = "/" + std::string(resource);
    if (!endsWith(dir, suffix)) continue;
    const std::string_view repository = dir.substr(0, dir.size() - suffix.size());
    if (repository.empty() || repository.find('\n') != std::string_view::npos) return std::nullopt;
    ociRequest r;
    const size_t slash = repository.rfind('/');
    if (slash == std::string_view::npos) {
      r.Name = std::string(repository);
    } else {
      r.Namespace = std::string(repository.substr(0, slash));
      r.Name = std::string(repository.substr(slash + 1));
    }
    r.Resource = std::string(resource);
    r.Reference = std::string(reference);
    return r;
  }
  return std::nullopt;
}

std::optional<firewall::PackageRef> OCITransformer::ExtractPackageInfo(const http::Request& request) const {
  auto r = parse(request.path);
  if (!r || r->Resource == "manifests") return std::nullopt;
  return firewall::PackageRef{r->Namespace, r->Name, ""};
}

bool OCITransformer::IsPackageDownload(const http::Request& request) const {
  auto r = parse(request.path);
  return r && r->Resource == "blobs";
}

std::optional<firewall::PackageRef> OCITransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto r = parse(request.path);
  if (!r || r->Resource != "manifests") return std::nullopt;
  return firewall::PackageRef{r->Namespace, r->Name, isDigest(r->Reference) ? r->Reference : ""};
}

std::vector<std::pair<std::string, std::string>> OCITransformer::ExtractArtifactQualifiers(
    const http::Request& request) const {
  auto r = parse(request.path);
  if (!r || r->Resource != "manifests" || isDigest(r->Reference)) return {};
  return {{"tag", r->Reference}};
}

bool OCITransformer::NamesNoPackage(const http::Request& request) const {
  const std::optional<std::string> routed = routedPath(request.path);
  if (!routed) return false;
  const std::string& p = *routed;
  if (p == "/v2/" || p == "/v2") return true;
  if (starts_with(p, "/v2/")) return false;
  return ends_with(p, "/token") || ends_with(p, "/auth") || ends_with(p, "/oauth");
}

bool OCITransformer::IsTransformResponse(const http::Request& request) const {
  auto r = parse(request.path);
  return r && r->Resource == "manifests" && !judgedByReference(r->Reference);
}

std::string OCITransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                              firewall::FirewallRequestContext& ctx) const {
  auto r = parse(response.Request.path);
  if (!r || r->Resource != "manifests" || judgedByReference(r->Reference)) return body;
  if (!ctx.Evaluation.present()) {
    return ecosystem::RefuseManifest(response, 500, ecosystem::kApplicationJSON,
                                     errorResponse("UNKNOWN", "internal error processing manifest"));
  }
  // The digest the registry says the tag resolves to, and the one of the
  // bytes the client receives: a client may record either.
  std::vector<std::string> digests = {sha256Digest(body)};
  const std::string claimed = std::string(trim(response.Headers.get("Docker-Content-Digest")));
  if (isDigest(claimed) && claimed != digests[0]) digests.push_back(claimed);
  for (const auto& digest : digests) {
    std::string purl;
    model::RulePtr rule = ecosystem::EvaluateVersion("oci", r->Namespace, r->Name, digest, ctx, &purl);
    if (!rule || ctx.Evaluation.EnforcedAction(rule->Action) != "deny") continue;
    ctx.Logger.debug("oci: tag resolves to a denied digest",
                     {{"tag", r->Reference}, {"digest", digest}, {"rule_id", rule->ID}});
    ctx.Evaluation.Subject(purl, rule);
    ctx.Evaluation.Blocked(rule);
    // The refusal does not tell the client what the tag resolves to.
    response.Headers.del("Docker-Content-Digest");
    return ecosystem::RefuseManifest(response, 403, ecosystem::kApplicationJSON,
                                     errorResponse("DENIED", ecosystem::BlockedTextWithReason("package", *rule)),
                                     true);
  }
  return body;
}

std::string errorResponse(std::string_view code, std::string_view message) {
  std::string plain = "{\"errors\":[{\"code\":";
  jsoncodec::AppendString(plain, code);
  plain += ",\"message\":";
  jsoncodec::AppendString(plain, message);
  plain += "}]}\n";
  // The registry clients' own encoders escape these three; so does ours.
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void OCITransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                        const log::Logger& logger) const {
  ecosystem::WritePreflight(w, 403, ecosystem::kApplicationJSON,
                            errorResponse("DENIED", ecosystem::BlockedTextWithReason("package", rule)), logger);
}

firewall::TransformerPtr Transformer() { return std::make_shared<OCITransformer>(); }

}  // namespace harbell::sentrel::oci
