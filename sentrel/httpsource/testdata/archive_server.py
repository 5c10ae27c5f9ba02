"""Serves STATE_DIR/archive at /rules.tar.gz on loopback with ETag and
Last-Modified, answering If-None-Match and If-Modified-Since with 304.

  archive_server.py STATE_DIR     prints the port; stops when stdin closes
STATE_DIR/token, when present, is the bearer token required; STATE_DIR/noetag
drops the ETag header; every request is appended to STATE_DIR/log as
"<status> <If-None-Match or -> <If-Modified-Since or -> <Authorization or ->".
/redirect-away answers 302 to /rules.tar.gz on the address given in
STATE_DIR/away.
"""
import email.utils
import hashlib
import http.server
import os
import sys
import threading

STATE = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, status):
        with open(os.path.join(STATE, "log"), "a") as f:
            f.write(" ".join([str(status), self.headers.get("If-None-Match", "-"),
                              self.headers.get("If-Modified-Since", "-").replace(" ", "_"),
                              self.headers.get("Authorization", "-").replace(" ", "_")]) + "\n")

    def do_GET(self):
        if self.path == "/redirect-away":
            # Logged before answering, so that a client that has its answer finds the line.
            self.record(302)
            self.send_response(302)
            self.send_header("Location", open(os.path.join(STATE, "away")).read().strip())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        token_file = os.path.join(STATE, "token")
        if os.path.exists(token_file):
            want = "Bearer " + open(token_file).read().strip()
            if self.headers.get("Authorization") != want:
                self.record(401)
                self.send_response(401)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        path = os.path.join(STATE, "archive")
        body = open(path, "rb").read()
        etag = '"' + hashlib.sha256(body).hexdigest()[:16] + '"'
        mtime = email.utils.formatdate(int(os.stat(path).st_mtime), usegmt=True)
        no_etag = os.path.exists(os.path.join(STATE, "noetag"))
        inm = self.headers.get("If-None-Match")
        ims = self.headers.get("If-Modified-Since")
        if (not no_etag and inm == etag) or (inm is None and ims == mtime):
            self.record(304)
            self.send_response(304)
            self.end_headers()
            return
        self.record(200)
        self.send_response(200)
        if not no_etag:
            self.send_header("ETag", etag)
        self.send_header("Last-Modified", mtime)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
