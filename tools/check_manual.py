#!/usr/bin/env python3
"""Checks that the manual page, the README and the sample INI file name what the program takes.

  tools/check_manual.py [PROGRAM]      (default build/tarvino)

The program's own lists: the switches and exit codes of its usage text (`tarvino /HELP`, made
from the program's tables; it needs no INI file; every member of the texit enumeration must be
there), the INI keys it asks for (every iniValue(ini, "SECTION", "KEY") in the sources) and the
environment variables it reads (every environment("NAME") and the TARVINO_HOME constant). They must equal the lists of the manual
page doc/tarvino.1 (sections OPTIONEN, EXIT-STATUS, INI-DATEI and UMGEBUNG); every key must
appear in examples/tarvino/TARVINO.INI under its section and in the README; every variable in
the README. Exit code 0 when all agree, 1 with the differences.
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def program_lists(program):
    with tempfile.TemporaryDirectory() as scratch:
        env = {"PATH": os.environ.get("PATH", ""), "LC_ALL": "C", "HOME": scratch}
        done = subprocess.run([program, "/HELP"], cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, timeout=60)
    text = done.stdout.decode("cp437")
    if done.returncode != 0 or "Parameter:" not in text:
        sys.exit("%s /HELP: exit code %d, no usage text:\n%s" % (program, done.returncode, text))
    switches, codes = set(), set()
    part = None
    for line in text.splitlines():
        if line.startswith("Parameter:"):
            part = "switches"
        elif line.startswith("Exit-Codes:"):
            part = "codes"
        elif part == "switches":
            # "           /INI:      text" or "           /H, /?     text"
            head = line[11:22]
            switches.update(re.findall(r"/[A-Z?]+:?", head))
        elif part == "codes":
            m = re.match(r"\s+(\d+)  ", line)
            if m:
                codes.add(int(m.group(1)))
    return switches, codes


def source_lists():
    keys, variables = set(), set()
    paths = []
    for layer in ("driver", "modes", "report", "engine", "rules", "base", "platform"):
        paths += glob.glob(os.path.join(ROOT, layer, "**", "*.cpp"), recursive=True)
    for path in paths:
        if path.endswith("_test.cpp"):
            continue
        with open(path, encoding="utf-8") as f:
            code = f.read()
        for section, key in re.findall(r'iniValue\(\s*\w+,\s*"([A-Z]+)",\s*"([A-Z-]+)"\)', code):
            keys.add((section, key))
        variables.update(re.findall(r'environment\("([A-Z_]+)"\)', code))
    with open(os.path.join(ROOT, "driver", "ini_search.h"), encoding="utf-8") as f:
        variables.update(re.findall(r'kHomeVariable = "([A-Z_]+)"', f.read()))
    # The members of the exit code enumeration.
    with open(os.path.join(ROOT, "base", "fatal.h"), encoding="utf-8") as f:
        header = f.read()
    body = header[header.index("enum texit"):]
    body = body[:body.index("};")]
    codes = {int(n) for n in re.findall(r"^\s*tex\w+\s*=\s*(\d+)", body, re.M)}
    return keys, variables, codes


def manual_sections():
    """The tag lines (the line after each .TP) of each .SH section, roff escapes removed."""
    with open(os.path.join(ROOT, "doc", "tarvino.1"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    sections, name, tagged = {}, None, False
    for line in lines:
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            sections[name] = []
            continue
        if line.startswith(".TP"):
            tagged = True
            continue
        if tagged and name:
            plain = re.sub(r"\\f[BIRP]", "", line)
            plain = re.sub(r"^\.(B|BI|BR|IB|RB|I)\s+", "", plain).replace('"', "")
            plain = plain.replace("\\-", "-").replace("\\(FC", "»")
            sections[name].append(plain)
        tagged = False
    return sections


def main():
    # The program runs in a scratch directory: a relative name is taken from here first.
    program = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(
        ROOT, "build", "tarvino")
    switches, codes = program_lists(program)
    keys, variables, enum_codes = source_lists()
    manual = manual_sections()
    problems = []

    def compare(what, program_side, manual_side):
        for item in sorted(program_side - manual_side, key=str):
            problems.append("%s: %s is missing in the manual" % (what, item))
        for item in sorted(manual_side - program_side, key=str):
            problems.append("%s: the manual names %s, which the program does not know" %
                            (what, item))

    manual_switches = set()
    for tag in manual.get("OPTIONEN", []):
        manual_switches.update(re.findall(r"/[A-Z?]+:?", tag))
    compare("switch", switches, manual_switches)

    for code in sorted(enum_codes - codes):
        problems.append("exit code: %d of the texit enumeration is missing in the usage text "
                        "(exitCodeTable in base/fatal.cpp)" % code)
    manual_codes = set()
    for tag in manual.get("EXIT-STATUS", []):
        manual_codes.update(int(n) for n in re.findall(r"^\d+$", tag.strip()))
    compare("exit code", codes, manual_codes)

    manual_keys = set()
    for tag in manual.get("INI-DATEI", []):
        m = re.match(r"\[([A-Z]+)\]\s+(.*)$", tag.strip())
        if m:
            for key in re.split(r",\s*", m.group(2).strip()):
                manual_keys.add((m.group(1), key.strip()))
    compare("INI key", keys, manual_keys)

    manual_variables = set()
    for tag in manual.get("UMGEBUNG", []):
        manual_variables.update(re.findall(r"\b[A-Z][A-Z_]+\b", tag))
    compare("environment variable", variables, manual_variables)

    # The commented sample INI file names every key in its section (as an entry or in a
    # commented-out entry), and the README names every key and variable.
    with open(os.path.join(ROOT, "examples", "tarvino", "TARVINO.INI"), encoding="cp437") as f:
        sample = f.read()
    section, sample_keys = None, set()
    for line in sample.splitlines():
        m = re.match(r"\s*\[([A-Z]+)\]", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"\s*;?\s*([A-Z][A-Z-]*)=", line)
        if m and section:
            sample_keys.add((section, m.group(1)))
    for item in sorted(keys - sample_keys):
        problems.append("INI key: [%s] %s is missing in examples/tarvino/TARVINO.INI" % item)
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    for section, key in sorted(keys):
        if not re.search(r"`%s[`=]" % re.escape(key), readme):
            problems.append("INI key: %s is missing in the README" % key)
    for name in sorted(variables):
        if not re.search(r"`(\$?)%s[`=/]" % re.escape(name), readme):
            problems.append("environment variable: %s is missing in the README" % name)

    for p in problems:
        print("FAILED: " + p)
    print("manual check: %d switches, %d exit codes, %d INI keys, %d environment variables; "
          "%d difference(s)" % (len(switches), len(codes), len(keys), len(variables),
                                len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
