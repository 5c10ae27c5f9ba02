bcl 4.1;

backend default none;
{{range .}}{{if .Enable}}include {{bclstring .Name}};
{{end}}{{end -}}
