#include "foundation/url.hpp"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMinLength = 9;

int Fail(yuarel* parts, int code) {
  free(parts->m_Copy);
  memset(parts, 0, sizeof *parts);
  return code;
}

int DefaultPort(const char* scheme) { return scheme && strcasecmp(scheme, "https") == 0 ? 443 : 80; }

}  // namespace

int yuarel_init(yuarel* parts, const char* url) {
  if (!parts) return -1;
  memset(parts, 0, sizeof *parts);
  if (!url) return -1;
  if (strlen(url) < kMinLength) return -2;
  parts->m_Copy = strdup(url);
  if (!parts->m_Copy) return -3;
  char* s = parts->m_Copy;

  // Fragment first, then query, so that a '/' or ':' inside them never ends the host.
  if (char* hash = strchr(s, '#')) {
    *hash = '\0';
    parts->m_Fragment = hash + 1;
  }
  if (char* question = strchr(s, '?')) {
    *question = '\0';
    parts->m_Query = question + 1;
  }

  if (*s == '/') {
    parts->m_Path = s + 1;
    parts->m_Port = 80;
    return 0;
  }

  char* colon = strchr(s, ':');
  if (!colon || colon == s || colon[1] != '/' || colon[2] != '/' || colon[3] == '\0') return Fail(parts, -4);
  *colon = '\0';
  parts->m_Scheme = s;
  char* host = colon + 3;

  bool hasPath = false;
  if (char* slash = strchr(host, '/')) {
    *slash = '\0';
    parts->m_Path = slash + 1;
    hasPath = true;
  }

  if (char* at = strchr(host, '@')) {
    if (at == host) return Fail(parts, -4);
    *at = '\0';
    char* sep = strchr(host, ':');
    if (!sep) return Fail(parts, -4);
    *sep = '\0';
    parts->m_User = host;
    parts->m_Password = sep + 1;
    host = at + 1;
    // A second '@' leaves it unclear where the host starts; a client and a server that
    // guess differently would talk to different hosts.
    if (strchr(host, '@')) return Fail(parts, -4);
  }
  if (*host == '\0') return Fail(parts, -4);
  parts->m_Host = host;

  int port = 0;
  if (char* portText = strchr(host, ':')) {
    *portText++ = '\0';
    if (*parts->m_Host == '\0') return Fail(parts, -4);
    if (*portText == '\0') {
      // "host:" at the very end is malformed; "host:/path" just has no port.
      if (!hasPath && !parts->m_Query && !parts->m_Fragment) return Fail(parts, -4);
    } else {
      for (const char* d = portText; *d; ++d) {
        if (*d < '0' || *d > '9') return Fail(parts, -4);
        port = port * 10 + (*d - '0');
        if (port > 65535) return Fail(parts, -4);
      }
    }
  }
  parts->m_Port = port != 0 ? port : DefaultPort(parts->m_Scheme);
  return 0;
}

void yuarel_dispose(yuarel* parts) {
  if (!parts) return;
  free(parts->m_Copy);
  memset(parts, 0, sizeof *parts);
}
