// The bridge's questions about the local node, all static.
package com.mendra.qor.libs;

public class ServiceNodeLocalImplFactory {
  static {
    System.loadLibrary("nodeglue");
  }

  public static native boolean nativeConnectionActive(String name);

  public static native void nativeSetGlobalTimeout(int milliseconds);

  public static native int nativeGetGlobalTimeout(String name, int value);

  public static native String nativeLocalSystemName();

  public static native void nativeSetLocalSystemName(String name);

  public static native byte[] nativeLocalMACAddress();

  public static native byte[] nativeLocalUniqueID();

  public static native void nativeSetLocalUniqueID(byte[] id);

  public static native void nativeRegisterAsServiceBase();

  public static native int nativeGetFeatureFlags();

  public static native int nativeSetFeatureFlags(int flags);
}
