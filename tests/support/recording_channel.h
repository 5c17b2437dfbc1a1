// A Channel decorator for tests: records every message that passes (decoded), and can run a hook
// before each receive (to change the store between two steps of an exchange).
#pragma once

#include <functional>
#include <vector>

#include "core/ports.h"
#include "proto/envelope.h"

namespace yarvo::support {

class RecordingChannel : public core::Channel {
 public:
  explicit RecordingChannel(core::Channel& inner) : inner_(inner) {}

  [[nodiscard]] std::expected<void, core::ChannelError> send(
      std::span<const uint8_t> message) override {
    record(sent, message);
    return inner_.send(message);
  }

  [[nodiscard]] std::expected<core::Bytes, core::ChannelError> recv() override {
    if (before_recv) before_recv(recv_calls);
    ++recv_calls;
    auto m = inner_.recv();
    if (m) record(received, *m);
    return m;
  }

  // Called with the number of earlier receives.
  std::function<void(int)> before_recv;
  std::vector<proto::WireMessage> sent;
  std::vector<proto::WireMessage> received;
  int recv_calls = 0;

  template <typename T>
  std::vector<T> sent_of() const {
    return of<T>(sent);
  }
  template <typename T>
  std::vector<T> received_of() const {
    return of<T>(received);
  }

 private:
  static void record(std::vector<proto::WireMessage>& into, std::span<const uint8_t> bytes) {
    if (auto e = proto::Envelope::deserialize(bytes)) into.push_back(e->message);
  }
  template <typename T>
  static std::vector<T> of(const std::vector<proto::WireMessage>& all) {
    std::vector<T> out;
    for (const auto& m : all)
      if (const T* t = std::get_if<T>(&m)) out.push_back(*t);
    return out;
  }

  core::Channel& inner_;
};

}  // namespace yarvo::support
