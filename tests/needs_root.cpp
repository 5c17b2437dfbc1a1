// Linked into every test program labelled netns: its tests make network namespaces (the
// end-to-end ones mount namespaces too), which takes root. Run by another user, the program
// says so and ends with status 77 before any test runs; CTest counts that as skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kSkipped = 77;

class NeedsRoot : public testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() == 0) return;
    std::fprintf(stderr,
                 "skipped: tests labelled netns make network namespaces and need root (run the "
                 "suite as root to include them)\n");
    std::fflush(stdout);
    std::_Exit(kSkipped);
  }
};

[[maybe_unused]] const testing::Environment* const kNeedsRoot =
    testing::AddGlobalTestEnvironment(new NeedsRoot);

}  // namespace
