"""The Linux program in a real terminal (tmux): progress counters overwrite one line, umlauts
show as UTF-8, /CLS clears the screen, and the countdown after a fatal error ends on a real
Return key, or on Ctrl+C with the terminal given back in its old mode."""

import os
import shutil
import subprocess
import time

from harness import Setup, mail

SCORE = "[*]\nSCORE -50\nBET=*gratis*\n"
ACTIONS = "-9999 -1 FLAG_DEL\n"
MAILS = 200  # enough for several progress counters (one every 16 mails)

# Runs the program with the arguments given, then shows its exit code; the terminal's mode is
# saved before and after.
# Ctrl+C ends the program; the script only notes it and goes on.
RUN_SH = """trap 'echo INT' INT
stty -g > stty.before
"$PROGRAM" "$@"
code=$?
stty -g > stty.after
echo "EXIT=$code"
"""


class Terminal:
    """A tmux server of its own with one 100x40 pane running sh in `cwd`."""

    def __init__(self, setup, cwd):
        self.socket = "tarvino-e2e-%d-%d" % (os.getpid(), id(self))
        env = setup.build.env()
        env.update({"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8", "XP": setup.xp_dir(),
                    "PROGRAM": setup.exe, "HOME": setup.path("home")})
        env.pop("TMUX", None)
        self.env = env
        self.tmux("new-session", "-d", "-x", "100", "-y", "40", "-c", cwd, "sh")
        self.raw = os.path.join(cwd, "terminal.raw")
        self.tmux("pipe-pane", "-o", "cat >> " + self.raw)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-u", "-f", "/dev/null", "-L", self.socket] + list(args),
                              env=self.env, check=True, capture_output=True, timeout=20,
                              text=True).stdout

    def type(self, text):
        self.tmux("send-keys", "-l", text)
        self.tmux("send-keys", "Enter")

    def key(self, name):
        self.tmux("send-keys", name)

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def wait_for(self, text, timeout=20):
        """The screen once it shows `text`; None after the timeout."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            screen = self.screen()
            if text in screen:
                return screen
            time.sleep(0.05)
        return None

    def close(self):
        try:
            self.tmux("kill-server")
        except (subprocess.SubprocessError, OSError):
            pass


def terminal_or_skip(b, c, s):
    if b.name != "linux":
        return None
    if shutil.which("tmux") is None:
        c.skip("tmux is not installed")
        return None
    try:
        t = Terminal(s, s.path("xp"))
    except (subprocess.SubprocessError, OSError) as error:
        c.skip("tmux cannot run here: %s" % error)
        return None
    s.write("xp/run.sh", RUN_SH)
    return t


def mails():
    return b"".join(mail(["EMP: /T", "BET: %s %d" % ("gratis" if i % 3 == 0 else "Hallo", i)],
                         b"Text %d\r\n" % i) for i in range(MAILS))


def case_terminal_counters_umlauts_and_cls(b, c):
    s = Setup(b, score=SCORE, actions=ACTIONS, buffer=mails())
    t = terminal_or_skip(b, c, s)
    if t is None:
        s.cleanup()
        return
    try:
        t.type("echo VORHER-MARKE")
        t.type("sh run.sh PUFFER.ZER /CLS")
        screen = t.wait_for("EXIT=")
        c.true(screen is not None, "the run ends\n%s" % t.screen())
        if screen is None:
            return
        c.contains(screen, "EXIT=0")
        lines = screen.split("\n")
        # /CLS: the earlier screen is gone, the banner stands on the first line.
        c.absent(screen, "VORHER-MARKE", "/CLS clears the screen")
        c.eq(lines[0].rstrip(), "Tarvino v1.0 Linux - Scoring und Filtern von ZC-Puffern",
             "banner on the first line after /CLS\n" + screen)
        # Progress: counted aloud on the way (raw output), one line on the screen.
        with open(t.raw, "rb") as f:
            raw = f.read()
        c.contains(raw.decode("utf-8", "replace"), "\rBewerte 192. Mail ... ",
                   "the counter was written")
        c.eq([l.rstrip() for l in lines if "bewertet" in l or "Bewerte " in l],
             ["%d Mail(s) bewertet ..." % MAILS], "one counter line, overwritten in place")
        c.eq([l.rstrip() for l in lines if "geschrieben" in l or "Schreibe " in l],
             ["%d Mail(s) geschrieben ..." % MAILS], "one writer line\n" + screen)
        # Umlauts as UTF-8 (code page 437 inside the program).
        c.contains(screen, "%d Mail(s) auf löschen gesetzt" % (MAILS // 3 + 1))
        c.contains(raw.decode("utf-8", "strict"), "löschen", "UTF-8 on the terminal")
    finally:
        t.close()
        s.cleanup()


def countdown(b, c, key, code):
    """A fatal error's countdown in the terminal, ended by `key`; the run's exit code."""
    s = Setup(b, score=SCORE, actions=ACTIONS)
    t = terminal_or_skip(b, c, s)
    if t is None:
        s.cleanup()
        return
    try:
        t.type("sh run.sh NIX.ZER")
        screen = t.wait_for("[00:29]")
        c.true(screen is not None, "the countdown runs\n%s" % t.screen())
        if screen is None:
            return
        c.eq(screen.count("Weiter mit Return"), 1, "the countdown overwrites its line\n" + screen)
        started = time.monotonic()
        t.key(key)
        screen = t.wait_for("EXIT=", timeout=10)
        c.true(screen is not None, "%s ends the countdown\n%s" % (key, t.screen()))
        if screen is None:
            return
        c.true(time.monotonic() - started < 5, "%s ends it at once" % key)
        c.contains(screen, "EXIT=%d" % code)
        before, after = s.read("xp/stty.before"), s.read("xp/stty.after")
        c.eq(after, before, "stty -g before and after")
        return screen
    finally:
        t.close()
        s.cleanup()


def case_terminal_countdown_return(b, c):
    countdown(b, c, "Enter", 1)


def case_terminal_countdown_ctrl_c(b, c):
    countdown(b, c, "C-c", 130)
