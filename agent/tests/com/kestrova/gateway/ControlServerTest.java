package com.kestrova.gateway;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import javax.swing.SwingUtilities;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The agent's control server over loopback TCP, without IB Gateway's windows. */
class ControlServerTest {
  static final String TOKEN = "0123456789abcdef".repeat(4);

  ServerSocket server;
  Client client;
  final AtomicInteger stops = new AtomicInteger();
  final AtomicLong clockCalls = new AtomicLong();

  @BeforeEach
  void start() throws Exception {
    Ui.resetAgent();
    Agent.token = TOKEN;
    Agent.clock = () -> {
      clockCalls.incrementAndGet();
      return 5_000L;
    };
    Agent.stopAction = stops::incrementAndGet;
    server = new ServerSocket(0, 8, InetAddress.getLoopbackAddress());
    Thread thread = new Thread(() -> Agent.serve(server), "test-control");
    thread.setDaemon(true);
    thread.start();
    client = new Client(server.getLocalPort(), TOKEN);
  }

  @AfterEach
  void stop() throws IOException {
    server.close();
  }

  /**
   * Sends the first bytes, then (after reading the proof line when {@code rest} is given) the rest, and
   * answers everything that came back before the agent closed the connection. A reset (the agent
   * closed with bytes unread) ends the answer like a close.
   */
  String raw(byte[] first, byte[] rest) throws IOException {
    try (Socket socket = new Socket(InetAddress.getLoopbackAddress(), server.getLocalPort())) {
      socket.setSoTimeout(10000);
      socket.getOutputStream().write(first);
      InputStream in = socket.getInputStream();
      StringBuilder received = new StringBuilder();
      try {
        if (rest != null) {
          String proof = Client.readLine(in);
          if (proof == null) return "";
          received.append(proof).append('\n');
          socket.getOutputStream().write(rest);
        }
        for (int next; (next = in.read()) >= 0; ) received.append((char) next);
      } catch (java.net.SocketException reset) {
        // Closed with unread bytes.
      }
      return received.toString();
    }
  }

  String raw(byte[] bytes) throws IOException {
    return raw(bytes, null);
  }

  @Test
  void answersTheStateAfterProvingTheToken() throws Exception {
    assertEquals("configuration_required", client.request("STATE"));
    // Further fields are ignored; unknown words answer the state.
    assertEquals("configuration_required", client.request("STATE\textra\t"));
    assertEquals("configuration_required", client.request("HELLO"));
    assertEquals("configuration_required", client.request("state"));
  }

  @Test
  void refusedRequestsCloseWithoutAnAnswer() throws Exception {
    String wrongLast = TOKEN.substring(0, 63) + "0";
    assertNull(client.request(wrongLast, "STATE"));
    assertNull(client.request("", "STATE"));
    // Only the token, without a tab: one field.
    String nonce = Client.newNonce();
    byte[] nonceLine = (nonce + "\n").getBytes(StandardCharsets.US_ASCII);
    String proof = Client.expectedProof(TOKEN, nonce) + "\n";
    assertEquals(proof, raw(nonceLine, (TOKEN + "\n").getBytes(StandardCharsets.US_ASCII)));
    // A request line of 32768 bytes without a line feed, and one of 32767 bytes with it.
    assertEquals(proof, raw(nonceLine, ("x".repeat(32768) + "\n").getBytes(StandardCharsets.US_ASCII)));
    String longest = TOKEN + "\tSTATE\t" + "x".repeat(32767 - 71);
    assertEquals(proof + "configuration_required\n", raw(nonceLine, (longest + "\n").getBytes(StandardCharsets.US_ASCII)));
    // The server goes on serving.
    assertEquals("configuration_required", client.request("STATE"));
  }

  @ParameterizedTest
  @ValueSource(strings = {
    "",
    "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde",
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0",
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r",
  })
  void noProofForAnythingButANonce(String line) throws Exception {
    String token = TOKEN;
    assertEquals("", raw((line + "\n" + token + "\tSTATE\n").getBytes(StandardCharsets.US_ASCII)));
  }

  @Test
  void aSilentClientIsDroppedAfterThreeSeconds() throws Exception {
    try (Socket silent = new Socket(InetAddress.getLoopbackAddress(), server.getLocalPort())) {
      silent.setSoTimeout(10000);
      long started = System.nanoTime();
      assertEquals(-1, silent.getInputStream().read());
      long waited = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
      assertTrue(waited >= 2500, "dropped after " + waited + " ms");
    }
    assertEquals("configuration_required", client.request("STATE"));
  }

  /**
   * A client that drips a byte every 500 ms (well inside any wait for a single byte) neither keeps the
   * host from being answered nor stays connected past its line's deadline.
   */
  @Test
  void aTricklingClientNeitherBlocksTheHostNorOutlivesItsLineDeadline() throws Exception {
    try (Socket trickling = new Socket(InetAddress.getLoopbackAddress(), server.getLocalPort())) {
      trickling.setSoTimeout(30000);
      OutputStream drip = trickling.getOutputStream();
      long started = System.nanoTime();
      Thread dripping = new Thread(() -> {
        try {
          for (int i = 0; i < 60; i++) {
            drip.write('a');
            drip.flush();
            Thread.sleep(500);
          }
        } catch (IOException | InterruptedException closed) {
          // The agent closed the connection.
        }
      }, "test-dripping");
      dripping.setDaemon(true);
      dripping.start();
      // The host is answered while the trickling client is still connected.
      for (int i = 0; i < 3; i++) assertEquals("configuration_required", client.request("STATE"));
      int end;
      try {
        end = trickling.getInputStream().read();
      } catch (java.net.SocketException reset) {
        end = -1;
      }
      assertEquals(-1, end);
      long waited = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
      // The line's 3 s deadline and a generous margin; the client would drip for 30 s.
      assertTrue(waited < Agent.LINE_TIMEOUT_MILLIS + 10000, "dropped after " + waited + " ms");
    }
    assertEquals("configuration_required", client.request("STATE"));
  }

  /** A line longer than its cap is refused once the cap is read: nothing after it is taken. */
  @Test
  void linesStopAtTheirCap() throws Exception {
    try (ServerSocket pair = new ServerSocket(0, 1, InetAddress.getLoopbackAddress());
        Socket writer = new Socket(InetAddress.getLoopbackAddress(), pair.getLocalPort());
        Socket reader = pair.accept()) {
      String sent = "a".repeat(65) + "b\n" + "c".repeat(64) + "\nd";
      writer.getOutputStream().write(sent.getBytes(StandardCharsets.US_ASCII));
      InputStream in = new java.io.BufferedInputStream(reader.getInputStream());
      long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
      assertNull(Agent.readLine(reader, in, Agent.MAX_NONCE_LINE_BYTES, deadline));
      assertEquals('b', in.read());
      assertEquals('\n', in.read());
      assertEquals("c".repeat(64), new String(Agent.readLine(reader, in, Agent.MAX_NONCE_LINE_BYTES, deadline),
          StandardCharsets.US_ASCII));
      assertEquals('d', in.read());
    }
  }

  @Test
  void stopAnswersAndEndsTheProcess() throws Exception {
    assertEquals("configuration_required", client.request("STOP\r"));
    assertEquals(0, stops.get());
    assertEquals("stopping", client.request("STOP\tignored"));
    for (int i = 0; i < 100 && stops.get() == 0; i++) Thread.sleep(10);
    assertEquals(1, stops.get());
    assertEquals(5_000L, Agent.quitRequestedAt);
  }

  @Test
  void commandsWithTheWrongFieldCountOnlyAnswerTheState() throws Exception {
    assertEquals("configuration_required", client.request("LOGIN\tpaper\tdQ==\tcA==\tx"));
    assertEquals("configuration_required", client.request("TOTP"));
    assertEquals("configuration_required", client.request("ACCEPT_PAPER_NOTICE\tpaper\tx"));
    assertEquals("configuration_required", client.request("RETRY_NETWORK_LOGIN"));
  }

  @Test
  void aBusyUserInterfaceThreadAnswersBusyAndTheCommandRunsLater() throws Exception {
    CountDownLatch release = new CountDownLatch(1);
    SwingUtilities.invokeLater(() -> {
      try {
        release.await(20, TimeUnit.SECONDS);
      } catch (InterruptedException ignored) {
        Thread.currentThread().interrupt();
      }
    });
    long before = clockCalls.get();
    long started = System.nanoTime();
    assertEquals("busy", client.request("CONFIGURE"));
    long waited = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
    assertTrue(waited >= 3900, "answered after " + waited + " ms");
    assertEquals(before, clockCalls.get());
    release.countDown();
    // CONFIGURE reads the clock once it runs on the freed thread.
    SwingUtilities.invokeAndWait(() -> {});
    assertTrue(clockCalls.get() > before);
    assertEquals("configuration_required", client.request("STATE"));
  }
}
