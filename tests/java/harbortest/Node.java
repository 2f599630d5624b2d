// A Java object as a node of the bus: each request that reaches it goes to its handler, on the
// bridge's receive thread.
package harbortest;

import com.mendra.qor.libs.ServiceNodeException;
import com.mendra.qor.libs.ServiceNodeLocalJniImpl;
import java.util.concurrent.atomic.AtomicInteger;

public class Node extends ServiceNodeLocalJniImpl {
  public interface Handler {
    void handle(Node node, BusMessage request) throws Exception;
  }

  public final String name;
  public volatile long handle;
  public volatile Thread receiveThread;
  public final AtomicInteger received = new AtomicInteger();
  private final Handler handler;

  public Node(String name, Handler handler) {
    this.name = name;
    this.handler = handler;
  }

  public boolean open() {
    handle = OpenServiceNode(name);
    return handle != 0;
  }

  public boolean close() {
    return CloseServiceNode(handle);
  }

  public boolean send(BusMessage message) throws ServiceNodeException {
    byte[] bytes = message.toBytes();
    return SendBufferServiceNode(handle, bytes, 0, bytes.length);
  }

  // Answers a request with a return code and its first parameter echoed back.
  public static final Handler ECHO =
      (node, request) -> {
        BusMessage reply = request.reply(0);
        if (!request.parms.isEmpty()) reply.addParm(request.parms.get(0));
        node.send(reply);
      };

  // Called by the bridge for every message to the node.
  protected boolean DoEnqueueReceiveBuffer(byte[] buffer, int offset, int length)
      throws Exception {
    receiveThread = Thread.currentThread();
    received.incrementAndGet();
    handler.handle(this, BusMessage.parse(buffer, offset, length));
    return true;
  }
}
