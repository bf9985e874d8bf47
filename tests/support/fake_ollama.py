#!/usr/bin/env python3
"""An instant stand-in for the Ollama server, in its own process so that its
work is counted neither in the measured run nor in its children.

usage: fake_ollama.py [MODEL]
With FAKE_OLLAMA_CERT and FAKE_OLLAMA_KEY (PEM files) set, it speaks HTTPS.
Prints the port on the first line of stdout once it listens on 127.0.0.1,
then answers until stdin closes or it gets SIGTERM:
  GET  /api/tags      the model list, holding MODEL (default qwen3.5:2b)
  POST /api/generate  a fixed Conventional Commit header, non-streaming
Everything else: a plain-text 404, as the real server answers.
"""
import http.server
import json
import os
import ssl
import sys
import threading


MODEL = sys.argv[1] if len(sys.argv) > 1 else "qwen3.5:2b"


def compact(value):
    # The server's encoder writes compact JSON with < > & escaped.
    text = json.dumps(value, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.split("?")[0] != "/api/tags":
            return self.reply(404, b"404 page not found", "text/plain")
        self.reply(200, compact({"models": [{
            "name": MODEL, "model": MODEL, "modified_at": "2025-05-10T08:06:48.639712648-07:00",
            "size": 4683075271, "digest": "0a8c266910232fd3291e71e5ba1e058cc5af9d411192cf88b6d30e92b6e73163",
            "details": {"parent_model": "", "format": "gguf", "family": "qwen2", "families": None,
                        "parameter_size": "7.6B", "quantization_level": "Q4_K_M"}}]}))

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)  # drained, not decoded: the server's own work must not count
        if self.path.split("?")[0] != "/api/generate":
            return self.reply(404, b"404 page not found", "text/plain")
        self.reply(200, compact({"model": MODEL, "created_at": "2025-10-22T13:48:38.125994535Z",
                                 "response": "chore: update files", "done": True, "done_reason": "stop"}))


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if os.environ.get("FAKE_OLLAMA_CERT"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.environ["FAKE_OLLAMA_CERT"], os.environ["FAKE_OLLAMA_KEY"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # the parent closes our stdin to stop us
    server.shutdown()


if __name__ == "__main__":
    main()
