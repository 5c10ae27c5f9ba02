#include "sentrel/oci/oci.h"

#include "sentrel/ecosystem/family.h"
#include "sentrel/jsoncodec/writer.h"
#include "sentrel/model/selector.h"

namespace harbell::sentrel::oci {

namespace {

bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool isDigest(std::string_view ref) { return model::IsOCIDigest(ref); }

}  // namespace

std::optional<ociRequest> parse(std::string_view path) {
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
