// Reference reader and writer for the property-store comparison test: the JDK's own
// java.util.Properties parses the test's inputs and writes files for the C++ reader.
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Properties;
import java.util.TreeMap;

public class PropsOracle {
  // A string as hexadecimal 16-bit units, "-" for the empty string.
  static String hex(String s) {
    if (s.isEmpty()) return "-";
    StringBuilder b = new StringBuilder();
    for (int i = 0; i < s.length(); i++) b.append(String.format("%04x", (int) s.charAt(i)));
    return b.toString();
  }

  static String unhex(String h) {
    if (h.equals("-")) return "";
    StringBuilder b = new StringBuilder();
    for (int i = 0; i + 4 <= h.length(); i += 4) b.append((char) Integer.parseInt(h.substring(i, i + 4), 16));
    return b.toString();
  }

  // parse FILE...: for each file "F <name>", then one "key value" line per entry sorted by key,
  // or "E <exception>" when the JDK refuses the input; "END" after each file.
  static void parse(String[] files) throws IOException {
    StringBuilder out = new StringBuilder();
    for (String f : files) {
      out.append("F ").append(f).append('\n');
      Properties p = new Properties();
      try (InputStream in = new FileInputStream(f)) {
        p.load(in);
        TreeMap<String, String> sorted = new TreeMap<>();
        for (String k : p.stringPropertyNames()) sorted.put(k, p.getProperty(k));
        for (var e : sorted.entrySet()) out.append(hex(e.getKey())).append(' ').append(hex(e.getValue())).append('\n');
      } catch (IllegalArgumentException e) {
        out.append("E ").append(e.getMessage()).append('\n');
      }
      out.append("END\n");
    }
    System.out.print(out);
  }

  // store IN OUT: IN holds "key value" lines in hex; OUT receives Properties.store's file.
  static void store(String in, String outFile) throws IOException {
    Properties p = new Properties();
    for (String line : Files.readAllLines(Paths.get(in), StandardCharsets.US_ASCII)) {
      String[] kv = line.split(" ");
      if (kv.length == 2) p.setProperty(unhex(kv[0]), unhex(kv[1]));
    }
    try (OutputStream out = new FileOutputStream(outFile)) {
      p.store(out, "written by java.util.Properties");
    }
  }

  public static void main(String[] args) throws IOException {
    if (args.length >= 1 && args[0].equals("parse")) {
      parse(java.util.Arrays.copyOfRange(args, 1, args.length));
    } else if (args.length == 3 && args[0].equals("store")) {
      store(args[1], args[2]);
    } else {
      System.err.println("usage: PropsOracle parse FILE... | store IN OUT");
      System.exit(2);
    }
  }
}
