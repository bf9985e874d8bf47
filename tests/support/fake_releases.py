#!/usr/bin/env python3
"""A stand-in for the releases part of a GitHub Enterprise REST API, over HTTPS.

usage: fake_releases.py CERT KEY OWNER/REPO TAG ASSET_FILE...
Serves, under /api/v3:
  GET /repos/OWNER/REPO/releases/latest  the release TAG, one asset per file (named as the file)
  GET /assets/N                          the Nth file's bytes (with Accept: application/octet-stream)
  GET /repos/OWNER/REPO                  the repository
Everything else: 404 in the API's JSON form. Prints the port once it listens on
127.0.0.1, then one line per request (method, path, Accept), until stdin closes.
"""
import http.server
import json
import os
import ssl
import sys
import threading

CERT, KEY, REPO, TAG = sys.argv[1:5]
FILES = sys.argv[5:]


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
        print(f"GET {self.path} accept={self.headers.get('Accept')}", flush=True)
        base = f"https://{self.headers['Host']}/api/v3"
        path = self.path.split("?")[0]
        if path == f"/api/v3/repos/{REPO}/releases/latest":
            assets = [{"id": i + 1, "name": os.path.basename(f), "size": os.path.getsize(f),
                       "url": f"{base}/assets/{i + 1}",
                       "browser_download_url": f"{base}/download/{i + 1}"} for i, f in enumerate(FILES)]
            return self.reply(200, json.dumps({"tag_name": TAG, "name": TAG, "assets": assets}).encode())
        if path.startswith("/api/v3/assets/"):
            index = int(path.rsplit("/", 1)[1]) - 1
            if 0 <= index < len(FILES):
                with open(FILES[index], "rb") as f:
                    return self.reply(200, f.read(), "application/octet-stream")
        if path == f"/api/v3/repos/{REPO}":
            owner, name = REPO.split("/")
            return self.reply(200, json.dumps({"name": name, "full_name": REPO, "owner": {"login": owner}}).encode())
        self.reply(404, b'{"message":"Not Found"}')


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
