// The bridge loaded by a class loader of its own and unloaded with it: the receive thread that
// a send started ends with the unload, and a later load of the library works again. Prints
// PASS at its end.
package harbortest;

import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;

public final class UnloadScenario {
  // Loads the bridge's classes itself instead of asking its parent.
  static final class OwnLoader extends URLClassLoader {
    OwnLoader() throws Exception {
      super(new URL[] {Path.of(System.getProperty("java.class.path")).toUri().toURL()}, null);
    }
  }

  // A send through a loader of its own; returns the exception's text (the message goes to an
  // absent node), leaving the receive thread running without a node.
  static String sendOnce(ClassLoader loader) throws Exception {
    Class<?> impl = loader.loadClass("com.mendra.qor.libs.ServiceNodeLocalJniImpl");
    Object node = impl.getDeclaredConstructor().newInstance();
    Method send =
        impl.getMethod("SendBufferServiceNode", long.class, byte[].class, int.class, int.class);
    byte[] message = BusMessage.request("U", "Nobody", 300, 1).toBytes();
    try {
      send.invoke(node, 1L, message, 0, message.length);
      return "";
    } catch (InvocationTargetException e) {
      return e.getCause().getMessage();
    }
  }

  static WeakReference<ClassLoader> loadAndSend() throws Exception {
    OwnLoader loader = new OwnLoader();
    String refused = sendOnce(loader);
    Check.that(refused.startsWith("Enqueue failed; command = 300"), "send refused: " + refused);
    Check.that(NodeGlueScenarios.receiveThreadAttached(), "the send started the receive thread");
    WeakReference<ClassLoader> ref = new WeakReference<>(loader);
    loader.close();
    return ref;
  }

  public static void main(String[] args) throws Exception {
    WeakReference<ClassLoader> first = loadAndSend();
    for (int i = 0; i < 200 && (first.get() != null || NodeGlueScenarios.receiveThreadAttached());
        i++) {
      System.gc();
      Thread.sleep(50);
    }
    Check.that(first.get() == null, "the class loader was collected");
    Check.that(!NodeGlueScenarios.receiveThreadAttached(), "the unload ended the receive thread");

    // Loaded again, by another loader: binds and starts afresh.
    WeakReference<ClassLoader> second = loadAndSend();
    Check.that(second.get() != null, "second loader in use");
    System.out.println("PASS");
  }
}
