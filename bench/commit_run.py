#!/usr/bin/env python3
"""Whole commit run against its git floor, on generated repositories.

usage: commit_run.py BUILD_DIR [REPS] [CASE]   (CASE: many, big or mono; default all)
For each case a template repository (changes pending, origin holding the base
commit) is generated once; every measured run starts from a fresh copy of it at
the same path. Three contenders take turns: `gh-korvel --auto` (instant fake
model in another process), the floor script, which makes only the git calls
the run's algorithm asks for, and the same commits made by hand (one `git add`
and one `git commit` per scope, one for the rest, then one push). Every run
must leave the commits of the run by hand, file for file. Printed: median wall
times, the ratios, peak memory (gh-korvel's own, and the largest of a run's
processes), and gh-korvel's own CPU time (user+sys) against that of the git
processes it waited for.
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
# The same commits made by hand: $1 is 1 when files outside the scopes remain, then the prefixes.
BY_HAND = """set -e
rest=$1; shift
for p in "$@"; do git add -A -- "$p"; git commit -q -m "chore(${p%/}): update files"; done
if [ "$rest" = 1 ]; then git add -A; git commit -q -m "chore: update files"; fi
git push -q origin "refs/heads/$(git branch --show-current)"
"""


def peak_kib(pid):
    """VmHWM of a running process in KiB, or None once it has exited."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def measure(argv, cwd, env):
    """Wall seconds, own CPU seconds, reaped children's CPU seconds, own peak
    memory and the largest peak of the process and its children (KiB) of one run."""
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
    # VmHWM only grows: the last reading before the exit is the peak, to a poll's worth.
    own_peak = 0
    while os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is None:
        own_peak = max(own_peak, peak_kib(pid) or 0)
        time.sleep(0.02)
    # Read the zombie's own and its children's times before reaping it.
    wall = time.perf_counter() - start
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / TICK
    children = (int(fields[13]) + int(fields[14])) / TICK
    _, status, usage = os.wait4(pid, 0)
    os.close(devnull)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{argv[0]} failed with status {code}")
    return wall, own, children, own_peak, usage.ru_maxrss


def git(args, cwd, env, **kw):
    return subprocess.run(["git"] + args, cwd=cwd, env=env, check=True, **kw)


def write_files(root, paths, text):
    for rel in paths:
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text.format(rel))


def build_template(base, name, scoped, loose, env, changed=None):
    """scoped: {prefix: [paths]}; loose: untracked paths outside every scope;
    changed: the tracked paths changed after the base commit (default all)."""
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
    write_files(template, tracked if changed is None else changed, "line one of {}\nline two, changed\nline three\n")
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


def commits_made(work, env):
    """The files of each commit after the base one, oldest first."""
    out = git(["log", "--reverse", "--no-renames", "--format=%x01", "--name-only", "base..HEAD"], work, env,
              capture_output=True, text=True)
    return [sorted(filter(None, chunk.split("\n"))) for chunk in out.stdout.split("\x01")[1:]]


def run_case(title, korvel, env, base, name, scoped, loose, reps, expect_commits, changed=None):
    template, origin, work = build_template(base, name, scoped, loose, env, changed)
    git(["tag", "base"], template, env)
    scopes = [(p.rstrip("/"), p) for p in sorted(scoped)]
    seed(korvel, env, work, scopes)
    prefixes = [p for _, p in scopes]
    argvs = {"gh-korvel": [korvel, "--auto"], "floor": ["bash", FLOOR] + prefixes,
             "by hand": ["bash", "-c", BY_HAND, "by-hand", "1" if loose else "0"] + prefixes}
    runs = {who: [] for who in argvs}
    made_by = []
    for rep in range(reps):
        order = list(argvs)
        order = order[rep % 3:] + order[:rep % 3]
        for who in order:
            fresh_copy(template, origin, work)
            # The copy has new inode numbers: refresh the index outside the timing, for all.
            git(["update-index", "-q", "--refresh"], work, env, stdout=subprocess.DEVNULL)
            runs[who].append(measure(argvs[who], work, env))
            def out(args):
                return git(args, work, env, capture_output=True, text=True).stdout.strip()
            made = commits_made(work, env)
            pushed = out(["--git-dir", work + "-origin", "rev-parse", "refs/heads/main"])
            if pushed != out(["rev-parse", "HEAD"]) or len(made) != expect_commits:
                sys.exit(f"{who}: {len(made)} commits (expected {expect_commits}), pushed: {pushed}")
            made_by.append((who, made))
    reference = next(made for who, made in made_by if who == "by hand")
    for who, made in made_by:
        if made != reference:
            sys.exit(f"{who}: the commits differ from those made by hand, file for file")
    med = {who: statistics.median(r[0] for r in rs) for who, rs in runs.items()}
    own = statistics.median(r[1] for r in runs["gh-korvel"])
    kids = statistics.median(r[2] for r in runs["gh-korvel"])
    print(f"{title} ({reps} runs each, medians; commits equal to those by hand)")
    for who in argvs:
        walls = ", ".join(f"{r[0]:.2f}" for r in runs[who])
        peak = statistics.median(r[4] for r in runs[who]) / 1024
        print(f"  {who:10s} wall {med[who]:7.2f} s   peak of its processes {peak:6.1f} MB   (runs: {walls})")
    korvel_peak = statistics.median(r[3] for r in runs["gh-korvel"]) / 1024
    print(f"  ratio      {med['gh-korvel'] / med['floor']:.3f}x the floor, {med['gh-korvel'] / med['by hand']:.3f}x by hand")
    print(f"  gh-korvel own peak memory {korvel_peak:.1f} MB")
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
        mono = {f"m{s:02d}/": [f"m{s:02d}/d{d:02d}/f{i:03d}.txt" for d in range(40) for i in range(100)]
                for s in range(50)}
        if only in ("", "mono"):
            touched = [p for paths in mono.values() for p in paths[:5]]
            run_case("monorepo: 200,000 files in 50 scopes, 5 changed in each, 20 untracked outside", korvel, env,
                     base, "mono", mono, [f"loose/u{i:02d}.txt" for i in range(20)], reps, 51, touched)
    finally:
        server.stdin.close()
        server.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
