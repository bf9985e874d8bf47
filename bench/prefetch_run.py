#!/usr/bin/env python3
"""A commit run with a slow model and a user who reads every message.

usage: prefetch_run.py BUILD_DIR [--reading S] [--prompt-rate T] [--reply-rate T]
                       [--reply-tokens N] [--groups 5,20] [--mono] [--modes off,on]

The fake server takes prompt_tokens / prompt-rate + reply-tokens / reply-rate
seconds per message (a prompt token counted as 4 bytes) and answers one
request at a time, as Ollama does by default; a request whose client goes
away stops at once. The scripted user answers each commit question `reading`
seconds after it appears. For each group count the run is timed with and
without prefetching (GH_KORVEL_NO_PREFETCH=1): total wall time, and the
user's waiting time from an answer to the next message panel (the first
panel is not counted: nothing can be written ahead of it). --mono runs the
monorepo of commit_run.py instead (200,000 files in 50 scopes, 5 changed in
each, 20 untracked outside: 51 groups), where each answer is followed by the
git work of a commit in a large index; its waits are also given as a median.
"""
import argparse
import http.server
import json
import os
import pty
import select
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from commit_run import bench_home, build_template, fresh_copy, git, seed  # noqa: E402  (the same repositories)

MODEL = "qwen3.5:2b"


class Server:
    def __init__(self, prompt_rate, reply_rate, reply_tokens):
        self.prompt_rate = prompt_rate
        self.reply_rate = reply_rate
        self.reply_tokens = reply_tokens
        self.busy = threading.Lock()  # one generation at a time
        self.model_seconds = 0.0
        self.generations = 0
        self.cancelled = 0
        self.overlaps = 0
        self.active = 0
        self.count_lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path.split("?")[0] != "/api/tags":
                    return self.reply(404, b"404 page not found")
                self.reply(200, json.dumps({"models": [{"name": MODEL, "model": MODEL, "digest": "0" * 64}]}).encode())

            def client_gone(self):
                readable, _, _ = select.select([self.connection], [], [], 0)
                if not readable:
                    return False
                try:
                    return self.connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
                except OSError:
                    return True

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path.split("?")[0] != "/api/generate":
                    return self.reply(404, b"404 page not found")
                prompt = json.loads(body).get("prompt", "")
                with server.count_lock:
                    if server.active > 0:
                        server.overlaps += 1
                    server.active += 1
                try:
                    with server.busy:
                        cost = len(prompt) / 4 / server.prompt_rate + server.reply_tokens / server.reply_rate
                        end = time.monotonic() + cost
                        start = time.monotonic()
                        while time.monotonic() < end:
                            if self.client_gone():
                                server.cancelled += 1
                                server.model_seconds += time.monotonic() - start
                                return
                            time.sleep(min(0.01, max(0.0, end - time.monotonic())))
                        server.model_seconds += cost
                        server.generations += 1
                    scope = prompt.split("Use this scope: ", 1)[1].split("\n", 1)[0] if "Use this scope: " in prompt else ""
                    text = f"feat({scope}): update {scope}" if scope else "chore: update files"
                    self.reply(200, json.dumps({"model": MODEL, "response": text, "done": True,
                                                "prompt_eval_count": len(prompt) // 4}).encode())
                finally:
                    with server.count_lock:
                        server.active -= 1

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def reset(self):
        self.model_seconds = 0.0
        self.generations = self.cancelled = self.overlaps = 0


def make_repo(base, korvel, env, groups):
    work = os.path.join(base, f"repo{groups}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    git(["init", "-q"], work, env, stdout=subprocess.DEVNULL)
    for g in range(groups):
        os.makedirs(os.path.join(work, f"s{g:02d}"))
        with open(os.path.join(work, f"s{g:02d}", "main.txt"), "w") as f:
            f.write("".join(f"line {i} of group {g}\n" for i in range(40)))
    git(["add", "-A"], work, env)
    git(["commit", "-q", "-m", "base"], work, env)
    for g in range(groups):
        with open(os.path.join(work, f"s{g:02d}", "main.txt"), "a") as f:
            f.write(f"a new line for group {g}\n")
    seed(korvel, env, work, [(f"s{g:02d}", f"s{g:02d}/") for g in range(groups)])
    return work


def make_mono(base, korvel, env):
    """The monorepo of commit_run.py, generated once; returns (template, origin, work, groups)."""
    mono = {f"m{s:02d}/": [f"m{s:02d}/d{d:02d}/f{i:03d}.txt" for d in range(40) for i in range(100)]
            for s in range(50)}
    touched = [p for paths in mono.values() for p in paths[:5]]
    template, origin, work = build_template(base, "mono", mono, [f"loose/u{i:02d}.txt" for i in range(20)], env,
                                            touched)
    seed(korvel, env, work, [(p.rstrip("/"), p) for p in sorted(mono)])
    return template, origin, work, len(mono) + 1


def run_user(korvel, work, env, reading):
    """Runs gh-korvel on a terminal; answers each question after `reading` s.
    Returns (total seconds, waits after each answer until the next panel, commits)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execve(korvel, [korvel], env)
    start = time.monotonic()
    seen = b""
    scanned = 0
    waits = []
    answered_at = None
    pending = None  # the question to answer and when it appeared
    while True:
        timeout = 0.5 if pending is None else max(0.0, pending[1] + reading - time.monotonic())
        readable, _, _ = select.select([fd], [], [], timeout)
        if readable:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            now = time.monotonic()
            while True:
                panel = seen.find("╭".encode(), scanned)
                # "[Y/n]" for the push, "[Y/n/e/r]" for a group's message.
                question = seen.find(b"[Y/n", scanned)
                hits = [h for h in (panel, question) if h >= 0]
                if not hits:
                    break
                first = min(hits)
                if first == panel:
                    if answered_at is not None:
                        waits.append(now - answered_at)
                        answered_at = None
                    scanned = panel + 1
                else:
                    line_start = seen.rfind(b"\n", 0, question) + 1
                    pending = (seen[line_start:question].decode(errors="replace"), now)
                    scanned = question + 1
        if pending is not None and time.monotonic() >= pending[1] + reading:
            answer = b"n" if "Push" in pending[0] else b"y"
            os.write(fd, answer)
            answered_at = time.monotonic() if answer == b"y" else None
            pending = None
    _, status = os.waitpid(pid, 0)
    total = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("gh-korvel failed:\n" + seen.decode(errors="replace")[-2000:])
    commits = int(subprocess.run(["git", "rev-list", "--count", "HEAD"], cwd=work, env=env, check=True,
                                 capture_output=True, text=True).stdout) - 1
    return total, waits, commits


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build-rel")
    parser.add_argument("--reading", type=float, default=1.5)
    parser.add_argument("--prompt-rate", type=float, default=400.0)
    parser.add_argument("--reply-rate", type=float, default=40.0)
    parser.add_argument("--reply-tokens", type=int, default=12)
    parser.add_argument("--groups", default="5,20")
    parser.add_argument("--mono", action="store_true")
    parser.add_argument("--modes", default="off,on", help="prefetching off, on, or both")
    a = parser.parse_args()
    korvel = os.path.join(os.path.abspath(a.build), "gh-korvel")
    base, home = bench_home("korvel-prefetch-bench-")
    server = Server(a.prompt_rate, a.reply_rate, a.reply_tokens)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
           "XDG_DATA_HOME": os.path.join(base, "data"), "GIT_CONFIG_NOSYSTEM": "1", "TERM": "dumb",
           "GH_KORVEL_OLLAMA_HOST": f"http://127.0.0.1:{server.port}"}
    print(f"reading {a.reading:.2f} s per question; model: {a.prompt_rate:g} prompt tokens/s, "
          f"{a.reply_rate:g} reply tokens/s, {a.reply_tokens} reply tokens")
    try:
        mono = make_mono(base, korvel, env) if a.mono else None
        for groups in [mono[3]] if mono else [int(g) for g in a.groups.split(",")]:
            for prefetch in [mode == "on" for mode in a.modes.split(",")]:
                if mono:
                    template, origin, work, _ = mono
                    fresh_copy(template, origin, work)
                    git(["update-index", "-q", "--refresh"], work, env, stdout=subprocess.DEVNULL)
                else:
                    work = make_repo(base, korvel, env, groups)
                run_env = dict(env)
                if not prefetch:
                    run_env["GH_KORVEL_NO_PREFETCH"] = "1"
                server.reset()
                total, waits, commits = run_user(korvel, work, run_env, a.reading)
                if commits != groups:
                    sys.exit(f"{commits} commits, expected {groups}")
                model = server.model_seconds
                per = model / max(server.generations, 1)
                reading = a.reading * (groups + 1)  # every group's question and the push question
                floor = max(model, reading) + per
                mean = sum(waits) / len(waits) if waits else 0.0
                median = statistics.median(waits) if waits else 0.0
                print(f"{groups:2d} groups, prefetch {'on ' if prefetch else 'off'}: total {total:6.2f} s "
                      f"(floor {floor:6.2f} s: model {model:5.2f}, reading {reading:5.2f}, first {per:4.2f}; "
                      f"{100 * (total / floor - 1):+5.1f}%)  wait after an answer: mean {mean:5.3f} s, "
                      f"median {median:5.3f} s, max {max(waits) if waits else 0:5.3f} s; "
                      f"generations {server.generations}, cancelled {server.cancelled}, overlaps {server.overlaps}")
    finally:
        server.httpd.shutdown()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
