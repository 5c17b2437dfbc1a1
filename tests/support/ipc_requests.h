// Requests handed to the dispatcher the way the IPC server hands them, for tests of the request
// handlers: the whole response, its outcome, a result of the type the test expects, or the error.
// A fixture derives from IpcRequests and passes the store and content source its requests use.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

#include "core/ipc.h"

namespace yarvo::support {

// A source that opens nothing, for requests that never read content.
class NoSource : public core::OutboundSource {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<core::ContentReader>, base::IoError> open(
      std::string_view) override {
    return std::unexpected(base::IoError::eof());
  }
};

class IpcRequests {
 public:
  // The store and the source may be members of the deriving fixture: they are first used by a
  // request, after the fixture is built.
  IpcRequests(core::Store& store, core::OutboundSource& source)
      : requests_store_(store), requests_source_(source) {}

  proto::IpcResponse respond(proto::IpcRequest::Case request, uint16_t version = 1) {
    return core::ipc::handle(requests_store_, clock_, requests_source_, status_,
                             proto::RequestId(request_id_), version,
                             proto::IpcRequest{std::move(request)});
  }
  proto::IpcOutcome call(proto::IpcRequest::Case request) {
    return respond(std::move(request)).outcome;
  }
  // The result, which must have succeeded and be a T; an empty T otherwise.
  template <typename T>
  T result_of(proto::IpcRequest::Case request) {
    auto r = call(std::move(request));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    if (!r || !std::holds_alternative<T>(r->value)) {
      ADD_FAILURE() << "unexpected result";
      return T{};
    }
    return std::get<T>(r->value);
  }
  // The error of a request, or a failure when it succeeded.
  proto::YarvoError error_of(proto::IpcRequest::Case request) {
    auto r = call(std::move(request));
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? proto::YarvoError{} : r.error();
  }

 protected:
  core::ExpiryClock clock_;
  core::RuntimeStatus status_;
  std::string request_id_ = "r";

 private:
  core::Store& requests_store_;
  core::OutboundSource& requests_source_;
};

}  // namespace yarvo::support
