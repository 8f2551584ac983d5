#pragma once
// The frame spool of a recording session: while the ingest service cannot be
// reached, each frame is kept on disk as one small file, and replayed oldest
// first once a connection is back.
//
// Directory, one per user: $XDG_RUNTIME_DIR/quendra/spool/<session id> when
// the runtime directory is set, else $TMPDIR (or /tmp)/quendra-<uid>/spool/
// <session id>; every directory of ours is 0700 and must be owned by us
// (symlinks are not followed), files are 0600. File name: "%020d-%09d.frm"
// (capture time in ns, arrival sequence), so name order is capture order with
// ties kept in arrival order.
//
// Record, little-endian: capture time ns (int64), source length L (uint16),
// L source bytes, sample count n (uint32), n int16 samples. Only a regular
// file no larger than kMaxRecordSize whose sample count matches its size is
// read back.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capture/frame.h"

namespace quendra::core {

using base::Error;

class frameBuffer;

// The head of a record at its largest (time, label length, a full label,
// sample count), and the largest record: that head with as many samples as
// the count field can name.
inline constexpr uint64_t kMaxRecordHead = 8 + 2 + 65535 + 4;
inline constexpr uint64_t kMaxRecordSize = kMaxRecordHead + 2 * uint64_t{UINT32_MAX};

struct NewFrameBufferResult {
  std::unique_ptr<frameBuffer> buffer;
  Error err;
};

// Creates (or reopens) the session's spool directory and counts what is in it.
NewFrameBufferResult newFrameBuffer(const std::string& session_id);

// The spool directory of a session.
std::string SpoolDir(const std::string& session_id);

class frameBuffer {
 public:
  using SendFunc = std::function<Error(const base::ContextPtr&, const capture::Frame&)>;

  // Use newFrameBuffer, which makes the directory.
  explicit frameBuffer(const std::string& session_id);

  // Stores one frame as a new record file.
  Error Append(const capture::Frame& frame);
  // The number of spooled frames (recounted from the directory when the last
  // count was 0).
  int64_t Pending();
  // Sends the records oldest first, deleting each file once it was sent; stops
  // at the first send failure, leaving that record and the newer ones in
  // place. A record that cannot be read is set aside (renamed "*.bad") with a
  // log line and the flush goes on. The directory is listed once per flush,
  // not once per frame.
  Error Flush(const base::ContextPtr& ctx, const SendFunc& send);
  // Deletes the spool directory with everything in it.
  Error Reset();
  // The path of the oldest record, or "" when there is none.
  std::string nextEntry();

  const std::string& dir() const { return dir_; }

 private:
  void decrementPending();
  // Lists the record names (sorted); sets *missing when the directory is gone.
  Error ListLocked(std::vector<std::string>* names, bool* missing);

  friend NewFrameBufferResult newFrameBuffer(const std::string& session_id);

  std::string base_;                // the system's directory the spool hangs from
  std::vector<std::string> comps_;  // our directories below it, the session's last
  std::string dir_;
  std::mutex mu_;
  uint64_t seq_ = 0;
  int64_t pending_ = 0;
};

// Writes the record fields through `write`, one call per field; the first
// failure is answered with the field's prefix ("write timestamp: ", ...).
Error writeFrameRecord(const std::function<Error(std::string_view)>& write,
                       const capture::Frame& frame);
// Reads one record file.
Error readFrameRecord(const std::string& path, capture::Frame* frame);

}  // namespace quendra::core
