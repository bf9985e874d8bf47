#!/usr/bin/env python3
"""Whole commit run against its git floor, on generated repositories.

usage: commit_run.py BUILD_DIR [REPS] [CASE]   (CASE: many or big; default both)
For each case a template repository (changes pending, origin holding the base
commit) is generated once; every measured run starts from a fresh copy of it at
the same path. `gh-korvel --auto` (instant fake model in another process) and
the floor script, which makes only the git calls the run's algorithm asks for,
alternate. Printed: median wall times, their ratio, and gh-korvel's own CPU
time (user+sys) against that of the git processes it waited for.
"""
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FLOOR = "/work/shared/tools/commit-run-floor.sh"
TICK = os.sysconf("SC_CLK_TCK")


def measure(argv, cwd, env):
    """Wall seconds, own CPU seconds and reaped children's CPU seconds of one run."""
    devnull = os.open(os.devnull, os.O_RDWR)
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.chdir(cwd)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        try:
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    # Read the zombie's own and its children's times before reaping it.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.perf_counter() - start
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / TICK
    children = (int(fields[13]) + int(fields[14])) / TICK
    _, status, _ = os.wait4(pid, 0)
    os.close(devnull)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{argv[0]} failed with status {code}")
    return wall, own, children


def git(args, cwd, env, **kw):
    return subprocess.run(["git"] + args, cwd=cwd, env=env, check=True, **kw)


def write_files(root, paths, text):
    for rel in paths:
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text.format(rel))


def build_template(base, name, scoped, loose, env):
    """scoped: {prefix: [paths]}; loose: untracked paths outside every scope."""
    template = os.path.join(base, name + "-template")
    origin = os.path.join(base, name + "-origin-template")
    os.makedirs(template)
    git(["init", "-q", template], base, env)
    git(["init", "-q", "--bare", origin], base, env)
    tracked = [p for paths in scoped.values() for p in paths]
    write_files(template, tracked, "line one of {}\nline two\nline three\n")
    git(["add", "-A"], template, env)
    git(["commit", "-q", "-m", "base"], template, env)
    work = os.path.join(base, name)
    git(["remote", "add", "origin", os.path.join(base, name + "-origin")], template, env)
    git(["push", "-q", origin, "refs/heads/main"], template, env)
    write_files(template, tracked, "line one of {}\nline two, changed\nline three\n")
    write_files(template, loose, "new file {}\n")
    return template, origin, work


def fresh_copy(template, origin, work):
    for path in (work, work + "-origin"):
        shutil.rmtree(path, ignore_errors=True)
    subprocess.run(["cp", "-a", template, work], check=True)
    subprocess.run(["cp", "-a", origin, work + "-origin"], check=True)


def seed(korvel, env, work, scopes):
    subprocess.run([korvel, "db-path"], env=env, check=True, stdout=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(env["XDG_DATA_HOME"], "gh-korvel", "gh-korvel.sqlite"))
    with db:
        db.execute("DELETE FROM repositories WHERE path = ?", (work,))
        # No .gitignore: its hash is the empty text, so no regeneration runs.
        repo = db.execute("INSERT INTO repositories (path, name, gitignore_hash) VALUES (?, ?, '')",
                          (work, os.path.basename(work))).lastrowid
        for name, prefix in scopes:
            scope = db.execute("INSERT INTO scopes (repo_id, name) VALUES (?, ?)", (repo, name)).lastrowid
            db.execute("INSERT INTO scope_paths (scope_id, path) VALUES (?, ?)", (scope, prefix))
    db.close()


def run_case(title, korvel, env, base, name, scoped, loose, reps, expect_commits):
    template, origin, work = build_template(base, name, scoped, loose, env)
    scopes = [(p.rstrip("/"), p) for p in sorted(scoped)]
    seed(korvel, env, work, scopes)
    prefixes = [p for _, p in scopes]
    runs = {"gh-korvel": [], "floor": []}
    for rep in range(reps):
        order = ["gh-korvel", "floor"] if rep % 2 == 0 else ["floor", "gh-korvel"]
        for who in order:
            fresh_copy(template, origin, work)
            # The copy has new inode numbers: refresh the index outside the timing, for both.
            git(["update-index", "-q", "--refresh"], work, env, stdout=subprocess.DEVNULL)
            argv = [korvel, "--auto"] if who == "gh-korvel" else ["bash", FLOOR] + prefixes
            runs[who].append(measure(argv, work, env))
            def out(args):
                return git(args, work, env, capture_output=True, text=True).stdout.strip()
            commits = int(out(["rev-list", "--count", "HEAD"])) - 1  # after the base commit
            pushed = out(["--git-dir", work + "-origin", "rev-parse", "refs/heads/main"])
            if pushed != out(["rev-parse", "HEAD"]) or commits != expect_commits:
                sys.exit(f"{who}: {commits} commits (expected {expect_commits}), pushed: {pushed}")
    med = {who: statistics.median(r[0] for r in rs) for who, rs in runs.items()}
    own = statistics.median(r[1] for r in runs["gh-korvel"])
    kids = statistics.median(r[2] for r in runs["gh-korvel"])
    print(f"{title} ({reps} runs each, medians)")
    for who in ("gh-korvel", "floor"):
        walls = ", ".join(f"{r[0]:.2f}" for r in runs[who])
        print(f"  {who:10s} wall {med[who]:7.2f} s   (runs: {walls})")
    print(f"  ratio      {med['gh-korvel'] / med['floor']:.3f}x the floor")
    print(f"  gh-korvel own CPU {own:.2f} s, its git children {kids:.2f} s: {100 * own / kids:.1f}%")
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(work + "-origin", ignore_errors=True)


def bench_home(prefix):
    """A fresh folder for a benchmark and a home in it whose git config asks nothing."""
    base = tempfile.mkdtemp(prefix=prefix)
    home = os.path.join(base, "home")
    os.makedirs(home)
    with open(os.path.join(home, ".gitconfig"), "w") as f:
        f.write("[user]\n\tname = Bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n"
                "[commit]\n\tgpgsign = false\n[gc]\n\tauto = 0\n")
    return base, home


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-rel")
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    korvel = os.path.join(build, "gh-korvel")
    base, home = bench_home("korvel-commit-bench-")
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "tests", "support", "fake_ollama.py")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = server.stdout.readline().strip()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
           "XDG_DATA_HOME": os.path.join(base, "data"), "GIT_CONFIG_NOSYSTEM": "1",
           "GH_KORVEL_OLLAMA_HOST": f"http://127.0.0.1:{port}", "TERM": "dumb"}
    # Measured both ways: GH_KORVEL_NO_PREFETCH=1 bench/commit_run.sh asks group by group.
    if os.environ.get("GH_KORVEL_NO_PREFETCH"):
        env["GH_KORVEL_NO_PREFETCH"] = os.environ["GH_KORVEL_NO_PREFETCH"]
    try:
        only = sys.argv[3] if len(sys.argv) > 3 else ""
        scoped = {f"s{s:02d}/": [f"s{s:02d}/f{i:03d}.txt" for i in range(100)] for s in range(20)}
        loose = [f"loose/u{i:04d}.txt" for i in range(1000)]
        if only in ("", "many"):
            run_case("20 scopes x 100 changed files + 1,000 untracked outside", korvel, env, base, "many",
                     scoped, loose, reps, 21)
        big = {"big/": [f"big/d{d:03d}/f{i:03d}.txt" for d in range(1000) for i in range(100)]}
        if only in ("", "big"):
            run_case("1 scope x 100,000 changed files", korvel, env, base, "big", big, [], max(3, reps // 2), 1)
    finally:
        server.stdin.close()
        server.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
