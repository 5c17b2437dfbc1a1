#!/usr/bin/python3
"""fake_github.py CERT KEY DIR: a stand-in for GitHub's web and API hosts over HTTPS on
127.0.0.1:443, for end-to-end tests in a private network namespace. The same answers are also
served in the clear on 127.0.0.1:80, where a redirect may point.

Answers come from DIR/script.json: {"METHOD host/path?query": [{"status": N, "body": "...",
"headers": {"name": "value"}}, ...]} ("headers" is optional). The answers of one key are given in
order and the last one repeats; the counts start afresh whenever the script's text changes.
Unknown requests get 404. Every request is appended to DIR/requests.jsonl as {"method", "host",
"path", "headers": [[name, value], ...], "body", "scheme"}. Prints "ready" once it listens."""
import http.server
import json
import os
import ssl
import sys
import threading

cert, key, state = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
seen = {"script": None, "counts": {}}


def next_answer(name):
    with open(os.path.join(state, "script.json")) as f:
        text = f.read()
    if text != seen["script"]:
        seen["script"], seen["counts"] = text, {}
    answers = json.loads(text).get(name)
    if not answers:
        return {"status": 404, "body": '{"message":"Not Found"}'}
    n = seen["counts"].get(name, 0)
    seen["counts"][name] = n + 1
    return answers[min(n, len(answers) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        host = (self.headers.get("Host") or "").split(":")[0]
        with lock:
            with open(os.path.join(state, "requests.jsonl"), "a") as log:
                log.write(json.dumps({"method": method, "host": host, "path": self.path,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body, "scheme": self.server.scheme}) + "\n")
            answer = next_answer(method + " " + host + self.path)
        out = answer["body"].encode()
        self.send_response(answer["status"])
        self.send_header("Content-Type", "application/json")
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
server.scheme = "https"
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
plain = http.server.ThreadingHTTPServer(("127.0.0.1", 80), Handler)
plain.scheme = "http"
threading.Thread(target=plain.serve_forever, daemon=True).start()
print("ready", flush=True)
server.serve_forever()
