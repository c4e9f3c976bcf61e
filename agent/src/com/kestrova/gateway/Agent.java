package com.kestrova.gateway;

import java.awt.AWTEvent;
import java.awt.Component;
import java.awt.Container;
import java.awt.Dialog;
import java.awt.EventQueue;
import java.awt.Frame;
import java.awt.Toolkit;
import java.awt.Window;
import java.awt.event.ActionEvent;
import java.awt.event.WindowEvent;
import java.io.ByteArrayOutputStream;
import java.io.Closeable;
import java.io.IOException;
import java.lang.instrument.Instrumentation;
import java.net.SocketTimeoutException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.WeakHashMap;
import java.util.concurrent.FutureTask;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.function.LongSupplier;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;
import javax.swing.AbstractButton;
import javax.swing.JLabel;
import javax.swing.JMenu;
import javax.swing.JMenuItem;
import javax.swing.JPasswordField;
import javax.swing.JTextField;
import javax.swing.JTree;
import javax.swing.text.BadLocationException;
import javax.swing.text.JTextComponent;
import javax.swing.tree.TreeModel;
import javax.swing.tree.TreePath;

/**
 * The host's companion inside IB Gateway. It reads IB Gateway's windows into one state word and,
 * on the host's command over a loopback line protocol, signs in, answers the second factor, accepts
 * the paper-trading notice, acknowledges a failed connection, ticks the Read-Only API setting and
 * checks that it stayed ticked, and ends the process.
 *
 * <p>The host reaches the agent through a Unix-domain socket in its private runtime folder. Before the
 * host sends any request it sends a fresh nonce; the agent proves that it holds the control token by
 * answering HMAC-SHA256(token, nonce), so that the host never hands a password to a listener that
 * merely took over the agent's address.
 *
 * <p>All window access and all state except {@code quitRequestedAt} stay on the Swing event thread.
 */
public final class Agent {
  /** The longest request line, its line feed included. */
  static final int MAX_LINE_BYTES = 32768;
  /** The nonce line: 64 hexadecimal digits and the line feed. */
  static final int MAX_NONCE_LINE_BYTES = 65;
  /** Each line of a connection must arrive whole within this time. */
  static final int LINE_TIMEOUT_MILLIS = 3000;
  static final long COMMAND_WAIT_MILLIS = 4000;
  /** Connections served at once; more wait in the listen backlog until one ends. */
  static final int MAX_CONNECTIONS = 16;
  static final int BACKLOG = 8;
  /** The control socket's name, beside the endpoint file. */
  static final String SOCKET_NAME = "agent.sock";
  /** A socket address holds a path of at most 107 bytes (108 with the terminating NUL). */
  static final int MAX_SOCKET_PATH_BYTES = 107;
  static final Set<PosixFilePermission> PRIVATE_FOLDER = PosixFilePermissions.fromString("rwx------");
  static final long USER_QUIT_WINDOW_MILLIS = 30000;

  static final String[] AUTHENTICATION_FAILURES = {
    "invalid username or password",
    "specified user is a paper trading user",
    "authentication failed",
    "login failed",
    "too many failed"
  };
  static final String[] PAPER_NOTICE = {
    "this is not a brokerage account.",
    "paper",
    "please confirm that you understand and wish",
    "to conduct simulated trading before proceeding."
  };
  static final String NETWORK_LOGIN_FAILURE =
      "Connection to server failed: Server disconnected, please try again";
  static final Set<String> TRACKED_QUIT_ITEMS = Set.of("Exit", "Exit Gateway", "Log Out");
  static final Set<String> QUIT_ITEMS = Set.of("Exit", "Exit Gateway", "Log Out", "Quit", "退出", "注销");

  static volatile String token;
  static volatile Path endpoint;
  /** The folder of the agent's own that holds its socket, when it needed one; removed at exit. */
  static volatile Path socketFolder;
  static boolean loginSubmitted;
  static boolean factorSubmitted;
  static boolean readonlyVerified;
  static boolean verifying;
  static long configAfter;
  static volatile long quitRequestedAt;
  static Window savedConfiguration;
  static final Set<Component> exitListeners = Collections.newSetFromMap(new WeakHashMap<>());

  /** Milliseconds since 1970; tests replace it. */
  static volatile LongSupplier clock = System::currentTimeMillis;
  /** What STOP does once it has answered: end the process with status 0. Tests replace it. */
  static volatile Runnable stopAction = () -> System.exit(0);

  private Agent() {}

  // ---------------------------------------------------------------------------------------------
  // Start

  public static void premain(String arguments, Instrumentation instrumentation) {
    String controlToken = System.getenv("ZRK_GATEWAY_TOKEN");
    String endpointPath = System.getenv("ZRK_GATEWAY_ENDPOINT");
    if (controlToken == null || controlToken.length() != 64 || endpointPath == null) return;
    String settings = System.getenv("ZRK_GATEWAY_SETTINGS");
    if (settings == null) return;
    Path settingsPath;
    Path endpointFile;
    try {
      settingsPath = Paths.get(settings);
      endpointFile = Paths.get(endpointPath);
    } catch (RuntimeException invalid) {
      return;
    }
    if (!settingsPath.isAbsolute()) return;
    try {
      Toolkit.getDefaultToolkit()
          .addAWTEventListener(Agent::trackQuit, AWTEvent.WINDOW_EVENT_MASK | AWTEvent.ACTION_EVENT_MASK);
    } catch (RuntimeException | Error noToolkit) {
      return;
    }
    System.setProperty("jtsConfigDir", settingsPath.toString());
    Locale.setDefault(Locale.US);
    token = controlToken;
    endpoint = endpointFile;
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      writeExitFile();
      removeSocketFolder();
    }, "zrk-gateway-exit"));
    Thread control = new Thread(Agent::serve, "zrk-gateway-control");
    control.setDaemon(true);
    control.start();
  }

  static void trackQuit(AWTEvent event) {
    if (event.getID() == WindowEvent.WINDOW_CLOSING && event.getSource() instanceof Frame) {
      String title = ((Frame) event.getSource()).getTitle();
      if (title != null && title.contains("Gateway")) quitRequestedAt = clock.getAsLong();
    } else if (event instanceof ActionEvent && event.getSource() instanceof JMenuItem) {
      String text = ((JMenuItem) event.getSource()).getText();
      if (text != null && TRACKED_QUIT_ITEMS.contains(text)) quitRequestedAt = clock.getAsLong();
    }
  }

  /** The exit file's word: "user_quit" within 30 s of a quit action, else "unexpected_exit". */
  static String exitWord(long now) {
    long quit = quitRequestedAt;
    return quit != 0 && now - quit < USER_QUIT_WINDOW_MILLIS ? "user_quit" : "unexpected_exit";
  }

  static void writeExitFile() {
    Path target = endpoint;
    if (target == null) return;
    try {
      Files.write(Paths.get(target.toString() + ".exit"), exitWord(clock.getAsLong()).getBytes(StandardCharsets.UTF_8));
    } catch (IOException | RuntimeException ignored) {
      // Nothing can be reported while the process ends.
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Control server

  static void serve() {
    ServerSocketChannel server;
    try {
      server = listen(endpoint);
    } catch (IOException | RuntimeException cannotListen) {
      return;
    }
    try {
      String announced = ((UnixDomainSocketAddress) server.getLocalAddress()).getPath().toString();
      // The first proof is made before the socket is announced, so that loading the MAC never delays
      // the host's first request.
      proof(token, new byte[64]);
      writeEndpoint(endpoint, announced + "\t" + ProcessHandle.current().pid());
    } catch (IOException | RuntimeException cannotAnnounce) {
      closeQuietly(server);
      return;
    }
    serve(server);
  }

  /**
   * The control server listens on a Unix-domain socket beside the endpoint file, in the host's runtime
   * folder. That folder is private to the user, so no other user of the machine can connect to the
   * agent, let alone hold the connections that the host's requests need; a loopback port would let
   * any of them. A socket's path holds at most {@link #MAX_SOCKET_PATH_BYTES} bytes, and the endpoint
   * file cannot carry a tab or a line feed in it: for a runtime folder whose path does not fit, the
   * socket goes into a new folder of the agent's own, private to the user, in the system's temporary
   * folder, and the exit hook removes it.
   */
  static ServerSocketChannel listen(Path endpointFile) throws IOException {
    Path beside = endpointFile.toAbsolutePath().resolveSibling(SOCKET_NAME);
    if (fitsSocketAddress(beside)) {
      // The socket file that an earlier run of IB Gateway left there is replaced.
      Files.deleteIfExists(beside);
      return bind(beside);
    }
    Path folder;
    try {
      folder = Files.createTempDirectory("kestrova-agent-", PosixFilePermissions.asFileAttribute(PRIVATE_FOLDER));
    } catch (UnsupportedOperationException notPosix) {
      folder = Files.createTempDirectory("kestrova-agent-");
    }
    socketFolder = folder;
    Path inFolder = folder.resolve(SOCKET_NAME);
    if (!fitsSocketAddress(inFolder)) throw new IOException("no socket address fits " + inFolder);
    return bind(inFolder);
  }

  static boolean fitsSocketAddress(Path path) {
    String text = path.toString();
    return text.indexOf('\t') < 0 && text.indexOf('\n') < 0
        && text.getBytes(StandardCharsets.UTF_8).length <= MAX_SOCKET_PATH_BYTES;
  }

  private static ServerSocketChannel bind(Path path) throws IOException {
    ServerSocketChannel server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
    try {
      server.bind(UnixDomainSocketAddress.of(path), BACKLOG);
      return server;
    } catch (IOException | RuntimeException failed) {
      closeQuietly(server);
      throw failed;
    }
  }

  /** Removes the folder of the agent's own that held its socket, if it made one. */
  static void removeSocketFolder() {
    Path folder = socketFolder;
    if (folder == null) return;
    try {
      Files.deleteIfExists(folder.resolve(SOCKET_NAME));
      Files.deleteIfExists(folder);
    } catch (IOException | RuntimeException ignored) {
      // Left for the system's cleaning of its temporary folder.
    }
  }

  /**
   * Accepts connections for as long as the socket stays open and serves each on a thread of its own,
   * at most {@link #MAX_CONNECTIONS} at once: a client that trickles its bytes waits out its line's
   * deadline on its own thread while the host's requests are answered.
   */
  static void serve(ServerSocketChannel server) {
    Semaphore slots = new Semaphore(MAX_CONNECTIONS);
    while (server.isOpen()) {
      // Ends when a connection ends: each lasts at most its two lines' deadlines and the command's wait.
      slots.acquireUninterruptibly();
      SocketChannel connection;
      try {
        connection = server.accept();
      } catch (IOException | RuntimeException failed) {
        slots.release();
        continue;
      }
      try {
        Thread worker = new Thread(() -> {
          try (SocketChannel open = connection) {
            handle(open);
          } catch (IOException | RuntimeException failed) {
            // A failed connection closes; the others go on.
          } finally {
            slots.release();
          }
        }, "zrk-gateway-connection");
        worker.setDaemon(true);
        worker.start();
      } catch (RuntimeException | OutOfMemoryError cannotStart) {
        closeQuietly(connection);
        slots.release();
      }
    }
  }

  /** Replaces the endpoint file in one step, so the host never reads half an address. */
  static void writeEndpoint(Path target, String text) throws IOException {
    Path temporary = Paths.get(target.toString() + "." + ProcessHandle.current().pid() + ".tmp");
    Files.write(temporary, text.getBytes(StandardCharsets.UTF_8));
    try {
      Files.move(temporary, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    } catch (IOException failed) {
      Files.deleteIfExists(temporary);
      throw failed;
    }
  }

  /**
   * One connection: the nonce line within 3 s of the accept, the request line within 3 s of the proof,
   * then at most 4 s for the command; a line that does not arrive whole in time closes it, and so does
   * an answer that the peer does not take within 3 s.
   */
  static void handle(SocketChannel connection) throws IOException {
    String controlToken = token;
    if (controlToken == null) return;
    try (Lines lines = new Lines(connection)) {
      // The host's nonce first; the proof of the token answers it.
      byte[] nonce = lines.read(MAX_NONCE_LINE_BYTES, lineDeadline());
      if (nonce == null || !isNonce(nonce)) return;
      lines.write(hex(proof(controlToken, nonce)) + "\n", lineDeadline());

      byte[] request = lines.read(MAX_LINE_BYTES, lineDeadline());
      if (request == null) return;
      String[] fields = new String(request, StandardCharsets.UTF_8).split("\t", -1);
      if (fields.length < 2) return;
      if (!MessageDigest.isEqual(fields[0].getBytes(StandardCharsets.UTF_8), controlToken.getBytes(StandardCharsets.UTF_8))) {
        return;
      }
      if (fields[1].equals("STOP")) {
        lines.write("stopping\n", lineDeadline());
        quitRequestedAt = clock.getAsLong();
        Thread stop = new Thread(stopAction, "zrk-gateway-stop");
        stop.start();
        return;
      }
      String word = runOnUiThread(fields);
      lines.write(word + "\n", lineDeadline());
    }
  }

  /**
   * The lines of one connection, read and written without blocking: every wait is a select that ends
   * at the line's deadline (a {@link System#nanoTime}), so a peer that trickles its bytes, or takes
   * none, cannot stretch a line.
   */
  static final class Lines implements Closeable {
    private final SocketChannel channel;
    private final Selector selector;
    private final SelectionKey key;
    /** Bytes received and not yet taken, in read mode. */
    private final ByteBuffer input = ByteBuffer.allocate(4096).flip();

    Lines(SocketChannel channel) throws IOException {
      this.channel = channel;
      channel.configureBlocking(false);
      selector = Selector.open();
      try {
        key = channel.register(selector, 0);
      } catch (IOException | RuntimeException failed) {
        selector.close();
        throw failed;
      }
    }

    /**
     * The bytes before the next line feed; none when the stream ends, the deadline passes, or
     * {@code maxBytes} bytes (the line feed included) came without a line feed. Bytes after the line
     * feed stay for the next line.
     */
    byte[] read(int maxBytes, long deadline) throws IOException {
      ByteArrayOutputStream line = new ByteArrayOutputStream();
      while (true) {
        while (input.hasRemaining()) {
          byte next = input.get();
          if (next == '\n') return line.toByteArray();
          if (line.size() == maxBytes - 1) return null;
          line.write(next);
        }
        if (!fill(deadline)) return null;
      }
    }

    /** Writes every byte of the text; fails when the peer has not taken them by the deadline. */
    void write(String text, long deadline) throws IOException {
      ByteBuffer output = ByteBuffer.wrap(text.getBytes(StandardCharsets.UTF_8));
      while (output.hasRemaining()) {
        if (channel.write(output) == 0 && !await(SelectionKey.OP_WRITE, deadline)) {
          throw new SocketTimeoutException("the peer takes no answer");
        }
      }
    }

    /** Receives more bytes: false when the stream ended or the deadline passed first. */
    private boolean fill(long deadline) throws IOException {
      input.clear();
      try {
        while (true) {
          int read = channel.read(input);
          if (read != 0) return read > 0;
          if (!await(SelectionKey.OP_READ, deadline)) return false;
        }
      } finally {
        input.flip();
      }
    }

    /** Waits until the channel is ready for the operation: false when the deadline passes first. */
    private boolean await(int operation, long deadline) throws IOException {
      key.interestOps(operation);
      try {
        while (true) {
          long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
          if (left <= 0) return false;
          if (selector.select(left) > 0) return true;
        }
      } finally {
        selector.selectedKeys().clear();
        key.interestOps(0);
      }
    }

    @Override
    public void close() throws IOException {
      selector.close();
    }
  }

  /** Runs the command on the Swing event thread and waits at most 4 s; "busy" when it cannot answer. */
  static String runOnUiThread(String[] fields) {
    FutureTask<String> task = new FutureTask<>(() -> command(fields));
    EventQueue.invokeLater(task);
    try {
      return task.get(COMMAND_WAIT_MILLIS, TimeUnit.MILLISECONDS);
    } catch (InterruptedException interrupted) {
      Thread.currentThread().interrupt();
      return "busy";
    } catch (Exception failedOrLate) {
      return "busy";
    }
  }

  /** The {@link System#nanoTime} by which a line started now must have arrived. */
  static long lineDeadline() {
    return System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(LINE_TIMEOUT_MILLIS);
  }

  static boolean isNonce(byte[] line) {
    if (line.length != 64) return false;
    for (byte b : line) {
      if (!((b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'))) return false;
    }
    return true;
  }

  /** HMAC-SHA256 keyed with the token's UTF-8 bytes over the nonce as sent. */
  static byte[] proof(String controlToken, byte[] nonce) {
    try {
      Mac mac = Mac.getInstance("HmacSHA256");
      mac.init(new SecretKeySpec(controlToken.getBytes(StandardCharsets.UTF_8), "HmacSHA256"));
      return mac.doFinal(nonce);
    } catch (java.security.GeneralSecurityException impossible) {
      throw new IllegalStateException(impossible);
    }
  }

  static String hex(byte[] bytes) {
    StringBuilder text = new StringBuilder(bytes.length * 2);
    for (byte b : bytes) text.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
    return text.toString();
  }

  // ---------------------------------------------------------------------------------------------
  // Commands (Swing event thread)

  static String command(String[] fields) {
    String state = state();
    String word = fields[1];
    int count = fields.length - 2;
    switch (word) {
      case "STATE":
        return state;
      case "RETRY_NETWORK_LOGIN": {
        if (!state.equals("login_connection_failed")) return state;
        Window failure = networkLoginFailure();
        if (failure == null) return state;
        press(button(failure, "OK"));
        loginSubmitted = false;
        factorSubmitted = false;
        return "login_required";
      }
      case "ACCEPT_PAPER_NOTICE": {
        if (count != 1 || !fields[2].equals("paper")) return state;
        Window notice = paperNotice();
        if (notice == null) return state;
        press(button(notice, "I understand and accept"));
        return "authentication_pending";
      }
      case "LOGIN":
        if (count != 3 || !state.equals("login_required")) return state;
        return login(fields[2], fields[3], fields[4]);
      case "TOTP":
        if (count != 1 || !state.equals("second_factor_required")) return state;
        return secondFactor(fields[2]);
      case "CONFIGURE":
        if (state.equals("login_required") || state.equals("authentication_failed")) return state;
        return configure();
      default:
        return state;
    }
  }

  static String login(String mode, String encodedUser, String encodedPassword) {
    Window window = loginWindow();
    if (window == null || loginSubmitted) return "authentication_pending";
    String toggleText = mode.equals("paper") ? "Paper Trading" : mode.equals("live") ? "Live Trading" : null;
    AbstractButton toggle = toggleText == null ? null : button(window, toggleText);
    if (toggle == null) return "unsupported_login";
    if (!toggle.isSelected()) {
      press(toggle);
      return "mode_selected";
    }
    List<JPasswordField> passwords = fields(window, JPasswordField.class);
    List<JTextField> texts = new ArrayList<>();
    for (JTextField field : fields(window, JTextField.class)) {
      if (field.isEditable() && !(field instanceof JPasswordField)) texts.add(field);
    }
    AbstractButton logIn = loginButton(window);
    if (texts.size() > 1) {
      AbstractButton more = button(window, "More Options");
      if (more != null) {
        press(more);
        return "login_required";
      }
    }
    if (texts.size() != 1 || passwords.size() != 1 || logIn == null) return "unsupported_login";
    String user = decode(encodedUser);
    String password = decode(encodedPassword);
    texts.get(0).setText(user);
    passwords.get(0).setText(password);
    loginSubmitted = true;
    press(logIn);
    return "authentication_pending";
  }

  static String secondFactor(String encodedSecret) {
    Window window = window("Second Factor");
    if (window == null || factorSubmitted) return "authentication_pending";
    if (!lower(visibleText(window)).contains("authenticator app")) return "second_factor_required";
    List<JTextField> inputs = fields(window, JTextField.class);
    AbstractButton ok = button(window, "OK");
    if (inputs.size() != 1 || ok == null) return "second_factor_required";
    String code;
    try {
      code = totp(decode(encodedSecret), Math.floorDiv(clock.getAsLong(), 1000L));
    } catch (RuntimeException invalid) {
      return "invalid_authenticator_secret";
    }
    inputs.get(0).setText(code);
    factorSubmitted = true;
    press(ok);
    return "authentication_pending";
  }

  static String state() {
    if (networkLoginFailure() != null) return "login_connection_failed";
    if (paperNotice() != null) return "paper_notice_requires_confirmation";
    for (Window window : Window.getWindows()) {
      for (Component component : components(window)) {
        if (component instanceof JMenuItem) {
          JMenuItem item = (JMenuItem) component;
          if (QUIT_ITEMS.contains(item.getText()) && exitListeners.add(item)) {
            item.addActionListener(event -> quitRequestedAt = clock.getAsLong());
          }
        }
      }
    }
    for (Window window : Window.getWindows()) {
      if (!window.isShowing()) continue;
      String text = lower(visibleText(window));
      for (String failure : AUTHENTICATION_FAILURES) {
        if (text.contains(failure)) return "authentication_failed";
      }
    }
    if (window("Second Factor") != null) return "second_factor_required";
    if (loginWindow() != null) return loginSubmitted ? "authentication_pending" : "login_required";
    if (window("Authenticating") != null || window("Requesting startup") != null) return "authentication_pending";
    for (Window window : Window.getWindows()) {
      if (window instanceof Dialog && window.isShowing() && ((Dialog) window).isModal()
          && !title(window).contains("Configuration")) {
        return "user_action_required";
      }
    }
    if (readonlyVerified) {
      Window configuration = window("Configuration");
      AbstractButton readOnly = configuration == null ? null : button(configuration, "Read-Only API");
      if (readOnly != null && !readOnly.isSelected()) readonlyVerified = false;
    }
    return readonlyVerified ? "readonly_verified" : "configuration_required";
  }

  /** One step of ticking Read-Only API and checking it again; the host calls it about every 2 s. */
  static String configure() {
    long now = clock.getAsLong();
    if (savedConfiguration != null) {
      if (savedConfiguration.isShowing()) return "configuring";
      savedConfiguration = null;
    }
    if (now < configAfter) return "configuring";
    Window configuration = window("Configuration");
    if (configuration == null) {
      for (Window window : Window.getWindows()) {
        if (window instanceof Dialog && window.isShowing() && ((Dialog) window).isModal()) {
          return "user_action_required";
        }
      }
      for (Window window : Window.getWindows()) {
        if (!window.isShowing()) continue;
        AbstractButton settings = button(window, "Settings");
        if (settings != null) {
          press(settings);
          configAfter = now + 800;
          return "configuring";
        }
        AbstractButton configure = button(window, "Configure");
        if (configure != null) {
          press(configure);
          configAfter = now + 500;
          return "configuring";
        }
      }
      return "configuration_required";
    }
    List<JTree> trees = fields(configuration, JTree.class);
    if (trees.isEmpty()) return "unsupported_configuration";
    JTree tree = trees.get(0);
    TreeModel model = tree.getModel();
    if (model == null || model.getRoot() == null) return "unsupported_configuration";
    TreePath path = treePath(model, new TreePath(model.getRoot()), "API", "Settings");
    if (path == null) return "unsupported_configuration";
    if (!path.equals(tree.getSelectionPath())) {
      tree.setSelectionPath(path);
      tree.scrollPathToVisible(path);
      configAfter = now + 500;
      return "configuring";
    }
    AbstractButton readOnly = button(configuration, "Read-Only API");
    AbstractButton ok = button(configuration, "OK");
    if (readOnly == null || ok == null) return "unsupported_configuration";
    if (verifying) {
      readonlyVerified = readOnly.isSelected();
      verifying = false;
      press(ok);
      configAfter = now + 1500;
      return readonlyVerified ? "readonly_verified" : "readonly_verification_failed";
    }
    if (!readOnly.isSelected()) press(readOnly);
    savedConfiguration = configuration;
    press(ok);
    verifying = true;
    configAfter = now + 1500;
    return "configuring";
  }

  // ---------------------------------------------------------------------------------------------
  // Window search

  static List<Component> components(Component root) {
    List<Component> all = new ArrayList<>();
    collect(root, all);
    return all;
  }

  private static void collect(Component component, List<Component> all) {
    all.add(component);
    if (component instanceof Container) {
      for (Component child : ((Container) component).getComponents()) collect(child, all);
    }
    if (component instanceof JMenu) {
      for (Component item : ((JMenu) component).getMenuComponents()) collect(item, all);
    }
  }

  static <T> List<T> fields(Component root, Class<T> kind) {
    List<T> found = new ArrayList<>();
    for (Component component : components(root)) {
      if (kind.isInstance(component) && component.isShowing()) found.add(kind.cast(component));
    }
    return found;
  }

  static AbstractButton button(Component root, String text) {
    if (text == null || text.isEmpty()) return null;
    for (AbstractButton candidate : fields(root, AbstractButton.class)) {
      if (text.equals(candidate.getText())) return candidate;
    }
    return null;
  }

  static Window window(String titlePart) {
    for (Window candidate : Window.getWindows()) {
      if (candidate.isShowing() && title(candidate).contains(titlePart)) return candidate;
    }
    return null;
  }

  static String title(Window window) {
    String title = null;
    if (window instanceof Frame) title = ((Frame) window).getTitle();
    else if (window instanceof Dialog) title = ((Dialog) window).getTitle();
    return title == null ? "" : title;
  }

  static String visibleText(Window window) {
    StringBuilder text = new StringBuilder(title(window));
    for (Component component : components(window)) {
      if (!component.isShowing()) continue;
      if (component instanceof JLabel) {
        String label = ((JLabel) component).getText();
        text.append(' ').append(label == null ? "" : label);
      } else if (component instanceof JTextComponent && !(component instanceof JTextField)) {
        javax.swing.text.Document document = ((JTextComponent) component).getDocument();
        try {
          String content = document.getText(0, document.getLength());
          text.append(' ').append(content);
        } catch (BadLocationException | RuntimeException unreadable) {
          // A document that cannot be read adds nothing.
        }
      }
    }
    return text.toString();
  }

  static AbstractButton loginButton(Component root) {
    AbstractButton paper = button(root, "Paper Log In");
    return paper != null ? paper : button(root, "Log In");
  }

  static Window loginWindow() {
    for (Window candidate : Window.getWindows()) {
      if (candidate.isShowing() && !fields(candidate, JPasswordField.class).isEmpty() && loginButton(candidate) != null) {
        return candidate;
      }
    }
    return null;
  }

  static Window paperNotice() {
    for (Window candidate : Window.getWindows()) {
      if (candidate.isShowing() && isPaperNoticeText(visibleText(candidate))
          && button(candidate, "I understand and accept") != null) {
        return candidate;
      }
    }
    return null;
  }

  static Window networkLoginFailure() {
    for (Window candidate : Window.getWindows()) {
      if (candidate.isShowing() && isNetworkLoginFailure(visibleText(candidate)) && button(candidate, "OK") != null) {
        return candidate;
      }
    }
    return null;
  }

  static TreePath treePath(TreeModel model, TreePath path, String parentText, String text) {
    Object node = path.getLastPathComponent();
    TreePath parent = path.getParentPath();
    if (parent != null && text.equals(String.valueOf(node))
        && parentText.equals(String.valueOf(parent.getLastPathComponent()))) {
      return path;
    }
    int children = model.getChildCount(node);
    for (int index = 0; index < children; index++) {
      TreePath found = treePath(model, path.pathByAddingChild(model.getChild(node, index)), parentText, text);
      if (found != null) return found;
    }
    return null;
  }

  static void press(AbstractButton button) {
    if (button != null) button.doClick(0);
  }

  // ---------------------------------------------------------------------------------------------
  // Texts

  static String decode(String base64) {
    return new String(Base64.getDecoder().decode(base64), StandardCharsets.UTF_8);
  }

  static boolean isWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r';
  }

  /** Every run of white space (space, tab, line feed, vertical tab, form feed, carriage return) as one blank. */
  static String collapseWhiteSpace(String text) {
    StringBuilder collapsed = new StringBuilder(text.length());
    boolean inRun = false;
    for (int index = 0; index < text.length(); index++) {
      char c = text.charAt(index);
      if (isWhiteSpace(c)) {
        if (!inRun) collapsed.append(' ');
        inRun = true;
      } else {
        collapsed.append(c);
        inRun = false;
      }
    }
    return collapsed.toString();
  }

  static String lower(String text) {
    return text.toLowerCase(Locale.ROOT);
  }

  static boolean isPaperNoticeText(String text) {
    String normalized = collapseWhiteSpace(lower(text));
    for (String part : PAPER_NOTICE) {
      if (!normalized.contains(part)) return false;
    }
    return true;
  }

  static boolean isNetworkLoginFailure(String text) {
    return collapseWhiteSpace(text).contains(NETWORK_LOGIN_FAILURE);
  }

  // ---------------------------------------------------------------------------------------------
  // One-time passwords

  static final String BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

  /** The secret's bytes: white space and "=" removed, upper-cased, decoded 5 bits a character. */
  static byte[] base32(String secret) {
    StringBuilder cleaned = new StringBuilder(secret.length());
    for (int index = 0; index < secret.length(); index++) {
      char c = secret.charAt(index);
      if (!isWhiteSpace(c) && c != '=') cleaned.append(c);
    }
    String text = cleaned.toString().toUpperCase(Locale.ROOT);
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    int buffer = 0;
    int bits = 0;
    for (int index = 0; index < text.length(); index++) {
      int value = BASE32.indexOf(text.charAt(index));
      if (value < 0) throw new IllegalArgumentException("invalid base32");
      buffer = (buffer << 5) | value;
      bits += 5;
      if (bits >= 8) {
        bytes.write((buffer >> (bits - 8)) & 0xff);
        bits -= 8;
      }
    }
    return bytes.toByteArray();
  }

  /** RFC 6238: HMAC-SHA1, 30 s steps from 1970, six digits. */
  static String totp(String secret, long seconds) {
    byte[] key = base32(secret);
    if (key.length < 10) throw new IllegalArgumentException("invalid secret");
    long counter = Math.floorDiv(seconds, 30L);
    byte[] message = new byte[8];
    for (int index = 7; index >= 0; index--) {
      message[index] = (byte) counter;
      counter >>>= 8;
    }
    byte[] digest;
    try {
      Mac mac = Mac.getInstance("HmacSHA1");
      mac.init(new SecretKeySpec(key, "HmacSHA1"));
      digest = mac.doFinal(message);
    } catch (java.security.GeneralSecurityException impossible) {
      throw new IllegalStateException(impossible);
    }
    int offset = digest[digest.length - 1] & 0x0f;
    int number = ((digest[offset] & 0x7f) << 24) | ((digest[offset + 1] & 0xff) << 16)
        | ((digest[offset + 2] & 0xff) << 8) | (digest[offset + 3] & 0xff);
    return String.format(Locale.ROOT, "%06d", number % 1000000);
  }

  private static void closeQuietly(Closeable socket) {
    try {
      socket.close();
    } catch (IOException ignored) {
      // Closing a socket that never served.
    }
  }
}
