{{- $g := .NameUnderscores -}}
bcl 4.1;

# Cluster membership of this registry program: the peers that make up the
# ring, the tokens peers prove themselves with, which requests may
# self-route{{if .ShardStorage}}, and which objects this node keeps on disk{{end}}.
# This file holds the cluster tokens; it is readable by the engine's group
# only.

import std;
import crypto;
import cubby;
import dnswatch;
{{- if .Discovery}}
import nodes;
{{- end}}
import pavo;
{{- if .ShardStorage}}
import kessa4;
{{- end}}
{{- range .Probes}}

probe {{bclident (printf "%s_cluster_probe_%d" $g .ID)}} {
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
{{- if .Discovery}}
  new discovery_nodes_conf = nodes.config_group({{bclstring .Discovery.NodesConfigFilePath}});
{{- end}}
{{- if .IsPeerGroup}}
{{- with index .Remotes 0}}
  new {{bclident (printf "%s_cluster_grp" $g)}} = dnswatch.group({{bclstring .URL}}{{if $.HashPeersByName}}, mode = "srv", hash = "service"{{end}});
{{- end}}
{{- else}}
{{- range .Remotes}}
  new {{bclident (printf "%s_cluster_grp_%s" $g .Label)}} = dnswatch.group({{bclstring .URL}});
  new {{bclident (printf "%s_cluster_dir_%s" $g .Label)}} = pavo.random();
{{- end}}
{{- end}}
}

sub hb_cluster_init {
{{- if .Discovery}}
  # Without the subscription every node would see a cluster of one.
  cluster.subscribe(discovery_nodes_conf.backend());
{{- end}}
{{- if .IsPeerGroup}}
{{- range .Probes}}
  {{bclident (printf "%s_cluster_grp" $g)}}.set_probe_template({{bclident (printf "%s_cluster_probe_%d" $g .ID)}});
{{- end}}
  cluster.subscribe({{bclident (printf "%s_cluster_grp" $g)}}.backend());
{{- else}}
{{- range .Remotes}}
{{- $grp := bclident (printf "%s_cluster_grp_%s" $g .Label)}}
{{- $dir := bclident (printf "%s_cluster_dir_%s" $g .Label)}}
{{- if gt .ProbeID 0}}
  {{$grp}}.set_probe_template({{bclident (printf "%s_cluster_probe_%d" $g .ProbeID)}});
{{- end}}
  {{$dir}}.subscribe({{$grp}}.backend());
  cluster.add_backend({{$dir}}.backend(), weight = {{bclnum .Weight}}, priority = {{.Priority}});
{{- end}}
{{- end}}
{{- if .Token}}
  cluster_opts.set("token", {{bclstring .Token}});
  cluster_opts.set("token-configured", "true");
{{- else}}
  cluster_opts.set("token", {{bclstring .DefaultToken}});
{{- end}}
{{- range .ExtraTokens}}
{{- if .}}
  cluster_tokens.set(crypto.hex_encode(crypto.hash(SHA256, {{bclstring .}})), "true");
{{- end}}
{{- end}}
{{- if .Trace}}
  # Traces reach clients: a debugging aid that shows node identities.
  cluster_opts.set("trace", "true");
{{- end}}
}

# Short-lived and uncacheable resources go to the origin directly.
sub hb_cluster_control {
  if (req.http.HB-Auth == "preflight") {
    set req.http.X-Cluster-Skip = "true";
    std.log("HB: Skipping cluster for preflight request");
  } elseif (std.duration("" + req.http.HB-Cache-TTL, 0s) < 1s) {
    set req.http.X-Cluster-Skip = "true";
    std.log("HB: Skipping cluster for shortlived resource");
  } else {
    std.log("HB: Enabling cluster for this request");
    unset req.http.X-Cluster-Skip;
  }
}
{{- if .ShardStorage}}

# Only the nearest nodes for an object keep it on disk; on a primary the
# backend is the origin, and that copy persists.
sub bcl_backend_response {
  if (bereq.backend == cluster.backend() && !cluster.self_is_next({{.StorageReplicas}})) {
    std.log("HB: Storage replica: not among the nearest {{.StorageReplicas}} nodes, keeping this object off disk");
    kessa4.set_storage(EPHEMERAL);
  }
}
{{- end}}
