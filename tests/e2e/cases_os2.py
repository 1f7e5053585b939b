"""OS/2 build: the completion semaphore that the DOS launcher waits on. A stand-in for the
launcher (os2_sem_waiter, beside the program) creates and resets the semaphore and waits; the
program posts it at every end. Without a waiting launcher the run is the same as without."""

import os
import re
import signal
import subprocess

from harness import Setup, mail, mask

SCORE = "[*]\nSCORE 10\nBET=*a*\n"
BUFFER = mail(["EMP: /T", "BET: a"], b"x")


def waiter(b, s, *args):
    env = dict(os.environ, TARVINO_OS2_SYSTEM=s.os2_system())
    return [os.path.join(os.path.dirname(b.program), "os2_sem_waiter")] + list(args), env


def same_run(s, text):
    """Text of a run with the tree's name and the speed figures masked."""
    text = mask(text).replace(s.os2_system(), "<TREE>")
    return re.sub(r"in [\d.]+ s, [\d.]+ Mails/s \([\d.]+ KB/s\)", "<SPEED>", text)


def semaphore_count(b, s):
    command, env = waiter(b, s, "count")
    return subprocess.run(command, env=env, capture_output=True, text=True).stdout.strip()


def case_os2_semaphore_posted_at_every_end(b, c):
    if b.name != "os2":
        return
    rows = [  # label, arguments (relative to the tree), exit code, a line of the console, options
        ("normal end", ["/WORKDIR:{xp}", "PUFFER.ZER"], 0, "1 Mail(s) geschrieben", {}),
        ("fatal exit", ["/WORKDIR:{xp}", "FEHLT.ZER"], 1, "nicht gefunden.", {}),
        ("run-time error", ["/WORKDIR:{xp}\\nowhere", "PUFFER.ZER"], 0,
         "Pfad nicht gefunden (Path not found)", {}),
        ("fault during the countdown", ["/WORKDIR:{xp}", "FEHLT.ZER"], 0,
         "Zugriffsverletzung (Access violation)", {"signal_on_prompt": signal.SIGSEGV}),
        # once the break handler has removed the run's work files
        ("Ctrl+C during the countdown", ["/WORKDIR:{xp}", "FEHLT.ZER"], -signal.SIGINT,
         "Lauf abgebrochen", {"signal_on_prompt": signal.SIGINT}),
    ]
    for label, args, code, line, options in rows:
        s = Setup(b, score=SCORE, buffer=BUFFER)
        command, env = waiter(b, s, "wait", "10000")
        w = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
        c.eq(w.stdout.readline(), "READY\n", label)
        c.true(w.poll() is None, label + ": the waiter waits before the run")
        # Started as the launcher starts it: /WORKDIR: first, from another directory.
        r = s.run(*[a.format(xp=s.native("xp")) for a in args], cwd="prog", **options)
        out, _ = w.communicate(timeout=30)
        c.eq((r.code, out), (code, "POSTED\n"), label)
        c.contains(r.console, line, label)
        s.cleanup()


def case_os2_run_without_waiting_launcher(b, c):
    """No semaphore, or one left that nobody waits on: the same run, and the program creates
    none."""
    if b.name != "os2":
        return
    results = []
    for stale in (False, True):
        s = Setup(b, score=SCORE, buffer=BUFFER)
        if stale:
            command, env = waiter(b, s, "create")
            subprocess.run(command, env=env, check=True)
        r = s.run("PUFFER.ZER")
        results.append((r.code, same_run(s, r.console), s.read("xp/PUFFER.ZER"),
                        same_run(s, s.log())))
        c.eq(semaphore_count(b, s), "1" if stale else "ABSENT", "stale=%s" % stale)
        if stale:
            subprocess.run(waiter(b, s, "remove")[0], env=env)
        s.cleanup()
    c.eq(results[0][0], 0)
    c.eq(results[1], results[0])
