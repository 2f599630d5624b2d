// The Java agent's side of the launcher: starts and stops harbord.
package com.ostrel.kedra.client.ipc;

public class KEDRAIPCTransport {
  static {
    System.loadLibrary("javaboot");
  }

  // Note the order: the second bundle path comes first.
  public native boolean loadSubagents(String secondBundlePath, String bundlePath);

  public native boolean closeSvcMgr();
}
