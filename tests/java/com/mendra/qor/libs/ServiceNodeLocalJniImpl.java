// The native methods of a node on the bus. An object of this class itself has no method to
// receive with; a subclass that receives defines DoEnqueueReceiveBuffer(byte[], int, int).
package com.mendra.qor.libs;

public class ServiceNodeLocalJniImpl {
  static {
    System.loadLibrary("nodeglue");
  }

  public native String GetUniqueName();

  public native long OpenServiceNode(String name);

  public native boolean CloseServiceNode(long handle);

  public native boolean SendBufferServiceNode(long handle, byte[] data, int offset, int length)
      throws ServiceNodeException;
}
