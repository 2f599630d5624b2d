// The manager's service listing (256) in either mode as "harborctl list --extended" and
// "--json" print it: the services, the profile names, the version or system record and the
// class-check results.
#include "tools/harborctl_list.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "platform/byte_order.h"
#include "stores/service_record.h"
#include "text/str.h"
#include "tools/harborctl.h"
#include "tools/harborctl_parms.h"
#include "tools/harborctl_regs.h"

namespace {

// Sends the manager command 256, with extended options when asked, and turns each output parameter
// of the reply into part of a Listing. In normal mode, items of exactly ServiceRecord::kSize bytes
// are service records; every other item is read by the little-endian tag in its first two bytes.
// ReadItem fills the Listing one item at a time and keeps the indexes it cannot read. PrintJson or
// PrintText then prints the whole Listing, so every item is parsed before anything is printed.
// kRcNotAvailable is the return code for which the text mode prints only a message.
constexpr uint32_t kRcNotAvailable = 0xFFFF0001;
constexpr char kVersionRecordName[] = "$$VERSION$$";

// Collects everything one reply carries. Normal-mode records and extended-mode names both end up
// among the printed services. The version fields mean something only when haveVersion is set, by
// either a version record or a system record.
struct Listing {
  std::vector<ServiceRecord> records;  // normal mode
  std::vector<std::string> services;   // extended mode: names only
  // Profile kind is 0 for tag 0x07FF items and 1 for tag 0x08FF items.
  std::vector<std::pair<int, std::string>> profiles;
  bool haveVersion = false;
  uint32_t version = 0;
  uint32_t prodVersion = 0;
  bool dizEzeListed = false;
  std::string computer;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> checks;  // kind, result bytes
  // Indexes of output parameters that matched no tag or failed their checks; only the text output
  // reports them.
  std::vector<uint32_t> unknown;                                     // items not understood
};

// The text of a tagged item, from byte 2 to its NUL (or the item's end).
std::string TaggedText(const uint8_t* data, uint32_t length) {
  // ReadItem calls this only for items of at least 2 bytes, so length - 2 cannot wrap; a text
  // without a NUL runs to the item's end.
  const uint8_t* text = data + 2;
  const void* nul = std::memchr(text, 0, length - 2);
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - text) : length - 2;
  return std::string(reinterpret_cast<const char*>(text), n);
}

bool ReadSystemRecord(const uint8_t* data, uint32_t length, Listing* out) {
  // The layout checked here is a 32-bit version at byte 2, a 32-bit word at byte 6, a
  // NUL-terminated name from byte 10, then 8 more bytes whose first 4 are the product version.
  // With the name "HOST" (m = 4), the length must be exactly 23 and the product version sits at
  // bytes 15..18.
  if (length < 19) return false;
  const void* nul = std::memchr(data + 10, 0, length - 10);
  if (!nul) return false;
  const size_t m = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (data + 10));
  if (length != 19 + m) return false;
  out->haveVersion = true;
  out->version = plat::LoadLe32(data + 2);
  // Only a word equal to 2 counts as listed.
  out->dizEzeListed = plat::LoadLe32(data + 6) == 2;
  // The name is decoded to the local code page before it is stored; a null result leaves computer
  // empty.
  UnicodeStr name(std::string(reinterpret_cast<const char*>(data + 10), m).c_str(), 1);
  name.decodeToLocal();
  out->computer = name.text() ? name.text() : "";
  out->prodVersion = plat::LoadLe32(data + 11 + m);
  return true;
}

void ReadItem(uint32_t index, const uint8_t* data, uint32_t length, bool extended, Listing* out) {
  // Outside extended mode, an item of exactly the record size is taken as a record whatever its
  // first bytes; items of other sizes still go through the tags below.
  if (!extended && length == ServiceRecord::kSize) {
    ServiceRecord record = ServiceRecord::FromBytes(data, length);
    // The record with this reserved name holds the version and is not listed as a service; its
    // product version is set equal to its version.
    if (record.name() == kVersionRecordName) {
      out->haveVersion = true;
      out->version = plat::LoadLe32(data + 177);
      out->prodVersion = out->version;
      out->dizEzeListed = plat::LoadLe32(data + 181) == 2;
    } else {
      out->records.push_back(record);
    }
    return;
  }
  // An item shorter than 2 bytes gets tag 0 and lands in unknown, which also keeps TaggedText from
  // reading past the item.
  const uint16_t tag = length >= 2 ? plat::LoadLe16(data) : 0;
  switch (tag) {
    case 0x01FF:
      out->services.push_back(TaggedText(data, length));
      return;
    case 0x07FF:
    case 0x08FF:
      out->profiles.emplace_back(tag == 0x07FF ? 0 : 1, TaggedText(data, length));
      return;
    case 0x02FF:
      // A system record that fails its length checks falls through to unknown instead of being
      // half-read.
      if (ReadSystemRecord(data, length, out)) return;
      break;
    case 0x03FF:
      out->checks.emplace_back("CIM", std::vector<uint8_t>(data + 2, data + length));
      return;
    case 0x05FF:  // its last byte is padding
      // A 2-byte item has no result bytes left once the padding is dropped, so it is counted as
      // unknown.
      if (length >= 3) {
        out->checks.emplace_back("DMI", std::vector<uint8_t>(data + 2, data + length - 1));
        return;
      }
      break;
    default:
      break;
  }
  out->unknown.push_back(index);
}

// Joins the decimal values of the bytes, so {1, 0, 2} with ", " gives "1, 0, 2".
std::string Results(const std::vector<uint8_t>& bytes, const char* separator) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    out += std::to_string(bytes[i]);
  }
  return out;
}

void PrintJson(const Listing& l, uint32_t rc) {
  std::printf("{\"returnCode\": %" PRIu32 ", \"services\": [", rc);
  // One flag spans both service loops, so a comma goes before every entry but the first, whichever
  // vector it comes from.
  bool first = true;
  for (const ServiceRecord& r : l.records) {
    std::printf("%s\n  {\"name\": %s, \"flags\": %s, \"program\": %s, \"arguments\": %s}",
                first ? "" : ",", JsonString(r.name()).c_str(),
                JsonString(FormatServiceFlags(r.flags())).c_str(),
                JsonString(r.gathererName()).c_str(), JsonString(r.arguments()).c_str());
    first = false;
  }
  for (const std::string& name : l.services) {
    std::printf("%s\n  {\"name\": %s}", first ? "" : ",", JsonString(name).c_str());
    first = false;
  }
  std::printf("],\n \"profiles\": [");
  for (size_t i = 0; i < l.profiles.size(); ++i) {
    std::printf("%s{\"kind\": %d, \"name\": %s}", i ? ", " : "", l.profiles[i].first,
                JsonString(l.profiles[i].second).c_str());
  }
  std::printf("]");
  if (l.haveVersion) {
    std::printf(",\n \"version\": %" PRIu32 ", \"prodVersion\": %" PRIu32 ", \"dizEzeListed\": %s",
                l.version, l.prodVersion, l.dizEzeListed ? "true" : "false");
  }
  // The computer name appears when extended names were listed or a system record gave a name; the
  // text output prints it only in the first case.
  if (!l.services.empty() || !l.computer.empty()) {
    std::printf(", \"computer\": %s", JsonString(l.computer).c_str());
  }
  std::printf(",\n \"classChecks\": [");
  for (size_t i = 0; i < l.checks.size(); ++i) {
    std::printf("%s{\"kind\": \"%s\", \"results\": [%s]}", i ? ", " : "", l.checks[i].first.c_str(),
                Results(l.checks[i].second, ", ").c_str());
  }
  std::printf("]}\n");
}

void PrintText(const Listing& l) {
  if (!l.records.empty()) {
    std::printf("%-30s  %-24s  %s\n", "SERVICE", "FLAGS", "PROGRAM AND ARGUMENTS");
    for (const ServiceRecord& r : l.records) {
      std::printf("%-30s  %-24s  %s %s\n", r.name().c_str(), FormatServiceFlags(r.flags()).c_str(),
                  r.gathererName().c_str(), r.arguments().c_str());
    }
  }
  for (const std::string& name : l.services) std::printf("service %s\n", name.c_str());
  for (const auto& [kind, name] : l.profiles)
    std::printf("profile %s (kind %d)\n", name.c_str(), kind);
  if (l.haveVersion) {
    std::printf("version %" PRIu32 ", product version %" PRIu32 ", DizEze listed: %s\n", l.version,
                l.prodVersion, l.dizEzeListed ? "yes" : "no");
  }
  if (!l.services.empty()) std::printf("computer %s\n", l.computer.c_str());
  for (const auto& [kind, results] : l.checks) {
    std::printf("%s class check: %s\n", kind.c_str(), Results(results, " ").c_str());
  }
  for (uint32_t index : l.unknown) std::printf("item %u not understood\n", index);
}

}  // namespace

int PrintListing(bool extended, bool json) {
  // Normal mode sends 256 with no input; extended mode adds an empty parameter followed by 8
  // option bytes whose first byte is 1.
  Command command(256);
  if (extended) {
    const uint8_t options[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    command.AddInputParm(nullptr, 0);
    command.AddInputParm(options, sizeof options);
  }
  const int sent = AskManager(command);
  // A failed exchange returns AskManager's exit code before anything is printed to stdout.
  if (sent != kExitOk) return sent;
  Listing listing;
  for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
    ReadItem(i, static_cast<const uint8_t*>(command.OutputParm(i)), command.OutputParmLength(i),
             extended, &listing);
  }
  // JSON is printed whatever the return code, with that code included; the text mode shows the
  // listing only when the code is not kRcNotAvailable.
  if (json) {
    PrintJson(listing, command.ReturnCode());
  } else if (command.ReturnCode() == kRcNotAvailable) {
    std::printf("no services available\n");
  } else {
    PrintText(listing);
  }
  // The exit status depends only on the manager's return code: 0 gives kExitOk and anything else
  // kExitFailed, even after a listing was printed.
  return command.ReturnCode() == 0 ? kExitOk : kExitFailed;
}
