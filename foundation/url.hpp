#pragma once

// URL split for the HTTP and file-transfer clients:
//   scheme://[user:password@]host[:port][/path][?query][#fragment]   or   /path[?query][#fragment]
// The record owns a private copy of the URL; every text field points into it (the
// separators are overwritten with terminators). Absent parts are null; the path is given
// without its leading '/'.

struct yuarel {
  char* m_Scheme;
  char* m_User;
  char* m_Password;
  char* m_Host;
  int m_Port;  // 1..65535; 443 for "https" and 80 otherwise when absent or 0
  char* m_Path;
  char* m_Query;
  char* m_Fragment;
  char* m_Copy;  // owned
};

// 0; -1 null URL; -2 shorter than 9 characters; -3 no memory; -4 malformed (no "scheme://"
// and at least one more character, user info that starts with '@' or has no ':', a second '@', an empty
// host, a port that is not digits or is beyond 65535, or a ':' that ends the URL). On failure
// the record holds nothing (no copy to free).
int yuarel_init(yuarel* parts, const char* url);
// Frees the copy and clears the record.
void yuarel_dispose(yuarel* parts);
