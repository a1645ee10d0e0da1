// The system calls of the process, each made in one place. A call that a signal interrupted
// (EINTR) is made again wherever that is safe; a failure becomes an Error whose text names
// the call, the path when there is one, and the system's reason, as in
// "open /etc/mtab: No such file or directory", and whose code keeps the errno value for the
// callers that tell reasons apart. Descriptors come back owned (UniqueFd), which closes them
// (close(2) is never made again after EINTR: on Linux the descriptor is gone by then).
//
// Open()            — open(2) with the given flags (and mode when one is created); "open PATH: reason".
// Read()            — one read(2) into buf; 0 at end of input. "read: reason", or "read NAME: reason"
//                     when a name is given.
// writeAll()        — write(2) until every byte is out; "write: reason".
// makePipe()        — pipe2(2) with O_CLOEXEC on both ends; "pipe2: reason".
// waitFor()         — waitpid(2) for one child; its wait status. "wait: reason".
// RecordLockHeld()  — whether another process holds a POSIX record lock anywhere in the file
//                     (fcntl F_GETLK for a write lock over the whole file); "fcntl F_GETLK: reason".
// TryLockExclusive()— a non-blocking exclusive flock(2), held until the descriptor is closed;
//                     false when another holder has it. "flock: reason".
// ReadLink()        — the target of a symbolic link; "readlink PATH: reason".
// ListDirectory()   — the names in a directory, without "." and "..", in no set order;
//                     "open PATH: reason" or "readdir PATH: reason".
// StatFs()          — statfs(2) of the filesystem holding a path; "statfs PATH: reason".
// statPath()        — stat(2) of a path; "stat PATH: reason".
// MakeDirectory()   — mkdir(2) with the given mode; true when it made the directory, false when
//                     a directory is there already. "mkdir PATH: reason".
// Rename()          — rename(2); "rename FROM: reason".
// RemoveFile()      — unlink(2); "unlink PATH: reason".
// Allocate()        — posix_fallocate(3) of the first `size` bytes: blocks on the disk, not a
//                     hole, so that freeing them later frees room. "fallocate NAME: reason".
// openSocket()      — socket(2); "socket: reason".
// sendBytes(), receive() — one send(2) or recv(2) without flags; "send: reason", "recv: reason".
// sendNow()         — one send(2) that never blocks and never raises SIGPIPE (MSG_DONTWAIT,
//                     MSG_NOSIGNAL): a full socket buffer fails with code EAGAIN, a peer gone
//                     with EPIPE or ECONNRESET. "send: reason".
// sendTo()          — one sendto(2) of a datagram to an address, without flags; "sendto: reason".
// BindLocal(), ConnectLocal() — bind(2) or connect(2) of a socket to a Unix socket path;
//                     "bind PATH: reason", "connect PATH: reason" (a path too long for the
//                     address is ENAMETOOLONG).
// Listen()          — listen(2); "listen: reason".
// Accept()          — accept4(2), the new descriptor close-on-exec and non-blocking; "accept: reason"
//                     (code EAGAIN when the connection went before it was taken).
// PeerOf()          — the process at the other end of a Unix socket, as the kernel saw it at
//                     connect(2) (getsockopt SO_PEERCRED); "getsockopt SO_PEERCRED: reason".
// Poll()            — poll(2) with a time limit (negative: none), made again with the time left
//                     when a signal interrupts it; how many descriptors are ready (0: time up).
//                     "poll: reason".
// ChangeMode()      — chmod(2); "chmod PATH: reason".
// LinkStatus()      — lstat(2): the link itself, not what it points to; "lstat PATH: reason".
// UserId(), ProcessId() — geteuid(2), getpid(2); they cannot fail.
// MemoryFile()      — memfd_create(2), close-on-exec: a file in memory only; "memfd_create: reason".
// ReadAt()          — one pread(2) at an offset; 0 at the end. "pread: reason".
// FileLimit()       — the soft RLIMIT_NOFILE; "getrlimit: reason".
// RaiseFileLimit()  — raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit
//                     now in force. "getrlimit: reason" or "setrlimit: reason".
// HostName()        — the kernel's host name; "gethostname: reason".
// RandomBytes()     — fills buf from the kernel's random source (getrandom(2)); "getrandom: reason".
// DropPages()       — madvise(2) MADV_DONTNEED over a mapping: its pages leave the process's
//                     page tables and come back from their file when touched again. Only for
//                     a mapping of a file that nothing has written to. "madvise: reason".
// IgnoreSignal()    — sets a signal's disposition to ignore.
// BlockSignals(), UnblockSignals() — add signals to, or take them from, the calling thread's
//                     mask. Blocked early, a signal stays pending instead of being lost or
//                     acted on by default, and threads started meanwhile inherit the block, so
//                     the one thread that unblocks it later is the only one it reaches.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace util::sys {

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
Result<std::size_t> Read(int fd, std::span<char> buf, std::string_view name = {});
Status writeAll(int fd, std::string_view data);

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};
Result<Pipe> makePipe();
Result<int> waitFor(pid_t pid);

Result<bool> RecordLockHeld(int fd);
Result<bool> TryLockExclusive(int fd);

Result<std::string> ReadLink(const std::string& path);
Result<std::vector<std::string>> ListDirectory(const std::string& path);
Result<struct statfs> StatFs(const std::string& path);
Result<struct stat> statPath(const std::string& path);
Result<bool> MakeDirectory(const std::string& path, mode_t mode);
Status Rename(const std::string& from, const std::string& to);
Status RemoveFile(const std::string& path);
Status Allocate(int fd, std::uint64_t size, std::string_view name);

Result<UniqueFd> openSocket(int domain, int type, int protocol);
Result<std::size_t> sendBytes(int fd, const void* data, std::size_t size);
Result<std::size_t> sendNow(int fd, const void* data, std::size_t size);
Result<std::size_t> receive(int fd, void* buf, std::size_t size);
Result<std::size_t> sendTo(int fd, const void* data, std::size_t size, const struct sockaddr* to, socklen_t toSize);
Status BindLocal(int fd, const std::string& path);
Status ConnectLocal(int fd, const std::string& path);
Status Listen(int fd, int backlog);
Result<UniqueFd> Accept(int fd);

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<Peer> PeerOf(int fd);
Result<int> Poll(std::span<struct pollfd> fds, std::chrono::milliseconds timeout);
Status ChangeMode(const std::string& path, mode_t mode);
Result<struct stat> LinkStatus(const std::string& path);
uid_t UserId();
pid_t ProcessId();
Result<UniqueFd> MemoryFile(const std::string& name);
Result<std::size_t> ReadAt(int fd, std::span<char> buf, std::uint64_t offset);

Result<std::uint64_t> FileLimit();
Result<std::uint64_t> RaiseFileLimit();

Result<std::string> HostName();
Status RandomBytes(std::span<unsigned char> buf);
Status DropPages(void* start, std::size_t length);
void IgnoreSignal(int signo);
void BlockSignals(std::span<const int> signals);
void UnblockSignals(std::span<const int> signals);

}  // namespace util::sys
