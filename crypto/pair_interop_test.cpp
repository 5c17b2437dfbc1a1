// test-labels: interop
// The pairing exchange against the Python SPAKE2 implementation, over a socket pair: the same
// code gives one key and channel messages cross both ways; a different code gives different
// keys and the first decrypt fails on each side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "crypto/pair.h"
#include "proto/encoding.h"

// Passed to posix_spawn so the Python child gets this process's environment.
extern char** environ;

namespace yarvo::crypto {
namespace {

// Loops because write may take only part of the buffer. An error or a zero-byte write returns
// false.
bool write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Returns false on an error or at end of stream, so a peer that closes early ends the exchange
// instead of hanging it.
bool read_exact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Records what each side saw: our decrypt result and its text, and everything the script printed
// on stdout.
struct Outcome {
  bool we_decrypted = false;
  std::string our_plaintext;
  std::string python_said;
};

Outcome run_against_python(const std::string& our_code, const std::string& their_code) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int out_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both fds were opened close-on-exec. dup2 clears that flag on the new descriptor, so the script
  // keeps only its socket end as fd 3 and the pipe as stdout.
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::string script = std::string(YARVO_SOURCE_DIR) + "/tests/oracles/spake2_peer.py";
  std::string fd = "3";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), their_code.c_str(), fd.c_str(),
                        nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Closes the parent's copies of the child's ends, so EOF is seen once the child's side is gone.
  close(sv[1]);
  close(out_pipe[1]);

  Outcome o;
  auto [session, message] = PairingSession::start(our_code);
  std::array<uint8_t, 33> theirs{};
  // Frame order: each side sends its 33-byte message. The script then sends a 4-byte big-endian
  // length and a sealed frame, and we answer with ours.
  if (write_all(sv[0], message) && read_exact(sv[0], theirs.data(), theirs.size())) {
    auto channel = PairingSession::finish(std::move(session), theirs);
    EXPECT_TRUE(channel);
    uint8_t len_be[4];
    if (channel && read_exact(sv[0], len_be, 4)) {
      // Big-endian length: bytes 00 00 00 30 give 48.
      uint32_t len = uint32_t(len_be[0]) << 24 | uint32_t(len_be[1]) << 16 |
                     uint32_t(len_be[2]) << 8 | len_be[3];
      std::vector<uint8_t> sealed(len);
      // A frame of 4096 bytes or more is not read.
      if (len < 4096 && read_exact(sv[0], sealed.data(), len)) {
        auto plain = channel->decrypt(sealed);
        o.we_decrypted = plain.has_value();
        if (plain) o.our_plaintext.assign(plain->begin(), plain->end());
      }
      // Sent even when our decrypt failed, so the script still tries its own decrypt and reports
      // it. With a mismatched code, that report is the fail line.
      auto ours = *channel->encrypt(proto::as_bytes("from-cpp"));
      // Only the low 16 bits of the length are written. "from-cpp" seals to 8 + 40 = 48 bytes, so
      // the header is 00 00 00 30.
      uint8_t hdr[4] = {0, 0, static_cast<uint8_t>(ours.size() >> 8),
                        static_cast<uint8_t>(ours.size())};
      write_all(sv[0], hdr);
      write_all(sv[0], ours);
    }
  }
  // Closing our socket end gives the script end of stream. Its stdout is then read to EOF before
  // the child is reaped.
  close(sv[0]);
  char buf[256];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) o.python_said.append(buf, n);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The script must exit with status 0 in the mismatch case too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return o;
}

TEST(PairingInterop, SameCodeMessagesCrossBothWays) {
  Outcome o = run_against_python("482913", "482913");
  EXPECT_TRUE(o.we_decrypted);
  EXPECT_EQ(o.our_plaintext, "from-python");
  EXPECT_EQ(o.python_said, "ok from-cpp\n");
}

// finish still succeeds inside the helper with different codes; only the decrypts fail.
TEST(PairingInterop, DifferentCodeFailsFirstDecryptOnBothSides) {
  Outcome o = run_against_python("482913", "482914");
  EXPECT_FALSE(o.we_decrypted);
  EXPECT_EQ(o.python_said, "fail\n");
}

}  // namespace
}  // namespace yarvo::crypto
