// Name lookups that must fail without a query leaving the machine: the function runs on a thread
// of its own inside a new network namespace that has only a loopback interface, which is down, so
// the resolver's packets have no route. Needs root; without it the function does not run.
#pragma once

#include <sched.h>

#include <thread>

namespace yarvo::test {

// Whether `f` ran (false when the namespace could not be made).
template <class F>
bool run_offline(F&& f) {
  bool ran = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    f();
    ran = true;
  }).join();
  return ran;
}

}  // namespace yarvo::test
