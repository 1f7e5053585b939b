#include "modes/trash.h"

#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/text.h"
#include "modes/own_files.h"

namespace tarvino {

namespace {

constexpr std::string_view kJournalMark = "Tarvino-Papierkorb";

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string directoryOf(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i)
    if (isSeparator(path[i - 1])) return path.substr(0, i);
  return {};
}

struct Journal {
  std::string name, identity;
  int64_t length = 0;
};

// The journal's content; nothing when it is no whole journal (an empty one: the run that
// wrote it got past its end; a cut one: that run ended before it appended anything).
std::optional<Journal> readJournal(const Context& ctx, const std::string& path) {
  std::unique_ptr<File> file;
  checkIo(ctx, ctx.sys.openRead(path, &file));
  char block[1024];
  size_t got = 0;
  FileResult read = file->read(block, sizeof block, &got);
  file->close();
  checkIo(ctx, read);
  std::string_view text(block, got);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 2);
  }
  if (lines.size() != 4 || lines[0] != kJournalMark || lines[1].empty() || lines[3].empty() ||
      lines[3].find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return Journal{std::string(lines[1]), std::string(lines[2]), decimalOrZero(lines[3])};
}

}  // namespace

std::string trashJournalPath(const std::string& trashFile) {
  return directoryOf(trashFile) + "TARVINO$.PK";
}

std::string trashJournalWorkPath(const std::string& trashFile) {
  return directoryOf(trashFile) + "TARVINO$.PKN";
}

Trash::Trash(Context& ctx) : ctx_(ctx) {}

void Trash::open(const std::string& like, const std::string& claimedDirectory) {
  Platform& sys = ctx_.sys;
  path_ = ctx_.settings.trashFile;
  journal_ = trashJournalPath(path_);
  std::vector<RunFile> files = runFiles(ctx_);
  std::erase_if(files, [](const RunFile& f) { return f.role == "Papierkorb"; });
  if (const RunFile* same = sameFileAs(ctx_, files, path_))
    fatalExit(ctx_, texparameter,
              "Fehler bei " + errorLocation(ctx_) + ": PAPIERKORB: Datei " + path_ +
                  " gehört zu Tarvino und XP ("_cp + std::string(same->role) + ")");
  // The journal beside the Papierkorb is the directory's: one run at a time works there.
  std::string directory = directoryOf(path_);
  if (directory.empty()) directory = ".";
  if (sys.fileIdentity(directory) !=
      sys.fileIdentity(claimedDirectory.empty() ? "." : claimedDirectory))
    claimForRun(ctx_, directory, &directoryLock_,
                ": im Verzeichnis von Papierkorb " + path_ +
                    " arbeitet gerade ein anderer Tarvino-Lauf.");
  // Claimed before it is opened for appending: DOS gives a claim up for the file's own
  // handle, which then keeps others out by itself. Its name reaches the disk with the
  // journal's replacement below, in the same directory, before the first byte is appended.
  if (!sys.fileExists(path_)) {
    std::unique_ptr<File> created;
    checkIo(ctx_, sys.openWriteLike(path_, WriteMode::append, like, &created));
    checkIo(ctx_, created->close());
  }
  claimForRun(ctx_, path_, &fileLock_,
              ": Papierkorb " + path_ + " wird gerade von einem anderen Tarvino-Lauf benutzt.");
  // Where a journal was being put in place when the machine stopped, the layer finishes it.
  sys.recoverReplace(directoryOf(path_));
  if (sys.fileExists(journal_)) repair(journal_);
  if (!looksLikeBuffer(ctx_, path_))
    fatalExit(ctx_, texparameter,
              "Fehler bei " + errorLocation(ctx_) + ": PAPIERKORB: Datei " + path_ +
                  " ist kein ZC-Puffer");
  out_.emplace(ctx_);
  out_->open(path_, WriteMode::append);
  start_ = out_->size();
  // Durable, its name too, before the first byte is appended: written under another name and
  // put in place as the buffer is (some systems make a new name durable only so).
  std::string name = path_.substr(directoryOf(path_).size());
  std::string text = std::string(kJournalMark) + "\r\n" + name + "\r\n" +
                     sys.fileIdentity(path_) + "\r\n" + std::to_string(start_) + "\r\n";
  const std::string fresh = trashJournalWorkPath(path_);
  // A break from here on removes the journal's files and cuts off what the run appends.
  ctx_.workFiles.add(fresh);
  ctx_.workFiles.add(path_, start_);
  ctx_.workFiles.add(journal_);
  if (sys.fileExists(fresh)) checkIo(ctx_, sys.removeFile(fresh));
  std::unique_ptr<File> journal;
  checkIo(ctx_, sys.openWriteLike(fresh, WriteMode::create, path_, &journal));
  size_t written = 0;
  FileResult wrote = journal->write(text.data(), text.size(), &written);
  if (wrote.ok() && written != text.size()) {
    journal->close();
    sys.removeFile(fresh);
    fatalExit(ctx_, texdiskfull, "\r\n" + diskFullMessage(ctx_));
  }
  checkIo(ctx_, wrote);
  checkIo(ctx_, journal->sync());
  checkIo(ctx_, journal->close());
  checkIo(ctx_, sys.replaceFile(fresh, journal_, nullptr));
  ctx_.workFiles.drop(fresh);
}

// A journal that a run broken off left: the Papierkorb it names goes back to its length
// before that run (the run's killed mails are still in its buffer).
void Trash::repair(const std::string& journal) {
  Platform& sys = ctx_.sys;
  if (std::optional<Journal> j = readJournal(ctx_, journal)) {
    std::string target = directoryOf(journal) + j->name;
    if (sys.fileExists(target) && sys.fileIdentity(target) == j->identity) {
      // Another Papierkorb of the directory: no other run may be at it.
      std::unique_ptr<FileLock> claim;
      if (j->identity != sys.fileIdentity(path_))
        claimForRun(ctx_, target, &claim,
                    ": Papierkorb " + target + " wird gerade von einem anderen Tarvino-Lauf benutzt.");
      std::unique_ptr<File> file;
      checkIo(ctx_, sys.openWrite(target, WriteMode::append, &file));
      const int64_t size = file->size();
      if (size > j->length) {
        checkIo(ctx_, file->truncate(j->length));
        checkIo(ctx_, file->sync());
        std::string text = "Papierkorb " + target + ": Rest eines abgebrochenen Laufs entfernt (" +
                           std::to_string(size - j->length) + " Byte(s) ab Byte " +
                           std::to_string(j->length) + ")";
        ctx_.say(text + ".");
        writeLogLine(ctx_, text);
      }
      checkIo(ctx_, file->close());
    }
  }
  checkIo(ctx_, sys.removeFile(journal));
}

void Trash::finish() {
  if (out_ && out_->isOpen()) {
    end_ = out_->size();
    out_->finish(true);
  }
}

void Trash::commit() {
  if (done_ || end_ <= start_) return;
  // An empty journal says that the appended mails stay.
  std::unique_ptr<File> journal;
  checkIo(ctx_, ctx_.sys.openWrite(journal_, WriteMode::append, &journal));
  checkIo(ctx_, journal->truncate(0));
  checkIo(ctx_, journal->sync());
  checkIo(ctx_, journal->close());
}

void Trash::close() {
  if (done_) return;
  done_ = true;
  ctx_.sys.removeFile(journal_);
  ctx_.workFiles.drop(path_);
  ctx_.workFiles.drop(journal_);
  if (end_ > start_) {
    // Where the killed mails went, with the whole path.
    std::string text = "Entsorgte Mail(s) an Papierkorb " + path_ + " angehängt"_cp;
    ctx_.inform(text + ".");
    writeLogLine(ctx_, text);
  }
}

void Trash::restore() {
  if (done_ || !out_) return;
  done_ = true;
  out_->abandon();
  std::unique_ptr<File> file;
  if (!ctx_.sys.openWrite(path_, WriteMode::append, &file).ok()) return;
  bool back = file->truncate(start_).ok() && file->sync().ok();
  file->close();
  // Where the Papierkorb could not be taken back, the journal lets the next run do it.
  if (back) ctx_.sys.removeFile(journal_);
}

}  // namespace tarvino
