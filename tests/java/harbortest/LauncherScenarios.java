// Scenarios of the launcher in a real virtual machine: arguments are the scenario, the second
// bundle path and the bundle path ("-" for a null string). Prints HARBORD_PID <pid> for a
// started manager and PASS at the end.
package harbortest;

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
    String path = environmentValue(harbord.pid(), "PATH");
    Check.that(path != null && path.startsWith(pathPrefix),
        "harbord's PATH begins with " + pathPrefix + ": " + path);
    // Standard output of the manager's program for the C++ side.
    System.out.println("HARBORD_PROGRAM " + harbord.info().command().orElse(""));
    System.out.flush();

    Check.that(transport.closeSvcMgr(), "closeSvcMgr is true");
    Check.that(harbord.onExit().get(20, TimeUnit.SECONDS) != null, "harbord ended");
    Check.that(transport.closeSvcMgr(), "a second closeSvcMgr is true");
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
