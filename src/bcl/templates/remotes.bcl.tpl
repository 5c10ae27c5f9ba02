{{- $g := bclident .NameUnderscores -}}
bcl 4.1;

import std;
import blob;
import cubby;
import dnswatch;
import pavo;
import skiff;
import uri;
import urlkit;
import utils;
{{- if .RemoteAuthPasswordFile}}
import file;
{{- end}}
{{- range .Probes}}

probe {{$g}}_probe_{{.ID}} {
{{- if not .TCPOnly}}
  .url = {{bclstring .URL}};
{{- end}}
  .timeout = {{bclnum .Timeout}}s;
  .interval = {{bclnum .Interval}}s;
  .window = {{.Window}};
  .threshold = {{.Threshold}};
  .initial = {{.Initial}};
  .expected_response = {{.ExpectedResponse}};
{{- if .TCPOnly}}
  .tcponly = 1;
{{- end}}
}
{{- end}}

sub bcl_init {
  new remote_urls = cubby.store();
  new remote_options = cubby.store();
{{- if .RetryStatuses}}
  new retry_statuses = cubby.store();
{{- end}}
  new known_hosts = cubby.store();
  new package_reroute_hosts = cubby.store();
  new remote_schemes = cubby.store();
  new extra_hosts = cubby.store();
  new link_targets = cubby.store();
  new link_origins = cubby.store();
{{- if .HostAddresses}}
  new host_addresses = cubby.store();
{{- end}}
{{- if .RemoteAuthPasswordFile}}
  new remote_auth_file = file.reader({{bclstring .RemoteAuthPasswordFile}});
{{- end}}
  new {{$g}}_lb = pavo.{{if eq .LoadBalancer "random"}}random{{else if eq .LoadBalancer "hash"}}hash{{else}}fallback{{end}}();
{{- range .Remotes}}
  new {{bclident (printf "%s_grp_%s" $g .Label)}} = dnswatch.group({{bclstring .URL}}, rr = A, family = IPV4);
  new {{bclident (printf "%s_dir_%s" $g .Label)}} = pavo.random();
{{- end}}
}

sub hb_remotes_init {
{{- range .RetryStatuses}}
  retry_statuses.set("{{.}}", "1");
{{- end}}
{{- range .KnownHosts}}
  known_hosts.set({{bclstring .}}, "1");
{{- end}}
{{- range .PackageRerouteHosts}}
  package_reroute_hosts.set({{bclstring .}}, "1");
{{- end}}
{{- range .ExtraHosts}}
  extra_hosts.set({{bclstring .}}, "1");
{{- end}}
{{- range .HostAddresses}}
  host_addresses.set({{bclstring .}}, "1");
{{- end}}
{{- range .Remotes}}
  remote_schemes.set({{bclstring .HostPort}}, {{bclstring .Scheme}});
{{- end}}
{{- range .Remotes}}
{{- $grp := bclident (printf "%s_grp_%s" $g .Label)}}
{{- $dir := bclident (printf "%s_dir_%s" $g .Label)}}

  # remote {{.ID}}: {{.URL}}
{{- if .ProbeID}}
  {{$grp}}.set_probe_template({{$g}}_probe_{{.ProbeID}});
{{- end}}
{{- if gt .DnsTTL 0.0}}
  {{$grp}}.set_ttl_rules(FORCE, std.duration("{{bclnum .DnsTTL}}s", 5s));
{{- end}}
  {{$dir}}.subscribe({{$grp}}.backend(){{if .HostHeader}}, host_header = {{bclstring .HostHeader}}{{end}});
  {{$g}}_lb.add_backend({{$dir}}.backend(), weight = {{bclnum .Weight}}, priority = {{.Priority}});
  remote_urls.set("{{$dir}}", {{bclstring .URL}});
{{- if .Path}}
  remote_urls.set("{{$dir}}_path", {{bclstring .Path}});
{{- end}}
  remote_options.set("{{$dir}}_preserve_subdomain", "{{.PreserveSubdomain}}");
  remote_options.set("{{$dir}}_preserve_host", "{{.PreserveHost}}");
{{- end}}
}

# The upstream host of a remote that takes it from the client's Host (or
# its first label) keys the object: one tenant's objects never answer
# another's requests.
sub hb_remotes_hash {
{{- if .PreservesHost}}
  hash_data(req.http.Host);
{{- end}}
{{- if .PreservesSubdomain}}
  hash_data(req.http.HB-Subdomain);
{{- end}}
}

# Attaches the registry's configured credential to the client request.
sub hb_inject_remote_auth {
  set req.http.HB-Inject = "true";
  if (req.http.HB-Remote-Auth-Policy == "if_anonymous" && req.http.Authorization && req.http.Authorization !~ "^(?i)(\s*|basic(\s+og==)?\s*)$") {
    std.log("HB: remote_auth not injected: caller already supplied a credential");
    unset req.http.HB-Inject;
  }
  if (req.http.HB-Inject && req.http.HB-Override-Remote == "true") {
    # The fetch goes to a host the client named: the credential is for the
    # registry's own hosts only, whatever deny_unknown_hosts says.
    set req.http.HB-Inject-Host = regsub(std.tolower(uri.host(req.http.HB-Remote-URL)), "^\[(.*)\]$", "\1");
    if (!known_hosts.has(req.http.HB-Inject-Host)) {
      std.log("HB: Error, remote_auth not injected: unknown redirectz host " + req.http.HB-Inject-Host);
      unset req.http.HB-Inject;
    }
    unset req.http.HB-Inject-Host;
  }
  if (req.http.HB-Inject) {
{{- if .RemoteAuthPasswordFile}}
    # Read on every request, so a rotated token file takes effect at once.
    if (regsub(remote_auth_file.read(""), "\s+$", "") == "") {
      std.log("HB: remote_auth password_file (" + {{bclstring .RemoteAuthPasswordFile}} + ") is missing or empty, skipping credential injection");
      unset req.http.HB-Inject;
    } else {
      std.log("HB: Injecting configured credential into upstream request");
      set req.http.Authorization = "Basic " + blob.encode(BASE64, blob.decode(IDENTITY, req.http.HB-Remote-Auth-Username + ":" + regsub(remote_auth_file.read(""), "\s+$", "")));
    }
{{- else}}
    if (std.getenv(req.http.HB-Remote-Auth-Password-Env) == "") {
      std.log("HB: remote_auth password_env (" + req.http.HB-Remote-Auth-Password-Env + ") is unset or empty, skipping credential injection");
      unset req.http.HB-Inject;
    } else {
      std.log("HB: Injecting configured credential into upstream request");
      set req.http.Authorization = "Basic " + blob.encode(BASE64, blob.decode(IDENTITY, req.http.HB-Remote-Auth-Username + ":" + std.getenv(req.http.HB-Remote-Auth-Password-Env)));
    }
{{- end}}
  }
  if (req.http.HB-Inject && !req.http.HB-Auth && req.http.HB-Auth-Policy != "ignore") {
    set req.http.HB-Auth = "shared";
  }
  unset req.http.HB-Inject;
}

# The origin key ("scheme://host:port", host lower case, default port
# written out) of the URL urlkit holds, into HB-Origin-Key of the request in
# hand; urlkit is cleared.
sub hb_origin_key_req {
  set req.http.HB-Origin-Scheme = std.tolower(urlkit.format(part = "scheme"));
  set req.http.HB-Origin-Port = urlkit.format(part = "port");
  if (req.http.HB-Origin-Port == "") {
    if (req.http.HB-Origin-Scheme == "https") {
      set req.http.HB-Origin-Port = "443";
    } else {
      set req.http.HB-Origin-Port = "80";
    }
  }
  set req.http.HB-Origin-Host-Port = std.tolower(urlkit.format(part = "host")) + ":" + req.http.HB-Origin-Port;
  set req.http.HB-Origin-Key = req.http.HB-Origin-Scheme + "://" + req.http.HB-Origin-Host-Port;
  urlkit.clear();
  unset req.http.HB-Origin-Scheme;
  unset req.http.HB-Origin-Port;
}

# Whether a /redirectz link may reach the origin it names (HB-Remote-URL).
# Anyone can write such a link, so only these are reached: the scheme, host
# and port of one of the registry's remotes, a host listed in
# extra_known_hosts, an origin this cache itself wrote a link to, and, with
# signing, the target a signature covers. The ad-hoc backend still refuses
# internal addresses that are not a remote.
sub hb_redirectz_target_allowed {
  urlkit.normalize(req.http.HB-Remote-URL);
  if (urlkit.format(part = "host") == "") {
    urlkit.clear();
    return (synth(400, "Bad Request"));
  }
  call hb_origin_key_req;
  if (remote_schemes.has(req.http.HB-Origin-Host-Port)) {
    # One of the registry's remotes.
  } elseif (req.http.HB-Redirect-Target-Signed == "true") {
    std.log("HB: redirectz target covered by the link's signature");
  } elseif (extra_hosts.has(req.http.HB-Remote-Host)) {
    # Listed in extra_known_hosts.
  } elseif (link_targets.has(req.http.HB-Origin-Key)) {
    # A link this cache wrote.
  } elseif (req.http.HB-Origin-Key ~ "^https?://[a-z0-9.-]+:[0-9]{1,5}$" && regsub(" " + link_origins.get("named") + " ", "^.* " + regsuball(req.http.HB-Origin-Key, "([.])", "[\1]") + " .*$", "1") == "1") {
    # An origin the firewall named for a document whose links this cache
    # moved. The firewall judges links, not addresses: this host's own and
    # internal addresses stay closed whatever it named.
    if ({{if .HostAddresses}}host_addresses.has(regsub(req.http.HB-Remote-Host, "\.$", "")) || {{end}}(req.http.HB-Remote-Host ~ "^(0x[0-9a-f]*|[0-9]+)(\.(0x[0-9a-f]*|[0-9]+)){0,3}\.?$" && req.http.HB-Remote-Host !~ "^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$") || req.http.HB-Remote-Host ~ "^((0|10|127)\.|169\.254\.|192\.168\.|172\.(1[6-9]|2[0-9]|3[01])\.|100\.(6[4-9]|[7-9][0-9]|1[01][0-9]|12[0-7])\.|(22[4-9]|2[3-5][0-9])\.)[0-9.]*$" || req.http.HB-Remote-Host ~ "(^|\.)localhost\.?$") {
      std.log("HB: redirectz target not allowed: " + req.http.HB-Origin-Key);
      unset req.http.HB-Origin-Host-Port;
      unset req.http.HB-Origin-Key;
      return (synth(403, "redirectz target not allowed"));
    }
  } else {
    std.log("HB: redirectz target not allowed: " + req.http.HB-Origin-Key);
    unset req.http.HB-Origin-Host-Port;
    unset req.http.HB-Origin-Key;
    return (synth(403, "redirectz target not allowed"));
  }
  unset req.http.HB-Origin-Host-Port;
  unset req.http.HB-Origin-Key;
  unset req.http.HB-Redirect-Target;
  unset req.http.HB-Redirect-Target-Signed;
}

# Records the origin of bereq.http.HB-Wrap-Target ("/scheme/authority/..."),
# a link this cache writes without a signature, so that the link is served
# when the client follows it.
sub hb_record_link_target {
  urlkit.normalize(regsub(bereq.http.HB-Wrap-Target, "^/([^/]*)/([^/?#]*).*$", "\1://\2"));
  set bereq.http.HB-Origin-Scheme = std.tolower(urlkit.format(part = "scheme"));
  set bereq.http.HB-Origin-Port = urlkit.format(part = "port");
  if (bereq.http.HB-Origin-Port == "") {
    if (bereq.http.HB-Origin-Scheme == "https") {
      set bereq.http.HB-Origin-Port = "443";
    } else {
      set bereq.http.HB-Origin-Port = "80";
    }
  }
  if (urlkit.format(part = "host") != "") {
    link_targets.set(bereq.http.HB-Origin-Scheme + "://" + std.tolower(urlkit.format(part = "host")) + ":" + bereq.http.HB-Origin-Port, "1");
  }
  urlkit.clear();
  unset bereq.http.HB-Origin-Scheme;
  unset bereq.http.HB-Origin-Port;
}

# Adds the origins the firewall named for a document it passed
# ("link-origins": links the body edit moves into /redirectz, whose hosts
# this program never reads) to the registry's record. The record keeps the
# 64 most recently named; an origin named again moves to the end. Called
# when the document is fetched, and each time a kept copy is delivered:
# the record lives in this program, so a program loaded after the fetch
# (a new generation, an engine that kept its storage) learns them there.
sub hb_record_link_origins {
  if (hb_req.get("link-origins") ~ "^https?://[a-z0-9.-]+:[0-9]{1,5}( https?://[a-z0-9.-]+:[0-9]{1,5})*$") {
    hb_req.set("link-origins-merged", "" + link_origins.get("named") + " " + hb_req.get("link-origins"));
    # Each earlier copy of an origin named again goes.
    hb_req.set("link-origins-merged", regsub(regsuball(hb_req.get("link-origins-merged"), "(?:^| )(\S+)(?=(?: \S+)* \1(?: |$))", ""), "^ +", ""));
    link_origins.set("named", regsub(hb_req.get("link-origins-merged"), "^(?:\S+ )*?((?:\S+ ){0,63}\S+)$", "\1"));
    hb_req.unset("link-origins-merged");
  } elseif (hb_req.has("link-origins")) {
    std.log("HB: Firewall named link origins in a form this cache does not record");
  }
  hb_req.unset("link-origins");
}

# An ad-hoc backend for the upstream a redirect, a redirect link or a
# fallback URL named ("remote-url").
sub hb_remotes_adhoc_backend {
  urlkit.normalize(hb_req.get("remote-url"));
  set bereq.http.HB-Adhoc-Scheme = std.tolower(urlkit.format(part = "scheme"));
  set bereq.http.HB-Adhoc-Host = std.tolower(urlkit.format(part = "host"));
  set bereq.http.HB-Adhoc-Authority = std.tolower(urlkit.format(part = "authority"));
  set bereq.http.HB-Adhoc-Port = urlkit.format(part = "port");
  urlkit.clear();
  if (bereq.http.HB-Adhoc-Port == "") {
    if (bereq.http.HB-Adhoc-Scheme == "https") {
      set bereq.http.HB-Adhoc-Port = "443";
    } else {
      set bereq.http.HB-Adhoc-Port = "80";
    }
  }
  set bereq.http.HB-Adhoc-Remote-Scheme = remote_schemes.get(bereq.http.HB-Adhoc-Host + ":" + bereq.http.HB-Adhoc-Port);
  if (bereq.http.HB-Adhoc-Remote-Scheme != "" && bereq.http.HB-Adhoc-Remote-Scheme != bereq.http.HB-Adhoc-Scheme) {
    # A remote that is sent the client's https scheme may put it on links to
    # its own plain-HTTP port.
    std.log("HB: Using the scheme of the remote on " + bereq.http.HB-Adhoc-Host + ":" + bereq.http.HB-Adhoc-Port);
    set bereq.http.HB-Adhoc-Scheme = bereq.http.HB-Adhoc-Remote-Scheme;
    set bereq.http.HB-Adhoc-Authority = bereq.http.HB-Adhoc-Host + ":" + bereq.http.HB-Adhoc-Port;
    hb_req.set("remote-url", bereq.http.HB-Adhoc-Scheme + "://" + bereq.http.HB-Adhoc-Authority);
  }
  # Loopback, private, link-local, unspecified and ambiguous numeric
  # addresses, and this host's own addresses and name, are reached only on
  # the host and port of one of the registry's remotes: a remote on
  # 127.0.0.1 opens that one port, not this host's listeners (the cache's
  # own, the firewall's admin API).
  set bereq.http.HB-Adhoc-Hostname = regsub(bereq.http.HB-Adhoc-Host, "^\[(.*)\]$", "\1");
  if (!remote_schemes.has(bereq.http.HB-Adhoc-Host + ":" + bereq.http.HB-Adhoc-Port) && ({{if .HostAddresses}}host_addresses.has(regsub(bereq.http.HB-Adhoc-Hostname, "\.$", "")) || {{end}}(bereq.http.HB-Adhoc-Hostname ~ "^(0x[0-9a-f]*|[0-9]+)(\.(0x[0-9a-f]*|[0-9]+)){0,3}\.?$" && bereq.http.HB-Adhoc-Hostname !~ "^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$") || bereq.http.HB-Adhoc-Hostname ~ "^((0|10|127)\.|169\.254\.|192\.168\.|172\.(1[6-9]|2[0-9]|3[01])\.|100\.(6[4-9]|[7-9][0-9]|1[01][0-9]|12[0-7])\.|(22[4-9]|2[3-5][0-9])\.)[0-9.]*$" || bereq.http.HB-Adhoc-Hostname ~ "^([0:]*1?|[0:]*:ffff:.*|f[cd][0-9a-f]*:.*|fe[89ab][0-9a-f]*:.*)$" || bereq.http.HB-Adhoc-Hostname ~ "(^|\.)localhost\.?$")) {
    std.log("HB: ad-hoc backend address not allowed: " + bereq.http.HB-Adhoc-Hostname);
    unset bereq.http.HB-Adhoc-Port;
    unset bereq.http.HB-Adhoc-Remote-Scheme;
    set bereq.http.HB-Error-No-Retry = "true";
    unset bereq.http.HB-Adhoc-Scheme;
    unset bereq.http.HB-Adhoc-Host;
    unset bereq.http.HB-Adhoc-Hostname;
    unset bereq.http.HB-Adhoc-Authority;
    return (error(403, "redirect target address not allowed"));
  }
  unset bereq.http.HB-Adhoc-Port;
  unset bereq.http.HB-Adhoc-Remote-Scheme;
  std.log("HB: Fetching from ad-hoc backend URL: " + bereq.http.HB-Adhoc-Scheme + "://" + bereq.http.HB-Adhoc-Authority);
  set bereq.backend = skiff.dns_backend(bereq.http.HB-Adhoc-Scheme + "://" + bereq.http.HB-Adhoc-Authority, host_header = bereq.http.HB-Adhoc-Authority, family = IPV4);
  unset bereq.http.HB-Adhoc-Scheme;
  unset bereq.http.HB-Adhoc-Host;
  unset bereq.http.HB-Adhoc-Hostname;
  unset bereq.http.HB-Adhoc-Authority;
}

{{- if .HasRemotePaths}}

# A git request that goes to the remote (a push) names a repository below
# the remote's path, as the mirror does. Set once per URL: a retry fetches
# the same URL again.
sub hb_remotes_git_path {
  if (hb_req.get("remote-path") != "" && bereq.url != hb_req.get("git-path-url")) {
    set bereq.url = hb_req.get("remote-path") + bereq.url;
    hb_req.set("git-path-url", bereq.url);
  }
}
{{- end}}

# Picks the backend of the fetch: one of the remotes, or an ad-hoc backend.
sub hb_remotes_backend {
  # The chosen backend's host header keeps TLS server names consistent.
  unset bereq.http.Host;
{{- if gt (len .Remotes) 1}}
  if (!hb_req.has("fetch-url")) {
    hb_req.set("fetch-url", bereq.url);
  }
{{- end}}
  if (hb_req.get("override-remote") == "true") {
{{- if eq (len .Remotes) 1}}
    # An ad-hoc backend is rebuilt on every fetch.
    hb_req.unset("retry-fetch-error");
{{- end}}
    if (bereq.backend && !hb_req.has("remote-url")) {
      # A relative redirect stays on the backend that answered.
{{- if gt (len .Remotes) 1}}
      hb_req.unset("override-remote");
{{- end}}
    } else {
      call hb_remotes_adhoc_backend;
    }
  } else {
{{- if gt (len .Remotes) 1}}
    set bereq.url = hb_req.get("fetch-url");
{{- end}}
    set bereq.backend = utils.resolve_backend({{$g}}_lb.backend());
{{- if eq (len .Remotes) 1}}
    if (!bereq.backend && hb_req.get("retry-fetch-error") == "true" && !hb_req.has("remote-retried")) {
      # Once per request: a remote that swallows connections is not retried
      # up to the retry limit.
      std.log("HB: Retrying a remote that has already been tried");
      hb_req.set("remote-retried", "true");
      {{$g}}_lb.reset();
{{- range .Remotes}}
      {{bclident (printf "%s_dir_%s" $g .Label)}}.reset();
{{- end}}
      set bereq.backend = utils.resolve_backend({{$g}}_lb.backend());
    }
    hb_req.unset("retry-fetch-error");
{{- end}}
    if (bereq.backend) {
      set bereq.http.HB-Remote-Name = regsub(bereq.backend.name, "^pavo\.([^\.]+)\..*", "\1");
      hb_req.set("remote-url", remote_urls.get(bereq.http.HB-Remote-Name));
{{- if .HasRemotePaths}}
      # The mirror names a repository below the remote's path, as configured.
      hb_req.set("remote-path", remote_urls.get(bereq.http.HB-Remote-Name + "_path"));
      if (hb_req.get("package-type") == "git" && hb_req.get("mirror") != "true") {
        call hb_remotes_git_path;
      }
{{- end}}
      if (remote_options.get(bereq.http.HB-Remote-Name + "_preserve_host") == "true") {
        set bereq.http.Host = hb_req.get("incoming-host");
        std.log("HB: Preserving original Host when fetching from remote: " + hb_req.get("incoming-host"));
      } elseif (remote_options.get(bereq.http.HB-Remote-Name + "_preserve_subdomain") == "true") {
        if (hb_req.get("subdomain") ~ "^(?i)[a-z0-9]([a-z0-9-]*[a-z0-9])?$") {
          set bereq.http.HB-Subdomain-Authority = hb_req.get("subdomain") + "." + regsub(hb_req.get("remote-url"), "^[a-z]+://", "");
          hb_req.set("remote-url", regsub(hb_req.get("remote-url"), "^([a-z]+://).*$", "\1") + bereq.http.HB-Subdomain-Authority);
          std.log("HB: Fetching from remote subdomain URL: " + hb_req.get("remote-url"));
          set bereq.backend = skiff.dns_backend(hb_req.get("remote-url"), host_header = bereq.http.HB-Subdomain-Authority, family = IPV4);
          unset bereq.http.HB-Subdomain-Authority;
        } else {
          # The subdomain comes from the client's Host header; only a plain
          # DNS label may become part of the upstream's host name.
          std.log("HB: Not preserving a subdomain that is not a host name label: " + hb_req.get("subdomain"));
        }
      }
      unset bereq.http.HB-Remote-Name;
    }
  }
}

# Retries a 4xx answer on another remote.
sub hb_remotes_retry {
{{- if .RetryStatuses}}
  if (!retry_statuses.has("" + beresp.status)) {
    # not a status to retry
  } elseif (hb_req.get("retry-status") == "false") {
    # a parser marked the answer as final for this resource
  } elseif (!hb_req.has("task-captured")) {
    # a cluster self-route: the peer ran the same retry
  } elseif (bereq.method != "GET" && bereq.method != "HEAD") {
    # a sent body cannot be sent again
  } elseif (hb_req.get("override-remote") == "true") {
    # an ad-hoc backend, not one of the remotes
  } elseif (bereq.retries >= server.param.max_retries) {
    std.log("HB: Got a " + beresp.status + ", but the fetch is out of retries (max_retries)");
  } elseif (!std.healthy({{$g}}_lb.backend())) {
    std.log("HB: Got a " + beresp.status + ", but no remote is left to try");
  } else {
    std.log("HB: Got a " + beresp.status + ", trying another remote");
    return (retry);
  }
{{- end}}
}

# Retries a 408 or 5xx answer.
sub hb_remotes_retry_error {
  if (hb_req.get("req-body") == "streamed") {
    std.log("HB: Got a " + beresp.status + " from the remote, but the request body cannot be replayed");
  } elseif (bereq.retries >= server.param.max_retries) {
    std.log("HB: Got a " + beresp.status + " from the remote, but the fetch is out of retries (max_retries)");
  } elseif (hb_req.get("override-remote") == "true") {
    std.log("HB: Got a " + beresp.status + " from an ad-hoc backend, retrying it");
    return (retry);
  } elseif (!std.healthy({{$g}}_lb.backend())) {
    std.log("HB: Got a " + beresp.status + " from the remote, but no remote is left to try");
  } else {
    std.log("HB: Got a " + beresp.status + " from the remote, trying another one");
    return (retry);
  }
}
