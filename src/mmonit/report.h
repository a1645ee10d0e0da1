// The status report that the Monit agent posts, as plain records. Each report is decoded
// into a fresh tree rooted in Monit (decodeReport) and only then examined.
//
// Every field the agent sends is kept, even those no event or sample uses: decoding all of
// them is what makes a malformed value anywhere reject the whole report.
// std::optional marks an element that may be missing; it is present, zero-filled, as soon
// as its element occurs. Lists hold one entry per element, in document order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mmonit {

// Service types of the agent that the collector tells apart.
inline constexpr std::int64_t kTypeFilesystem = 0;
inline constexpr std::int64_t kTypeProcess = 3;
inline constexpr std::int64_t kTypeHost = 4;
inline constexpr std::int64_t kTypeSystem = 5;

struct Server {
  std::int64_t Uptime = 0;
  std::int64_t Poll = 0;
  std::int64_t StartDelay = 0;
  std::string LocalHostname;
  std::string ControlFile;
};

struct Platform {
  std::string Name;
  std::string Release;
  std::string Version;
  std::string Machine;
  std::int64_t CPU = 0;
  std::uint64_t Memory = 0;
  std::uint64_t Swap = 0;
};

struct Every {
  std::int64_t Type = 0;
  std::optional<std::int64_t> Counter;
  std::optional<std::int64_t> Number;
  std::optional<std::string> Cron;
};

struct Block {  // mebibytes
  float Percent = 0;
  float Usage = 0;
  float Total = 0;
};

struct Inode {
  float Percent = 0;
  std::int64_t Usage = 0;
  std::int64_t Total = 0;
};

struct ServiceTime {
  float Read = 0;
  float Write = 0;
  float Wait = 0;
  float Run = 0;
};

struct ProcessMemory {
  float Percent = 0;
  float PercentTotal = 0;
  std::uint64_t Kilobyte = 0;
  std::uint64_t KilobyteTotal = 0;
};

struct ProcessCPU {
  float Percent = 0;
  float PercentTotal = 0;
};

struct Limit {
  std::int64_t Soft = 0;
  std::int64_t Hard = 0;
};

struct ProcessFDs {
  std::int64_t Open = 0;
  std::int64_t OpenTotal = 0;
  std::optional<mmonit::Limit> Limit;
};

struct Counter {
  std::int64_t Count = 0;
  std::int64_t Total = 0;
};

struct IO {
  std::optional<Counter> BytesGeneric;
  Counter Bytes;
  Counter Operations;
};

struct Icmp {
  std::string Type;
  double ResponseTime = 0;
};

struct Certificate {
  std::int64_t Valid = 0;
};

struct Port {
  std::string Hostname;
  std::int64_t PortNumber = 0;
  std::string Request;
  std::string Protocol;
  std::string Type;
  double ResponseTime = 0;
  std::optional<mmonit::Certificate> Certificate;
};

struct Unix {
  std::string Path;
  std::string Protocol;
  double ResponseTime = 0;
};

struct Load {
  float Avg01 = 0;
  float Avg05 = 0;
  float Avg15 = 0;
};

struct SystemCPU {
  float User = 0;
  float System = 0;
  float Nice = 0;
  float Wait = 0;
  float Hardirq = 0;
  float Softirq = 0;
  float Steal = 0;
  float Guest = 0;
  float GuestNice = 0;
};

struct SystemMem {
  float Percent = 0;
  std::uint64_t Kilobyte = 0;
};

struct SystemSwap {
  float Percent = 0;
  std::uint64_t Kilobyte = 0;
};

struct System {
  std::optional<mmonit::Load> Load;
  std::optional<SystemCPU> CPU;
  std::optional<SystemMem> Memory;
  std::optional<SystemSwap> Swap;
};

// One monitored service of the agent (not the module's known service of moduledb).
struct Service {
  std::string Name;
  std::int64_t Type = 0;
  std::int64_t CollectedSec = 0;
  std::int64_t CollectedUsec = 0;
  std::int64_t Status = 0;
  std::int64_t StatusHint = 0;
  std::int64_t Monitor = 0;
  std::int64_t MonitorMode = 0;
  std::int64_t OnReboot = 0;
  std::int64_t PendingAction = 0;
  std::optional<mmonit::Every> Every;
  std::optional<std::string> FsType;
  std::optional<std::string> FsFlags;
  std::optional<std::int64_t> Mode;
  std::optional<std::int64_t> Uid;
  std::optional<std::int64_t> Gid;
  std::optional<mmonit::Block> Block;
  std::optional<mmonit::Inode> Inode;
  std::optional<ServiceTime> ServiceTimes;
  std::optional<std::int64_t> Pid;
  std::optional<std::int64_t> PPid;
  std::optional<std::int64_t> EUid;
  std::optional<std::int64_t> ProcessUptime;
  std::optional<std::int64_t> Threads;
  std::optional<std::int64_t> Children;
  std::optional<mmonit::ProcessMemory> ProcessMemory;
  std::optional<mmonit::ProcessCPU> ProcessCPU;
  std::optional<mmonit::ProcessFDs> ProcessFDs;
  std::optional<IO> ReadIO;
  std::optional<IO> WriteIO;
  std::vector<mmonit::Icmp> Icmp;
  std::vector<mmonit::Port> Port;
  std::vector<mmonit::Unix> Unix;
  std::optional<mmonit::System> System;
};

// The one state change the agent reports with a document, if any.
struct Event {
  std::int64_t CollectedSec = 0;
  std::int64_t CollectedUsec = 0;
  std::string Service;
  std::int64_t Type = 0;
  std::uint64_t Id = 0;
  std::int64_t State = 0;
  std::uint32_t Action = 0;
  std::string Message;
};

struct Monit {
  std::string ID;
  std::string Incarnation;
  std::string Version;
  mmonit::Server Server;
  mmonit::Platform Platform;
  std::vector<Service> Services;
  std::optional<mmonit::Event> Event;
};

}  // namespace mmonit
