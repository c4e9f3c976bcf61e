package com.kestrova.gateway;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Locale;

/** A stand-in for IB Gateway's main class: writes what the agent changed, then waits for a word on standard input. */
public final class PremainHost {
  private PremainHost() {}

  public static void main(String[] args) throws IOException {
    String report = "jtsConfigDir=" + System.getProperty("jtsConfigDir") + "\nlocale=" + Locale.getDefault().toLanguageTag()
        + "\nuserHome=" + System.getProperty("user.home") + "\n";
    // Written whole before it appears, so a test never reads half of it.
    java.nio.file.Path target = Paths.get(args[0]);
    java.nio.file.Path temporary = Paths.get(args[0] + ".tmp");
    Files.write(temporary, report.getBytes(StandardCharsets.UTF_8));
    Files.move(temporary, target, java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    int word = System.in.read();
    if (word == 'x') System.exit(3);
    // End of input: wait to be ended.
    while (true) {
      try {
        Thread.sleep(1000);
      } catch (InterruptedException ignored) {
        return;
      }
    }
  }
}
