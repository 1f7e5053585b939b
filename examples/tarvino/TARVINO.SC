# Tarvino - Scoreregeln
[*]
SCORE -100
NAME Werbung im Betreff
BET=*GRATIS*
OR SCORE -50
NAME Bekannte Spammer
ABS=*@spam.example
ABS=*@werbung.example
SCORE 20
NAME Antworten an mich
BET=*Tarvino*

[/Z-NETZ/ALT/*, /Z-NETZ/SOFTWARE/*]
SCORE 30
NAME Crosspostings
COUNT EMP>1
SCORE 10 EXPIRES 31.12.2099
NAME Mails von Freunden
ABS=*@freunde.example

[!/Z-NETZ/*]
SCORE 5
NAME Mails ausserhalb des Z-Netzes
