#include "hal/ccutcpclient/bundler.h"

#include <algorithm>
#include <cctype>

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
  rmc_.clear();
  gsa_.clear();
  gga_.clear();
}

bool NMEABundler::Handle(const std::string& sentence) {
  if (logging::Entry::Enabled(logging::Level::kTrace)) {
    logger_.WithField("nmea_sentence", sentence).Trace("Received NMEA sentence");
  }
  auto type = nmea::GetType(sentence);
  if (!type.ok()) {
    if (auto prefix = nmea::NotSupportedPrefix(type.error())) {
      if (!IsKnownUnused(*prefix)) logger_.Debugf("Ignoring unsupported NMEA sentence [%s]", prefix->c_str());
      return true;
    }
    logger_.WithError(type.error()).Debugf("Failed to parse NMEA sentence [%s]", sentence.c_str());
    // A GSA that fails is common while the receiver has no fix; it is only worth the debug record.
    if (ToUpper(sentence).find("GPGSA") == std::string::npos) {
      dedup_.Log(logger_.WithError(type.error()).WithField("sentence", sentence), FailSpec(), {"GetType failed"});
    }
    return true;
  }
  if (*type == "GSA") {
    gsa_ = sentence;
  } else if (*type == "RMC") {
    rmc_ = sentence;
  } else if (*type == "GGA") {
    gga_ = sentence;
    bool ok = CompleteBundle();
    Clear();
    return ok;
  }
  return true;
}

bool NMEABundler::CompleteBundle() {
  if (rmc_.empty()) {
    logger_.WithField("gga", gga_).Debug("Cannot process NMEA sentence bundle because rmc is empty.");
    return true;
  }
  auto [hs, rmc_err] = nmea::ParseRMC(rmc_, clock_);
  if (rmc_err) {
    dedup_.Log(logger_.WithField("nmeaSentence", rmc_).WithField("speed", hs.String()).WithError(rmc_err),
               FailSpec(), {"Failed to parse rmc"});
    return true;
  }
  // Both were stored only after their full decoding succeeded, so these cannot fail; a failure
  // would still only drop the bundle.
  auto pos = nmea::ParseGGA(gga_);
  if (!pos.ok()) {
    logger_.WithError(pos.error()).Debugf("Failed to parse NMEA sentence [%s]", gga_.c_str());
    return true;
  }
  streams::gnss::Measurement m;
  m.HeadingSpeed = nmea::ToGNSSHeadingSpeed(hs);
  m.Position = nmea::ToGNSSPosition(*pos);
  m.DOP = {pos->HDOP, 0, 0};
  if (!gsa_.empty()) {
    auto dop = nmea::ParseGSA(gsa_);
    if (!dop.ok()) {
      logger_.WithError(dop.error()).Debugf("Failed to parse NMEA sentence [%s]", gsa_.c_str());
      return true;
    }
    m.DOP = {dop->HDOP, dop->PDOP, dop->VDOP};
    m.GpsMode = dop->Mode;
  }
  m.Antenna = antenna_;
  m.RSU = rsu_;
  return sink_(std::move(m));
}

}  // namespace quarion::hal::ccutcpclient
