// The collector's state file, with one owner for the file itself: the outbox's tables and the
// other tables handed in (the incident ledger's, OtherTables), in the state folder. The courier
// keeps the alerts and their deliveries and writes them through; this keeps the file they go to.
//
// Why one owner. The outbox and the ledger are one file so that one transaction holds an
// event's key, its incidents and its mails. What keeps a file trustworthy (its folder made
// owner-only, a damaged file set aside, a file deleted or replaced under the collector noticed,
// room kept for the last write at a stop) is the same for both, and is here once.
//
// StateFile::open()     — makes the folder (0700) and opens or creates the file with every
//                         table; a damaged file is moved aside (ERROR "Moved a damaged outbox
//                         aside", as the outbox's path names the file) and a new one started.
//                         Each file opened counts (epoch()): the other tables, told a new file,
//                         write themselves whole.
// StateFile::lost()     — whether the path no longer names the file opened: deleted, or
//                         replaced by another file.
// StateFile::letGo()    — drops the file (after the caller has read from it what it needs);
//                         a replacement is kept aside as PATH.replaced-TIME for whoever put it
//                         there, never taken for ours.
// StateFile::close()    — drops the file without looking at its path (it could not be read).
// StateFile::keepReserve(), giveUpReserve() — the room kept beside the file (outbox.reserve,
//                         256 KiB) and its release at a stop on a full disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mailer/outbox.h"
#include "util/error.h"

namespace mailer {

class StateFile {
 public:
  StateFile(std::string dir, std::string path, OtherTables others);

  util::Status open();
  enum class Lost { No, Gone, Replaced };
  Lost lost() const;
  void letGo(Lost how);
  void close() { outbox_.reset(); }

  Outbox* outbox() const { return outbox_.get(); }
  std::uint64_t epoch() const { return epoch_; }
  const std::string& path() const { return path_; }

  void keepReserve();
  bool giveUpReserve();

 private:
  const std::string dir_;
  const std::string path_;
  const OtherTables others_;
  std::unique_ptr<Outbox> outbox_;  // null while no file is open
  std::uint64_t epoch_ = 0;         // files opened so far
};

}  // namespace mailer
