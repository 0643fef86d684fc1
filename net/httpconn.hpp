#pragma once
#include <cstdint>

// The byte stream under SimpleHTTPClient and wHTTPClient: the TCP client, or the TLS
// client for "https", behind the five functions of HTTPConnection_Functions. The clients
// underneath resolve host names through the controller's own resolver and (TLS) check the
// server against the shared CA bundle of the "ca_bundle" setting.

// Results of m_Connect.
enum : int {
  HTTPConnection_Connected = 0,  // the stream is up (TLS: handshake done)
  HTTPConnection_Pending = 1,    // call again
  HTTPConnection_Failed = 3,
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

// connection = a TCPClient* / a TLSClient*.
extern const HTTPConnection_Functions g_HTTPConnection_TCP;
extern const HTTPConnection_Functions g_HTTPConnection_TLS;

// A client for host:port, not yet connected: TLS when tls is set. 0 with *connection and
// *functions set; -1 without memory or a bad host string.
int HTTPConnection_Create(const char* host, uint16_t port, int tls, void** connection,
                          const HTTPConnection_Functions** functions);
