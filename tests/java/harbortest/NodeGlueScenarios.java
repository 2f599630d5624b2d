// Scenarios of the bus bridge in a real virtual machine, one per run: the name is the first
// argument. Each prints PASS at its end; the first failed check prints FAIL and exits with 1.
package harbortest;

import com.mendra.qor.libs.ServiceNodeException;
import com.mendra.qor.libs.ServiceNodeLocalImplFactory;
import com.mendra.qor.libs.ServiceNodeLocalJniImpl;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;

public final class NodeGlueScenarios {
  static final String RECEIVE_THREAD = "JNI <nodeglue>";

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "echo" -> echo();
      case "lifecycle" -> lifecycle();
      case "throwing" -> throwing();
      case "closeInside" -> closeInside();
      case "missingMethod" -> missingMethod();
      case "sendErrors" -> sendErrors();
      case "uniqueNames" -> uniqueNames();
      case "localNode" -> localNode();
      case "localNodeDefaults" -> localNodeDefaults();
      case "unbound" -> unbound();
      case "stress" -> stress();
      case "exitWithNodeOpen" -> exitWithNodeOpen();
      default -> Check.fail("no scenario " + args[0]);
    }
    System.out.println("PASS");
  }

  static Node open(String name, Node.Handler handler) {
    Node node = new Node(name, handler);
    Check.that(node.open(), "open " + name);
    return node;
  }

  static boolean receiveThreadAttached() {
    return Thread.getAllStackTraces().keySet().stream()
        .anyMatch(t -> t.getName().equals(RECEIVE_THREAD));
  }

  static void expectReceiveThreadGone(Thread receiveThread, String what) {
    Check.that(receiveThread != null, what + ": a message was received");
    Check.that(!receiveThread.isAlive(), what + ": the receive thread has ended");
    Check.that(!receiveThreadAttached(), what + ": no receive thread is attached");
  }

  // harborctl's command reaches the callback, and the reply goes back through the send, once
  // from inside the callback and once from a Java thread of the program.
  static void echo() throws Exception {
    Node j1 = open("J1", Node.ECHO);
    Check.that(ServiceNodeLocalImplFactory.nativeConnectionActive("J1"), "J1 is on the bus");
    Harborctl.expectEcho(Harborctl.sendText("J1", 300, "hi", 10000).finish(), "hi", "J1");
    Check.equal(RECEIVE_THREAD, j1.receiveThread.getName(), "receiving thread");
    Check.that(j1.receiveThread.isDaemon(), "the receive thread is a daemon thread");

    BlockingQueue<BusMessage> inbox = new LinkedBlockingQueue<>();
    Node j2 = open("J2", (node, request) -> inbox.add(request));
    Harborctl asking = Harborctl.sendText("J2", 301, "from main", 10000);
    BusMessage request = inbox.poll(20, TimeUnit.SECONDS);
    Check.that(request != null, "J2 got the request");
    Check.equal(301, request.code, "command code");
    Check.equal("from main", request.text(0), "parameter");
    Check.equal("J2", request.destinationAddress, "destination");
    Check.that(j2.send(request.reply(0).addParm(request.parms.get(0))), "reply sent");
    Harborctl.expectEcho(asking.finish(), "from main", "J2");

    Check.that(j1.close(), "close J1");
    Check.that(j2.close(), "close J2");
  }

  // Two opens and one close keep receiving; the last close ends the receive thread; the next
  // open starts a new one. Handles that are not open are refused.
  static void lifecycle() throws Exception {
    Node a = open("A", Node.ECHO);
    Node b = open("B", Node.ECHO);
    Check.that(a.close(), "close A");
    Check.that(!ServiceNodeLocalImplFactory.nativeConnectionActive("A"), "A left the bus");
    Harborctl.expectEcho(Harborctl.sendText("B", 300, "still", 10000).finish(), "still", "B");
    Thread first = b.receiveThread;
    Check.that(first.isAlive(), "receive thread runs while B is open");
    Check.that(!a.close(), "a second close of A");
    Check.that(!a.CloseServiceNode(0), "close of handle 0");
    Check.that(!a.CloseServiceNode(0x12345678L), "close of a handle never opened");

    Check.that(b.close(), "close B");
    expectReceiveThreadGone(first, "after the last close");

    Node c = open("C", Node.ECHO);
    Harborctl.expectEcho(Harborctl.sendText("C", 300, "again", 10000).finish(), "again", "C");
    Check.that(c.receiveThread != first && c.receiveThread.isAlive(), "a new receive thread");
    Check.that(c.close(), "close C");
    expectReceiveThreadGone(c.receiveThread, "after closing C");

    // The last close returns only once the thread has ended: checked at once, many times.
    for (int round = 0; round < 100; round++) {
      CountDownLatch got = new CountDownLatch(1);
      Node d = open("D", (node, request) -> got.countDown());
      Check.that(d.send(BusMessage.request("D", "D", 300, round)), "send to D");
      Check.that(got.await(20, TimeUnit.SECONDS), "D got its message");
      Check.that(d.close(), "close D");
      Check.that(!d.receiveThread.isAlive(), "thread ended when the close returned, round " + round);
    }
  }

  // A callback that throws loses its message; the next one is delivered.
  static void throwing() throws Exception {
    Node t =
        open(
            "T",
            (node, request) -> {
              if (node.received.get() == 1) {
                throw new IllegalStateException("first message refused on purpose");
              }
              Node.ECHO.handle(node, request);
            });
    Harborctl.Result first = Harborctl.sendText("T", 300, "one", 1500).finish();
    Check.that(first.exitCode != 0 && first.output.contains("no reply"), "no reply: " + first);
    Harborctl.expectEcho(Harborctl.sendText("T", 300, "two", 10000).finish(), "two", "T");
    Check.equal(2, t.received.get(), "messages received");
    Check.that(t.close(), "close T");
  }

  // A close from inside the callback returns at once; the node goes after the callback. An
  // open from inside the callback works as well.
  static void closeInside() throws Exception {
    AtomicLong closeNanos = new AtomicLong(-1);
    AtomicBoolean closed = new AtomicBoolean();
    Node x =
        open(
            "X",
            (node, request) -> {
              Node.ECHO.handle(node, request);
              // Opening and closing another node from inside works the same.
              Node y = new Node("Y", Node.ECHO);
              Check.that(y.open(), "open Y inside the callback");
              Check.that(ServiceNodeLocalImplFactory.nativeConnectionActive("Y"), "Y is there");
              Check.that(y.close(), "close Y inside the callback");
              long start = System.nanoTime();
              closed.set(node.close());
              closeNanos.set(System.nanoTime() - start);
              Check.that(!node.close(), "a second close inside the callback");
            });
    Harborctl.expectEcho(Harborctl.sendText("X", 300, "bye", 10000).finish(), "bye", "X");
    Check.that(Check.eventually(() -> closeNanos.get() >= 0, 10000), "the callback closed X");
    Check.that(closed.get(), "close inside the callback returned true");
    Check.that(closeNanos.get() < 2_000_000_000L, "and returned without waiting");
    Check.that(
        Check.eventually(() -> !ServiceNodeLocalImplFactory.nativeConnectionActive("X"), 10000),
        "X left the bus");
    Check.that(!ServiceNodeLocalImplFactory.nativeConnectionActive("Y"), "Y left the bus");
    Check.that(Check.eventually(() -> !x.receiveThread.isAlive(), 10000), "thread ended");
    Check.that(!x.close(), "close after the close inside");
  }

  // A node object without the callback method: its messages are dropped, nothing is left
  // pending, and the receive thread serves other nodes on.
  static void missingMethod() throws Exception {
    ServiceNodeLocalJniImpl bare = new ServiceNodeLocalJniImpl();
    long handle = bare.OpenServiceNode("M");
    Check.that(handle != 0, "open M");
    Harborctl.Result dropped = Harborctl.sendText("M", 300, "lost", 1000).finish();
    Check.that(dropped.exitCode != 0 && dropped.output.contains("no reply"), "M: " + dropped);
    Node ok = open("OK", Node.ECHO);
    Harborctl.expectEcho(Harborctl.sendText("OK", 300, "fine", 10000).finish(), "fine", "OK");
    Check.that(bare.CloseServiceNode(handle), "close M");
    Check.that(ok.close(), "close OK");
  }

  static void expectRefused(
      Node node, long handle, byte[] data, int offset, int length, String text, boolean prefix) {
    byte[] before = data == null ? null : data.clone();
    try {
      node.SendBufferServiceNode(handle, data, offset, length);
      Check.fail("no exception for: " + text);
    } catch (ServiceNodeException e) {
      boolean matches = prefix ? e.getMessage().startsWith(text) : e.getMessage().equals(text);
      Check.that(matches, "expected <" + text + "> but was <" + e.getMessage() + ">");
    }
    if (data != null) Check.equal(before, data, "the array is unchanged");
  }

  // Each bad send throws the bridge's exception with its text; a good one from the middle of
  // an array arrives byte for byte.
  static void sendErrors() throws Exception {
    BlockingQueue<byte[]> inbox = new LinkedBlockingQueue<>();
    Node s = new Node("S1", (node, request) -> inbox.add(request.toBytes()));
    Check.that(s.open(), "open S1");
    long h = s.handle;
    byte[] absent = BusMessage.request("S1", "Nobody", 300, 7).addText("x").toBytes();
    int n = absent.length;
    byte[] wrongTotal = absent.clone();
    ByteBuffer.wrap(wrongTotal).order(ByteOrder.LITTLE_ENDIAN).putInt(0, n + 1);
    byte[] noDestination = BusMessage.request("S1", "", 300, 8).toBytes();

    expectRefused(s, 0, null, 0, 0, "Handle is NULL", false);
    expectRefused(s, 0, absent, 0, n, "Handle is NULL", false);
    expectRefused(s, h, null, 0, 0, "Data buffer is NULL", false);
    String range = "Send range outside the data buffer; ";
    expectRefused(s, h, absent, n + 1, 0, range + "offset = " + (n + 1) + ", length = 0, buffer length = " + n, false);
    expectRefused(s, h, absent, 0, n + 1, range + "offset = 0, length = " + (n + 1) + ", buffer length = " + n, false);
    expectRefused(s, h, absent, -1, 10, range + "offset = -1, length = 10, buffer length = " + n, false);
    expectRefused(s, h, absent, 4, Integer.MAX_VALUE, range, true);
    expectRefused(s, h, absent, 0, 10, "Message shorter than its header; length = 10", false);
    expectRefused(
        s, h, wrongTotal, 0, n,
        "Message total length does not fit the data; total length = " + (n + 1) + ", length = " + n,
        false);
    expectRefused(
        s, h, absent, 0, n,
        "Enqueue failed; command = 300, step = 0, destination address = \"Nobody\", return"
            + " address = \"S1\", rc = ",
        true);
    expectRefused(
        s, h, noDestination, 0, noDestination.length,
        "Enqueue failed; command = 300, step = 0, destination address = \"\", return address ="
            + " \"S1\"",
        true);

    byte[] toSelf = BusMessage.request("S1", "S1", 302, 9).addText("self").toBytes();
    byte[] padded = new byte[toSelf.length + 12];
    Arrays.fill(padded, (byte) 0x5A);
    System.arraycopy(toSelf, 0, padded, 7, toSelf.length);
    Check.that(s.SendBufferServiceNode(h, padded, 7, toSelf.length), "send from offset 7");
    byte[] got = inbox.poll(20, TimeUnit.SECONDS);
    Check.equal(toSelf, got, "the message as it arrived");
    Check.that(s.close(), "close S1");
  }

  static String namePrefix() {
    return String.format("%08X.", ProcessHandle.current().pid());
  }

  // Invented names: process id and counter; a name in use is skipped.
  static void uniqueNames() throws Exception {
    Node namer = new Node("unused", Node.ECHO);
    String prefix = namePrefix();
    Check.equal(prefix + "001", namer.GetUniqueName(), "first name");
    Node blocker = open(prefix + "002", Node.ECHO);
    Check.equal(prefix + "003", namer.GetUniqueName(), "a name in use is skipped");
    Check.that(blocker.close(), "close the blocker");
    Check.equal(prefix + "004", namer.GetUniqueName(), "the counter goes on");
  }

  // What the first non-loopback interface (in name order) says, as the bus reads it.
  static byte[] macFromSys() throws Exception {
    List<String> names = new ArrayList<>();
    try (Stream<Path> s = Files.list(Path.of("/sys/class/net"))) {
      s.map(p -> p.getFileName().toString()).filter(n -> !n.equals("lo")).sorted().forEach(names::add);
    }
    for (String name : names) {
      Path address = Path.of("/sys/class/net", name, "address");
      if (!Files.isReadable(address)) continue;
      String text = Files.readString(address).trim();
      String[] parts = text.split(":");
      if (parts.length != 6) continue;
      byte[] mac = new byte[6];
      boolean nonZero = false;
      for (int i = 0; i < 6; i++) {
        mac[i] = (byte) Integer.parseInt(parts[i], 16);
        nonZero |= mac[i] != 0;
      }
      if (nonZero) return mac;
    }
    return new byte[6];
  }

  static byte[] machineId() throws Exception {
    byte[] id = new byte[8];
    Path path = Path.of("/etc/machine-id");
    if (!Files.isReadable(path)) return id;
    String text = Files.readString(path).trim();
    if (text.length() < 16) return id;
    for (int i = 0; i < 8; i++) id[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
    return id;
  }

  // The local node's properties through the real bus library.
  static void localNode() throws Exception {
    ServiceNodeLocalImplFactory.nativeSetGlobalTimeout(2500);
    Check.equal(2000, ServiceNodeLocalImplFactory.nativeGetGlobalTimeout("Anyone", 7), "2500 ms");
    ServiceNodeLocalImplFactory.nativeSetGlobalTimeout(999);
    Check.equal(7, ServiceNodeLocalImplFactory.nativeGetGlobalTimeout("Anyone", 7), "999 ms");
    Check.equal(15000, ServiceNodeLocalImplFactory.nativeGetGlobalTimeout(null, 7), "null name");

    String host = Files.readString(Path.of("/proc/sys/kernel/hostname")).trim();
    Check.equal(host, ServiceNodeLocalImplFactory.nativeLocalSystemName(), "system name");
    ServiceNodeLocalImplFactory.nativeSetLocalSystemName("alpha-node");
    ServiceNodeLocalImplFactory.nativeSetLocalSystemName(null);
    Check.equal("alpha-node", ServiceNodeLocalImplFactory.nativeLocalSystemName(), "set name");

    Check.equal(macFromSys(), ServiceNodeLocalImplFactory.nativeLocalMACAddress(), "MAC");

    Check.equal(machineId(), ServiceNodeLocalImplFactory.nativeLocalUniqueID(), "unique id");
    byte[] eight = {1, 2, 3, 4, 5, 6, 7, 8};
    ServiceNodeLocalImplFactory.nativeSetLocalUniqueID(eight);
    Check.equal(eight, ServiceNodeLocalImplFactory.nativeLocalUniqueID(), "set unique id");
    ServiceNodeLocalImplFactory.nativeSetLocalUniqueID(null);
    Check.equal(eight, ServiceNodeLocalImplFactory.nativeLocalUniqueID(), "null id: unchanged");
    ServiceNodeLocalImplFactory.nativeSetLocalUniqueID(new byte[] {9, 8, 7});
    Check.equal(
        new byte[] {9, 8, 7, 0, 0, 0, 0, 0},
        ServiceNodeLocalImplFactory.nativeLocalUniqueID(),
        "a short id, the rest zero");
    ServiceNodeLocalImplFactory.nativeSetLocalUniqueID(new byte[] {1, 1, 1, 1, 1, 1, 1, 1, 2, 2});
    Check.equal(
        new byte[] {1, 1, 1, 1, 1, 1, 1, 1},
        ServiceNodeLocalImplFactory.nativeLocalUniqueID(),
        "a long id, its first eight bytes");

    Check.equal(1, ServiceNodeLocalImplFactory.nativeSetFeatureFlags(0x5A), "set flags");
    Check.equal(0x5A, ServiceNodeLocalImplFactory.nativeGetFeatureFlags(), "flags");

    Check.that(!ServiceNodeLocalImplFactory.nativeConnectionActive(null), "null name");
    Check.that(!ServiceNodeLocalImplFactory.nativeConnectionActive("Nobody"), "absent node");
    Node f = open("F", Node.ECHO);
    Check.that(ServiceNodeLocalImplFactory.nativeConnectionActive("F"), "open node");
    Check.that(f.close(), "close F");
  }

  // A bus library with only the required entries: every query gives its default.
  static void localNodeDefaults() throws Exception {
    Check.equal(15000, ServiceNodeLocalImplFactory.nativeGetGlobalTimeout("Anyone", 7), "timeout");
    ServiceNodeLocalImplFactory.nativeSetGlobalTimeout(2500);
    Check.equal(15000, ServiceNodeLocalImplFactory.nativeGetGlobalTimeout("Anyone", 7), "still");
    Check.equal("", ServiceNodeLocalImplFactory.nativeLocalSystemName(), "system name");
    Check.equal(new byte[6], ServiceNodeLocalImplFactory.nativeLocalMACAddress(), "MAC");
    ServiceNodeLocalImplFactory.nativeSetLocalUniqueID(new byte[] {1, 2, 3, 4, 5, 6, 7, 8});
    Check.equal(new byte[8], ServiceNodeLocalImplFactory.nativeLocalUniqueID(), "unique id");
    Check.equal(0, ServiceNodeLocalImplFactory.nativeSetFeatureFlags(5), "set flags");
    Check.equal(0, ServiceNodeLocalImplFactory.nativeGetFeatureFlags(), "flags");
    Check.that(ServiceNodeLocalImplFactory.nativeConnectionActive("present"), "present");
    Check.that(!ServiceNodeLocalImplFactory.nativeConnectionActive("absent"), "absent");
    Check.equal(namePrefix() + "001", new Node("n", Node.ECHO).GetUniqueName(), "unique name");
  }

  // No bus library at all.
  static void unbound() throws Exception {
    Node n = new Node("N", Node.ECHO);
    Check.equal(null, n.GetUniqueName(), "unique name");
    Check.that(!n.open(), "open");
    byte[] message = BusMessage.request("N", "Other", 300, 1).toBytes();
    expectRefused(n, 1, message, 0, message.length, "DLL entry points not loaded", false);
    Check.that(!ServiceNodeLocalImplFactory.nativeConnectionActive("N"), "connection");
    Check.equal(15000, ServiceNodeLocalImplFactory.nativeGetGlobalTimeout("N", 7), "timeout");
    Check.equal("", ServiceNodeLocalImplFactory.nativeLocalSystemName(), "system name");
    Check.equal(new byte[6], ServiceNodeLocalImplFactory.nativeLocalMACAddress(), "MAC");
    Check.equal(new byte[8], ServiceNodeLocalImplFactory.nativeLocalUniqueID(), "unique id");
    Check.equal(0, ServiceNodeLocalImplFactory.nativeGetFeatureFlags(), "flags");
  }

  // The program ends while a node is open and a message is on its way to it: the virtual
  // machine exits cleanly (the scenario runner checks the exit code).
  static void exitWithNodeOpen() throws Exception {
    Node last = open("Last", Node.ECHO);
    Harborctl.expectEcho(Harborctl.sendText("Last", 300, "x", 10000).finish(), "x", "Last");
    Check.that(last.send(BusMessage.request("Last", "Last", 300, 1)), "a message to itself");
  }

  // Threads open nodes, send each a message and close them, half from inside the callback,
  // all at once: every message arrives, every close counts once, the thread ends at the end.
  static void stress() throws Exception {
    final int threads = 4;
    final int rounds = 40;
    List<Thread> workers = new ArrayList<>();
    List<Throwable> failures = new java.util.concurrent.CopyOnWriteArrayList<>();
    List<Thread> receivers = new java.util.concurrent.CopyOnWriteArrayList<>();
    for (int t = 0; t < threads; t++) {
      final int id = t;
      Thread worker =
          new Thread(
              () -> {
                try {
                  for (int r = 0; r < rounds; r++) {
                    String name = "W" + id + "-" + r;
                    boolean closeInside = r % 2 == 0;
                    CountDownLatch got = new CountDownLatch(1);
                    AtomicBoolean insideResult = new AtomicBoolean();
                    Node node =
                        new Node(
                            name,
                            (self, request) -> {
                              if (closeInside) insideResult.set(self.close());
                              got.countDown();
                            });
                    if (!node.open()) throw new AssertionError("open " + name);
                    receivers.add(Thread.currentThread());
                    if (!node.send(BusMessage.request(name, name, 400 + r, r))) {
                      throw new AssertionError("send " + name);
                    }
                    if (!got.await(20, TimeUnit.SECONDS)) throw new AssertionError("lost " + name);
                    if (closeInside && !insideResult.get()) {
                      throw new AssertionError("close inside " + name);
                    }
                    if (node.close() == closeInside) {
                      throw new AssertionError("outside close of " + name + " gave " + !closeInside);
                    }
                    if (node.receiveThread.getName().equals(RECEIVE_THREAD) == false) {
                      throw new AssertionError("received on " + node.receiveThread.getName());
                    }
                  }
                } catch (Throwable e) {
                  failures.add(e);
                }
              });
      workers.add(worker);
      worker.start();
    }
    for (Thread w : workers) w.join();
    Check.that(failures.isEmpty(), "worker failures: " + failures);
    Check.that(Check.eventually(() -> !receiveThreadAttached(), 10000), "the thread ended");
  }
}
