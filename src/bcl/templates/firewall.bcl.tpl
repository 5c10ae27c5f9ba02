bcl 4.1;

# The package firewall as the registry program sees it: its evaluation API
# (one verdict per request a parser marked "eval"), its proxy listener (the
# fetches a parser marked "fetch") and its refusals as the client's answer.

import std;
import http;
import uri;
import urlkit;
import hdrkit;

backend firewall {
  .host = {{bclstring .BackendHost}};
  .port = {{bclstring .BackendPort}};
}

# The remote a /redirectz download names, as the firewall knows the
# registry's remotes: default ports dropped, and the scheme of the
# registry's remote on the same host and port when the link says another
# (a link built behind a TLS terminator may say https for a plain-http
# listener).
sub hb_firewall_redirectz_remote {
  set req.http.HB-Firewall-Remote = urlkit.normalize("" + req.http.HB-Remote-URL);
  set req.http.HB-Firewall-Host-Port = std.tolower(regsub(req.http.HB-Firewall-Remote, "^[^:/?#]+://(?:[^@/?#]*@)?([^/?#]*).*$", "\1"));
  if (req.http.HB-Firewall-Host-Port ~ ":[0-9]+$") {
    set req.http.HB-Firewall-Port = regsub(req.http.HB-Firewall-Host-Port, "^.*:([0-9]+)$", "\1");
  } elseif (std.tolower(uri.scheme(req.http.HB-Firewall-Remote)) == "https") {
    set req.http.HB-Firewall-Port = "443";
    set req.http.HB-Firewall-Host-Port = req.http.HB-Firewall-Host-Port + ":443";
  } else {
    set req.http.HB-Firewall-Port = "80";
    set req.http.HB-Firewall-Host-Port = req.http.HB-Firewall-Host-Port + ":80";
  }
  if (remote_schemes.has(req.http.HB-Firewall-Host-Port) && remote_schemes.get(req.http.HB-Firewall-Host-Port) != std.tolower(uri.scheme(req.http.HB-Firewall-Remote))) {
    set req.http.HB-Firewall-Remote = remote_schemes.get(req.http.HB-Firewall-Host-Port) + "://" + req.http.HB-Firewall-Host-Port;
  } else {
    set req.http.HB-Firewall-Remote = regsub(req.http.HB-Firewall-Remote, "^([^:/?#]+://)(?:[^@/?#]*@)?([^/?#]*).*$", "\1\2");
  }
  unset req.http.HB-Firewall-Port;
  unset req.http.HB-Firewall-Host-Port;
}

# Every value goes into the query percent-encoded: a "+" in a version stays
# a plus, and no value can add a parameter (another package) to the check.
sub hb_firewall_eval {
  http.init(85);
  if (req.http.HB-Package-Type == "go") {
    set req.http.HB-Firewall-Type = "golang";
  } elseif (req.http.HB-Package-Type == "rubygems") {
    set req.http.HB-Firewall-Type = "gem";
  } else {
    set req.http.HB-Firewall-Type = uri.encode("" + req.http.HB-Package-Type);
  }
  set req.http.HB-Firewall-Name = uri.encode("" + req.http.HB-Package-Name);
  set req.http.HB-Firewall-Version = uri.encode("" + req.http.HB-Package-Version);
  set req.http.HB-Firewall-Registry = uri.encode("" + req.http.HB-Registry-Name);
  if (req.http.HB-Firewall-Readings) {
    set req.http.HB-Firewall-Readings = "&readings=" + uri.encode("" + req.http.HB-File-Path);
    if (req.http.HB-Repo-Prefix) {
      # A repository manager's path: each ecosystem's parser removes its
      # own part of it first (the repository, or the ecosystem's folder and
      # the repository), so each of those readings is asked too.
      set req.http.HB-Firewall-Readings = req.http.HB-Firewall-Readings + "&readings=" + uri.encode(regsub(req.http.HB-File-Path, "^/[^/]+", "")) + "&readings=" + uri.encode(regsub(req.http.HB-File-Path, "^/[^/]+/[^/]+", ""));
    }
    if (req.http.HB-Registry-Types) {
      set req.http.HB-Firewall-Readings = req.http.HB-Firewall-Readings + "&types=" + uri.encode("" + req.http.HB-Registry-Types);
    } else {
      # A registry that names no ecosystem reads the path as the request's
      # type.
      set req.http.HB-Firewall-Readings = req.http.HB-Firewall-Readings + "&types=" + req.http.HB-Firewall-Type;
    }
  }
  if (req.http.HB-Firewall-Unjudged) {
    # Nothing here could read the request: the firewall refuses it while it
    # enforces, and records and passes it while it only reports.
    http.req_set_url(85, {{bclstring (printf "http://%s/api/eval?unrecognised=" .APIHost)}} + uri.encode("" + req.http.HB-File-Path) + "&type=" + req.http.HB-Firewall-Type + "&registry=" + req.http.HB-Firewall-Registry);
  } elseif (req.http.HB-Firewall != "eval") {
    # No parser read a package here: only the path's readings are judged.
    http.req_set_url(85, {{bclstring (printf "http://%s/api/eval?registry=" .APIHost)}} + req.http.HB-Firewall-Registry + req.http.HB-Firewall-Readings);
  } elseif (req.http.HB-Firewall-Path) {
    if (req.http.HB-Override-Remote == "true") {
      call hb_firewall_redirectz_remote;
    }
    http.req_set_url(85, {{bclstring (printf "http://%s/api/eval?path=" .APIHost)}} + uri.encode("" + req.http.HB-Firewall-Path) + "&remote=" + uri.encode("" + req.http.HB-Firewall-Remote) + "&registry=" + req.http.HB-Firewall-Registry);
  } elseif (req.http.HB-Package-PURL) {
    http.req_set_url(85, {{bclstring (printf "http://%s/api/eval?purl=" .APIHost)}} + uri.encode("" + req.http.HB-Package-PURL) + "&registry=" + req.http.HB-Firewall-Registry + req.http.HB-Firewall-Readings);
  } elseif (req.http.HB-Repository) {
    http.req_set_url(85, {{bclstring (printf "http://%s/api/eval?type=" .APIHost)}} + req.http.HB-Firewall-Type + "&namespace=" + uri.encode("" + req.http.HB-Repository) + "&name=" + req.http.HB-Firewall-Name + "&version=" + req.http.HB-Firewall-Version + "&registry=" + req.http.HB-Firewall-Registry + req.http.HB-Firewall-Readings);
  } else {
    http.req_set_url(85, {{bclstring (printf "http://%s/api/eval?type=" .APIHost)}} + req.http.HB-Firewall-Type + "&name=" + req.http.HB-Firewall-Name + "&version=" + req.http.HB-Firewall-Version + "&registry=" + req.http.HB-Firewall-Registry + req.http.HB-Firewall-Readings);
  }
  http.req_set_method(85, "GET");
{{- if .ClientCredentials}}

  # The client's credentials, for the firewall's audit log. A repository-path
  # check whose remote never sees the client's Authorization names none: the
  # firewall then asks the repository manager with its own account.
  if (req.http.HB-Client-Authorization) {
    if (req.http.HB-Firewall-Path && (!req.http.Authorization || (req.http.HB-Remote-Auth-Policy == "always" && req.http.HB-Package-Type != "web"))) {
      std.log("HB: Not naming the client's Authorization to the firewall, as the remote does not get it");
    } else {
      http.req_set_header(85, "FW-Client-Authorization", req.http.HB-Client-Authorization);
    }
  }
  if (req.http.HB-Client-Private-Token) {
    http.req_set_header(85, "FW-Client-Private-Token", req.http.HB-Client-Private-Token);
  }
  if (req.http.HB-Client-Deploy-Token) {
    http.req_set_header(85, "FW-Client-Deploy-Token", req.http.HB-Client-Deploy-Token);
  }
  if (req.http.HB-Client-Job-Token) {
    http.req_set_header(85, "FW-Client-Job-Token", req.http.HB-Client-Job-Token);
  }
  if (req.http.HB-Client-X-JFrog-Art-Api) {
    http.req_set_header(85, "FW-Client-X-JFrog-Art-Api", req.http.HB-Client-X-JFrog-Art-Api);
  }
{{- end}}

  http.req_send(85);
  http.resp_wait(85);
  if (http.resp_get_status(85) == 0) {
    std.log("HB: Firewall eval API call failed");
    set req.http.HB-Firewall-Status = "503";
    unset req.http.HB-Firewall-Reason;
  } else {
    set req.http.HB-Firewall-Status = "" + http.resp_get_status(85);
    if (http.resp_get_status(85) == 403) {
      # Many clients print only the reason phrase, and "Forbidden" reads as
      # a credential problem.
      set req.http.HB-Firewall-Reason = "Blocked by firewall";
    } elseif (http.resp_get_status(85) == 400) {
      set req.http.HB-Firewall-Reason = regsuball(regsub(http.resp_get_body(85), "\s+\z", ""), "[\r\n]+", " ");
    } else {
      set req.http.HB-Firewall-Reason = http.resp_get_reason(85);
    }
  }
}

# The refusal the receive side answered: the API's headers (FW-Rule-ID,
# FW-Ruleset-ID, its content type, in place of the synthetic answer's) and
# its body, or the ecosystem's error body around the API's message. After a
# verdict that lets the request go on (200, or 400 for a file of a
# repository type the firewall judges none of) every later synthetic answer
# is the pipeline's own.
sub hb_firewall_synth {
  if (req.http.HB-Firewall-Status && req.http.HB-Firewall-Status != "200" && req.http.HB-Firewall-Status != "400" && http.resp_get_status(85) > 0 && http.resp_get_status(85) != 400) {
    if (http.resp_get_header(85, "Content-Type")) {
      unset resp.http.Content-Type;
    }
    http.resp_copy_headers(85);
    if (http.resp_get_status(85) == 403 && req.http.HB-Firewall-Deny-Body ~ "%s" && http.resp_get_body(85) ~ {"(?s)^\s*\{\s*"error"\s*:\s*"(?:[^"\\]|\\.)*".*$"}) {
      synthetic(regsub(req.http.HB-Firewall-Deny-Body, "(?s)%s.*$", "") + regsub(http.resp_get_body(85), {"(?s)^\s*\{\s*"error"\s*:\s*("(?:[^"\\]|\\.)*").*$"}, "\1") + regsub(req.http.HB-Firewall-Deny-Body, "(?s)^.*?%s", ""));
    } elseif (http.resp_get_status(85) == 403 && req.http.HB-Firewall-Deny-Text && http.resp_get_body(85) ~ {"(?s)^\s*\{\s*"error"\s*:\s*"(?:[^"\\]|\\.)*".*$"}) {
      # An ecosystem whose clients read a refusal as one line of text: the
      # API's message with its escapes undone. The API writes letters as they
      # are and a space for each control character, so what stays escaped is
      # a quote, a backslash and the HTML-safe "<", ">" and "&"; the escape of
      # a control character still becomes a space. An escape begins only
      # after an even run of backslashes, so each is undone once.
      set resp.http.Content-Type = "text/plain; charset=utf-8";
      synthetic(regsuball(regsuball(regsuball(regsuball(regsuball(regsub(http.resp_get_body(85), {"(?s)^\s*\{\s*"error"\s*:\s*"((?:[^"\\]|\\.)*)".*$"}, "\1"), {"(?<!\\)((?:\\\\)*)\\(?:[bfnrt]|u00[0-189][0-9A-Fa-f]|u007[Ff]|u202[89])"}, "\1 "), {"(?<!\\)((?:\\\\)*)\\u003[Cc]"}, "\1<"), {"(?<!\\)((?:\\\\)*)\\u003[Ee]"}, "\1>"), {"(?<!\\)((?:\\\\)*)\\u0026"}, "\1&"), {"\\(["\\/])"}, "\1") + {"
"});
    } else {
      synthetic(http.resp_get_body(85));
    }
    return (deliver);
  }
  if (resp.status == 403 && resp.reason ~ "^Blocked by firewall") {
    # A refusal made here (a request that cannot be judged, one the API
    # could not read) reads as the firewall's own: a JSON error, in the
    # ecosystem's error body where it has one, with the API's reason.
    set req.http.HB-Refusal-Text = resp.reason;
    if (req.http.HB-Firewall-Status && http.resp_get_status(85) == 400) {
      set req.http.HB-Refusal-Text = req.http.HB-Refusal-Text + ": " + req.http.HB-Firewall-Reason;
    }
    set req.http.HB-Refusal-Text = {"""} + regsuball(regsuball(req.http.HB-Refusal-Text, "([\x22\\])", "\\\1"), "[\x00-\x1f\x7f]", " ") + {"""};
    set resp.http.Content-Type = "application/json";
    if (req.http.HB-Firewall-Deny-Body ~ "%s") {
      synthetic(regsub(req.http.HB-Firewall-Deny-Body, "(?s)%s.*$", "") + req.http.HB-Refusal-Text + regsub(req.http.HB-Firewall-Deny-Body, "(?s)^.*?%s", ""));
    } else {
      synthetic({"{"error":"} + req.http.HB-Refusal-Text + "}");
    }
    unset req.http.HB-Refusal-Text;
    return (deliver);
  }
}

# A miss fetched through the firewall's proxy, which filters the manifest
# on its way from the remote. Only this program names the firewall's
# upstream: whatever a client sent in FW- headers is dropped first.
sub hb_firewall_fetch {
  hdrkit.delete_regex(REQ, "(?i)^FW-");
  if (hb_req.has("remote-url")) {
    set bereq.http.FW-Remote-URL = hb_req.get("remote-url");
  }
  if (hb_req.has("package-type")) {
    set bereq.http.FW-Package-Type = hb_req.get("package-type");
  }
  if (hb_req.has("base-url")) {
    set bereq.http.FW-Base-URL = hb_req.get("base-url");
  }
  if (hb_req.has("registry-name")) {
    set bereq.http.FW-Registry-Name = hb_req.get("registry-name");
  }
{{- if .ClientCredentials}}
  if (hb_req.has("client-authorization")) {
    set bereq.http.FW-Client-Authorization = hb_req.get("client-authorization");
  }
  if (hb_req.has("client-private-token")) {
    set bereq.http.FW-Client-Private-Token = hb_req.get("client-private-token");
  }
  if (hb_req.has("client-deploy-token")) {
    set bereq.http.FW-Client-Deploy-Token = hb_req.get("client-deploy-token");
  }
  if (hb_req.has("client-job-token")) {
    set bereq.http.FW-Client-Job-Token = hb_req.get("client-job-token");
  }
  if (hb_req.has("client-x-jfrog-art-api")) {
    set bereq.http.FW-Client-X-JFrog-Art-Api = hb_req.get("client-x-jfrog-art-api");
  }
{{- end}}
  # The firewall recognises listings by their path and would pass one it
  # does not recognise unfiltered; extension links keep their parameters,
  # which the firewall signs itself.
  if (hb_req.get("package-type") != "vscode-extension") {
    set bereq.url = urlkit.path_strip_params(bereq.url);
  }
  set bereq.backend = firewall;
}
