#!/usr/bin/env python3
"""Start-up cost: median wall time and peak memory of short commands over many runs.

usage: startup.py BUILD_DIR [RUNS]
Compares `gh-korvel version` and `gh-korvel db-path` (existing database) with a
do-nothing program linked against the same libraries and with `git --version`.
"""
import os
import statistics
import sys
import tempfile
import time


def measure(argv, env, runs):
    walls, peaks = [], []
    devnull = os.open(os.devnull, os.O_WRONLY)
    for _ in range(runs):
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        _, status, usage = os.wait4(pid, 0)
        walls.append(time.perf_counter() - start)
        peaks.append(usage.ru_maxrss)  # KiB
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(argv)} failed")
    os.close(devnull)
    return statistics.median(walls) * 1000, statistics.median(peaks)


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    data = tempfile.mkdtemp(prefix="korvel-bench-")
    env = dict(os.environ, XDG_DATA_HOME=data, HOME=data)
    korvel = os.path.join(build, "gh-korvel")
    noop = os.path.join(build, "korvel_noop")
    os.system(f"XDG_DATA_HOME={data} {korvel} db-path >/dev/null")  # the database exists from here on
    rows = [
        ("do-nothing (same libraries)", [noop]),
        ("git --version", ["git", "--version"]),
        ("gh-korvel version", [korvel, "version"]),
        ("gh-korvel db-path", [korvel, "db-path"]),
    ]
    results = {}
    # Interleave rounds so drift in machine load hits every command alike.
    for _ in range(3):
        for name, argv in rows:
            wall, peak = measure(argv, env, runs // 3)
            results.setdefault(name, []).append((wall, peak))
    base_wall = statistics.median(w for w, _ in results[rows[0][0]])
    base_peak = statistics.median(p for _, p in results[rows[0][0]])
    git_wall = statistics.median(w for w, _ in results[rows[1][0]])
    print(f"{'command':32} {'median ms':>10} {'peak KiB':>9} {'x noop':>7} {'x git':>6} {'+KiB vs noop':>12}")
    for name, _ in rows:
        wall = statistics.median(w for w, _ in results[name])
        peak = statistics.median(p for _, p in results[name])
        print(f"{name:32} {wall:10.2f} {peak:9.0f} {wall / base_wall:7.2f} {wall / git_wall:6.2f} {peak - base_peak:12.0f}")


if __name__ == "__main__":
    main()
