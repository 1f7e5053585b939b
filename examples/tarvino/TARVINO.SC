# Tarvino - Scoreregeln (TARVINO.SC)
#
# Zeilen, deren erstes Zeichen (nach Leerzeichen) ein # oder ; ist, sind Kommentare;
# Leerzeilen sind erlaubt. Kommentare stehen immer auf einer eigenen Zeile.
# SchlÅsselwîrter (SCORE, AND, OR, NAME, COUNT, EXPIRES) dÅrfen klein geschrieben werden.
#
# Die Datei besteht aus Gruppen. Eine Gruppe beginnt mit einer Zeile in eckigen Klammern:
# Brettmuster, durch Kommas getrennt, verglichen mit jeder EMP-Zeile einer Mail (ohne
# RÅcksicht auf Gro·- und Kleinschreibung; * steht fÅr beliebig viele Zeichen, ? fÅr
# genau eines). Ein ! vor der Liste kehrt die Gruppe um: sie gilt fÅr Mails an Bretter,
# auf die kein Muster passt.
#
# In einer Gruppe folgen ScoreeintrÑge:
#   SCORE n              der Eintrag gilt, wenn alle seine Filter zutreffen
#   AND SCORE n          dasselbe, ausdrÅcklich geschrieben
#   OR SCORE n           der Eintrag gilt, wenn mindestens ein Filter zutrifft
#   SCORE = n            absoluter Score: der Mail-Score wird genau n, und keine
#                        weitere Regel wird fÅr diese Mail mehr geprÅft
#   ... EXPIRES datum    der Eintrag gilt bis zum Vortag des Datums (TT.MM.JJJJ oder
#                        JJJJ-MM-TT); danach ignoriert ihn Tarvino, und TARVINO /EXPIRE
#                        entfernt ihn aus dieser Datei (die alte bleibt als TARVINO$.BAK)
# Die Zahl n ist ganz, auch negativ, oder hexadezimal mit $ (z. B. $1F).
# Direkt nach der SCORE-Zeile darf eine Zeile NAME text stehen: so hei·t der Eintrag in
# der Trefferstatistik und im Statusbericht (Tarvino setzt #1:, #2: ... davor).
#
# Filterzeilen: KOPFZEILE Operator Muster, zum Beispiel BET=*Tarvino*. Das Muster beginnt
# direkt hinter dem Operator (ein Leerzeichen dort gehîrt zum Muster und passt nie).
#   =    passt (Gro·-/Kleinschreibung egal)   !=   passt nicht (egal)
#   ==   passt (genau so geschrieben)          !==  passt nicht (genau so geschrieben)
#   <    kleiner    <=  kleiner oder gleich    >    grî·er    >=  grî·er oder gleich
# Die vier Vergleiche ordnen Zeichen fÅr Zeichen, nicht nach Zahlenwert: EDA<2026 hei·t
# "vor 2026", weil EDA das Datum als JJJJMMTThhmmss enthÑlt.
#   COUNT KOPFZEILE Operator Zahl   vergleicht, wie oft die Kopfzeile in der Mail steht
#
# Jeder Eintrag zÑhlt je Mail hîchstens einmal, auch wenn mehrere EMP-Zeilen zur Gruppe
# passen. Der Score einer Mail ist die Summe aller zutreffenden EintrÑge (Start: 0).
# TARVINO /CHECK prÅft diese Datei und das Konfigfile, ohne einen Puffer zu bearbeiten.

# Diese Beispiele zeigen jede Mîglichkeit am Beispielpuffer (BEISPIEL/XP/PUFFER.ZER bzw.
# examples/xp/PUFFER.ZER), wirken aber auf keine echte Mail: jede Gruppe nennt nur die
# Beispielbretter /BEISPIEL/... und persînliche Mails an Beispieladressen (*@*.example; die
# Domain .example gibt es nirgends), und die umgekehrte Gruppe verlangt einen Absender
# aus dieser Domain. Erst wenn Sie die Brettmuster durch Ihre eigenen ersetzen
# (/BEISPIEL/ etwa durch /Z-NETZ/), bewerten die Regeln Ihre Mails. Probieren Sie jede
# énderung mit TARVINO PUFFER.ZER /DRYRUN aus, bevor ein echter Lauf den Puffer Ñndert.

# Die Gruppen werden in der Reihenfolge dieser Datei geprÅft.
# Umgekehrte Gruppe: alle Mails, die an kein Beispielbrett gehen, auch persînliche Mails;
# hier nur die von Absendern der Beispieldomain.
[!/BEISPIEL/*]
SCORE 5
NAME Mails au·erhalb der Beispielbretter
ABS=*.example

# Gruppe fÅr alle Beispielbretter und die persînlichen Mails an Beispieladressen.
[/BEISPIEL/*, *@*.example]
SCORE -100
NAME Werbung im Betreff
BET=*GRATIS*

# OR: schon einer der beiden Absender genÅgt.
OR SCORE -50
NAME Bekannte Spammer
ABS=*@spam.example
ABS=*@werbung.example

# AND mit zwei Filtern: Antworten, aber nicht von Spammern (!= passt nicht).
AND SCORE 15
NAME Antworten
BET=Re:*
ABS!=*@spam.example

# == und !== achten auf die Schreibweise: nicht die Report-Mails von Tarvino selbst.
SCORE 20
NAME Fragen zu Tarvino
BET=*Tarvino*
ABS!==Tarvino@*

# Absoluter Score: Mails vom Chef bekommen immer genau 75, sonst zÑhlt nichts.
SCORE = 75
NAME Mails vom Chef
ABS==chef@firma.example

# Vergleiche Åber das Datum (EDA): < kleiner, >= grî·er oder gleich.
SCORE -10
NAME Mails vor dem 22.12.2026
EDA<20261222
SCORE 3
NAME Ab Heiligabend
EDA>=20261224

# > und <= zusammen: ein Zeitraum.
SCORE 1
NAME Dezember 2026
EDA>20261130
EDA<=20261231

# Abgelaufen (EXPIRES in der Vergangenheit): wird gelesen, zÑhlt aber nicht mehr
# (Fortschrittszeichen x); TARVINO /EXPIRE lîscht ihn.
SCORE -30 EXPIRES 2020-06-30
NAME Alte Sperre
ABS=*@firma.example

# Zwei Brettmuster; ? steht fÅr genau ein Zeichen.
[/BEISPIEL/ALT/*, /BEISPIEL/SOFTWARE/X?]
# COUNT: Crosspostings (mehr als eine EMP-Zeile).
SCORE 30
NAME Crosspostings
COUNT EMP>1
# Gilt bis einschlie·lich 30.12.2099.
SCORE 10 EXPIRES 31.12.2099
NAME Mails von Freunden
ABS=*@freunde.example
