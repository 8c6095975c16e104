/*
 * Builds the JSON body that is PUT to the IT platform for one fix. It uses ordered_json so keys
 * keep insertion order: the header with rolling-stock number and generation time, then dilution of
 * precision, heading, speed, position and the antenna as source.
 */
#include "streams/gnss/it_message.h"

#include "datetimeutil/rfc3339.h"

namespace quarion::streams::gnss {

nlohmann::ordered_json ConvertREST(const Measurement& m, const util::Clock& clock) {
  using J = nlohmann::ordered_json;
  // Formatted once from the heading's time of measurement and used for both heading and speed.
  const std::string measured = datetimeutil::RFC3339Time{m.HeadingSpeed.TimeOfMeasurement, 0}.RFC3339String();
  J header = J::object();
  header["rollingStockNumber"] = m.RSU;
  // Taken from the clock at conversion, not from the fix, so it shows when the body was built.
  header["timeOfGeneration"] = datetimeutil::ToCurrentTimeRFC339(clock);

  J dop = J::object();
  dop["HDOP"] = m.DOP.HDOP;  // the GSA's HDOP, not the Position's
  dop["VDOP"] = m.DOP.VDOP;
  dop["PDOP"] = m.DOP.PDOP;
  J heading = J::object();
  heading["heading"] = m.HeadingSpeed.Heading;
  heading["timeOfMeasurement"] = measured;
  J speed = J::object();
  speed["speedOverGround"] = m.HeadingSpeed.Speed;
  speed["timeOfMeasurement"] = measured;
  J position = J::object();
  // The receiver's time-of-day text, passed through unchanged.
  position["time"] = m.Position.Time;
  position["numberOfSatelliteFixes"] = m.Position.Satellites;
  position["gpsMode"] = m.GpsMode;
  position["latitude"] = m.Position.Latitude;
  position["longitude"] = m.Position.Longitude;
  position["elevation"] = m.Position.Elevation;
  J meta = J::object();
  meta["source"] = m.Antenna;

  J values = J::object();
  values["dilutionOfPrecision"] = std::move(dop);
  values["heading"] = std::move(heading);
  values["speedOverGround"] = std::move(speed);
  values["position"] = std::move(position);
  values["measurementMetaData"] = std::move(meta);
  J body = J::object();
  body["QVD-Header"] = std::move(header);
  body["gnssValues"] = std::move(values);
  return body;
}

}  // namespace quarion::streams::gnss
