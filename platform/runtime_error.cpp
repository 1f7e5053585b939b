/*
 * Builds the texts that report a run-time error, in a form chosen by the build's location
 * notation. runTimeErrorLine composes the first line from the code and from the place, which
 * locationText formats with hex; runTimeErrorText separately looks up the description of a code in
 * a constant table. The functions keep no state between calls, so they can be called in any order.
 */
#include <cstdio>

#include "platform/build_info.h"
#include "platform/cp437.h"

namespace tarvino {

namespace {

// The table of these entries is constexpr, so the views can only refer to static storage and
// cannot dangle.
struct ErrorText {
  int code;
  std::string_view dos;
  std::string_view bit32;  // empty: same as dos
};

// The search takes the first entry with a matching code, so a code must appear only once; the
// ascending order is not needed by the search. Codes 208 and 209 mean different errors in the two
// kinds of build, and 217 and 219 have a text only for 32-bit builds.
constexpr ErrorText kErrorTexts[] = {
    {1, "Ungültiger DOS-Funktionscode (Invalid function number)"_cp, {}},
    {2, "Datei nicht gefunden (File not found)"_cp, {}},
    {3, "Pfad nicht gefunden (Path not found)"_cp, {}},
    {4, "Zu viele Dateien geöffnet (Too many open files)"_cp, {}},
    {5, "Zugriff auf Datei verweigert (File access denied)"_cp, {}},
    {6, "Ungültiges Datei-Handle (Invalid file handle)"_cp, {}},
    {12, "Ungültiger Zugriffscode (Invalid file access code)"_cp, {}},
    {15, "Ungültiges Laufwerk (Invalid drive number)"_cp, {}},
    {16,
     "Aktuelles Verzeichnis kann nicht gelöscht werden (Cannot remove current directory)"_cp,
     {}},
    {17, "Umbenennen über Laufwerke hinweg nicht erlaubt (Cannot rename across drives)"_cp, {}},
    {18, "Keine weiteren Dateien (No more files)"_cp, {}},
    {100, "Lesefehler von Diskette/Platte (Disk read error)"_cp, {}},
    {101, "Schreibfehler auf Diskette/Platte (Disk write error)"_cp, {}},
    {102, "Dateivariable ist keiner Datei zugeordnet (File not assigned)"_cp, {}},
    {103, "Datei nicht geöffnet (File not open)"_cp, {}},
    {104, "Datei nicht für Eingabe geöffnet (File not open for input)"_cp, {}},
    {105, "Datei nicht für Ausgabe geöffnet (File not open for output)"_cp, {}},
    {106, "Ungültiges numerisches Format (Invalid numeric format)"_cp, {}},
    {110, "File open failed"_cp, {}},
    {112, "Disk full"_cp, {}},
    {150, "Diskette ist schreibgeschützt (Disk is write-protected)"_cp, {}},
    {151,
     "Peripheriegerät nicht bekannt/nicht angeschlossen (Bad drive request struct length)"_cp,
     {}},
    {152, "Laufwerk nicht bereit (Drive not ready)"_cp, {}},
    {154, "CRC-Fehler in Daten (CRC error in data)"_cp, {}},
    {156, "Seek-Fehler auf Diskette/Platte (Disk seek error)"_cp, {}},
    {157, "Unbekanntes Sektorformat (Unknown media type)"_cp, {}},
    {158, "Sektor nicht gefunden (Sector Not Found)"_cp, {}},
    {159, "Drucker hat kein Papier (Printer out of paper)"_cp, {}},
    {160, "Fehler beim Schreiben auf Peripheriegerät (Device write fault)"_cp, {}},
    {161, "Fehler beim Lesen von einem Peripheriegerät (Device read fault)"_cp, {}},
    {162, "Hardware-Fehler (Hardware failur)"_cp, {}},
    {200, "Division durch Null (Division by zero)"_cp, {}},
    {201, "Bereichsüberschreitung (Range check error)"_cp, {}},
    {202, "Stack-Überlauf (Stack overflow error)"_cp, {}},
    {203, "Heap-Überlauf (Heap overflow error)"_cp, {}},
    {204, "Ungültige Zeiger-Operation (Invalid pointer operation)"_cp, {}},
    {205, "Überlauf bei Gleitkomma-Operation (Floating point overflow)"_cp, {}},
    {206, "Unterlauf bei Gleitkomma-Operation (Floating point underflow)"_cp, {}},
    {207, "Fehler bei Gleitkomma-Operation (Invalid floating point operation)"_cp, {}},
    {208, "Overlay-Manager nicht installiert (Overlay manager not installed)"_cp,
     "Inexact floating point result"_cp},
    {209, "Lesefehler bei Overlay-Datei (Overlay file read error)"_cp,
     "Denormalized floating point operand"_cp},
    {210, "Objekt nicht initialisiert (Object not initialized)"_cp, {}},
    {211, "Aufruf einer abstrakten Methode (Call to abstract method)"_cp, {}},
    {212, "Fehler bei Stream-Registrierung (Stream registration error)"_cp, {}},
    {213,
     "Collection-Index außerhalb des gültigen Bereichs (Collection index out of range)"_cp,
     {}},
    {214, "Collection-Überlauf (Collection overflow error)"_cp, {}},
    {215, "Arithmetik-Überlauf (Arithmetic overflow error)"_cp, {}},
    {216, "Schutzfehler (General Protection Fault)"_cp, "Zugriffsverletzung (Access violation)"_cp},
    {217, {}, "Unhandled exception"_cp},
    {219, {}, "Invalid type cast"_cp},
};

// Upper-case hexadecimal, padded with zeros to at least `digits` places but never cut: hex(13, 8)
// gives "0000000D". A 32-bit value has at most eight digits and the callers ask for four or eight,
// so the buffer has room for the terminating zero.
std::string hex(uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*X", digits, static_cast<unsigned>(value));
  return buffer;
}

}  // namespace

// Gives an empty string for a code without a text in this kind of build, so a caller must expect
// one: 218 has none anywhere, 217 none with segmentOffset notation.
std::string runTimeErrorText(const BuildInfo& build, int code) {
  bool dos = build.notation == LocationNotation::segmentOffset;
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code != code) continue;
    // With address32 notation, 200 has no text of its own and gets the shared one, while 216 goes
    // on to its 32-bit text.
    if (dos || (entry.bit32.empty() && code != 217 && code != 219)) return std::string(entry.dos);
    return std::string(entry.bit32);
  }
  return {};
}

std::string locationText(const BuildInfo& build, uint32_t address) {
  if (build.notation == LocationNotation::segmentOffset) {
    // Segment and offset of the place counted from the program's first byte (linked at
    // 0x00400000), so that segment * 16 + offset is its offset in the link map.
    uint32_t offset = address - 0x00400000u;
    // The segment keeps only the top hex digit of a five-digit offset, and the offset part keeps
    // the other four. For 0x0049ABCD the offset is 0x9ABCD: shifted and masked it gives 9000, the
    // low part is ABCD, and 0x9000 * 16 + 0xABCD is 0x9ABCD again. This holds up to 0xFFFFF, as
    // higher bits are masked off.
    return hex((offset >> 4) & 0xF000, 4) + ":" + hex(offset & 0xFFFF, 4);
  }
  // The address is shown as it is, without subtracting the link base.
  return hex(address, 8);
}

std::string runTimeErrorLine(const BuildInfo& build, int code, uint32_t address, bool exception,
                             uint32_t exceptionCode, uint32_t threadId) {
  std::string line =
      "Runtime error " + std::to_string(code) + " at " + locationText(build, address);
  // This form ends with the full stop and no line break, and leaves out the exception and the
  // thread even when they are given. The 32-bit form below brings its own CR LF.
  if (build.notation == LocationNotation::segmentOffset) return line + ".";
  if (exception) line += " (Exception " + hex(exceptionCode, 8) + ")";
  return line + " TID=" + std::to_string(threadId) + ".\r\n";
}

}  // namespace tarvino
