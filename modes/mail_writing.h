// How a mail of the new buffer is written: its actions turned into header changes for the
// rewriter (engine/header_rewrite.h), and a plain mail of the mapping written from its marks.
// Used by the second pass's own thread and by its helpers alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "engine/actions.h"
#include "engine/header_rewrite.h"
#include "modes/mail_table.h"

namespace tarvino {

// The score lines of the new buffer, each made once: a buffer holds few distinct scores, and
// in the new buffer's order equal ones come together. One per thread.
class ScoreLines {
 public:
  const std::string& of(int32_t score) {
    if (!last_ || lastScore_ != score) {
      auto line = lines_.find(score);
      if (line == lines_.end())
        line = lines_.emplace(score, "X-Tarvino: " + longToText(score, 1) + "\r\n").first;
      last_ = &line->second;
      lastScore_ = score;
    }
    return *last_;
  }

 private:
  std::unordered_map<int32_t, std::string> lines_;
  const std::string* last_ = nullptr;
  int32_t lastScore_ = 0;
};

// The changes of a mail for the new buffer: its actions, its score line where `scoreLines`
// is given, and the body that the file holds where its LEN says more.
inline HeaderChanges changesFor(const Mail& mail, const MailActions& actions,
                                ScoreLines* scoreLines) {
  HeaderChanges changes;
  if (actions.move) changes.moveTarget = &actions.moveTarget;
  changes.setFlags = true;
  changes.flags = actions.flags;
  if (scoreLines) changes.scoreLine = scoreLines->of(mail.score);
  if (mail.flags & kCutBody) changes.bodyLength = mail.bodyLength();
  return changes;
}

// A plain mail (kPlain) from the mapping, by its marks: the runs of lines that stay and the
// body go out as they are, the marked lines as the actions change them.
template <class Sink>
void writePlainMail(Sink& out, std::string_view mapped, const Mail& mail, const uint32_t* marks,
                    const MailActions& actions, ScoreLines* scoreLines, RewriteNotes* notes) {
  const std::string_view header =
      mapped.substr(static_cast<size_t>(mail.offset), mail.headerLength);
  MarkedLines lines(header, marks);
  rewriteHeader(out, header, lines, changesFor(mail, actions, scoreLines), notes);
  // The empty line and the body follow the header.
  out.writeRef(mapped.substr(static_cast<size_t>(mail.offset) + header.size() - 2,
                             static_cast<size_t>(mail.bodyLength()) + 2));
}

}  // namespace tarvino
