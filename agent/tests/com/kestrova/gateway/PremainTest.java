package com.kestrova.gateway;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The agent injected into a separate Java runtime the way the host launches IB Gateway. */
class PremainTest {
  static final String TOKEN = "fedcba9876543210".repeat(4);

  @TempDir Path folder;

  Process launch(String token, String endpoint, String settings, Path jar, Path home) throws Exception {
    ProcessBuilder builder = new ProcessBuilder(
        Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
        "-cp", System.getProperty("agent.classes"), "com.kestrova.gateway.PremainHost",
        folder.resolve("report").toString());
    Map<String, String> environment = builder.environment();
    environment.remove("ZRK_GATEWAY_TOKEN");
    environment.remove("ZRK_GATEWAY_ENDPOINT");
    environment.remove("ZRK_GATEWAY_SETTINGS");
    if (token != null) environment.put("ZRK_GATEWAY_TOKEN", token);
    if (endpoint != null) environment.put("ZRK_GATEWAY_ENDPOINT", endpoint);
    if (settings != null) environment.put("ZRK_GATEWAY_SETTINGS", settings);
    environment.put("JAVA_TOOL_OPTIONS", "-javaagent:\"" + jar + "\" -Duser.home=\"" + home + "\" -Djava.awt.headless=true");
    builder.redirectError(ProcessBuilder.Redirect.DISCARD);
    builder.redirectOutput(ProcessBuilder.Redirect.DISCARD);
    return builder.start();
  }

  /** A folder whose name holds a space, with a copy of the agent jar, as the runtime folder may. */
  Path runtime() throws Exception {
    Path runtime = Files.createDirectories(folder.resolve("managed gateway"));
    Files.copy(Paths.get(System.getProperty("agent.jar")), runtime.resolve("zrk-gateway-agent.jar"));
    Files.createDirectories(runtime.resolve("paper/home"));
    Files.createDirectories(runtime.resolve("paper/settings"));
    return runtime;
  }

  String report() throws Exception {
    Path report = folder.resolve("report");
    for (int i = 0; i < 6000 && !Files.exists(report); i++) Thread.sleep(10);
    Thread.sleep(50);
    return Files.readString(report);
  }

  static String waitForFile(Path path) throws Exception {
    for (int i = 0; i < 6000 && !Files.exists(path); i++) Thread.sleep(10);
    return Files.readString(path, StandardCharsets.UTF_8);
  }

  @Test
  void installsTheControlServerAndTheExitHook() throws Exception {
    Path runtime = runtime();
    Path endpoint = runtime.resolve("agent.endpoint");
    Path settings = runtime.resolve("paper/settings");
    Process process = launch(TOKEN, endpoint.toString(), settings.toString(), runtime.resolve("zrk-gateway-agent.jar"),
        runtime.resolve("paper/home"));
    try {
      String announced = waitForFile(endpoint);
      String[] parts = announced.split("\t", -1);
      assertEquals(2, parts.length, announced);
      assertEquals(Long.toString(process.pid()), parts[1]);
      String report = report();
      assertTrue(report.contains("jtsConfigDir=" + settings + "\n"), report);
      assertTrue(report.contains("locale=en-US\n"), report);
      assertTrue(report.contains("userHome=" + runtime.resolve("paper/home") + "\n"), report);

      assertEquals(runtime.resolve("agent.sock").toString(), parts[0]);
      Client client = Client.of(announced, TOKEN);
      assertEquals("configuration_required", client.settledState());
      assertEquals("stopping", client.request("STOP"));
      assertTrue(process.waitFor(20, TimeUnit.SECONDS));
      assertEquals(0, process.exitValue());
      assertEquals("user_quit", Files.readString(runtime.resolve("agent.endpoint.exit")));
    } finally {
      process.destroyForcibly();
    }
  }

  @Test
  void anEndWithoutQuitActionIsUnexpected() throws Exception {
    Path runtime = runtime();
    Path endpoint = runtime.resolve("agent.endpoint");
    for (String ending : List.of("exit", "terminate")) {
      Files.deleteIfExists(endpoint);
      Files.deleteIfExists(runtime.resolve("agent.endpoint.exit"));
      Process process = launch(TOKEN, endpoint.toString(), runtime.resolve("paper/settings").toString(),
          runtime.resolve("zrk-gateway-agent.jar"), runtime.resolve("paper/home"));
      waitForFile(endpoint);
      if (ending.equals("exit")) {
        process.getOutputStream().write('x');
        process.getOutputStream().flush();
      } else {
        process.destroy();
      }
      assertTrue(process.waitFor(20, TimeUnit.SECONDS));
      assertEquals("unexpected_exit", Files.readString(runtime.resolve("agent.endpoint.exit")), ending);
    }
  }

  @Test
  void malformedEnvironmentLeavesTheGatewayAlone() throws Exception {
    Path runtime = runtime();
    Path endpoint = runtime.resolve("agent.endpoint");
    String settings = runtime.resolve("paper/settings").toString();
    String[][] cases = {
      {TOKEN.substring(1), endpoint.toString(), settings},
      {TOKEN + "0", endpoint.toString(), settings},
      {null, endpoint.toString(), settings},
      {TOKEN, null, settings},
      {TOKEN, endpoint.toString(), null},
      {TOKEN, endpoint.toString(), "paper" + File.separator + "settings"},
    };
    for (String[] environment : cases) {
      Files.deleteIfExists(folder.resolve("report"));
      Process process = launch(environment[0], environment[1], environment[2], runtime.resolve("zrk-gateway-agent.jar"),
          runtime.resolve("paper/home"));
      try {
        String report = report();
        assertTrue(report.contains("jtsConfigDir=null\n"), report);
        Thread.sleep(300);
        assertFalse(Files.exists(endpoint));
        process.getOutputStream().write('x');
        process.getOutputStream().flush();
        assertTrue(process.waitFor(20, TimeUnit.SECONDS));
        assertFalse(Files.exists(runtime.resolve("agent.endpoint.exit")));
      } finally {
        process.destroyForcibly();
      }
    }
  }
}
