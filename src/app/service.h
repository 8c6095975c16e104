// The entry point of the service: start-up in dependency order, wait for SIGINT or SIGTERM,
// shutdown in reverse order. Runs on the main thread; owns every long-lived object it lends out.
#pragma once

namespace quarion::app {

// Runs the service and returns its exit status (0 after an orderly shutdown). Command-line errors
// end the process with status 2 (help: 0) and fatal start-up errors with status 1.
int Run(int argc, char** argv);

}  // namespace quarion::app
