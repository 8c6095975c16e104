#include "hal/dio2/handler.h"

#include "hal/dio2/logger.h"
#include "hal/dio2/message.h"

namespace quarion::dio2 {

namespace {

// A plain-text answer with one line.
void Fail(async::Response& response, int status, const std::string& text) {
  response.status = status;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.body = text + "\n";
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// The near-stop measurement without field names, as the trace record shows it.
std::string Plain(const nearstop::Measurement& m) {
  return "{" + datetimeutil::RFC3339Time{m.TimeOfMeasurement}.RFC3339String() + " {" +
         Bool(m.Stopped.HasValidValue) + " " + Bool(m.Stopped.Value) + "} " + Bool(m.Validity) +
         " " + m.Source + "}";
}

}  // namespace

void DIO2Handler::ServeHTTP(async::Request& request, async::Response& response) {
  response.status = 200;
  if (request.method == "OPTIONS") return;

  auto message = Unmarshal(request.body);
  if (!message.ok()) {
    PackageLogger().WithError(message.error()).Warn("Failed to unmarshal received DIO2 message");
    Fail(response, 400, "Cannot unmarshal request body");
    return;
  }
  PackageLogger().WithField("payload", message->String()).Trace("Received DIO2 message");

  // The header is read but not checked: a device that leaves it out or varies it must not lose
  // its door and near-stop states.
  Conversion converted = ConvertMessage(*message);
  if (converted.error) {
    // One unknown state drops the whole message; the device is answered 200 all the same.
    PackageLogger().WithError(converted.error).Warn("Errors converting DIO2 message to measurements");
    return;
  }

  for (auto& m : converted.doors_locked) {
    PackageLogger().WithField("measurement", m.String())
        .Trace("Sending doorslocked measurement from HAL to streams layer");
    if (!out_doorslocked_.Push(std::move(m), request.stop)) {
      PackageLogger().Warn("Shutting down, DIO2 message not fully queued");
      Fail(response, 503, "Service is shutting down");
      return;
    }
  }
  for (auto& m : converted.near_stop) {
    PackageLogger().WithField("measurement", m.String())
        .Trace("Sending nearstop measurement from HAL to streams layer" + Plain(m));
    if (!out_nearstop_.Push(std::move(m), request.stop)) {
      PackageLogger().Warn("Shutting down, DIO2 message not fully queued");
      Fail(response, 503, "Service is shutting down");
      return;
    }
  }
}

std::shared_ptr<DIO2Handler> NewDIO2Handler(util::BoundedQueue<doorslocked::Measurement>& out_doorslocked,
                                            util::BoundedQueue<nearstop::Measurement>& out_nearstop) {
  return std::make_shared<DIO2Handler>(out_doorslocked, out_nearstop);
}

}  // namespace quarion::dio2
