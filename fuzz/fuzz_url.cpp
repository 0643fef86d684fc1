// URLs come from configuration, download lists and the file-transfer service.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/log_quiet.hpp"
#include "foundation/url.hpp"

// Every refusal is logged; the log stays off for the whole run.
const LogQuiet g_Quiet;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every text field must point into the private copy.
bool Inside(const yuarel& u, size_t copyLen, const char* p) {
  return p == nullptr || (p >= u.m_Copy && p <= u.m_Copy + copyLen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes may hold a NUL; c_str() ends the URL there, so the copy's length is taken with
  // strlen below and not from size.
  std::string text(reinterpret_cast<const char*>(data), size);
  yuarel u;
  int rc = yuarel_init(&u, text.c_str());
  Check(rc >= -4 && rc <= 0);
  if (rc != 0) {
    // This path returns without yuarel_dispose, so a refused URL must not leave a copy behind.
    Check(u.m_Copy == nullptr && u.m_Host == nullptr);
    return 0;
  }
  size_t len = strlen(text.c_str());
  Check(u.m_Copy != nullptr);
  Check(Inside(u, len, u.m_Scheme) && Inside(u, len, u.m_User) && Inside(u, len, u.m_Password) &&
        Inside(u, len, u.m_Host) && Inside(u, len, u.m_Path) && Inside(u, len, u.m_Query) &&
        Inside(u, len, u.m_Fragment));
  // Success requires a usable port even when the URL names none, so 0 fails here.
  Check(u.m_Port >= 1 && u.m_Port <= 65535);
  if (u.m_Scheme) {
    Check(u.m_Host && *u.m_Host && !strchr(u.m_Host, '/') && !strchr(u.m_Host, ':') && !strchr(u.m_Host, '@') &&
          !strchr(u.m_Host, '?') && !strchr(u.m_Host, '#'));
    Check(*u.m_Scheme != '\0');
  } else {
    // Without a scheme the text has to be a bare path such as /a?b, which has no host.
    Check(u.m_Host == nullptr && u.m_Path != nullptr && text[0] == '/');
  }
  yuarel_dispose(&u);
  return 0;
}
