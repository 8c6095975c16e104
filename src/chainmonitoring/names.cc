/*
 * Checks and cleans names against the name rule. Allowed judges each byte on its own, so any byte
 * outside the ASCII letters, digits, "_", "-" and "." is invalid, including every byte of a
 * multi-byte character.
 */
#include "chainmonitoring/names.h"

namespace quarion::chainmonitoring {

namespace {
bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}
}  // namespace

bool IsValidName(std::string_view name) {
  for (char c : name) {
    if (!Allowed(c)) return false;
  }
  return true;
}

std::string ReplaceInvalidCharacters(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  // in_run folds a run of bad bytes into one replacement. For example, "a  b!" with "_" gives
  // "a_b_".
  bool in_run = false;
  for (char c : text) {
    if (Allowed(c)) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.append(replacement);
      in_run = true;
    }
  }
  return out;
}

}  // namespace quarion::chainmonitoring
