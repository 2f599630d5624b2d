// The prestart thread: the configured services created and started, then the held requests.
#include "harbord/prestart.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "harbord/directories.h"
#include "harbord/log.h"
#include "harbord/manager_node.h"
#include "harbord/service.h"
#include "platform/process.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "text/code_page_conversion.h"
#include "text/properties.h"

namespace {

constexpr uint32_t kHighestKey = 0xFFFFFFFE;
constexpr uint32_t kNoSizeLimit = 0xFFFFFFFF;
// A subagent's property value is read up to this many characters.
constexpr size_t kMaxPropertyValue = 255;
constexpr const char kSubagentPattern[] = "*.QORSubagent";

// Widens the key one char per byte, which only holds because the text is plain ASCII; for number 3
// the key is u"qor.extension.servicenode.3".
std::u16string WideKey(int number) {
  char narrow[64];
  std::snprintf(narrow, sizeof narrow, "qor.extension.servicenode.%d", number);
  return std::u16string(narrow, narrow + std::strlen(narrow));
}

// The record of one property value, or false when it names no service that fits.
bool SubagentRecord(const std::string& value, ServiceRecord* record) {
  // The words may come in any order, since each is searched for anywhere in the value.
  // "prestart:true name:SubP" gives nameAt 14 and name "SubP". "name:SubQ prestart:true extra"
  // stops the name at the first blank, giving "SubQ".
  const size_t nameAt = value.find("name:");
  if (nameAt == std::string::npos) return false;
  LogPrint("\nServiceManagerNode::loadJavaSubagentProps().svcname=%s", value.c_str() + nameAt);
  if (value.find("prestart:true") != std::string::npos) {
    LogPrint("\nServiceManagerNode::loadJavaSubagentProps().it is preloaded.");
    // The flag is set before the name is checked, but the caller drops the whole record when the
    // name is refused, so the flag never survives alone.
    record->setFlags(SVC_PRELOADED);
  }
  const size_t begin = nameAt + std::strlen("name:");
  const size_t end = value.find(' ', begin);
  const std::string name =
      value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  // A name that does not fit its field is skipped rather than cut: a cut name could be
  // another service's.
  if (name.empty() || !record->setName(name)) {
    LogPrint("\nServiceManagerNode::loadJavaSubagentProps().name %s does not fit; skipped.",
             name.c_str());
    return false;
  }
  return true;
}

void CreateServices(ServiceTable& table, const std::vector<ServiceRecord>& records,
                    uint8_t isJavaSubagent, bool logIndex) {
  for (size_t i = 0; i < records.size(); ++i) {
    // The stop request is checked before each creation, so the services already made stay and only
    // the rest are left out.
    if (table.StopRequested()) {
      LogPrint(
          "\nPrestartServicesThread the manager is stopping; the remaining services are "
          "not created.");
      return;
    }
    if (logIndex) LogPrint("\n Create Service %d", static_cast<int>(i));
    auto service = std::make_unique<Service>(isJavaSubagent);
    // When pinit succeeds the pointer is released to the table. When it fails, the unique_ptr
    // deletes the half-made service at the end of the iteration.
    if (service->pinit(table, records[i])) service.release();  // the table owns it now
  }
}

}  // namespace

bool ReadServiceRecords(const std::string& binDirectory, std::vector<ServiceRecord>* records) {
  const std::string path = binDirectory + bag::kSvcmgrStore.fileName;
  LogPrint("\nprestart service:read file=%s", path.c_str());
  // The test shows that opening with these arguments creates a missing store, which then lists no
  // keys; such a read returns true with no records.
  BagFile store(path.c_str(), 0, bag::kSvcmgrStore.magic, bag::kSvcmgrStore.entriesPerBlock,
                kNoSizeLimit, true, true);
  LogPrint("\nThe file name is %s.", path.c_str());
  if (!store.IsOpen()) {
    LogPrint("File %s is not ok.", path.c_str());
    // Close is called even on a store that did not open, so every path out of this function closes
    // it.
    store.Close();
    return false;
  }
  LogPrint("\nLoad record from %s.", path.c_str());
  uint32_t keys[kMaxConfiguredServices];
  // ListKeys reports every key it found, not only those it stored. The test sees 61 with room for
  // 50, so the count is cut to the buffer before it is used as an index.
  const uint32_t found = store.ListKeys(keys, kMaxConfiguredServices, 0, kHighestKey);
  LogPrint("\nNumber of services is %d.", static_cast<int>(found));
  const uint32_t used = std::min<uint32_t>(found, kMaxConfiguredServices);
  for (uint32_t i = 0; i < used; ++i) {
    const uint32_t stored = store.GetLength(keys[i]);
    // The all-ones length is the value this code treats as an unreadable record; the record is
    // skipped rather than ending the read.
    if (stored == 0xFFFFFFFF) {
      LogPrint("\nprestart service: record %u cannot be read; skipped.", keys[i]);
      continue;
    }
    // The buffer is never smaller than a record. A stored record shorter than kSize leaves the
    // rest of the block zero, and a longer one is read whole.
    std::vector<uint8_t> block(std::max<size_t>(stored, ServiceRecord::kSize), 0);
    uint32_t length = static_cast<uint32_t>(block.size());
    if (!store.Read(keys[i], block.data(), &length)) {
      LogPrint("\nprestart service: record %u cannot be read; skipped.", keys[i]);
      continue;
    }
    records->push_back(
        ServiceRecord::FromBytes(block.data(), std::min<size_t>(length, block.size())));
  }
  store.Close();
  return true;
}

std::vector<ServiceRecord> LoadJavaSubagentRecords(const std::string& extensionsDirectory) {
  std::vector<ServiceRecord> records;
  const std::string pattern = extensionsDirectory + kSubagentPattern;
  LogPrint("\nServiceManagerNode::loadJavaSubagentProps().1.file_name=%s", pattern.c_str());
  std::vector<std::string> files;
  // A directory that cannot be listed (the test uses a missing one) gives no subagents, which is
  // not an error.
  if (!plat::ListFiles(extensionsDirectory.c_str(), kSubagentPattern, &files)) return records;
  for (const std::string& file : files) {
    LogPrint("\nServiceManagerNode::loadJavaSubagentProps().2.filename=%s",
             extensionsDirectory.c_str());
    const std::string path = extensionsDirectory + file;
    LogPrint("\nServiceManagerNode::loadJavaSubagentProps().3.fname=%s", path.c_str());
    // The "e" mode flag of glibc sets close-on-exec, so processes started later do not inherit the
    // stream.
    FILE* stream = std::fopen(path.c_str(), "re");
    if (!stream) {
      LogPrint("Error opening file '%s'\n", path.c_str());
      continue;
    }
    LogPrint("\nServiceManagerNode::loadJavaSubagentProps().open file=%s", path.c_str());
    Properties properties;
    properties.loadFile(stream);
    std::fclose(stream);
    // Numbers run from 0 up to the first key without a value. In a file with 0, 1 and 3, number 3
    // is never read.
    for (int number = 0;; ++number) {
      const std::u16string key = WideKey(number);
      const char16_t* wide = properties.lookup(key.c_str());
      if (!wide) break;
      std::string value = wideToLocal(wide);
      // The value is cut before it is parsed, so a name lying past character 255 is lost.
      if (value.size() > kMaxPropertyValue) value.resize(kMaxPropertyValue);
      LogPrint("\nServiceManagerNode::loadJavaSubagentProps().val=%s", value.c_str());
      ServiceRecord record;
      if (SubagentRecord(value, &record)) records.push_back(record);
    }
  }
  return records;
}

int PrestartServicesThread(ServiceManagerNode& node, const PrestartSources& sources) {
  LogPrint("\nPrestartServicesThread started");
  ServiceTable& table = node.Services();
  {
    // The table lock is held while both groups are created and is released before the postponed
    // commands run, so those commands see every service made.
    SemaphoreLock lock(table.Lock());
    char directory[4096];
    if (getcwd(directory, sizeof directory)) {
      LogPrint("\nPrestartServicesThread.Current working directory. %s", directory);
    } else {
      std::fprintf(stderr, "_getcwd error\n");
    }
    if (const char* path = std::getenv("PATH")) LogPrint("\nprestartService:PATH=: %s\n", path);

    const std::string bin = sources.binDirectory.empty() ? BinDirectory() : sources.binDirectory;
    std::vector<ServiceRecord> records;
    // A store that cannot be opened skips only the configured services; the subagents are still
    // created, with the subagent argument set to 1.
    if (ReadServiceRecords(bin, &records)) CreateServices(table, records, 0, true);

    const std::string extensions =
        sources.extensionsDirectory.empty() ? ExtensionsDirectory() : sources.extensionsDirectory;
    CreateServices(table, LoadJavaSubagentRecords(extensions), 1, false);
  }
  node.processPostponedCmds();
  LogPrint("\nPrestartServicesThread complete");
  return 0;
}
