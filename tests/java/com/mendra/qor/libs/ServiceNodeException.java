// What the bus bridge throws when a call fails.
package com.mendra.qor.libs;

public class ServiceNodeException extends Exception {
  private static final long serialVersionUID = 1L;

  public ServiceNodeException(String message) {
    super(message);
  }
}
