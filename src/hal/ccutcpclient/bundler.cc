#include "hal/ccutcpclient/bundler.h"

#include <cctype>
#include <tuple>
#include <variant>

#include "hal/ccutcpclient/nmea/nmea.h"

namespace quarion::hal::ccutcpclient {
namespace {

// Sentences the CCU sends that the service does not use; dropped without a record.
bool IsKnownUnused(const std::string& prefix) {
  return prefix == "GPGSV" || prefix == "GPVTG" || prefix == "GPGLL" || prefix == "GPTXT";
}

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const logging::DupliSpec& FailSpec() {
  static const logging::DupliSpec dupli{"fail", logging::Level::kError, logging::Level::kWarning};
  return dupli;
}

NMEABundler::NMEABundler(std::string antenna, std::string rsu, logging::Entry logger,
                         logging::LogDeduplicator& dedup, Sink sink, const util::Clock& clock)
    : antenna_(std::move(antenna)),
      rsu_(std::move(rsu)),
      logger_(std::move(logger)),
      dedup_(dedup),
      sink_(std::move(sink)),
      clock_(clock) {}

void NMEABundler::Clear() {
  has_gga_ = false;
  has_rmc_ = false;
  has_gsa_ = false;
  gsa_since_pending_ = false;
}

bool NMEABundler::Handle(const std::string& sentence) {
  if (logging::Entry::Enabled(logging::Level::kTrace)) {
    logger_.WithField("nmea_sentence", sentence).Trace("Received NMEA sentence");
  }
  const util::Result<nmea::Decoded> decoded = nmea::Parse(sentence);
  if (!decoded.ok()) {
    const util::Error err = decoded.error();
    if (auto prefix = nmea::NotSupportedPrefix(err)) {
      if (!IsKnownUnused(*prefix)) logger_.Debugf("Ignoring unsupported NMEA sentence [%s]", prefix->c_str());
      return true;
    }
    logger_.WithError(err).Debugf("Failed to parse NMEA sentence [%s]", sentence.c_str());
    // A GSA that fails is common while the receiver has no fix; it is only worth the debug record.
    if (ToUpper(sentence).find("GPGSA") == std::string::npos) {
      dedup_.Log(logger_.WithError(err).WithField("sentence", sentence), FailSpec(), {"GetType failed"});
    }
    return true;
  }
  if (const auto* gsa = std::get_if<nmea::GSA>(&*decoded)) {
    dop_ = nmea::ToDOP(*gsa);
    has_gsa_ = true;
    gsa_since_pending_ = has_gga_ || has_rmc_;
    return true;
  }
  if (const auto* rmc = std::get_if<nmea::RMC>(&*decoded)) return OnRMC(*rmc, sentence);
  return OnGGA(std::get<nmea::GGA>(*decoded), sentence);
}

namespace {

// Two sentences of the same fix: both carry a time of day, and it is the same.
bool SameTimeOfDay(const nmea::Time& a, const nmea::Time& b) { return a.Valid && b.Valid && a == b; }

}  // namespace

bool NMEABundler::OnGGA(const nmea::GGA& gga, const std::string& sentence) {
  const bool completes = has_rmc_ && SameTimeOfDay(rmc_time_, gga.Time);
  if (!completes) DropPending();
  has_gga_ = true;
  gga_time_ = gga.Time;
  position_ = nmea::ToPosition(gga);
  gga_text_ = sentence;
  return completes ? Complete() : true;
}

bool NMEABundler::OnRMC(const nmea::RMC& rmc, const std::string& sentence) {
  const bool completes = has_gga_ && SameTimeOfDay(gga_time_, rmc.Time);
  if (!completes) DropPending();
  has_rmc_ = true;
  rmc_time_ = rmc.Time;
  std::tie(heading_speed_, rmc_err_) = nmea::ToHeadingSpeed(rmc, clock_);
  rmc_text_ = sentence;
  return completes ? Complete() : true;
}

void NMEABundler::DropPending() {
  const bool waiting = has_gga_ || has_rmc_;
  if (has_gga_) {
    logger_.WithField("gga", gga_text_).Debug("Cannot process NMEA sentence bundle because rmc is empty.");
  }
  if (has_rmc_) {
    logger_.WithField("rmc", rmc_text_).Debug("Cannot process NMEA sentence bundle because gga is empty.");
  }
  // A GSA received before the dropped sentence goes with it. One received after it begins the
  // next cycle (receivers that send GSA, RMC, GGA), as does one with nothing waiting.
  if (waiting && !gsa_since_pending_) has_gsa_ = false;
  has_gga_ = false;
  has_rmc_ = false;
  // The stored GSA, if any, came before the sentence that waits from now on.
  gsa_since_pending_ = false;
}

bool NMEABundler::Complete() {
  // Whatever happens below, the next sentence starts a new cycle.
  const bool with_gsa = has_gsa_;
  Clear();
  if (rmc_err_) {
    dedup_.Log(logger_.WithField("nmeaSentence", rmc_text_).WithField("speed", heading_speed_.String())
                   .WithError(rmc_err_),
               FailSpec(), {"Failed to parse rmc"});
    return true;
  }
  streams::gnss::Measurement m;
  m.HeadingSpeed = nmea::ToGNSSHeadingSpeed(heading_speed_);
  m.Position = nmea::ToGNSSPosition(position_);
  m.DOP = {position_.HDOP, 0, 0};
  if (with_gsa) {
    m.DOP = {dop_.HDOP, dop_.PDOP, dop_.VDOP};
    m.GpsMode = dop_.Mode;
  }
  m.Antenna = antenna_;
  m.RSU = rsu_;
  return sink_(std::move(m));
}

}  // namespace quarion::hal::ccutcpclient
