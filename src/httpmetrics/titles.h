// Building the histogram titles of the HTTP instrumentation. Pure functions; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chainmonitoring/chain_monitoring.h"
#include "util/duration.h"
#include "util/result.h"

namespace quarion::httpmetrics {

// Every run of "_" becomes one "_"; then one leading and one trailing "_" are removed.
std::string RemoveExtraSeparators(const std::string& text);

// A matched path pattern as a title part: runs of characters outside the name rule become "_",
// then RemoveExtraSeparators ("/v1/statedetermination" gives "v1_statedetermination").
std::string PatternTitlePart(const std::string& pattern);

// "2xx", "4xx" or "5xx" for the client side; another code: "not interested in response code %d".
util::Result<std::string> GetTitleSuffix(int status_code);

// Checks a title for a trace or middleware: empty or outside the name rule gives
// "invalid title name, contains spaces or special characters".
util::Error ValidateTitle(const std::string& title);

// Appends `d` in whole milliseconds (truncated) to the histogram `title` of `cm` (unit ms, set
// only while unset). False when the registry gives no histogram for the title.
bool RecordDuration(chainmonitoring::ChainMonitoring& cm, const std::string& title, util::Duration d);

// The non-empty parts joined by "_".
std::string JoinTitle(const std::vector<std::string>& parts);

}  // namespace quarion::httpmetrics
