"""Comparisons without regard to case fold the umlauts in the mail as in the rules; /CHECK warns
about letters whose case is not folded."""

from harness import Setup, mail

SCORE_INI = "[USER]\nPROZESSOR=486\nTAKTFREQUENZ=33\n[PREFERENCES]\nHEADEREINFUEGEN=JA\n"


def case_umlauts_fold_where_case_does_not_count(b, c):
    """BET=*zählt* holds for 'Die Größe zählt' as BET==*zählt* does; the groups
    [/z-netz/müll/*] and [/Z-NETZ/MÜLL/*] both take EMP: /Z-Netz/Müll/Test; an É in the mail
    and an é in a rule stay apart, and /CHECK says so."""
    score = ("[/z-netz/müll/*]\nSCORE 1\n"
             "[/Z-NETZ/MÜLL/*]\nSCORE 2\n"
             "[*]\nSCORE 10\nBET=*zählt*\n"
             "SCORE 100\nBET==*zählt*\n"
             "SCORE 1000\nBET!=*ZÄHLT*\n"
             "SCORE 10000\nBET=*café*\n")
    first = mail(["EMP: /Z-Netz/Müll/Test", "BET: Die Größe zählt"], b"eins")
    second = mail(["EMP: /Z-Netz/Müll/Test", "BET: Im CAFÉ"], b"zwei")
    s = Setup(b, ini=SCORE_INI, score=score, buffer=first + second)
    r = s.run("PUFFER.ZER")
    c.eq(r.code, 0, r.console)
    c.eq(s.read_bytes("xp/PUFFER.ZER"),
         mail(["EMP: /Z-Netz/Müll/Test", "BET: Im CAFÉ", "LEN: 4", "X-Tarvino: 1003"],
              b"zwei", len_header=False) +
         mail(["EMP: /Z-Netz/Müll/Test", "BET: Die Größe zählt", "LEN: 4", "X-Tarvino: 113"],
              b"eins", len_header=False),
         "scores 1 + 2 + 1000, and 1 + 2 + 10 + 100")
    r = s.run("/CHECK")
    c.eq(r.code, 0, r.console)
    c.contains(r.console, "Warnung in %sTARVINO.SC, Zeile 13: Muster: groß und klein von É/é "
               "gelten als verschieden (gleich nur bei a-z, ä, ö, ü)\n    BET=*café*\n"
               "1 Warnung(en)\n" % s.prog_dir(), "the warning for é")
    s.cleanup()
