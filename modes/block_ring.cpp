#include "modes/block_ring.h"

#include "base/fatal.h"

namespace tarvino {

void Block::clear() {
  // Room for the budget and the mail that goes beyond it, so that it rarely grows.
  own_.reserve(kBlockBytes + kBlockHeaderMost);
  own_.clear();
  pieces_.clear();
  holes.clear();
  sealed_ = 0;
}

void Block::write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (pieces_.size() > sealed_ && !pieces_.back().ref &&
      pieces_.back().at + pieces_.back().size == own_.size()) {
    pieces_.back().size += bytes.size();
  } else {
    pieces_.push_back({nullptr, own_.size(), bytes.size()});
  }
  own_.append(bytes);
}

void Block::writeRef(std::string_view bytes) {
  if (bytes.size() < OutputFile::kSmallestPart) return write(bytes);
  if (pieces_.size() > sealed_ && pieces_.back().ref &&
      pieces_.back().ref + pieces_.back().size == bytes.data()) {
    pieces_.back().size += bytes.size();
  } else {
    pieces_.push_back({bytes.data(), 0, bytes.size()});
  }
}

void Block::leave(size_t mail) {
  holes.push_back({mail, pieces_.size()});
  sealed_ = pieces_.size();  // what follows the mail left out is a piece of its own
}

void Block::emit(OutputFile& out, size_t& next, size_t end) const {
  for (; next < end; ++next) {
    const Piece& piece = pieces_[next];
    if (piece.ref) {
      out.writeRef(std::string_view(piece.ref, piece.size));
    } else {
      out.refer(std::string_view(own_).substr(piece.at, piece.size));
    }
  }
}

namespace {

// Cuts the mails from `first` on into `block`, cleared: as many as make about kBlockBytes of
// copies, at most kBlockMails.
void cutBlock(const Outgoing* mails, size_t count, size_t first, Block& block) {
  block.clear();
  block.first = first;
  // Parts from kSmallestPart on are referred to, not copied.
  constexpr int64_t kCopied = static_cast<int64_t>(OutputFile::kSmallestPart);
  size_t next = first;
  for (size_t bytes = 0; next < count && bytes < kBlockBytes && next - first < kBlockMails;
       ++next) {
    const Mail& mail = mails[next].mail;
    bytes += 64;
    if (mail.headerLength < kCopied) bytes += mail.headerLength;
    if (mail.bodyLength() + 2 < kCopied) bytes += static_cast<size_t>(mail.bodyLength()) + 2;
  }
  block.last = next;
}

}  // namespace

BlockRing::BlockRing(Context& ctx, const RunPlan& plan, std::string_view mapped,
                     const Outgoing* mails, size_t count, const std::vector<ActionRule>& rules,
                     OutputFile& out)
    : ctx_(ctx),
      plan_(plan),
      mapped_(mapped),
      mails_(mails),
      count_(count),
      out_(out),
      blocks_(plan.ringSlots),
      crew_(ctx.sys),
      done_(ctx.sys.makeSignal()),
      made_(plan.ringSlots, 0) {
  for (unsigned h = 0; h <= plan.writeHelpers; ++h)
    writers_.push_back(std::make_unique<Writer>(rules));
}

void BlockRing::start() {
  // However the run ends, the helpers end before the ring and its writers go.
  helping_ = ctx_.stop.add([this] { crew_.stop(); });
  for (unsigned h = 0; h < plan_.writeHelpers; ++h)
    crew_.start([this, &writer = *writers_[h]] { helper(writer); });
}

// The output file refers to a block's own bytes until it is flushed, so a block is handed back
// for reuse only after a flush.
void BlockRing::handBack() {
  out_.flush();
  handed_ = written_;
  crew_.signal().notify([&] { freed_ = handed_; }, true);
}

const Block* BlockRing::next() {
  const size_t slots = blocks_.size();
  if (taken_) {
    taken_ = false;
    ++written_;
    // Half the ring written: handed back in one flush, as the helpers may be waiting.
    if (written_ - handed_ >= slots / 2) handBack();
  }
  for (;;) {
    const size_t slot = written_ % slots;
    bool made = false, end = false;
    auto ask = [&] {
      made = made_[slot] == written_ + 1;
      end = written_ >= total_;
      return made || end;
    };
    done_->hold([&] { ask(); });
    if (!made && !end) {
      // Waiting anyway: what is written goes out, and its blocks back, first; so every slot
      // is free but those being put together, and the block awaited can be cut.
      if (handed_ < written_) handBack();
      // Rather than wait, this thread puts the next block together itself where one may be
      // cut: where the helpers fall behind (many small mails) it works as one more.
      size_t k = 0, first = 0;
      bool took = false;
      crew_.signal().hold([&] { took = takeCut(&k, &first); });
      if (took) {
        makeBlock(k, first, *writers_.back());
        continue;
      }
      done_->wait(ask);
    }
    if (!made) return nullptr;
    taken_ = true;
    return &blocks_[slot];
  }
}

void BlockRing::finish() {
  // The blocks' own bytes are written before the ring goes.
  out_.flush();
  helping_.runNow();
}

// A helper, until all mails are cut or the crew stops: cuts the next mails into a free slot of
// the ring, puts them together and reports the block done.
void BlockRing::helper(Writer& writer) {
  for (;;) {
    size_t k = 0, first = 0;
    bool took = false;
    crew_.signal().wait([&] {
      took = takeCut(&k, &first);
      return took || crew_.stopping() || nextMail_ == count_;
    });
    if (!took) return;
    makeBlock(k, first, writer);
  }
}

// Held under the crew's signal: gives the caller the cut of the next block where it may begin
// now (no other cut under way, a slot free, mails left).
bool BlockRing::takeCut(size_t* k, size_t* first) {
  if (crew_.stopping() || cutting_ || nextMail_ == count_ || cut_ >= freed_ + blocks_.size())
    return false;
  *k = cut_;
  *first = nextMail_;
  cutting_ = true;
  return true;
}

// Block k of the ring from mail `first` on: cut, with the next cut let begin; put together;
// reported done.
void BlockRing::makeBlock(size_t k, size_t first, Writer& writer) {
  const size_t slot = k % blocks_.size();
  Block& block = blocks_[slot];
  cutBlock(mails_, count_, first, block);
  // After the last cut every helper leaves once it is done.
  const bool all = block.last == count_;
  crew_.signal().notify(
      [&] {
        cut_ = k + 1;
        nextMail_ = block.last;
        cutting_ = false;
      },
      all);
  if (all) done_->notify([&] { total_ = k + 1; });
  assemble(block, writer);
  done_->notify([&] { made_[slot] = k + 1; });
}

// Puts the mails of `block` together, on any thread: no platform calls, nothing of the run but
// what stays unchanged while it runs.
void BlockRing::assemble(Block& block, Writer& writer) const {
  ScoreLines* const scoreLines = plan_.scoreLine ? &writer.scoreLines : nullptr;
  constexpr size_t kAhead = 8;
  for (size_t k = block.first; k < block.last; ++k) {
    if (crew_.stopping()) return;
    if (k + kAhead < block.last) {
      __builtin_prefetch(mapped_.data() + mails_[k + kAhead].mail.offset);
      __builtin_prefetch(mails_[k + kAhead].marks);
    }
    const Mail& mail = mails_[k].mail;
    const MailActions& actions = writer.actions.decide(mail.score);
    if (actions.kill) continue;
    if (outsideBlocks(mail) || block.ownBytes() >= kBlockBytes + kBlockHeaderMost) {
      block.leave(k);
      continue;
    }
    // Without kCutBody a mail has no LEN mark, and a plain one no cut line: nothing to note.
    writePlainMail(block, mapped_, mail, mails_[k].marks, actions, scoreLines, nullptr);
  }
}

}  // namespace tarvino
