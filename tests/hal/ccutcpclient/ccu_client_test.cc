#include "hal/ccutcpclient/ccu_client.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chainmonitoring/chain_monitoring.h"
#include "hal/ccutcpclient/tcp_conn.h"
#include "hal/ccutcpclient/test_sentences.h"
#include "logging/capture.h"
#include "peers/ccu/fake_ccu.h"
#include "rollingstock/rollingstock.h"
#include "testing/eventually.h"
#include "testing/free_port.h"

namespace quarion::hal::ccutcpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using logging::testing::CaptureLog;
using testpeers::FakeCCU;
using testing::GGA;
using testing::GSA;
using testing::Make;
using testing::RMC;

constexpr auto kLimit = seconds(20);  // how long a test waits for something that must happen

// Counts the chain-monitoring rates by "title/subtitle".
class Rates {
 public:
  RateCounter Counter() {
    return [this](const std::string& title, const std::string& subtitle) {
      std::lock_guard lock(mu_);
      ++counts_[title + "/" + subtitle];
    };
  }
  int Get(const std::string& key) {
    std::lock_guard lock(mu_);
    return counts_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

class CCUClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HUVA_RSU_NR", "2401", 1);
    rollingstock::ResetCacheForTesting();
    dir_ = fs::temp_directory_path() / ("ccu_client_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_.enabled = true;
    config_.address = "127.0.0.1";
    config_.interval = milliseconds(20);
    config_.timeout = seconds(5);
    config_.handler.cb_interval = seconds(60);
    config_.handler.cb_maxrequests = 5;
  }
  void TearDown() override {
    clients_.reset();
    fs::remove_all(dir_);
  }

  // Master data whose GPS records of this train name `antennas` (item numbers).
  void WriteMasterData(const std::vector<std::string>& item_numbers) {
    std::string items;
    for (const auto& n : item_numbers) {
      items += "<RollingStockTypeItem><rollingstocknumber>2401</rollingstocknumber><itemtype>GPS</itemtype>"
               "<itemnumber>" + n + "</itemnumber></RollingStockTypeItem>";
    }
    std::ofstream(dir_ / "20200101_ALGEMEEN_RSI_20200101.xml")
        << "<RollingStockTypeItems>" << items << "</RollingStockTypeItems>";
  }

  // Starts the client of GNSS1 only, against `ccu`.
  void StartGNSS1(const FakeCCU& ccu, const util::Clock* breaker_clock = nullptr) {
    WriteMasterData({"1"});
    Options opts;
    opts.gnss1_port = ccu.port();
    opts.gnss2_port = quarion::testing::FreePort();
    opts.count_rate = rates_.Counter();
    opts.breaker_clock = breaker_clock;
    clients_ = StartCCUClients(config_, dir_.string(), queue_, opts);
    ASSERT_EQ(clients_->Antennas(), std::vector<std::string>{"GNSS1"});
  }

  std::optional<streams::gnss::Measurement> Next() {
    std::stop_source timeout;
    std::jthread timer([&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, st, kLimit, [] { return false; })) timeout.request_stop();
    });
    return queue_.Pop(timeout.get_token());
  }

  // Records with `message`.
  std::vector<nlohmann::json> Records(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : capture_.Json()) {
      if (r["message"] == message) out.push_back(r);
    }
    return out;
  }
  // Waits until at least `n` records with `message` were written.
  bool WaitRecords(const std::string& message, size_t n) {
    return quarion::testing::Eventually([&] { return Records(message).size() >= n; });
  }
  // Waits until a record with `message` and an "error" field containing `part` was written.
  bool WaitForError(const std::string& message, const std::string& part) {
    auto until = steady_clock::now() + kLimit;
    while (steady_clock::now() < until) {
      for (const auto& r : Records(message)) {
        if (r.contains("error") && r["error"].get<std::string>().find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  CaptureLog capture_{logging::Level::kTrace};
  // A breaker clock that a test moves; it outlives the clients, which read it until they stop.
  util::FakeClock clock_{system_clock::now()};
  fs::path dir_;
  configs::ConnectionConfig config_;
  GNSSQueue queue_{20};
  Rates rates_;
  std::unique_ptr<CCUClients> clients_;
};

TEST_F(CCUClientTest, BundlesTheStreamIntoMeasurements) {
  FakeCCU ccu([](int, FakeCCU::Conn& c) {
    // Garbage, a bad checksum and unused sentences between the fixes leave the connection up.
    std::string bad_checksum = RMC(5, "99");
    bad_checksum.replace(bad_checksum.size() - 2, 2, bad_checksum.ends_with("00") ? "11" : "00");
    c.Send("\r\nnoise*ZZ\r\n" + GGA(0) + "\r\n" + GSA() + "\r\n" + RMC(0, "54.7") + "\r\n" + bad_checksum +
           "\r\n" + Make("GPGSV,1,1,00") + "\r\n$GPG\x01\xff,*\r\n" + GGA(1) + "\r\n" + RMC(1, "60.5") + "\r\n" +
           GGA(2) + "\r\n");
    c.Stall();
  });
  StartGNSS1(ccu);

  auto first = Next();
  ASSERT_TRUE(first.has_value());
  streams::gnss::Measurement want;
  want.HeadingSpeed = {sys_days{year{2026} / 12 / 14} + hours{10} + minutes{50} + seconds{10}, 54.7, 18.52};
  want.Position = {"10:50:10Z", 9, 52 + 5.1234 / 60, 5 + 7.5678 / 60, 12.5, streams::gnss::FixQuality{1}, 0.8};
  want.DOP = {0.8, 1.6, 1.4};
  want.Antenna = "GNSS1";
  want.RSU = "2401";
  want.GpsMode = "3D";
  // The coordinates come out of degrees-and-minutes arithmetic: compare them with a tolerance.
  EXPECT_NEAR(first->Position.Latitude, want.Position.Latitude, 1e-12);
  EXPECT_NEAR(first->Position.Longitude, want.Position.Longitude, 1e-12);
  want.Position.Latitude = first->Position.Latitude;
  want.Position.Longitude = first->Position.Longitude;
  EXPECT_EQ(*first, want);

  auto second = Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_DOUBLE_EQ(second->HeadingSpeed.Heading, 60.5);
  EXPECT_EQ(second->Position.Time, "10:50:11Z");
  EXPECT_EQ(second->GpsMode, "");  // no GSA in that fix

  EXPECT_EQ(ccu.Accepted(), 1);
  EXPECT_FALSE(Records("GetType failed").empty());
  EXPECT_EQ(rates_.Get("CCUTCPClient/GNSS1_receive_nok"), 0);
  auto connected = Records("Connected to 127.0.0.1:" + std::to_string(ccu.port()) + " for GNSS1. Start reading data.");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["hal"], "ccu");
  EXPECT_EQ(connected[0]["sensor"], "gnss");
  EXPECT_EQ(connected[0]["device"], "ccu");
  EXPECT_EQ(connected[0]["antenna"], "GNSS1");
}

TEST_F(CCUClientTest, ReconnectsAfterThePeerCloses) {
  FakeCCU ccu([](int n, FakeCCU::Conn& c) {
    // A half sentence stored before the close must not leak into the next connection.
    c.Send(RMC(n, std::to_string(n * 10)) + "\r\n" + GGA(n) + "\r\n" + RMC(9, "99"));
  });
  StartGNSS1(ccu);
  for (int n = 1; n <= 2; ++n) {
    auto m = Next();
    ASSERT_TRUE(m.has_value()) << n;
    EXPECT_DOUBLE_EQ(m->HeadingSpeed.Heading, n * 10);
  }
  ASSERT_TRUE(ccu.WaitAccepted(2, kLimit));
  const std::string target = "127.0.0.1:" + std::to_string(ccu.port());
  ASSERT_TRUE(WaitForError("startTCPClient failed: ", "failed to read char from server " + target + ": EOF"));
  auto failed = Records("startTCPClient failed: ");
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["ccuHostPort"], target);
  EXPECT_EQ(failed[0]["antenna"], "GNSS1");
  EXPECT_GE(rates_.Get("CCUTCPClient/GNSS1_receive_nok"), 1);
}

TEST_F(CCUClientTest, ReadTimeOutEndsTheConnection) {
  config_.timeout = milliseconds(200);
  FakeCCU ccu([](int n, FakeCCU::Conn& c) {
    // The first peer goes silent after an RMC; the second stops in the middle of a checksum.
    if (n == 1) {
      c.Send(RMC(0, "10") + "\r\n");
    } else {
      c.Send(GGA(0).substr(0, GGA(0).size() - 1));
    }
    c.Stall();
  });
  StartGNSS1(ccu);
  const std::string target = "127.0.0.1:" + std::to_string(ccu.port());
  ASSERT_TRUE(WaitForError("startTCPClient failed: ",
                           "failed to read char from server " + target + ": read tcp 127.0.0.1:"));
  EXPECT_TRUE(WaitForError("startTCPClient failed: ", "->" + target + ": i/o timeout"));
  // A new connection follows; the RMC of the first did not join the GGA of the second.
  ASSERT_TRUE(ccu.WaitAccepted(2, kLimit));
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(CCUClientTest, OneConnectionEndsWithItsReason) {
  FakeCCU ccu([](int n, FakeCCU::Conn& c) {
    if (n == 1) c.Send("$GPGGA,1*");  // stalls inside the checksum
    if (n == 2) c.Send("$GPGGA,1*4");
    if (n <= 2) c.Stall();
    // the third closes at once
  });
  const std::string target = "127.0.0.1:" + std::to_string(ccu.port());
  logging::LogDeduplicator ld;
  const auto logger = PackageLogger().WithField("antenna", "GNSS1");
  std::stop_source never;
  auto run = [&] {
    return StartTCPClient(never.get_token(), "127.0.0.1", ccu.port(), "GNSS1", "2401", milliseconds(100), ld,
                          logger, queue_);
  };
  for (int n = 1; n <= 2; ++n) {
    util::Error err = run();
    EXPECT_TRUE(err.Text().starts_with("failed to read checksum from server " + target + ": read tcp 127.0.0.1:"))
        << err.Text();
    EXPECT_TRUE(err.Text().ends_with("->" + target + ": i/o timeout")) << err.Text();
  }
  EXPECT_EQ(run().Text(), "failed to read char from server " + target + ": EOF");
  EXPECT_EQ(StartTCPClient(never.get_token(), "no-such-host.invalid", 1, "GNSS1", "2401", milliseconds(100), ld,
                           logger, queue_)
                .Text()
                .substr(0, 24),
            "resolve TCP: lookup no-s");
  const int unused = quarion::testing::FreePort();
  util::Error refused = StartTCPClient(never.get_token(), "127.0.0.1", unused, "GNSS1", "2401", milliseconds(100),
                                       ld, logger, queue_);
  EXPECT_EQ(refused.Text(), "dial failed: dial tcp 127.0.0.1:" + std::to_string(unused) + ": connect: Connection refused");

  // A stop request ends a connection that is waiting for data.
  std::stop_source stop;
  FakeCCU silent([](int, FakeCCU::Conn& c) { c.Stall(); });
  std::jthread stopper([&] {
    silent.WaitAccepted(1, kLimit);
    stop.request_stop();
  });
  util::Error stopped = StartTCPClient(stop.get_token(), "127.0.0.1", silent.port(), "GNSS1", "2401", seconds(60),
                                       ld, logger, queue_);
  EXPECT_TRUE(util::Is(stopped, kErrStopped)) << stopped.Text();
}

TEST_F(CCUClientTest, BreakerOpensAfterTheSixthFailedConnection) {
  FakeCCU ccu([](int, FakeCCU::Conn&) {});  // closes every connection at once
  StartGNSS1(ccu, &clock_);
  ASSERT_TRUE(ccu.WaitAccepted(6, kLimit));
  auto until = steady_clock::now() + kLimit;
  while (Records("GNSS1 circuit breaker has been opened, backing off").empty() && steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(Records("GNSS1 circuit breaker has been opened, backing off").size(), 1u);
  EXPECT_FALSE(Records("Current GNSS1 circuit breaker state: open, previous circuit breaker state: closed").empty());

  // While open: many pauses pass, no connection is tried and nothing more is logged. The sixth
  // failure's own records may still be on their way when the breaker's record appears: let a few
  // pauses pass before counting.
  std::this_thread::sleep_for(config_.interval * 5);
  const size_t failures_logged = capture_.Raw().size();
  std::this_thread::sleep_for(config_.interval * 20);
  EXPECT_EQ(ccu.Accepted(), 6);
  EXPECT_EQ(rates_.Get("CCUTCPClient/GNSS1_receive_nok"), 6);
  EXPECT_EQ(capture_.Raw().size(), failures_logged);

  // After the open period one trial connection is made; it fails and opens the breaker again.
  clock_.Advance(seconds(61));
  ASSERT_TRUE(ccu.WaitAccepted(7, kLimit));
  until = steady_clock::now() + kLimit;
  while (Records("GNSS1 circuit breaker has been opened, backing off").size() < 2 && steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(Records("GNSS1 circuit breaker has been half-opened, attempting to send").size(), 1u);
  EXPECT_EQ(Records("GNSS1 circuit breaker has been opened, backing off").size(), 2u);
  std::this_thread::sleep_for(config_.interval * 10);
  EXPECT_EQ(ccu.Accepted(), 7);
}

TEST_F(CCUClientTest, AConnectionThatDeliveredCountsAsASuccess) {
  FakeCCU ccu([](int n, FakeCCU::Conn& c) {
    if (n <= 6) return;  // a dead CCU: every connection closes at once
    if (n <= 8) {
      // The CCU is back: a fix, then the connection drops.
      c.Send(RMC(n, std::to_string(n)) + "\r\n" + GGA(n) + "\r\n");
      return;
    }
    c.Stall();
  });
  StartGNSS1(ccu, &clock_);
  ASSERT_TRUE(WaitRecords("GNSS1 circuit breaker has been opened, backing off", 1u));

  // After the open period the trial connection delivers a fix and drops. That is no failure: the
  // next connection follows after the pause (the breaker's clock stands still from here on), and
  // so does the one after it.
  clock_.Advance(seconds(61));
  ASSERT_TRUE(ccu.WaitAccepted(9, kLimit)) << "connections: " << ccu.Accepted();
  for (int n = 7; n <= 8; ++n) {
    auto m = Next();
    ASSERT_TRUE(m.has_value()) << n;
    EXPECT_DOUBLE_EQ(m->HeadingSpeed.Heading, n);
  }
  EXPECT_EQ(Records("GNSS1 circuit breaker has been opened, backing off").size(), 1u);
  EXPECT_EQ(Records("GNSS1 circuit breaker has been half-opened, attempting to send").size(), 1u);
  // The dropped connections are still logged and counted as ended.
  EXPECT_TRUE(WaitForError("startTCPClient failed: ", "EOF"));
  EXPECT_TRUE(quarion::testing::Eventually([&] { return rates_.Get("CCUTCPClient/GNSS1_receive_nok") >= 8; }));
  EXPECT_EQ(rates_.Get("CCUTCPClient/GNSS1_receive_nok"), 8);
}

TEST_F(CCUClientTest, ADeliveringConnectionEndsARunOfFailures) {
  // Five dead connections, one that delivers a fix, five dead ones again: never six in a row.
  FakeCCU ccu([](int n, FakeCCU::Conn& c) {
    if (n == 6) c.Send(RMC(0, "10") + "\r\n" + GGA(0) + "\r\n");
    if (n >= 12) c.Stall();
  });
  StartGNSS1(ccu);
  ASSERT_TRUE(ccu.WaitAccepted(12, kLimit)) << "connections: " << ccu.Accepted();
  EXPECT_TRUE(Records("GNSS1 circuit breaker has been opened, backing off").empty());
}

TEST_F(CCUClientTest, ConnectionsWithoutAFixStillOpenTheBreaker) {
  // A CCU that sends sentences but never a whole fix is as good as a dead one.
  FakeCCU ccu([](int n, FakeCCU::Conn& c) { c.Send(GSA() + "\r\n" + GGA(n) + "\r\n" + RMC(n + 1, "10") + "\r\n"); });
  StartGNSS1(ccu);
  ASSERT_TRUE(WaitRecords("GNSS1 circuit breaker has been opened, backing off", 1u));
  EXPECT_EQ(ccu.Accepted(), 6);
  EXPECT_EQ(queue_.size(), 0u);
}

TEST_F(CCUClientTest, RefusedConnectionIsLoggedAndRetried) {
  Options opts;
  opts.gnss1_port = quarion::testing::FreePort();
  opts.gnss2_port = quarion::testing::FreePort();
  opts.count_rate = rates_.Counter();
  WriteMasterData({"1"});
  clients_ = StartCCUClients(config_, dir_.string(), queue_, opts);
  ASSERT_TRUE(WaitForError("startTCPClient failed: ", "dial failed: dial tcp 127.0.0.1:"));
  auto until = steady_clock::now() + kLimit;
  while (rates_.Get("CCUTCPClient/GNSS1_receive_nok") < 2 && steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GE(rates_.Get("CCUTCPClient/GNSS1_receive_nok"), 2);
}

TEST_F(CCUClientTest, CountsEndedConnectionsInChainMonitoring) {
  auto rate = chainmonitoring::Get()->Rate("CCUTCPClient", "GNSS2_receive_nok");
  ASSERT_NE(rate, nullptr);
  const uint64_t before = rate->HasValue() ? rate->GetValue() : 0;
  FakeCCU ccu([](int, FakeCCU::Conn&) {});  // closes every connection at once
  WriteMasterData({"2"});
  Options opts;
  opts.gnss1_port = quarion::testing::FreePort();
  opts.gnss2_port = ccu.port();
  clients_ = StartCCUClients(config_, dir_.string(), queue_, opts);
  ASSERT_TRUE(ccu.WaitAccepted(2, kLimit));
  auto until = steady_clock::now() + kLimit;
  while (rate->GetValue() < before + 2 && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(rate->GetValue(), before + 2);
}

TEST_F(CCUClientTest, MasterDataChoosesTheAntennas) {
  struct Case {
    std::string name;
    std::vector<std::string> item_numbers;  // none: no master data at all
    bool write;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"GNSS2 only", {"2"}, true, {"GNSS2"}},
      {"both", {"2", "1"}, true, {"GNSS1", "GNSS2"}},
      {"no records", {}, false, {"GNSS1", "GNSS2"}},
      {"other antennas", {"3", "12"}, true, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.write) WriteMasterData(c.item_numbers);
    CaptureLog capture(logging::Level::kDebug);
    Options opts;
    opts.gnss1_port = quarion::testing::FreePort();
    opts.gnss2_port = quarion::testing::FreePort();
    opts.count_rate = rates_.Counter();
    auto clients = StartCCUClients(config_, dir_.string(), queue_, opts);
    EXPECT_EQ(clients->Antennas(), c.want) << c.name;

    std::vector<std::string> starting;
    bool warned = false;
    for (const auto& r : capture.Json()) {
      std::string msg = r["message"];
      if (msg.starts_with("Starting GNSS")) starting.push_back(msg);
      if (msg == "No GPS masterdata records found for RSU 2401. Enabling GNSS1 and GNSS2 antenna clients.") {
        warned = true;
        EXPECT_EQ(r["level"], "warning");
      }
    }
    std::vector<std::string> want_starting;
    for (const auto& a : c.want) {
      int port = a == "GNSS1" ? opts.gnss1_port : opts.gnss2_port;
      want_starting.push_back("Starting " + a + " antenna CCU client for host [127.0.0.1:" + std::to_string(port) +
                              "].");
    }
    EXPECT_EQ(starting, want_starting) << c.name;
    EXPECT_EQ(warned, !c.write) << c.name;
  }
}

}  // namespace
}  // namespace quarion::hal::ccutcpclient
