package com.kestrova.gateway;

import java.awt.Window;
import java.util.concurrent.Callable;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import javax.swing.SwingUtilities;

/** Test helpers: run on the Swing event thread, a clock the test moves, a clean agent. */
final class Ui {
  static final AtomicLong now = new AtomicLong(1_700_000_000_000L);

  private Ui() {}

  static <T> T call(Callable<T> action) throws Exception {
    AtomicReference<T> result = new AtomicReference<>();
    AtomicReference<Exception> failure = new AtomicReference<>();
    SwingUtilities.invokeAndWait(() -> {
      try {
        result.set(action.call());
      } catch (Exception failed) {
        failure.set(failed);
      }
    });
    if (failure.get() != null) throw failure.get();
    return result.get();
  }

  static void run(Runnable action) throws Exception {
    SwingUtilities.invokeAndWait(action);
  }

  /** The agent's answer to one request's fields after the token, computed on the event thread. */
  static String command(String... words) throws Exception {
    String[] fields = new String[words.length + 1];
    fields[0] = "token";
    System.arraycopy(words, 0, fields, 1, words.length);
    return call(() -> Agent.command(fields));
  }

  static void advance(long millis) {
    now.addAndGet(millis);
  }

  static void resetAgent() throws Exception {
    run(() -> {
      for (Window window : Window.getWindows()) window.dispose();
      Agent.loginSubmitted = false;
      Agent.factorSubmitted = false;
      Agent.readonlyVerified = false;
      Agent.verifying = false;
      Agent.configAfter = 0;
      Agent.savedConfiguration = null;
      Agent.quitRequestedAt = 0;
    });
    Agent.clock = now::get;
  }
}
