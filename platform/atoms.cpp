// The global atom table: fixed-size records in <runtime>/atoms/table, record i being atom
// 0xC000 + i. Every operation holds flock on the table, so processes adding at once never
// hand out one atom twice; a damaged record reads as free.
#include "platform/atoms.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "platform/runtime.h"

namespace plat {
namespace {

constexpr uint16_t kFirstAtom = 0xC000;
constexpr size_t kMaxAtoms = 0x10000 - kFirstAtom;
constexpr size_t kMaxName = 255;

struct Record {
  uint32_t references;  // 0: free
  uint8_t length;
  char name[kMaxName];
};
static_assert(sizeof(Record) == 260);

// The open, locked table for the length of one operation.
class LockedTable {
 public:
  LockedTable() {
    std::string dir = RuntimeSubdir("atoms");
    if (dir.empty()) return;
    fd_ = open((dir + "/table").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LockedTable() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  LockedTable(const LockedTable&) = delete;
  LockedTable& operator=(const LockedTable&) = delete;

  bool ok() const { return fd_ >= 0; }

  // False past the end of the table or for a short read.
  bool Read(size_t index, Record* record) const {
    ssize_t n = pread(fd_, record, sizeof *record, Offset(index));
    if (n != static_cast<ssize_t>(sizeof *record)) return false;
    if (record->length == 0 || record->references == 0) record->references = 0;
    return true;
  }

  bool Write(size_t index, const Record& record) {
    return pwrite(fd_, &record, sizeof record, Offset(index)) ==
           static_cast<ssize_t>(sizeof record);
  }

  // Index of the live record with this name (ASCII case ignored), or kMaxAtoms.
  size_t Find(const char* name, size_t length) const {
    Record record;
    for (size_t i = 0; i < kMaxAtoms && Read(i, &record); ++i) {
      if (record.references != 0 && record.length == length &&
          strncasecmp(record.name, name, length) == 0) {
        return i;
      }
    }
    return kMaxAtoms;
  }

  // First free index: a freed record or the end of the table; kMaxAtoms when full.
  size_t FreeSlot() const {
    Record record;
    size_t i = 0;
    for (; i < kMaxAtoms && Read(i, &record); ++i) {
      if (record.references == 0) return i;
    }
    return i;
  }

 private:
  static off_t Offset(size_t index) { return static_cast<off_t>(index * sizeof(Record)); }
  int fd_ = -1;
};

bool ValidName(const char* name, size_t* length) {
  if (!name) return false;
  *length = strnlen(name, kMaxName + 1);
  return *length >= 1 && *length <= kMaxName;
}

bool AtomIndex(uint16_t atom, size_t* index) {
  if (atom < kFirstAtom) return false;
  *index = atom - kFirstAtom;
  return true;
}

}  // namespace

uint16_t GlobalAddAtom(const char* name) {
  size_t length;
  if (!ValidName(name, &length)) return 0;
  LockedTable table;
  if (!table.ok()) return 0;
  Record record;
  size_t index = table.Find(name, length);
  if (index < kMaxAtoms) {
    if (!table.Read(index, &record)) return 0;
    if (record.references != UINT32_MAX) ++record.references;
  } else {
    index = table.FreeSlot();
    if (index >= kMaxAtoms) return 0;
    std::memset(&record, 0, sizeof record);
    record.references = 1;
    record.length = static_cast<uint8_t>(length);
    std::memcpy(record.name, name, length);
  }
  if (!table.Write(index, record)) return 0;
  return static_cast<uint16_t>(kFirstAtom + index);
}

uint16_t GlobalFindAtom(const char* name) {
  size_t length;
  if (!ValidName(name, &length)) return 0;
  LockedTable table;
  if (!table.ok()) return 0;
  size_t index = table.Find(name, length);
  return index < kMaxAtoms ? static_cast<uint16_t>(kFirstAtom + index) : 0;
}

bool GlobalGetAtomName(uint16_t atom, std::string* name) {
  size_t index;
  if (!name || !AtomIndex(atom, &index)) return false;
  LockedTable table;
  Record record;
  if (!table.ok() || !table.Read(index, &record) || record.references == 0) return false;
  name->assign(record.name, record.length);
  return true;
}

bool GlobalDeleteAtom(uint16_t atom) {
  size_t index;
  if (!AtomIndex(atom, &index)) return false;
  LockedTable table;
  Record record;
  if (!table.ok() || !table.Read(index, &record) || record.references == 0) return false;
  --record.references;
  if (record.references == 0) std::memset(&record, 0, sizeof record);
  return table.Write(index, record);
}

}  // namespace plat
