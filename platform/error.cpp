// The text of a failure's cause, for log lines.
#include "platform/error.h"

#include <string.h>

namespace plat {

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU strerror_r returns the text, which may or may not be in the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (errno " + std::to_string(error) + ")";
}

}  // namespace plat
