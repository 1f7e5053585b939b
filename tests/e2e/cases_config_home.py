"""Where the program finds its INI and rule files when none lie beside it (Linux): the
directory in TARVINO_HOME, then $XDG_CONFIG_HOME/tarvino/ or ~/.config/tarvino/."""

import os

from harness import Setup, crlf, mail

SCORE = "[*]\nSCORE -50\nBET=*gratis*\n"
ACTIONS = "-9999 -1 KILL\n"
BUFFER = mail(["EMP: /T", "BET: gratis"], b"x") + mail(["EMP: /T", "BET: Hallo"], b"y")


def installed(b, place, names=("TARVINO.INI", "TARVINO.SC", "TARVINO.CFG")):
    """A tree whose program directory holds only the program; the INI and rule files lie in
    `place` (relative to the tree) under the given names."""
    s = Setup(b, score=SCORE, actions=ACTIONS, buffer=BUFFER)
    os.makedirs(s.path(place), exist_ok=True)
    for name, new in zip(("TARVINO.INI", "TARVINO.SC", "TARVINO.CFG"), names):
        os.rename(s.path("prog/" + name), s.path(os.path.join(place, new)))
    return s


def case_config_places_in_order(b, c):
    if b.name != "linux":
        return
    rows = [
        # label, place of the files, file names, environment (tree-relative values)
        ("TARVINO_HOME", "conf", ("TARVINO.INI", "TARVINO.SC", "TARVINO.CFG"),
         {"TARVINO_HOME": "conf"}),
        ("XDG_CONFIG_HOME in lower case", "cfg/tarvino", ("tarvino.ini", "tarvino.sc",
                                                          "tarvino.cfg"),
         {"XDG_CONFIG_HOME": "cfg"}),
        ("~/.config/tarvino", "home/.config/tarvino", ("TARVINO.INI", "TARVINO.SC",
                                                       "TARVINO.CFG"), {}),
        ("TARVINO_HOME names no INI file", "home/.config/tarvino",
         ("TARVINO.INI", "TARVINO.SC", "TARVINO.CFG"), {"TARVINO_HOME": "empty"}),
    ]
    for label, place, names, env in rows:
        s = installed(b, place, names)
        try:
            os.makedirs(s.path("empty"), exist_ok=True)
            r = s.run("PUFFER.ZER", env_vars={k: s.path(v) for k, v in env.items()})
            c.eq(r.code, 0, label + "\n" + r.console)
            where = s.path(place) + "/"
            # The names as they are on disk.
            c.contains(r.console, "INI-File: %s%s\n" % (where, names[0]), label)
            c.contains(r.console, "Scorefile %s%s wird eingelesen" % (where, names[1]), label)
            c.contains(r.console, "Konfigfile %s%s wird eingelesen" % (where, names[2]), label)
            c.absent(s.read("xp/PUFFER.ZER"), "gratis", label + ": rules applied")
        finally:
            s.cleanup()


def case_program_directory_comes_first(b, c):
    """An INI file beside the program wins over TARVINO_HOME (on every build)."""
    s = Setup(b, score=SCORE, actions=ACTIONS, buffer=BUFFER)
    s.write("conf/TARVINO.INI", crlf("[PREFERENCES]\nREPORT=Falsch\n"))
    r = s.run("/CHECK", env_vars={"TARVINO_HOME": s.path("conf")})
    c.eq(r.code, 0)
    c.contains(r.console, "INI-File: %sTARVINO.INI\n" % s.prog_dir())
    c.absent(r.console, "Falsch")
    s.cleanup()


def case_ini_switch_in_config_home(b, c):
    if b.name != "linux":
        return
    s = installed(b, "conf")
    s.write("conf/ANDERS.INI", crlf("[PREFERENCES]\nREPORT=Anders\n"))
    r = s.run("/INI:anders.ini", "/CHECK", env_vars={"TARVINO_HOME": s.path("conf")})
    c.eq(r.code, 0, r.console)
    c.contains(r.console, "INI-File: %s/ANDERS.INI\n" % s.path("conf"))
    c.contains(r.console, "Erzeuge Report in /»Anders\n")
    s.cleanup()


def case_no_ini_anywhere_names_every_place(b, c):
    s = installed(b, "elsewhere")
    os.makedirs(s.path("conf"))
    r = s.run("PUFFER.ZER", env_vars={"TARVINO_HOME": s.path("conf"),
                                      "XDG_CONFIG_HOME": s.path("cfg")})
    c.eq(r.code, 1)
    message = "INI-Datei %sTARVINO.INI nicht gefunden.\n" % s.prog_dir()
    if b.name == "linux":
        message += "Auch gesucht in: %s/, %s/tarvino/\n" % (s.path("conf"), s.path("cfg"))
    c.contains(r.console, message + "\rWeiter mit Return")
    s.cleanup()
