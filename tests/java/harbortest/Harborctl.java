// Runs the staged harborctl (its path in the system property harbor.bin) and collects what it
// printed.
package harbortest;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

public final class Harborctl {
  public final Process process;

  private Harborctl(Process process) {
    this.process = process;
  }

  public static Harborctl start(String... args) throws IOException {
    List<String> command = new ArrayList<>();
    command.add(System.getProperty("harbor.bin") + "/harborctl");
    command.addAll(Arrays.asList(args));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    // A sanitizer runtime preloaded into this virtual machine is not harborctl's own.
    builder.environment().remove("LD_PRELOAD");
    return new Harborctl(builder.start());
  }

  // "send NODE CODE --text TEXT --timeout MS", started.
  public static Harborctl sendText(String node, int code, String text, int timeoutMs)
      throws IOException {
    return start(
        "send", node, Integer.toString(code), "--text", text, "--timeout",
        Integer.toString(timeoutMs));
  }

  public static final class Result {
    public int exitCode;
    public String output;

    public String toString() {
      return "exit " + exitCode + ": " + output;
    }
  }

  public Result finish() throws IOException, InterruptedException {
    Result r = new Result();
    r.output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (!process.waitFor(60, TimeUnit.SECONDS)) {
      process.destroyForcibly();
      Check.fail("harborctl did not end: " + r.output);
    }
    r.exitCode = process.exitValue();
    return r;
  }

  public static Result run(String... args) throws IOException, InterruptedException {
    return start(args).finish();
  }

  // A command answered with return code 0 and the text as the first output parameter.
  public static void expectEcho(Result r, String text, String what) {
    Check.that(r.exitCode == 0, what + ": " + r);
    Check.that(r.output.contains("return code: 0 (0x00000000)"), what + ": " + r);
    Check.that(r.output.contains("|" + text + ".|"), what + ": " + r);
  }
}
