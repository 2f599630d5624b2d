// The bus's message format, written here from its description alone, so that the tests read
// and write messages independently of the native code: a 32-byte header, the return and the
// destination address with their zeros, one 32-bit length per parameter, the parameters.
package harbortest;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

public final class BusMessage {
  public int kind;
  public int attribute;
  public int step;
  public int code;
  public int sequence;
  public String returnAddress = "";
  public String destinationAddress = "";
  public final List<byte[]> parms = new ArrayList<>();

  public static BusMessage request(String from, String to, int code, int sequence) {
    BusMessage m = new BusMessage();
    m.kind = 0;
    m.returnAddress = from;
    m.destinationAddress = to;
    m.code = code;
    m.sequence = sequence;
    return m;
  }

  // The reply to a request: back to its sender, under its sequence.
  public BusMessage reply(int returnCode) {
    BusMessage r = new BusMessage();
    r.kind = kind | 1;
    r.attribute = attribute;
    r.code = returnCode;
    r.sequence = sequence;
    r.returnAddress = destinationAddress;
    r.destinationAddress = returnAddress;
    return r;
  }

  public BusMessage addParm(byte[] data) {
    parms.add(data);
    return this;
  }

  public BusMessage addText(String text) {
    byte[] bytes = text.getBytes(StandardCharsets.UTF_8);
    byte[] withZero = new byte[bytes.length + 1];
    System.arraycopy(bytes, 0, withZero, 0, bytes.length);
    return addParm(withZero);
  }

  // The text of parameter i without its terminating zero.
  public String text(int i) {
    byte[] p = parms.get(i);
    int n = p.length;
    while (n > 0 && p[n - 1] == 0) n--;
    return new String(p, 0, n, StandardCharsets.UTF_8);
  }

  public byte[] toBytes() {
    byte[] ret = zeroTerminated(returnAddress);
    byte[] dest = zeroTerminated(destinationAddress);
    int total = 32 + ret.length + dest.length + 4 * parms.size();
    for (byte[] p : parms) total += p.length;
    ByteBuffer b = ByteBuffer.allocate(total).order(ByteOrder.LITTLE_ENDIAN);
    b.putInt(total);
    b.putShort((short) 32);
    b.put((byte) kind);
    b.put((byte) attribute);
    b.putShort((short) ret.length);
    b.putShort((short) 32);
    b.putShort((short) dest.length);
    b.putShort((short) (32 + ret.length));
    b.putShort((short) step);
    b.putInt(code);
    b.putShort((short) parms.size());
    int lengthsOffset = 32 + ret.length + dest.length;
    b.putShort((short) lengthsOffset);
    b.putShort((short) (lengthsOffset + 4 * parms.size()));
    b.putInt(sequence);
    b.put(ret);
    b.put(dest);
    for (byte[] p : parms) b.putInt(p.length);
    for (byte[] p : parms) b.put(p);
    return b.array();
  }

  // Reads a message at offset; throws IllegalArgumentException when a field does not fit.
  public static BusMessage parse(byte[] data, int offset, int length) {
    ByteBuffer b = ByteBuffer.wrap(data, offset, length).slice().order(ByteOrder.LITTLE_ENDIAN);
    int total = b.getInt(0);
    check(total >= 32 && total <= length, "total length " + total);
    check(b.getShort(4) == 32, "header length");
    BusMessage m = new BusMessage();
    m.kind = b.get(6) & 0xFF;
    m.attribute = b.get(7) & 0xFF;
    m.returnAddress = address(b, total, b.getShort(8) & 0xFFFF, b.getShort(10) & 0xFFFF);
    m.destinationAddress = address(b, total, b.getShort(12) & 0xFFFF, b.getShort(14) & 0xFFFF);
    m.step = b.getShort(16) & 0xFFFF;
    m.code = b.getInt(18);
    int count = b.getShort(22) & 0xFFFF;
    int lengths = b.getShort(24) & 0xFFFF;
    int at = b.getShort(26) & 0xFFFF;
    m.sequence = b.getInt(28);
    check(lengths + 4L * count <= total && at == lengths + 4 * count, "parameter table");
    for (int i = 0; i < count; i++) {
      int n = b.getInt(lengths + 4 * i);
      check(n >= 0 && at + (long) n <= total, "parameter " + i);
      byte[] p = new byte[n];
      b.get(at, p);
      m.parms.add(p);
      at += n;
    }
    check(at == total, "parameters fill the message");
    return m;
  }

  private static String address(ByteBuffer b, int total, int length, int offset) {
    if (length == 0) return "";
    check(offset + length <= total && b.get(offset + length - 1) == 0, "address");
    byte[] text = new byte[length - 1];
    b.get(offset, text);
    return new String(text, StandardCharsets.UTF_8);
  }

  private static byte[] zeroTerminated(String s) {
    byte[] bytes = s.getBytes(StandardCharsets.UTF_8);
    byte[] out = new byte[bytes.length + 1];
    System.arraycopy(bytes, 0, out, 0, bytes.length);
    return out;
  }

  private static void check(boolean ok, String what) {
    if (!ok) throw new IllegalArgumentException("malformed message: " + what);
  }
}
