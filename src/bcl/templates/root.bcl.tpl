bcl 4.1;

backend default none;
{{- if .Classify}}
include "classify.bcl";
{{- end}}
{{- range .ExtraIncludes}}
include {{bclstring .}};
{{- end}}
