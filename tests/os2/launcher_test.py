"""The OS/2 build's DOS launcher under DOSBox: as DOSBox is (DOS 5.00), and against GATE.COM, a
resident stand-in for OS/2's API gate that fakes the DOS version, answers the gate calls and
logs each of them (see gate.asm). Needs dosbox and nasm: without them the suite is skipped
(exit code 77), or fails when TARVINO_STRICT=1."""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import dosbox  # noqa: E402

WRONG = ("OS/2 ab Version 3 sollte es dann schon sein ...\r\n"
         "Bitte die DOS-Version benutzen!\r\n").encode("cp437")
START, CREATE, OPEN, CLOSE, RESET, WAIT = 0x25, 0x144, 0x145, 0x146, 0x147, 0x149
HANDLE = {"DX": 0x8001, "SI": 0x0042}  # the handle GATE.COM hands out


def waiting(path):
    return ("Warte auf Rückkehr von %s ..." % path).encode("cp437")


def read_log(path):
    """The gate calls of a GATE.COM log: dicts of the registers, RC, the extra fields and, for
    DosStartSession, REC (bytes) and the texts TITLE, PGMNAME and INPUTS (bytes)."""
    calls = []
    with open(path, "rb") as f:
        for line in f.read().split(b"\r\n"):
            if not line:
                continue
            if not line.startswith(b"ORD="):
                key, _, value = line.partition(b"=")
                calls[-1][key.decode()] = value
                continue
            call = {}
            for item in line.decode("cp437").split(" "):
                key, _, value = item.partition("=")
                if key in ("ORD", "AX", "BX", "CX", "DX", "SI", "DI", "DS", "ES"):
                    call[key] = int(value, 16)
                elif key == "REC":
                    call[key] = bytes.fromhex(value)
                elif key in ("RC", "COUNT", "ENTRY", "POSTED"):
                    call[key] = int(value)
                else:
                    call[key] = value
            calls.append(call)
    return calls


def word(record, offset):
    return int.from_bytes(record[offset:offset + 2], "little")


class Launcher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = tempfile.mkdtemp(prefix="launcher-c-")
        cls.launcher = dosbox.assemble(os.path.join(ROOT, "platform", "os2", "launcher",
                                                    "launcher.asm"),
                                       os.path.join(cls.c, "TARVINO.EXE"))
        dosbox.assemble(os.path.join(HERE, "gate.asm"), os.path.join(cls.c, "GATE.COM"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.c, ignore_errors=True)

    def setUp(self):
        self.d = tempfile.mkdtemp(prefix="launcher-d-")
        self.put("XP/TARVINO.EXE")

    def tearDown(self):
        shutil.rmtree(self.d, ignore_errors=True)

    def put(self, dos_path):
        target = os.path.join(self.d, *dos_path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(self.launcher, target)

    def run_cases(self, cases):
        """cases: (gate options or None for no GATE.COM, list of commands on D: of which the
        last starts the launcher). One DOSBox run; a fresh GATE.COM per case answers on top of
        the earlier ones. Gives (exit code, output, gate calls) per case."""
        commands, last = [], []
        for i, (options, steps) in enumerate(cases):
            if options is not None:
                commands.append("C:\\GATE.COM %s L=C:\\GATE%d.LOG" % (options, i))
            commands += ["D:"] + steps
            last.append(len(commands) - 1)
        r = dosbox.run(self.c, commands, drives={"D": self.d}, timeout=60)
        results = []
        for i, ((options, _), at) in enumerate(zip(cases, last)):
            log = os.path.join(self.c, "GATE%d.LOG" % i)
            calls = read_log(log) if options is not None else []
            if os.path.exists(log):
                os.remove(log)
            results.append((r.codes[at], r.outputs[at], calls))
        return results

    def test_versions(self):
        rows = [  # (GATE version or None for DOSBox's DOS 5.00, accepted)
            (None, False), ("6.22.255", False), ("7.10.255", False), ("20.10.0", False),
            ("20.29.0", False), ("20.30.1", False), ("10.30.0", False), ("30.30.0", False),
            ("20.30.0", True), ("20.40.0", True), ("20.45.0", True), ("20.255.0", True),
        ]
        cases = [(None if v is None else "V=" + v, ["CD \\XP", "TARVINO.EXE PUFFER.ZER"])
                 for v, _ in rows]
        for (version, accepted), (code, output, calls) in zip(rows, self.run_cases(cases)):
            with self.subTest(version=version):
                if accepted:
                    self.assertEqual(code, 0)
                    self.assertEqual(output, waiting("D:\\XP\\TARVINO.EXE") + b"\r\n")
                    self.assertEqual([c["ORD"] for c in calls],
                                     [CREATE, RESET, START, WAIT, CLOSE])
                else:
                    self.assertEqual(code, 255)
                    self.assertEqual(output, WRONG)
                    self.assertEqual(calls, [])

    def test_session_and_semaphore_calls(self):
        (code, output, calls), = self.run_cases(
            [("", ["CD \\XP", "TARVINO PUFFER.ZER /TRACE"])])
        self.assertEqual(code, 0)
        self.assertEqual(output, waiting("D:\\XP\\TARVINO.EXE") + b"\r\n")
        self.assertEqual([c["ORD"] for c in calls], [CREATE, RESET, START, WAIT, CLOSE])
        create, reset, start, wait, close = calls
        self.assertEqual(create["NAME"], "\\SEM32\\TARVINO")
        self.assertEqual((create["AX"], create["DX"], create["RC"]), (0x6400, 0, 0))
        self.assertEqual(reset["RC"], 300)  # a new semaphore is reset already
        for call in (reset, wait, close):
            self.assertEqual({k: call[k] for k in HANDLE}, HANDLE)
        self.assertEqual(wait["AX"] & 0xFF, 0xFF)
        self.assertEqual((wait["ENTRY"], wait["POSTED"]), (0, 1))

        self.assertEqual(start["TITLE"], b"Tarvino for OS/2")
        self.assertEqual(start["PGMNAME"], b"CMD.EXE")
        self.assertEqual(start["INPUTS"], b"/C D:\\XP\\TARVINO.EXE /WORKDIR:D:\\XP PUFFER.ZER /TRACE")
        rec = start["REC"]
        self.assertEqual([word(rec, o) for o in (0, 2, 4, 30)], [60, 1, 0, 2])
        for offset in (8, 12, 16):  # the three texts, far pointers
            self.assertNotEqual(rec[offset:offset + 4], bytes(4))
        self.assertEqual(rec[6:8] + rec[20:30] + rec[32:], bytes(2 + 10 + 28))

    def test_command_lines(self):
        rows = [  # (commands on D:, inputs)
            (["CD \\XP", "TARVINO"], "/C D:\\XP\\TARVINO.EXE /WORKDIR:D:\\XP"),
            (["CD \\", "XP\\TARVINO.EXE   A\tB  C "],
             "/C D:\\XP\\TARVINO.EXE /WORKDIR:D:\\ A B C"),
            (["CD \\XP\\SUB", "..\\TARVINO x.zer"],
             "/C D:\\XP\\TARVINO.EXE /WORKDIR:D:\\XP\\SUB x.zer"),  # case kept
        ]
        os.makedirs(os.path.join(self.d, "XP", "SUB"))
        results = self.run_cases([("", steps) for steps, _ in rows])
        for (steps, inputs), (code, _, calls) in zip(rows, results):
            with self.subTest(steps=steps):
                self.assertEqual(code, 0)
                self.assertEqual(calls[2]["INPUTS"], inputs.encode())

    def test_long_inputs_are_cut_at_255(self):
        deep = "\\".join(["DIRECTRY"] * 6)   # the own path: 73 characters
        self.put(deep.replace("\\", "/") + "/TARVINO.EXE")
        cwd = "\\".join(["WORKDIR%d" % i for i in range(7)])  # D:\ + 62
        os.makedirs(os.path.join(self.d, *cwd.split("\\")))
        params = " ".join("PARAM%04d.ZER" % i for i in range(8))  # 110 characters
        (code, output, calls), = self.run_cases(
            [("", ["CD \\" + cwd, "\\%s\\TARVINO %s" % (deep, params)])])
        self.assertEqual(code, 0)
        full = "/C D:\\%s\\TARVINO.EXE /WORKDIR:D:\\%s %s" % (deep, cwd, params)
        self.assertGreater(len(full), 255)
        self.assertEqual(calls[2]["INPUTS"], full[:255].encode())

    def test_semaphore_left_from_an_earlier_run(self):
        # P: \SEM32\TARVINO exists and is posted; two runs in a row, the second finds the
        # post of the first run's end.
        step = ["CD \\XP", "TARVINO PUFFER.ZER"]
        r = dosbox.run(self.c, ["C:\\GATE.COM P D=5 L=C:\\GATE.LOG", "D:"] + step + step,
                       drives={"D": self.d})
        calls = read_log(os.path.join(self.c, "GATE.LOG"))
        os.remove(os.path.join(self.c, "GATE.LOG"))
        self.assertEqual(r.codes[-2:], [0, 0])
        self.assertEqual([(c["ORD"], c["RC"]) for c in calls],
                         [(CREATE, 285), (OPEN, 0), (RESET, 0), (START, 0), (WAIT, 0),
                          (CLOSE, 0)] * 2)
        for run in (calls[:6], calls[6:]):
            self.assertEqual(run[1]["NAME"], "\\SEM32\\TARVINO")
            self.assertEqual(run[2]["COUNT"], 1)  # the old post is taken back
            self.assertEqual((run[4]["ENTRY"], run[4]["POSTED"]), (0, 1))

    def test_failing_gate_calls(self):
        path = "D:\\XP\\TARVINO.EXE"
        rows = [  # (gate options, exit code, output, calls with return codes)
            ("F=0144:8", 20, b"", "Fehler bei DosOpenEventSem: Rückgabewert 187.",
             [(CREATE, 8), (OPEN, 187)]),
            ("P F=0145:290", 20, b"", "Fehler bei DosOpenEventSem: Rückgabewert 290.",
             [(CREATE, 285), (OPEN, 290)]),
            ("F=0147:6", 21, b"", "Fehler bei DosResetEventSem: Rückgabewert 6.",
             [(CREATE, 0), (RESET, 6), (CLOSE, 0)]),
            ("F=0025:418", 22, b"", "Fehler bei DosStartSession: Rückgabewert 418.",
             [(CREATE, 0), (RESET, 300), (START, 418), (CLOSE, 0)]),
            ("F=0149:95", 23, waiting(path) + b"\r\n",
             "Fehler bei DosWaitEventSem: Rückgabewert 95.",
             [(CREATE, 0), (RESET, 300), (START, 0), (WAIT, 95), (CLOSE, 0)]),
            ("F=0146:6", 24, waiting(path) + b"\r\n",
             "Fehler bei DosCloseEventSem: Rückgabewert 6.",
             [(CREATE, 0), (RESET, 300), (START, 0), (WAIT, 0), (CLOSE, 6)]),
            # started, but in the background: no failure
            ("F=0025:457", 0, waiting(path) + b"\r\n", None,
             [(CREATE, 0), (RESET, 300), (START, 457), (WAIT, 0), (CLOSE, 0)]),
        ]
        results = self.run_cases([(opt, ["CD \\XP", "TARVINO PUFFER.ZER"])
                                  for opt, *_ in rows])
        for (opt, exit_code, before, message, expected), (code, output, calls) in zip(
                rows, results):
            with self.subTest(options=opt):
                self.assertEqual(code, exit_code)
                if message is not None:
                    before += (message + "\r\n").encode("cp437")
                self.assertEqual(output, before)
                self.assertEqual([(c["ORD"], c["RC"]) for c in calls], expected)


if __name__ == "__main__":
    if not shutil.which("dosbox") or not shutil.which("nasm"):
        print("dosbox or nasm missing")
        sys.exit(1 if os.environ.get("TARVINO_STRICT") == "1" else 77)
    unittest.main()
