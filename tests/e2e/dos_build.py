"""The DOS programs (builds "dos" and "dpmi32") in the end-to-end suite: everything that is
particular to running them in DOSBox.

The case's tree is drive C: (C:\\PROG holds the program, C:\\XP is XP's directory); the
environment comes from SET lines of the batch; Return answers the countdown through a resident
key feeder (key_feeder.asm), since the countdown empties the keyboard buffer before it waits.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import dosbox  # noqa: E402

KINDS = ("dos", "dpmi32")
WORDS = {"dos": "DOS", "dpmi32": "DPMI32"}
# The DOS build names the system from the DOS version call; DOSBox reports MS-DOS 5.00.
SYSTEMS = {"dos": "MS-DOS v5.0", "dpmi32": "DPMI32"}
# The DOS build's countdown writes its prompt again when a key comes, in place and unchanged.
SAME_PROMPT_AGAIN = re.compile(rb"(\r[^\r\n]* \[\d\d:\d\d\] )\1+")
TREE = re.compile(r"^.*?/tarvino-e2e-[^/]+")
HERE = os.path.dirname(os.path.abspath(__file__))

_feeders = {}
_feeder_lock = threading.Lock()
_feeder_dir = None


def native(path):
    """A host path of the case's tree as the DOS program sees it (the tree is drive C:)."""
    rest = TREE.sub("", path)
    return ("C:" + rest.replace("/", "\\")).upper() if rest else "C:\\"


def _feeder(keys):
    """The directory of a key feeder .COM for the key sequence (assembled once per sequence)."""
    global _feeder_dir
    pairs = dosbox._key_pairs(keys.decode("cp437"))
    key = tuple(pairs)
    with _feeder_lock:
        if _feeder_dir is None:
            _feeder_dir = tempfile.mkdtemp(prefix="tarvino-feeders-")
        if key not in _feeders:
            directory = os.path.join(_feeder_dir, "f%d" % len(_feeders))
            os.makedirs(directory)
            words = ", ".join("0%04Xh" % (scan << 8 | char) for scan, char in pairs)
            subprocess.run(["nasm", "-f", "bin", "-DKEYS=dw " + words,
                            "-DKEYCOUNT=%d" % len(pairs), os.path.join(HERE, "key_feeder.asm"),
                            "-o", os.path.join(directory, "FEED.COM")], check=True)
            _feeders[key] = directory
        return _feeders[key]


# The DOS machines the programs run on besides plain DOSBox: "dpmi", the extender's stand-in
# DPMI host (DPMIFAKE.COM, a DPMI 0.9 host as Windows' and OS/2's DOS sessions and the resident
# hosts of FreeDOS are), "dpmi-vcpi", the same host over the stand-in VCPI server, and
# "dpmi10", the host built as DPMI 1.0 host (0504h, 0507h).
HOSTS = ("dpmi", "dpmi-vcpi", "dpmi10")
STAND_INS = os.path.join(HERE, "..", "..", "platform", "dos", "extender", "tests")


def _assembled(name, programs):
    """The directory `name` holding the programs (source, output name, defines), assembled
    once per suite run."""
    global _feeder_dir
    with _feeder_lock:
        if _feeder_dir is None:
            _feeder_dir = tempfile.mkdtemp(prefix="tarvino-feeders-")
        directory = os.path.join(_feeder_dir, name)
        if not os.path.isdir(directory):
            os.makedirs(directory + ".new")
            for source, out, defines in programs:
                dosbox.assemble(source, os.path.join(directory + ".new", out + ".COM"), defines)
            os.rename(directory + ".new", directory)
        return directory


def stand_ins():
    """The directory holding DPMIFAKE.COM and VCPIFAKE.COM (assembled once)."""
    return _assembled("hosts", [
        (os.path.join(STAND_INS, "dpmifake.asm"), "DPMIFAKE", None),
        (os.path.join(STAND_INS, "vcpifake.asm"), "VCPIFAKE", None),
        (os.path.join(STAND_INS, "dpmifake.asm"), "DPMI10", {"DPMI10": None})])


def break_key():
    """The directory holding BRKKEY.COM (break_key.asm, assembled once)."""
    return _assembled("break", [(os.path.join(HERE, "break_key.asm"), "BRKKEY", None)])


def host_commands(host, drive):
    """The batch lines that load the stand-ins of a host from the given drive."""
    return {None: [], "dpmi": [drive + ":\\DPMIFAKE.COM"],
            "dpmi-vcpi": [drive + ":\\VCPIFAKE.COM", drive + ":\\DPMIFAKE.COM"],
            "dpmi10": [drive + ":\\DPMI10.COM"]}[host]


def cpu():
    """DOSBox's CPU for the run: TARVINO_DOSBOX_CPU=386 emulates a 386 (core=normal), which
    refuses every instruction a 386 lacks."""
    return os.environ.get("TARVINO_DOSBOX_CPU") or None


def run(setup, args, xp_env, cwd, keys, timeout, env_vars, break_key_args=None):
    """Runs the program of the setup in DOSBox; returns (exit code, console bytes).
    break_key_args: BRKKEY.COM is armed with them before the program starts."""
    build = setup.build
    commands = []
    drives = {}
    keys = b"\r" if keys is None else keys
    if keys:
        drives["D"] = _feeder(keys)
        commands.append("D:\\FEED.COM")
    if build.host:
        # The program then runs as a DPMI client, as in a DOS session of Windows or OS/2.
        drives["E"] = stand_ins()
        commands += host_commands(build.host, "E")
    if break_key_args:
        drives["F"] = break_key()
        commands.append("F:\\BRKKEY.COM " + break_key_args)
    if xp_env:
        commands.append("SET XP=" + setup.xp_dir())
    for name, value in (env_vars or {}).items():
        commands.append("SET %s=%s" % (name, value))
    commands.append("CD " + native(setup.path(cwd))[2:])
    commands.append(" ".join([native(setup.exe)] + [str(a) for a in args]))
    r = dosbox.run(setup.root, commands, ems=build.ems, drives=drives,
                   timeout=max(timeout, 60) * (3 if cpu() else 1), cpu=cpu())
    return r.code, SAME_PROMPT_AGAIN.sub(rb"\1", r.outputs[-1])
