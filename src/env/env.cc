/*
 * Reads environment variables with fallbacks and parses the service's boolean switches, trimming
 * surrounding blanks and ignoring case before matching the accepted words.
 */
#include "env/env.h"

#include <cctype>
#include <cstdlib>

namespace quarion::env {

std::string GetEnvOrDefault(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : fallback;
}

util::Result<bool> GetEnvOrDefaultBool(const std::string& name, bool fallback) {
  // An unset variable yields the fallback spelled as YES or NO, so it takes the same parsing path
  // as a set one.
  std::string v = GetEnvOrDefault(name, fallback ? "YES" : "NO");
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  std::string word = v.substr(b, e - b);
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (word == "YES" || word == "TRUE" || word == "1") return true;
  if (word == "NO" || word == "FALSE" || word == "0") return false;
  // A set but empty or all-blank value trims to an empty word and ends here, as does "y" or "2".
  return util::Error::New("Found wrong value for " + name + ". Expected YES, NO, TRUE, FALSE");
}

util::Result<bool> IsDio2() { return GetEnvOrDefaultBool("HUVA_RSU_DIO2", false); }

}  // namespace quarion::env
