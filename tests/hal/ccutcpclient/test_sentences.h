// NMEA sentences for the CCU client tests, with their checksums computed here.
#pragma once

#include <string>

#include "peers/ccu/fake_ccu.h"

namespace quarion::hal::ccutcpclient::testing {

// "$" + body + "*" + checksum (two upper-case hex digits).
inline std::string Make(const std::string& body) { return testpeers::NMEAFramed(body); }

// One fix at 10:50:<ss> on 14 December 2026; `course` tells the fixes apart.
inline std::string GGA(int ss, const std::string& hdop = "0.8") {
  return Make("GPGGA,1050" + std::to_string(10 + ss) + ".00,5205.1234,N,00507.5678,E,1,09," + hdop +
              ",12.5,M,47.0,M,,");
}
inline std::string RMC(int ss, const std::string& course, const std::string& validity = "A") {
  return Make("GPRMC,1050" + std::to_string(10 + ss) + ".00," + validity + ",5205.1234,N,00507.5678,E,10.0," +
              course + ",141226,,,A");
}
inline std::string GSA(const std::string& fix_type = "3", const std::string& pdop = "1.6") {
  return Make("GPGSA,A," + fix_type + ",01,02,03,04,05,06,07,08,09,,,," + pdop + ",0.8,1.4");
}

}  // namespace quarion::hal::ccutcpclient::testing
