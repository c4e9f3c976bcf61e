package com.kestrova.gateway;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import javax.swing.tree.DefaultMutableTreeNode;
import javax.swing.tree.DefaultTreeModel;
import javax.swing.tree.TreePath;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import java.util.stream.Stream;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** One-time passwords, base32 cleaning and the texts the agent recognises; no window needed. */
class TextsTest {
  static final String RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

  @ParameterizedTest
  @CsvSource({
    "59, 287082",
    "1111111109, 081804",
    "1111111111, 050471",
    "1234567890, 005924",
    "2000000000, 279037",
    "20000000000, 353130",
    "29, 755224",
    "30, 287082",
  })
  void totpMatchesTheRfcVectors(long seconds, String code) {
    assertEquals(code, Agent.totp(RFC_SECRET, seconds));
  }

  static Stream<String> writtenSecrets() {
    return Stream.of(
        "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
        "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
        "gezd\tgnbv\ngy3t\rqojq\u000bgezd\fgnbv gy3t qojq====",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ=");
  }

  @ParameterizedTest
  @MethodSource("writtenSecrets")
  void secretsAreCleanedBeforeDecoding(String written) {
    assertEquals("287082", Agent.totp(written, 59));
    assertArrayEquals("12345678901234567890".getBytes(StandardCharsets.US_ASCII), Agent.base32(written));
  }

  @Test
  void shortAndInvalidSecretsFail() {
    // 16 characters are 10 bytes: accepted. 15 are 9 bytes once the leftover bits are dropped.
    assertEquals(6, Agent.totp("GEZDGNBVGY3TQOJQ", 59).length());
    IllegalArgumentException shortSecret =
        assertThrows(IllegalArgumentException.class, () -> Agent.totp("GEZDGNBVGY3TQOJ", 59));
    assertEquals("invalid secret", shortSecret.getMessage());
    for (String invalid : new String[] {"GEZDGNBVGY3TQOJ1GEZD", "GEZDGNBVGY3TQOJ8GEZD", "GEZD-GNBV-GY3T-QOJQ"}) {
      IllegalArgumentException bad = assertThrows(IllegalArgumentException.class, () -> Agent.totp(invalid, 59));
      assertEquals("invalid base32", bad.getMessage());
    }
    assertEquals(0, Agent.base32("").length);
  }

  @Test
  void codesBelowOneHundredThousandKeepTheirZeros() {
    int found = 0;
    for (long step = 0; step < 2000; step++) {
      String code = Agent.totp(RFC_SECRET, step * 30);
      assertEquals(6, code.length());
      if (code.startsWith("0")) found++;
    }
    assertTrue(found > 0);
  }

  @Test
  void upperCasingIgnoresTheDefaultLocale() {
    java.util.Locale saved = java.util.Locale.getDefault();
    try {
      // Turkish upper-cases "i" to a dotted capital that is not in the alphabet.
      java.util.Locale.setDefault(java.util.Locale.forLanguageTag("tr-TR"));
      assertEquals("287082", Agent.totp("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 59));
      assertEquals(10, Agent.base32("iiiiiiiiiiiiiiii").length);
    } finally {
      java.util.Locale.setDefault(saved);
    }
  }

  static Stream<Arguments> paperNotices() {
    return Stream.of(
        Arguments.of("This is not a brokerage account. This is a paper trading account. Please confirm that you"
            + " understand and wish to conduct simulated trading before proceeding.", true),
        Arguments.of("THIS IS NOT A BROKERAGE ACCOUNT.\nPaper\r\n\tPlease  confirm that you understand   and wish\n"
            + "to conduct simulated\ntrading before proceeding.", true),
        Arguments.of("This is not a brokerage account. Please confirm that you understand and wish to conduct"
            + " simulated trading before proceeding.", false),
        Arguments.of("This is not a brokerage account. paper Please confirm that you understand and wish to"
            + " conduct simulated trading", false));
  }

  @ParameterizedTest
  @MethodSource("paperNotices")
  void paperNoticeText(String text, boolean expected) {
    assertEquals(expected, Agent.isPaperNoticeText(text));
  }

  static Stream<Arguments> networkFailures() {
    return Stream.of(
        Arguments.of("Connection to server failed: Server disconnected, please try again", true),
        Arguments.of("Login  Connection to server failed:\n  Server disconnected,\tplease try again.", true),
        Arguments.of("connection to server failed: server disconnected, please try again", false),
        Arguments.of("Connection to server failed:Server disconnected, please try again", false));
  }

  @ParameterizedTest
  @MethodSource("networkFailures")
  void networkLoginFailureText(String text, boolean expected) {
    assertEquals(expected, Agent.isNetworkLoginFailure(text));
  }

  @Test
  void treePathFindsSettingsUnderApiOnly() {
    DefaultMutableTreeNode root = new DefaultMutableTreeNode("Configuration");
    DefaultMutableTreeNode lock = new DefaultMutableTreeNode("Lock and Exit");
    lock.add(new DefaultMutableTreeNode("Settings"));
    DefaultMutableTreeNode api = new DefaultMutableTreeNode("API");
    DefaultMutableTreeNode precautions = new DefaultMutableTreeNode("Precautions");
    DefaultMutableTreeNode settings = new DefaultMutableTreeNode("Settings");
    api.add(precautions);
    api.add(settings);
    root.add(lock);
    root.add(api);
    DefaultTreeModel model = new DefaultTreeModel(root);
    TreePath found = Agent.treePath(model, new TreePath(root), "API", "Settings");
    assertEquals(new TreePath(new Object[] {root, api, settings}), found);
    assertNull(Agent.treePath(model, new TreePath(root), "API", "Ports"));
    assertNull(Agent.treePath(new DefaultTreeModel(lock), new TreePath(lock), "API", "Settings"));
  }

  @Test
  void exitWordDependsOnTheLastQuitAction() {
    long saved = Agent.quitRequestedAt;
    try {
      Agent.quitRequestedAt = 0;
      assertEquals("unexpected_exit", Agent.exitWord(1_000_000));
      Agent.quitRequestedAt = 1_000_000;
      assertEquals("user_quit", Agent.exitWord(1_010_000));
      assertEquals("user_quit", Agent.exitWord(1_029_999));
      assertEquals("unexpected_exit", Agent.exitWord(1_030_000));
    } finally {
      Agent.quitRequestedAt = saved;
    }
  }

  @Test
  void proofIsHmacSha256OfTheNonceUnderTheToken() {
    // HMAC-SHA256 with key "key" over "The quick brown fox jumps over the lazy dog".
    assertEquals("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8",
        Agent.hex(Agent.proof("key", "The quick brown fox jumps over the lazy dog".getBytes(StandardCharsets.UTF_8))));
    assertTrue(Agent.isNonce("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef".getBytes(StandardCharsets.US_ASCII)));
    assertFalse(Agent.isNonce("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef".getBytes(StandardCharsets.US_ASCII)));
    assertFalse(Agent.isNonce("0123456789abcdef".getBytes(StandardCharsets.US_ASCII)));
  }
}
