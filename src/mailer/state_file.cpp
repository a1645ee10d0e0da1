#include "mailer/state_file.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "util/file_id.h"
#include "util/log.h"
#include "util/sys.h"
#include "util/time.h"

namespace mailer {

namespace {

// Room held in the state folder by a file of its own, given up at a stop when the disk is full
// so that the last write-back can still be made: a few hundred pages of the file's log, enough
// for the states of many alerts written in one transaction.
constexpr const char* kReserveName = "outbox.reserve";
constexpr std::uint64_t kReserveBytes = 256 * 1024;

}  // namespace

StateFile::StateFile(std::string dir, std::string path, OtherTables others)
    : dir_(std::move(dir)), path_(std::move(path)), others_(std::move(others)) {}

util::Status StateFile::open() {
  TRY_STATUS(util::sys::MakeDirectory(dir_, 0700));
  TRY(Outbox::Opened opened, Outbox::open(path_, others_));
  ++epoch_;
  if (opened.movedAsideTo) {
    util::log::Error("Moved a damaged outbox aside",
                     {{"path", path_}, {"moved_to", *opened.movedAsideTo}, {"error", *opened.damage}});
  }
  outbox_ = std::move(opened.outbox);
  return {};
}

StateFile::Lost StateFile::lost() const {
  if (!outbox_ || outbox_->stillThere()) return Lost::No;
  return util::FileIdOf(path_).value_or(std::nullopt).has_value() ? Lost::Replaced : Lost::Gone;
}

void StateFile::letGo(Lost how) {
  outbox_.reset();
  // Someone else's file: kept for them to look at, never taken for ours.
  if (how == Lost::Replaced) (void)util::sys::Rename(path_, fmt::format("{}.replaced-{}", path_, util::NowSeconds()));
}

void StateFile::keepReserve() {
  const std::string path = dir_ + "/" + kReserveName;
  auto fd = util::sys::Open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return;
  // A full disk now: no reserve this run, and the file has the room it can get.
  if (!util::sys::Allocate(fd->get(), kReserveBytes, path)) (void)util::sys::RemoveFile(path);
}

bool StateFile::giveUpReserve() { return util::sys::RemoveFile(dir_ + "/" + kReserveName).has_value(); }

}  // namespace mailer
