/*
 * Logs the condition as it was written, then throws std::logic_error carrying its macro-expanded
 * text instead.
 */
#include "common/Check.h"

#include <stdexcept>

namespace kiv {

void CheckFailed(const char* tag, const char* written, const char* expanded, const char* file,
                 unsigned line, const char* func) {
  KIV_LOG(tag, "%s: CHECK(%s) fails: \"%s\", %uL: %s\n\n", written, file, line, func);
  throw std::logic_error(expanded);
}

}  // namespace kiv
