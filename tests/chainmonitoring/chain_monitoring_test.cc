/*
 * Tests the chain monitoring registry: how a configuration is accepted or refused, how metrics are
 * created and looked up, how a flush writes the metrics and stats spool files, and how the
 * background flush task behaves. Each fixture test gets its own spool directory, a separate
 * directory set as TMPDIR, and a fake clock set to kT0. Keeping TMPDIR separate lets tests assert
 * that no temporary file is left behind. TearDown destroys the shared instance, so each test's
 * Get() starts unconfigured. The tests expect a flush to write a temporary file and then move or
 * copy it into the spool directory. The cross-file-system fixture forces the copy path.
 */
#include "chainmonitoring/chain_monitoring.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "chainmonitoring/spool_file.h"
#include "logging/capture.h"
#include "temp_dir.h"

namespace quarion::chainmonitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TempDir;

// Used both as the fake clock's start and as a timestamp value, so the expected 1699610745 and
// 10:05:45 in the spool lines both come from it.
const util::TimePoint kT0 = util::TimePoint(1699610745s);  // 2023-11-10 10:05:45 UTC

// A missing file gives an empty string rather than an error, because the stream extracts nothing.
// The polling checks below rely on this before the first flush.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file, so any earlier content is replaced.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The records with the given message.
std::vector<nlohmann::json> WithMessage(const logging::testing::CaptureLog& capture,
                                        const std::string& message) {
  std::vector<nlohmann::json> out;
  // A record without a message compares as an empty message, so it never matches a non-empty one.
  for (auto& r : capture.Json()) {
    if (r.value("message", "") == message) out.push_back(r);
  }
  return out;
}

class ChainMonitoringTest : public ::testing::Test {
 protected:
  // UTC makes the local-time stats time stamps equal to the UTC values in the expectations.
  // Pointing TMPDIR at tmp_ keeps temporary spool files where tests can list them. The ASSERT ends
  // the test if either directory could not be made.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(spool_.ok() && tmp_.ok());
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    clock_->Set(kT0);
  }
  // Without Destroy, the next test's Get() would return this test's configured instance, as
  // GetGivesOneInstanceUntilDestroy shows.
  void TearDown() override {
    unsetenv("TMPDIR");
    Get()->Destroy();
  }

  // An empty spool file name makes the file name come from the service name. A 1 s flush interval
  // keeps the task tests short.
  configs::ChainMonitoringConfig Config() const {
    return {.service = "quarion",
            .spool_directory = spool_.path(),
            .spool_file_name = "",
            .flush_interval = 1s,
            .aggregation_interval = 60s};
  }
  // Built on the fixture's fake clock and already configured with Config().
  std::shared_ptr<ChainMonitoring> Configured() {
    auto cm = ChainMonitoring::New(clock_);
    cm->WithConfig(Config());
    return cm;
  }

  TempDir spool_;
  TempDir tmp_;
  std::shared_ptr<util::FakeClock> clock_ = std::make_shared<util::FakeClock>();
};

TEST_F(ChainMonitoringTest, GetGivesOneInstanceUntilDestroy) {
  // Get() returns the same instance until Destroy. After Destroy it makes a new, unconfigured one.
  auto a = Get();
  EXPECT_EQ(Get(), a);
  EXPECT_FALSE(a->IsConfigured());
  a->Destroy();
  auto b = Get();
  EXPECT_NE(b, a);
  EXPECT_FALSE(b->IsConfigured());
}

TEST_F(ChainMonitoringTest, WithConfigAppliesOnlyOnce) {
  logging::testing::CaptureLog capture;
  auto cm = ChainMonitoring::New(clock_);
  // WithConfig returns the instance itself, so calls can be chained.
  EXPECT_EQ(&cm->WithConfig(Config()), cm.get());
  EXPECT_TRUE(cm->IsConfigured());
  // Counts records after the first call, so only the second call's logging is compared.
  size_t records = capture.Raw().size();
  auto other = Config();
  other.service = "other";
  other.spool_file_name = "x";
  // Every field differs here, yet none is applied. The second call also logs nothing, as the
  // unchanged record count shows.
  cm->WithConfig(other);
  EXPECT_EQ(cm->GetServiceName(), "quarion");
  EXPECT_EQ(cm->GetMetricsSpoolFilePath(), spool_.File("quarion.txt"));
  EXPECT_EQ(capture.Raw().size(), records);
}

TEST_F(ChainMonitoringTest, InvalidServiceNameLeavesTheRegistryUnconfigured) {
  // An empty name, a name with a space and a name with a slash are each refused.
  for (const char* bad : {"", "two words", "slash/ed"}) {
    logging::testing::CaptureLog capture;
    auto cm = ChainMonitoring::New(clock_);
    auto config = Config();
    config.service = bad;
    // The later valid config has an empty file name and gives quarion.txt. This shows nothing from
    // the refused config was kept.
    config.spool_file_name = "kept";
    cm->WithConfig(config);
    EXPECT_FALSE(cm->IsConfigured());
    EXPECT_EQ(cm->GetServiceName(), "");
    auto errors = WithMessage(capture, "Cannot set Chain Monitoring service name");
    ASSERT_EQ(errors.size(), 1u) << bad;
    EXPECT_EQ(errors[0]["level"], "error");
    EXPECT_EQ(errors[0]["error"],
              "invalid service name, is empty, contains spaces or special characters");
    util::WaitGroup wg;
    // Start and Flush both refuse to work while the instance is unconfigured.
    EXPECT_EQ(cm->Start(std::stop_token(), wg).Text(), "configuration not set");
    EXPECT_EQ(cm->Flush().Text(), "configuration not set");
    cm->WithConfig(Config());  // the first call left it unconfigured, so this one applies
    EXPECT_TRUE(cm->IsConfigured());
    EXPECT_EQ(cm->GetMetricsSpoolFilePath(), spool_.File("quarion.txt"));
  }
}

// A refused service name leaves the instance unconfigured. The other refused settings only fall
// back to defaults. Here the missing directory falls back to the default spool path, the blank
// file name to the lowercased service name, the zero flush interval to 5 s and the negative
// aggregation interval to 60 s.
TEST_F(ChainMonitoringTest, RefusedSettingsKeepTheirDefaults) {
  logging::testing::CaptureLog capture(logging::Level::kDebug);
  auto cm = ChainMonitoring::New(clock_);
  cm->WithConfig({.service = "Quarion",
                  .spool_directory = spool_.File("missing"),
                  .spool_file_name = "has blank",
                  .flush_interval = 0s,
                  .aggregation_interval = -1s});
  ASSERT_TRUE(cm->IsConfigured());
  EXPECT_EQ(cm->GetMetricsSpoolFilePath(), "/var/lib/check_mk_agent/spool/quarion.txt");
  EXPECT_EQ(cm->GetStatsSpoolFilePath(), "/var/lib/check_mk_agent/spool/quarion_stats.txt");
  EXPECT_EQ(cm->GetFlushInterval(), 5s);
  EXPECT_EQ(cm->GetAggregationInterval(), 60s);

  auto dir = WithMessage(capture, "Cannot set Chain Monitoring spool directory, using defaults");
  ASSERT_EQ(dir.size(), 1u);
  // The directory fallback is logged at debug, unlike the error logged for a bad service name.
  EXPECT_EQ(dir[0]["level"], "debug");
  EXPECT_EQ(dir[0]["error"], "spool directory doesn't exist");
  auto name = WithMessage(capture, "Cannot set Chain Monitoring spool file name, using defaults");
  ASSERT_EQ(name.size(), 1u);
  EXPECT_EQ(name[0]["error"], "invalid spool file name, contains spaces or special characters");
  EXPECT_EQ(WithMessage(capture, "Using default value for Chain Monitoring flush interval").size(),
            1u);
  EXPECT_EQ(
      WithMessage(capture, "Using default value for Chain Monitoring aggregation interval").size(),
      1u);
}

// With no file name, the service name is lowercased ("QuaRion" gives quarion.txt). A given file
// name keeps its case. The stats file inserts "_stats" before ".txt".
TEST_F(ChainMonitoringTest, SpoolFileNames) {
  struct Case {
    const char* service;
    const char* file_name;
    const char* metrics;
    const char* stats;
  } cases[] = {
      {"quarion", "", "quarion.txt", "quarion_stats.txt"},
      {"QuaRion", "", "quarion.txt", "quarion_stats.txt"},
      {"quarion", "Custom-1", "Custom-1.txt", "Custom-1_stats.txt"},
  };
  for (const auto& c : cases) {
    auto cm = ChainMonitoring::New(clock_);
    auto config = Config();
    config.service = c.service;
    config.spool_file_name = c.file_name;
    cm->WithConfig(config);
    EXPECT_EQ(cm->GetMetricsSpoolFilePath(), spool_.File(c.metrics));
    EXPECT_EQ(cm->GetStatsSpoolFilePath(), spool_.File(c.stats));
  }
}

// A metric is keyed by title and subtitle. Asking again with the same key and kind returns the
// same pointer. Asking for another kind under that key returns null, and creation is logged once
// at debug.
TEST_F(ChainMonitoringTest, CreatorsFindTheSameMetricAndRefuseOtherKinds) {
  logging::testing::CaptureLog capture(logging::Level::kDebug);
  auto cm = Configured();
  auto lat = cm->Gauge("FromRS_GNSS", "Latitude");
  ASSERT_NE(lat, nullptr);
  EXPECT_EQ(cm->Gauge("FromRS_GNSS", "Latitude"), lat);
  EXPECT_EQ(
      WithMessage(capture,
                  "Added Chain Monitoring gauge metric FromRS_GNSS,Latitude for check quarion")
          .size(),
      1u);
  EXPECT_EQ(cm->Rate("FromRS_GNSS", "Latitude"), nullptr);
  EXPECT_EQ(cm->String("FromRS_GNSS", "Latitude"), nullptr);
  EXPECT_EQ(cm->Timestamp("FromRS_GNSS", "Latitude"), nullptr);

  ASSERT_NE(cm->Gauge("Plain", ""), nullptr);
  // A histogram has only a title, and it clashes with a gauge of the same title and an empty
  // subtitle in both directions.
  EXPECT_EQ(cm->Histogram("Plain"), nullptr);
  ASSERT_NE(cm->Histogram("Hist"), nullptr);
  EXPECT_EQ(cm->Gauge("Hist", ""), nullptr);
  EXPECT_EQ(cm->Rate("Hist", ""), nullptr);
  EXPECT_EQ(cm->Histogram("Hist"), cm->Histogram("Hist"));

  auto rate = cm->Rate("DoorsLockedSender", "send_ok");
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(cm->Rate("DoorsLockedSender", "send_ok"), rate);
  EXPECT_EQ(cm->State("S", ""), cm->State("S", ""));
  EXPECT_EQ(cm->Stats("Upload", "files"), cm->Stats("Upload", "files"));
  // Stats are kept apart from the other metrics, and an empty subtitle is a different key from
  // "files".
  EXPECT_NE(cm->Stats("Upload", ""), cm->Stats("Upload", "files"));
  EXPECT_EQ(WithMessage(capture, "Added Chain Monitoring stats quarion Upload files").size(), 1u);
  EXPECT_EQ(
      WithMessage(capture, "Added Chain Monitoring histogram metric Hist for check quarion").size(),
      1u);
  EXPECT_EQ(
      WithMessage(capture,
                  "Added Chain Monitoring rate metric DoorsLockedSender,send_ok for check quarion")
          .size(),
      1u);
}

// Every creator but Stats refuses a title or subtitle with a space and logs one error. The
// messages are checked in creation order with their exact text.
TEST_F(ChainMonitoringTest, InvalidTitlesFailEveryCreatorButStats) {
  logging::testing::CaptureLog capture(logging::Level::kError);
  auto cm = Configured();
  EXPECT_EQ(cm->Gauge("bad title", ""), nullptr);
  EXPECT_EQ(cm->Rate("ok", "bad sub"), nullptr);
  EXPECT_EQ(cm->String("bad title", "x"), nullptr);
  EXPECT_EQ(cm->State("bad title", ""), nullptr);
  EXPECT_EQ(cm->Timestamp("bad title", ""), nullptr);
  EXPECT_EQ(cm->Histogram("bad title"), nullptr);
  EXPECT_NE(cm->Stats("bad title", "a b"), nullptr);
  std::vector<std::string> messages;
  for (auto& r : capture.Json()) {
    EXPECT_EQ(r["level"], "error");
    EXPECT_EQ(r["error"], "invalid title, contains spaces or special characters");
    messages.push_back(r["message"]);
  }
  EXPECT_THAT(messages, ElementsAre("Cannot add Chain monitoring gauge metric",
                                    "Cannot add Chain Monitoring rate metric",
                                    "Cannot add Chain Monitoring string metric",
                                    "Cannot add Chain Monitoring state metric",
                                    "Cannot add Chain Monitoring timestamp metric",
                                    "Cannot add Chain Monitoring histogram metric"));
  // Refused metrics are not registered, while the accepted Stats entry is.
  EXPECT_EQ(cm->GetGenericMetrics().size(), 0u);
  EXPECT_EQ(cm->GetStats().size(), 1u);
}

// Created before configuration, the metric's identifier has an empty check. Once configured, the
// same title maps to a new identifier that includes the service name.
TEST_F(ChainMonitoringTest, MetricsBeforeConfigurationHaveAnEmptyCheck) {
  auto cm = ChainMonitoring::New(clock_);
  auto early = cm->Gauge("Early", "");
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->GetCheck(), "");
  cm->WithConfig(Config());
  EXPECT_NE(cm->Gauge("Early", ""), early);  // another identifier now: [quarion, Early]
}

// The histogram gets 13 samples of 50 at T0. The Append calls at T0+61 s drop them, leaving 1, 2,
// 4 and 7. Those give an average of 14/4 = 3.5, a median of (2+4)/2 = 3.0, a P95 of 5.5 and a max
// of 7. The count of 17 covers every Append. The clock is then set back to kT0, so the stats line
// is stamped 10:05:45.
TEST_F(ChainMonitoringTest, FlushWritesTheWorkedExample) {
  auto cm = Configured();
  // Made in an order other than the file's: the lists are sorted by title.
  auto lon = cm->Gauge("FromRS_GNSS", "Longitude");
  auto stamp = cm->Timestamp("FromRS_GNSS", "TimeOfMeasurement");
  auto heading = cm->Gauge("FromRS_GNSS", "Heading");
  auto hist = cm->Histogram("FromRS_DIO2_v1_statedetermination_PUT_2xx");
  auto lat = cm->Gauge("FromRS_GNSS", "Latitude");
  // Never set, so it writes no line in the file below.
  auto never_set = cm->Gauge("FromRS_GNSS", "Speed");
  auto upload = cm->Stats("Upload", "files");
  ASSERT_TRUE(lon && stamp && heading && hist && lat && never_set && upload);

  hist->WithUnit(Unit::kMillisecond);
  for (int i = 0; i < 13; ++i) hist->Append(50);
  clock_->Advance(61s);
  for (double v : {1.0, 2.0, 4.0, 7.0}) hist->Append(v);
  lat->SetValue(52.0907);
  lon->SetValue(5.1);
  heading->SetValue(184.3);
  stamp->SetValue(kT0);
  // Three OK and one NOK give the stats line "4 3 1": total, OK, NOK.
  upload->IncrementOK();
  upload->IncrementOK();
  upload->IncrementNOK();
  upload->IncrementOK();
  clock_->Set(kT0);

  // A flush returns an error object that tests as false on success.
  ASSERT_FALSE(cm->Flush());
  // Gauges print with one decimal (52.0907 becomes 52.1), and a timestamp prints in epoch seconds.
  // Lines with a subtitle carry "multi," before the kind.
  EXPECT_EQ(ReadFile(spool_.File("quarion.txt")),
            "<<<zt_generic_metrics>>>\n"
            "quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,Avg 3.5\n"
            "quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,Median 3.0\n"
            "quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,P95 5.5\n"
            "quarion multi,gauge:ms FromRS_DIO2_v1_statedetermination_PUT_2xx,Max 7.0\n"
            "quarion multi,rate:/m FromRS_DIO2_v1_statedetermination_PUT_2xx,Count 17\n"
            "quarion multi,gauge FromRS_GNSS,Heading 184.3\n"
            "quarion multi,gauge FromRS_GNSS,Latitude 52.1\n"
            "quarion multi,gauge FromRS_GNSS,Longitude 5.1\n"
            "quarion multi,timestamp FromRS_GNSS,TimeOfMeasurement 1699610745\n");
  EXPECT_EQ(ReadFile(spool_.File("quarion_stats.txt")),
            "<<<stats>>>\nFORMAT=MLF1\n2023-11-10 10:05:45 quarion Upload files 4 3 1\n");
  // The temporary files were moved away, and the spool holds only the two targets.
  EXPECT_THAT(tmp_.Names(), IsEmpty());
  EXPECT_THAT(spool_.Names(), ::testing::UnorderedElementsAre("quarion.txt", "quarion_stats.txt"));

  // Nothing is reset by a flush: the next one writes the same lines.
  ASSERT_FALSE(cm->Flush());
  EXPECT_THAT(ReadFile(spool_.File("quarion.txt")), HasSubstr("Latitude 52.1\n"));
}

// In POSIX TZ syntax, "CET-1" is one hour east of UTC. The clock at kT0 minus 1 h therefore prints
// as 10:05:45 local time. The empty subtitle leaves two spaces before the counts.
TEST_F(ChainMonitoringTest, StatsTimeStampIsLocalTime) {
  setenv("TZ", "CET-1", 1);
  tzset();
  auto cm = Configured();
  cm->Stats("Upload", "")->IncrementNOK();
  clock_->Set(kT0 - 1h);
  ASSERT_FALSE(cm->Flush());
  EXPECT_EQ(ReadFile(spool_.File("quarion_stats.txt")),
            "<<<stats>>>\nFORMAT=MLF1\n2023-11-10 10:05:45 quarion Upload  1 0 1\n");
}

// A gauge that was never set writes nothing, and a flush still writes both headers.
TEST_F(ChainMonitoringTest, NothingRecordedGivesTheHeadersOnly) {
  auto cm = Configured();
  cm->Gauge("Unset", "");
  ASSERT_FALSE(cm->Flush());
  EXPECT_EQ(ReadFile(spool_.File("quarion.txt")), "<<<zt_generic_metrics>>>\n");
  EXPECT_EQ(ReadFile(spool_.File("quarion_stats.txt")), "<<<stats>>>\nFORMAT=MLF1\n");
}

// Creating the temporary file fails at once. The old metrics file stays as it was, and the stats
// file is never written, so the flush stops at the first failure.
TEST_F(ChainMonitoringTest, MissingTemporaryDirectoryFailsTheFlush) {
  auto cm = Configured();
  WriteFile(spool_.File("quarion.txt"), "good\n");
  setenv("TMPDIR", tmp_.File("missing").c_str(), 1);
  auto err = cm->Flush();
  EXPECT_THAT(err.Text(), StartsWith("failed to create temporary generic metrics spool file: "));
  EXPECT_EQ(ReadFile(spool_.File("quarion.txt")), "good\n");
  EXPECT_FALSE(std::filesystem::exists(spool_.File("quarion_stats.txt")));
}

// With the spool directory gone, the move fails, and the temporary file is removed from TMPDIR.
TEST_F(ChainMonitoringTest, FailedMoveRemovesTheTemporaryFile) {
  auto cm = Configured();
  cm->Gauge("G", "")->SetValue(1);
  std::filesystem::remove_all(spool_.path());
  auto err = cm->Flush();
  EXPECT_THAT(
      err.Text(),
      StartsWith(
          "failed to move or copy temporary generic metrics spool file to spool directory: "));
  EXPECT_THAT(tmp_.Names(), IsEmpty());
}

// A non-empty directory sits at the stats path, so it cannot be replaced. The metrics file is
// still written, since it comes first in the flush.
TEST_F(ChainMonitoringTest, FailedStatsMoveKeepsTheMetricsFile) {
  auto cm = Configured();
  ASSERT_TRUE(std::filesystem::create_directory(spool_.File("quarion_stats.txt")));
  std::filesystem::create_directory(spool_.File("quarion_stats.txt") + "/occupied");
  auto err = cm->Flush();
  EXPECT_THAT(err.Text(),
              StartsWith("failed to move or copy temporary stats spool file to spool directory: "));
  EXPECT_EQ(ReadFile(spool_.File("quarion.txt")), "<<<zt_generic_metrics>>>\n");
  EXPECT_THAT(tmp_.Names(), IsEmpty());
  EXPECT_THAT(spool_.Names(), ::testing::UnorderedElementsAre("quarion.txt", "quarion_stats.txt"));
}

// Putting TMPDIR on another device makes a rename into the spool impossible, so the flush must
// copy. The test is skipped when /dev/shm is missing or on the same device as the spool.
class ChainMonitoringCrossFileSystemTest : public ChainMonitoringTest {
 protected:
  void SetUp() override {
    ChainMonitoringTest::SetUp();
    struct stat a {
    }, b{};
    if (::stat("/dev/shm", &b) != 0 || ::stat(spool_.path().c_str(), &a) != 0 ||
        a.st_dev == b.st_dev) {
      GTEST_SKIP() << "no second file system for temporary files";
    }
    shm_ = std::make_unique<TempDir>("/dev/shm");
    ASSERT_TRUE(shm_->ok());
    setenv("TMPDIR", shm_->path().c_str(), 1);
  }
  std::unique_ptr<TempDir> shm_;
};

TEST_F(ChainMonitoringCrossFileSystemTest, CopyArrivesWithTheCreationMaskApplied) {
  // The umask is restored before the ASSERT, so a failure cannot leave the mask changed for later
  // tests.
  mode_t old = ::umask(027);
  auto cm = Configured();
  cm->Gauge("G", "")->SetValue(2);
  auto err = cm->Flush();
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(spool_.File("quarion.txt")),
            "<<<zt_generic_metrics>>>\nquarion gauge G 2.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(spool_.File("quarion.txt").c_str(), &st), 0);
  // With umask 027, the copied file ends up 0640, so the copy was created under the process's
  // creation mask.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_THAT(shm_->Names(), IsEmpty());
  EXPECT_THAT(spool_.Names(), ::testing::UnorderedElementsAre("quarion.txt", "quarion_stats.txt"));
}

// A symbolic link at the target is replaced by a regular file, and the file it pointed to keeps
// its content.
TEST_F(ChainMonitoringCrossFileSystemTest, CopyReplacesALinkAtTheTargetInsteadOfFollowingIt) {
  TempDir elsewhere;
  WriteFile(elsewhere.File("victim"), "keep\n");
  std::filesystem::create_symlink(elsewhere.File("victim"), spool_.File("quarion.txt"));
  auto cm = Configured();
  ASSERT_FALSE(cm->Flush());
  EXPECT_EQ(ReadFile(elsewhere.File("victim")), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(spool_.File("quarion.txt")));
  EXPECT_EQ(ReadFile(spool_.File("quarion.txt")), "<<<zt_generic_metrics>>>\n");
}

TEST_F(ChainMonitoringCrossFileSystemTest, FailedCopyLeavesNoTemporaryFile) {
  auto cm = Configured();
  // A directory in place of the metrics file: the copy cannot be put there.
  std::filesystem::create_directories(spool_.File("quarion.txt") + "/occupied");
  auto err = cm->Flush();
  EXPECT_THAT(
      err.Text(),
      StartsWith(
          "failed to move or copy temporary generic metrics spool file to spool directory: "));
  EXPECT_THAT(shm_->Names(), IsEmpty());
  // Only the blocking directory is present: no stray copy is left and the stats file was not
  // written.
  EXPECT_THAT(spool_.Names(), ElementsAre("quarion.txt"));
}

// Keeps new files out of a directory for its lifetime: by its mode, or, for root, who ignores the
// mode, by the immutable flag where the file system and the process's capabilities allow it.
class ClosedDirectory {
 public:
  // Without root, mode 0500 removes write permission. Root ignores that mode, so instead the
  // immutable flag is set through the file system flags ioctl. This works only where the file
  // system and the process's capabilities allow it. Otherwise closed_ stays false and the caller
  // skips the test.
  explicit ClosedDirectory(const std::string& path) : path_(path) {
    if (::geteuid() != 0) {
      closed_ = ::chmod(path_.c_str(), 0500) == 0;
      return;
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      int immutable = flags | FS_IMMUTABLE_FL;
      closed_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &immutable) == 0;
      old_flags_ = flags;
    }
  }
  // Write access is restored so the directory can be written and removed again. The saved flags
  // are written back only if setting the immutable flag succeeded.
  ~ClosedDirectory() {
    if (::geteuid() != 0) {
      ::chmod(path_.c_str(), 0700);
    } else if (fd_ >= 0) {
      if (closed_) ::ioctl(fd_, FS_IOC_SETFLAGS, &old_flags_);
      ::close(fd_);
    }
  }
  bool closed() const { return closed_; }

 private:
  std::string path_;
  int fd_ = -1;
  int old_flags_ = 0;
  bool closed_ = false;
};

// The first flush creates a good file. The second flush's copy needs a new file next to the
// target, which the closed directory prevents. The target must keep the first content.
TEST_F(ChainMonitoringCrossFileSystemTest, FailedCopyKeepsTheGoodFile) {
  auto cm = Configured();
  cm->Gauge("G", "")->SetValue(2);
  ASSERT_FALSE(cm->Flush());
  const std::string good = ReadFile(spool_.File("quarion.txt"));
  cm->Gauge("G", "")->SetValue(3);
  util::Error err;
  {
    // The inner scope reopens the directory before the checks. A GTEST_SKIP here returns through
    // the destructor too.
    ClosedDirectory closed(spool_.path());  // no new file can be made next to the target
    if (!closed.closed()) GTEST_SKIP() << "cannot keep new files out of a directory here";
    err = cm->Flush();
  }
  EXPECT_THAT(err.Text(), StartsWith("failed to move or copy temporary generic metrics spool "
                                     "file to spool directory: "));
  EXPECT_EQ(ReadFile(spool_.File("quarion.txt")), good);
  EXPECT_THAT(shm_->Names(), IsEmpty());
  EXPECT_THAT(spool_.Names(), ::testing::UnorderedElementsAre("quarion.txt", "quarion_stats.txt"));
}

// Lowers the largest file size this process may write, so writes past it fail (EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ is ignored, so a write past the limit fails with EFBIG instead of killing the test
    // process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The size limit is restored before the signal handler, so no write can exceed the limit while
  // SIGXFSZ is back on its old handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(ChainMonitoringTest, FailedWriteKeepsTheGoodFileAndLeavesNoTemporaryFile) {
  auto cm = Configured();
  cm->Gauge("G", "")->SetValue(1);
  ASSERT_FALSE(cm->Flush());
  const std::string good = ReadFile(spool_.File("quarion.txt"));
  // Twenty more gauge lines make the new content much longer than the old file plus 10 bytes.
  for (int i = 0; i < 20; ++i) cm->Gauge("G" + std::to_string(i), "")->SetValue(i);
  util::Error err;
  {
    // The limit covers every file this process writes, including the temporary file in TMPDIR.
    FileSizeLimit limit(good.size() + 10);  // the new content is larger
    err = cm->Flush();
  }
  EXPECT_THAT(err.Text(), StartsWith("failed to write temporary generic metrics spool file: "));
  EXPECT_EQ(ReadFile(spool_.File("quarion.txt")), good);
  EXPECT_THAT(tmp_.Names(), IsEmpty());
}

TEST(ChainMonitoringSpoolFileTest, WriteAndCloseReportsWriteErrors) {
  TempDir dir;
  WriteFile(dir.File("f"), "");
  // Opened read-only, so the write must fail and WriteAndClose must return an error.
  int fd = ::open(dir.File("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(internal::WriteAndClose({fd, dir.File("f")}, "data"));
}

TEST(ChainMonitoringSpoolFileTest, CreatedFilesAreExclusiveAndPrivate) {
  TempDir dir;
  // A umask of 0 means the checked mode is exactly the one requested.
  mode_t old = ::umask(0);
  auto a = internal::CreateExclusiveFile(dir.path(), "quarion.txt", 0600);
  auto b = internal::CreateExclusiveFile(dir.path(), "quarion.txt", 0600);
  ::umask(old);
  ASSERT_TRUE(a.ok() && b.ok());
  // The second call with the same name gets a different path rather than reusing the first file.
  EXPECT_NE(a->path, b->path);
  EXPECT_THAT(a->path, StartsWith(dir.File("quarion.txt")));
  // After the requested name, the path has only digits.
  EXPECT_TRUE(std::all_of(a->path.begin() + static_cast<long>(dir.File("quarion.txt").size()),
                          a->path.end(), ::isdigit));
  struct stat st {};
  ASSERT_EQ(::fstat(a->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(a->fd);
  ::close(b->fd);
}

// A missing configuration, a null waitgroup and a missing spool directory each fail the start.
// None of them adds to the waitgroup.
TEST_F(ChainMonitoringTest, StartErrors) {
  util::WaitGroup wg;
  EXPECT_EQ(ChainMonitoring::New(clock_)->Start(std::stop_token(), wg).Text(),
            "configuration not set");
  EXPECT_EQ(Configured()->Start(std::stop_token(), nullptr).Text(), "waitgroup not provided");
  auto gone = Configured();
  std::filesystem::remove_all(spool_.path());
  EXPECT_EQ(gone->Start(std::stop_token(), wg).Text(), "spool directory does not exist");
  EXPECT_EQ(wg.Count(), 0);
}

TEST_F(ChainMonitoringTest, MissingSpoolDirectoryFailsTheStartAndRecordingGoesOn) {
  // The refused directory falls back to the default, so Start fails only when the default is
  // missing as well.
  if (std::filesystem::exists(kDefaultSpoolDirectory))
    GTEST_SKIP() << "the default spool directory exists here";
  auto cm = Get();
  auto config = Config();
  config.spool_directory = spool_.File("missing");
  cm->WithConfig(config);
  util::WaitGroup wg;
  EXPECT_EQ(cm->Start(std::stop_token(), wg).Text(), "spool directory does not exist");
  // The failed start does not stop the shared instance from handing out working metrics.
  auto gauge = Get()->Gauge("G", "");
  ASSERT_NE(gauge, nullptr);
  gauge->SetValue(1);
  EXPECT_EQ(gauge->GetValue(), 1.0);
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool Eventually(Pred pred) {
  // Up to 1000 tries, 10 ms apart (about 10 s), then one last check.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST_F(ChainMonitoringTest, FlushTaskRewritesTheFilesEveryIntervalUntilStopped) {
  logging::testing::CaptureLog capture(logging::Level::kDebug);
  auto cm = Get();
  cm->WithConfig(Config());
  std::stop_source stop;
  util::WaitGroup wg;
  auto gauge = cm->Gauge("G", "");
  gauge->SetValue(1);
  ASSERT_FALSE(cm->Start(stop.get_token(), wg));
  // Start adds exactly one task to the waitgroup.
  EXPECT_EQ(wg.Count(), 1);
  const std::string metrics = spool_.File("quarion.txt");
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(metrics) == "<<<zt_generic_metrics>>>\nquarion gauge G 1.0\n"; }));
  // The stats file follows the metrics file in each flush.
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(spool_.File("quarion_stats.txt")) == "<<<stats>>>\nFORMAT=MLF1\n"; }));
  gauge->SetValue(2);
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(metrics) == "<<<zt_generic_metrics>>>\nquarion gauge G 2.0\n"; }));

  stop.request_stop();
  wg.Wait();
  EXPECT_EQ(WithMessage(capture, "Starting Chain Monitoring client").size(), 1u);
  EXPECT_EQ(WithMessage(capture, "Stopping Chain Monitoring client").size(), 1u);
  // Stopping the task leaves Get() returning a different instance.
  EXPECT_NE(Get(), cm);
  EXPECT_THAT(tmp_.Names(), IsEmpty());
  // No final flush: what is recorded after the stop stays unwritten.
  gauge->SetValue(3);
  // This wait is longer than the 1 s flush interval, so a flush would have happened if the task
  // were still running.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ReadFile(metrics), "<<<zt_generic_metrics>>>\nquarion gauge G 2.0\n");
}

TEST_F(ChainMonitoringTest, FailedFlushIsLoggedAndTheTaskGoesOn) {
  logging::testing::CaptureLog capture;
  auto cm = Configured();
  std::stop_source stop;
  util::WaitGroup wg;
  ASSERT_FALSE(cm->Start(stop.get_token(), wg));
  std::filesystem::remove_all(spool_.path());
  // Waiting for two failures shows the task keeps running after the first one.
  EXPECT_TRUE(Eventually(
      [&] { return WithMessage(capture, "Failed to flush Chain Monitoring data").size() >= 2; }));
  auto failed = WithMessage(capture, "Failed to flush Chain Monitoring data");
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_THAT(
      failed[0]["error"].get<std::string>(),
      StartsWith("failed to move or copy temporary generic metrics spool file to spool directory"));
  stop.request_stop();
  wg.Wait();
  EXPECT_THAT(tmp_.Names(), IsEmpty());
}

// Recorders on many threads, a flush task at a short interval and the instance dropped and made
// again underneath them: nothing may be lost from a metric a recorder holds, nothing may crash.
TEST_F(ChainMonitoringTest, ConcurrentRecordingDuringFlushAndDestroy) {
  auto config = Config();
  config.flush_interval = 1ms;
  Get()->WithConfig(config);
  std::stop_source stop;
  util::WaitGroup wg;
  ASSERT_FALSE(Get()->Start(stop.get_token(), wg));

  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // Created on the instance the task was started with, before any Destroy.
  auto held = Get()->Rate("Held", "send_ok");
  ASSERT_NE(held, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        held->Increment();
        auto cm = Get();
        // The guards skip recording when a creator returns null.
        if (auto r = cm->Rate("Sender" + std::to_string(t % 2), "send_ok")) r->Increment();
        if (auto h = cm->Histogram("FromRS_DIO2_v1_x_PUT_2xx"))
          h->WithUnit(Unit::kMillisecond).Append(i % 17);
        if (auto g = cm->Gauge("FromRS_GNSS", "Latitude")) g->SetValue(i);
        if (auto s = cm->String("Mode", "Current")) s->SetValue("GPS fix");
        // Two rounds in three count OK, and the third counts NOK.
        if (auto c = cm->Stats("Upload", "files")) (i % 3 ? c->IncrementOK() : c->IncrementNOK());
        if (t == 0 && i % 500 == 0) cm->Destroy();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 2000 rounds gives 8000, so no increment was lost.
  EXPECT_EQ(held->GetValue(), uint64_t{kThreads} * kRounds);
  // The registry the task flushes still holds the counter, though it is no longer the instance.
  const std::string held_line =
      "quarion multi,rate Held,send_ok " + std::to_string(kThreads * kRounds) + "\n";
  EXPECT_TRUE(Eventually([&] {
    std::string metrics = ReadFile(spool_.File("quarion.txt"));
    return metrics.starts_with("<<<zt_generic_metrics>>>\n") &&
           metrics.find(held_line) != std::string::npos;
  }));
  stop.request_stop();
  wg.Wait();
  EXPECT_THAT(tmp_.Names(), IsEmpty());
}

}  // namespace
}  // namespace quarion::chainmonitoring
