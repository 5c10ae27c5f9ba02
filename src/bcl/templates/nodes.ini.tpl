# Cluster nodes found by peer discovery, one "name = address" line each.
# Written by harbell; the engine follows changes to this file.
#
{{- range .}}
{{nodefield .Key}} = {{nodefield .Value}}
{{- end}}
