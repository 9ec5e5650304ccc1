// The table writer: one thread that owns the segment files of one relation during a load.
//
// Workers build pages without knowing where they will end up. The writer takes them from its
// page channel in arrival order and is the one place where block numbers exist:
//
//   page channel --> [block b] stamp item pointers --> checksum (optional) --> segment file
//
//  * block numbers run 0, 1, 2, ... over all pages of the relation, in arrival order, across
//    segment files; the first page of segment k has block number k * segment_size;
//  * every tuple's item pointer (t_ctid) is set to its own position: (b, line pointer number);
//  * segment files are "<file number>", "<file number>.1", "<file number>.2", ... in the
//    relation directory, each opened only when its first page arrives. Segment 0 is the file
//    the server made with the relation and must be there and empty; later segments are made
//    with permission bits 0666 before the umask, or found empty. A file that holds anything
//    is never truncated or written into;
//  * pages are written whole, one write per page; each segment is flushed to stable storage
//    (fdatasync) and closed, both checked, once it is full or the stream ends, and the
//    directory is synced when a segment file was made. A writer that succeeds has made every
//    page it wrote durable;
//  * once the stream has ended, the relation's visibility map ("<file number>_vm") and free
//    space map ("<file number>_fsm") follow, in segment files of their own made like later
//    segments: every page marked all-visible and all-frozen, and each page's free space, as
//    the server would record them (visibility_map.h, free_space_map.h). The server then trusts
//    them instead of reading every page to build its own.
//
// WriterOptions can turn both off: the maps (for a relation the server never reads as a table
// of its own) and the syncs, for a caller whose server makes the pages durable itself when it
// takes the relation over (full-page images in its WAL); the pages are then only written.
//
// The writer's first error ends its thread and drops its receiver, so that the workers' next
// sends fail and the load winds down; pages written before stay in the files.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "tarn/src/format/page.h"
#include "tarn/src/pipeline/channel.h"
#include "tarn/src/pipeline/error.h"
#include "tarn/src/pipeline/thread.h"

namespace tarn::pipeline {

struct WriterOptions {
  bool page_maps = true;  // write the visibility map and free space map forks
  bool sync = true;       // fdatasync every file written, and the directory when a file was made
};

class TableWriter {
 public:
  // Starts the thread "writer" that writes every page received on `receiver` into the segment
  // files of relation `file_number` in `directory`. SpawnThread when the thread cannot start;
  // nothing has been written then. REQUIRES: segment_size > 0.
  static tl::expected<TableWriter, error::Error> create(sync::Receiver<RawPage> receiver, uint64_t segment_size,
                                                        uint32_t file_number, std::string directory, bool checksum,
                                                        WriterOptions options = {});

  TableWriter(TableWriter&&) noexcept = default;
  TableWriter& operator=(TableWriter&&) noexcept = default;

  // Waits for the thread: success once the page stream ended and every page (and map) was
  // written and, with syncs, synced, or the writer's error (CreateFile, SegmentNotEmpty, WritePage, SyncFile,
  // PageInitialize; AbnormalThreadEnd for an abnormal end).
  ThreadResult join() { return thread_.join(); }

 private:
  explicit TableWriter(NamedThread thread) : thread_(std::move(thread)) {}

  NamedThread thread_;
};

// The building blocks of the writer thread, exposed for tests.
namespace writer {

// How a file made in a relation directory is set up so that the server can use it as its own.
struct NewFile {
  struct Owner {
    uid_t uid;
    gid_t gid;
  };
  mode_t mode;                 // segment_file_mode
  std::optional<Owner> owner;  // given to the file when set
};

// The settings for files made in `directory`: segment_file_mode, and when the loader runs as
// root (a test, a tool run by hand) and the directory belongs to another user (the server's),
// that user and group as the file's owner: a file root keeps to itself with mode 0600 is one
// the server cannot open.
NewFile new_file_settings(const std::string& directory);

// "<directory>/<file number><fork>" for segment 0, "<directory>/<file number><fork>.<segment>"
// after; `fork` is "" for the main fork, "_vm" or "_fsm" for the maps.
std::string segment_path(const std::string& directory, uint32_t file_number, uint64_t segment,
                         std::string_view fork = "");

// The permission bits of a segment file made in `directory`, as the server gives its own files:
// 0640 when the directory lets its group in (0750, which the server's directories have when its
// data directory does: group access), else 0600. Never readable by others, whatever the umask.
mode_t segment_file_mode(const std::string& directory);

// Sets the item pointer of every tuple on the page to (block_number, i + 1) for line pointer i.
void stamp_item_pointers(RawPage& page, uint32_t block_number);

// writev(2) or a stand-in for tests.
using WriteCall = ssize_t (*)(int fd, const iovec* pieces, int count);

// Writes all bytes of `pieces`, one after the other: a partial write goes on with the rest, an
// interrupted one is repeated, a write that takes no byte fails with "failed to write whole
// buffer", and any other failure with the system's error. The pieces are advanced past what was
// written, so their contents are unspecified afterwards. REQUIRES: at most IOV_MAX pieces.
tl::expected<void, support::ErrorPtr> write_whole(int fd, std::span<iovec> pieces, WriteCall call = nullptr);

// fdatasync(2) (also used on the directory, where it syncs the entries) or a stand-in for tests.
using SyncCall = int (*)(int fd);

// The writer thread's loop: consumes the stream until it ends or the first error, then writes
// the maps. `sync` stands in for fdatasync(2) unless options.sync is off.
tl::expected<void, error::Error> write_stream(const sync::Receiver<RawPage>& receiver, uint64_t segment_size,
                                              uint32_t file_number, const std::string& directory, bool checksum,
                                              SyncCall sync = nullptr, WriterOptions options = {});

}  // namespace writer

}  // namespace tarn::pipeline
