#include "streams/gnss/gauges.h"

#include "chainmonitoring/chain_monitoring.h"

namespace quarion::streams::gnss {

void RecordGauges(const Measurement& m) {
  auto cm = chainmonitoring::Get();
  // A metric the registry does not give (name taken by another kind) is skipped.
  if (auto g = cm->Gauge("FromRS_GNSS", "Latitude")) g->SetValue(m.Position.Latitude);
  if (auto g = cm->Gauge("FromRS_GNSS", "Longitude")) g->SetValue(m.Position.Longitude);
  if (auto g = cm->Gauge("FromRS_GNSS", "Heading")) g->SetValue(m.HeadingSpeed.Heading);
  if (auto t = cm->Timestamp("FromRS_GNSS", "TimeOfMeasurement")) t->SetValue(m.HeadingSpeed.TimeOfMeasurement);
}

}  // namespace quarion::streams::gnss
