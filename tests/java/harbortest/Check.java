// Checks for the scenario programs: a failed one prints what was expected and ends the program
// with exit code 1; a scenario that gets to its end prints PASS.
package harbortest;

import java.util.Arrays;
import java.util.Objects;

public final class Check {
  private Check() {}

  public static void that(boolean condition, String what) {
    if (!condition) fail(what);
  }

  public static void equal(Object expected, Object actual, String what) {
    boolean same =
        expected instanceof byte[] && actual instanceof byte[]
            ? Arrays.equals((byte[]) expected, (byte[]) actual)
            : Objects.equals(expected, actual);
    if (!same) fail(what + ": expected <" + show(expected) + "> but was <" + show(actual) + ">");
  }

  public static void fail(String what) {
    System.out.println("FAIL: " + what);
    System.out.flush();
    Runtime.getRuntime().halt(1);
  }

  // Waits up to timeoutMs for the condition.
  public static boolean eventually(java.util.function.BooleanSupplier condition, int timeoutMs)
      throws InterruptedException {
    long deadline = System.nanoTime() + timeoutMs * 1_000_000L;
    while (!condition.getAsBoolean()) {
      if (System.nanoTime() > deadline) return condition.getAsBoolean();
      Thread.sleep(5);
    }
    return true;
  }

  private static String show(Object o) {
    return o instanceof byte[] ? Arrays.toString((byte[]) o) : String.valueOf(o);
  }
}
