package com.kestrova.gateway;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.BorderLayout;
import java.awt.GridLayout;
import java.awt.event.WindowEvent;
import java.nio.charset.StandardCharsets;
import java.util.Base64;
import java.util.concurrent.atomic.AtomicInteger;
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
import javax.swing.JTextArea;
import javax.swing.JTextField;
import javax.swing.JToggleButton;
import javax.swing.JTree;
import javax.swing.tree.DefaultMutableTreeNode;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The agent against real Swing windows that look like IB Gateway's, on a virtual display. */
class WindowsTest {
  static final String SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

  @BeforeEach
  void clean() throws Exception {
    Ui.resetAgent();
  }

  static String b64(String text) {
    return Base64.getEncoder().encodeToString(text.getBytes(StandardCharsets.UTF_8));
  }

  /** A login window as IB Gateway shows it. */
  static final class Login {
    JFrame frame;
    JToggleButton live;
    JToggleButton paper;
    JTextField user;
    JTextField extra;
    JPasswordField password;
    JButton logIn;
    final AtomicInteger presses = new AtomicInteger();

    static Login show(boolean liveSelected, boolean extraField, boolean moreOptions) throws Exception {
      Login login = new Login();
      Ui.run(() -> {
        login.frame = new JFrame("IB Gateway");
        JPanel panel = new JPanel(new GridLayout(0, 2));
        login.live = new JToggleButton("Live Trading");
        login.paper = new JToggleButton("Paper Trading");
        ButtonGroup group = new ButtonGroup();
        group.add(login.live);
        group.add(login.paper);
        (liveSelected ? login.live : login.paper).setSelected(true);
        panel.add(login.live);
        panel.add(login.paper);
        panel.add(new JLabel("Username"));
        login.user = new JTextField(12);
        panel.add(login.user);
        panel.add(new JLabel("Password"));
        login.password = new JPasswordField(12);
        panel.add(login.password);
        login.extra = new JTextField(12);
        login.extra.setVisible(extraField);
        panel.add(login.extra);
        JTextField readOnlyField = new JTextField("not editable");
        readOnlyField.setEditable(false);
        panel.add(readOnlyField);
        if (moreOptions) {
          JButton more = new JButton("More Options");
          more.addActionListener(e -> login.extra.setVisible(false));
          panel.add(more);
        }
        login.logIn = new JButton(liveSelected ? "Log In" : "Paper Log In");
        login.logIn.addActionListener(e -> login.presses.incrementAndGet());
        panel.add(login.logIn);
        login.frame.getContentPane().add(panel);
        login.frame.pack();
        login.frame.setVisible(true);
      });
      return login;
    }
  }

  static JDialog dialog(String title, boolean modal, String text, String... buttons) throws Exception {
    return Ui.call(() -> {
      JDialog dialog = new JDialog((JFrame) null, title, modal);
      dialog.getContentPane().setLayout(new BorderLayout());
      JTextArea area = new JTextArea(text);
      dialog.getContentPane().add(area, BorderLayout.CENTER);
      JPanel row = new JPanel();
      for (String label : buttons) {
        JButton button = new JButton(label);
        button.addActionListener(e -> dialog.dispose());
        row.add(button);
      }
      dialog.getContentPane().add(row, BorderLayout.SOUTH);
      dialog.pack();
      if (modal) {
        javax.swing.SwingUtilities.invokeLater(() -> dialog.setVisible(true));
      } else {
        dialog.setVisible(true);
      }
      return dialog;
    });
  }

  static void waitShowing(java.awt.Window window) throws Exception {
    for (int i = 0; i < 200 && !Ui.call(window::isShowing); i++) Thread.sleep(10);
  }

  @Test
  void loginSelectsTheModeThenFillsTheForm() throws Exception {
    Login login = Login.show(true, false, false);
    assertEquals("login_required", Ui.command("STATE"));
    assertEquals("mode_selected", Ui.command("LOGIN", "paper", b64("alice"), b64("p\u00e4ss\tword")));
    assertTrue(Ui.call(login.paper::isSelected));
    assertEquals("", Ui.call(login.user::getText));

    assertEquals("authentication_pending", Ui.command("LOGIN", "paper", b64("alice"), b64("p\u00e4ss\tword")));
    assertEquals("alice", Ui.call(login.user::getText));
    assertEquals("p\u00e4ss\tword", Ui.call(() -> new String(login.password.getPassword())));
    assertEquals(1, login.presses.get());
    assertTrue(Agent.loginSubmitted);
    // The form stays up while IB Gateway authenticates: no second submission.
    assertEquals("authentication_pending", Ui.command("STATE"));
    assertEquals("authentication_pending", Ui.command("LOGIN", "paper", b64("alice"), b64("x")));
    assertEquals(1, login.presses.get());
  }

  @Test
  void loginRefusesWhatItCannotFill() throws Exception {
    Login login = Login.show(false, true, true);
    // Two editable text fields and "More Options": pressed, and asked again.
    assertEquals("login_required", Ui.command("LOGIN", "paper", b64("u"), b64("p")));
    assertFalse(Ui.call(login.extra::isShowing));
    assertEquals("authentication_pending", Ui.command("LOGIN", "paper", b64("u"), b64("p")));
    Ui.resetAgent();

    Login.show(false, true, false);
    assertEquals("unsupported_login", Ui.command("LOGIN", "paper", b64("u"), b64("p")));
    assertEquals("unsupported_login", Ui.command("LOGIN", "demo", b64("u"), b64("p")));
    Ui.resetAgent();

    Login plain = Login.show(false, false, false);
    String[][] ignored = {
      {"LOGIN", "paper", b64("u"), b64("p"), "extra"},
      {"LOGIN", "paper", b64("u")},
      {"TOTP"},
      {"Login", "paper", b64("u"), b64("p")},
      {"CONFIGURE"},
    };
    for (String[] request : ignored) assertEquals("login_required", Ui.command(request));
    assertEquals(0, plain.presses.get());
    assertEquals("", Ui.call(plain.user::getText));
  }

  @Test
  void invalidBase64InLoginFailsTheCommand() throws Exception {
    Login login = Login.show(false, false, false);
    assertEquals("busy", Agent.runOnUiThread(new String[] {"t", "LOGIN", "paper", "not base64!", b64("p")}));
    assertEquals("busy", Agent.runOnUiThread(new String[] {"t", "LOGIN", "paper", b64("u"), "%%%"}));
    assertEquals("", Ui.call(login.user::getText));
    assertEquals(0, login.presses.get());
    assertFalse(Agent.loginSubmitted);
    // Padding is optional.
    assertEquals("authentication_pending", Ui.command("LOGIN", "paper", "YWxpY2U", b64("p")));
    assertEquals("alice", Ui.call(login.user::getText));
  }

  static JDialog secondFactor(String prompt, AtomicInteger presses, JTextField[] field) throws Exception {
    return Ui.call(() -> {
      JDialog dialog = new JDialog((JFrame) null, "Second Factor Authentication", false);
      dialog.getContentPane().setLayout(new BorderLayout());
      dialog.getContentPane().add(new JLabel(prompt), BorderLayout.NORTH);
      field[0] = new JTextField(8);
      dialog.getContentPane().add(field[0], BorderLayout.CENTER);
      JButton ok = new JButton("OK");
      ok.addActionListener(e -> presses.incrementAndGet());
      dialog.getContentPane().add(ok, BorderLayout.SOUTH);
      dialog.pack();
      dialog.setVisible(true);
      return dialog;
    });
  }

  @Test
  void secondFactorEntersTheCurrentCode() throws Exception {
    AtomicInteger presses = new AtomicInteger();
    JTextField[] field = new JTextField[1];
    secondFactor("Enter the code from your Authenticator App.", presses, field);
    assertEquals("second_factor_required", Ui.command("STATE"));
    assertEquals("second_factor_required", Ui.command("TOTP"));
    assertEquals("invalid_authenticator_secret", Ui.command("TOTP", "***"));
    assertEquals("invalid_authenticator_secret", Ui.command("TOTP", b64("GEZDGNBVGY3TQOJ")));
    assertEquals("invalid_authenticator_secret", Ui.command("TOTP", b64("GEZDGNBVGY3TQOJ1")));
    assertEquals(0, presses.get());
    assertEquals("", Ui.call(field[0]::getText));

    assertEquals("authentication_pending", Ui.command("TOTP", b64(" gezd gnbv gy3t qojq gezd gnbv gy3t qojq== ")));
    assertEquals(Agent.totp(SECRET, Ui.now.get() / 1000), Ui.call(field[0]::getText));
    assertEquals(1, presses.get());
    assertEquals("authentication_pending", Ui.command("TOTP", b64(SECRET)));
    assertEquals(1, presses.get());
  }

  @Test
  void secondFactorOfAnotherKindIsLeftToTheUser() throws Exception {
    AtomicInteger presses = new AtomicInteger();
    JTextField[] field = new JTextField[1];
    secondFactor("Enter the code sent to your phone.", presses, field);
    assertEquals("second_factor_required", Ui.command("TOTP", b64(SECRET)));
    assertEquals("", Ui.call(field[0]::getText));
    assertEquals(0, presses.get());
  }

  @Test
  void paperNoticeIsAcceptedOnlyWithItsButton() throws Exception {
    String notice = "This is not a brokerage account.\nThis is a PAPER trading account. Please confirm\n"
        + "that you understand and wish\n\nto conduct simulated trading before proceeding.";
    JDialog withoutButton = dialog("Warning", false, notice, "Close");
    assertNotEquals("paper_notice_requires_confirmation", Ui.command("STATE"));
    Ui.run(withoutButton::dispose);

    JDialog shown = dialog("Warning", false, notice, "I understand and accept");
    assertEquals("paper_notice_requires_confirmation", Ui.command("STATE"));
    assertEquals("paper_notice_requires_confirmation", Ui.command("ACCEPT_PAPER_NOTICE", "live"));
    assertEquals("paper_notice_requires_confirmation", Ui.command("ACCEPT_PAPER_NOTICE"));
    assertTrue(Ui.call(shown::isShowing));
    assertEquals("authentication_pending", Ui.command("ACCEPT_PAPER_NOTICE", "paper"));
    assertFalse(Ui.call(shown::isShowing));
  }

  @Test
  void networkFailureIsAcknowledgedAndTheLoginRepeated() throws Exception {
    Login login = Login.show(false, false, false);
    assertEquals("authentication_pending", Ui.command("LOGIN", "paper", b64("u"), b64("p")));
    JDialog failure = dialog("Connection", false, "Connection to server failed:\nServer disconnected, please try again", "OK");
    assertEquals("login_connection_failed", Ui.command("STATE"));
    assertEquals("login_connection_failed", Ui.command("LOGIN", "paper", b64("u"), b64("p")));
    assertEquals("login_required", Ui.command("RETRY_NETWORK_LOGIN"));
    assertFalse(Ui.call(failure::isShowing));
    assertFalse(Agent.loginSubmitted);
    assertEquals("login_required", Ui.command("STATE"));
    assertEquals("authentication_pending", Ui.command("LOGIN", "paper", b64("u"), b64("p")));
    assertEquals(2, login.presses.get());
    // Without the failure window the retry only answers the state.
    assertEquals("authentication_pending", Ui.command("RETRY_NETWORK_LOGIN"));
  }

  @Test
  void statesOfOtherWindows() throws Exception {
    JDialog failed = dialog("Error", false, "Login failed: Invalid username or password.", "OK");
    assertEquals("authentication_failed", Ui.command("STATE"));
    assertEquals("authentication_failed", Ui.command("CONFIGURE"));
    Ui.run(failed::dispose);

    JDialog authenticating = dialog("Authenticating...", false, "Please wait", "Cancel");
    assertEquals("authentication_pending", Ui.command("STATE"));
    Ui.run(authenticating::dispose);
    JDialog startup = dialog("Requesting startup parameters", false, "", "Cancel");
    assertEquals("authentication_pending", Ui.command("STATE"));
    Ui.run(startup::dispose);

    JDialog configuration = dialog("Configuration", true, "", "OK");
    waitShowing(configuration);
    assertEquals("configuration_required", Ui.command("STATE"));
    Ui.run(configuration::dispose);
    JDialog unexpected = dialog("Important", true, "Please read this.", "OK");
    waitShowing(unexpected);
    assertEquals("user_action_required", Ui.command("STATE"));
    assertEquals("user_action_required", Ui.command("CONFIGURE"));
    Ui.run(unexpected::dispose);
    assertEquals("configuration_required", Ui.command("STATE"));
  }

  /** IB Gateway's main window with its Configure menu and a configuration dialog. */
  static final class Gateway {
    JFrame frame;
    JDialog configuration;
    boolean readOnly;
    boolean keepsSetting = true;
    long closeDelayMillis;
    final AtomicInteger saves = new AtomicInteger();
    JMenuItem exit;

    static Gateway show() throws Exception {
      Gateway gateway = new Gateway();
      Ui.run(() -> {
        gateway.frame = new JFrame("IB Gateway");
        JMenuBar bar = new JMenuBar();
        JMenu file = new JMenu("File");
        gateway.exit = new JMenuItem("Exit");
        file.add(gateway.exit);
        bar.add(file);
        JMenu configure = new JMenu("Configure");
        JMenuItem settings = new JMenuItem("Settings");
        settings.addActionListener(e -> gateway.openConfiguration());
        configure.add(settings);
        bar.add(configure);
        gateway.frame.setJMenuBar(bar);
        gateway.frame.getContentPane().add(new JLabel("API"));
        gateway.frame.setSize(400, 200);
        gateway.frame.setVisible(true);
      });
      return gateway;
    }

    void openConfiguration() {
      configuration = new JDialog(frame, "Configuration", false);
      DefaultMutableTreeNode root = new DefaultMutableTreeNode("Configuration");
      DefaultMutableTreeNode api = new DefaultMutableTreeNode("API");
      api.add(new DefaultMutableTreeNode("Settings"));
      root.add(api);
      JTree tree = new JTree(root);
      JCheckBox box = new JCheckBox("Read-Only API", readOnly);
      JButton ok = new JButton("OK");
      JDialog dialog = configuration;
      ok.addActionListener(e -> {
        saves.incrementAndGet();
        if (keepsSetting) readOnly = box.isSelected();
        if (closeDelayMillis == 0) dialog.dispose();
      });
      dialog.getContentPane().add(tree, BorderLayout.WEST);
      dialog.getContentPane().add(box, BorderLayout.CENTER);
      dialog.getContentPane().add(ok, BorderLayout.SOUTH);
      dialog.pack();
      dialog.setVisible(true);
    }
  }

  /** CONFIGURE until the answer differs from "configuring", moving the clock by the given step. */
  static String configureUntilDone(long step) throws Exception {
    for (int i = 0; i < 40; i++) {
      String answer = Ui.command("CONFIGURE");
      if (!answer.equals("configuring")) return answer;
      Ui.advance(step);
    }
    return "never done";
  }

  @Test
  void configurationTicksReadOnlyThenChecksItAgain() throws Exception {
    Gateway gateway = Gateway.show();
    assertEquals("configuration_required", Ui.command("STATE"));
    // Each step waits for its pause: without the clock moving nothing more happens.
    assertEquals("configuring", Ui.command("CONFIGURE"));
    assertEquals("configuring", Ui.command("CONFIGURE"));
    assertEquals(null, gateway.configuration);
    assertEquals("readonly_verified", configureUntilDone(500));
    assertTrue(gateway.readOnly);
    assertEquals(2, gateway.saves.get());
    assertEquals("readonly_verified", Ui.command("STATE"));

    // The user unticks the box later in an open configuration dialog.
    Ui.run(() -> {
      gateway.openConfiguration();
      ((JCheckBox) ((java.awt.Container) gateway.configuration.getContentPane()).getComponent(1)).setSelected(false);
    });
    assertEquals("configuration_required", Ui.command("STATE"));
    assertFalse(Agent.readonlyVerified);
  }

  @Test
  void configurationWaitsForTheSavedDialogToClose() throws Exception {
    Gateway gateway = Gateway.show();
    gateway.closeDelayMillis = 1;
    String answer;
    int steps = 0;
    do {
      answer = Ui.command("CONFIGURE");
      Ui.advance(2000);
      steps++;
    } while (gateway.saves.get() == 0 && steps < 20);
    assertEquals("configuring", answer);
    // The dialog still shows: every step answers "configuring", whatever the clock.
    for (int i = 0; i < 3; i++) {
      Ui.advance(5000);
      assertEquals("configuring", Ui.command("CONFIGURE"));
    }
    assertEquals(1, gateway.saves.get());
    Ui.run(gateway.configuration::dispose);
    gateway.closeDelayMillis = 0;
    // Once closed, 1.5 s must still pass after the press: the clock has moved far beyond.
    assertEquals("readonly_verified", configureUntilDone(500));
  }

  @Test
  void configurationFailsWhenTheSettingDoesNotStick() throws Exception {
    Gateway gateway = Gateway.show();
    gateway.keepsSetting = false;
    assertEquals("readonly_verification_failed", configureUntilDone(500));
    assertFalse(Agent.readonlyVerified);
    assertEquals("configuration_required", Ui.command("STATE"));
  }

  @Test
  void configurationWithoutTheExpectedControls() throws Exception {
    JDialog noTree = dialog("Configuration", false, "nothing here", "OK");
    assertEquals("unsupported_configuration", Ui.command("CONFIGURE"));
    Ui.run(noTree::dispose);
    Ui.run(() -> {
      JDialog dialog = new JDialog((JFrame) null, "Configuration", false);
      DefaultMutableTreeNode root = new DefaultMutableTreeNode("Configuration");
      root.add(new DefaultMutableTreeNode("Settings"));
      dialog.getContentPane().add(new JTree(root));
      dialog.pack();
      dialog.setVisible(true);
    });
    assertEquals("unsupported_configuration", Ui.command("CONFIGURE"));
    Ui.resetAgent();
    // No window with "Settings" or "Configure" at all.
    Ui.run(() -> {
      JFrame frame = new JFrame("IB Gateway");
      frame.getContentPane().add(new JLabel("nothing"));
      frame.pack();
      frame.setVisible(true);
    });
    assertEquals("configuration_required", Ui.command("CONFIGURE"));
  }

  @Test
  void quitActionsAreTracked() throws Exception {
    Gateway gateway = Gateway.show();
    JMenuItem[] hidden = new JMenuItem[2];
    Ui.run(() -> {
      JFrame never = new JFrame("Other");
      JMenuBar bar = new JMenuBar();
      JMenu menu = new JMenu("程序");
      hidden[0] = new JMenuItem("退出");
      hidden[1] = new JMenuItem("Close");
      menu.add(hidden[0]);
      menu.add(hidden[1]);
      bar.add(menu);
      never.setJMenuBar(bar);
    });
    Ui.command("STATE");
    Ui.command("STATE");
    assertTrue(Agent.exitListeners.contains(gateway.exit));
    assertTrue(Agent.exitListeners.contains(hidden[0]));
    assertFalse(Agent.exitListeners.contains(hidden[1]));
    assertEquals(1, countAgentListeners(gateway.exit));

    Ui.advance(1000);
    Ui.run(() -> hidden[1].doClick(0));
    assertEquals(0, Agent.quitRequestedAt);
    Ui.run(() -> hidden[0].doClick(0));
    assertEquals(Ui.now.get(), Agent.quitRequestedAt);

    // A window-closing event of the main frame, and an Exit action seen by the toolkit listener.
    Agent.quitRequestedAt = 0;
    Agent.trackQuit(new WindowEvent(gateway.frame, WindowEvent.WINDOW_CLOSING));
    assertEquals(Ui.now.get(), Agent.quitRequestedAt);
    Agent.quitRequestedAt = 0;
    Ui.run(() -> Agent.trackQuit(new WindowEvent(new JFrame("Settings"), WindowEvent.WINDOW_CLOSING)));
    assertEquals(0, Agent.quitRequestedAt);
    Agent.trackQuit(new java.awt.event.ActionEvent(new JMenuItem("Log Out"), java.awt.event.ActionEvent.ACTION_PERFORMED, "x"));
    assertEquals(Ui.now.get(), Agent.quitRequestedAt);
  }

  static int countAgentListeners(JMenuItem item) {
    // The test adds none; every listener on the item is the agent's.
    return item.getActionListeners().length;
  }
}
