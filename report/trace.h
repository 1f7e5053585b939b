// The extended status report (/TRACE): every applied score entry per mail, collected in the
// work file TARVIN2$.TMP of the current directory and then sent as a report mail.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/text_file.h"
#include "engine/scoring.h"

namespace tarvino {

inline constexpr std::string_view kTraceWorkFile = "TARVIN2$.TMP";

// The lines of one applied entry as the trace report writes them: the group header, the
// score line and the filters.
std::vector<std::string> traceEntryLines(const ScoreGroup& group, const ScoreEntry& entry);

class TraceReport : public ScoreObserver {
 public:
  // A write into the work file that falls short ends the run (OutputFile).
  explicit TraceReport(const Context& ctx);
  // Creates the work file (emptying an old one) and writes the opening lines.
  void open();
  bool isOpen() const { return out_.isOpen(); }
  // The mail that is scored next.
  void beginMail(int64_t number, HeaderLines header);
  void applied(const ScoreGroup& group, const ScoreEntry& entry) override;
  // "Gesamtscore: " when an entry applied to the mail.
  void endMail(int32_t total);
  // Writes the closing line and closes the work file.
  void close();
  void abandon() { out_.abandon(); }

 private:
  const Context& ctx_;
  OutputFile out_;
  int64_t number_ = 0;
  HeaderLines header_;
  bool traced_ = false;
};

}  // namespace tarvino
