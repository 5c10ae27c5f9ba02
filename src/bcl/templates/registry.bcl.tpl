bcl 4.1;

import std;
import tls;
import urlkit;

# The registry's settings as HB- request headers, read by the rest of the
# program.
sub hb_registry_config {
  set req.http.HB-Registry-Name = {{bclstring .Name}};
{{- if .BaseHost}}
  # A client that reached the node by address is served as if it had used
  # the registry's own host name.
  if (req.http.Host ~ {{bclstring .NonCanonicalHostPattern}}) {
    set req.http.Host = {{bclstring .BaseHost}};
  }
{{- end}}
  set req.http.HB-Subdomain = regsub(req.http.Host, "^([^.]*)\..*$", "\1");
  set req.http.HB-Auth-TTL = "{{.AuthTTL}}s";
  set req.http.HB-Auth-Policy = {{bclstring .AuthPolicy}};
{{- if gt .AuthTokenTTL 0.0}}
  set req.http.HB-Auth-Token-TTL = "{{.AuthTokenTTL}}s";
{{- end}}
{{- if ge .DefaultTTL 0.0}}
  set req.http.HB-Default-TTL = "{{.DefaultTTL}}s";
{{- end}}
{{- if ge .DefaultGrace 0.0}}
  set req.http.HB-Default-Grace = "{{.DefaultGrace}}s";
{{- end}}
{{- if ge .DefaultKeep 0.0}}
  set req.http.HB-Default-Keep = "{{.DefaultKeep}}s";
{{- end}}
{{- if ge .ManifestTTL 0.0}}
  set req.http.HB-Manifest-TTL = "{{.ManifestTTL}}s";
{{- end}}
{{- if ge .PackageTTL 0.0}}
  set req.http.HB-Package-TTL = "{{.PackageTTL}}s";
{{- end}}
{{- if ge .OtherTTL 0.0}}
  set req.http.HB-Other-TTL = "{{.OtherTTL}}s";
{{- end}}
{{- if gt .MaxTTL 0.0}}
  set req.http.HB-Max-TTL = "{{.MaxTTL}}s";
{{- end}}
{{- if gt .NotFoundTTL 0.0}}
  set req.http.HB-Not-Found-TTL = "{{.NotFoundTTL}}s";
{{- end}}
  if (tls.is_tls()) {
    set req.http.X-Forwarded-Proto = "https";
  }
{{- if eq .BaseURL "http://"}}
  urlkit.normalize("http://" + req.http.Host);
{{- else if eq .BaseURL "https://"}}
  urlkit.normalize("https://" + req.http.Host);
{{- else if .BaseURL}}
  urlkit.normalize({{bclstring .BaseURL}});
{{- else}}
  if (req.http.X-Forwarded-Proto == "https") {
    urlkit.normalize("https://" + req.http.Host);
  } else {
    urlkit.normalize("http://" + req.http.Host);
  }
{{- end}}
  set req.http.HB-Base-URL = urlkit.format(part = "origin");
{{- if .BaseURL}}
  if (urlkit.format(part = "scheme") == "https") {
    set req.http.X-Forwarded-Proto = "https";
  }
{{- end}}
  urlkit.clear();
{{- if or (not .BaseURL) (eq .BaseURL "http://") (eq .BaseURL "https://")}}
  # Links written from this base URL depend on the client's Host header, so
  # the cache key has to hold it.
  set req.http.HB-Base-URL-From-Host = "true";
{{- end}}
{{- if .EnableFirewall}}
  set req.http.HB-Enable-Firewall = "true";
{{- if .Ecosystems}}
  set req.http.HB-Registry-Types = {{bclstring .EcosystemList}};
{{- end}}
{{- if .FirewallRemoteSubdomain}}
  set req.http.HB-Firewall-Remote = {{bclstring (printf "%s://" .FirewallRemoteScheme)}} + req.http.HB-Subdomain + {{bclstring (printf ".%s" .FirewallRemoteHost)}};
{{- else if .FirewallRemoteHost}}
  set req.http.HB-Firewall-Remote = {{bclstring (printf "%s://%s" .FirewallRemoteScheme .FirewallRemoteHost)}};
{{- end}}
{{- end}}
{{- if .DenyUnknownHosts}}
  set req.http.HB-Deny-Unknown-Hosts = "true";
{{- end}}
{{- if .Readonly}}
  set req.http.HB-Readonly = "true";
{{- end}}
{{- if .DisableCache}}
  set req.http.HB-Disable-Cache = "true";
{{- end}}
{{- if .PreserveManifest}}
  set req.http.HB-Preserve-Manifest = "true";
{{- end}}
{{- if .DockerHubLibrary}}
  set req.http.HB-Docker-Hub-Library = "true";
{{- end}}
{{- if .CacheReqBodyLimit}}
  set req.http.HB-Cache-Req-Body-Limit = {{bclstring .CacheReqBodyLimit}};
{{- end}}
{{- if not .RedirectsEnabled}}
  set req.http.HB-Redirects-Disabled = "true";
{{- end}}
{{- if .Fast304}}
  set req.http.HB-Fast-304 = "true";
{{- end}}
{{- if .PackageRerouteEnabled}}
  set req.http.HB-Package-Reroute-Enabled = "true";
{{- end}}
{{- if and .SigningEnabled .SigningKeyEnv}}
  set req.http.HB-Signing-Key-Env = {{bclstring .SigningKeyEnv}};
{{- end}}
{{- if .RemoteAuthUsername}}
  set req.http.HB-Remote-Auth-Username = {{bclstring .RemoteAuthUsername}};
{{- if .RemoteAuthPasswordEnv}}
  set req.http.HB-Remote-Auth-Password-Env = {{bclstring .RemoteAuthPasswordEnv}};
{{- end}}
{{- if .RemoteAuthPolicy}}
  set req.http.HB-Remote-Auth-Policy = {{bclstring .RemoteAuthPolicy}};
{{- end}}
{{- end}}
}

# Strips a repository manager's base path from the URL urlkit holds; leading
# segments are compared without their path parameters.
sub hb_strip_repo_manager_prefix {
  set req.http.HB-Strip-Path = urlkit.format(part = "path");
  # An escaped slash counts as one: the parsers read "%2F" as "/", so
  # "/repository%2Fr/…" is a repository path to them too.
  set req.http.HB-Strip-Bare = regsuball(regsuball(req.http.HB-Strip-Path, ";[^/]*", ""), "%2[Ff]", "/");
  if (req.http.HB-Strip-Bare ~ "^/repository(/|$)") {
    urlkit.path_set(regsub(req.http.HB-Strip-Path, "^/(?:[^/%]|%(?!2[Ff]))*(/|%2[Ff]|$)", "/"));
    set req.http.HB-Repo-Prefix = "nexus";
  } elseif (req.http.HB-Strip-Bare ~ "^/nexus/repository(/|$)") {
    urlkit.path_set(regsub(req.http.HB-Strip-Path, "^/(?:[^/%]|%(?!2[Ff]))*(?:/|%2[Ff])(?:[^/%]|%(?!2[Ff]))*(/|%2[Ff]|$)", "/"));
    set req.http.HB-Repo-Prefix = "nexus";
  } elseif (req.http.HB-Strip-Bare ~ "^/artifactory/api(/|$)") {
    urlkit.path_set(regsub(req.http.HB-Strip-Path, "^/(?:[^/%]|%(?!2[Ff]))*(?:/|%2[Ff])(?:[^/%]|%(?!2[Ff]))*(/|%2[Ff]|$)", "/"));
    set req.http.HB-Repo-Prefix = "true";
  }
  unset req.http.HB-Strip-Path;
  unset req.http.HB-Strip-Bare;
}
