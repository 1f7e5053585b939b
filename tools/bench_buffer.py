#!/usr/bin/env python3
"""Writes a synthetic Tarvino setup for benchmarks, the same for the same seed.

OUTDIR/prog/  TARVINO.INI, TARVINO.SC (about 40 groups, 150 score entries), TARVINO.CFG
OUTDIR/xp/    XPOINT.CFG (log in xp/LOG/), AUTOEXEC/, LOG/, PUFFER.ZER (the buffer)

The buffer holds N mails with ZConnect headers (EMP from about 60 boards, some crossposts
with 2 to 4 EMP lines, ABS, BET with reply prefixes and umlauts, EDA, MID, ROT, LEN,
sometimes BEZ, ORG and X-XP_F) and bodies of 200 to 8,000 bytes of CR LF text lines.
All texts are code page 437. The program itself is not copied; the caller puts it into prog/.

--shape gives a buffer of another shape with the same rules (N is --mails):
  tiny     N mails of about 125 bytes with only 400 distinct subjects (3,150,000: 397 MB)
  onebig   one mail with a body of 500 MB
  emp      one mail with 1,000,000 EMP lines (60 distinct boards)
  groups   N mails addressed to 4,000 boards, and a score file of 4,000 groups for them
  long     N mails with long header lines (relay and reference lines of 300 to 1,000
           characters; one mail in 1,000 has a line over 1,024 characters)
"""

import argparse
import bisect
import os
import random
import sys

ENC = "cp437"

BOARDS = [
    "/Z-NETZ/ALT/TEST", "/Z-NETZ/ALT/ALLGEMEIN", "/Z-NETZ/ALT/LABER", "/Z-NETZ/ALT/WITZE",
    "/Z-NETZ/ALT/ENTWICKLUNG", "/Z-NETZ/ALT/FLAME", "/Z-NETZ/ALT/MARKT/BIETE",
    "/Z-NETZ/ALT/MARKT/SUCHE", "/Z-NETZ/ALT/JOBS",
    "/Z-NETZ/SOFTWARE/XP", "/Z-NETZ/SOFTWARE/XP/BETA", "/Z-NETZ/SOFTWARE/DOS",
    "/Z-NETZ/SOFTWARE/OS2", "/Z-NETZ/SOFTWARE/WINDOWS", "/Z-NETZ/SOFTWARE/LINUX",
    "/Z-NETZ/SOFTWARE/PASCAL", "/Z-NETZ/SOFTWARE/C", "/Z-NETZ/SOFTWARE/SPIELE",
    "/Z-NETZ/SOFTWARE/VIREN", "/Z-NETZ/SOFTWARE/MAILER",
    "/Z-NETZ/RECHNER/IBM/HARDWARE", "/Z-NETZ/RECHNER/IBM/MODEMS", "/Z-NETZ/RECHNER/AMIGA",
    "/Z-NETZ/RECHNER/ATARI", "/Z-NETZ/RECHNER/MAC", "/Z-NETZ/RECHNER/ISDN",
    "/Z-NETZ/FREIZEIT/MUSIK", "/Z-NETZ/FREIZEIT/KOCHEN", "/Z-NETZ/FREIZEIT/REISEN",
    "/Z-NETZ/FREIZEIT/FUSSBALL", "/Z-NETZ/FREIZEIT/FILM", "/Z-NETZ/FREIZEIT/FOTO",
    "/Z-NETZ/FREIZEIT/BUECHER",
    "/Z-NETZ/WISSENSCHAFT/PHYSIK", "/Z-NETZ/WISSENSCHAFT/MATHEMATIK",
    "/Z-NETZ/WISSENSCHAFT/MEDIZIN", "/Z-NETZ/WISSENSCHAFT/ASTRONOMIE",
    "/Z-NETZ/BUERGERINFO/RECHT", "/Z-NETZ/BUERGERINFO/POLITIK",
    "/Z-NETZ/BUERGERINFO/UMWELT", "/Z-NETZ/BUERGERINFO/VERKEHR",
    "/Z-NETZ/NETZWESEN/ADMIN", "/Z-NETZ/NETZWESEN/GATEWAYS", "/Z-NETZ/NETZWESEN/ZCONNECT",
    "/T-NETZ/PROGRAMMIERUNG", "/T-NETZ/HARDWARE", "/T-NETZ/LABER", "/T-NETZ/ANGEBOTE",
    "/CL/NEWS/DEUTSCHLAND", "/CL/NEWS/WELT", "/CL/UMWELT/ENERGIE", "/CL/FRAUEN/NETZWERK",
    "/CL/MENSCHENRECHTE/ALLGEMEIN",
    "/FIDO/XP_USER.GER", "/FIDO/PASCAL.GER", "/FIDO/MODEM.GER", "/FIDO/ABLAGE.GER",
    "/TARVINO/SUPPORT", "/TARVINO/ANKUENDIGUNGEN", "/TARVINO/MUELL",
]

FIRST = ["Jürgen", "Jörg", "Björn", "Günter", "Käthe", "Sören", "Anna", "Bernd", "Claudia",
         "Dieter", "Eva", "Frank", "Gabi", "Heinz", "Ingrid", "Jens", "Karin", "Lothar",
         "Monika", "Norbert", "Olaf", "Petra", "Ralf", "Sabine", "Thomas", "Ute", "Volker",
         "Wolfgang", "Yvonne", "Zoë", "Michael", "Stefan", "Andreas", "Birgit", "Uwe"]
LAST = ["Müller", "Schröder", "Köhler", "Bäcker", "Weiß", "Groß", "Schulz", "Meier",
        "Hoffmann", "Wagner", "Becker", "Krüger", "Löwe", "Hübner", "Fuß", "Wächter",
        "Jäger", "Schäfer", "Vogel", "Braun", "Zimmermann", "Hartmann", "Lange", "Böhm",
        "Krämer", "Dörfler", "Strauß", "Neumann", "Schwarz", "Kühn"]
BOXES = ["atlantis.zer", "sirius.zer", "kiste.zer", "mailbox.zer", "gandalf.zer", "orion.zer",
         "netzwerk.zer", "punkt.zer", "moewe.zer", "eule.zer", "uni-hohenstadt.de",
         "rechenzentrum.example", "bbs.example", "fido.example"]
SPAMMERS = ["angebot@werbung.example (Super Angebote)", "info@gewinn.example (Gewinnspiel)",
            "kredit@geld.example (Kreditvermittlung)", "verkauf@billig.example",
            "news@werbung.example (Newsletter)", "mlm@reichtum.example (Erfolg!)"]

TOPICS = ["XP 3.12", "das Modem", "die ISDN-Karte", "Tarvino", "den Scorefile", "OS/2 Warp",
          "Turbo Pascal", "die Festplatte", "den Drucker", "MS-DOS 6.22", "Linux 2.0",
          "die Maus", "den Monitor", "die Grafikkarte", "das Netzteil", "die Soundkarte",
          "den Pointbetrieb", "die Nachrichtenbretter", "ZConnect", "den Mailer",
          "die Sicherung", "Größenänderung", "die Prüfsumme", "die Lösung", "Grüße",
          "das Fußballspiel", "den Urlaub", "das Kochrezept", "die Bahnfahrt", "Übersetzungen",
          "den Schlüssel", "die Änderungen", "die Börse", "die Mietrechtsfrage", "Ärger im Netz",
          "Öffnungszeiten", "das Wörterbuch", "Kühlschränke", "die Überweisung", "Bücher"]
TEMPLATES = ["Frage zu {t}", "Problem mit {t}", "Suche {t}", "Biete {t}", "{t} läuft nicht",
             "Wie funktioniert {t}?", "Erfahrungen mit {t}", "{t} - Hilfe!", "Tips für {t}",
             "Neues über {t}", "Ärger mit {t}", "{t}", "Verkaufe {t}", "Über {t}",
             "Noch einmal: {t}", "{t} unter Windows", "{t} und XP", "Fehler bei {t}"]
SPAM_SUBJECTS = ["GRATIS Urlaub!", "Sie haben gewonnen!!!", "Günstige Kredite ohne Schufa",
                 "Geld verdienen von zu Hause", "Gratis-Software für alle",
                 "Nur heute: alles gratis", "Ihr Gewinn wartet"]
PREFIXES = [("", 46), ("Re: ", 24), ("AW: ", 10), ("Re^2: ", 5), ("Fwd: ", 4), ("WG: ", 3),
            ("Re: AW: ", 3), ("RE: ", 3), ("[Fwd: ", 2)]
ORGS = ["Private Mailbox", "Universität Hohenstadt", "Verein für Datenfernübertragung e.V.",
        "Punkt-Netz Süd", "Rechenzentrum Nord"]
READERS = ["XP 3.12d", "XP 3.20 beta", "CrossPoint 3.11", "Terminal 2.0", "ZC-Reader 1.4"]

WORDS = ("der die das und ist nicht mit für auf über bei dem den ein eine einer sich auch "
         "noch nach wird werden kann können müssen möchte hätte würde schon immer wieder "
         "Nachricht Brett Puffer Mailbox Point Netz Modem Datei Verzeichnis Programm Fehler "
         "Lösung Größe Übertragung Prüfung Schlüssel Änderung Grüße Straße Fußball Bücher "
         "Rechner Festplatte Speicher Drucker Tastatur Bildschirm Anruf Gebühren Zeitraum "
         "heute morgen gestern natürlich eigentlich vielleicht wahrscheinlich übrigens "
         "schnell langsam groß klein gut schlecht richtig falsch einfach schwierig schön "
         "Öffnung Ärger Übung Mühe Gefühl Käse Bär Höhe Tür Glück Zwölf daß muß").split()


def weighted(rng, pairs):
    total = sum(w for _, w in pairs)
    x = rng.uniform(0, total)
    for value, w in pairs:
        x -= w
        if x <= 0:
            return value
    return pairs[-1][0]


def translit(text):
    for a, b in (("ä", "ae"), ("ö", "oe"), ("ü", "ue"), ("ß", "ss"), ("ë", "e"),
                 ("Ä", "Ae"), ("Ö", "Oe"), ("Ü", "Ue")):
        text = text.replace(a, b)
    return text.lower()


def make_senders(rng, count):
    senders = []
    seen = set()
    while len(senders) < count:
        first, last = rng.choice(FIRST), rng.choice(LAST)
        box = rng.choice(BOXES)
        user = translit(rng.choice([first[0] + "." + last, first + "." + last, last,
                                    first + last[0]]))
        address = f"{user}@{box}"
        if address in seen:
            continue
        seen.add(address)
        senders.append(f"{address} ({first} {last})")
    return senders


def make_subjects(rng, count):
    subjects = set()
    while len(subjects) < count:
        subjects.add(rng.choice(TEMPLATES).format(t=rng.choice(TOPICS)))
    return sorted(subjects)


def make_corpus(rng, lines):
    """Text lines in CR LF; returns the bytes and the offset of every line start."""
    out = []
    for i in range(lines):
        kind = rng.random()
        if kind < 0.08:
            text = ""
        elif kind < 0.30:
            text = "> " + " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 11)))
        elif kind < 0.32:
            text = "-- "
        else:
            words = []
            width = rng.randint(30, 76)
            while sum(len(w) + 1 for w in words) < width:
                words.append(rng.choice(WORDS))
            text = " ".join(words)
            text = text[0].upper() + text[1:] + rng.choice([".", ".", ",", "?", "!", ""])
        out.append(text[:78] + "\r\n")
    data = "".join(out).encode(ENC)
    starts = [0]
    pos = 0
    for line in out:
        pos += len(line.encode(ENC))
        starts.append(pos)
    return data, starts


def eda(seconds):
    """ZConnect date: 2026-11-01 00:00:00 UTC plus seconds, as YYYYMMDDhhmmssW+1."""
    days, rest = divmod(seconds, 86400)
    month_days = [30, 31, 31, 28, 31, 30]  # November 2026 to April 2027
    year, month, day = 2026, 11, 1 + days
    for length in month_days:
        if day <= length:
            break
        day -= length
        month += 1
        if month > 12:
            year, month = year + 1, 1
    h, rest = divmod(rest, 3600)
    m, s = divmod(rest, 60)
    return f"{year:04d}{month:02d}{day:02d}{h:02d}{m:02d}{s:02d}W+1"


def write_buffer(path, rng, mails, senders, subjects, boards=None, long_lines=False):
    boards = boards or BOARDS
    corpus, starts = make_corpus(rng, 40000)
    last_start = bisect.bisect_right(starts, len(corpus) - 8200) - 1
    friends = senders[:12]
    trolls = senders[12:20]
    hot_boards = boards[:30] if boards is BOARDS else boards
    recent_mids = []
    clock = 0
    total = 0
    with open(path, "wb", buffering=1 << 20) as f:
        for n in range(mails):
            clock += rng.randint(0, 90)
            when = clock + rng.randint(-3600, 3600)
            spam = rng.random() < 0.03
            r = rng.random()
            if r < 0.05:
                emps = [f"punkt@{rng.choice(BOXES)}"]
            else:
                board = rng.choice(hot_boards) if rng.random() < 0.7 else rng.choice(boards)
                emps = [board]
                if spam or r > 0.85:
                    k = rng.randint(3, 4) if spam else weighted(rng, [(2, 6), (3, 3), (4, 1)])
                    while len(emps) < k:
                        b = rng.choice(boards)
                        if b not in emps:
                            emps.append(b)
            if spam:
                sender = rng.choice(SPAMMERS)
                subject = rng.choice(SPAM_SUBJECTS)
            else:
                q = rng.random()
                # A few hundred regulars write about half of the mails.
                sender = (rng.choice(friends) if q < 0.04 else rng.choice(trolls) if q < 0.07
                          else rng.choice(senders[20:320]) if q < 0.5
                          else rng.choice(senders[20:]))
                prefix = weighted(rng, PREFIXES)
                subject = prefix + rng.choice(subjects) + ("]" if prefix == "[Fwd: " else "")
            host = sender.split("@", 1)[1].split(" ", 1)[0]
            mid = f"{n:x}{rng.getrandbits(24):06x}@{host}"
            target = int(rng.triangular(200, 8000, 1200))
            start_line = rng.randint(0, last_start)
            begin = starts[start_line]
            end_line = bisect.bisect_left(starts, begin + target)
            if starts[end_line] - begin > 8000:
                end_line -= 1
            body = corpus[begin:starts[end_line]]

            lines = [f"EMP: {e}" for e in emps]
            lines += [f"ABS: {sender}", f"BET: {subject}", f"EDA: {eda(max(when, 0))}",
                      f"MID: {mid}"]
            hops = rng.randint(1, 3)
            lines.append("ROT: " + "!".join(rng.choice(BOXES) for _ in range(hops)))
            if subject[:3].upper() in ("RE:", "AW:", "RE^") and recent_mids:
                lines.append(f"BEZ: {rng.choice(recent_mids)}")
            if rng.random() < 0.2:
                lines.append(f"ORG: {rng.choice(ORGS)}")
            if rng.random() < 0.2:
                lines.append(f"U-X-NEWSREADER: {rng.choice(READERS)}")
            if rng.random() < 0.08:
                lines.append(f"X-XP_F: {rng.choice([0, 1, 4, 8, 12])}")
            if long_lines:
                for _ in range(rng.randint(1, 3)):
                    hops = "!".join(rng.choice(BOXES) for _ in range(rng.randint(25, 80)))
                    lines.append(f"U-RECEIVED: from {rng.choice(BOXES)} via {hops}")
                refs = " ".join(f"<{rng.getrandbits(48):012x}@{rng.choice(BOXES)}>"
                                for _ in range(rng.randint(10, 30)))
                lines.append(f"U-REFERENCES: {refs}")
                if rng.random() < 0.001:
                    lines.append("U-X-FACE: " + "".join(rng.choice("abcdefgh0123456789")
                                                        for _ in range(1500)))
            lines.append(f"LEN: {len(body)}")
            header = ("\r\n".join(lines) + "\r\n\r\n").encode(ENC)
            f.write(header)
            f.write(body)
            total += len(header) + len(body)
            recent_mids.append(mid)
            if len(recent_mids) > 500:
                del recent_mids[: len(recent_mids) - 250]
    return total


def write_tiny(path, rng, mails, senders, subjects):
    """Mails of about 125 bytes: one EMP line, ABS, BET, EDA, LEN and a short body."""
    short = senders[:2000]
    total = 0
    clock = 0
    with open(path, "wb", buffering=1 << 20) as f:
        for n in range(mails):
            clock += rng.randint(0, 3)
            subject = rng.choice(subjects)
            sender = rng.choice(short).split(" ", 1)[0]
            body = b"Hallo\r\n"
            header = (f"EMP: {rng.choice(BOARDS[:30])}\r\nABS: {sender}\r\nBET: {subject}\r\n"
                      f"EDA: {eda(clock)}\r\nLEN: {len(body)}\r\n\r\n").encode(ENC)
            f.write(header)
            f.write(body)
            total += len(header) + len(body)
    return total


def write_onebig(path, rng, size):
    """One mail whose body is `size` bytes of text lines."""
    corpus, _ = make_corpus(rng, 40000)
    header = (f"EMP: /Z-NETZ/ALT/TEST\r\nABS: gross@kiste.zer (Groß Datei)\r\n"
              f"BET: Eine sehr große Mail\r\nEDA: {eda(0)}\r\nLEN: {size}\r\n\r\n"
              ).encode(ENC)
    with open(path, "wb", buffering=1 << 20) as f:
        f.write(header)
        left = size
        while left > 0:
            piece = corpus[:left]
            f.write(piece)
            left -= len(piece)
    return len(header) + size


def write_emp(path, lines):
    """One mail with `lines` EMP lines over the boards, in turn."""
    body = b"Ein Rundschreiben an sehr viele Bretter.\r\n"
    with open(path, "wb", buffering=1 << 20) as f:
        total = 0
        for i in range(lines):
            line = f"EMP: {BOARDS[i % len(BOARDS)]}\r\n".encode(ENC)
            f.write(line)
            total += len(line)
        tail = (f"ABS: verteiler@kiste.zer\r\nBET: Rundschreiben\r\nEDA: {eda(0)}\r\n"
                f"LEN: {len(body)}\r\n\r\n").encode(ENC)
        f.write(tail)
        f.write(body)
    return total + len(tail) + len(body)


def many_boards(count):
    areas = ["ALT", "SOFTWARE", "RECHNER", "FREIZEIT", "WISSENSCHAFT", "BUERGERINFO",
             "NETZWESEN", "MARKT", "REGIONAL", "SPORT"]
    return [f"/Z-NETZ/{areas[i % len(areas)]}/THEMA{i:04d}" for i in range(count)]


def groups_file(rng, senders, boards):
    """4,000 groups: single boards, hierarchies, groups of a few boards and negated ones, one
    or two entries each."""
    out = ["# Tarvino - Scoreregeln (4000 Gruppen)", "", "[*]", "SCORE -5", "NAME Antworten",
           "BET=RE:*"]
    words = ["Modem", "ISDN", "XP", "Frage", "Problem", "Suche", "Biete", "Hilfe", "Fehler"]
    areas = sorted({b.rsplit("/", 1)[0] for b in boards})
    groups = 1
    while groups < 4000:
        kind = rng.random()
        if kind < 0.85:
            names = [rng.choice(boards)]
        elif kind < 0.90:
            names = [rng.choice(areas) + "/*"]
        elif kind < 0.98:
            names = rng.sample(boards, rng.randint(2, 3))
        else:
            names = ["!" + rng.choice(areas) + "/*"]
        out.append("")
        out.append("[" + ", ".join(names) + "]" if not names[0].startswith("!")
                   else "[" + names[0] + "]")
        for _ in range(rng.randint(1, 2)):
            if rng.random() < 0.5:
                out += [f"SCORE {rng.choice([-20, -10, 5, 10, 20])}", f"BET=*{rng.choice(words)}*"]
            else:
                picks = rng.sample(senders[:200], 2)
                out += [f"OR SCORE {rng.choice([-15, 15])}"] + [
                    f"ABS=*{s.split(' ', 1)[0]}*" for s in picks]
        groups += 1
    return "\r\n".join(out) + "\r\n"


def score_file(rng, senders):
    """About 40 groups and 150 score entries, in the grammar of TARVINO.SC."""
    friends = senders[:12]
    trolls = senders[12:20]
    out = ["# Tarvino - Scoreregeln (Benchmark)"]
    entries = 0

    def addr(sender):
        return sender.split(" ", 1)[0]

    def entry(score, name=None, filters=()):
        nonlocal entries
        entries += 1
        out.append(score)
        if name:
            out.append("NAME " + name)
        out.extend(filters)

    out += ["", "[*]"]
    entry("SCORE =-200", "Bekannte Spammer",
          ["ABS=*@werbung.example*"])
    entry("OR SCORE -150", "Werbung im Betreff",
          ["BET=*GRATIS*", "BET=*GEWINN*", "BET=*KREDIT*", "BET=*Geld verdienen*"])
    entry("OR SCORE -120", "Werbeabsender",
          ["ABS=*@gewinn.example*", "ABS=*@geld.example*", "ABS=*@billig.example*",
           "ABS=*@reichtum.example*"])
    entry("SCORE -40", "Crossposting in viele Bretter", ["COUNT EMP>3"])
    entry("SCORE -10", "Crossposting", ["COUNT EMP>=3"])
    entry("OR SCORE =-100 EXPIRES 31.12.2099", "Killfile",
          [f"ABS=={t}" for t in trolls[:4]] + [f"ABS=*{addr(t)}*" for t in trolls[4:]])
    entry("OR SCORE 40", "Freunde", [f"ABS=*{addr(s)}*" for s in friends[:8]])
    entry("SCORE 25 EXPIRES 31.12.2099", "Tarvino im Betreff", ["BET=*Tarvino*"])
    entry("SCORE 5", "Antworten", ["BET=RE:*"])
    entry("SCORE 10 EXPIRES 01.01.2020", "Abgelaufen", ["BET=*Weihnachten*"])
    entry("SCORE 3", None, ["COUNT BEZ>0", "BET!=*Fwd:*"])
    entry("SCORE -5", "Sehr alte Daten", ["EDA<20261101"])

    hierarchies = [("/Z-NETZ/ALT/*",), ("/Z-NETZ/SOFTWARE/*", "/Z-NETZ/RECHNER/*"),
                   ("/Z-NETZ/FREIZEIT/*",), ("/Z-NETZ/WISSENSCHAFT/*",),
                   ("/Z-NETZ/BUERGERINFO/*", "/CL/*"), ("/T-NETZ/*",), ("/FIDO/*",),
                   ("/Z-NETZ/NETZWESEN/*", "/Z-NETZ/SOFTWARE/MAILER")]
    negated = [("/Z-NETZ/*",), ("/TARVINO/*",), ("/*",)]
    singles = [b for b in BOARDS if b not in ("/TARVINO/MUELL",)]
    rng.shuffle(singles)
    groups = [(h, False) for h in hierarchies] + [(n, True) for n in negated]
    while len(groups) < 39:
        k = weighted(rng, [(1, 6), (2, 3), (3, 1)])
        groups.append((tuple(singles.pop() for _ in range(k)), False))
    words = ["Modem", "ISDN", "XP", "Pascal", "Linux", "Frage", "Problem", "Suche", "Biete",
             "Hilfe", "Fehler", "Änderung", "Lösung", "Prüfsumme", "Urlaub", "Bücher",
             "Fußball", "Grüße", "Ärger", "OS/2", "Windows", "Verkaufe", "Drucker"]
    target_entries = 150
    for gi, (names, neg) in enumerate(groups):
        out.append("")
        out.append("[" + ("!" if neg else "") + ", ".join(names) + "]")
        left = len(groups) - gi
        count = max(1, round((target_entries - entries) / left + rng.uniform(-1.5, 1.5)))
        for _ in range(count):
            kind = rng.random()
            value = rng.choice([-30, -20, -15, -10, -5, 5, 10, 15, 20, 30])
            expires = " EXPIRES 31.12.2099" if rng.random() < 0.15 else ""
            named = rng.random() < 0.6
            w = rng.choice(words)
            if kind < 0.30:
                entry(f"SCORE {value}{expires}", f"Thema {w}" if named else None,
                      [f"BET=*{w}*"])
            elif kind < 0.45:
                picks = rng.sample(senders[:200], rng.randint(2, 4))
                entry(f"OR SCORE {value}{expires}", "Absender" if named else None,
                      [f"ABS=*{addr(s)}*" for s in picks])
            elif kind < 0.55:
                box = rng.choice(BOXES)
                entry(f"SCORE {value}", f"Box {box} ohne {w}" if named else None,
                      [f"ABS=*@{box}*", f"BET!=*{w}*"])
            elif kind < 0.62:
                entry(f"AND SCORE {value}", None, [f"BET<{rng.choice('DHMS')}"])
            elif kind < 0.70:
                entry(f"SCORE {value}", "Neuere Mails" if named else None,
                      [f"EDA>=202612{rng.randint(1, 28):02d}"])
            elif kind < 0.78:
                entry(f"SCORE {value}", "Crosspost" if named else None,
                      [f"COUNT EMP>{rng.randint(1, 2)}", f"BET=*{w}*"])
            elif kind < 0.84:
                entry(f"OR SCORE {value}", "Organisation" if named else None,
                      [f"ORG=*{rng.choice(['Universit', 'Verein', 'Punkt'])}*",
                       f"U-X-NEWSREADER=*{rng.choice(['XP', 'Terminal'])}*"])
            elif kind < 0.90:
                s = rng.choice(senders[:300])
                entry(f"SCORE {value}", "Genau dieser Absender" if named else None,
                      [f"ABS=={s}"])
            elif kind < 0.95:
                entry(f"SCORE ={rng.choice([-100, -60, 50, 80])}", "Absolut" if named else None,
                      [f"BET=*{w}*", f"ABS=*@{rng.choice(BOXES)}*", "COUNT EMP=1"])
            else:
                entry(f"SCORE {value}", None, [f"BET!==*{w}*", "COUNT BEZ=0"])
    return "\r\n".join(out) + "\r\n", len(groups) + 1, entries


ACTIONS = """# Tarvino - Aktionen (Benchmark)
# von   bis     Kommando   Ziel
-9999   -100    KILL
-99     -40     MOVE       /Tarvino/Muell
-99     -40     FLAG_READ
-39     -20     FLAG_DEL
40      9999    FLAG_EMPH
60      9999    FLAG_HOLD
80      9999    MOVE       /Tarvino/Wichtig
"""

INI = """; Tarvino - Einstellungen (Benchmark)
[USER]
PROZESSOR=Benchmark
TAKTFREQUENZ=unbekannt

[ENVIRONMENT]

[PREFERENCES]
SORT=BETREFF
REPORT=Tarvino
PUFFERBACKUP=JA
HEADEREINFUEGEN=JA
LOGLEVEL=MAXIMAL
TRACEHEADER=ABS, BET
ZEIGETREFFER=1

[FILES]
SCORE=TARVINO.SC
CFG=TARVINO.CFG
"""


def crlf(text):
    return text.replace("\n", "\r\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("outdir", help="directory to fill (created if missing)")
    ap.add_argument("--mails", type=int, default=100_000, help="number of mails (100000)")
    ap.add_argument("--seed", type=int, default=1, help="random seed (1)")
    ap.add_argument("--shape", default="bench",
                    choices=["bench", "tiny", "onebig", "emp", "groups", "long"],
                    help="the kind of buffer (bench)")
    args = ap.parse_args()
    if args.mails < 0:
        ap.error("--mails must not be negative")

    out = os.path.abspath(args.outdir)
    prog, xp = os.path.join(out, "prog"), os.path.join(out, "xp")
    for d in (prog, xp, os.path.join(xp, "AUTOEXEC"), os.path.join(xp, "LOG")):
        os.makedirs(d, exist_ok=True)

    # Rules and pools come from their own generator, so the rule set does not depend on N.
    rules_rng = random.Random(f"rules-{args.seed}")
    senders = make_senders(rules_rng, 1500)
    subjects = make_subjects(rules_rng, 400)
    sc, groups, entries = score_file(rules_rng, senders)
    boards = None
    if args.shape == "groups":
        boards = many_boards(4000)
        sc = groups_file(random.Random(f"groups-{args.seed}"), senders, boards)
        groups, entries = 4000, sc.count("SCORE")
    with open(os.path.join(prog, "TARVINO.SC"), "wb") as f:
        f.write(sc.encode(ENC))
    with open(os.path.join(prog, "TARVINO.CFG"), "wb") as f:
        f.write(crlf(ACTIONS).encode(ENC))
    with open(os.path.join(prog, "TARVINO.INI"), "wb") as f:
        f.write(crlf(INI).encode(ENC))
    with open(os.path.join(xp, "XPOINT.CFG"), "wb") as f:
        f.write(crlf(f"Version=3.12\nUsername=Punkt\nLogDir={xp}/LOG/\n").encode(ENC))

    buffer = os.path.join(xp, "PUFFER.ZER")
    mails_rng = random.Random(f"mails-{args.seed}")
    if args.shape == "tiny":
        size = write_tiny(buffer, mails_rng, args.mails, senders, subjects)
    elif args.shape == "onebig":
        size, args.mails = write_onebig(buffer, mails_rng, 500_000_000), 1
    elif args.shape == "emp":
        size, args.mails = write_emp(buffer, 1_000_000), 1
    else:
        size = write_buffer(buffer, mails_rng, args.mails, senders, subjects, boards,
                            args.shape == "long")
    print(f"{out}: {args.mails} mails, {size} bytes; {groups} groups, {entries} score entries")


if __name__ == "__main__":
    main()
