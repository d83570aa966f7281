/*
 * Writes a minidump of the crashing process from inside a signal handler, keeping every buffer in
 * the static g_dump so nothing is allocated on the heap. PrepareMinidump must run beforehand to
 * record processor and kernel facts; WriteMinidumpFromSignal then records the crash, clones a
 * helper that works on its own copy of g_dump, names it as tracer and releases it through a pipe.
 * The helper reads the process's maps, status and command line, stops the other threads, places
 * their stacks, finds the modules, has WriteDump lay out the streams through an Appender, detaches
 * and reports through its exit code, while the parent waits up to the time limit.
 */
#include "Minidump.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// Stream types and constants of the minidump layout.
constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxProcStatusStream = 0x47670004;
constexpr uint32_t kLinuxCmdLineStream = 0x47670006;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
// The number of streams WriteDump puts in its directory; the header's directory space is sized
// from it, so a new stream needs it raised.
constexpr uint32_t kStreamCount = 9;
constexpr uint16_t kArchAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kCodeViewElf = 0x4270454c;  // "BpEL": the ELF build id follows
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextFull = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;  // control, integer, segments, float
constexpr size_t kContextSize = 1232;
constexpr size_t kThreadSize = 48;
constexpr size_t kModuleSize = 108;

constexpr int kMaxThreads = 512;
constexpr int kMaxModules = 512;
constexpr size_t kMaxStack = 256 * 1024;  // of each thread, from its stack pointer upwards
constexpr size_t kRedZone = 128;          // below the stack pointer, still in use by leaf functions
// Capacity of the maps copy; a longer maps file is cut off here, and mappings past the cut are
// neither searched nor turned into modules.
constexpr size_t kMapsSize = 512 * 1024;
constexpr size_t kTextSize = 16 * 1024;
constexpr size_t kMaxBuildId = 64;

struct ThreadRecord {
  pid_t tid;
  // Set once the thread was seized with ptrace, so the helper must detach it before exiting.
  bool attached;
  uint8_t context[kContextSize];
  uint64_t stackStart;
  uint64_t stackSize;
  // File offsets of the copied stack and of the context, filled in by WriteDump.
  uint32_t stackRva;
  uint32_t contextRva;
};

struct ModuleRecord {
  uint64_t base;
  uint64_t size;
  const char* name;  // in the maps text
  // The name is not terminated; it ends after nameLength bytes.
  size_t nameLength;
  uint8_t buildId[kMaxBuildId];
  size_t buildIdLength;
};

// Everything the helper fills lives here, reserved before any crash (the helper is a copy of
// the crashed process, so it writes into its own copy of these pages).
struct DumpState {
  // Prepared facts.
  bool prepared;
  char vendor[12];
  uint32_t cpuVersion, cpuFeatures, cpuExtended;
  uint8_t processors;
  uint32_t kernelMajor, kernelMinor, kernelBuild;
  char systemText[256];
  size_t systemTextLength;

  // The crash.
  pid_t pid;
  pid_t crashTid;
  int signal;
  siginfo_t info;
  // The crashing thread's frame as the handler received it; null leaves that thread out of the
  // dump.
  const ucontext_t* ucontext;

  char maps[kMapsSize];
  size_t mapsLength;
  char status[kTextSize];
  size_t statusLength;
  char cmdline[kTextSize];
  size_t cmdlineLength;
  ThreadRecord threads[kMaxThreads];
  int threadCount;
  ModuleRecord modules[kMaxModules];
  int moduleCount;
  // Scratch for memory copies and for reading ELF notes, used by CopyMemory and ReadBuildId one at
  // a time.
  uint8_t copy[64 * 1024];
  // Scratch for one UTF-16 string: a 4-byte length, the units and a terminator.
  uint16_t wide[2048];
};

// Static, so it exists zero-filled before any crash and the cloned helper starts with a copy of
// what the parent stored.
DumpState g_dump;

// Stores in host byte order at any alignment.
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Appends to the dump file at known offsets; the first failure sticks.
struct Appender {
  int fd;
  uint64_t end;
  int error;

  bool WriteAt(uint64_t offset, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A short write advances and continues and an interrupted one is retried; once error is set
    // every later write does nothing, so the first failure is the one reported.
    while (size > 0 && error == 0) {
      ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += static_cast<uint64_t>(n);
    }
    return error == 0;
  }
  // Reserves `size` bytes aligned to 8 and returns their offset.
  uint32_t Reserve(size_t size) {
    // Rounds the end up to 8: an end of 13 reserves from 16 and moves end to 16 + size. Offsets
    // are 32 bits, so passing 4 GiB sets EFBIG.
    end = (end + 7) & ~uint64_t(7);
    uint64_t at = end;
    end += size;
    if (end > 0xffffffffu && error == 0) error = EFBIG;
    return static_cast<uint32_t>(at);
  }
  uint32_t Append(const void* data, size_t size) {
    uint32_t at = Reserve(size);
    WriteAt(at, data, size);
    return at;
  }
};

// Reads a whole small file into `buffer`; the length read.
size_t ReadText(const char* path, char* buffer, size_t capacity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t length = 0;
  // Stops at capacity, dropping the rest; a file that cannot be opened gives length 0.
  while (length < capacity) {
    ssize_t n = read(fd, buffer + length, capacity - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  return length;
}

// "/proc/<pid>/<leaf>" without stdio.
void ProcPath(char* out, pid_t pid, const char* leaf) {
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(pid);
  // Digits come out lowest first and are copied back in reverse, so pid 1234 gives "/proc/1234/";
  // `out` must hold the whole path and its terminator.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::memcpy(out, "/proc/", 6);
  size_t at = 6;
  while (n > 0) out[at++] = digits[--n];
  out[at++] = '/';
  size_t leafLength = std::strlen(leaf);
  std::memcpy(out + at, leaf, leafLength + 1);
}

bool ReadRemote(pid_t pid, uint64_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  // Only a complete read counts, so a partly readable range is a failure.
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

uint64_t ParseHex(const char*& p, const char* end) {
  uint64_t v = 0;
  for (; p < end; ++p) {
    char c = *p;
    // Only lower-case digits, as the maps file writes them; p is left on the first other
    // character, e.g. on '-' after "7f00" in "7f00-7f10".
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

// One line of /proc/<pid>/maps.
struct MapLine {
  uint64_t start, end, offset;
  const char* path;
  size_t pathLength;
};

// Walks the maps text line by line; false at its end.
bool NextMapLine(const char*& p, const char* end, MapLine& line) {
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    const char* q = p;
    line.start = ParseHex(q, eol);
    if (q < eol && *q == '-') ++q;
    line.end = ParseHex(q, eol);
    // perms, offset, device, inode, path
    int field = 0;
    line.offset = 0;
    line.path = eol;
    line.pathLength = 0;
    // Fields are counted after the address range: the offset is the second and the path the fifth,
    // running to the end of the line with spaces included. For "7f00-7f10 r-xp 00000000 08:02 1234
    // /lib/x.so" the path is "/lib/x.so"; an anonymous mapping has no fifth field and keeps length
    // 0.
    while (q < eol) {
      while (q < eol && *q == ' ') ++q;
      if (q >= eol) break;
      ++field;
      if (field == 2) line.offset = ParseHex(q, eol);
      if (field == 5) {
        line.path = q;
        line.pathLength = static_cast<size_t>(eol - q);
        break;
      }
      while (q < eol && *q != ' ') ++q;
    }
    p = eol < end ? eol + 1 : end;
    // Lines without a valid range, such as a blank line, are skipped rather than ending the walk.
    if (line.end > line.start) return true;
  }
  return false;
}

bool FindMapping(uint64_t address, uint64_t& start, uint64_t& end) {
  // A linear scan of the maps copy; the first mapping holding the address wins.
  const char* p = g_dump.maps;
  const char* e = g_dump.maps + g_dump.mapsLength;
  MapLine line;
  while (NextMapLine(p, e, line)) {
    if (address >= line.start && address < line.end) {
      start = line.start;
      end = line.end;
      return true;
    }
  }
  return false;
}

// The build id note of the ELF image mapped at `base`.
size_t ReadBuildId(pid_t pid, uint64_t base, uint8_t* out) {
  Elf64_Ehdr header;
  // Only 64-bit ELF images with the expected header entry size and at most 64 program headers are
  // read, so the headers fit phdrs.
  if (!ReadRemote(pid, base, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 64)
    return 0;
  Elf64_Phdr phdrs[64];
  if (!ReadRemote(pid, base + header.e_phoff, phdrs, header.e_phnum * sizeof(Elf64_Phdr))) return 0;
  // Load bias: where the segment mapped from file offset 0 starts, less its address in the file.
  uint64_t bias = base;
  for (int i = 0; i < header.e_phnum; ++i) {
    if (phdrs[i].p_type == PT_LOAD && phdrs[i].p_offset == 0) {
      // For an image linked at 0 the bias is the base itself; for one loaded at its linked address
      // it comes to 0.
      bias = base - (phdrs[i].p_vaddr & ~uint64_t(0xfff));
      break;
    }
  }
  for (int i = 0; i < header.e_phnum; ++i) {
    if (phdrs[i].p_type != PT_NOTE) continue;
    // At most 4096 bytes of each note segment are read into the shared scratch buffer.
    size_t size = phdrs[i].p_filesz < 4096 ? phdrs[i].p_filesz : 4096;
    uint8_t* notes = g_dump.copy;
    if (!ReadRemote(pid, bias + phdrs[i].p_vaddr, notes, size)) continue;
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= size) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes + at, sizeof note);
      size_t name = at + sizeof note;
      // Name and descriptor are each padded to 4 bytes: with the 12-byte header, a 4-byte name and
      // a 20-byte id, the name sits at +12, the id at +16 and the next note at +36.
      size_t desc = name + ((note.n_namesz + 3) & ~3u);
      size_t next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > size) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0 &&
          note.n_descsz <= kMaxBuildId) {
        std::memcpy(out, notes + desc, note.n_descsz);
        return note.n_descsz;
      }
      at = next;
    }
  }
  return 0;
}

// Each ELF file mapped from its start is a module, up to its last consecutive mapping.
void GatherModules() {
  const char* p = g_dump.maps;
  const char* e = g_dump.maps + g_dump.mapsLength;
  MapLine line;
  ModuleRecord* current = nullptr;
  while (NextMapLine(p, e, line)) {
    // A line naming the same file as the module just started extends it to that line's end, gaps
    // included; any other line closes the module, so a later mapping of the same file does not
    // rejoin it.
    if (current && line.pathLength == current->nameLength &&
        std::memcmp(line.path, current->name, line.pathLength) == 0) {
      current->size = line.end - current->base;
      continue;
    }
    current = nullptr;
    // A module must start at file offset 0 of an absolute path and carry the ELF magic at its
    // first mapped byte.
    if (line.pathLength == 0 || line.path[0] != '/' || line.offset != 0 || g_dump.moduleCount >= kMaxModules) continue;
    uint8_t magic[SELFMAG];
    if (!ReadRemote(g_dump.pid, line.start, magic, sizeof magic) || std::memcmp(magic, ELFMAG, SELFMAG) != 0) continue;
    ModuleRecord& m = g_dump.modules[g_dump.moduleCount++];
    m.base = line.start;
    m.size = line.end - line.start;
    m.name = line.path;
    m.nameLength = line.pathLength;
    m.buildIdLength = ReadBuildId(g_dump.pid, line.start, m.buildId);
    current = &m;
  }
}

void ContextFromRegisters(uint8_t* c, const user_regs_struct& r, const user_fpregs_struct* fp) {
  std::memset(c, 0, kContextSize);
  // Zeroed first, so fields left unset, such as the floating-point area when fp is null, read as
  // 0.
  Put32(c + 48, kContextFull);
  Put16(c + 56, static_cast<uint16_t>(r.cs));
  Put16(c + 58, static_cast<uint16_t>(r.ds));
  Put16(c + 60, static_cast<uint16_t>(r.es));
  Put16(c + 62, static_cast<uint16_t>(r.fs));
  Put16(c + 64, static_cast<uint16_t>(r.gs));
  Put16(c + 66, static_cast<uint16_t>(r.ss));
  Put32(c + 68, static_cast<uint32_t>(r.eflags));
  const uint64_t general[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi,
                              r.r8,  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  // The sixteen general registers and then rip go in this order from offset 120, which puts rsp at
  // 120 + 32 where StackPointer reads it.
  for (size_t i = 0; i < sizeof general / sizeof general[0]; ++i) Put64(c + 120 + 8 * i, general[i]);
  if (fp) {
    Put32(c + 52, fp->mxcsr);
    std::memcpy(c + 256, fp, 512);  // the FXSAVE area
  }
}

void ContextFromSignal(uint8_t* c, const ucontext_t* uc) {
  user_regs_struct r;
  std::memset(&r, 0, sizeof r);
  const greg_t* g = uc->uc_mcontext.gregs;
  r.rax = g[REG_RAX];
  r.rcx = g[REG_RCX];
  r.rdx = g[REG_RDX];
  r.rbx = g[REG_RBX];
  r.rsp = g[REG_RSP];
  r.rbp = g[REG_RBP];
  r.rsi = g[REG_RSI];
  r.rdi = g[REG_RDI];
  r.r8 = g[REG_R8];
  r.r9 = g[REG_R9];
  r.r10 = g[REG_R10];
  r.r11 = g[REG_R11];
  r.r12 = g[REG_R12];
  r.r13 = g[REG_R13];
  r.r14 = g[REG_R14];
  r.r15 = g[REG_R15];
  r.rip = g[REG_RIP];
  r.eflags = g[REG_EFL];
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  // REG_CSGSFS packs cs, gs and fs as 16-bit fields at bits 0, 16 and 32; ds, es and ss are not in
  // the frame and stay 0.
  r.cs = csgsfs & 0xffff;
  r.gs = (csgsfs >> 16) & 0xffff;
  r.fs = (csgsfs >> 32) & 0xffff;
  ContextFromRegisters(c, r, reinterpret_cast<const user_fpregs_struct*>(uc->uc_mcontext.fpregs));
}

uint64_t StackPointer(const uint8_t* context) {
  uint64_t sp;
  std::memcpy(&sp, context + 120 + 8 * 4, 8);
  return sp;
}

// A directory entry as getdents64 returns it.
struct DirEntry {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  // The name runs past this one-byte array; reclen gives the distance to the next entry.
  char name[1];
};

// Stops every other thread of the crashed process and takes its registers.
void GatherThreads() {
  char path[64];
  ProcPath(path, g_dump.pid, "task");
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    // getdents64 is called directly and its entries walked by reclen, without the library's
    // directory functions.
    long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const DirEntry*>(entries + at);
      at += d->reclen;
      // Entries that are not thread ids, such as "." and "..", are skipped, as is every thread
      // past kMaxThreads.
      if (d->name[0] < '0' || d->name[0] > '9' || g_dump.threadCount >= kMaxThreads) continue;
      pid_t tid = 0;
      for (const char* c = d->name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      ThreadRecord& t = g_dump.threads[g_dump.threadCount];
      t.tid = tid;
      t.attached = false;
      // The crashing thread is running the handler, so its registers come from the signal frame
      // rather than ptrace; with no frame it is left out.
      if (tid == g_dump.crashTid) {
        if (!g_dump.ucontext) continue;
        ContextFromSignal(t.context, g_dump.ucontext);
      } else {
        // Other threads are seized, interrupted and waited for with __WALL since they are not
        // children; on any failure the thread is detached and its slot reused, as threadCount is
        // not advanced.
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
        t.attached = true;
        int status = 0;
        user_regs_struct regs;
        user_fpregs_struct fp;
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || waitpid(tid, &status, __WALL) != tid ||
            ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
          ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
          continue;
        }
        const bool haveFp = ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
        ContextFromRegisters(t.context, regs, haveFp ? &fp : nullptr);
      }
      ++g_dump.threadCount;
    }
  }
  close(dir);
}

// A stack window per thread: from just below its stack pointer up to the end of its mapping.
void PlaceStacks() {
  for (int i = 0; i < g_dump.threadCount; ++i) {
    ThreadRecord& t = g_dump.threads[i];
    t.stackStart = t.stackSize = 0;
    uint64_t sp = StackPointer(t.context), start = 0, end = 0;
    if (!FindMapping(sp, start, end)) continue;
    // Starts kRedZone below the stack pointer, aligned down to 16 but never below the mapping, and
    // ends at the mapping's end or kMaxStack later. With sp 0x7ffc1000 in 0x7ffb0000-0x7ffd0000 it
    // starts at 0x7ffc0f80 and holds 0xf080 bytes; a stack pointer outside every mapping gives no
    // window.
    uint64_t from = sp - kRedZone > start ? (sp - kRedZone) & ~uint64_t(15) : start;
    uint64_t to = end - from > kMaxStack ? from + kMaxStack : end;
    t.stackStart = from;
    t.stackSize = to - from;
  }
}

// Copies a range of the crashed process into the dump; unreadable pages become zeros.
uint32_t CopyMemory(Appender& out, uint64_t start, uint64_t size) {
  // The whole range is reserved at once so it stays contiguous, then filled 64 KiB at a time; a
  // chunk that cannot be read in full is written as zeros.
  uint32_t rva = out.Reserve(size);
  for (uint64_t done = 0; done < size;) {
    size_t chunk = size - done < sizeof g_dump.copy ? size - done : sizeof g_dump.copy;
    if (!ReadRemote(g_dump.pid, start + done, g_dump.copy, chunk)) std::memset(g_dump.copy, 0, chunk);
    out.WriteAt(rva + done, g_dump.copy, chunk);
    done += chunk;
  }
  return rva;
}

// A length-prefixed UTF-16 string, as the format stores names.
uint32_t AppendString(Appender& out, const char* text, size_t length) {
  size_t units = 0;
  const size_t capacity = sizeof g_dump.wide / 2 - 4;
  // Decodes UTF-8 by its lead byte and encodes UTF-16: 0xc3 0xa9 becomes 0xe9, and a code point
  // from 0x10000 up becomes a surrogate pair. Text past the capacity is dropped, leaving room for
  // the prefix and terminator.
  for (size_t i = 0; i < length && units < capacity;) {
    uint32_t c = static_cast<uint8_t>(text[i]);
    size_t more = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
    c &= more == 0 ? 0x7f : more == 1 ? 0x1f : more == 2 ? 0x0f : 0x07;
    for (size_t k = 1; k <= more && i + k < length; ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3f);
    i += more + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      g_dump.wide[2 + units++] = static_cast<uint16_t>(0xd800 + (c >> 10));
      g_dump.wide[2 + units++] = static_cast<uint16_t>(0xdc00 + (c & 0x3ff));
    } else {
      g_dump.wide[2 + units++] = static_cast<uint16_t>(c);
    }
  }
  const uint32_t bytes = static_cast<uint32_t>(units * 2);
  // The prefix counts the bytes of the units without the terminator, though the terminator is
  // written too.
  std::memcpy(g_dump.wide, &bytes, 4);
  g_dump.wide[2 + units] = 0;
  return out.Append(g_dump.wide, 4 + bytes + 2);
}

struct DirectoryEntry {
  uint32_t type, size, rva;
};

bool WriteDump(int fd, int& error) {
  Appender out{fd, 0, 0};
  DirectoryEntry dir[kStreamCount];
  int streams = 0;
  // The header and directory are reserved at offset 0 and written last, once every stream's offset
  // is known.
  out.Reserve(32 + 12 * kStreamCount);

  // Threads: contexts and stacks first, then the list that points at them.
  for (int i = 0; i < g_dump.threadCount; ++i) {
    ThreadRecord& t = g_dump.threads[i];
    t.contextRva = out.Append(t.context, kContextSize);
    t.stackRva = t.stackSize ? CopyMemory(out, t.stackStart, t.stackSize) : 0;
  }
  {
    uint8_t count[4];
    Put32(count, static_cast<uint32_t>(g_dump.threadCount));
    // Append reserves only the count; the entries are written after it and end is moved past them
    // by hand, so later appends do not overlap them.
    uint32_t rva = out.Append(count, 4);
    for (int i = 0; i < g_dump.threadCount; ++i) {
      const ThreadRecord& t = g_dump.threads[i];
      uint8_t e[kThreadSize] = {};
      Put32(e, static_cast<uint32_t>(t.tid));
      Put64(e + 24, t.stackStart);
      Put32(e + 32, static_cast<uint32_t>(t.stackSize));
      Put32(e + 36, t.stackRva);
      Put32(e + 40, kContextSize);
      Put32(e + 44, t.contextRva);
      out.WriteAt(rva + 4 + kThreadSize * i, e, kThreadSize);
    }
    out.end = rva + 4 + kThreadSize * g_dump.threadCount;
    dir[streams++] = {kThreadListStream, 4 + uint32_t(kThreadSize) * g_dump.threadCount, rva};
  }

  // The exception: the signal, its code and the faulting address, on the crashing thread.
  {
    uint8_t e[168] = {};
    uint32_t contextRva = 0;
    // The exception points at the crashing thread's context; when that was not gathered, size and
    // offset stay 0.
    for (int i = 0; i < g_dump.threadCount; ++i)
      if (g_dump.threads[i].tid == g_dump.crashTid) contextRva = g_dump.threads[i].contextRva;
    Put32(e, static_cast<uint32_t>(g_dump.crashTid));
    Put32(e + 8, static_cast<uint32_t>(g_dump.signal));
    Put32(e + 12, static_cast<uint32_t>(g_dump.info.si_code));
    Put64(e + 24, reinterpret_cast<uint64_t>(g_dump.info.si_addr));
    Put32(e + 160, contextRva ? kContextSize : 0);
    Put32(e + 164, contextRva);
    dir[streams++] = {kExceptionStream, sizeof e, out.Append(e, sizeof e)};
  }

  // The system.
  {
    uint32_t csd = AppendString(out, g_dump.systemText, g_dump.systemTextLength);
    uint8_t s[56] = {};
    Put16(s, kArchAmd64);
    Put16(s + 2, static_cast<uint16_t>((g_dump.cpuVersion >> 8) & 0xf));
    Put16(s + 4, static_cast<uint16_t>(g_dump.cpuVersion & 0xff));
    s[6] = g_dump.processors;
    Put32(s + 8, g_dump.kernelMajor);
    Put32(s + 12, g_dump.kernelMinor);
    Put32(s + 16, g_dump.kernelBuild);
    Put32(s + 20, kPlatformLinux);
    Put32(s + 24, csd);
    std::memcpy(s + 32, g_dump.vendor, 12);
    Put32(s + 44, g_dump.cpuVersion);
    Put32(s + 48, g_dump.cpuFeatures);
    Put32(s + 52, g_dump.cpuExtended);
    dir[streams++] = {kSystemInfoStream, sizeof s, out.Append(s, sizeof s)};
  }

  // Modules: names and build ids, then the list.
  {
    uint32_t nameRva[kMaxModules], cvRva[kMaxModules], cvSize[kMaxModules];
    for (int i = 0; i < g_dump.moduleCount; ++i) {
      const ModuleRecord& m = g_dump.modules[i];
      // Names and build-id records are appended before the list so its entries can point back at
      // them; a module without a build id gets size and offset 0.
      nameRva[i] = AppendString(out, m.name, m.nameLength);
      cvRva[i] = cvSize[i] = 0;
      if (m.buildIdLength) {
        uint8_t cv[4 + kMaxBuildId];
        Put32(cv, kCodeViewElf);
        std::memcpy(cv + 4, m.buildId, m.buildIdLength);
        cvSize[i] = static_cast<uint32_t>(4 + m.buildIdLength);
        cvRva[i] = out.Append(cv, cvSize[i]);
      }
    }
    uint8_t count[4];
    Put32(count, static_cast<uint32_t>(g_dump.moduleCount));
    uint32_t rva = out.Append(count, 4);
    for (int i = 0; i < g_dump.moduleCount; ++i) {
      const ModuleRecord& m = g_dump.modules[i];
      uint8_t e[kModuleSize] = {};
      Put64(e, m.base);
      Put32(e + 8, static_cast<uint32_t>(m.size));
      Put32(e + 20, nameRva[i]);
      Put32(e + 76, cvSize[i]);
      Put32(e + 80, cvRva[i]);
      out.WriteAt(rva + 4 + kModuleSize * i, e, kModuleSize);
    }
    out.end = rva + 4 + kModuleSize * g_dump.moduleCount;
    dir[streams++] = {kModuleListStream, 4 + uint32_t(kModuleSize) * g_dump.moduleCount, rva};
  }

  // Memory: the stacks already copied.
  {
    int ranges = 0;
    // Each non-empty stack becomes a descriptor pointing at the bytes CopyMemory already wrote, so
    // nothing is copied twice.
    for (int i = 0; i < g_dump.threadCount; ++i) ranges += g_dump.threads[i].stackSize ? 1 : 0;
    uint8_t count[4];
    Put32(count, static_cast<uint32_t>(ranges));
    uint32_t rva = out.Append(count, 4);
    uint32_t at = rva + 4;
    for (int i = 0; i < g_dump.threadCount; ++i) {
      const ThreadRecord& t = g_dump.threads[i];
      if (!t.stackSize) continue;
      uint8_t e[16];
      Put64(e, t.stackStart);
      Put32(e + 8, static_cast<uint32_t>(t.stackSize));
      Put32(e + 12, t.stackRva);
      out.WriteAt(at, e, sizeof e);
      at += sizeof e;
    }
    out.end = at;
    dir[streams++] = {kMemoryListStream, at - rva, rva};
  }

  // The process id, and the process's own description of itself.
  {
    uint8_t misc[24] = {};
    Put32(misc, sizeof misc);
    Put32(misc + 4, 1);  // the process id is valid
    Put32(misc + 8, static_cast<uint32_t>(g_dump.pid));
    dir[streams++] = {kMiscInfoStream, sizeof misc, out.Append(misc, sizeof misc)};
  }
  // The maps, status and command line go in as raw bytes of the lengths ReadText returned.
  dir[streams++] = {kLinuxMapsStream, uint32_t(g_dump.mapsLength), out.Append(g_dump.maps, g_dump.mapsLength)};
  dir[streams++] = {kLinuxProcStatusStream, uint32_t(g_dump.statusLength), out.Append(g_dump.status, g_dump.statusLength)};
  dir[streams++] = {kLinuxCmdLineStream, uint32_t(g_dump.cmdlineLength), out.Append(g_dump.cmdline, g_dump.cmdlineLength)};

  uint8_t head[32 + 12 * kStreamCount] = {};
  Put32(head, kSignature);
  Put32(head + 4, kVersion);
  // The count is the streams actually added; the directory follows at offset 32 and the current
  // time goes at offset 20.
  Put32(head + 8, static_cast<uint32_t>(streams));
  Put32(head + 12, 32);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Put32(head + 20, static_cast<uint32_t>(now.tv_sec));
  for (int i = 0; i < streams; ++i) {
    Put32(head + 32 + 12 * i, dir[i].type);
    Put32(head + 36 + 12 * i, dir[i].size);
    Put32(head + 40 + 12 * i, dir[i].rva);
  }
  // The last write: the Appender skips writes after a failure, so the signature reaches the file
  // only when every earlier write succeeded.
  out.WriteAt(0, head, sizeof head);
  error = out.error;
  return error == 0;
}

// The helper's whole life: wait until the crashed process lets it trace, gather, write, let go.
[[noreturn]] void HelperMain(int fd, int goFd) {
  char go = 0;
  // Blocks until the parent has named this helper as tracer and written its byte, or closed the
  // pipe; an interrupted read is retried.
  while (read(goFd, &go, 1) < 0 && errno == EINTR) {
  }
  char path[64];
  // g_dump.pid is the crashed process, copied from the parent, so these are its files rather than
  // the helper's.
  ProcPath(path, g_dump.pid, "maps");
  g_dump.mapsLength = ReadText(path, g_dump.maps, sizeof g_dump.maps);
  ProcPath(path, g_dump.pid, "status");
  g_dump.statusLength = ReadText(path, g_dump.status, sizeof g_dump.status);
  ProcPath(path, g_dump.pid, "cmdline");
  g_dump.cmdlineLength = ReadText(path, g_dump.cmdline, sizeof g_dump.cmdline);
  g_dump.threadCount = 0;
  g_dump.moduleCount = 0;
  // Threads come first because PlaceStacks needs their stack pointers; PlaceStacks and
  // GatherModules both read the maps copy.
  GatherThreads();
  PlaceStacks();
  GatherModules();
  int error = 0;
  bool written = WriteDump(fd, error);
  // Threads stay stopped until the whole dump is written.
  for (int i = 0; i < g_dump.threadCount; ++i)
    if (g_dump.threads[i].attached) ptrace(PTRACE_DETACH, g_dump.threads[i].tid, nullptr, nullptr);
  // The exit code carries the result: 0 on success, the errno value when it lies from 1 to 249,
  // otherwise EIO.
  _exit(written ? 0 : (error > 0 && error < 250 ? error : EIO));
}

}  // namespace

// Gathers before any crash what the handler should not compute itself: the processor description,
// the processor count and the kernel version.
void PrepareMinidump() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // The vendor string is stored from ebx, edx and ecx, in that order.
    std::memcpy(g_dump.vendor, &b, 4);
    std::memcpy(g_dump.vendor + 4, &d, 4);
    std::memcpy(g_dump.vendor + 8, &c, 4);
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    g_dump.cpuVersion = a;
    g_dump.cpuFeatures = d;
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) g_dump.cpuExtended = b;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // A count that is unknown or 255 and above is stored as 255.
  g_dump.processors = static_cast<uint8_t>(cpus > 0 && cpus < 255 ? cpus : 255);
  utsname u{};
  if (uname(&u) == 0) {
    const char* p = u.release;
    uint32_t* parts[] = {&g_dump.kernelMajor, &g_dump.kernelMinor, &g_dump.kernelBuild};
    // The first three numbers of the release: "6.1.0-18-amd64" gives 6, 1 and 0, each stopping at
    // the first character that is not a digit.
    for (uint32_t* part : parts) {
      *part = 0;
      while (*p >= '0' && *p <= '9') *part = *part * 10 + static_cast<uint32_t>(*p++ - '0');
      if (*p == '.') ++p;
    }
    // "Linux <release> <version> <machine>", as the system describes itself.
    size_t at = 0;
    const char* pieces[] = {u.sysname, " ", u.release, " ", u.version, " ", u.machine};
    for (const char* piece : pieces) {
      size_t n = std::strlen(piece);
      // A piece that would fill the buffer is dropped with the rest, so the text stays shorter
      // than the buffer.
      if (at + n >= sizeof g_dump.systemText) break;
      std::memcpy(g_dump.systemText + at, piece, n);
      at += n;
    }
    g_dump.systemTextLength = at;
  }
  g_dump.prepared = true;
}

bool WriteMinidumpFromSignal(int fd, int signal, const siginfo_t* info, const void* ucontext, int timeLimitMs,
                             int& error) {
  error = 0;
  // Raw system calls give the process and crashing thread ids, which the helper later reads from
  // its copy of g_dump.
  g_dump.pid = static_cast<pid_t>(syscall(SYS_getpid));
  g_dump.crashTid = static_cast<pid_t>(syscall(SYS_gettid));
  g_dump.signal = signal;
  if (info) g_dump.info = *info;
  else std::memset(&g_dump.info, 0, sizeof g_dump.info);
  g_dump.ucontext = static_cast<const ucontext_t*>(ucontext);

  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) {
    error = errno;
    return false;
  }
  // A raw clone: the library's fork handlers (which take locks) do not run.
  long child = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  // The child runs on a copy of the parent's memory with SIGCHLD as its exit signal and never
  // returns from HelperMain.
  if (child == 0) {
    close(go[1]);
    HelperMain(fd, go[0]);
  }
  close(go[0]);
  if (child < 0) {
    error = errno;
    close(go[1]);
    return false;
  }
  // Only this helper may trace us, and only now.
  prctl(PR_SET_PTRACER, child, 0, 0, 0);
  // The byte releases the helper only after the tracer was named, so its ptrace calls are allowed.
  char byte = 1;
  while (write(go[1], &byte, 1) < 0 && errno == EINTR) {
  }
  close(go[1]);

  int status = 0;
  bool ended = false;
  // Polls every 10 ms until the limit; a limit of 1000 ms allows 101 polls.
  for (int waited = 0; waited <= timeLimitMs; waited += 10) {
    pid_t r = waitpid(static_cast<pid_t>(child), &status, WNOHANG | __WALL);
    if (r == child) {
      ended = true;
      break;
    }
    if (r < 0 && errno == ECHILD) {
      // Children are reaped for us (SIGCHLD ignored): the file tells whether the helper finished.
      uint32_t signature = 0;
      ended = true;
      // With no status to read, the signature at offset 0 shows that the final header write
      // landed.
      if (pread(fd, &signature, 4, 0) == 4 && signature == kSignature) return true;
      error = EIO;
      return false;
    }
    // Any other wait failure ends the loop as if time ran out: the helper is killed and ETIMEDOUT
    // reported.
    if (r < 0 && errno != EINTR) break;
    timespec tick{0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  if (!ended) {
    kill(static_cast<pid_t>(child), SIGKILL);
    waitpid(static_cast<pid_t>(child), &status, __WALL);
    error = ETIMEDOUT;
  }
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  if (!ended) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // A non-zero exit code is the helper's error; a helper ended by a signal gives EIO.
  error = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
  return false;
}

}  // namespace platform
