// The durable floor of tools/bench: the least work that rewrites a ZConnect buffer so that
// the new one survives a power loss, done the way the buffer run does it. It maps the buffer,
// frames its mails by their LEN lines with the program's header reader, writes them in a
// scattered order straight from the mapping with the program's output file (room reserved,
// flushed in the background while writing, parts over 8 MB in pieces), makes the new file
// durable while an old backup is removed, and puts it in the buffer's place, keeping the old
// buffer as the backup when asked. No scoring, no sorting, no header changes.
//
//   durable_floor [--backup] BUFFER
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/text_file.h"
#include "engine/buffer_reader.h"
#include "engine/framing.h"
#include "platform/system.h"

using namespace tarvino;

int main(int argc, char** argv) {
  bool backup = false;
  std::string buffer;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--backup") == 0) {
      backup = true;
    } else {
      buffer = argv[i];
    }
  }
  if (buffer.empty()) {
    std::fprintf(stderr, "usage: durable_floor [--backup] BUFFER\n");
    return 2;
  }
  std::unique_ptr<Platform> sys = makeSystemPlatform(argc, argv);
  Context ctx(*sys);
  // A refused file operation ends the program through the exit handler.
  sys->setExitHandler([&sys] {
    if (auto error = sys->pendingError())
      std::fprintf(stderr, "durable_floor: run-time error %d\n", error->code);
  });
  const size_t slash = buffer.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : buffer.substr(0, slash + 1);
  const std::string work = dir + "TARVINO$.TMP", old = dir + "TARVINO$.BAK";

  BufferReader reader(ctx, buffer);
  if (!reader.mapWhole()) {
    std::fprintf(stderr, "durable_floor: %s cannot be mapped\n", buffer.c_str());
    return 1;
  }
  struct Mail {
    int64_t offset, length;
  };
  std::vector<Mail> mails;
  ReadHeader header;
  for (int64_t pos = 0; pos < reader.size();) {
    reader.readHeader(pos, &header);
    if (header.result == HeaderScan::broken) {
      std::fprintf(stderr, "durable_floor: broken header at byte %lld\n",
                   static_cast<long long>(pos));
      return 1;
    }
    const HeaderMeasure measure = measureHeader(header.bytes, header.scan.lines);
    if (measure.negativeLength) {
      std::fprintf(stderr, "durable_floor: negative LEN at byte %lld\n",
                   static_cast<long long>(pos));
      return 1;
    }
    const MailFrame frame = frameMail(pos, header.bodyStart(), measure.bodyLength, reader.size(),
                                      header.scan.emptyEnding);
    mails.push_back({pos, frame.end - pos});
    pos = frame.end;
  }

  // A full disk ends the program through the fatal exit.
  OutputFile out(ctx);
  out.open(work, WriteMode::create);
  out.reserve(reader.size());
  out.syncWhileWriting();
  // The new buffer's order by score is scattered over the old buffer; so is this one (a
  // fixed shuffle), since reading the mails in a scattered order costs more than in turn.
  std::vector<size_t> order(mails.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t i = order.size(); i > 1; --i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::swap(order[i - 1], order[state % i]);
  }
  // As in the buffer run, the scattered mails are fetched a few ahead.
  const std::string_view data = reader.mapped();
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 16 < order.size()) __builtin_prefetch(&mails[order[k + 16]]);
    if (k + 8 < order.size()) __builtin_prefetch(data.data() + mails[order[k + 8]].offset);
    const Mail& mail = mails[order[k]];
    out.writeRef(data.substr(static_cast<size_t>(mail.offset), static_cast<size_t>(mail.length)));
  }
  // As the buffer run does: an old backup goes while the new file is made durable.
  if (sys->fileExists(old)) {
    FileResult removed;
    out.finish(true, [&] { removed = sys->removeFile(old); });
    checkIo(ctx, removed);
  } else {
    out.finish(true);
  }
  reader.close();
  checkIo(ctx, sys->replaceFile(work, buffer, backup ? &old : nullptr));
  std::printf("%zu mails\n", mails.size());
  return 0;
}
