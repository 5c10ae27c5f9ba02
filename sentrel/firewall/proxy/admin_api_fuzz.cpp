// The admin API's readers of outside input: the evaluation query, the JSON
// bodies of PATCH and POST, and the trace context header, run through the
// admin listener's handler as one request each. The first line of the input
// is the query and the trace header, the rest the body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sentrel/firewall/config/admin_access.h"
#include "sentrel/firewall/audit/audit_log.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/firewall/handler/transformer_test_util.h"

namespace {

using namespace harbell;
using namespace harbell::sentrel::firewall;

using anyHandler = fakes::nullTransformer;

// Keeps an answer in memory for the length of one request. A status_ of 0 means no header has been
// written yet, which is what header_written() reports.
class memoryWriter : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return h_; }
  void write_header(int s) override {
    // The first status wins: write_header(403) followed by write_header(200) leaves 403.
    if (status_ == 0) status_ = s;
  }
  Status write(std::string_view d) override {
    // A body written before any header implies 200, as in an ordinary HTTP server.
    if (status_ == 0) status_ = 200;
    body_.append(d);
    return ok();
  }
  Status flush() override { return ok(); }
  void abort() override {}
  bool header_written() const override { return status_ != 0; }
  int status() const override { return status_; }

 private:
  http::Headers h_;
  int status_ = 0;
  std::string body_;
};

// Built on the first call and shared by every later input, so a mode or rule switch one input
// makes is still in force for the next. The object is never deleted, so its destructor does not
// run at exit.
firewallProxy& proxy() {
  static firewallProxy* fp = [] {
    log::Logger quiet(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
    proxyConfig cfg;
    cfg.APIAddress = "127.0.0.1:0";
    cfg.Deployment = "integrated";
    cfg.Policy.ID = "default";
    cfg.Policy.Mode = "normal";
    cfg.Policy.DefaultAction = "allow";
    cfg.Identity = std::make_shared<auditIdentity>();
    auto audit = std::make_shared<AuditLogger>(nullptr, quiet, nullptr, AuditFailurePolicy::AuditFailOpen);
    std::map<std::string, TransformerPtr> handlers;
    // Queries naming one of these five types get past the handler look-up; a type outside the map
    // is answered as unsupported.
    for (const char* t : {"npm", "pypi", "oci", "maven", "golang"}) handlers[t] = std::make_shared<anyHandler>();
    auto* p = new firewallProxy(cfg, proxySettings{}, nullptr, quiet, audit, handlers, nullptr);
    RulesetStore store(quiet);
    (void)store.AddText("fuzz.yaml",
                        "id: rs\nrules:\n  - id: r1\n    action: deny\n    match:\n      - type: npm\n        name: "
                        "\"a*\"\n");
    (void)p->setRulesets(store);
    return p;
  }();
  return *fp;
}

void serve(http::Handler& h, std::string method, std::string path, std::string_view query, std::string_view trace,
           std::string_view body) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::string(query);
  // Built from r.path, since path has been moved from by now. "/api/eval" with "a=1" gives
  // "/api/eval?a=1"; an empty query adds no "?".
  r.target = r.path + (query.empty() ? "" : "?" + r.query);
  r.headers.set("Content-Type", "application/json");
  r.headers.set("traceparent", trace);
  http::StringBodyReader reader(body);
  // The request holds a plain pointer, so reader must stay alive until the handler returns.
  r.body = &reader;
  r.content_length = static_cast<int64_t>(body.size());
  memoryWriter w;
  h(r, w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  // "a=1\n{}" splits into line "a=1" and body "{}". Without a newline, nl is npos: the whole input
  // is the line and the body is empty.
  std::string_view line = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  // Header values cannot hold line breaks; the query line has none.
  (void)parseQuery(line);
  (void)adminJSON(body);

  firewallProxy& fp = proxy();
  http::Handler h = fp.adminHandler();
  serve(h, "GET", "/api/eval", line, line, {});
  serve(h, "PATCH", "/api/rulesets/rs/rules/r1", {}, line, body);
  serve(h, "POST", "/api/mode", {}, {}, body);
  // Comes after the PATCH, so the rule is shown in whatever state that left it.
  serve(h, "GET", "/api/rulesets/rs/rules/r1", {}, {}, {});
  return 0;
}
