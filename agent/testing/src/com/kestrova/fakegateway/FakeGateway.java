package com.kestrova.fakegateway;

import java.awt.BorderLayout;
import java.awt.CardLayout;
import java.awt.FlowLayout;
import java.awt.GridLayout;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.Reader;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Properties;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;
import javax.swing.BorderFactory;
import javax.swing.ButtonGroup;
import javax.swing.JButton;
import javax.swing.JCheckBox;
import javax.swing.JDialog;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JMenu;
import javax.swing.JMenuBar;
import javax.swing.JMenuItem;
import javax.swing.JPanel;
import javax.swing.JPasswordField;
import javax.swing.JScrollPane;
import javax.swing.JTextArea;
import javax.swing.JTextField;
import javax.swing.JToggleButton;
import javax.swing.JTree;
import javax.swing.SwingUtilities;
import javax.swing.Timer;
import javax.swing.WindowConstants;
import javax.swing.tree.DefaultMutableTreeNode;
import javax.swing.tree.TreePath;

/**
 * A stand-in for IB Gateway in tests: the windows, controls and texts of its sign-in, second factor,
 * paper notice and configuration, and an API port that opens after a successful sign-in.
 *
 * <p>Usage: {@code FakeGateway --scenario FILE --log FILE --control FILE [settings folder]}. The
 * scenario is a properties file (keys below); every event is appended to the log as one JSON object
 * per line; the test appends commands to the control file, one per line (see {@link #control}).
 *
 * <p>Scenario keys (all optional): {@code mode.initial} (live|paper, default live), {@code login.user},
 * {@code login.password} (the accepted credentials; unset accepts any), {@code login.moreOptions}
 * (true: a second text field shows until "More Options" is pressed), {@code login.networkFailures}
 * (the first N sign-ins fail with the connection error), {@code secondFactor} (none|totp|sms),
 * {@code totp.secret}, {@code paperNotice} (true|false, paper mode only), {@code authenticating.millis},
 * {@code readonly.initial}, {@code readonly.file} (written "true"/"false" with the setting, for the
 * fake TWS server behind), {@code config.closeDelayMillis}, {@code accounts.paper}, {@code accounts.live},
 * {@code api.port.paper} (4002), {@code api.port.live} (4001), {@code upstream.portFile} (the fake TWS
 * server's port file: other API clients are relayed there), {@code exit.delayMillis}.
 *
 * <p>The API port answers the text-framed session check (start as client 900019, current-time
 * requests) itself and relays every other client to the upstream server.
 */
public final class FakeGateway {
  static final int SESSION_CHECK_CLIENT = 900019;

  final Properties scenario;
  final Path log;
  final Path controlFile;
  final List<String> arguments;

  volatile boolean readOnly;
  volatile boolean brokerDown;
  volatile String mode;
  int networkFailuresLeft;
  boolean moreOptionsShown;

  JFrame loginFrame;
  JFrame mainFrame;
  JToggleButton liveToggle;
  JToggleButton paperToggle;
  JButton loginButton;
  JTextField userField;
  JTextField extraField;
  JPasswordField passwordField;
  JDialog modal;
  volatile ServerSocket apiServer;

  FakeGateway(Properties scenario, Path log, Path controlFile, List<String> arguments) {
    this.scenario = scenario;
    this.log = log;
    this.controlFile = controlFile;
    this.arguments = arguments;
    this.readOnly = flag("readonly.initial", false);
    this.mode = setting("mode.initial", "live");
    this.networkFailuresLeft = Integer.parseInt(setting("login.networkFailures", "0"));
    this.moreOptionsShown = flag("login.moreOptions", false);
  }

  public static void main(String[] args) throws IOException {
    Path scenarioPath = null;
    Path logPath = null;
    Path controlPath = null;
    List<String> rest = new ArrayList<>();
    for (int index = 0; index < args.length; index++) {
      switch (args[index]) {
        case "--scenario": scenarioPath = Paths.get(args[++index]); break;
        case "--log": logPath = Paths.get(args[++index]); break;
        case "--control": controlPath = Paths.get(args[++index]); break;
        default: rest.add(args[index]);
      }
    }
    Properties scenario = new Properties();
    if (scenarioPath != null) {
      try (Reader reader = Files.newBufferedReader(scenarioPath, StandardCharsets.UTF_8)) {
        scenario.load(reader);
      }
    }
    FakeGateway gateway = new FakeGateway(scenario, logPath, controlPath, rest);
    gateway.start();
  }

  void start() {
    Map<String, Object> started = new LinkedHashMap<>();
    started.put("args", arguments);
    started.put("userHome", System.getProperty("user.home"));
    started.put("jtsConfigDir", System.getProperty("jtsConfigDir"));
    started.put("locale", Locale.getDefault().toLanguageTag());
    started.put("pid", ProcessHandle.current().pid());
    event("started", started);
    writeReadOnlyFile();
    SwingUtilities.invokeLater(this::showLogin);
    if (controlFile != null) {
      Thread poller = new Thread(this::pollControl, "fake-gateway-control");
      poller.setDaemon(true);
      poller.start();
    }
  }

  String setting(String key, String fallback) {
    return scenario.getProperty(key, fallback);
  }

  boolean flag(String key, boolean fallback) {
    return Boolean.parseBoolean(setting(key, Boolean.toString(fallback)));
  }

  int apiPort() {
    return Integer.parseInt(mode.equals("live") ? setting("api.port.live", "4001") : setting("api.port.paper", "4002"));
  }

  // ---------------------------------------------------------------------------------------------
  // Event log

  synchronized void event(String name, Map<String, Object> fields) {
    if (log == null) return;
    StringBuilder line = new StringBuilder("{\"event\":").append(json(name));
    line.append(",\"time\":").append(System.currentTimeMillis());
    for (Map.Entry<String, Object> entry : fields.entrySet()) {
      line.append(',').append(json(entry.getKey())).append(':').append(json(entry.getValue()));
    }
    line.append("}\n");
    try {
      Files.write(log, line.toString().getBytes(StandardCharsets.UTF_8), StandardOpenOption.CREATE,
          StandardOpenOption.APPEND);
    } catch (IOException ignored) {
      // A test without a writable log sees no events.
    }
  }

  void event(String name, Object... keyValues) {
    Map<String, Object> fields = new LinkedHashMap<>();
    for (int index = 0; index + 1 < keyValues.length; index += 2) fields.put((String) keyValues[index], keyValues[index + 1]);
    event(name, fields);
  }

  static String json(Object value) {
    if (value == null) return "null";
    if (value instanceof Boolean || value instanceof Number) return value.toString();
    if (value instanceof List) {
      StringBuilder array = new StringBuilder("[");
      for (Object item : (List<?>) value) {
        if (array.length() > 1) array.append(',');
        array.append(json(item));
      }
      return array.append(']').toString();
    }
    String text = value.toString();
    StringBuilder quoted = new StringBuilder("\"");
    for (int index = 0; index < text.length(); index++) {
      char c = text.charAt(index);
      if (c == '"' || c == '\\') quoted.append('\\').append(c);
      else if (c < 0x20) quoted.append(String.format(Locale.ROOT, "\\u%04x", (int) c));
      else quoted.append(c);
    }
    return quoted.append('"').toString();
  }

  // ---------------------------------------------------------------------------------------------
  // Sign-in

  JMenuBar menuBar(boolean withConfigure) {
    JMenuBar bar = new JMenuBar();
    JMenu file = new JMenu("File");
    JMenuItem exit = new JMenuItem("Exit");
    exit.addActionListener(event -> exitFromMenu());
    file.add(exit);
    bar.add(file);
    if (withConfigure) {
      JMenu configure = new JMenu("Configure");
      JMenuItem settings = new JMenuItem("Settings");
      // The dialog is modal: it opens after the menu's action has returned.
      settings.addActionListener(event -> SwingUtilities.invokeLater(() -> openConfiguration(false)));
      configure.add(settings);
      bar.add(configure);
    }
    return bar;
  }

  void showLogin() {
    loginFrame = new JFrame("IB Gateway");
    loginFrame.setDefaultCloseOperation(WindowConstants.DO_NOTHING_ON_CLOSE);
    loginFrame.setJMenuBar(menuBar(false));
    JPanel form = new JPanel(new GridLayout(0, 2, 4, 4));
    form.setBorder(BorderFactory.createEmptyBorder(8, 8, 8, 8));
    liveToggle = new JToggleButton("Live Trading");
    paperToggle = new JToggleButton("Paper Trading");
    ButtonGroup group = new ButtonGroup();
    group.add(liveToggle);
    group.add(paperToggle);
    (mode.equals("paper") ? paperToggle : liveToggle).setSelected(true);
    liveToggle.addActionListener(event -> selectMode("live"));
    paperToggle.addActionListener(event -> selectMode("paper"));
    form.add(liveToggle);
    form.add(paperToggle);
    form.add(new JLabel("Username"));
    userField = new JTextField(16);
    form.add(userField);
    form.add(new JLabel("Password"));
    passwordField = new JPasswordField(16);
    form.add(passwordField);
    extraField = new JTextField("gdc1.ibllc.com", 16);
    extraField.setVisible(moreOptionsShown);
    JLabel extraLabel = new JLabel("Server");
    extraLabel.setVisible(moreOptionsShown);
    form.add(extraLabel);
    form.add(extraField);
    if (flag("login.moreOptions", false)) {
      JButton more = new JButton("More Options");
      more.addActionListener(event -> {
        moreOptionsShown = !moreOptionsShown;
        extraField.setVisible(moreOptionsShown);
        extraLabel.setVisible(moreOptionsShown);
        event("more_options", "shown", moreOptionsShown);
        loginFrame.pack();
      });
      form.add(more);
    }
    loginButton = new JButton(mode.equals("paper") ? "Paper Log In" : "Log In");
    loginButton.addActionListener(event -> submitLogin());
    form.add(loginButton);
    loginFrame.getContentPane().add(form);
    loginFrame.pack();
    loginFrame.setLocation(40, 40);
    loginFrame.setVisible(true);
    event("login_shown", "mode", mode);
  }

  void selectMode(String selected) {
    mode = selected;
    loginButton.setText(selected.equals("paper") ? "Paper Log In" : "Log In");
    event("mode_selected", "mode", selected);
  }

  void submitLogin() {
    String user = userField.getText();
    String password = new String(passwordField.getPassword());
    String expectedUser = scenario.getProperty("login.user");
    String expectedPassword = scenario.getProperty("login.password");
    boolean accepted = (expectedUser == null || expectedUser.equals(user))
        && (expectedPassword == null || expectedPassword.equals(password)) && !user.isEmpty();
    event("login_submitted", "mode", mode, "user", user, "passwordAccepted", accepted,
        "fieldsShown", moreOptionsShown ? 2 : 1);
    passwordField.setText("");
    if (networkFailuresLeft > 0) {
      networkFailuresLeft--;
      JDialog failure = dialog("Connection", false);
      JTextArea text = new JTextArea("Connection to server failed:\nServer disconnected, please try again");
      text.setEditable(false);
      failure.getContentPane().add(text, BorderLayout.CENTER);
      failure.getContentPane().add(buttons(okButton(failure, () -> event("network_failure_acknowledged"))),
          BorderLayout.SOUTH);
      show(failure);
      event("network_failure_shown");
      return;
    }
    loginFrame.setVisible(false);
    JDialog authenticating = dialog("Authenticating", false);
    authenticating.getContentPane().add(new JLabel("Authenticating..."));
    show(authenticating);
    later(Integer.parseInt(setting("authenticating.millis", "300")), () -> {
      authenticating.dispose();
      if (!accepted) {
        failed("Invalid username or password.");
      } else {
        askSecondFactor();
      }
    });
  }

  void failed(String message) {
    JDialog error = dialog("Error", false);
    error.getContentPane().add(new JLabel(message), BorderLayout.CENTER);
    error.getContentPane().add(buttons(okButton(error, () -> {})), BorderLayout.SOUTH);
    show(error);
    event("authentication_failed", "message", message);
  }

  void askSecondFactor() {
    String kind = setting("secondFactor", "none");
    if (kind.equals("none")) {
      afterSecondFactor();
      return;
    }
    JDialog factor = dialog("Second Factor Authentication", false);
    String prompt = kind.equals("totp")
        ? "Enter the 6-digit code shown in your authenticator app."
        : "Enter the code sent to your phone by SMS.";
    factor.getContentPane().add(new JLabel(prompt), BorderLayout.NORTH);
    JTextField code = new JTextField(8);
    factor.getContentPane().add(code, BorderLayout.CENTER);
    JButton ok = new JButton("OK");
    ok.addActionListener(event -> {
      factor.dispose();
      boolean valid = kind.equals("totp") && validCode(code.getText());
      event("second_factor", "code", code.getText(), "accepted", valid);
      if (valid) afterSecondFactor();
      else failed("Authentication failed: the code is not valid.");
    });
    factor.getContentPane().add(buttons(ok), BorderLayout.SOUTH);
    show(factor);
    event("second_factor_shown", "kind", kind);
  }

  boolean validCode(String code) {
    long step = System.currentTimeMillis() / 30000L;
    String secret = setting("totp.secret", "");
    for (long candidate = step - 1; candidate <= step + 1; candidate++) {
      if (code.equals(totp(secret, candidate))) return true;
    }
    return false;
  }

  void afterSecondFactor() {
    if (mode.equals("paper") && flag("paperNotice", false)) {
      JDialog notice = dialog("Warning", true);
      JTextArea text = new JTextArea("This is not a brokerage account. This is a paper trading account.\n"
          + "Please confirm that you understand and wish\nto conduct simulated trading before proceeding.");
      text.setEditable(false);
      notice.getContentPane().add(text, BorderLayout.CENTER);
      JButton accept = new JButton("I understand and accept");
      accept.addActionListener(event -> {
        notice.dispose();
        event("paper_notice_accepted");
        requestStartup();
      });
      notice.getContentPane().add(buttons(accept), BorderLayout.SOUTH);
      SwingUtilities.invokeLater(() -> show(notice));
      event("paper_notice_shown");
      return;
    }
    requestStartup();
  }

  void requestStartup() {
    JDialog startup = dialog("Requesting startup parameters", false);
    startup.getContentPane().add(new JLabel("Requesting startup parameters..."));
    show(startup);
    later(200, () -> {
      startup.dispose();
      showMain();
    });
  }

  void showMain() {
    mainFrame = new JFrame("IB Gateway");
    mainFrame.setDefaultCloseOperation(WindowConstants.DO_NOTHING_ON_CLOSE);
    mainFrame.setJMenuBar(menuBar(true));
    mainFrame.getContentPane().add(new JLabel("API server: 127.0.0.1:" + apiPort() + " (" + mode + ")"));
    mainFrame.pack();
    mainFrame.setSize(420, 160);
    mainFrame.setLocation(40, 40);
    mainFrame.setVisible(true);
    event("logged_in", "mode", mode, "port", apiPort());
    Thread server = new Thread(this::serveApi, "fake-gateway-api");
    server.setDaemon(true);
    server.start();
  }

  void exitFromMenu() {
    event("exit", "reason", "menu");
    int delay = Integer.parseInt(setting("exit.delayMillis", "0"));
    Thread exit = new Thread(() -> {
      sleep(delay);
      System.exit(0);
    }, "fake-gateway-exit");
    exit.start();
  }

  // ---------------------------------------------------------------------------------------------
  // Configuration

  void openConfiguration(boolean asUser) {
    JDialog dialog = dialog("Configuration", true);
    DefaultMutableTreeNode root = new DefaultMutableTreeNode("Configuration");
    DefaultMutableTreeNode api = new DefaultMutableTreeNode("API");
    DefaultMutableTreeNode settings = new DefaultMutableTreeNode("Settings");
    api.add(settings);
    api.add(new DefaultMutableTreeNode("Precautions"));
    root.add(api);
    DefaultMutableTreeNode lock = new DefaultMutableTreeNode("Lock and Exit");
    root.add(lock);
    JTree tree = new JTree(root);
    CardLayout cards = new CardLayout();
    JPanel pages = new JPanel(cards);
    pages.add(new JLabel("Select a page."), "empty");
    JPanel apiSettings = new JPanel(new GridLayout(0, 1));
    JCheckBox box = new JCheckBox("Read-Only API", readOnly);
    apiSettings.add(box);
    apiSettings.add(new JLabel("Socket port: " + apiPort()));
    pages.add(apiSettings, "api");
    tree.addTreeSelectionListener(event -> {
      TreePath path = event.getNewLeadSelectionPath();
      boolean onApi = path != null && path.getLastPathComponent() == settings;
      cards.show(pages, onApi ? "api" : "empty");
    });
    JButton ok = new JButton("OK");
    ok.addActionListener(event -> {
      readOnly = box.isSelected();
      writeReadOnlyFile();
      event("config_saved", "readOnly", readOnly);
      int delay = Integer.parseInt(setting("config.closeDelayMillis", "0"));
      if (delay <= 0) dialog.dispose();
      else later(delay, dialog::dispose);
    });
    JButton cancel = new JButton("Cancel");
    cancel.addActionListener(event -> dialog.dispose());
    dialog.getContentPane().add(new JScrollPane(tree), BorderLayout.WEST);
    dialog.getContentPane().add(pages, BorderLayout.CENTER);
    dialog.getContentPane().add(buttons(ok, cancel), BorderLayout.SOUTH);
    dialog.setSize(480, 260);
    if (asUser) {
      TreePath path = new TreePath(new Object[] {root, api, settings});
      tree.expandPath(path.getParentPath());
      tree.setSelectionPath(path);
      box.setSelected(false);
      event("readonly_unticked_by_user");
    }
    event("configuration_opened");
    dialog.setVisible(true);
  }

  void writeReadOnlyFile() {
    String target = scenario.getProperty("readonly.file");
    if (target == null) return;
    try {
      Path path = Paths.get(target);
      Path temporary = Paths.get(target + ".tmp");
      Files.write(temporary, Boolean.toString(readOnly).getBytes(StandardCharsets.UTF_8));
      Files.move(temporary, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    } catch (IOException ignored) {
      event("readonly_file_failed");
    }
  }

  // ---------------------------------------------------------------------------------------------
  // Control file

  void pollControl() {
    int done = 0;
    while (true) {
      sleep(100);
      List<String> lines;
      try {
        lines = Files.readAllLines(controlFile, StandardCharsets.UTF_8);
      } catch (IOException missing) {
        continue;
      }
      for (; done < lines.size(); done++) {
        String line = lines.get(done).trim();
        if (!line.isEmpty()) control(line);
      }
    }
  }

  /**
   * Control commands: exit_menu (File, Exit), crash (ends with status 1 and no quit action), halt
   * (ends at once, no shutdown hooks), untick_readonly (opens the configuration as the user and unticks
   * the box), modal / dismiss_modal (an unexpected modal dialog), broker_down / broker_up.
   */
  void control(String command) {
    event("control", "command", command);
    switch (command) {
      case "exit_menu":
        SwingUtilities.invokeLater(() -> {
          JFrame frame = mainFrame != null && mainFrame.isShowing() ? mainFrame : loginFrame;
          frame.getJMenuBar().getMenu(0).getItem(0).doClick(0);
        });
        break;
      case "crash":
        System.exit(1);
        break;
      case "halt":
        Runtime.getRuntime().halt(137);
        break;
      case "untick_readonly":
        SwingUtilities.invokeLater(() -> openConfiguration(true));
        break;
      case "modal":
        SwingUtilities.invokeLater(() -> {
          modal = dialog("Important", true);
          modal.getContentPane().add(new JLabel("Please read this message before you continue."), BorderLayout.CENTER);
          modal.getContentPane().add(buttons(okButton(modal, () -> {})), BorderLayout.SOUTH);
          show(modal);
        });
        break;
      case "dismiss_modal":
        SwingUtilities.invokeLater(() -> {
          if (modal != null) modal.dispose();
        });
        break;
      case "broker_down":
        brokerDown = true;
        break;
      case "broker_up":
        brokerDown = false;
        break;
      default:
        event("unknown_control", "command", command);
    }
  }

  // ---------------------------------------------------------------------------------------------
  // API port

  void serveApi() {
    try {
      ServerSocket server = new ServerSocket();
      server.setReuseAddress(true);
      server.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), apiPort()), 16);
      apiServer = server;
      event("api_listening", "port", apiPort());
      while (true) {
        Socket client = server.accept();
        Thread connection = new Thread(() -> serveClient(client), "fake-gateway-api-client");
        connection.setDaemon(true);
        connection.start();
      }
    } catch (IOException failed) {
      event("api_failed", "message", String.valueOf(failed.getMessage()));
    }
  }

  void serveClient(Socket client) {
    Socket upstream = null;
    try (Socket socket = client) {
      socket.setTcpNoDelay(true);
      DataInputStream in = new DataInputStream(socket.getInputStream());
      OutputStream out = socket.getOutputStream();
      byte[] prefix = new byte[4];
      in.readFully(prefix);
      if (!new String(prefix, StandardCharsets.ISO_8859_1).equals("API\0")) {
        event("api_client", "kind", "refused");
        return;
      }
      byte[] versions = readFrame(in);
      upstream = connectUpstream();
      if (upstream != null) {
        OutputStream up = upstream.getOutputStream();
        up.write(prefix);
        writeFrame(up, versions);
        DataInputStream upIn = new DataInputStream(upstream.getInputStream());
        writeFrame(out, readFrame(upIn));
      } else {
        writeFrame(out, fields("176", "20240102 09:30:00 US/Eastern"));
      }
      byte[] first = readFrame(in);
      List<String> start = textFields(first);
      if (start.size() >= 3 && start.get(0).equals("71") && start.get(2).equals(Integer.toString(SESSION_CHECK_CLIENT))) {
        if (upstream != null) upstream.close();
        event("api_client", "kind", "session_check");
        sessionCheck(in, out);
        return;
      }
      if (upstream == null) {
        event("api_client", "kind", "no_upstream");
        return;
      }
      event("api_client", "kind", "relay");
      writeFrame(upstream.getOutputStream(), first);
      relay(socket, upstream);
    } catch (IOException ended) {
      // The client or the upstream went away.
    } finally {
      if (upstream != null) {
        try {
          upstream.close();
        } catch (IOException ignored) {
          // Already closed.
        }
      }
    }
  }

  Socket connectUpstream() {
    String portFile = scenario.getProperty("upstream.portFile");
    if (portFile == null) return null;
    try {
      int port = Integer.parseInt(new String(Files.readAllBytes(Paths.get(portFile)), StandardCharsets.UTF_8).trim());
      Socket socket = new Socket();
      socket.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 2000);
      socket.setTcpNoDelay(true);
      return socket;
    } catch (IOException | NumberFormatException unavailable) {
      event("upstream_unavailable");
      return null;
    }
  }

  void relay(Socket client, Socket upstream) throws IOException {
    Thread back = new Thread(() -> pump(upstream, client), "fake-gateway-relay");
    back.setDaemon(true);
    back.start();
    pump(client, upstream);
    try {
      back.join(2000);
    } catch (InterruptedException interrupted) {
      Thread.currentThread().interrupt();
    }
  }

  static void pump(Socket from, Socket to) {
    byte[] buffer = new byte[8192];
    try {
      InputStream in = from.getInputStream();
      OutputStream out = to.getOutputStream();
      for (int count; (count = in.read(buffer)) > 0; ) {
        out.write(buffer, 0, count);
        out.flush();
      }
      to.shutdownOutput();
    } catch (IOException ended) {
      // One side closed.
    }
  }

  void sessionCheck(DataInputStream in, OutputStream out) throws IOException {
    String accounts = mode.equals("live") ? setting("accounts.live", "U1234567") : setting("accounts.paper", "DU1234567");
    if (brokerDown) {
      writeFrame(out, fields("4", "2", "-1", "1100", "Connectivity between IB and Trader Workstation has been lost."));
    } else {
      writeFrame(out, fields("9", "1", "1"));
      writeFrame(out, fields("15", "1", accounts));
    }
    while (true) {
      List<String> request = textFields(readFrame(in));
      if (request.isEmpty() || !request.get(0).equals("49")) continue;
      event("heartbeat", "brokerDown", brokerDown);
      if (brokerDown) {
        writeFrame(out, fields("4", "2", "-1", "1100", "Connectivity between IB and Trader Workstation has been lost."));
      } else {
        writeFrame(out, fields("49", "1", Long.toString(System.currentTimeMillis() / 1000L)));
      }
    }
  }

  static byte[] readFrame(DataInputStream in) throws IOException {
    int length = in.readInt();
    if (length <= 0 || length > (1 << 24)) throw new IOException("bad frame length " + length);
    byte[] payload = new byte[length];
    in.readFully(payload);
    return payload;
  }

  static void writeFrame(OutputStream out, byte[] payload) throws IOException {
    byte[] frame = new byte[4 + payload.length];
    frame[0] = (byte) (payload.length >>> 24);
    frame[1] = (byte) (payload.length >>> 16);
    frame[2] = (byte) (payload.length >>> 8);
    frame[3] = (byte) payload.length;
    System.arraycopy(payload, 0, frame, 4, payload.length);
    out.write(frame);
    out.flush();
  }

  static byte[] fields(String... values) {
    ByteArrayOutputStream payload = new ByteArrayOutputStream();
    for (String value : values) {
      payload.writeBytes(value.getBytes(StandardCharsets.UTF_8));
      payload.write(0);
    }
    return payload.toByteArray();
  }

  static List<String> textFields(byte[] payload) {
    List<String> result = new ArrayList<>();
    int start = 0;
    for (int index = 0; index < payload.length; index++) {
      if (payload[index] == 0) {
        result.add(new String(payload, start, index - start, StandardCharsets.UTF_8));
        start = index + 1;
      }
    }
    return result;
  }

  // ---------------------------------------------------------------------------------------------
  // Helpers

  JDialog dialog(String title, boolean modal) {
    JDialog dialog = new JDialog(mainFrame != null ? mainFrame : loginFrame, title, modal);
    dialog.setDefaultCloseOperation(WindowConstants.DISPOSE_ON_CLOSE);
    dialog.getContentPane().setLayout(new BorderLayout(6, 6));
    return dialog;
  }

  static void show(JDialog dialog) {
    dialog.pack();
    if (dialog.getWidth() < 320) dialog.setSize(320, Math.max(dialog.getHeight(), 120));
    dialog.setLocation(80, 80);
    dialog.setVisible(true);
  }

  static JPanel buttons(JButton... buttons) {
    JPanel row = new JPanel(new FlowLayout(FlowLayout.RIGHT));
    for (JButton button : buttons) row.add(button);
    return row;
  }

  static JButton okButton(JDialog dialog, Runnable then) {
    JButton ok = new JButton("OK");
    ok.addActionListener(event -> {
      dialog.dispose();
      then.run();
    });
    return ok;
  }

  static void later(int millis, Runnable action) {
    Timer timer = new Timer(millis, event -> action.run());
    timer.setRepeats(false);
    timer.start();
  }

  static void sleep(long millis) {
    try {
      Thread.sleep(millis);
    } catch (InterruptedException interrupted) {
      Thread.currentThread().interrupt();
    }
  }

  /** RFC 6238 code of one 30 s step, written independently of the agent's. */
  static String totp(String secret, long step) {
    String alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    String cleaned = secret.replaceAll("[\\s=]", "").toUpperCase(Locale.ROOT);
    ByteArrayOutputStream key = new ByteArrayOutputStream();
    long buffer = 0;
    int bits = 0;
    for (char c : cleaned.toCharArray()) {
      int value = alphabet.indexOf(c);
      if (value < 0) return "invalid";
      buffer = (buffer << 5) | value;
      bits += 5;
      if (bits >= 8) {
        key.write((int) (buffer >> (bits - 8)) & 0xff);
        bits -= 8;
      }
    }
    try {
      Mac mac = Mac.getInstance("HmacSHA1");
      mac.init(new SecretKeySpec(key.toByteArray(), "HmacSHA1"));
      byte[] counter = new byte[8];
      for (int index = 0; index < 8; index++) counter[index] = (byte) (step >>> (56 - 8 * index));
      byte[] digest = mac.doFinal(counter);
      int offset = digest[19] & 0xf;
      int number = ((digest[offset] & 0x7f) << 24) | ((digest[offset + 1] & 0xff) << 16)
          | ((digest[offset + 2] & 0xff) << 8) | (digest[offset + 3] & 0xff);
      return String.format(Locale.ROOT, "%06d", number % 1000000);
    } catch (Exception failed) {
      return "invalid";
    }
  }
}
