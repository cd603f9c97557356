/*
 * Checks the address filter on fixed input, the real scan on the machine that runs the test, and
 * the monitor's debounce on a scripted network. In the monitor test the main thread replaces the
 * addresses of a Network with Set while Run, on its own thread, reads them through the scan
 * function. Cancelling the context is what ends Run, so it must come before the join.
 */
#include "relay/agent/netmon/netmon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/eventually.h"

namespace ostrel::relay::netmon {
namespace {

using ::ostrel::testing::Eventually;
using std::chrono::milliseconds;

TEST(FilterAddrsTest, DropsLoopbackLinkLocalAndMaskless) {
  const std::vector<InterfaceAddr> in = {
      {"192.168.1.20", true}, {"127.0.0.1", true},  {"169.254.3.4", true}, {"::1", true},
      {"fe80::1", true},      {"2001:db8::5", true}, {"10.0.0.1", false},   {"", true},
  };
  EXPECT_EQ(FilterAddrs(in), (std::set<std::string>{"192.168.1.20", "2001:db8::5"}));
}

TEST(FilterAddrsTest, RealScanWorks) {
  Result<std::vector<InterfaceAddr>> r = ScanInterfaces();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->empty());  // loopback at least
}

// A scan whose answer the test sets.
class Network {
 public:
  void Set(std::vector<InterfaceAddr> a) {
    std::lock_guard lock{mu_};
    addrs_ = std::move(a);
  }
  // The returned function keeps a pointer to this object, so the Network must outlive the thread
  // that scans.
  ScanFunc Func() {
    return [this]() -> Result<std::vector<InterfaceAddr>> {
      std::lock_guard lock{mu_};
      return addrs_;
    };
  }

 private:
  std::mutex mu_;
  std::vector<InterfaceAddr> addrs_;
};

TEST(MonitorTest, ConfirmedChangeCallsOnceAndBlipsDoNot) {
  Network net;
  net.Set({{"192.168.1.20", true}});
  std::atomic<int> changes{0};
  Monitor m([&] { ++changes; }, log::Default(),
            {.interval = milliseconds(10), .debounce = milliseconds(30), .scan = net.Func()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, c = ctx] { m.Run(c); });

  // A loopback-only change is no change.
  net.Set({{"192.168.1.20", true}, {"127.0.0.2", true}});
  // 100 ms covers several 10 ms intervals and the 30 ms debounce, enough for a wrongly detected
  // change to reach the callback. It also gives Run time to store its first set before the real
  // change below.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(changes.load(), 0);

  net.Set({{"10.1.2.3", true}});
  EXPECT_TRUE(Eventually([&] { return changes.load() == 1; }));
  // Several more scans see the same new set in this time; a set that was reported but not stored
  // would raise the count again.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(changes.load(), 1);  // the new set is now the stored one
  cancel();
  t.join();
}

}  // namespace
}  // namespace ostrel::relay::netmon
