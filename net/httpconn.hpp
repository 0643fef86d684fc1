#pragma once
#include <cstdint>

// The byte stream under SimpleHTTPClient and wHTTPClient: a non-blocking TCP connection,
// optionally with TLS (certificate chain checked against the CA bundle, host name checked,
// TLS 1.2 at least). Hosts are numeric IPv4 or IPv6 addresses; the clients see only the
// five functions of HTTPConnection_Functions, so another stream can take its place.

// Results of m_Connect.
enum : int {
  HTTPConnection_Connected = 0,
  HTTPConnection_Pending = 1,   // call again
  HTTPConnection_Failed = 3,    // the connection is closed again
};

// Results of m_Read below zero.
enum : int {
  HTTPConnection_ReadError = -1,
  HTTPConnection_ReadEnd = -2,  // the peer ended the stream in order
};

struct HTTPConnection_Functions {
  int (*m_Connect)(void* connection);
  // Bytes read (> 0); 0 nothing waiting; HTTPConnection_ReadError or HTTPConnection_ReadEnd.
  int (*m_Read)(void* connection, uint8_t* buffer, uint32_t capacity);
  // Bytes written (> 0); 0 the stream takes nothing now; -1 error. Never raises SIGPIPE.
  int (*m_Write)(void* connection, const uint8_t* data, uint32_t length);
  int (*m_Disconnect)(void* connection);
  void (*m_Dispose)(void* connection);
};

extern const HTTPConnection_Functions g_HTTPConnection_Functions;

struct HTTPConnection_Tls;

enum : int {
  HTTPConnection_Closed = 0,
  HTTPConnection_Connecting = 1,   // TCP connect in progress
  HTTPConnection_Handshake = 2,    // TLS handshake in progress
  HTTPConnection_Open = 3,
};

struct HTTPConnection {
  char m_Host[64];          // numeric address
  uint16_t m_Port;
  int m_Socket;             // -1 while closed
  int m_State;
  int m_LastError;          // errno or TLS library code of the last failure; 0 none
  uint32_t m_VerifyFlags;   // certificate check result of the last handshake
  HTTPConnection_Tls* m_Tls;  // null for plain TCP
  char m_CaBundle[256];
};

// Heap connection, or null (logged) when the host is not a numeric address, or (TLS)
// memory runs out. caBundle is used only with tls set.
HTTPConnection* HTTPConnection_InitializePtr(const char* host, uint16_t port, int tls, const char* caBundle);
void HTTPConnection_DisposePtr(HTTPConnection* connection);

int HTTPConnection_Connect(void* connection);
int HTTPConnection_Read(void* connection, uint8_t* buffer, uint32_t capacity);
int HTTPConnection_Write(void* connection, const uint8_t* data, uint32_t length);
int HTTPConnection_Disconnect(void* connection);
