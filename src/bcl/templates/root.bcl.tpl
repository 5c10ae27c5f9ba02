bcl 4.1;

import quill;
import accounting;
import rewrite;
import std;
import urlkit;
import uri;
import blob;

backend default none;
{{- if .Classify}}

include "classify.bcl";
{{- end}}
{{- range .ExtraIncludes}}
include {{bclstring .}};
{{- end}}
{{- if .ACMEPort}}

backend acme_challenge {
  .host = "127.0.0.1";
  .port = "{{.ACMEPort}}";
}
{{- end}}

# Clients allowed to purge by tag.
acl purgers {
  "127.0.0.1";
  "::1";
{{- range .PurgeAllow}}
  {{aclentry .}};
{{- end}}
}

sub bcl_init {
  # Registries by name: the bare name, or the name followed by a dot or a colon.
  new routes = rewrite.ruleset({"
{{- range .BCLGroups}}{{if not .Custom}}
glob {{rulestring (printf "%s[.:]*" (lower .Name))}} {{rulestring .Name}}
exact {{rulestring (lower .Name)}} {{rulestring .Name}}
{{- end}}{{end}}
glob "*" ""
"});
  new glob_routes = rewrite.ruleset({"
{{- range .BCLGroups}}{{if not .Custom}}{{$name := .Name}}{{range .Routes}}
{{if eq .MatchType "exact"}}exact{{else}}glob{{end}} {{rulestring (lower .Pattern)}} {{rulestring $name}}
{{- end}}{{end}}{{end}}
glob "*" ""
"});
{{- if .Classify}}
  call hb_rulesets;
{{- end}}
{{- if .HostPackageTypeRouting}}
  new host_package_type_routes = rewrite.ruleset({"
{{- range .BCLGroups}}{{$name := .Name}}{{range .HostPackageTypeRoutes}}
glob {{rulestring (printf "%s %s" .PackageType (lower .Glob))}} {{rulestring $name}}
{{- end}}{{end}}
glob "*" ""
"});
  # The registries a host names by ecosystem: the registry's name, a blank
  # and the host.
  new host_routes = rewrite.ruleset({"
{{- range .BCLGroups}}{{$name := .Name}}{{range .HostPackageTypeRoutes}}
glob {{rulestring (printf "%s %s" $name (lower .Glob))}} {{rulestring $name}}
{{- end}}{{end}}
glob "*" ""
"});
{{- end}}
{{- if .PackageTypeRouting}}
  new package_type_routes = rewrite.ruleset({"
{{- range .BCLGroups}}{{$name := .Name}}{{range .PackageTypes}}
exact {{rulestring .}} {{rulestring $name}}
{{- end}}{{end}}
glob "*" ""
"});
{{- end}}
{{- range .BCLGroups}}
  accounting.create_namespace({{bclstring .Name}});
{{- end}}
  accounting.create_namespace("other");
{{- if .HasBCLRoutes}}
  new custom_routes = rewrite.ruleset({"
{{- range .BCLGroups}}{{if .Custom}}{{$name := .Name}}{{range .Routes}}
{{if eq .MatchType "exact"}}exact{{else}}glob{{end}} {{rulestring .Pattern}} {{rulestring $name}}
{{- end}}{{end}}{{end}}
glob "*" ""
"});
{{- end}}
{{- if .PackageRerouteEnabled}}
  new remote_routes = rewrite.ruleset({"
{{- range .BCLGroups}}{{$name := .Name}}{{range .RemoteHosts}}
exact {{rulestring .}} {{rulestring $name}}
{{- end}}{{end}}
glob "*" ""
"});
{{- end}}
}
{{- if .Classify}}

# The package type of a request before any registry has normalised it, in
# the order a registry classifies: the redirect link's ptype, the Accept
# header, the User-Agent, the path.
sub hb_route_classify {
  unset req.http.HB-Route-Redirectz;
  if (req.url ~ "^/redirectz") {
    set req.http.HB-Route-Redirectz = regsub(req.url, "^(/redirectz[^/]*).*$", "\1");
    if (req.url ~ "^/redirectz(%3B|%3D)") {
      set req.http.HB-Route-Redirectz = regsuball(req.http.HB-Route-Redirectz, "%3B", ";");
      set req.http.HB-Route-Redirectz = regsuball(req.http.HB-Route-Redirectz, "%3D", "=");
    }
  }
  if (req.http.HB-Route-Redirectz ~ ";ptype=") {
    set req.http.HB-Route-Package-Type = regsub(req.http.HB-Route-Redirectz, "^.*;ptype=([^;?]*).*$", "\1");
  } elseif (req.http.Accept && hb_accept_headers.match(req.http.Accept)) {
    set req.http.HB-Route-Package-Type = hb_accept_headers.rewrite(req.http.Accept, mode = ONLY_MATCHING);
  } elseif (req.http.User-Agent && hb_user_agents.match(req.http.User-Agent)) {
    set req.http.HB-Route-Package-Type = hb_user_agents.rewrite(req.http.User-Agent, mode = ONLY_MATCHING);
  } else {
    set req.http.HB-Route-Path = regsub(req.url, "\?.*$", "");
    set req.http.HB-Route-Path = regsuball(req.http.HB-Route-Path, ";[^/]*", "");
    set req.http.HB-Route-Path = regsuball(req.http.HB-Route-Path, "%2[Ff]", "/");
    if (hb_urls.match(req.http.HB-Route-Path)) {
      set req.http.HB-Route-Package-Type = hb_urls.rewrite(req.http.HB-Route-Path, mode = ONLY_MATCHING);
    }
  }
  if (req.http.HB-Route-Package-Type == "") {
    unset req.http.HB-Route-Package-Type;
  }
  unset req.http.HB-Route-Redirectz;
  unset req.http.HB-Route-Path;
}
{{- end}}

{{- if .HostPackageTypeRouting}}

# A request on a host that names its registries by ecosystem, whose type
# names none of them or was not found: it stays with that host. A host of
# one registry hands it over, and the registry types it by its own
# ecosystems; between several the request cannot be told apart, and when
# any of them is guarded it is refused rather than served by some other
# registry unjudged. Without a guarded one routing goes on as before.
sub hb_route_hosted {
  set req.http.HB-Route-Hosted = "";
  unset req.http.HB-Route-Guarded;
{{- range .BCLGroups}}{{if .HostPackageTypeRoutes}}
  if (host_routes.rewrite({{bclstring (printf "%s " .Name)}} + req.http.HB-Route-Host) == {{bclstring .Name}} || host_routes.rewrite({{bclstring (printf "%s " .Name)}} + req.http.HB-Route-Host-Port) == {{bclstring .Name}}) {
    set req.http.HB-Route-Hosted = req.http.HB-Route-Hosted + {{bclstring (printf "%s," .Name)}};
{{- if .Firewall}}
    set req.http.HB-Route-Guarded = "true";
{{- end}}
  }
{{- end}}{{end}}
  if (req.http.HB-Route-Hosted ~ "^[^,]+,$") {
    set req.http.HB-Route = regsub(req.http.HB-Route-Hosted, ",$", "");
  } elseif (req.http.HB-Route-Hosted != "" && req.http.HB-Route-Guarded) {
    std.log("HB: Refusing a request whose type tells none of the registries of its host apart: " + req.http.HB-Route-Hosted);
    unset req.http.HB-Route-Hosted;
    unset req.http.HB-Route-Guarded;
    unset req.http.HB-Route-Host;
    accounting.set_namespace("other");
    return (synth(403, "Blocked by firewall: request type not recognised"));
  }
  unset req.http.HB-Route-Hosted;
  unset req.http.HB-Route-Guarded;
}
{{- end}}

# HB-Route: the group the request goes to, empty when none. First match wins.
# Every table matches the host name in lower case, without a port or the
# dot that ends a fully qualified name: neither the spelling of the Host a
# client sends nor its port moves a request to another registry. A glob
# that names a port is matched against the host with its port as well.
sub hb_route {
  set req.http.HB-Route = "";
  set req.http.HB-Route-Host = std.tolower(req.http.Host);
  set req.http.HB-Route-Host-Port = regsub(req.http.HB-Route-Host, "\.+(:[0-9]*)$", "\1");
  set req.http.HB-Route-Host = regsub(req.http.HB-Route-Host, "^(\[[^\]]*\]|[^:]*):[0-9]*$", "\1");
  set req.http.HB-Route-Host = regsub(req.http.HB-Route-Host, "\.+$", "");
{{- if .HasBCLRoutes}}
  if (req.http.HB-Route-Host !~ " " && req.url !~ " ") {
    set req.http.HB-Route = custom_routes.rewrite(req.http.HB-Route-Host + " " + regsub(req.url, "\?.*$", ""));
  }
{{- end}}
  if (req.http.HB-Route == "") {
    set req.http.HB-Route = routes.rewrite(req.http.HB-Route-Host);
  }
{{- if .Classify}}
  unset req.http.HB-Route-Package-Type;
  if (req.http.HB-Route == "") {
    call hb_route_classify;
  }
{{- end}}
{{- if .HostPackageTypeRouting}}
  if (req.http.HB-Route == "" && req.http.HB-Route-Package-Type) {
    set req.http.HB-Route = host_package_type_routes.rewrite(req.http.HB-Route-Package-Type + " " + req.http.HB-Route-Host);
  }
  if (req.http.HB-Route == "" && req.http.HB-Route-Package-Type && req.http.HB-Route-Host-Port != req.http.HB-Route-Host) {
    set req.http.HB-Route = host_package_type_routes.rewrite(req.http.HB-Route-Package-Type + " " + req.http.HB-Route-Host-Port);
  }
{{- end}}
  if (req.http.HB-Route == "") {
    set req.http.HB-Route = glob_routes.rewrite(req.http.HB-Route-Host);
  }
  if (req.http.HB-Route == "" && req.http.HB-Route-Host-Port != req.http.HB-Route-Host) {
    set req.http.HB-Route = glob_routes.rewrite(req.http.HB-Route-Host-Port);
  }
{{- if .HostPackageTypeRouting}}
  if (req.http.HB-Route == "") {
    call hb_route_hosted;
  }
{{- end}}
{{- if .PackageTypeRouting}}
  if (req.http.HB-Route == "" && req.http.HB-Route-Package-Type) {
    set req.http.HB-Route = package_type_routes.rewrite(req.http.HB-Route-Package-Type);
  }
{{- end}}
{{- if .Classify}}
  unset req.http.HB-Route-Package-Type;
{{- end}}
  unset req.http.HB-Route-Host;
  unset req.http.HB-Route-Host-Port;
{{- range .BCLGroups}}{{if .Default}}
  if (req.http.HB-Route == "") {
    set req.http.HB-Route = {{bclstring .Name}};
  }
{{- end}}{{end}}
}

sub bcl_recv {
  if (req.url == "/readyz") {
    accounting.set_namespace("other");
{{- if .NotReadyFile}}
    if (std.file_exists({{bclstring .NotReadyFile}})) {
      return (synth(503));
    }
{{- end}}
    return (synth(200));
  }
  if (req.url == "/healthz") {
    accounting.set_namespace("other");
    return (synth(200));
  }
  if (req.method == "PURGE" && req.url == "/purgez") {
    accounting.set_namespace("other");
    if (client.ip !~ purgers) {
      return (synth(403));
    }
    if (!req.http.Cache-Tags) {
      return (synth(400, "Missing Cache-Tags header"));
    }
    return (synth(200, "Invalidated " + quill.purge_header(req.http.Cache-Tags, ", ") + " objects"));
  }
{{- if .ACMEPort}}
  if (req.url ~ "^/\.well-known/acme-challenge/") {
    set req.backend_hint = acme_challenge;
    return (pass);
  }
{{- end}}
{{- if .PackageRerouteEnabled}}
  if (req.url ~ "^/package-reroute(\?|$)") {
    if (req.method != "GET" && req.method != "HEAD") {
      accounting.set_namespace("other");
      return (synth(403, "package-reroute: GET/HEAD only"));
    }
    # Tested before parsing: an empty URL would parse as this request's own.
    urlkit.parse(req.url);
    set req.http.HB-Route-Reroute-URL = urlkit.query_get("url", decode = false);
    urlkit.clear();
    if (req.http.HB-Route-Reroute-URL == "") {
      unset req.http.HB-Route-Reroute-URL;
      accounting.set_namespace("other");
      return (synth(400, "package-reroute: missing url parameter"));
    }
    urlkit.normalize(uri.decode(req.http.HB-Route-Reroute-URL));
    unset req.http.HB-Route-Reroute-URL;
    set req.http.HB-Route-Reroute-Scheme = std.tolower(urlkit.format(part = "scheme"));
    # The remote hosts are listed without the brackets of an IPv6 address.
    set req.http.HB-Route-Reroute-Host = regsub(std.tolower(urlkit.format(part = "host")), "^\[(.*)\]$", "\1");
    urlkit.clear();
    if (req.http.HB-Route-Reroute-Host == "") {
      unset req.http.HB-Route-Reroute-Scheme;
      unset req.http.HB-Route-Reroute-Host;
      accounting.set_namespace("other");
      return (synth(400, "package-reroute: url parameter has no host"));
    }
    if (req.http.HB-Route-Reroute-Scheme != "http" && req.http.HB-Route-Reroute-Scheme != "https") {
      unset req.http.HB-Route-Reroute-Scheme;
      unset req.http.HB-Route-Reroute-Host;
      accounting.set_namespace("other");
      return (synth(400, "package-reroute: url scheme must be http or https"));
    }
    set req.http.HB-Route = remote_routes.rewrite(req.http.HB-Route-Reroute-Host);
    unset req.http.HB-Route-Reroute-Scheme;
    unset req.http.HB-Route-Reroute-Host;
  } else {
    call hb_route;
  }
{{- else}}
  if (req.url ~ "^/package-reroute(\?|$)") {
    std.log("HB: /package-reroute is disabled, set virtual_registry.package_reroute.enabled to true to serve it");
    accounting.set_namespace("other");
    return (synth(404));
  } else {
    call hb_route;
  }
{{- end}}
{{- range .BCLGroups}}
  if (req.http.HB-Route == {{bclstring .Name}}) {
    unset req.http.HB-Route;
    accounting.set_namespace({{bclstring .Name}});
    return (label({{bclident .Label}}));
  }
{{- end}}
  accounting.set_namespace("other");
  return (synth(404));
}

sub bcl_synth {
  unset resp.http.Server;
  unset resp.http.X-Brumel;
  return (deliver);
}
