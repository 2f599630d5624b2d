// Scenarios of the launcher in a real virtual machine: arguments are the scenario, the second
// bundle path and the bundle path ("-" for a null string). Prints HARBORD_PID <pid> for a
// started manager and PASS at the end.
package harbortest;

import com.mendra.qor.libs.ServiceNodeLocalImplFactory;
import com.ostrel.kedra.client.ipc.KEDRAIPCTransport;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Optional;
import java.util.concurrent.TimeUnit;

public final class LauncherScenarios {
  public static void main(String[] args) throws Exception {
    String secondBundle = args[1].equals("-") ? null : args[1];
    String bundle = args[2].equals("-") ? null : args[2];
    KEDRAIPCTransport transport = new KEDRAIPCTransport();
    switch (args[0]) {
      case "starts" -> starts(transport, secondBundle, bundle, args[3]);
      case "startsNothing" -> startsNothing(transport, secondBundle, bundle);
      case "startsTwice" -> startsTwice(transport, secondBundle, bundle);
      case "agentLoop" -> agentLoop(transport, secondBundle, bundle);
      default -> Check.fail("no scenario " + args[0]);
    }
    System.out.println("PASS");
  }

  static Optional<ProcessHandle> harbordChild() {
    return ProcessHandle.current()
        .children()
        .filter(p -> p.info().command().map(c -> c.endsWith("/harbord")).orElse(false))
        .findFirst();
  }

  // Alive and not a zombie: a child that ended stays until it is reaped.
  static boolean running(long pid) {
    try {
      String stat = Files.readString(Path.of("/proc/" + pid + "/stat"));
      return stat.charAt(stat.lastIndexOf(')') + 2) != 'Z';
    } catch (Exception e) {
      return false;
    }
  }

  static String environmentValue(long pid, String name) throws Exception {
    byte[] environ = Files.readAllBytes(Path.of("/proc/" + pid + "/environ"));
    for (String entry : new String(environ, StandardCharsets.UTF_8).split("\0")) {
      if (entry.startsWith(name + "=")) return entry.substring(name.length() + 1);
    }
    return null;
  }

  // The manager starts from the expected program with PATH led by pathPrefix, and the close
  // makes it end.
  static void starts(KEDRAIPCTransport transport, String secondBundle, String bundle,
      String pathPrefix) throws Exception {
    Check.that(transport.loadSubagents(secondBundle, bundle), "loadSubagents is true");
    Check.that(Check.eventually(() -> harbordChild().isPresent(), 10000), "harbord started");
    ProcessHandle harbord = harbordChild().get();
    System.out.println("HARBORD_PID " + harbord.pid());
    // The agent sees the manager's node come up through its own bridge.
    Check.that(
        Check.eventually(() -> ServiceNodeLocalImplFactory.nativeConnectionActive("SvcMgr"), 20000),
        "SvcMgr is on the bus");
    String path = environmentValue(harbord.pid(), "PATH");
    Check.that(path != null && path.startsWith(pathPrefix),
        "harbord's PATH begins with " + pathPrefix + ": " + path);
    // Standard output of the manager's program for the C++ side.
    System.out.println("HARBORD_PROGRAM " + harbord.info().command().orElse(""));
    System.out.flush();

    Check.that(transport.closeSvcMgr(), "closeSvcMgr is true");
    Check.that(harbord.onExit().get(20, TimeUnit.SECONDS) != null, "harbord ended");
    Check.that(!ServiceNodeLocalImplFactory.nativeConnectionActive("SvcMgr"), "SvcMgr is gone");
    Check.that(transport.closeSvcMgr(), "a second closeSvcMgr is true");
  }

  // A second start while the first manager runs: the start logs that SvcMgr is active, the
  // second harbord leaves at once, and the first is out of the launcher's reach (its ids were
  // overwritten), so the scenario stops it itself.
  static void startsTwice(KEDRAIPCTransport transport, String secondBundle, String bundle)
      throws Exception {
    Check.that(transport.loadSubagents(secondBundle, bundle), "first loadSubagents");
    Check.that(Check.eventually(() -> harbordChild().isPresent(), 10000), "harbord started");
    ProcessHandle first = harbordChild().get();
    Check.that(
        Check.eventually(() -> ServiceNodeLocalImplFactory.nativeConnectionActive("SvcMgr"), 20000),
        "SvcMgr is on the bus");
    Check.that(transport.loadSubagents(secondBundle, bundle), "second loadSubagents");
    Check.that(
        Check.eventually(
            () -> ProcessHandle.current().children().filter(p -> running(p.pid())).count() == 1,
            10000),
        "the second harbord left");
    Check.that(transport.closeSvcMgr(), "closeSvcMgr is true");
    Thread.sleep(300);
    Check.that(first.isAlive(), "the first harbord is out of reach and still runs");
    Check.that(ServiceNodeLocalImplFactory.nativeConnectionActive("SvcMgr"), "SvcMgr stays");
    System.out.println("FIRST_HARBORD_PID " + first.pid());
    first.destroy();
    Check.that(first.onExit().get(20, TimeUnit.SECONDS) != null, "the first harbord ended");
  }

  // The whole agent: this program is "QORAgent" on the bus (answering 257 and 258 with 0)
  // before it launches the manager, which adopts it; a subagent started through the manager
  // reaches it, and the manager's stop leaves the agent running.
  static void agentLoop(KEDRAIPCTransport transport, String secondBundle, String bundle)
      throws Exception {
    java.util.concurrent.BlockingQueue<String> commands =
        new java.util.concurrent.LinkedBlockingQueue<>();
    Node agent =
        new Node(
            "QORAgent",
            (node, request) -> {
              commands.add(request.code + " " + (request.parms.isEmpty() ? "" : request.text(0)));
              if (request.code == 257 || request.code == 258) node.send(request.reply(0));
            });
    Check.that(agent.open(), "open QORAgent");
    Check.that(transport.loadSubagents(secondBundle, bundle), "loadSubagents");
    Check.that(
        Check.eventually(() -> ServiceNodeLocalImplFactory.nativeConnectionActive("SvcMgr"), 20000),
        "SvcMgr is on the bus");
    ProcessHandle harbord = harbordChild().get();

    Harborctl.Result start = Harborctl.run("start", "SubA");
    Check.that(start.exitCode == 0, "harborctl start SubA: " + start);
    Check.equal("257 SubA", commands.poll(20, TimeUnit.SECONDS), "what the agent got");

    Check.that(transport.closeSvcMgr(), "closeSvcMgr");
    Check.that(harbord.onExit().get(30, TimeUnit.SECONDS) != null, "harbord ended");
    // At its end the manager shuts down what it started as processes; the adopted agent gets
    // no stop (514) and keeps running.
    Thread.sleep(300);
    Check.equal(null, commands.poll(), "nothing more reached the agent");
    Check.that(
        ServiceNodeLocalImplFactory.nativeConnectionActive("QORAgent"), "the agent keeps running");
    Harborctl.Result asked = Harborctl.sendText("QORAgent", 257, "SubB", 10000).finish();
    Check.that(asked.exitCode == 0 && asked.output.contains("return code: 0"), "agent: " + asked);
    Check.that(agent.close(), "close QORAgent");
  }

  // Nothing to start: no child, and both calls still true.
  static void startsNothing(KEDRAIPCTransport transport, String secondBundle, String bundle)
      throws Exception {
    Check.that(transport.loadSubagents(secondBundle, bundle), "loadSubagents is true");
    Thread.sleep(200);
    Check.that(ProcessHandle.current().children().findAny().isEmpty(), "no child started");
    Check.that(transport.closeSvcMgr(), "closeSvcMgr is true");
  }
}
