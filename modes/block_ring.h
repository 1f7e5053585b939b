// The ring of blocks of the second pass. Fetching the mails in their new, scattered order
// waits on memory for every mail, so helper threads put the mails of the new buffer together
// in blocks ahead of the run's own thread: a block is a run of consecutive mails of the new
// order, small parts copied, large parts of the mapping referred to. The run's own thread
// takes the blocks in order and writes them, with the mails only it writes (the holes), and
// rather than wait it puts the next block together itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crew.h"
#include "base/settings.h"
#include "base/text_file.h"
#include "modes/mail_table.h"
#include "modes/mail_writing.h"
#include "modes/run_plan.h"
#include "rules/score_rules.h"

namespace tarvino {

// Mails of the new buffer in a row as a thread puts them together. The mails that the run's
// own thread writes are left out where they stand (`holes`).
class Block {
 public:
  size_t first = 0, last = 0;  // its mails in the new buffer's order
  struct Hole {
    size_t mail;
    size_t pieces;  // the pieces before it
  };
  std::vector<Hole> holes;

  void clear();
  // The sink of the rewriter (engine/header_rewrite.h).
  void write(std::string_view bytes);
  void writeLine(std::string_view text) {
    write(text);
    write("\r\n");
  }
  void writeRef(std::string_view bytes);
  // Mail `mail` is left to the run's own thread.
  void leave(size_t mail);
  size_t pieces() const { return pieces_.size(); }
  size_t ownBytes() const { return own_.size(); }
  // Hands the pieces from `next` up to `end` to `out`; they stay valid until clear(). The
  // block's own bytes are copies already.
  void emit(OutputFile& out, size_t& next, size_t end) const;

 private:
  struct Piece {
    const char* ref;  // into the mapping, or null for own bytes from `at`
    size_t at, size;
  };
  std::string own_;
  std::vector<Piece> pieces_;
  size_t sealed_ = 0;  // pieces before this one are not extended
};

// The mail is written by the run's own thread, not in a block: any but a plain one of the
// mapping, one that the buffer holds cut off and one with a header too long for a block.
inline bool outsideBlocks(const Mail& mail) {
  return !(mail.flags & kPlain) || (mail.flags & kCutBody) ||
         mail.headerLength > kBlockHeaderMost;
}

class BlockRing {
 public:
  // The ring for `count` mails of the new order (`mails`, from the mapping `mapped`), with
  // plan.writeHelpers helpers and plan.ringSlots slots; the blocks' own bytes go out through
  // `out`, which the run's own thread writes.
  BlockRing(Context& ctx, const RunPlan& plan, std::string_view mapped, const Outgoing* mails,
            size_t count, const std::vector<ActionRule>& rules, OutputFile& out);
  ~BlockRing() { crew_.stop(); }
  // Starts the helpers; an early end of the run stops them first (ctx.stop).
  void start();
  // The next block of the new order, put together; null after the last. The run's own thread
  // only; the block stays until the next call.
  const Block* next();
  // Stops the helpers and writes out the blocks' own bytes, before the ring goes.
  void finish();

 private:
  // What a thread that puts blocks together keeps from one block to the next.
  struct Writer {
    explicit Writer(const std::vector<ActionRule>& rules) : actions(rules) {}
    ActionCache actions;
    ScoreLines scoreLines;
  };
  void handBack();
  void helper(Writer& writer);
  bool takeCut(size_t* k, size_t* first);
  void makeBlock(size_t k, size_t first, Writer& writer);
  void assemble(Block& block, Writer& writer) const;

  Context& ctx_;
  const RunPlan& plan_;
  const std::string_view mapped_;
  const Outgoing* const mails_;
  const size_t count_;
  OutputFile& out_;
  std::vector<std::unique_ptr<Writer>> writers_;  // one per helper, the last for this thread
  // Block k lives in blocks_[k % slots]; a slot is its helper's while it is put together,
  // then the run's own thread's until it is handed back.
  std::vector<Block> blocks_;
  // The helpers and what they wait for, held under crew_'s signal: the helpers cut the mails
  // into blocks in order, one at a time (a block begins where the one before ends), each into
  // a slot that the run's own thread has handed back.
  Crew crew_;
  size_t cut_ = 0;         // blocks cut so far
  size_t nextMail_ = 0;    // the first mail not in a block
  bool cutting_ = false;   // a thread is cutting block cut_
  size_t freed_ = 0;       // blocks handed back: those below freed_ + slots may be cut
  // What the run's own thread waits for, held under done_.
  std::unique_ptr<Signal> done_;
  std::vector<size_t> made_;  // per slot: 1 + the block put together in it
  size_t total_ = SIZE_MAX;   // the number of blocks, once the last is cut
  // The run's own thread's.
  size_t written_ = 0;  // blocks taken and written
  size_t handed_ = 0;   // blocks handed back
  bool taken_ = false;  // next() gave a block that is being written
  RunStop::Step helping_;
};

}  // namespace tarvino
