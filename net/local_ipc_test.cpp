/*
 * Exercises local_ipc over real Unix-domain sockets in a temporary directory. It covers the mode
 * and close-on-exec flag of bound sockets, replacing leftovers at the path, system errors, the
 * 108-byte limit and NUL bytes, and cleanup. It also covers socket timeouts, both kinds of
 * DeadlineReader, and TimedWriter against slow, stalled and departed clients. The fixture's
 * connect_to builds the address the same way bind does, so it can reach full 108-byte paths.
 * Several tests connect on their own thread before calling accept, which works because the listen
 * backlog queues the connection.
 */
#include "net/local_ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "net/framing.h"
#include "tests/support/temp_dir.h"

namespace yarvo::net::local_ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalIpcTest : public ::testing::Test {
 protected:
  // Each test's files live under the fixture's temporary directory.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static FdStream connect_to(const std::string& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.data(), p.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
    // EXPECT is used rather than ASSERT because this helper returns a value.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << strerror(errno);
    return FdStream(fd);
  }

  static mode_t mode_of(const std::string& p) {
    struct stat st;
    // lstat describes the socket file itself rather than anything a link points to.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode;
  }

  support::TempDir dir_;
};

TEST_F(LocalIpcTest, BindsAnOwnerOnlySocketAndCarriesFrames) {
  // The socket must end up 0600 under any umask. The umask is restored at once so later steps are
  // unaffected. Each iteration's listener is destroyed at the end of the iteration, which removes
  // the file the next bind creates again.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const mode_t old = ::umask(mask);
    auto listener = local_ipc::bind(path("yarvo.sock"));
    ::umask(old);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_TRUE(S_ISSOCK(mode_of(path("yarvo.sock"))));
    EXPECT_EQ(mode_of(path("yarvo.sock")) & 07777, 0600u) << "umask " << mask;
    EXPECT_NE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC, 0);
  }

  auto listener = local_ipc::bind(path("yarvo.sock"));
  ASSERT_TRUE(listener.has_value());
  // The client sends one request frame and then waits for the reply, so the server side below has
  // to run at the same time.
  std::thread client([&] {
    FdStream c = connect_to(path("yarvo.sock"));
    const std::string request = R"({"method":"status"})";
    ASSERT_TRUE(framing::write_frame_with_max(
                    c, {reinterpret_cast<const uint8_t*>(request.data()), request.size()},
                    kMaxIpcFrameBytes)
                    .has_value());
    auto reply = framing::read_frame_with_max(c, kMaxIpcFrameBytes);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::string(reply->begin(), reply->end()), "ok");
  });
  auto conn = accept(*listener);
  ASSERT_TRUE(conn.has_value());
  // Both socket timeouts and the deadline reader limit the server's wait to 10 s, so a broken
  // client cannot hang the test.
  ASSERT_TRUE(set_timeouts(*conn, 10s).has_value());
  DeadlineReader reader = reader_with_deadline(*conn, 10s);
  auto frame = framing::read_frame_with_max(reader, kMaxIpcFrameBytes);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(std::string(frame->begin(), frame->end()), R"({"method":"status"})");
  const uint8_t ok[] = {'o', 'k'};
  EXPECT_TRUE(framing::write_frame_with_max(*conn, ok, kMaxIpcFrameBytes).has_value());
  client.join();

  // Closing the listener removes its socket file.
  listener->close();
  EXPECT_FALSE(fs::exists(path("yarvo.sock")));
}

TEST_F(LocalIpcTest, ReplacesWhatWasLeftAtThePath) {
  // A regular file left at the path must be replaced by the socket.
  std::ofstream(path("stale")) << "left over";
  {
    auto listener = local_ipc::bind(path("stale"));
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    EXPECT_TRUE(S_ISSOCK(mode_of(path("stale"))));
  }
  // An old socket file nobody listens on.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path("dead.sock").c_str());
    // This bind uses the whole struct as the length and relies on strcpy's terminator. Closing the
    // descriptor leaves a socket file that nothing listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto listener = local_ipc::bind(path("dead.sock"));
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // The client connects and closes at once. The queued connection is still accepted, which shows
  // the new socket is live.
  std::thread client([&] { connect_to(path("dead.sock")); });
  EXPECT_TRUE(accept(*listener).has_value());
  client.join();
}

TEST_F(LocalIpcTest, SystemErrorsAreReturned) {
  fs::create_directory(path("a_dir"));
  // unlink cannot remove a directory, so bind meets it and fails with EADDRINUSE while the
  // directory stays.
  auto on_dir = local_ipc::bind(path("a_dir"));
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_EQ(on_dir.error().code, std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_TRUE(fs::is_directory(path("a_dir")));

  // A missing parent directory gives ENOENT from bind, and nothing is created.
  auto no_dir = local_ipc::bind(path("missing/yarvo.sock"));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().code, std::error_code(ENOENT, std::system_category()));
  EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(LocalIpcTest, PathLimitsAreCheckedBeforeTouchingTheFileSystem) {
  // A path of exactly 108 bytes is bound; one of 109 is refused and the file there is kept.
  const std::string base = path("");
  // base ends in the directory separator, and the padding brings the paths to exactly 108 and 109
  // bytes. This assumes the temporary directory's path is shorter than that.
  const std::string p108 = base + std::string(108 - base.size(), 'a');
  const std::string p109 = base + std::string(109 - base.size(), 'b');
  ASSERT_EQ(p108.size(), 108u);
  auto bound = local_ipc::bind(p108);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::thread client([&] { connect_to(p108); });
  EXPECT_TRUE(accept(*bound).has_value());
  client.join();

  // The file at the overlong path must survive, because the length is checked before stat and
  // unlink.
  std::ofstream(p109) << "keep";
  auto too_long = local_ipc::bind(p109);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "local socket name length exceeds capacity of sun_path of sockaddr_un");
  EXPECT_EQ(too_long.error().code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_TRUE(fs::is_regular_file(p109));

  // A NUL byte would cut the path short and name another file: that file stays.
  std::ofstream(path("victim")) << "keep";
  // Cut at the NUL, this path would name victim. Both bind and cleanup must refuse it and leave
  // victim in place.
  const std::string with_nul = path("victim") + std::string(1, '\0') + "x";
  auto nul = local_ipc::bind(with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "filesystem paths cannot contain interior nuls");
  EXPECT_EQ(nul.error().code, std::make_error_code(std::errc::invalid_argument));
  cleanup(with_nul);
  EXPECT_TRUE(fs::is_regular_file(path("victim")));
}

TEST_F(LocalIpcTest, CleanupIgnoresErrors) {
  // A path with nothing at it must pass without failing.
  cleanup(path("nothing-here"));
  std::ofstream(path("f")) << "x";
  cleanup(path("f"));
  EXPECT_FALSE(fs::exists(path("f")));
}

TEST_F(LocalIpcTest, TimeoutsAndDeadline) {
  auto listener = local_ipc::bind(path("t.sock"));
  ASSERT_TRUE(listener.has_value());
  // connect_to returns before accept is called, because the backlog holds the connection.
  FdStream client = connect_to(path("t.sock"));
  auto conn = accept(*listener);
  ASSERT_TRUE(conn.has_value());

  // Zero is refused by both setters.
  auto zero = set_timeouts(*conn, 0ns);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_FALSE(set_write_timeout(*conn, 0ns).has_value());

  // The write timeout alone: reads are left to a deadline reader.
  ASSERT_TRUE(set_write_timeout(*conn, 10s).has_value());
  auto option = [&](int name) {
    timeval tv{};
    socklen_t len = sizeof tv;
    EXPECT_EQ(::getsockopt(conn->fd(), SOL_SOCKET, name, &tv, &len), 0);
    return tv.tv_sec;
  };
  // Only seconds are compared: 10 s for sending, and 0 for receiving, meaning no receive timeout.
  EXPECT_EQ(option(SO_SNDTIMEO), 10);
  EXPECT_EQ(option(SO_RCVTIMEO), 0);

  // A silent client: the read fails with the would-block error once the timeout passes.
  ASSERT_TRUE(set_timeouts(*conn, 100ms).has_value());
  uint8_t buf[16];
  // A 100 ms timeout ends the read with the would-block error; the 10 ms margin below 100 ms
  // allows for timing.
  const auto start = std::chrono::steady_clock::now();
  auto silent = conn->read(buf);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().is_timeout()) << silent.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

  // No duration: reads wait for data.
  ASSERT_TRUE(set_timeouts(*conn, std::nullopt).has_value());
  // With the timeouts cleared, the read waits the full 150 ms for the late byte.
  std::thread late([&] {
    std::this_thread::sleep_for(150ms);
    const uint8_t b = 'x';
    ASSERT_TRUE(client.write_all({&b, 1}).has_value());
  });
  auto got = conn->read(buf);
  late.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1u);

  // A client trickling one byte at a time within the read timeout still meets the deadline.
  ASSERT_TRUE(set_timeouts(*conn, 10s).has_value());
  // The 10 s socket timeout never fires while a byte arrives every 20 ms. Only the 300 ms deadline
  // can end the loop, and the last read must fail within 200 ms of it.
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    const uint8_t b = 'y';
    while (!stop) {
      if (!client.write_all({&b, 1})) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  DeadlineReader reader = reader_with_deadline(*conn, 300ms);
  std::expected<size_t, IoError> r = 0;
  size_t total = 0;
  while ((r = reader.read(buf)) && *r > 0) total += *r;
  stop = true;
  trickle.join();
  EXPECT_GT(total, 0u);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - reader.deadline(), 200ms);
}

TEST_F(LocalIpcTest, ReaderWithReadTimeoutWaitsInTheSocketThenKeepsTheDeadline) {
  auto listener = local_ipc::bind(path("r.sock"));
  ASSERT_TRUE(listener.has_value());
  FdStream client = connect_to(path("r.sock"));
  auto conn = accept(*listener);
  ASSERT_TRUE(conn.has_value());
  // A zero duration is refused before any reader exists.
  EXPECT_FALSE(reader_with_read_timeout(*conn, 0ns).has_value());

  // The read timeout alone is set: writes are left to a timed writer.
  auto reader = reader_with_read_timeout(*conn, 300ms);
  ASSERT_TRUE(reader.has_value());
  auto option = [&](int name) {
    timeval tv{};
    socklen_t len = sizeof tv;
    EXPECT_EQ(::getsockopt(conn->fd(), SOL_SOCKET, name, &tv, &len), 0);
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  // The read timeout is exactly 300 ms, stored as 300000 us in the timeval, and the send timeout
  // stays unset.
  EXPECT_EQ(option(SO_RCVTIMEO), 300ms);
  EXPECT_EQ(option(SO_SNDTIMEO), 0s);

  // The first read waits for a request sent late, then a client trickling bytes meets the
  // deadline as with a reader that polls.
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    std::this_thread::sleep_for(50ms);
    const uint8_t b = 'y';
    while (!stop) {
      if (!client.write_all({&b, 1})) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  uint8_t buf[16];
  // The first read blocks inside recv for about 50 ms until the first byte arrives and returns
  // that byte alone. Later reads go through the poll path.
  auto first = reader->read(buf);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 1u);
  std::expected<size_t, IoError> r = 0;
  // The loop only drains the socket and ends on the deadline's would-block error.
  while ((r = reader->read(buf)) && *r > 0) {
  }
  stop = true;
  trickle.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - reader->deadline(), 200ms);

  // A silent client: the first read gives up with the would-block error at the deadline.
  FdStream silent_client = connect_to(path("r.sock"));
  auto silent = accept(*listener);
  ASSERT_TRUE(silent.has_value());
  // With no data, the first read stays in recv until the 100 ms socket timeout returns EAGAIN. The
  // timeout was set just before the deadline was taken, so it can end slightly early, which the 10
  // ms margin allows for.
  auto silent_reader = reader_with_read_timeout(*silent, 100ms);
  ASSERT_TRUE(silent_reader.has_value());
  auto nothing = silent_reader->read(buf);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(nothing.error().is_timeout()) << nothing.error().message();
  EXPECT_GE(std::chrono::steady_clock::now(), silent_reader->deadline() - 10ms);
}

TEST_F(LocalIpcTest, TimedWriterWaitsForRoomAndGivesUpOnAClientThatStopsReading) {
  auto listener = local_ipc::bind(path("w.sock"));
  ASSERT_TRUE(listener.has_value());
  FdStream client = connect_to(path("w.sock"));
  auto conn = accept(*listener);
  ASSERT_TRUE(conn.has_value());
  // A small send buffer makes the 1 MiB write need many waits for room.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::vector<uint8_t> big(1 << 20, 'z');

  // A client that reads slowly gets every byte: the writer waits for room each time.
  std::thread reader([&] {
    std::vector<uint8_t> got(big.size());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(read_exact(client, got).has_value());
    EXPECT_EQ(got, big);
  });
  // The reading thread starts 50 ms late, so this writer must already be waiting for room. Each
  // wait stays well under the 2 s timeout.
  TimedWriter writer(*conn, 2s);
  auto written = writer.write_all(big);
  EXPECT_TRUE(written.has_value()) << written.error().message();
  reader.join();

  // A client that reads nothing: the write fails once a wait for room has lasted the timeout.
  TimedWriter stalled(*conn, 150ms);
  // Nothing reads now, so the buffer fills and a single wait for room lasts the full 150 ms.
  const auto start = std::chrono::steady_clock::now();
  auto r = stalled.write_all(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

  // A client that has gone: a broken pipe, not a signal.
  client.close();
  // With the client closed, either error is accepted, and the process must survive rather than be
  // ended by a signal.
  auto gone = TimedWriter(*conn, 1s).write_all(big);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is_broken_pipe() || gone.error().is_connection_reset())
      << gone.error().message();
}

}  // namespace
}  // namespace yarvo::net::local_ipc
