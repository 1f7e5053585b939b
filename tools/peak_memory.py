#!/usr/bin/env python3
"""Runs a command and prints its wall time in seconds, its peak anonymous memory and its peak
resident set in KB, polling /proc every two milliseconds (Linux).

  tools/peak_memory.py [--cwd DIR] [--out FILE] -- COMMAND...

The command's output goes to FILE (default /dev/null); the exit code is the command's.
A mapped file counts toward the resident set but not toward the anonymous memory.
"""

import argparse
import subprocess
import sys
import time


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cwd")
    ap.add_argument("--out", default="/dev/null")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    with open(args.out, "wb") as out:
        start = time.monotonic()
        proc = subprocess.Popen(command, cwd=args.cwd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        anon = rss = 0
        while proc.poll() is None:
            anon = max(anon, status_kb(proc.pid, "RssAnon"))
            rss = max(rss, status_kb(proc.pid, "VmHWM"))
            time.sleep(0.002)
        seconds = time.monotonic() - start
    print(f"{seconds:.6f} {anon} {rss}")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
