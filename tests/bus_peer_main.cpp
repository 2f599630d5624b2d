// bus_peer: the other process of the bus tests, speaking to the bus library directly.
//   bus_peer burst NAME DEST COUNT   puts NAME on the bus, sends DEST COUNT numbered requests
//                                    of varying sizes, prints "sent N", waits for the quit
//   bus_peer stall NAME DEST COUNT BYTES
//                                    puts NAME on the bus, writes DEST COUNT requests of BYTES
//                                    each straight into its socket, prints "sent N" and stops
//                                    itself (SIGSTOP): a requester that never reads its replies
//   bus_peer send-as UID DEST [open] switches to UID, sends DEST one request, prints
//                                    "accepted" or "refused"; with "open" it first opens
//                                    the runtime directories and DEST's socket to everybody,
//                                    so that only the node's own check of its peer is left
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "platform/byte_order.h"
#include "platform/message_queue.h"
#include "qoripc/qoripc.h"

namespace {

int IgnoreDeliveries(void*, void* message, uint32_t) {
  FreeMessageBuffer(message);
  return 0;
}

uint8_t* NumberedRequest(const char* from, const char* to, uint32_t number) {
  Command command(number);
  command.SetReturnAddress(from);
  command.SetDestinationAddress(to);
  command.AddInputParm(&number, 4);
  // Every 97th message is larger than the receiver's staging buffer, so both of its read
  // paths take turns within one stream.
  std::vector<uint8_t> filler(number % 97 == 0 ? 200000 : number % 300,
                              static_cast<uint8_t>(number));
  command.AddInputParm(filler.data(), static_cast<uint32_t>(filler.size()));
  return command.BuildRequest();
}

int Burst(const char* name, const char* dest, uint32_t count) {
  if (!CreateSvcNode(name, nullptr, IgnoreDeliveries)) return 3;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* message = NumberedRequest(name, dest, i);
    if (!message || !EnqueueMessage(message)) {
      std::printf("failed at %u\n", i);
      return 4;
    }
  }
  std::printf("sent %u\n", count);
  std::fflush(stdout);
  plat::Message message;
  while (plat::GetMessage(&message) > 0) plat::DispatchMessage(message);
  DeleteSvcNode(name);
  return 0;
}

int Stall(const char* name, const char* dest, uint32_t count, uint32_t bytes) {
  if (!CreateSvcNode(name, nullptr, IgnoreDeliveries)) return 3;
  // Written on a connection of our own, so that every byte is in the node's socket before
  // we stop: the library's own sending would still be handing them over.
  const std::string path = std::string(std::getenv("QOR_RUNTIME_DIR")) + "/bus/" + dest + ".sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
  const std::vector<uint8_t> filler(bytes, 0x5a);
  for (uint32_t i = 0; i < count; ++i) {
    Command command(i);
    command.SetReturnAddress(name);
    command.SetDestinationAddress(dest);
    command.AddInputParm(filler.data(), bytes);
    uint8_t* message = command.BuildRequest();
    if (!message) return 4;
    const uint32_t total = plat::LoadLe32(message);
    for (uint32_t done = 0; done < total;) {
      const ssize_t n = write(fd, message + done, total - done);
      if (n <= 0) return 4;
      done += static_cast<uint32_t>(n);
    }
    FreeMessageBuffer(message);
  }
  std::printf("sent %u\n", count);
  std::fflush(stdout);
  raise(SIGSTOP);
  plat::Message message;
  while (plat::GetMessage(&message) > 0) plat::DispatchMessage(message);
  return 0;
}

int SendAs(uid_t uid, const char* dest, bool openFiles) {
  // The bus directory is found before the switch, as by a process that had it open.
  if (!SvcNodeExists(dest)) return 3;
  if (openFiles) {
    const std::string runtime = std::getenv("QOR_RUNTIME_DIR");
    if (chmod(runtime.c_str(), 0711) != 0 || chmod((runtime + "/bus").c_str(), 0711) != 0 ||
        chmod((runtime + "/bus/" + dest + ".sock").c_str(), 0777) != 0) {
      return 3;
    }
  }
  if (setgid(uid) != 0 || setuid(uid) != 0) return 3;
  uint8_t* message = NumberedRequest("intruder", dest, 1);
  if (!message) return 3;
  const bool accepted = EnqueueMessage(message) != 0;
  if (!accepted) FreeMessageBuffer(message);
  std::printf("%s\n", accepted ? "accepted" : "refused");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && !std::strcmp(argv[1], "burst")) {
    return Burst(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  }
  if (argc == 6 && !std::strcmp(argv[1], "stall")) {
    return Stall(argv[2], argv[3], static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                 static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)));
  }
  if ((argc == 4 || argc == 5) && !std::strcmp(argv[1], "send-as")) {
    return SendAs(static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10)), argv[3],
                  argc == 5 && !std::strcmp(argv[4], "open"));
  }
  std::fprintf(stderr,
               "usage: bus_peer burst NAME DEST COUNT | stall NAME DEST COUNT BYTES | send-as UID "
               "DEST [open]\n");
  return 2;
}
