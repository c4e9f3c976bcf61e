/*
 * Exercises framing, writing, error mapping, address splitting and interruptible sleep, using
 * connected local sockets where a descriptor is needed. In the framing tests, bytes put into the
 * server end are read from the client end through a FrameReader, which keeps a partial frame
 * between calls. The client's receive time-out turns missing bytes into a WouldBlock error, so a
 * test can pause in mid-frame without hanging.
 */
#include "tws/connection/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kestrova::tws {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Fd client, server;
};

Pair socket_pair(std::chrono::milliseconds receive_timeout) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The seconds part is fixed at 0, so the time-out must stay below one second; 20 ms becomes
  // 20000 microseconds. Only the client end, fds[0], gets it.
  const timeval tv{0, static_cast<suseconds_t>(receive_timeout.count() * 1000)};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The two Fd objects take over the descriptors, so a test can close one end early with reset.
  return {Fd(fds[0]), Fd(fds[1])};
}

IoErrorKind kind_of(const TwsError& e) {
  const auto* io = e.get_if<TwsError::Io>();
  // An error that is not an Io error becomes Other, so it fails a comparison with a more specific
  // kind.
  return io ? io->error.kind : IoErrorKind::Other;
}

// ASSERT_TRUE leaves only this helper on failure; the calling test carries on.
void put(int fd, const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(write_all(fd, bytes.data(), bytes.size())); }

TEST(FrameReaderTest, AFrameSplitAcrossReceiveTimeOutsKeepsEveryByte) {
  auto pair = socket_pair(20ms);
  FrameReader reader;
  // The first four bytes are the payload length in big-endian order and do not count themselves: 6
  // here, for ten bytes in total.
  const std::vector<std::uint8_t> first = {0, 0, 0, 6, 0, 0, 0, 0xD1, 0x08, 0x07};
  const std::vector<std::uint8_t> second = {0, 0, 0, 5, 0, 0, 0, 0x04, 'x'};
  // Split inside the length prefix, then inside the payload; each pause outlasts the receive time-out.
  put(pair.server.get(), {first.begin(), first.begin() + 2});
  auto r = reader.read_frame(pair.client.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), IoErrorKind::WouldBlock);
  EXPECT_EQ(reader.buffered(), 2u);
  // These five bytes complete the length and add three of the six payload bytes, so the frame is
  // still three short.
  put(pair.server.get(), {first.begin() + 2, first.begin() + 7});
  r = reader.read_frame(pair.client.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), IoErrorKind::WouldBlock);
  // The rest of the first frame and the whole second one in one write.
  std::vector<std::uint8_t> rest(first.begin() + 7, first.end());
  rest.insert(rest.end(), second.begin(), second.end());
  put(pair.server.get(), rest);
  r = reader.read_frame(pair.client.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0, 0, 0, 0xD1, 0x08, 0x07}));
  // Nothing is written before this call: the second frame must survive from the write that also
  // finished the first.
  r = reader.read_frame(pair.client.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0, 0, 0, 0x04, 'x'}));
}

TEST(FrameReaderTest, EmptyPayloadAndOversizedLength) {
  auto pair = socket_pair(20ms);
  FrameReader reader;
  // A length of 0 is a complete frame with an empty payload. The next length is 0xFFFFFFFF with
  // nothing behind it, so it must be refused on the prefix alone; waiting for the payload would
  // give WouldBlock.
  put(pair.server.get(), {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  auto r = reader.read_frame(pair.client.get());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  r = reader.read_frame(pair.client.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), IoErrorKind::InvalidData);
}

TEST(FrameReaderTest, PeerClosingMidFrameIsUnexpectedEof) {
  auto pair = socket_pair(20ms);
  FrameReader reader;
  // The prefix promises nine bytes but two follow. Data sent before the close is still delivered,
  // so the reader meets the end of the stream inside the payload.
  put(pair.server.get(), {0, 0, 0, 9, 1, 2});
  pair.server.reset();
  auto r = reader.read_frame(pair.client.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), IoErrorKind::UnexpectedEof);
  EXPECT_TRUE(is_connection_loss(kind_of(r.error())));
}

TEST(SocketIoTest, WritingToAClosedPeerIsBrokenPipeNotSigpipe) {
  auto pair = socket_pair(20ms);
  pair.server.reset();
  const std::vector<std::uint8_t> bytes(16, 1);
  auto w = write_all(pair.client.get(), bytes.data(), bytes.size());
  ASSERT_FALSE(w);  // the process is still alive: no SIGPIPE was raised
  EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
}

TEST(SocketIoTest, ErrnoClassification) {
  struct Case {
    int err;
    IoErrorKind kind;
    bool loss;
  };
  // EAGAIN leaves the connection usable and ECONNREFUSED means none was established, so neither
  // counts as a loss.
  const Case cases[] = {
      {EAGAIN, IoErrorKind::WouldBlock, false},       {ETIMEDOUT, IoErrorKind::TimedOut, true},
      {ECONNRESET, IoErrorKind::ConnectionReset, true}, {ECONNABORTED, IoErrorKind::ConnectionAborted, true},
      {EPIPE, IoErrorKind::BrokenPipe, true},         {ENOTCONN, IoErrorKind::NotConnected, true},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused, false}, {EBADF, IoErrorKind::Other, false},
  };
  for (const auto& c : cases) {
    const auto e = io_error_from_errno(c.err);
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(is_connection_loss(e.kind), c.loss) << c.err;
  }
}

TEST(SocketIoTest, AddressSplitting) {
  EXPECT_EQ(split_address("127.0.0.1:4002")->first, "127.0.0.1");
  // Brackets keep the colons of an IPv6 address apart from the one before the port, and are
  // stripped from the host.
  EXPECT_EQ(split_address("[::1]:4002")->first, "::1");
  EXPECT_EQ(split_address("[::1]:4002")->second, "4002");
  EXPECT_FALSE(split_address("localhost"));
  EXPECT_FALSE(split_address("localhost:"));
}

TEST(SocketIoTest, InterruptedSleepReturnsFalse) {
  Interrupter interrupter;
  EXPECT_TRUE(interrupter.sleep_for(1ms));
  // The thread may call interrupt before or during the long sleep. Both orders must end it, so the
  // interrupter has to remember the request.
  std::thread t([&] { interrupter.interrupt(); });
  EXPECT_FALSE(interrupter.sleep_for(std::chrono::hours(1)));
  t.join();
  EXPECT_TRUE(interrupter.interrupted());
}

}  // namespace
}  // namespace kestrova::tws
