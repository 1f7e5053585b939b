"""A buffer scored again before XP imported it (the netcall's filter ran twice, or the user
ran Tarvino by hand on a buffer it had scored): every mail is scored once, and the reports of
the earlier run stay as they are."""

from harness import Setup, cp, mail

SCORE = """[*]
SCORE 20
NAME wichtig
BET=*wichtig*
[*]
SCORE -30
NAME Werbung
BET==GRATIS
"""
ACTIONS = """-50 -1 MOVE /Muell
-50 -1 FLAG_READ
20 25 FLAG_EMPH
"""
INI = ("[PREFERENCES]\nHEADEREINFUEGEN=ja\nPUFFERBACKUP=1\nREPORT=Tarvino\nSORT=BETREFF\n"
       "LOGLEVEL=MAXIMAL\n")

BUFFER = (mail(["EMP: /Z/A", "ABS: a@b", "BET: sehr wichtig"], b"zwei\r\n") +
          mail(["EMP: /Z/A", "EMP:   /Z/B", "ABS: e@f", "BET: GRATIS"], b"") +
          mail(["EMP: PM", "ABS: c@d", "BET: privat", "X-XP_F: 1"], b"drei"))


def mails_and_reports(data):
    """The buffer cut into its mails by their LEN lines: (mails, reports of Tarvino)."""
    mails, reports = [], []
    at = 0
    while at < len(data):
        end = data.index(b"\r\n\r\n", at) + 4
        header = data[at:end]
        length = int(header.split(b"LEN: ")[1].split(b"\r\n")[0])
        whole = data[at:end + length]
        (reports if b"\r\nABS: Tarvino@" in header else mails).append(whole)
        at = end + length
    return mails, reports


def case_a_buffer_scored_again_is_scored_once(b, c):
    """Two runs on one buffer: the second writes every mail as the first did (one score line
    each, the moved mail with its addresses once, the flags as they were), leaves the first
    run's trace and status report as they are behind the mails, and says so on the screen and
    in the log."""
    s = Setup(b, ini=INI, score=SCORE, actions=ACTIONS, buffer=BUFFER, logdir="LOG")
    try:
        r = s.run("PUFFER.ZER", "/TRACE")
        c.eq(r.code, 0, r.console)
        once = s.read_bytes("xp/PUFFER.ZER")
        mails_once, reports_once = mails_and_reports(once)
        c.eq(len(mails_once), 3, "three mails")
        c.eq(len(reports_once), 2, "trace and status report")
        r = s.run("PUFFER.ZER")
        c.eq(r.code, 0, r.console)
        twice = s.read_bytes("xp/PUFFER.ZER")
        mails_twice, reports_twice = mails_and_reports(twice)
        c.eq(mails_twice, mails_once, "every mail as the first run wrote it")
        c.eq(reports_twice[:2], reports_once, "the first run's reports as they were")
        c.eq(len(reports_twice), 3, "and the new status report")
        c.true(twice.startswith(b"".join(mails_once) + b"".join(reports_once)),
               "the earlier reports behind the mails")
        moved = [m for m in mails_twice if m.startswith(cp("EMP: /Muell\r\n"))]
        c.eq(len(moved), 1, "the moved mail")
        c.eq(moved[0].count(b"DISKUSSION-IN:"), 2, "its two old addresses, once each")
        for m in mails_twice:
            c.eq(m.count(b"X-Tarvino:"), 1, m.decode("cp437"))
        told = ["3 Mail(s) schon von Tarvino bewertet: ihre X-Tarvino-Zeile wird ersetzt.",
                "2 Report-Mail(s) eines früheren Laufs bleiben, wie sie sind, am Ende des "
                "Puffers."]
        log = s.read("xp/LOG/TARVINO.LOG")
        for line in told:
            c.contains(r.console, line)
            c.contains(log, line)
        # The report mails were not scored: no action counted for them.
        c.contains(r.console, "1 Mail(s) verschoben")
    finally:
        s.cleanup()
