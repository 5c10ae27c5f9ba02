"""A stand-in of the GitHub App API on loopback that verifies the app JWT.

  github_api.py PUBLIC_KEY_PEM CLIENT_ID STATE_DIR
Prints its port; stops when stdin closes. STATE_DIR/mode selects the answers
("ok", "404-once", "fail", "skew", "big-error"); every request is appended to
STATE_DIR/log as "METHOD PATH".
"""
import datetime
import http.server
import json
import os
import sys
import threading

import jwt

PUB = open(sys.argv[1]).read()
CLIENT = sys.argv[2]
STATE = sys.argv[3]
lock = threading.Lock()
minted = [0]


def mode():
    try:
        return open(os.path.join(STATE, "mode")).read().strip()
    except FileNotFoundError:
        return "ok"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, obj):
        body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        with lock:
            with open(os.path.join(STATE, "log"), "a") as f:
                f.write(f"{self.command} {self.path}\n")
        auth = self.headers.get("Authorization", "")
        if (not auth.startswith("Bearer ") or self.headers.get("Accept") != "application/vnd.github+json"
                or self.headers.get("X-GitHub-Api-Version") != "2022-11-28"):
            return self.answer(401, {"message": "missing headers"})
        # The leeway covers the tests' simulated clock, which runs up to an hour ahead.
        try:
            claims = jwt.decode(auth[7:], PUB, algorithms=["RS256"], issuer=CLIENT, leeway=7200,
                                options={"require": ["iat", "exp", "iss"]})
        except jwt.PyJWTError as e:
            return self.answer(401, {"message": f"bad JWT: {e}"})
        if claims["exp"] - claims["iat"] != 600:
            return self.answer(401, {"message": "unexpected lifetime"})
        m = mode()
        if self.command == "GET" and self.path == "/repos/acme/rules/installation":
            return self.answer(200, {"id": 42, "account": {"login": "acme"}})
        if self.command == "POST" and self.path == "/app/installations/42/access_tokens":
            if m == "fail":
                return self.answer(500, {"message": "boom"})
            if m == "big-error":
                return self.answer(500, b"x" * 2000)
            if m == "404-once":
                with open(os.path.join(STATE, "mode"), "w") as f:
                    f.write("ok")
                return self.answer(404, {"message": "Not Found"})
            with lock:
                minted[0] += 1
                n = minted[0]
            minutes = 3 if m == "skew" else 60
            exp = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=minutes)
            return self.answer(201, {"token": f"ghs_token{n}", "expires_at": exp.strftime("%Y-%m-%dT%H:%M:%SZ")})
        return self.answer(404, {"message": "Not Found"})

    do_GET = handle_any
    do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
