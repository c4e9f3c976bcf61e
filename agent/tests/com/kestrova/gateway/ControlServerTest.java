package com.kestrova.gateway;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import javax.swing.SwingUtilities;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The agent's control server on its Unix-domain socket, without IB Gateway's windows. Reads on the
 * tests' side block until the agent answers or closes; the time-out bounds a hang.
 */
@Timeout(120)
class ControlServerTest {
  static final String TOKEN = "0123456789abcdef".repeat(4);

  @TempDir Path folder;
  ServerSocketChannel server;
  Path socket;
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
    server = Agent.listen(folder.resolve("agent.endpoint"));
    socket = ((UnixDomainSocketAddress) server.getLocalAddress()).getPath();
    Thread thread = new Thread(() -> Agent.serve(server), "test-control");
    thread.setDaemon(true);
    thread.start();
    client = new Client(socket, TOKEN);
  }

  @AfterEach
  void stop() throws IOException {
    server.close();
    Agent.removeSocketFolder();
    Agent.socketFolder = null;
  }

  /**
   * Sends the first bytes, then (after reading the proof line when {@code rest} is given) the rest, and
   * answers everything that came back before the agent closed the connection. A reset (the agent
   * closed with bytes unread) ends the answer like a close.
   */
  String raw(byte[] first, byte[] rest) throws IOException {
    try (SocketChannel channel = Client.connect(socket)) {
      OutputStream out = Channels.newOutputStream(channel);
      out.write(first);
      InputStream in = Channels.newInputStream(channel);
      StringBuilder received = new StringBuilder();
      try {
        if (rest != null) {
          String proof = Client.readLine(in);
          if (proof == null) return "";
          received.append(proof).append('\n');
          out.write(rest);
        }
        for (int next; (next = in.read()) >= 0; ) received.append((char) next);
      } catch (IOException reset) {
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
    try (SocketChannel silent = Client.connect(socket)) {
      long started = System.nanoTime();
      assertEquals(-1, Channels.newInputStream(silent).read());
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
    try (SocketChannel trickling = Client.connect(socket)) {
      OutputStream drip = Channels.newOutputStream(trickling);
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
        end = Channels.newInputStream(trickling).read();
      } catch (IOException reset) {
        end = -1;
      }
      assertEquals(-1, end);
      long waited = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - started);
      // The line's 3 s deadline and a generous margin; the client would drip for 30 s.
      assertTrue(waited < Agent.LINE_TIMEOUT_MILLIS + 10000, "dropped after " + waited + " ms");
    }
    assertEquals("configuration_required", client.request("STATE"));
  }

  /** A line longer than its cap is refused once the cap is read; bytes after a line stay for the next. */
  @Test
  void linesStopAtTheirCap() throws Exception {
    try (ServerSocketChannel pair = ServerSocketChannel.open(java.net.StandardProtocolFamily.UNIX)) {
      pair.bind(UnixDomainSocketAddress.of(folder.resolve("pair.sock")));
      try (SocketChannel writer = Client.connect(folder.resolve("pair.sock"));
          SocketChannel reader = pair.accept();
          Agent.Lines lines = new Agent.Lines(reader)) {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        String sent = "c".repeat(64) + "\n" + "d".repeat(64) + "\n" + "a".repeat(65) + "b\n";
        Channels.newOutputStream(writer).write(sent.getBytes(StandardCharsets.US_ASCII));
        assertEquals("c".repeat(64), new String(lines.read(Agent.MAX_NONCE_LINE_BYTES, deadline), StandardCharsets.US_ASCII));
        assertEquals("d".repeat(64), new String(lines.read(Agent.MAX_NONCE_LINE_BYTES, deadline), StandardCharsets.US_ASCII));
        assertNull(lines.read(Agent.MAX_NONCE_LINE_BYTES, deadline));
        // The refusal took the 65 bytes of the cap and nothing after them.
        assertEquals("b", new String(lines.read(Agent.MAX_NONCE_LINE_BYTES, deadline), StandardCharsets.US_ASCII));
        // A line that never ends is given up at its deadline.
        Channels.newOutputStream(writer).write("e".getBytes(StandardCharsets.US_ASCII));
        long started = System.nanoTime();
        assertNull(lines.read(Agent.MAX_NONCE_LINE_BYTES, started + TimeUnit.MILLISECONDS.toNanos(300)));
        assertTrue(System.nanoTime() - started >= TimeUnit.MILLISECONDS.toNanos(290));
      }
    }
  }

  /**
   * The socket lies beside the endpoint file, in the host's private runtime folder, replacing one that
   * an earlier run left. A folder whose path would make too long a socket address, or holds a tab,
   * gets the socket in a new folder of the agent's own that only the user can open; the exit hook
   * removes it.
   */
  @Test
  void listensInTheRuntimeFolderOrAPrivateFolderOfItsOwn() throws Exception {
    assertEquals(folder.resolve("agent.sock"), socket);
    assertEquals("configuration_required", client.request("STATE"));
    server.close();
    ServerSocketChannel again = Agent.listen(folder.resolve("agent.endpoint"));
    again.close();

    Path deep = folder.resolve("x".repeat(60)).resolve("y".repeat(60));
    Path tabbed = folder.resolve("a\tb");
    for (Path runtime : new Path[] {deep, tabbed}) {
      Files.createDirectories(runtime);
      try (ServerSocketChannel other = Agent.listen(runtime.resolve("agent.endpoint"))) {
        Path path = ((UnixDomainSocketAddress) other.getLocalAddress()).getPath();
        assertFalse(path.startsWith(runtime), path.toString());
        assertTrue(Agent.fitsSocketAddress(path), path.toString());
        assertEquals(Agent.socketFolder, path.getParent());
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(path.getParent())));
        Thread serving = new Thread(() -> Agent.serve(other), "test-control-other");
        serving.setDaemon(true);
        serving.start();
        assertEquals("configuration_required", new Client(path, TOKEN).request("STATE"));
      }
      Path made = Agent.socketFolder;
      Agent.removeSocketFolder();
      assertFalse(Files.exists(made), made.toString());
      Agent.socketFolder = null;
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
