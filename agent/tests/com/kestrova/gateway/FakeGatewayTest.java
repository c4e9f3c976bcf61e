package com.kestrova.gateway;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.Writer;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Base64;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The real agent inside the fake IB Gateway, launched through an install tree with the host's
 * environment, driven over the control protocol the way the supervisor drives it.
 */
class FakeGatewayTest {
  static final String TOKEN = "a1b2c3d4e5f60718".repeat(4);
  static final String SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

  @TempDir Path folder;
  final List<Process> processes = new ArrayList<>();
  Path runtime;
  Path log;
  Path control;

  @AfterEach
  void end() {
    for (Process process : processes) process.destroyForcibly();
  }

  static int freePort() throws IOException {
    try (ServerSocket probe = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      return probe.getLocalPort();
    }
  }

  /** Writes the install tree, the scenario and the runtime folder; launches the executable as the host does. */
  Process launch(Properties scenario) throws Exception {
    Path executable = folder.resolve("home/Jts/ibgateway/1030/ibgateway");
    Files.createDirectories(executable.getParent());
    Path scenarioFile = folder.resolve("scenario.properties");
    try (Writer writer = Files.newBufferedWriter(scenarioFile)) {
      scenario.store(writer, null);
    }
    log = folder.resolve("events.jsonl");
    control = folder.resolve("control");
    Files.deleteIfExists(log);
    Files.write(control, new byte[0]);
    String javaProgram = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
    Files.writeString(executable, "#!/bin/sh\nexec '" + javaProgram + "' -jar '" + System.getProperty("fake.jar") + "' --scenario '"
        + scenarioFile + "' --log '" + log + "' --control '" + control + "' \"$@\"\n");
    Files.setPosixFilePermissions(executable, PosixFilePermissions.fromString("rwxr-xr-x"));

    runtime = Files.createDirectories(folder.resolve("managed-gateway"));
    Path home = Files.createDirectories(runtime.resolve("paper/home"));
    Path settings = Files.createDirectories(runtime.resolve("paper/settings"));
    Path jar = runtime.resolve("zrk-gateway-agent.jar");
    Files.copy(Paths.get(System.getProperty("agent.jar")), jar, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
    Files.deleteIfExists(runtime.resolve("agent.endpoint"));
    Files.deleteIfExists(runtime.resolve("agent.endpoint.exit"));

    ProcessBuilder builder = new ProcessBuilder(executable.toString(), settings.toString());
    Map<String, String> environment = builder.environment();
    environment.put("JAVA_TOOL_OPTIONS", "-javaagent:\"" + jar + "\" -Duser.home=\"" + home + "\"");
    environment.put("ZRK_GATEWAY_TOKEN", TOKEN);
    environment.put("ZRK_GATEWAY_ENDPOINT", runtime.resolve("agent.endpoint").toString());
    environment.put("ZRK_GATEWAY_SETTINGS", settings.toString());
    builder.redirectOutput(ProcessBuilder.Redirect.DISCARD);
    builder.redirectError(ProcessBuilder.Redirect.DISCARD);
    Process process = builder.start();
    processes.add(process);
    return process;
  }

  Client client() throws Exception {
    Path endpoint = runtime.resolve("agent.endpoint");
    for (int i = 0; i < 6000 && !Files.exists(endpoint); i++) Thread.sleep(10);
    String text = Files.readString(endpoint);
    return Client.of(text, TOKEN);
  }

  static String b64(String text) {
    return Base64.getEncoder().encodeToString(text.getBytes(StandardCharsets.UTF_8));
  }

  /** Answers each state word with the supervisor's command until a final word; the words seen, in order. */
  List<String> drive(Client client, String user, String password, String secret) throws Exception {
    Set<String> seen = new LinkedHashSet<>();
    long deadline = System.currentTimeMillis() + 90_000;
    while (System.currentTimeMillis() < deadline) {
      String state = client.request("STATE");
      seen.add(state);
      switch (state) {
        case "login_required":
          client.request("LOGIN\tpaper\t" + b64(user) + "\t" + b64(password));
          break;
        case "second_factor_required":
          if (!"second_factor_required".equals(client.request("TOTP\t" + b64(secret)))) break;
          return new ArrayList<>(seen);
        case "paper_notice_requires_confirmation":
          client.request("ACCEPT_PAPER_NOTICE\tpaper");
          break;
        case "login_connection_failed":
          client.request("RETRY_NETWORK_LOGIN");
          break;
        case "configuration_required":
        case "configuring":
          String answer = client.request("CONFIGURE");
          if (answer.equals("readonly_verified")) {
            seen.add(answer);
            return new ArrayList<>(seen);
          }
          break;
        case "authentication_pending":
        case "busy":
          break;
        default:
          return new ArrayList<>(seen);
      }
      Thread.sleep(250);
    }
    return new ArrayList<>(seen);
  }

  String events() throws IOException {
    return Files.exists(log) ? Files.readString(log) : "";
  }

  void controlCommand(String command) throws IOException {
    Files.writeString(control, command + "\n", StandardOpenOption.APPEND);
  }

  static String waitForFile(Path path) throws Exception {
    for (int i = 0; i < 6000 && !Files.exists(path); i++) Thread.sleep(10);
    return Files.exists(path) ? Files.readString(path) : "(missing)";
  }

  Properties paperScenario(int port) {
    Properties scenario = new Properties();
    scenario.setProperty("mode.initial", "live");
    scenario.setProperty("login.user", "alice");
    scenario.setProperty("login.password", "s3cret p\u00e4ss");
    scenario.setProperty("login.moreOptions", "true");
    scenario.setProperty("login.networkFailures", "1");
    scenario.setProperty("secondFactor", "totp");
    scenario.setProperty("totp.secret", SECRET);
    scenario.setProperty("paperNotice", "true");
    scenario.setProperty("api.port.paper", Integer.toString(port));
    return scenario;
  }

  @Test
  void signsInTicksReadOnlyAndStops() throws Exception {
    int port = freePort();
    Process process = launch(paperScenario(port));
    Client client = client();
    List<String> seen = drive(client, "alice", "s3cret p\u00e4ss", SECRET.toLowerCase());
    assertEquals("readonly_verified", seen.get(seen.size() - 1), seen.toString());
    for (String expected : List.of("login_required", "login_connection_failed", "second_factor_required",
        "paper_notice_requires_confirmation", "configuration_required")) {
      assertTrue(seen.contains(expected), expected + " not seen in " + seen);
    }
    String events = events();
    assertTrue(events.contains("\"args\":[\"" + runtime.resolve("paper/settings") + "\"]"), events);
    assertTrue(events.contains("\"userHome\":\"" + runtime.resolve("paper/home") + "\""), events);
    assertTrue(events.contains("\"jtsConfigDir\":\"" + runtime.resolve("paper/settings") + "\""), events);
    assertTrue(events.contains("\"more_options\""), events);
    assertTrue(events.contains("\"event\":\"second_factor\"") && events.contains("\"accepted\":true"), events);
    assertTrue(events.contains("\"paper_notice_accepted\""), events);
    assertTrue(events.contains("\"config_saved\",\"time\"") && events.contains("\"readOnly\":true"), events);
    assertEquals("readonly_verified", client.settledState());

    // The API port answers the session check as client 900019.
    try (Socket api = new Socket(InetAddress.getLoopbackAddress(), port)) {
      api.setSoTimeout(5000);
      DataOutputStream out = new DataOutputStream(api.getOutputStream());
      DataInputStream in = new DataInputStream(api.getInputStream());
      out.write("API\0".getBytes(StandardCharsets.US_ASCII));
      out.writeInt(9);
      out.write("v100..176".getBytes(StandardCharsets.US_ASCII));
      in.readFully(new byte[in.readInt()]);
      byte[] start = "71\u00002\u0000900019\u0000\u0000".getBytes(StandardCharsets.US_ASCII);
      out.writeInt(start.length);
      out.write(start);
      byte[] first = new byte[in.readInt()];
      in.readFully(first);
      byte[] second = new byte[in.readInt()];
      in.readFully(second);
      assertEquals("9\u00001\u00001\u0000", new String(first, StandardCharsets.UTF_8));
      assertEquals("15\u00001\u0000DU1234567\u0000", new String(second, StandardCharsets.UTF_8));
    }

    // The user unticks Read-Only API: the agent notices and ticks it again.
    controlCommand("untick_readonly");
    assertEquals("configuration_required", client.awaitState("configuration_required"));
    List<String> again = drive(client, "alice", "s3cret p\u00e4ss", SECRET);
    assertEquals("readonly_verified", again.get(again.size() - 1), again.toString());

    assertEquals("stopping", client.request("STOP"));
    assertTrue(process.waitFor(30, TimeUnit.SECONDS));
    assertEquals(0, process.exitValue());
    assertEquals("user_quit", Files.readString(runtime.resolve("agent.endpoint.exit")));
  }

  @Test
  void exitFromTheMenuIsAUserQuitAndACrashIsNot() throws Exception {
    Properties scenario = new Properties();
    scenario.setProperty("exit.delayMillis", "2000");
    Process process = launch(scenario);
    Client client = client();
    assertEquals("login_required", client.settledState());
    controlCommand("exit_menu");
    assertTrue(process.waitFor(30, TimeUnit.SECONDS));
    assertEquals("user_quit", waitForFile(runtime.resolve("agent.endpoint.exit")));

    Process crashing = launch(new Properties());
    assertEquals("login_required", client().settledState());
    controlCommand("crash");
    assertTrue(crashing.waitFor(30, TimeUnit.SECONDS));
    assertEquals("unexpected_exit", waitForFile(runtime.resolve("agent.endpoint.exit")));
  }

  @Test
  void failuresTheHostMustSee() throws Exception {
    Properties wrong = new Properties();
    wrong.setProperty("mode.initial", "paper");
    wrong.setProperty("login.password", "right");
    launch(wrong);
    List<String> seen = drive(client(), "alice", "wrong", SECRET);
    assertEquals("authentication_failed", seen.get(seen.size() - 1), seen.toString());

    Properties sms = new Properties();
    sms.setProperty("mode.initial", "paper");
    sms.setProperty("secondFactor", "sms");
    launch(sms);
    seen = drive(client(), "alice", "pw", SECRET);
    assertEquals("second_factor_required", seen.get(seen.size() - 1), seen.toString());

    Properties plain = new Properties();
    plain.setProperty("mode.initial", "paper");
    plain.setProperty("api.port.paper", Integer.toString(freePort()));
    launch(plain);
    Client client = client();
    seen = drive(client, "alice", "pw", SECRET);
    assertEquals("readonly_verified", seen.get(seen.size() - 1), seen.toString());
    controlCommand("modal");
    assertEquals("user_action_required", client.awaitState("user_action_required"));
    controlCommand("dismiss_modal");
    assertEquals("readonly_verified", client.awaitState("readonly_verified"));
  }
}
