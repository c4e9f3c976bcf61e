package com.kestrova.gateway;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.security.SecureRandom;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/** The host's side of the control protocol, written for the tests: nonce, proof, request, answer. */
final class Client {
  final Path socket;
  final String token;

  Client(Path socket, String token) {
    this.socket = socket;
    this.token = token;
  }

  /** The client of the agent that announced itself in the endpoint file's text: its socket, a tab, its process id. */
  static Client of(String endpoint, String token) {
    return new Client(Paths.get(endpoint.substring(0, endpoint.indexOf('\t'))), token);
  }

  /** A connection to the agent's socket; reads on it block until bytes come or the agent closes it. */
  static SocketChannel connect(Path socket) throws IOException {
    return SocketChannel.open(UnixDomainSocketAddress.of(socket));
  }

  static String newNonce() {
    byte[] bytes = new byte[32];
    new SecureRandom().nextBytes(bytes);
    StringBuilder text = new StringBuilder();
    for (byte b : bytes) text.append(String.format("%02x", b & 0xff));
    return text.toString();
  }

  static String expectedProof(String token, String nonce) throws Exception {
    Mac mac = Mac.getInstance("HmacSHA256");
    mac.init(new SecretKeySpec(token.getBytes(StandardCharsets.UTF_8), "HmacSHA256"));
    byte[] digest = mac.doFinal(nonce.getBytes(StandardCharsets.US_ASCII));
    StringBuilder text = new StringBuilder();
    for (byte b : digest) text.append(String.format("%02x", b & 0xff));
    return text.toString();
  }

  /**
   * The agent's state once it can answer: "busy" only says that the gateway's event thread did not
   * answer within the agent's 4 s, as happens while a loaded machine is still bringing a window up.
   */
  String settledState() throws Exception {
    String state = request("STATE");
    for (long deadline = System.currentTimeMillis() + 60_000; "busy".equals(state) && System.currentTimeMillis() < deadline; ) {
      Thread.sleep(250);
      state = request("STATE");
    }
    return state;
  }

  /** Asks for the state until it is the expected one, for at most 30 s; the last state seen. */
  String awaitState(String expected) throws Exception {
    String state = request("STATE");
    for (long deadline = System.currentTimeMillis() + 30_000; !expected.equals(state) && System.currentTimeMillis() < deadline; ) {
      Thread.sleep(100);
      state = request("STATE");
    }
    return state;
  }

  /** The answer word, or null when the agent closed without one; throws when the proof is wrong. */
  String request(String line) throws Exception {
    return request(token, line);
  }

  String request(String requestToken, String line) throws Exception {
    try (SocketChannel channel = connect(socket)) {
      InputStream in = Channels.newInputStream(channel);
      OutputStream out = Channels.newOutputStream(channel);
      String nonce = newNonce();
      out.write((nonce + "\n").getBytes(StandardCharsets.US_ASCII));
      String proof = readLine(in);
      if (proof == null || !MessageDigest.isEqual(proof.getBytes(StandardCharsets.US_ASCII),
          expectedProof(token, nonce).getBytes(StandardCharsets.US_ASCII))) {
        throw new IllegalStateException("the agent did not prove the token: " + proof);
      }
      out.write((requestToken + "\t" + line + "\n").getBytes(StandardCharsets.UTF_8));
      return readLine(in);
    }
  }

  static String readLine(InputStream in) throws IOException {
    ByteArrayOutputStream line = new ByteArrayOutputStream();
    for (int next; (next = in.read()) >= 0; ) {
      if (next == '\n') return line.toString(StandardCharsets.UTF_8);
      line.write(next);
    }
    return null;
  }
}
